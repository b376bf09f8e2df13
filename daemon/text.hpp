#pragma once
// Small text helpers shared by the daemon's modules: white space in the Unicode
// sense (the White_Space property), on UTF-8 text. Bytes that do not form a
// valid UTF-8 sequence are never white space.
#include <string_view>
#include <vector>

namespace halvenord::text {

bool is_whitespace(char32_t c) noexcept;

// Whether s is well-formed UTF-8 (no overlong forms, surrogates or values
// above U+10FFFF).
bool is_valid_utf8(std::string_view s) noexcept;

// The text without leading and trailing white space.
std::string_view trim(std::string_view s) noexcept;

// The words of s: the pieces between runs of white space, empty pieces dropped.
std::vector<std::string_view> split_whitespace(std::string_view s);

}  // namespace halvenord::text
