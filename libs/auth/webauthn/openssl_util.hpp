#pragma once
// OpenSSL handles and checks used by the WebAuthn code (internal).
#include "auth/webauthn/cose.hpp"
#include "common/result.hpp"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <span>
#include <string>

namespace auth::webauthn::ossl {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// The OpenSSL public key of a COSE key; fails when the key does not load or does not
// pass OpenSSL's public-key check.
hv::Result<PkeyPtr, std::string> load_public_key(const CoseKey& key);

// Verifies a signature of `alg` (ES256: DER ECDSA over SHA-256; RS256: PKCS#1 v1.5
// over SHA-256; EdDSA: Ed25519) with `pkey`, which must be of the matching type.
hv::Result<void, std::string> verify(EVP_PKEY* pkey, CoseAlgorithm alg, std::span<const std::uint8_t> data,
                                     std::span<const std::uint8_t> signature);

// Parses one DER certificate (the whole input).
hv::Result<X509Ptr, std::string> parse_certificate(std::span<const std::uint8_t> der);

}  // namespace auth::webauthn::ossl
