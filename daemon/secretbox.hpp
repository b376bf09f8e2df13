#pragma once
// Sealing of secrets stored in PostgreSQL with the master key: AES-256-GCM, a
// fresh 12-byte nonce per call, no associated data. A sealed blob is
//   nonce (12 bytes) || ciphertext (as long as the plaintext) || tag (16 bytes).
#include "common/result.hpp"

#include <fmt/core.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace halvenord::secretbox {

using Key = std::array<std::uint8_t, 32>;
using Bytes = std::vector<std::uint8_t>;

inline constexpr std::size_t nonce_len = 12;
inline constexpr std::size_t tag_len = 16;
inline constexpr std::size_t overhead = nonce_len + tag_len;  // 28

struct SecretBoxError {
  enum class Kind : std::uint8_t {
    InvalidKeyFile,  // "invalid key file: {}"
    Io,              // "io: {}"
    Seal,            // "seal failed: {}"
    Open,            // "open failed: {}"
  };
  Kind kind = Kind::Seal;
  std::string message;

  static SecretBoxError invalid_key_file(std::string message);
  static SecretBoxError io(std::string message);
  static SecretBoxError seal(std::string message);
  static SecretBoxError open(std::string message);

  // The display text.
  std::string to_string() const;

  friend bool operator==(const SecretBoxError&, const SecretBoxError&) = default;
};

// Seals a plaintext under the master key.
hv::Result<Bytes, SecretBoxError> seal(const Key& key, std::span<const std::uint8_t> plaintext);
hv::Result<Bytes, SecretBoxError> seal(const Key& key, std::string_view plaintext);

// Opens a sealed blob; fails when it is too short or does not authenticate
// (wrong key, altered or truncated data). No partial plaintext is returned.
hv::Result<Bytes, SecretBoxError> open(const Key& key, std::span<const std::uint8_t> sealed);

}  // namespace halvenord::secretbox

namespace halvenord {
using secretbox::SecretBoxError;
}  // namespace halvenord

template <>
struct fmt::formatter<halvenord::secretbox::SecretBoxError> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const halvenord::secretbox::SecretBoxError& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
  }
};
