#include "helper_client/detail/member_stream.hpp"

#include "common/text.hpp"
#include "helper_client/detail/reader.hpp"
#include "helper_client/wire_string.hpp"

#include <atomic>
#include <bit>
#if defined(__SSE2__)
#include <emmintrin.h>
#include <tmmintrin.h>
#endif
#include <cstdint>
#include <cstring>

namespace helper_client::detail {

namespace {

// A key longer than this is no member's name: it is kept, not compared.
constexpr std::size_t longest_key = 64;
// Decoded bytes are handed to the sink in runs of this size.
constexpr std::size_t run_size = std::size_t{256} << 10;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The first byte at or after `j` that a string element cannot hold as it is (a quote, a
// backslash, a control byte), or p.size(): the plain text of a string is passed over 16 bytes at
// a time where it can be. Sets `high` when a byte passed over is 0x80 or more.
std::size_t skip_plain(std::string_view p, std::size_t j, bool& high) {
  const char* s = p.data();
  const std::size_t n = p.size();
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i control = _mm_set1_epi8(0x1f);
  for (; j + 16 <= n; j += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + j));
    const __m128i special = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                         _mm_cmpeq_epi8(_mm_max_epu8(v, control), control));
    const auto m = static_cast<unsigned>(_mm_movemask_epi8(special));
    const auto h = static_cast<unsigned>(_mm_movemask_epi8(v));
    if (m != 0) {
      const auto at = std::countr_zero(m);
      if ((h & ((1u << at) - 1)) != 0) high = true;
      return j + static_cast<std::size_t>(at);
    }
    if (h != 0) high = true;
  }
#endif
  for (; j < n; ++j) {
    const auto c = static_cast<unsigned char>(s[j]);
    if (c == '"' || c == '\\' || c < 0x20) return j;
    if (c >= 0x80) high = true;
  }
  return n;
}

// The byte a one-character escape stands for (\" \\ \/ \b \f \n \r \t), or 0 for any other.
char short_escape(char e) {
  switch (e) {
    case '"': return '"';
    case '\\': return '\\';
    case '/': return '/';
    case 'b': return '\b';
    case 'f': return '\f';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    default: return 0;
  }
}

}  // namespace

bool MemberStream::fail(std::size_t at) {
  failed_ = true;
  error_ = "data did not match any variant of untagged enum RpcOutcome at line 1 column " +
           std::to_string(consumed_ + at + 1);
  return false;
}

bool MemberStream::feed(std::string_view p) {
  if (failed_) return false;
  std::size_t i = 0;
  while (i < p.size() && !failed_) {
    switch (mode_) {
      case Mode::scan:
        i = scan(p, i);
        break;
      case Mode::bytes:
        if (run_.empty()) run_.resize(run_size);
        i = bytes(p, i);
        break;
      case Mode::strings:
        i = strings(p, i);
        break;
    }
  }
  if (!failed_ && !flush()) return false;
  consumed_ += p.size();
  return !failed_;
}

bool MemberStream::finish() {
  if (failed_) return false;
  if (mode_ != Mode::scan) {
    failed_ = true;
    error_ = "EOF while parsing a list at line 1 column " + std::to_string(consumed_);
    return false;
  }
  return true;
}

bool MemberStream::flush() {
  if (run_len_ == 0) return true;
  const bool ok = sink_.take(std::string_view(run_.data(), run_len_));
  run_len_ = 0;
  if (!ok) {
    failed_ = true;
    refused_ = true;
    error_ = std::string(sink_refused);
  }
  return ok;
}

// The envelope: kept as it is, watching for the sink's member of the top-level "result" object.
std::size_t MemberStream::scan(std::string_view p, std::size_t i) {
  const std::size_t start = i;
  for (; i < p.size(); ++i) {
    const char c = p[i];
    if (in_string_) {
      if (escaped_) {
        escaped_ = false;
      } else if (c == '\\') {
        escaped_ = true;
        key_too_long_ = true;  // an escaped key is not compared
      } else if (c == '"') {
        in_string_ = false;
        after_string_ = true;
        continue;
      }
      if (token_.size() < longest_key)
        token_.push_back(c);
      else
        key_too_long_ = true;
      continue;
    }
    switch (c) {
      case '"':
        in_string_ = true;
        token_.clear();
        key_too_long_ = false;
        after_string_ = false;
        pending_ = false;
        break;
      case ':':
        if (after_string_ && !key_too_long_) {
          if (depth_ == 1) top_key_ = token_;
          pending_ =
              depth_ == 2 && kinds_[1] == '{' && kinds_[0] == '{' && top_key_ == "result" && token_ == sink_.member();
        }
        after_string_ = false;
        break;
      case '[':
        if (pending_) {
          pending_ = false;
          kept_.append(p.substr(start, i - start));
          kept_.append("[]");
          mode_ = sink_.form() == ReplySink::Form::byte_string ? Mode::bytes : Mode::strings;
          elem_ = Elem::first;
          return i + 1;
        }
        [[fallthrough]];
      case '{':
        if (depth_ < kinds_.size()) kinds_[depth_] = c;
        ++depth_;
        after_string_ = false;
        pending_ = false;
        break;
      case '}':
      case ']':
        if (depth_ > 0) --depth_;
        after_string_ = false;
        pending_ = false;
        break;
      default:
        if (!is_blank(c)) {
          after_string_ = false;
          pending_ = false;
        }
        break;
    }
  }
  kept_.append(p.substr(start, i - start));
  return i;
}

#if defined(__SSE2__)
namespace {

// The bytes of a 64-byte block equal to `c`, one bit each.
inline std::uint64_t bytes_equal(const __m128i (&v)[4], char c) {
  const __m128i want = _mm_set1_epi8(c);
  std::uint64_t m = 0;
  for (int k = 0; k < 4; ++k)
    m |= std::uint64_t{static_cast<std::uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v[k], want)))} << (16 * k);
  return m;
}

// 0xff for each byte of `x` that is a decimal digit, 0 for the others.
inline __m128i digit_bytes(__m128i x) {
  const __m128i d = _mm_sub_epi8(x, _mm_set1_epi8('0'));
  return _mm_and_si128(_mm_cmpgt_epi8(d, _mm_set1_epi8(-1)), _mm_cmplt_epi8(d, _mm_set1_epi8(10)));
}

// A block of 64 bytes of text that starts at an element: its bytes, their commas and digits
// (one bit each), and the value of the number that would end at each position (its digit, plus
// ten times the digit before it and a hundred times the one before that where those are
// digits; the two bytes before the block are read too, and the block's first element has no
// digit there). Empty when the block holds anything but whole well-formed elements and the
// start of the next: told one element at a time by the readers after it.
struct Block {
  std::uint64_t commas = 0;
  __m128i lo[4];  // the values of positions 16k..16k+7
  __m128i hi[4];  // and of 16k+8..16k+15
};

inline bool read_block(const char* s, Block& b) {
  __m128i v[4];
  for (int k = 0; k < 4; ++k) v[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 16 * k));
  const std::uint64_t commas = bytes_equal(v, ',');
  std::uint64_t digits = 0;
  for (int k = 0; k < 4; ++k)
    digits |= std::uint64_t{static_cast<std::uint16_t>(_mm_movemask_epi8(digit_bytes(v[k])))} << (16 * k);
  if ((commas | digits) != ~std::uint64_t{0}) return false;
  // Its first byte is a digit, no two commas touch, no element has four digits, and none of
  // two or three digits starts with a zero.
  const std::uint64_t starts = ((commas << 1) | 1) & digits;
  const std::uint64_t four = digits & (digits >> 1) & (digits >> 2) & (digits >> 3);
  if ((commas & 1) != 0 || (commas & (commas >> 1)) != 0 || four != 0 ||
      (starts & bytes_equal(v, '0') & (digits >> 1)) != 0 || commas == 0)
    return false;
  const __m128i zero = _mm_setzero_si128();
  const __m128i ten = _mm_set1_epi16(10);
  const __m128i hundred = _mm_set1_epi16(100);
  const __m128i digit0 = _mm_set1_epi8('0');
  for (int k = 0; k < 4; ++k) {
    const __m128i x1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 16 * k - 1));
    const __m128i x2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 16 * k - 2));
    const __m128i is1 = digit_bytes(x1);
    const __m128i ones = _mm_sub_epi8(v[k], digit0);
    const __m128i tens = _mm_and_si128(_mm_sub_epi8(x1, digit0), is1);
    const __m128i hundreds = _mm_and_si128(_mm_sub_epi8(x2, digit0), _mm_and_si128(digit_bytes(x2), is1));
    b.lo[k] = _mm_add_epi16(_mm_add_epi16(_mm_unpacklo_epi8(ones, zero), _mm_mullo_epi16(_mm_unpacklo_epi8(tens, zero), ten)),
                            _mm_mullo_epi16(_mm_unpacklo_epi8(hundreds, zero), hundred));
    b.hi[k] = _mm_add_epi16(_mm_add_epi16(_mm_unpackhi_epi8(ones, zero), _mm_mullo_epi16(_mm_unpackhi_epi8(tens, zero), ten)),
                            _mm_mullo_epi16(_mm_unpackhi_epi8(hundreds, zero), hundred));
  }
  b.commas = commas;
  return true;
}

// The text a block's whole elements take: up to and with its last comma.
inline std::size_t block_text(const Block& b) { return static_cast<std::size_t>(64 - std::countl_zero(b.commas)); }

// Decodes the whole elements of the block at `s` into `out` (at most 32 bytes, and up to 16
// more written past them): how many, or -1 when the block cannot be read whole; `text`: the
// bytes of text they took.
int decode_block_sse2(const char* s, char* out, std::size_t& text) {
  Block b;
  if (!read_block(s, b)) return -1;
  text = block_text(b);
  alignas(16) std::uint16_t value[64];
  for (int k = 0; k < 4; ++k) {
    _mm_store_si128(reinterpret_cast<__m128i*>(value + 16 * k), b.lo[k]);
    _mm_store_si128(reinterpret_cast<__m128i*>(value + 16 * k + 8), b.hi[k]);
  }
  unsigned over = 0;
  int count = 0;
  for (std::uint64_t c = b.commas; c != 0; c &= c - 1) {
    const unsigned got = value[std::countr_zero(c) - 1];  // the element ends before its comma
    over |= got;
    out[count++] = static_cast<char>(got);
  }
  return over > 255 ? -1 : count;
}

// The set bits of each 8-bit mask, as the byte indices that gather them to the front.
struct GatherTable {
  alignas(16) std::uint8_t index[256][8];
};
constexpr GatherTable gather_table = [] {
  GatherTable t{};
  for (unsigned m = 0; m < 256; ++m) {
    unsigned n = 0;
    for (unsigned bit = 0; bit < 8; ++bit)
      if (m & (1U << bit)) t.index[m][n++] = static_cast<std::uint8_t>(bit);
    for (; n < 8; ++n) t.index[m][n] = 0x80;
  }
  return t;
}();

// The same with the element ends gathered eight positions at a time by a byte shuffle.
__attribute__((target("ssse3,popcnt"))) int decode_block_ssse3(const char* s, char* out, std::size_t& text) {
  Block b;
  if (!read_block(s, b)) return -1;
  text = block_text(b);
  const std::uint64_t ends = b.commas >> 1;  // each element ends before its comma
  const __m128i max_byte = _mm_set1_epi16(255);
  const __m128i eight = _mm_set1_epi8(8);
  int count = 0;
  unsigned over = 0;
  for (int k = 0; k < 4; ++k) {
    const auto e = static_cast<unsigned>((ends >> (16 * k)) & 0xffff);
    const __m128i bytes = _mm_packus_epi16(b.lo[k], b.hi[k]);
    const __m128i past = _mm_packs_epi16(_mm_cmpgt_epi16(b.lo[k], max_byte), _mm_cmpgt_epi16(b.hi[k], max_byte));
    over |= static_cast<unsigned>(_mm_movemask_epi8(past)) & e;
    const __m128i first = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(gather_table.index[e & 0xff]));
    const __m128i second = _mm_add_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(gather_table.index[e >> 8])), eight);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + count), _mm_shuffle_epi8(bytes, first));
    count += std::popcount(e & 0xff);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + count), _mm_shuffle_epi8(bytes, second));
    count += std::popcount(e >> 8);
  }
  return over != 0 ? -1 : count;
}

using DecodeBlock = int (*)(const char*, char*, std::size_t&);
bool shuffles() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("ssse3") && __builtin_cpu_supports("popcnt");
}
std::atomic<DecodeBlock> decode_block{shuffles() ? &decode_block_ssse3 : &decode_block_sse2};

}  // namespace

void decode_blocks_without_shuffles(bool without) {
  decode_block = without || !shuffles() ? &decode_block_sse2 : &decode_block_ssse3;
}

// Whole elements 64 bytes of text at a time, while a block holds nothing but digits and
// commas: the bytes' classes are found for the whole block at once and the element boundaries
// read off the comma bits, so no element waits for the one before it. A block that holds
// anything else (the array's end, blank space, a malformed element) is left to the readers
// below, which also tell the errors.
std::size_t MemberStream::block_bytes(std::string_view p, std::size_t i) {
  const char* s = p.data();
  const std::size_t n = p.size();
  bool any = false;
  while (i >= 2 && i + 64 <= n) {
    if (run_.size() - run_len_ < 48) {  // a block writes at most 32 bytes, and 16 past them
      if (!flush()) return n;
    }
    std::size_t text = 0;
    const int count = decode_block.load(std::memory_order_relaxed)(s + i, run_.data() + run_len_, text);
    if (count < 0) break;
    run_len_ += static_cast<std::size_t>(count);
    i += text;
    any = true;
  }
  if (any) elem_ = Elem::next;
  return i;
}
#else
std::size_t MemberStream::block_bytes(std::string_view, std::size_t i) { return i; }
void decode_blocks_without_shuffles(bool) {}
#endif

// Whole elements followed by their comma ("7,", "42,", "255,"), four bytes of text at a time:
// the common case. Anything else (the last element, blank space, a malformed number) is left
// to the byte-by-byte reader, which also tells the errors.
std::size_t MemberStream::plain_bytes(std::string_view p, std::size_t i) {
  const char* s = p.data();
  const std::size_t n = p.size();
  for (;;) {
    // Whole blocks where they can be read; one element at a time where not (a piece's first
    // and last bytes, a block with anything else in it), then blocks again.
    i = block_bytes(p, i);
    if (failed_ || i + 4 > n) return failed_ ? n : i;
    std::uint32_t w;
    std::memcpy(&w, s + i, 4);
    // The first comma of the four bytes: after one to three digits.
    const std::uint32_t x = w ^ 0x2c2c2c2cU;
    const std::uint32_t commas = (x - 0x01010101U) & ~x & 0x80808080U;
    if (commas == 0) return i;
    const unsigned digits = static_cast<unsigned>(std::countr_zero(commas)) / 8;
    if (digits == 0) return i;
    const std::uint32_t mask = 0xffffffffU >> (32 - 8 * digits);
    const std::uint32_t d = (w - 0x30303030U) & mask;
    // Each of those bytes a digit: none below '0' (borrow) nor above '9'.
    if ((((w & mask) - (0x30303030U & mask)) | (d + (0x76767676U & mask))) & 0x80808080U & mask) return i;
    if (digits > 1 && (d & 0xff) == 0) return i;  // a leading zero
    // Right-aligned in three bytes: hundreds, tens, ones.
    const std::uint32_t r = d << (8 * (3 - digits));
    const unsigned value = (r & 0xff) * 100 + ((r >> 8) & 0xff) * 10 + ((r >> 16) & 0xff);
    if (value > 255) return i;
    run_[run_len_++] = static_cast<char>(value);
    i += digits + 1;
    elem_ = Elem::next;
    if (run_len_ == run_.size() && !flush()) return n;
  }
}

// An array of numbers 0..255, without leading zeros, separated by commas.
std::size_t MemberStream::bytes(std::string_view p, std::size_t i) {
  const char* s = p.data();
  const std::size_t n = p.size();
  while (i < n) {
    if (elem_ == Elem::first || elem_ == Elem::next) {
      i = plain_bytes(p, i);
      if (i >= n || failed_) return n;
    }
    const char c = s[i];
    if (c >= '0' && c <= '9') {
      const unsigned d = static_cast<unsigned>(c - '0');
      if (elem_ == Elem::inside) {
        if (digits_ == 1 && number_ == 0) {
          fail(i);
          return n;
        }
        number_ = number_ * 10 + d;
        if (number_ > 255) {
          fail(i);
          return n;
        }
        ++digits_;
      } else if (elem_ == Elem::after) {
        fail(i);
        return n;
      } else {
        number_ = d;
        digits_ = 1;
        elem_ = Elem::inside;
      }
      ++i;
      continue;
    }
    if (elem_ == Elem::inside) {
      run_[run_len_++] = static_cast<char>(number_);
      elem_ = Elem::after;
      if (run_len_ == run_.size() && !flush()) return n;
    }
    if (!separator(c, i)) return n;
    if (mode_ == Mode::scan) return i + 1;
    ++i;
  }
  return i;
}

bool MemberStream::separator(char c, std::size_t at) {
  if (c == ',' && elem_ == Elem::after) {
    elem_ = Elem::next;
  } else if (c == ']' && elem_ != Elem::next) {
    mode_ = Mode::scan;
  } else if (c == ',' || c == ']' || !is_blank(c)) {
    fail(at);
    return false;
  }
  return true;
}

void MemberStream::keep_raw() {
  if (!element_clean_) return;
  element_clean_ = false;
  raw_from_ = element_.size();
}

void MemberStream::take_escape(char e) {
  if (element_clean_) {
    if (const char decoded = short_escape(e)) {
      element_.push_back(decoded);
      return;
    }
    keep_raw();
  }
  element_.push_back('\\');
  element_.push_back(e);
}

bool MemberStream::take_string() {
  bool ok = false;
  if (element_clean_ && (!element_high_ || hv::text::is_valid_utf8(element_))) {
    ok = sink_.take(element_);
  } else {
    // A \u escape, or bytes the strict reader refuses: decoded (or refused) by it.
    // The decoded start written back as the text it came from, then the raw rest.
    std::string quoted;
    quoted.reserve(element_.size() + 16);
    const std::size_t decoded = element_clean_ ? element_.size() : raw_from_;
    append_wire_string(quoted, std::string_view(element_).substr(0, decoded));
    quoted.pop_back();
    quoted.append(std::string_view(element_).substr(decoded));
    quoted.push_back('"');
    Reader r(quoted);
    std::string text;
    ReadError err;
    if (!r.parse_string(text, err)) return false;
    ok = sink_.take(text);
  }
  if (!ok) {
    failed_ = true;
    refused_ = true;
    error_ = std::string(sink_refused);
  }
  return true;
}

// An array of strings, separated by commas; each string goes to the sink when it is complete.
std::size_t MemberStream::strings(std::string_view p, std::size_t i) {
  const std::size_t n = p.size();
  while (i < n) {
    if (elem_ == Elem::inside) {
      // Up to the closing quote: runs without escapes are copied at once, escapes decoded as
      // they come.
      std::size_t j = i;
      if (escaped_) {  // the last piece ended with an escape's backslash
        escaped_ = false;
        take_escape(p[j]);
        ++j;
      }
      std::size_t run = j;
      while (j < n) {
        j = skip_plain(p, j, element_high_);
        if (j >= n) break;
        const auto c = static_cast<unsigned char>(p[j]);
        if (c == '"') break;
        element_.append(p.substr(run, j - run));
        if (c == '\\') {
          if (j + 1 == n) {
            escaped_ = true;
            run = j = n;
            break;
          }
          take_escape(p[j + 1]);
          j += 2;
        } else {
          keep_raw();  // a control byte, which the strict reader refuses
          element_.push_back(static_cast<char>(c));
          ++j;
        }
        run = j;
      }
      const std::size_t end = std::min(j, n);
      element_.append(p.substr(run, end - run));
      if (end == n) return n;
      // The closing quote.
      if (!take_string()) {
        fail(end);
        return n;
      }
      if (failed_) return n;
      elem_ = Elem::after;
      i = end + 1;
      continue;
    }
    const char c = p[i];
    if (c == '"') {
      if (elem_ == Elem::after) {
        fail(i);
        return n;
      }
      element_.clear();
      element_clean_ = true;
      element_high_ = false;
      escaped_ = false;
      elem_ = Elem::inside;
    } else {
      if (!separator(c, i)) return n;
      if (mode_ == Mode::scan) {
        element_ = std::string();
        return i + 1;
      }
    }
    ++i;
  }
  return i;
}

}  // namespace helper_client::detail
