#pragma once
// The cryptography of the ACME client on OpenSSL: base64url, the P-256 account and
// certificate keys with their JWK and thumbprint (RFC 7638), ES256 and HS256 signatures, the
// CSR of an order and the expiry of a downloaded certificate.
#include "common/clock.hpp"
#include "common/result.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

typedef struct evp_pkey_st EVP_PKEY;

namespace acme::jose {

// RFC 4648 section 5 without padding.
std::string b64url(std::span<const std::uint8_t> bytes);
std::string b64url(std::string_view bytes);
// Unpadded base64url only; nullopt on any other character or an impossible length.
std::optional<std::vector<std::uint8_t>> b64url_decode(std::string_view text);
// One or more characters of the base64url alphabet, nothing else (a challenge token that may
// name a file).
bool is_b64url_token(std::string_view text);

// An ECDSA key on P-256.
class EcKey {
 public:
  static hv::Result<EcKey, std::string> generate();
  // From PKCS#8 DER in unpadded base64url.
  static hv::Result<EcKey, std::string> from_pkcs8_b64url(std::string_view text);

  hv::Result<std::string, std::string> pkcs8_b64url() const;
  hv::Result<std::string, std::string> pkcs8_pem() const;
  // The public key as a JWK with its members in the order RFC 7638 hashes them:
  // {"crv":"P-256","kty":"EC","x":"...","y":"..."}.
  const std::string& jwk() const { return jwk_; }
  // base64url(SHA-256(jwk())).
  std::string thumbprint() const;
  // The JWS signature of `input`: r and s, 32 bytes each, in base64url.
  hv::Result<std::string, std::string> sign_es256(std::string_view input) const;
  EVP_PKEY* get() const { return key_.get(); }

 private:
  EcKey(std::shared_ptr<EVP_PKEY> key, std::string jwk) : key_(std::move(key)), jwk_(std::move(jwk)) {}
  static hv::Result<EcKey, std::string> wrap(EVP_PKEY* key);
  std::shared_ptr<EVP_PKEY> key_;
  std::string jwk_;
};

// base64url(HMAC-SHA-256(key, input)).
std::string hs256(std::span<const std::uint8_t> key, std::string_view input);

// A certificate request signed with `key` (ECDSA with SHA-256): empty subject, the names as
// DNS subject alternative names. DER in base64url.
hv::Result<std::string, std::string> csr_b64url(const EcKey& key, const std::vector<std::string>& names);

// The notAfter of the first certificate of a PEM chain.
hv::Result<hv::TimePoint, std::string> leaf_not_after(std::string_view chain_pem);

}  // namespace acme::jose
