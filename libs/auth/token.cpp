/*
 * Draws random tokens and does the hashing and comparison that go with them. Both new_token
 * functions run through prefixed_token to random_token, so a failure of fill_random reaches the
 * caller as an error instead of a token.
 */
#include "auth/token.hpp"

#include "auth/encoding.hpp"
#include "auth/random.hpp"

#include <openssl/crypto.h>
#include <openssl/sha.h>

namespace auth {

hv::Result<std::string, AuthError> random_token() {
  std::array<std::uint8_t, kTokenBytes> b{};
  HV_TRY(fill_random(b));
  std::string t = base64url_encode(b);
  // The caller needs only the encoded copy, so the raw bytes are wiped from the stack before
  // returning.
  OPENSSL_cleanse(b.data(), b.size());
  return t;
}

hv::Result<std::string, AuthError> prefixed_token(std::string_view prefix) {
  std::string t = HV_TRY(random_token());
  return std::string(prefix) + t;
}

Sha256 sha256(std::span<const std::uint8_t> data) {
  Sha256 out{};
  SHA256(data.data(), data.size(), out.data());
  return out;
}

std::string sha256_hex(std::string_view text) { return hex_lower(sha256(as_bytes(text))); }

// CRYPTO_memcmp takes one length for both buffers, so the sizes must match first; its run time
// does not depend on where the bytes differ.
bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool constant_time_equal(std::string_view a, std::string_view b) { return constant_time_equal(as_bytes(a), as_bytes(b)); }

namespace enrollment {
hv::Result<std::string, AuthError> new_token() { return prefixed_token(kEnrollmentTokenPrefix); }
std::string hash_token(std::string_view token) { return sha256_hex(token); }
}  // namespace enrollment

namespace api_token {
hv::Result<std::string, AuthError> new_token() { return prefixed_token(kApiTokenPrefix); }
}  // namespace api_token

}  // namespace auth
