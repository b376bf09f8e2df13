/*
 * Decodes UTF-8 strictly, one character at a time, and builds validation, trimming and word
 * splitting on that step. The decoder returns a byte length that callers add to their position; 0
 * means no well-formed character starts there, which validation treats as failure and the
 * white-space helpers as "not a space". Trimming and splitting return views into the caller's
 * text, which must outlive them. Case mapping and prefix cutting return new strings and let
 * malformed bytes through.
 */
#include "common/text.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace hv::text {

bool is_whitespace(char32_t c) noexcept {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// The caller must ensure i < s.size(), since the first byte is read unchecked. On failure out is
// left untouched.
std::size_t decode_utf8(std::string_view s, std::size_t i, char32_t& out) noexcept {
  const auto b0 = static_cast<std::uint8_t>(s[i]);
  std::size_t len = 0;
  char32_t cp = 0;
  if (b0 < 0x80) {
    out = b0;
    return 1;
  } else if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    cp = b0 & 0x07;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<std::uint8_t>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Indexed by length, this rejects overlong forms: C1 81 gives (1 << 6) | 1 = 0x41, below the
  // 0x80 that two bytes must reach. Surrogates and values above 0x10FFFF fail too.
  static constexpr char32_t min_for_len[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < min_for_len[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  out = cp;
  return len;
}

namespace {

// Length of the white-space character at s[i], or 0 if there is none.
std::size_t space_at(std::string_view s, std::size_t i) noexcept {
  char32_t c = 0;
  const std::size_t n = decode_utf8(s, i, c);
  return n != 0 && is_whitespace(c) ? n : 0;
}

// Length of the white-space character that ends at s[end), or 0.
std::size_t space_before(std::string_view s, std::size_t end) noexcept {
  std::size_t start = end;
  // Steps back over continuation bytes to a possible lead byte, at most four bytes because no
  // character is longer. Needs end > 0.
  for (std::size_t k = 0; k < 4 && start > 0; ++k) {
    --start;
    if ((static_cast<std::uint8_t>(s[start]) & 0xC0) != 0x80) break;
  }
  char32_t c = 0;
  const std::size_t n = decode_utf8(s, start, c);
  // The character must finish exactly at end: a space followed by a stray 0x80 decodes with length
  // 1, one byte short, and so doesn't count.
  return n != 0 && start + n == end && is_whitespace(c) ? n : 0;
}

}  // namespace

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    // For example, U+00A0 becomes C2 A0: 0xC0 | 2, then 0x80 | 0x20.
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

bool is_valid_utf8(std::string_view s) noexcept {
  std::size_t i = 0;
  while (i < s.size()) {
    // Over ASCII eight bytes at a time.
    while (s.size() - i >= 8) {
      std::uint64_t w = 0;
      std::memcpy(&w, s.data() + i, 8);
      // A set high bit means a non-ASCII byte, wherever it sits in the word, so byte order doesn't
      // matter.
      if (w & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i >= s.size()) break;
    char32_t c = 0;
    const std::size_t n = decode_utf8(s, i, c);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string_view trim(std::string_view s) noexcept {
  std::size_t begin = 0;
  while (begin < s.size()) {
    const std::size_t n = space_at(s, begin);
    if (n == 0) break;
    begin += n;
  }
  std::size_t end = s.size();
  // Stopping at begin makes text of nothing but white space yield an empty view.
  while (end > begin) {
    const std::size_t n = space_before(s, end);
    if (n == 0) break;
    end -= n;
  }
  return s.substr(begin, end - begin);
}

std::vector<std::string_view> split_whitespace(std::string_view s) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  std::size_t word_start = 0;
  while (i < s.size()) {
    const std::size_t n = space_at(s, i);
    if (n == 0) {
      // Malformed bytes also land here and stay part of the word.
      ++i;
      continue;
    }
    // Skips empty words between adjacent spaces.
    if (i > word_start) words.push_back(s.substr(word_start, i - word_start));
    i += n;
    word_start = i;
  }
  if (s.size() > word_start) words.push_back(s.substr(word_start));
  return words;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string first_chars(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t count = 0; i < s.size() && count < n; ++count) {
    const auto lead = static_cast<unsigned char>(s[i]);
    // Length comes from the lead byte alone; stray or invalid bytes count as one character each.
    const std::size_t len = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 1;
    i = std::min(s.size(), i + len);
  }
  return std::string(s.substr(0, i));
}

}  // namespace hv::text
