/*
 * Hashes secrets with bcrypt through the crypt library and checks a secret against a stored hash.
 * The string hash returns holds variant, cost and salt as well as the digest, so verify passes the
 * whole stored string back to crypt_r as the setting and compares the result with it. Both refuse
 * NUL bytes first, because crypt_r reads C strings and would ignore what follows one.
 */
#include "auth/bcrypt.hpp"

#include "auth/token.hpp"

#include <crypt.h>
#include <openssl/crypto.h>

#include <cstring>
#include <memory>

namespace auth::bcrypt {
namespace {

bool is_bcrypt_setting(std::string_view s) {
  return s.starts_with("$2b$") || s.starts_with("$2a$") || s.starts_with("$2y$");
}

struct CryptData {
  // crypt_data is about 32 KiB: keep it off the (coroutine) stack.
  std::unique_ptr<crypt_data> data = std::make_unique<crypt_data>();
  // Wipes the work area on each way out of the caller, before the unique_ptr frees it.
  ~CryptData() { OPENSSL_cleanse(data.get(), sizeof(crypt_data)); }
};

}  // namespace

hv::Result<std::string, AuthError> hash(std::string_view secret, unsigned cost) {
  if (secret.find('\0') != std::string_view::npos)
    return std::unexpected(AuthError::internal("bcrypt hash: secret contains a NUL byte"));
  if (cost < 4 || cost > 31) return std::unexpected(AuthError::internal("bcrypt hash: cost out of range"));
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  // No random bytes given: libxcrypt draws the salt from the operating system.
  if (crypt_gensalt_rn("$2b$", cost, nullptr, 0, setting, sizeof setting) == nullptr)
    return std::unexpected(AuthError::internal(std::string("bcrypt hash: gensalt: ") + std::strerror(errno)));
  CryptData cd;
  std::string phrase(secret);
  const char* out = crypt_r(phrase.c_str(), setting, cd.data.get());
  OPENSSL_cleanse(phrase.data(), phrase.size());
  // Besides null, crypt_r can report failure with a string that begins with '*', which no bcrypt
  // hash does.
  if (out == nullptr || out[0] == '*') return std::unexpected(AuthError::internal("bcrypt hash: crypt failed"));
  return std::string(out);
}

bool verify(std::string_view secret, std::string_view stored) {
  if (secret.find('\0') != std::string_view::npos || stored.find('\0') != std::string_view::npos) return false;
  if (!is_bcrypt_setting(stored)) return false;
  CryptData cd;
  std::string phrase(secret);
  std::string setting(stored);
  const char* out = crypt_r(phrase.c_str(), setting.c_str(), cd.data.get());
  OPENSSL_cleanse(phrase.data(), phrase.size());
  if (out == nullptr || out[0] == '*') return false;
  return constant_time_equal(std::string_view(out), stored);
}

}  // namespace auth::bcrypt
