/*
 * Reads JSON from a text held in memory, one token or value at a time, with a single cursor that
 * the parsing methods move forward. Containers are not collected: the caller consumes the opening
 * bracket, then alternates between a step that finds the next member or element and a parse of
 * what stands there. Failures come back as a false or negative result with the error filled in,
 * and the cursor is not wound back, so a failed read cannot be resumed. Line and column are worked
 * out from the cursor when an error is built.
 */
#include "helper_client/detail/reader.hpp"

#include "common/json.hpp"
#include "common/text.hpp"
#include "helper_client/protocol.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>

namespace helper_client::detail {

std::string ReadError::text() const {
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

namespace {

// Takes an int so that the negative value peek() gives at the end of input can be passed straight
// in and counts as no digit.
bool is_digit(int c) { return c >= '0' && c <= '9'; }

}  // namespace

// The kind selects which of the three value fields is read; parse_number sets the other two to
// zero.
std::string describe_number(const Number& n) {
  using U = hv::json::Unexpected;
  switch (n.kind) {
    case Number::Unsigned: return hv::json::describe(U::unsigned_int(n.u));
    case Number::Signed: return hv::json::describe(U::signed_int(n.i));
    case Number::Float: return hv::json::describe(U::floating(n.f));
  }
  return {};
}

Reader::Pos Reader::position_of(std::size_t index) const {
  Pos p{1, 0};
  std::size_t line_start = 0;
  for (std::size_t k = 0; k < index && k < s_.size(); ++k) {
    if (s_[k] == '\n') {
      ++p.line;
      line_start = k + 1;
    }
  }
  p.column = index - line_start;
  return p;
}

// For a byte already consumed: the cursor stands just after it, so the column counts it. This is
// why the parsers advance before reporting a bad byte.
ReadError Reader::error(std::string message) const {
  auto p = position_of(i_);
  return ReadError{std::move(message), p.line, p.column};
}

// For a byte that was looked at but not consumed: one is added so the column counts it, and the
// cap keeps the position inside the text at the end of input.
ReadError Reader::peek_error(std::string message) const {
  auto p = position_of(std::min(i_ + 1, s_.size()));
  return ReadError{std::move(message), p.line, p.column};
}

int Reader::skip_ws() {
  while (i_ < s_.size()) {
    const char c = s_[i_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
    ++i_;
  }
  return peek();
}

// The cursor must stand on the opening quote. On success it stands just after the closing quote
// and `out` holds the decoded text; on failure `out` may hold the part decoded so far.
bool Reader::parse_string(std::string& out, ReadError& err) {
  out.clear();
  ++i_;  // opening quote
  for (;;) {
    // A run of plain ASCII goes over in one piece.
    std::size_t plain = i_;
    while (plain < s_.size()) {
      const auto b = static_cast<unsigned char>(s_[plain]);
      if (b < 0x20 || b >= 0x80 || b == '"' || b == '\\') break;
      ++plain;
    }
    if (plain != i_) {
      out.append(s_.substr(i_, plain - i_));
      i_ = plain;
    }
    if (i_ >= s_.size()) {
      err = error("EOF while parsing a string");
      return false;
    }
    const auto c = static_cast<unsigned char>(s_[i_]);
    if (c == '"') {
      ++i_;
      return true;
    }
    if (c < 0x20) {
      ++i_;
      err = error("control character (\\u0000-\\u001F) found while parsing a string");
      return false;
    }
    if (c == '\\') {
      ++i_;
      if (i_ >= s_.size()) {
        err = error("EOF while parsing a string");
        return false;
      }
      const char e = s_[i_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          // Reads four hex digits, shifting in four bits at a time: "00e9" gives 0xE9. Either
          // letter case is accepted.
          auto hex4 = [&](std::uint32_t& v) {
            v = 0;
            for (int k = 0; k < 4; ++k) {
              if (i_ >= s_.size()) {
                err = error("EOF while parsing a string");
                return false;
              }
              const char h = s_[i_++];
              v <<= 4;
              if (h >= '0' && h <= '9') v |= static_cast<std::uint32_t>(h - '0');
              else if (h >= 'a' && h <= 'f') v |= static_cast<std::uint32_t>(h - 'a' + 10);
              else if (h >= 'A' && h <= 'F') v |= static_cast<std::uint32_t>(h - 'A' + 10);
              else {
                err = error("invalid escape");
                return false;
              }
            }
            return true;
          };
          std::uint32_t cp = 0;
          if (!hex4(cp)) return false;
          // A low surrogate is valid only as the second half of a pair, so it cannot come first.
          if (cp >= 0xDC00 && cp <= 0xDFFF) {
            err = error("lone leading surrogate in hex escape");
            return false;
          }
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (i_ + 1 >= s_.size() || s_[i_] != '\\' || s_[i_ + 1] != 'u') {
              if (i_ >= s_.size()) err = error("EOF while parsing a string");
              else err = error("unexpected end of hex escape");
              return false;
            }
            i_ += 2;
            std::uint32_t lo = 0;
            if (!hex4(lo)) return false;
            if (lo < 0xDC00 || lo > 0xDFFF) {
              err = error("lone leading surrogate in hex escape");
              return false;
            }
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          hv::text::append_utf8(out, cp);
          break;
        }
        default:
          err = error("invalid escape");
          return false;
      }
      continue;
    }
    char32_t ignored = 0;
    // The decoder serves as a check and a length; the original bytes are copied as they are.
    const std::size_t n = hv::text::decode_utf8(s_, i_, ignored);
    if (n == 0) {
      ++i_;
      err = error("invalid unicode code point");
      return false;
    }
    out.append(s_.substr(i_, n));
    i_ += n;
  }
}

// Callers have consumed the first letter and pass the rest, such as "ull". What follows the word
// is left to the next read.
bool Reader::parse_ident(std::string_view word, ReadError& err) {
  for (char w : word) {
    if (i_ >= s_.size()) {
      err = error("EOF while parsing a value");
      return false;
    }
    if (s_[i_++] != w) {
      err = error("expected ident");
      return false;
    }
  }
  return true;
}

// The JSON grammar is checked by hand first, because from_chars alone would accept forms such as
// "01" or "1.". The checked lexeme is then converted, as an integer where it fits.
bool Reader::parse_number(Number& out, ReadError& err) {
  const std::size_t start = i_;
  bool negative = false;
  if (peek() == '-') {
    negative = true;
    ++i_;
  }
  if (i_ >= s_.size()) {
    err = error("EOF while parsing a value");
    return false;
  }
  const char first = s_[i_];
  if (first == '0') {
    ++i_;
    // A leading zero must stand alone: "0" and "0.5" pass, "01" does not.
    if (is_digit(peek())) {
      err = peek_error("invalid number");
      return false;
    }
  } else if (is_digit(first)) {
    while (is_digit(peek())) ++i_;
  } else {
    ++i_;
    err = error("invalid number");
    return false;
  }
  bool is_float = false;
  if (peek() == '.') {
    is_float = true;
    ++i_;
    if (!is_digit(peek())) {
      if (i_ >= s_.size()) err = error("EOF while parsing a value");
      else err = peek_error("invalid number");
      return false;
    }
    while (is_digit(peek())) ++i_;
  }
  if (peek() == 'e' || peek() == 'E') {
    is_float = true;
    ++i_;
    if (peek() == '+' || peek() == '-') ++i_;
    if (!is_digit(peek())) {
      if (i_ >= s_.size()) err = error("EOF while parsing a value");
      else err = peek_error("invalid number");
      return false;
    }
    while (is_digit(peek())) ++i_;
  }
  const std::string_view lexeme = s_.substr(start, i_ - start);
  if (!is_float) {
    const std::string_view digits = negative ? lexeme.substr(1) : lexeme;
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (ec == std::errc() && p == digits.data() + digits.size()) {
      if (!negative) {
        out = Number{Number::Unsigned, v, 0, 0};
        return true;
      }
      // The magnitude may reach 2^63, one more than the largest int64: for -9223372036854775808
      // the unsigned 0 - v wraps to the bit pattern of the smallest int64. Zero is excluded so
      // that "-0" keeps its sign as a float.
      if (v != 0 && v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
        out = Number{Number::Signed, 0, static_cast<std::int64_t>(0 - v), 0};
        return true;
      }
    }
    // Too large for an integer, or -0: read as a floating-point number.
  }
  double f = 0;
  auto [p, ec] = std::from_chars(lexeme.data(), lexeme.data() + lexeme.size(), f);
  if (ec == std::errc::result_out_of_range) {
    // from_chars reports underflow too; only overflow is out of range.
    if (std::isinf(std::strtod(std::string(lexeme).c_str(), nullptr))) {
      err = error("number out of range");
      return false;
    }
    f = negative ? -0.0 : 0.0;
  } else if (ec != std::errc() || std::isinf(f)) {
    err = error("number out of range");
    return false;
  }
  out = Number{Number::Float, 0, 0, f};
  return true;
}

bool Reader::parse_colon(ReadError& err) {
  const int c = skip_ws();
  if (c == ':') {
    ++i_;
    return true;
  }
  err = c < 0 ? peek_error("EOF while parsing an object") : peek_error("expected `:`");
  return false;
}

// Returns 1 with the cursor on a key's opening quote, 0 once the closing brace is consumed, and -1
// on error. `first` must be true just for the call after the opening brace; later calls expect a
// comma.
int Reader::next_member(bool first, ReadError& err) {
  int c = skip_ws();
  if (c < 0) {
    err = peek_error("EOF while parsing an object");
    return -1;
  }
  if (c == '}') {
    ++i_;
    return 0;
  }
  if (first) {
    if (c == '"') return 1;
    err = peek_error("key must be a string");
    return -1;
  }
  if (c != ',') {
    err = peek_error("expected `,` or `}`");
    return -1;
  }
  ++i_;
  c = skip_ws();
  if (c == '"') return 1;
  if (c == '}') err = peek_error("trailing comma");
  else if (c < 0) err = peek_error("EOF while parsing a value");
  else err = peek_error("key must be a string");
  return -1;
}

// Follows the protocol of next_member, but 1 does not promise that a value starts here: for "[,]"
// the first call returns 1 and the value parser reports the comma.
int Reader::next_element(bool first, ReadError& err) {
  int c = skip_ws();
  if (c < 0) {
    err = peek_error("EOF while parsing a list");
    return -1;
  }
  if (c == ']') {
    ++i_;
    return 0;
  }
  if (first) return 1;
  if (c != ',') {
    err = peek_error("expected `,` or `]`");
    return -1;
  }
  ++i_;
  c = skip_ws();
  if (c == ']') {
    err = peek_error("trailing comma");
    return -1;
  }
  if (c < 0) {
    err = peek_error("EOF while parsing a value");
    return -1;
  }
  return 1;
}

// Checks a whole value and discards it. Strings are still decoded, so a bad escape inside skipped
// data is an error too.
bool Reader::skip_value(int depth, ReadError& err) {
  const int c = skip_ws();
  std::string scratch;
  switch (c) {
    case -1: err = peek_error("EOF while parsing a value"); return false;
    case 'n': ++i_; return parse_ident("ull", err);
    case 't': ++i_; return parse_ident("rue", err);
    case 'f': ++i_; return parse_ident("alse", err);
    case '"': return parse_string(scratch, err);
    case '[': {
      // `depth` counts the containers around this value. Starting from 0, max_depth nested
      // containers pass and the next one fails, which bounds the recursion on the stack.
      if (depth + 1 > max_depth) {
        err = peek_error("recursion limit exceeded");
        return false;
      }
      ++i_;
      for (bool first = true;; first = false) {
        const int more = next_element(first, err);
        if (more < 0) return false;
        if (more == 0) return true;
        if (!skip_value(depth + 1, err)) return false;
      }
    }
    case '{': {
      if (depth + 1 > max_depth) {
        err = peek_error("recursion limit exceeded");
        return false;
      }
      ++i_;
      for (bool first = true;; first = false) {
        const int more = next_member(first, err);
        if (more < 0) return false;
        if (more == 0) return true;
        if (!parse_string(scratch, err)) return false;
        if (!parse_colon(err)) return false;
        if (!skip_value(depth + 1, err)) return false;
      }
    }
    default:
      if (c == '-' || is_digit(c)) {
        Number n;
        return parse_number(n, err);
      }
      err = peek_error("expected value");
      return false;
  }
}

// Names the value found where another type was wanted. Scalars are consumed, while arrays and
// objects are left on their opening bracket, unread. A malformed scalar yields its syntax error
// instead of a description.
bool Reader::describe_unexpected(std::string& what, ReadError& err) {
  const int c = skip_ws();
  std::string s;
  switch (c) {
    case -1: err = peek_error("EOF while parsing a value"); return false;
    case 'n': ++i_; if (!parse_ident("ull", err)) return false; what = "null"; return true;
    case 't': ++i_; if (!parse_ident("rue", err)) return false; what = "boolean `true`"; return true;
    case 'f': ++i_; if (!parse_ident("alse", err)) return false; what = "boolean `false`"; return true;
    case '"':
      if (!parse_string(s, err)) return false;
      what = "string " + quote_debug(s);
      return true;
    case '[': what = "sequence"; return true;
    case '{': what = "map"; return true;
    default:
      if (c == '-' || is_digit(c)) {
        Number n;
        if (!parse_number(n, err)) return false;
        what = describe_number(n);
        return true;
      }
      err = peek_error("expected value");
      return false;
  }
}

}  // namespace helper_client::detail
