#pragma once
// Byte-to-text encodings used by the authentication library.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace auth {

// RFC 4648 section 5 (URL-safe alphabet), no padding.
std::string base64url_encode(std::span<const std::uint8_t> bytes);
// Accepts the URL-safe alphabet with or without trailing "=" padding; nullopt on any
// other character, an impossible length or non-zero unused bits.
std::optional<std::vector<std::uint8_t>> base64url_decode(std::string_view text);

// The PHC string format's base64: standard alphabet, never padded.
std::string phc_b64_encode(std::span<const std::uint8_t> bytes);
// Strict: only the standard alphabet, no padding, no non-zero unused bits.
std::optional<std::vector<std::uint8_t>> phc_b64_decode(std::string_view text);

// Lower-case hexadecimal.
std::string hex_lower(std::span<const std::uint8_t> bytes);
// Upper-case hexadecimal.
std::string hex_upper(std::span<const std::uint8_t> bytes);

inline std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace auth
