#pragma once
// A small pull reader over one JSON text, for the helper protocol's strict reply decoder.
// It reports errors the way the reply decoder must show them: a message and the position
// (line, and column counted in bytes consumed on that line), rendered as
// "{message} at line {line} column {column}".
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace helper_client::detail {

struct ReadError {
  std::string message;
  std::size_t line = 0;
  std::size_t column = 0;
  std::string text() const;
};

struct Number {
  enum Kind { Unsigned, Signed, Float } kind = Unsigned;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
};

// What a value that is not of the expected type looks like in messages
// ("integer `5`", "string \"x\"", "null", "sequence", ...).
std::string describe_number(const Number& n);

class Reader {
 public:
  // Objects and arrays may nest this deep; one level more fails.
  static constexpr int max_depth = 128;

  explicit Reader(std::string_view text) : s_(text) {}

  std::size_t index() const { return i_; }
  std::string_view text() const { return s_; }
  bool at_end() const { return i_ >= s_.size(); }

  // Errors at the current position (after what was consumed) or at the next byte.
  ReadError error(std::string message) const;
  ReadError peek_error(std::string message) const;

  // Skips blanks (space, tab, line feed, carriage return); the next byte or -1 at the end.
  int skip_ws();
  int peek() const { return i_ < s_.size() ? static_cast<unsigned char>(s_[i_]) : -1; }
  void eat() { ++i_; }

  // The following expect to stand at the first byte of the token (after skip_ws) and
  // return false with `err` set on failure.
  bool parse_string(std::string& out, ReadError& err);  // at the opening quote
  bool parse_number(Number& out, ReadError& err);       // at '-' or a digit
  bool parse_ident(std::string_view word, ReadError& err);  // at the word's first byte
  // Validates and skips one value; `depth` is the nesting already entered.
  bool skip_value(int depth, ReadError& err);

  // Consumes the value at the current position as far as the reader of a mismatched type
  // does, and returns the description of what was found ("string \"5\""), or an error
  // (syntax error, or "expected value").
  bool describe_unexpected(std::string& what, ReadError& err);

  // Object and array iteration, after the opening bracket was eaten.
  //   first member: next_member(true, ...); later ones: next_member(false, ...)
  // Returns 1 when a member/element follows (for objects: positioned at the key's quote),
  // 0 at the closing bracket (eaten), -1 on error.
  int next_member(bool first, ReadError& err);
  int next_element(bool first, ReadError& err);
  bool parse_colon(ReadError& err);

 private:
  struct Pos {
    std::size_t line, column;
  };
  Pos position_of(std::size_t index) const;

  std::string_view s_;
  std::size_t i_ = 0;
};

}  // namespace helper_client::detail
