#pragma once
// A software WebAuthn authenticator and client for the tests: it makes its own keys
// with OpenSSL, encodes COSE keys, authenticator data and attestation objects with
// libcbor, and produces the browser's JSON forms of PublicKeyCredential. Every part
// of what it sends can be bent to exercise one check of the relying party.
#include "auth/webauthn/cose.hpp"

#include <boost/json/value.hpp>
#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace hv::test {

using Bytes = std::vector<std::uint8_t>;

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

Pkey generate_key(auth::webauthn::CoseAlgorithm alg);
Bytes sign(EVP_PKEY* key, auth::webauthn::CoseAlgorithm alg, const Bytes& data);
Bytes sha256(const Bytes& data);
Bytes bytes_of(std::string_view s);

// Options of an attestation certificate.
struct CertOptions {
  std::string ou = "Authenticator Attestation";
  bool ca = false;
  std::optional<std::array<std::uint8_t, 16>> aaguid_extension;
};
// A self-signed DER certificate for `key`.
Bytes make_certificate(EVP_PKEY* key, const CertOptions& options);

enum class AttestationFormat { None, PackedSelf, PackedX5c, FidoU2f, Unsupported };

// Everything a registration or assertion carries, with hooks to bend it.
struct Ceremony {
  std::string type;  // client data type; empty = the right one
  std::string origin;
  std::string rp_id;
  Bytes challenge;
  std::optional<std::uint8_t> flags;  // default: UP | UV (+ AT for registration)
  AttestationFormat format = AttestationFormat::None;
  CertOptions cert;
  bool tamper_signature = false;
  bool tamper_client_data_after_signing = false;
  bool none_with_statement = false;
  std::optional<std::string> id_override;  // the JSON "id"
  std::optional<Bytes> raw_id_override;    // the JSON "rawId"
  std::optional<Bytes> user_handle;        // assertion userHandle
  std::optional<std::uint32_t> counter;    // assertion counter; default: next
};

// The browser's view of a started ceremony: the challenge of `options` ({"publicKey": ...}),
// the page's origin and the relying party id.
Ceremony ceremony_for(const boost::json::value& options, std::string origin, std::string rp_id);

class SoftAuthenticator {
 public:
  explicit SoftAuthenticator(auth::webauthn::CoseAlgorithm alg = auth::webauthn::CoseAlgorithm::ES256);

  const Bytes& credential_id() const { return cred_id_; }
  std::uint32_t counter() const { return counter_; }
  void set_counter(std::uint32_t c) { counter_ = c; }
  // COSE_Key encoding of the public key.
  Bytes cose_key() const;
  std::array<std::uint8_t, 16> aaguid() const { return aaguid_; }

  // navigator.credentials.create() in its JSON form.
  boost::json::value make_registration(const Ceremony& c);
  // navigator.credentials.get() in its JSON form.
  boost::json::value make_assertion(const Ceremony& c);

  // The authenticator data of a registration (exposed for direct parser tests).
  Bytes registration_auth_data(const Ceremony& c) const;

 private:
  auth::webauthn::CoseAlgorithm alg_;
  Pkey key_;
  Pkey attestation_key_;
  Bytes cred_id_;
  std::array<std::uint8_t, 16> aaguid_{};
  std::uint32_t counter_ = 0;
};

}  // namespace hv::test
