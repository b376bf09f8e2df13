#pragma once
// Small text helpers on UTF-8: decoding one character, validity, and white space in the
// Unicode sense (the White_Space property). Bytes that do not form a valid UTF-8 sequence
// are never white space.
#include <charconv>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace hv::text {

bool is_whitespace(char32_t c) noexcept;

// Decodes the UTF-8 sequence starting at s[i] (i < s.size()) into `out`; returns its length,
// or 0 when the bytes there are not a well-formed sequence (overlong forms, surrogates and
// values above U+10FFFF included).
std::size_t decode_utf8(std::string_view s, std::size_t i, char32_t& out) noexcept;

// Appends the UTF-8 encoding of the scalar value `c` (at most U+10FFFF).
void append_utf8(std::string& out, char32_t c);

// Whether s is well-formed UTF-8 (no overlong forms, surrogates or values
// above U+10FFFF).
bool is_valid_utf8(std::string_view s) noexcept;

// The text without leading and trailing white space.
std::string_view trim(std::string_view s) noexcept;

// The first `n` characters (Unicode scalar values) of a UTF-8 text, never cut inside one: an
// excerpt of a longer text.
std::string first_chars(std::string_view s, std::size_t n);

// The words of s: the pieces between runs of white space, empty pieces dropped.
std::vector<std::string_view> split_whitespace(std::string_view s);

// s with the ASCII letters A-Z in lower (upper) case; every other byte unchanged.
std::string ascii_lower(std::string_view s);
std::string ascii_upper(std::string_view s);

// Appends the decimal form of an integer.
template <class I>
void append_integer(std::string& out, I v) {
  char buf[24];
  out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

}  // namespace hv::text
