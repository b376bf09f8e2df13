#include "helper_client/detail/member_stream.hpp"

#include "common/text.hpp"
#include "helper_client/detail/reader.hpp"

#include <bit>
#include <cstdint>
#include <cstring>

namespace helper_client::detail {

namespace {

// A key longer than this is no member's name: it is kept, not compared.
constexpr std::size_t longest_key = 64;
// Decoded bytes are handed to the sink in runs of this size.
constexpr std::size_t run_size = std::size_t{256} << 10;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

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

// Whole elements followed by their comma ("7,", "42,", "255,"), four bytes of text at a time:
// the common case. Anything else (the last element, blank space, a malformed number) is left
// to the byte-by-byte reader, which also tells the errors.
std::size_t MemberStream::plain_bytes(std::string_view p, std::size_t i) {
  const char* s = p.data();
  const std::size_t n = p.size();
  while (i + 4 <= n) {
    std::uint32_t w;
    std::memcpy(&w, s + i, 4);
    // The first comma of the four bytes: after one to three digits.
    const std::uint32_t x = w ^ 0x2c2c2c2cU;
    const std::uint32_t commas = (x - 0x01010101U) & ~x & 0x80808080U;
    if (commas == 0) break;
    const unsigned digits = static_cast<unsigned>(std::countr_zero(commas)) / 8;
    if (digits == 0) break;
    const std::uint32_t mask = 0xffffffffU >> (32 - 8 * digits);
    const std::uint32_t d = (w - 0x30303030U) & mask;
    // Each of those bytes a digit: none below '0' (borrow) nor above '9'.
    if ((((w & mask) - (0x30303030U & mask)) | (d + (0x76767676U & mask))) & 0x80808080U & mask) break;
    if (digits > 1 && (d & 0xff) == 0) break;  // a leading zero
    // Right-aligned in three bytes: hundreds, tens, ones.
    const std::uint32_t r = d << (8 * (3 - digits));
    const unsigned value = (r & 0xff) * 100 + ((r >> 8) & 0xff) * 10 + ((r >> 16) & 0xff);
    if (value > 255) break;
    run_[run_len_++] = static_cast<char>(value);
    i += digits + 1;
    elem_ = Elem::next;
    if (run_len_ == run_.size() && !flush()) return n;
  }
  return i;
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

// The text of a string whose escapes are all of one character (\" \\ \/ \b \f \n \r \t),
// decoded into `out`; false for anything else (\u escapes, control bytes), which the strict
// reader decodes or refuses.
bool MemberStream::unescape_short(std::string_view raw, std::string& out) {
  out.clear();
  std::size_t plain = 0;
  for (std::size_t k = 0; k < raw.size(); ++k) {
    const auto c = static_cast<unsigned char>(raw[k]);
    if (c >= 0x20 && c != '\\') continue;
    if (c < 0x20 || k + 1 == raw.size()) return false;
    out.append(raw.substr(plain, k - plain));
    char decoded;
    switch (raw[k + 1]) {
      case '"': decoded = '"'; break;
      case '\\': decoded = '\\'; break;
      case '/': decoded = '/'; break;
      case 'b': decoded = '\b'; break;
      case 'f': decoded = '\f'; break;
      case 'n': decoded = '\n'; break;
      case 'r': decoded = '\r'; break;
      case 't': decoded = '\t'; break;
      default: return false;
    }
    out.push_back(decoded);
    ++k;
    plain = k + 1;
  }
  out.append(raw.substr(plain));
  return true;
}

bool MemberStream::take_string() {
  bool ok = false;
  if (element_plain_ && hv::text::is_valid_utf8(element_)) {
    ok = sink_.take(element_);
  } else if (unescape_short(element_, decoded_) && hv::text::is_valid_utf8(element_)) {
    ok = sink_.take(decoded_);
  } else {
    // Escapes, or bytes the strict reader refuses: decoded (or refused) by it.
    std::string quoted;
    quoted.reserve(element_.size() + 2);
    quoted.push_back('"');
    quoted.append(element_);
    quoted.push_back('"');
    Reader r(quoted);
    std::string decoded;
    ReadError err;
    if (!r.parse_string(decoded, err)) return false;
    ok = sink_.take(decoded);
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
      // Up to the closing quote, copying runs without escapes at once.
      std::size_t j = i;
      if (escaped_) {
        escaped_ = false;
        ++j;
      }
      while (j < n) {
        const auto c = static_cast<unsigned char>(p[j]);
        if (c == '"') break;
        if (c == '\\') {
          element_plain_ = false;
          if (j + 1 == n) {
            escaped_ = true;
            ++j;
            break;
          }
          j += 2;
          continue;
        }
        if (c < 0x20) element_plain_ = false;
        ++j;
      }
      const std::size_t end = std::min(j, n);
      element_.append(p.substr(i, end - i));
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
      element_plain_ = true;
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
