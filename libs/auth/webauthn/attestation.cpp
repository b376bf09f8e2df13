/*
 * Checks what an authenticator states about itself when a passkey is registered, and produces the
 * JSON record of the outcome. verify_attestation picks the verifier by format. verify_packed and
 * verify_fido_u2f each rebuild the exact bytes that were signed, check the signature and let
 * result build the record. The first check that fails ends the work with an error text.
 */
#include "webauthn/attestation.hpp"

#include "auth/encoding.hpp"
#include "webauthn/openssl_util.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/x509v3.h>

#include <cstring>

namespace auth::webauthn {
namespace {

struct Asn1ObjFree {
  void operator()(ASN1_OBJECT* p) const { ASN1_OBJECT_free(p); }
};
struct OctetFree {
  void operator()(ASN1_OCTET_STRING* p) const { ASN1_OCTET_STRING_free(p); }
};

Bytes concat(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  Bytes out(a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// Passing x5c is what adds the certificates to the record; the verifiers do so only for "basic",
// where a certificate's key made the signature.
boost::json::value result(std::string_view kind, const std::vector<Bytes>* x5c = nullptr) {
  boost::json::object o;
  o["kind"] = kind;
  if (x5c) {
    boost::json::array a;
    for (const auto& c : *x5c) a.emplace_back(base64url_encode(c));
    o["x5c"] = std::move(a);
  }
  return o;
}

// Looks only at the first entry of type nid. Without expected, its presence is enough; with it,
// the value is converted to UTF-8 first, so that different ASN.1 string types holding the same
// text compare alike.
bool has_entry(X509_NAME* name, int nid, const char* expected = nullptr) {
  const int idx = X509_NAME_get_index_by_NID(name, nid, -1);
  if (idx < 0) return false;
  if (!expected) return true;
  ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, idx));
  unsigned char* utf8 = nullptr;
  // A negative length means the conversion failed. Comparing lengths before bytes keeps a value
  // with an embedded NUL or a longer tail from matching expected.
  const int len = ASN1_STRING_to_UTF8(&utf8, data);
  const bool ok = len >= 0 && static_cast<std::size_t>(len) == std::strlen(expected) &&
                  std::memcmp(utf8, expected, static_cast<std::size_t>(len)) == 0;
  OPENSSL_free(utf8);
  return ok;
}

// Requirements on a packed attestation certificate.
hv::Result<void, std::string> check_packed_certificate(X509* cert, const std::array<std::uint8_t, 16>& aaguid) {
  // X.509 encodes versions from zero, so 2 stands for version 3.
  if (X509_get_version(cert) != 2) return std::unexpected(std::string("packed: certificate is not version 3"));
  X509_NAME* subject = X509_get_subject_name(cert);
  if (!has_entry(subject, NID_countryName) || !has_entry(subject, NID_organizationName) ||
      !has_entry(subject, NID_organizationalUnitName, "Authenticator Attestation") ||
      !has_entry(subject, NID_commonName))
    return std::unexpected(std::string("packed: certificate subject is not an attestation subject"));
  if (X509_get_extension_flags(cert) & EXFLAG_CA) return std::unexpected(std::string("packed: certificate is a CA"));
  // The extension with this OID may be absent, in which case idx is negative and the certificate
  // passes; if present, it must agree with the AAGUID in the authenticator data.
  std::unique_ptr<ASN1_OBJECT, Asn1ObjFree> oid(OBJ_txt2obj("1.3.6.1.4.1.45724.1.1.4", 1));
  const int idx = X509_get_ext_by_OBJ(cert, oid.get(), -1);
  if (idx >= 0) {
    X509_EXTENSION* ext = X509_get_ext(cert, idx);
    if (X509_EXTENSION_get_critical(ext)) return std::unexpected(std::string("packed: AAGUID extension is critical"));
    ASN1_OCTET_STRING* outer = X509_EXTENSION_get_data(ext);
    // The extension value is itself a DER octet string, 04 10 followed by the 16 bytes, so it is
    // decoded once more before the comparison. d2i_ASN1_OCTET_STRING advances the pointer it is
    // given, hence the separate p.
    const unsigned char* p = ASN1_STRING_get0_data(outer);
    std::unique_ptr<ASN1_OCTET_STRING, OctetFree> inner(d2i_ASN1_OCTET_STRING(nullptr, &p, ASN1_STRING_length(outer)));
    // A failed decode leaves entries in OpenSSL's per-thread error queue, where they could be
    // mistaken for the error of a later call.
    ERR_clear_error();
    if (!inner || ASN1_STRING_length(inner.get()) != 16 ||
        std::memcmp(ASN1_STRING_get0_data(inner.get()), aaguid.data(), 16) != 0)
      return std::unexpected(std::string("packed: certificate AAGUID does not match"));
  }
  return {};
}

hv::Result<boost::json::value, std::string> verify_packed(const AttestationObject& obj,
                                                          std::span<const std::uint8_t> client_data_hash) {
  const auto& st = obj.statement;
  if (st.has_ecdaa_key_id) return std::unexpected(std::string("packed: ECDAA is not supported"));
  if (!st.alg || !st.sig) return std::unexpected(std::string("packed: alg and sig required"));
  const auto alg = algorithm_from_cose(*st.alg);
  if (!alg) return std::unexpected(std::string("packed: unsupported algorithm"));
  const Bytes signed_data = concat(obj.auth_data_bytes, client_data_hash);
  const auto& cred = *obj.auth_data.attested;
  // With x5c, the key of the first certificate must have made the signature; without it, the new
  // credential's own key must have, and the record says "self".
  if (st.x5c) {
    auto cert = ossl::parse_certificate(st.x5c->front());
    if (!cert) return std::unexpected("packed: " + cert.error());
    EVP_PKEY* key = X509_get0_pubkey(cert->get());
    if (!key) return std::unexpected(std::string("packed: certificate key unreadable"));
    auto sig = ossl::verify(key, *alg, signed_data, *st.sig);
    if (!sig) return std::unexpected("packed: " + sig.error());
    HV_TRY(check_packed_certificate(cert->get(), cred.aaguid));
    return result("basic", &*st.x5c);
  }
  // Self attestation is signed by the credential key, so the statement has to name that key's
  // algorithm.
  if (*alg != cred.public_key.alg) return std::unexpected(std::string("packed: self attestation with another algorithm"));
  auto sig = verify_signature(cred.public_key, signed_data, *st.sig);
  if (!sig) return std::unexpected("packed: " + sig.error());
  return result("self");
}

hv::Result<boost::json::value, std::string> verify_fido_u2f(const AttestationObject& obj,
                                                            std::span<const std::uint8_t> client_data_hash) {
  const auto& st = obj.statement;
  if (!st.sig || !st.x5c || st.x5c->size() != 1) return std::unexpected(std::string("fido-u2f: sig and one x5c required"));
  auto cert = ossl::parse_certificate(st.x5c->front());
  if (!cert) return std::unexpected("fido-u2f: " + cert.error());
  EVP_PKEY* key = X509_get0_pubkey(cert->get());
  char group[64] = {};
  std::size_t group_len = 0;
  // prime256v1 is OpenSSL's name for P-256. The base id is tested first, so that only EC keys are
  // asked for a group name.
  if (!key || EVP_PKEY_get_base_id(key) != EVP_PKEY_EC ||
      EVP_PKEY_get_group_name(key, group, sizeof group, &group_len) != 1 || std::strcmp(group, "prime256v1") != 0) {
    ERR_clear_error();
    return std::unexpected(std::string("fido-u2f: certificate key is not P-256"));
  }
  const auto& cred = *obj.auth_data.attested;
  const auto* ec = std::get_if<Ec2Key>(&cred.public_key.key);
  if (!ec) return std::unexpected(std::string("fido-u2f: credential key is not P-256"));
  // The signed message has a fixed layout: a zero byte, the relying party id hash, the client data
  // hash, the credential id, then the public key as an uncompressed point, 0x04 followed by x and
  // y. With 32-byte coordinates the point takes 65 bytes. Any other order makes the signature
  // fail.
  Bytes data;
  data.push_back(0x00);
  data.insert(data.end(), obj.auth_data.rp_id_hash.begin(), obj.auth_data.rp_id_hash.end());
  data.insert(data.end(), client_data_hash.begin(), client_data_hash.end());
  data.insert(data.end(), cred.credential_id.begin(), cred.credential_id.end());
  data.push_back(0x04);
  data.insert(data.end(), ec->x.begin(), ec->x.end());
  data.insert(data.end(), ec->y.begin(), ec->y.end());
  auto sig = ossl::verify(key, CoseAlgorithm::ES256, data, *st.sig);
  if (!sig) return std::unexpected("fido-u2f: " + sig.error());
  return result("basic", &*st.x5c);
}

}  // namespace

hv::Result<boost::json::value, std::string> verify_attestation(const AttestationObject& obj,
                                                               std::span<const std::uint8_t> client_data_hash) {
  // Both verifiers dereference attested without testing it, so this check has to come before the
  // dispatch.
  if (!obj.auth_data.attested) return std::unexpected(std::string("no attested credential data"));
  if (obj.fmt == "none") {
    if (obj.statement.member_count != 0) return std::unexpected(std::string("none: statement must be empty"));
    return result("none");
  }
  if (obj.fmt == "packed") return verify_packed(obj, client_data_hash);
  if (obj.fmt == "fido-u2f") return verify_fido_u2f(obj, client_data_hash);
  return std::unexpected("unsupported attestation format: " + obj.fmt);
}

}  // namespace auth::webauthn
