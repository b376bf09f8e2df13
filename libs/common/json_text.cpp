// The text source of hv::json: a pull parser that decodes straight into the target type.
//
// Positions. The parser keeps one byte index into the text. An error found by the parser itself
// is reported at the index where it was detected, the way the serde-style reader does it:
// "error" positions count the bytes consumed so far, "peek" positions include the byte looked at.
// Errors raised by the decoded type (missing field, invalid type, ...) carry no position when
// they are made; the parser stamps the current index on them when they pass back through the
// value that was being read (the same points at which the serde-style reader does). A position
// is turned into line and column only when an error is reported: line = 1 + newlines before the
// index, column = bytes since the last newline.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string>

#include "common/json.hpp"
#include "common/text.hpp"

#include <boost/json/value.hpp>

namespace hv::json {
namespace {

using Cat = DecodeError::Category;

// Each code maps to one message in code_text and to one category in code_category. A new code
// needs a case in code_text, or its errors read "syntax error".
enum class Code {
  eof_list,
  eof_object,
  eof_string,
  eof_value,
  expected_colon,
  expected_list_comma_or_end,
  expected_object_comma_or_end,
  expected_ident,
  expected_value,
  invalid_escape,
  invalid_number,
  number_out_of_range,
  invalid_unicode,
  control_char,
  key_must_be_string,
  lone_leading_surrogate,
  trailing_comma,
  trailing_characters,
  unexpected_end_of_hex_escape,
  recursion_limit,
};

std::string_view code_text(Code c) {
  switch (c) {
    case Code::eof_list: return "EOF while parsing a list";
    case Code::eof_object: return "EOF while parsing an object";
    case Code::eof_string: return "EOF while parsing a string";
    case Code::eof_value: return "EOF while parsing a value";
    case Code::expected_colon: return "expected `:`";
    case Code::expected_list_comma_or_end: return "expected `,` or `]`";
    case Code::expected_object_comma_or_end: return "expected `,` or `}`";
    case Code::expected_ident: return "expected ident";
    case Code::expected_value: return "expected value";
    case Code::invalid_escape: return "invalid escape";
    case Code::invalid_number: return "invalid number";
    case Code::number_out_of_range: return "number out of range";
    case Code::invalid_unicode: return "invalid unicode code point";
    case Code::control_char: return "control character (\\u0000-\\u001F) found while parsing a string";
    case Code::key_must_be_string: return "key must be a string";
    case Code::lone_leading_surrogate: return "lone leading surrogate in hex escape";
    case Code::trailing_comma: return "trailing comma";
    case Code::trailing_characters: return "trailing characters";
    case Code::unexpected_end_of_hex_escape: return "unexpected end of hex escape";
    case Code::recursion_limit: return "recursion limit exceeded";
  }
  return "syntax error";
}

// The four eof codes, meaning the text ended too early, are the ones reported as Cat::eof. A new
// eof code has to be listed here, because the default files it under syntax.
Cat code_category(Code c) {
  switch (c) {
    case Code::eof_list:
    case Code::eof_object:
    case Code::eof_string:
    case Code::eof_value: return Cat::eof;
    default: return Cat::syntax;
  }
}


// Returns -1 for a byte that is not a hex digit, so the caller has to test the sign before
// shifting the result into a value.
int hex_val(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Takes an int so that the end markers of peek() and peek_or_null(), -1 and 0, can be passed
// straight in and count as "not a digit".
bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Bytes that end the fast scan of a string: the quote, the backslash, control characters.
constexpr bool escape_byte(unsigned char c) { return c == '"' || c == '\\' || c < 0x20; }

// A parsed number in the narrowest form its text allows. `kind` says which of u, i and f holds the
// value; the others stay zero. parse_number picks i64 for negative integers only, so 5 is u64, -5
// is i64 and 5.0 is f64.
struct Number {
  enum class Kind { u64, i64, f64 } kind = Kind::u64;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;

  Unexpected unexpected() const {
    switch (kind) {
      case Kind::u64: return Unexpected::unsigned_int(u);
      case Kind::i64: return Unexpected::signed_int(i);
      case Kind::f64: return Unexpected::floating(f);
    }
    return Unexpected::floating(f);
  }
  bool visit(Ctx& c, Visitor& v) const {
    switch (kind) {
      case Kind::u64: return v.visit_u64(c, u);
      case Kind::i64: return v.visit_i64(c, i);
      case Kind::f64: return v.visit_f64(c, f);
    }
    return false;
  }
};

// Accepts `null` and stores nothing. TextEnum uses it to read the payload of a unit variant
// written as {"Variant": null}.
class UnitVisitor final : public Visitor {
 public:
  std::string expecting() const override { return "unit"; }
  bool visit_unit(Ctx&) override { return true; }
};

class TextDe final : public Deserializer {
 public:
  TextDe(Ctx& c, std::string_view text) : Deserializer(c), s_(text) {}

  // ---- positions and errors ----
  Ctx::Pos position_of(std::size_t index) const {
    Ctx::Pos p{1, 0};
    const char* base = s_.data();
    std::size_t line_start = 0;
    for (const char* q = base; q < base + index;) {
      const void* nl = std::memchr(q, '\n', static_cast<std::size_t>(base + index - q));
      if (!nl) break;
      ++p.line;
      q = static_cast<const char*>(nl) + 1;
      line_start = static_cast<std::size_t>(q - base);
    }
    p.column = index - line_start;
    return p;
  }
  // Returns false so that a parse step can record the error and fail in one return statement.
  bool error(Code c) {
    ctx.syntax(code_text(c), code_category(c), position_of(i_));
    return false;
  }
  // The clamp matters at the end of the text, where there is no byte to include: with 3 bytes and
  // i_ at 3 the reported index is 3, not 4.
  bool peek_error(Code c) {
    ctx.syntax(code_text(c), code_category(c), position_of(std::min(s_.size(), i_ + 1)));
    return false;
  }
  // Stamps the current position on an error that has none yet.
  void fix_position() {
    // A position that is already set is left alone. Nested readers call this one after another as
    // a failure unwinds, so the innermost stamp is the one that is kept.
    if (ctx.failed() && !ctx.positioned()) ctx.set_position(position_of(i_));
  }

  // ---- bytes ----
  int peek() const { return i_ < s_.size() ? static_cast<unsigned char>(s_[i_]) : -1; }
  // The end of the text and a real zero byte look the same here. Use peek() where the two must be
  // told apart, as parse_decimal does.
  int peek_or_null() const { return i_ < s_.size() ? static_cast<unsigned char>(s_[i_]) : 0; }
  // Does no bounds check. Callers first look at the byte they are about to pass, which keeps i_ at
  // or below s_.size().
  void eat() { ++i_; }
  // Returns the first non-blank byte without consuming it, or -1 at the end. The cast to unsigned
  // char keeps bytes from 0x80 up from turning negative and being mistaken for the end.
  int parse_ws() {
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (c == ' ' || c == '\n' || c == '\t' || c == '\r') ++i_;
      else return static_cast<unsigned char>(c);
    }
    return -1;
  }
  // `rest` is the literal without its first byte, which the caller has eaten. A wrong byte is
  // consumed before the error, so "nux" fails at index 3. What follows the literal is not checked:
  // in "nullx" the x is left for the next read to refuse.
  bool parse_ident(std::string_view rest) {
    for (char expected : rest) {
      if (i_ >= s_.size()) return error(Code::eof_value);
      if (s_[i_++] != expected) return error(Code::expected_ident);
    }
    return true;
  }

  // ---- recursion ----
  bool enter() {
    // The count is lowered before the test, so a start value of 128 lets 127 containers be open at
    // once and refuses the 128th. This runs before the bracket is eaten, and the peek position
    // then includes it.
    if (--depth_left_ == 0) return peek_error(Code::recursion_limit);
    return true;
  }
  // Pairs with an enter() that returned true, whether or not the contents decoded.
  void leave() { ++depth_left_; }

  // ---- numbers ----
  // The text of a number starts at `start` (its sign included); `i_` is past the sign.
  bool parse_integer(bool positive, std::size_t start, Number& n) {
    if (i_ >= s_.size()) return error(Code::eof_value);
    const char c = s_[i_++];
    if (c == '0') {
      // A leading zero has to stand alone: "0", "0.5" and "0e1" pass, while "01" is refused at the
      // second digit.
      if (is_digit(peek_or_null())) return peek_error(Code::invalid_number);
      return parse_number(positive, 0, start, n);
    }
    if (c >= '1' && c <= '9') {
      std::uint64_t sig = static_cast<std::uint64_t>(c - '0');
      for (;;) {
        const int p = peek_or_null();
        if (!is_digit(p)) return parse_number(positive, sig, start, n);
        const std::uint64_t d = static_cast<std::uint64_t>(p - '0');
        // Tests for overflow before multiplying. With sig = 1844674407370955161, a next digit 5
        // gives a limit of the same value and fits UINT64_MAX exactly; a digit 6 lowers the limit
        // by one, so the number goes on as a float. The digit is not yet eaten at that point.
        if (sig > (UINT64_MAX - d) / 10) return parse_long_integer(start, n);
        eat();
        sig = sig * 10 + d;
      }
    }
    return error(Code::invalid_number);
  }
  // Reads on through an integer too large for 64 bits. The partial sum is dropped, since
  // finish_float converts the whole literal again from `start`, so such a number arrives as a
  // double.
  bool parse_long_integer(std::size_t start, Number& n) {
    for (;;) {
      const int p = peek_or_null();
      if (is_digit(p)) {
        eat();
      } else if (p == '.') {
        return parse_decimal(start, n);
      } else if (p == 'e' || p == 'E') {
        return parse_exponent(start, n);
      } else {
        return finish_float(start, n);
      }
    }
  }
  bool parse_number(bool positive, std::uint64_t sig, std::size_t start, Number& n) {
    const int p = peek_or_null();
    if (p == '.') return parse_decimal(start, n);
    if (p == 'e' || p == 'E') return parse_exponent(start, n);
    if (positive) {
      n.kind = Number::Kind::u64;
      n.u = sig;
    } else {
      // The subtraction is done unsigned, where wrapping is defined. sig = 5 becomes -5, and sig =
      // 2^63 becomes the lowest i64 and still counts as negative. sig = 2^63 + 1 wraps to a
      // positive number and sig = 0 stays 0; both take the double branch, which also keeps the
      // sign of -0.
      const auto neg = static_cast<std::int64_t>(std::uint64_t{0} - sig);
      if (neg >= 0) {  // -0 or below i64's range
        n.kind = Number::Kind::f64;
        n.f = -static_cast<double>(sig);
      } else {
        n.kind = Number::Kind::i64;
        n.i = neg;
      }
    }
    return true;
  }
  bool parse_decimal(std::size_t start, Number& n) {
    eat();  // '.'
    bool digits = false;
    while (is_digit(peek_or_null())) {
      eat();
      digits = true;
    }
    // At least one digit must follow the point. peek() is used here so that "1." at the end of the
    // text gives the eof error, while "1.x", or a zero byte after the point, gives invalid number.
    if (!digits) {
      if (peek() >= 0) return peek_error(Code::invalid_number);
      return peek_error(Code::eof_value);
    }
    const int p = peek_or_null();
    if (p == 'e' || p == 'E') return parse_exponent(start, n);
    return finish_float(start, n);
  }
  // Only checks the form: an optional sign, then at least one digit. The size of the exponent is
  // judged later, in finish_float.
  bool parse_exponent(std::size_t start, Number& n) {
    eat();  // 'e'
    const int sign = peek_or_null();
    if (sign == '+' || sign == '-') eat();
    if (i_ >= s_.size()) return error(Code::eof_value);
    if (!is_digit(static_cast<unsigned char>(s_[i_++]))) return error(Code::invalid_number);
    while (is_digit(peek_or_null())) eat();
    return finish_float(start, n);
  }
  bool finish_float(std::size_t start, Number& n) {
    // The slice runs from the sign to i_, so the callers must have consumed the whole literal.
    // They have also checked its grammar, so it holds at least one digit and front() has a byte to
    // read.
    const std::string_view text = s_.substr(start, i_ - start);
    double v = 0;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), v);
    // from_chars gives this same code for too large and too small, and leaves v unset in both
    // cases, so overflows() decides from the text which one it was.
    if (r.ec == std::errc::result_out_of_range) {
      if (overflows(text)) return error(Code::number_out_of_range);
      // A literal too small for a double is accepted as zero with its sign kept: "-1e-400" becomes
      // -0.0.
      v = text.front() == '-' ? -0.0 : 0.0;
    } else if (r.ec != std::errc() || !std::isfinite(v)) {
      return error(Code::number_out_of_range);
    }
    n.kind = Number::Kind::f64;
    n.f = v;
    return true;
  }
  // Whether an out-of-range literal is too large (rather than too small) for a double.
  static bool overflows(std::string_view t) {
    // Estimates the size from the digits alone. "1e400" has mag 1 and exp 400, and 401 > 0 means
    // too large. "0.001e-400" has two zeros after the point, so mag is -2, and -402 means too
    // small. The sign of the sum is enough because the literal is already known to be out of
    // range: a positive sum means a magnitude of at least 1.
    std::size_t k = t.front() == '-' ? 1 : 0;
    long long mag = 0;  // decimal exponent of the leading significant digit, plus one
    bool seen = false;
    long long int_digits = 0, leading_frac_zeros = 0;
    for (; k < t.size() && is_digit(t[k]); ++k) {
      // Leading zeros of the integer part are not counted, because they do not add to the
      // magnitude.
      if (t[k] != '0' || seen) {
        seen = true;
        ++int_digits;
      }
    }
    if (k < t.size() && t[k] == '.') {
      for (++k; k < t.size() && is_digit(t[k]); ++k) {
        if (!seen) {
          if (t[k] == '0') ++leading_frac_zeros;
          else seen = true;
        }
      }
    }
    // Zero digits only: the value is zero whatever the exponent says, so it cannot be too large.
    if (!seen) return false;
    mag = int_digits > 0 ? int_digits : -leading_frac_zeros;
    long long exp = 0;
    if (k < t.size() && (t[k] == 'e' || t[k] == 'E')) {
      ++k;
      bool neg = false;
      if (k < t.size() && (t[k] == '+' || t[k] == '-')) neg = t[k++] == '-';
      for (; k < t.size() && is_digit(t[k]); ++k) {
        // Stops adding digits once the exponent reaches 1,000,000,000, so it stays below ten
        // thousand million and cannot overflow a long long however many digits the text has.
        if (exp < 1'000'000'000) exp = exp * 10 + (t[k] - '0');
      }
      if (neg) exp = -exp;
    }
    return mag + exp > 0;
  }

  // ---- strings ----
  // After the opening quote. `out` views the text or the scratch buffer.
  bool parse_str(std::string_view& out) {
    // The next parse_str call clears the buffer, so a view returned for a string with escapes
    // lasts only until then. A string without escapes is returned as a view into the text and is
    // not copied.
    scratch_.clear();
    std::size_t start = i_;
    bool copied = false;
    unsigned high = 0;  // any byte >= 0x80 seen: the text must then be checked as UTF-8
    for (;;) {
      while (i_ < s_.size()) {
        const auto b = static_cast<unsigned char>(s_[i_]);
        if (escape_byte(b)) break;
        high |= b;
        ++i_;
      }
      // The inner loop stops at an escape_byte or at the end, so past this check s_[i_] is a
      // quote, a backslash or a control character.
      if (i_ == s_.size()) return error(Code::eof_string);
      const char c = s_[i_];
      if (c == '"') {
        if (!copied) {
          out = s_.substr(start, i_ - start);
        } else {
          scratch_.append(s_.data() + start, i_ - start);
          out = scratch_;
          // Only an escape can put U+0000 in a string.
          if (ctx.refuse_nul && out.find('\0') != std::string_view::npos) {
            // Steps past the closing quote first, so that the stamped position counts the whole
            // string.
            ++i_;
            ctx.nul_in_string();
            fix_position();
            return false;
          }
        }
        ++i_;
        // The check runs once over the finished string, and only if a raw byte from 0x80 up was
        // seen. Plain ASCII text skips it.
        if ((high & 0x80) && !hv::text::is_valid_utf8(out)) return error(Code::invalid_unicode);
        return true;
      }
      if (c == '\\') {
        // Copies the plain run before the backslash, then lets parse_escape append the decoded
        // character, then starts a new run after the escape. For ab\ncd the buffer gets "ab", then
        // a newline, and "cd" when the quote is reached.
        scratch_.append(s_.data() + start, i_ - start);
        copied = true;
        ++i_;
        if (!parse_escape()) return false;
        start = i_;
      } else {
        ++i_;
        return error(Code::control_char);
      }
    }
  }
  // Called with i_ just past the backslash. Appends the decoded character to scratch_ and leaves
  // i_ after the escape.
  bool parse_escape() {
    if (i_ >= s_.size()) return error(Code::eof_string);
    const char ch = s_[i_++];
    switch (ch) {
      case '"': scratch_.push_back('"'); return true;
      case '\\': scratch_.push_back('\\'); return true;
      case '/': scratch_.push_back('/'); return true;
      case 'b': scratch_.push_back('\b'); return true;
      case 'f': scratch_.push_back('\f'); return true;
      case 'n': scratch_.push_back('\n'); return true;
      case 'r': scratch_.push_back('\r'); return true;
      case 't': scratch_.push_back('\t'); return true;
      case 'u': return parse_unicode_escape();
      default: return error(Code::invalid_escape);
    }
  }
  bool decode_hex_escape(std::uint32_t& v) {
    if (s_.size() - i_ < 4) {
      // With fewer than four bytes left the index moves to the end of the text, so the error is
      // reported there and not at the first digit.
      i_ = s_.size();
      return error(Code::eof_string);
    }
    v = 0;
    // All four digits are consumed before a bad one is reported, so the error position does not
    // depend on which digit was wrong. A bad digit is shifted in as 0, and that value is not used,
    // since the call fails.
    bool ok = true;
    for (int k = 0; k < 4; ++k) {
      const int h = hex_val(s_[i_ + static_cast<std::size_t>(k)]);
      if (h < 0) ok = false;
      v = (v << 4) | static_cast<std::uint32_t>(h < 0 ? 0 : h);
    }
    i_ += 4;
    if (!ok) return error(Code::invalid_escape);
    return true;
  }
  bool parse_unicode_escape() {
    std::uint32_t n = 0;
    if (!decode_hex_escape(n)) return false;
    // A low surrogate is valid only as the second half of a pair, and the pair is read further
    // down, so one met here has no partner.
    if (n >= 0xDC00 && n <= 0xDFFF) return error(Code::lone_leading_surrogate);
    if (n < 0xD800 || n > 0xDBFF) {
      hv::text::append_utf8(scratch_, n);
      return true;
    }
    if (i_ >= s_.size()) return error(Code::eof_string);
    if (s_[i_] != '\\') {
      ++i_;
      return error(Code::unexpected_end_of_hex_escape);
    }
    ++i_;
    if (i_ >= s_.size()) return error(Code::eof_string);
    if (s_[i_] != 'u') {
      ++i_;
      return error(Code::unexpected_end_of_hex_escape);
    }
    ++i_;
    std::uint32_t n2 = 0;
    if (!decode_hex_escape(n2)) return false;
    if (n2 < 0xDC00 || n2 > 0xDFFF) return error(Code::lone_leading_surrogate);
    hv::text::append_utf8(scratch_, (((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
    return true;
  }
  // Checks the escape letters and the hex digits, but builds no text, pairs no surrogates and does
  // not look at UTF-8. A string that parse_str refuses for one of those reasons can therefore be
  // skipped here.
  bool ignore_str() {
    for (;;) {
      while (i_ < s_.size() && !escape_byte(static_cast<unsigned char>(s_[i_]))) ++i_;
      if (i_ == s_.size()) return error(Code::eof_string);
      const char c = s_[i_];
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c != '\\') return error(Code::control_char);
      ++i_;
      if (i_ >= s_.size()) return error(Code::eof_string);
      const char e = s_[i_++];
      switch (e) {
        case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': break;
        case 'u': {
          std::uint32_t v = 0;
          if (!decode_hex_escape(v)) return false;
          break;
        }
        default: return error(Code::invalid_escape);
      }
    }
  }

  // ---- skipping a value (no nesting limit; not recursive) ----
  bool ignore_integer() {
    // The end of the text reads as 0 and so gives invalid number, where parse_integer reports eof.
    // No value is computed, so the range is not checked either: 1e999 can be skipped but not
    // decoded.
    const int c = i_ < s_.size() ? static_cast<unsigned char>(s_[i_++]) : 0;
    if (c == '0') {
      if (is_digit(peek_or_null())) return peek_error(Code::invalid_number);
    } else if (c >= '1' && c <= '9') {
      while (is_digit(peek_or_null())) eat();
    } else {
      return error(Code::invalid_number);
    }
    const int p = peek_or_null();
    if (p == '.') return ignore_decimal();
    if (p == 'e' || p == 'E') return ignore_exponent();
    return true;
  }
  bool ignore_decimal() {
    eat();
    bool digits = false;
    while (is_digit(peek_or_null())) {
      eat();
      digits = true;
    }
    if (!digits) return peek_error(Code::invalid_number);
    const int p = peek_or_null();
    if (p == 'e' || p == 'E') return ignore_exponent();
    return true;
  }
  bool ignore_exponent() {
    eat();
    const int p = peek_or_null();
    if (p == '+' || p == '-') eat();
    const int c = i_ < s_.size() ? static_cast<unsigned char>(s_[i_++]) : 0;
    if (!is_digit(c)) return error(Code::invalid_number);
    while (is_digit(peek_or_null())) eat();
    return true;
  }
  // Walks nested values with an explicit stack instead of recursion. `enclosing` is the container
  // around the value about to be read, 0 at the top, and `frames` holds those further out. For
  // [1,{}] the `{` pushes `[` onto frames, `}` brings it back as `frame`, and `]` then finds
  // nothing left and ends the walk.
  bool ignore_value() {
    std::string frames;  // open '[' / '{'
    char enclosing = 0;
    for (;;) {
      const int peek_c = parse_ws();
      if (peek_c < 0) return peek_error(Code::eof_value);
      char frame = 0;
      switch (peek_c) {
        case 'n': eat(); if (!parse_ident("ull")) return false; break;
        case 't': eat(); if (!parse_ident("rue")) return false; break;
        case 'f': eat(); if (!parse_ident("alse")) return false; break;
        case '-': eat(); if (!ignore_integer()) return false; break;
        case '0': case '1': case '2': case '3': case '4':
        case '5': case '6': case '7': case '8': case '9':
          if (!ignore_integer()) return false;
          break;
        case '"': eat(); if (!ignore_str()) return false; break;
        case '[':
        case '{':
          // The container around the new one moves to the stack, and the new one becomes `frame`
          // below.
          if (enclosing) frames.push_back(enclosing);
          enclosing = 0;
          eat();
          frame = static_cast<char>(peek_c);
          break;
        default: return peek_error(Code::expected_value);
      }
      bool accept_comma;
      if (frame) {
        // Just after an opening bracket either the closing bracket or a first item may come, but
        // no comma.
        accept_comma = false;
      } else if (enclosing) {
        frame = enclosing;
        enclosing = 0;
        // A value has just ended inside a container, so a comma or the closing bracket has to
        // follow.
        accept_comma = true;
      } else if (!frames.empty()) {
        frame = frames.back();
        frames.pop_back();
        accept_comma = true;
      } else {
        // The value that ended has no container around it, so the skip is complete.
        return true;
      }
      for (;;) {
        const int p = parse_ws();
        if (p == ',' && accept_comma) {
          // After a comma the loop ends without looking for a closing bracket. The next read then
          // refuses it: "[1,]" gives expected value, and an object gives key must be a string.
          eat();
          break;
        }
        if ((p == ']' && frame == '[') || (p == '}' && frame == '{')) {
          eat();
          if (enclosing) {
            frame = enclosing;
            enclosing = 0;
          } else if (!frames.empty()) {
            frame = frames.back();
            frames.pop_back();
          } else {
            return true;
          }
          // The container just closed is itself a finished item of the one around it, so the same
          // comma-or-end rule applies again. This is how a run such as ]]} is consumed without
          // leaving this loop.
          accept_comma = true;
          continue;
        }
        if (p < 0) return peek_error(frame == '[' ? Code::eof_list : Code::eof_object);
        if (accept_comma) {
          return peek_error(frame == '[' ? Code::expected_list_comma_or_end
                                         : Code::expected_object_comma_or_end);
        }
        break;
      }
      // In an object the key and the colon are read here, so the top of the outer loop sees only a
      // value in both kinds of container.
      if (frame == '{') {
        const int p = parse_ws();
        if (p == '"') eat();
        else if (p < 0) return peek_error(Code::eof_object);
        else return peek_error(Code::key_must_be_string);
        if (!ignore_str()) return false;
        const int q = parse_ws();
        if (q == ':') eat();
        else if (q < 0) return peek_error(Code::eof_object);
        else return peek_error(Code::expected_colon);
      }
      enclosing = frame;
    }
  }

  // ---- the error for a value of the wrong kind: reads the value to name it ----
  bool peek_invalid_type(Visitor& v) {
    // Callers have already skipped blanks, so i_ is on the first byte of the value. A scalar is
    // read in full to name it in the message, and the position falls after it. If it is malformed,
    // its syntax error is reported and not the type error.
    const int p = peek_or_null();
    switch (p) {
      case 'n':
        eat();
        if (!parse_ident("ull")) return false;
        ctx.invalid_type(Unexpected::of(Unexpected::Kind::unit), v.expecting());
        break;
      case 't':
        eat();
        if (!parse_ident("rue")) return false;
        ctx.invalid_type(Unexpected::boolean(true), v.expecting());
        break;
      case 'f':
        eat();
        if (!parse_ident("alse")) return false;
        ctx.invalid_type(Unexpected::boolean(false), v.expecting());
        break;
      case '-': {
        const std::size_t start = i_;
        eat();
        Number n;
        if (!parse_integer(false, start, n)) return false;
        ctx.invalid_type(n.unexpected(), v.expecting());
        break;
      }
      case '0': case '1': case '2': case '3': case '4':
      case '5': case '6': case '7': case '8': case '9': {
        Number n;
        // `start` is passed by value, so it keeps the index of the first digit while i_ moves on.
        if (!parse_integer(true, i_, n)) return false;
        ctx.invalid_type(n.unexpected(), v.expecting());
        break;
      }
      case '"': {
        eat();
        std::string_view str;
        if (!parse_str(str)) return false;
        ctx.invalid_type(Unexpected::str(str), v.expecting());
        break;
      }
      // Arrays and objects are named by kind without being entered, so the position stays at the
      // opening bracket.
      case '[': ctx.invalid_type(Unexpected::of(Unexpected::Kind::seq), v.expecting()); break;
      case '{': ctx.invalid_type(Unexpected::of(Unexpected::Kind::map), v.expecting()); break;
      default: return peek_error(Code::expected_value);
    }
    fix_position();
    return false;
  }

  bool parse_object_colon() {
    const int p = parse_ws();
    if (p == ':') {
      eat();
      return true;
    }
    if (p < 0) return peek_error(Code::eof_object);
    return peek_error(Code::expected_colon);
  }
  // Runs after the visitor is done with the elements, and TextSeq leaves the `]` unread for it. If
  // the visitor stops early, the rest is refused: for [1,2] with one element taken, the comma is
  // eaten and the 2 gives trailing characters.
  bool end_seq() {
    const int p = parse_ws();
    if (p == ']') {
      eat();
      return true;
    }
    if (p == ',') {
      eat();
      if (parse_ws() == ']') return peek_error(Code::trailing_comma);
      return peek_error(Code::trailing_characters);
    }
    if (p < 0) return peek_error(Code::eof_list);
    return peek_error(Code::trailing_characters);
  }
  bool end_map() {
    const int p = parse_ws();
    if (p == '}') {
      eat();
      return true;
    }
    // A comma is reported at once, without looking at what follows it as end_seq does.
    if (p == ',') return peek_error(Code::trailing_comma);
    if (p < 0) return peek_error(Code::eof_object);
    return peek_error(Code::trailing_characters);
  }
  // After the whole value: only blanks may follow.
  bool end() {
    if (parse_ws() >= 0) return peek_error(Code::trailing_characters);
    return true;
  }

  // ---- Deserializer ----
  bool deserialize_any(Visitor& v) override;
  bool deserialize_bool(Visitor& v) override;
  // All three widths share one reader. The visitor is called with the kind the text has and not
  // the one asked for, so a float target must also accept visit_u64 for a plain 3.
  bool deserialize_i64(Visitor& v) override { return deserialize_number(v); }
  bool deserialize_u64(Visitor& v) override { return deserialize_number(v); }
  bool deserialize_f64(Visitor& v) override { return deserialize_number(v); }
  bool deserialize_str(Visitor& v) override;
  bool deserialize_identifier(Visitor& v) override { return deserialize_str(v); }
  bool deserialize_option(Visitor& v) override;
  bool deserialize_unit(Visitor& v) override;
  bool deserialize_seq(Visitor& v) override;
  bool deserialize_map(Visitor& v) override;
  bool deserialize_struct(Visitor& v) override;
  bool deserialize_enum(Visitor& v) override;
  bool deserialize_ignored_any() override { return ignore_value(); }

  bool deserialize_number(Visitor& v);
  bool visit_array(Visitor& v);
  bool visit_object(Visitor& v);

  // The text is not copied. It must outlive the parser and any view of a string that was read
  // without escapes.
  std::string_view s_;
  // Index of the next unread byte, never above s_.size(). The unsigned subtraction in
  // decode_hex_escape relies on that bound.
  std::size_t i_ = 0;
  int depth_left_ = 128;
  // Shared by all strings read through this parser and cleared at the start of each parse_str.
  std::string scratch_;
};

class TextSeq final : public SeqAccess {
 public:
  explicit TextSeq(TextDe& de) : SeqAccess(de.ctx), de_(de) {}
  // Returns 1 after decoding an element, 0 at the closing bracket and -1 on error. The bracket is
  // left in place because end_seq consumes it.
  int next_element(Seed seed) override {
    const int p = de_.parse_ws();
    if (p < 0) return de_.peek_error(Code::eof_list), -1;
    if (p == ']') return 0;
    if (first_) {
      first_ = false;
    } else if (p == ',') {
      de_.eat();
      const int q = de_.parse_ws();
      // Caught here so that "[1,]" is reported as a trailing comma and not as whatever the
      // element's own reader would say about the bracket.
      if (q == ']') return de_.peek_error(Code::trailing_comma), -1;
      if (q < 0) return de_.peek_error(Code::eof_value), -1;
    } else {
      return de_.peek_error(Code::expected_list_comma_or_end), -1;
    }
    return seed(de_) ? 1 : -1;
  }

 private:
  TextDe& de_;
  bool first_ = true;
};

class TextMap final : public MapAccess {
 public:
  explicit TextMap(TextDe& de) : MapAccess(de.ctx), de_(de) {}
  // Returns 1 with a key, 0 at `}` and -1 on error; end_map consumes the `}`. After a 1 the caller
  // must call next_value or skip_value once, since the colon is read there. The key may view the
  // shared buffer, so use it before decoding the value.
  int next_key(std::string_view& key) override {
    int p = de_.parse_ws();
    if (p == '}') return 0;
    // A comma before the first key does not match here. It falls to the next branch and ends as
    // "key must be a string".
    if (p == ',' && !first_) {
      de_.eat();
      p = de_.parse_ws();
    } else if (p >= 0) {
      if (!first_) return de_.peek_error(Code::expected_object_comma_or_end), -1;
      first_ = false;
    } else {
      return de_.peek_error(Code::eof_object), -1;
    }
    if (p == '"') {
      de_.eat();
      return de_.parse_str(key) ? 1 : -1;
    }
    if (p == '}') return de_.peek_error(Code::trailing_comma), -1;
    if (p < 0) return de_.peek_error(Code::eof_value), -1;
    return de_.peek_error(Code::key_must_be_string), -1;
  }
  // The colon must be consumed before the seed runs; if it is missing, the seed is not called.
  bool next_value(Seed seed) override { return de_.parse_object_colon() && seed(de_); }
  bool skip_value() override { return de_.parse_object_colon() && de_.ignore_value(); }

 private:
  TextDe& de_;
  bool first_ = true;
};

// {"Variant": value}
class TextEnum final : public EnumAccess {
 public:
  explicit TextEnum(TextDe& de) : EnumAccess(de.ctx), de_(de) {}
  // Reads the name and the colon, so it has to run before any of the payload methods, which start
  // at the value.
  bool variant(Visitor& identifier) override {
    return de_.deserialize_identifier(identifier) && de_.parse_object_colon();
  }
  bool unit_variant() override {
    // A unit variant in the object form still has a payload, and it must be null.
    UnitVisitor u;
    return de_.deserialize_unit(u);
  }
  bool newtype_variant(Seed seed) override { return seed(de_); }
  bool struct_variant(Visitor& v) override { return de_.deserialize_struct(v); }

 private:
  TextDe& de_;
};

// "Variant"
class TextUnitEnum final : public EnumAccess {
 public:
  explicit TextUnitEnum(TextDe& de) : EnumAccess(de.ctx), de_(de) {}
  bool variant(Visitor& identifier) override { return de_.deserialize_identifier(identifier); }
  // The bare string form has no payload, so there is nothing left to read once variant() has
  // consumed the name.
  bool unit_variant() override { return true; }
  bool newtype_variant(Seed) override {
    return ctx.invalid_type(Unexpected::of(Unexpected::Kind::unit_variant), "newtype variant");
  }
  bool struct_variant(Visitor&) override {
    return ctx.invalid_type(Unexpected::of(Unexpected::Kind::unit_variant), "struct variant");
  }

 private:
  TextDe& de_;
};

bool TextDe::visit_array(Visitor& v) {
  // A refused enter() returns without leave() and before the bracket is eaten.
  if (!enter()) return false;
  eat();
  TextSeq seq(*this);
  const bool ok = v.visit_seq(ctx, seq);
  leave();
  // An error raised by the visitor without a position is thus stamped after the bracket once that
  // has been consumed.
  const bool ended = end_seq();  // also after a failure: it moves past the closing bracket
  return ok && ended;
}

bool TextDe::visit_object(Visitor& v) {
  if (!enter()) return false;
  eat();
  TextMap map(*this);
  const bool ok = v.visit_map(ctx, map);
  leave();
  // Runs even if the visitor failed, for the same reason as end_seq in visit_array.
  const bool ended = end_map();
  return ok && ended;
}

bool TextDe::deserialize_any(Visitor& v) {
  const int p = parse_ws();
  if (p < 0) return peek_error(Code::eof_value);
  bool ok;
  switch (p) {
    case 'n':
      eat();
      // Errors from the parse steps already carry a position, so these early returns skip
      // fix_position. It is needed only when the visitor refuses the value.
      if (!parse_ident("ull")) return false;
      ok = v.visit_unit(ctx);
      break;
    case 't':
      eat();
      if (!parse_ident("rue")) return false;
      ok = v.visit_bool(ctx, true);
      break;
    case 'f':
      eat();
      if (!parse_ident("alse")) return false;
      ok = v.visit_bool(ctx, false);
      break;
    case '-': {
      const std::size_t start = i_;
      eat();
      Number n;
      if (!parse_integer(false, start, n)) return false;
      ok = n.visit(ctx, v);
      break;
    }
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9': {
      Number n;
      if (!parse_integer(true, i_, n)) return false;
      ok = n.visit(ctx, v);
      break;
    }
    case '"': {
      eat();
      std::string_view str;
      if (!parse_str(str)) return false;
      ok = v.visit_str(ctx, str);
      break;
    }
    case '[': ok = visit_array(v); break;
    case '{': ok = visit_object(v); break;
    default: return peek_error(Code::expected_value);
  }
  if (!ok) fix_position();
  return ok;
}

bool TextDe::deserialize_bool(Visitor& v) {
  const int p = parse_ws();
  if (p < 0) return peek_error(Code::eof_value);
  bool ok;
  if (p == 't') {
    eat();
    if (!parse_ident("rue")) return false;
    ok = v.visit_bool(ctx, true);
  } else if (p == 'f') {
    eat();
    if (!parse_ident("alse")) return false;
    ok = v.visit_bool(ctx, false);
  } else {
    return peek_invalid_type(v);
  }
  if (!ok) fix_position();
  return ok;
}

bool TextDe::deserialize_number(Visitor& v) {
  const int p = parse_ws();
  if (p < 0) return peek_error(Code::eof_value);
  Number n;
  if (p == '-') {
    const std::size_t start = i_;
    eat();
    if (!parse_integer(false, start, n)) return false;
  } else if (is_digit(p)) {
    if (!parse_integer(true, i_, n)) return false;
  } else {
    return peek_invalid_type(v);
  }
  const bool ok = n.visit(ctx, v);
  if (!ok) fix_position();
  return ok;
}

bool TextDe::deserialize_str(Visitor& v) {
  const int p = parse_ws();
  if (p < 0) return peek_error(Code::eof_value);
  if (p != '"') return peek_invalid_type(v);
  eat();
  std::string_view str;
  if (!parse_str(str)) return false;
  const bool ok = v.visit_str(ctx, str);
  if (!ok) fix_position();
  return ok;
}

bool TextDe::deserialize_option(Visitor& v) {
  // Only `n` can start a null. For anything else, the end of the text included, nothing but blanks
  // has been consumed, and the inner type's own reader reports what is wrong.
  if (parse_ws() == 'n') {
    eat();
    if (!parse_ident("ull")) return false;
    return v.visit_none(ctx);
  }
  return v.visit_some(ctx, *this);
}

bool TextDe::deserialize_unit(Visitor& v) {
  const int p = parse_ws();
  if (p < 0) return peek_error(Code::eof_value);
  if (p != 'n') return peek_invalid_type(v);
  eat();
  if (!parse_ident("ull")) return false;
  const bool ok = v.visit_unit(ctx);
  if (!ok) fix_position();
  return ok;
}

bool TextDe::deserialize_seq(Visitor& v) {
  const int p = parse_ws();
  if (p < 0) return peek_error(Code::eof_value);
  if (p != '[') return peek_invalid_type(v);
  const bool ok = visit_array(v);
  if (!ok) fix_position();
  return ok;
}

bool TextDe::deserialize_map(Visitor& v) {
  const int p = parse_ws();
  if (p < 0) return peek_error(Code::eof_value);
  if (p != '{') return peek_invalid_type(v);
  const bool ok = visit_object(v);
  if (!ok) fix_position();
  return ok;
}

bool TextDe::deserialize_struct(Visitor& v) {
  const int p = parse_ws();
  if (p < 0) return peek_error(Code::eof_value);
  bool ok;
  // A struct may also be written as an array. The visitor then gets visit_seq instead of visit_map
  // and has to match elements to fields by order.
  if (p == '[') ok = visit_array(v);
  else if (p == '{') ok = visit_object(v);
  else return peek_invalid_type(v);
  if (!ok) fix_position();
  return ok;
}

bool TextDe::deserialize_enum(Visitor& v) {
  const int p = parse_ws();
  if (p == '{') {
    // The object around a variant counts towards the nesting limit like any other container.
    if (!enter()) return false;
    eat();
    TextEnum e(*this);
    const bool ok = v.visit_enum(ctx, e);
    leave();
    // Unlike visit_array and visit_object, a failure returns at once without looking for the
    // closing brace.
    if (!ok) return false;
    const int q = parse_ws();
    if (q == '}') {
      eat();
      return true;
    }
    // Uses error() and not peek_error(), so the position leaves out the byte looked at. A second
    // entry ends up here too: in {"A":1,"B":2} the comma gives expected value.
    if (q < 0) return error(Code::eof_object);
    return error(Code::expected_value);
  }
  if (p == '"') {
    // The opening quote is still unread here; variant() reads the whole string as the identifier.
    TextUnitEnum e(*this);
    return v.visit_enum(ctx, e);
  }
  if (p < 0) return peek_error(Code::eof_value);
  return peek_error(Code::expected_ident);
}

}  // namespace

namespace detail {

bool run_text(std::string_view text, FnRef<bool(Deserializer&)> decode, DecodeError& err, ReadOptions options) {
  Ctx ctx;
  ctx.refuse_nul = options.refuse_nul;
  TextDe de(ctx, text);
  // The check for trailing text runs only after a successful decode. `err` is written only on
  // failure, so on success the caller's object keeps what it held.
  if (decode(de) && de.end()) return true;
  err = ctx.take_error();
  return false;
}

}  // namespace detail

Result<boost::json::value, DecodeError> parse(std::string_view text) {
  return from_str<boost::json::value>(text);
}

}  // namespace hv::json
