/*
 * Creates, checks, hashes and seals database passwords in free functions that keep no state of
 * their own. Failures of the random source or the secret box become internal errors, while a
 * length out of bounds is an input error.
 */
#include "daemon/databases/passwords.hpp"

#include "auth/encoding.hpp"
#include "auth/random.hpp"
#include "daemon/secretbox.hpp"

#include <openssl/sha.h>

#include <array>

namespace halvenord::databases {

hv::Result<std::string, ApiError> random_password() {
  std::array<std::uint8_t, 32> bytes{};
  if (auto filled = ::auth::fill_random(bytes); !filled)
    return std::unexpected(ApiError::internal("random password: " + filled.error().to_string()));
  // Ten groups of 3 bytes give 40 characters and the last 2 bytes give 3 more, so the result fits
  // the bounds of validate_password.
  return ::auth::phc_b64_encode(bytes);
}

hv::Result<void, ApiError> validate_password(std::string_view password) {
  if (password.size() < 8) return std::unexpected(ApiError::input_validation("password", "must be at least 8 characters"));
  if (password.size() > 512)
    return std::unexpected(ApiError::input_validation("password", "must be at most 512 characters"));
  return {};
}

std::string native_password_hash(std::string_view password) {
  std::array<unsigned char, SHA_DIGEST_LENGTH> first{}, second{};
  SHA1(reinterpret_cast<const unsigned char*>(password.data()), password.size(), first.data());
  // The second round takes the 20 raw bytes of the first digest, not their hexadecimal text, which
  // would give another hash.
  SHA1(first.data(), first.size(), second.data());
  return "*" + ::auth::hex_upper(second);
}

hv::Result<std::vector<std::uint8_t>, ApiError> seal_password(const AppState& state, std::string_view password) {
  // The key is dereferenced below, so its absence must be caught first.
  if (!state.master_key) return std::unexpected(ApiError::internal("seal db password: no master key"));
  auto sealed = secretbox::seal(*state.master_key, password);
  if (!sealed) return std::unexpected(ApiError::internal("seal db password: " + sealed.error().to_string()));
  return std::move(*sealed);
}

}  // namespace halvenord::databases
