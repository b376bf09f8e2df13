/*
 * Converts bytes to unpadded base64 in two alphabets and to hex, and reads the base64 forms back.
 * The public functions choose an alphabet for the shared encode and decode; base64url_decode also
 * strips padding first. Decoding is strict, so a given byte string has exactly one unpadded text
 * that decodes to it.
 */
#include "auth/encoding.hpp"

#include <array>

namespace auth {
namespace {

constexpr std::string_view kUrlAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::string_view kStdAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string encode(std::span<const std::uint8_t> in, std::string_view alphabet) {
  std::string out;
  // Rounds n * 4 / 3 up, the exact unpadded length: 1 byte gives 2 characters, 2 give 3, and 3
  // give 4.
  out.reserve((in.size() * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    out.push_back(alphabet[v & 63]);
  }
  const std::size_t rest = in.size() - i;
  // One byte fills a character and two bits of the next; the other four bits stay zero, as decode
  // demands. 0xFF becomes indexes 63 and 48, "_w" in the URL alphabet.
  if (rest == 1) {
    const std::uint32_t v = std::uint32_t{in[i]} << 16;
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
  } else if (rest == 2) {
    const std::uint32_t v = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8);
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> decode(std::string_view in, std::string_view alphabet) {
  std::array<int, 256> rev{};
  rev.fill(-1);
  for (std::size_t k = 0; k < alphabet.size(); ++k) rev[static_cast<unsigned char>(alphabet[k])] = static_cast<int>(k);
  // A lone last character carries six bits, too few for a byte.
  if (in.size() % 4 == 1) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(in.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    const int v = rev[static_cast<unsigned char>(c)];
    if (v < 0) return std::nullopt;
    // Old bits simply shift out at the top of the unsigned value; no more than 12 low bits are
    // ever needed.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xff));
    }
  }
  // Unused low bits of the last character must be zero (canonical encoding).
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

std::string hex(std::span<const std::uint8_t> in, const char* digits) {
  std::string s;
  s.reserve(in.size() * 2);
  for (auto b : in) {
    s.push_back(digits[b >> 4]);
    s.push_back(digits[b & 15]);
  }
  return s;
}

}  // namespace

std::string base64url_encode(std::span<const std::uint8_t> bytes) { return encode(bytes, kUrlAlphabet); }

std::optional<std::vector<std::uint8_t>> base64url_decode(std::string_view text) {
  // Padding counts only if it completes a group of four: "_w==" becomes "_w", while "_w=" keeps
  // its '=' and fails in decode.
  if (text.size() % 4 == 0) {
    // Optional padding: at most two "=" at the end.
    std::size_t pad = 0;
    while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
    text.remove_suffix(pad);
  }
  return decode(text, kUrlAlphabet);
}

std::string phc_b64_encode(std::span<const std::uint8_t> bytes) { return encode(bytes, kStdAlphabet); }

std::optional<std::vector<std::uint8_t>> phc_b64_decode(std::string_view text) { return decode(text, kStdAlphabet); }

std::string hex_lower(std::span<const std::uint8_t> bytes) { return hex(bytes, "0123456789abcdef"); }
std::string hex_upper(std::span<const std::uint8_t> bytes) { return hex(bytes, "0123456789ABCDEF"); }

}  // namespace auth
