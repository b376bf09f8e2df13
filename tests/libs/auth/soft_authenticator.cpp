/*
 * Plays the browser and the security key in WebAuthn tests, producing the JSON a client would send
 * for a registration or a login. A Ceremony carries the challenge, origin and relying party id,
 * plus overrides that bend single parts of the answer. From it come the client data text and the
 * binary authenticator data, which are signed with OpenSSL; registrations also wrap an attestation
 * in CBOR. The keys and credential id are made once per object, so a login verifies only against a
 * registration from the same object. The signature counter is the state that moves, and it does so
 * on each login.
 */
#include "soft_authenticator.hpp"

#include "auth/encoding.hpp"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <cbor.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <stdexcept>

namespace hv::test {
namespace {

using auth::webauthn::CoseAlgorithm;

struct CborFree {
  // cbor_decref takes the address of the pointer because it sets it to null when the item is
  // freed; here that only touches the local copy.
  void operator()(cbor_item_t* p) const { cbor_decref(&p); }
};
using CborPtr = std::unique_ptr<cbor_item_t, CborFree>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("soft authenticator: ") + what);
}

// Integers in their shortest encoding, as authenticators write them.
cbor_item_t* cbor_int(std::int64_t v) {
  const bool neg = v < 0;
  // CBOR stores a negative v as -1 - v: -7 becomes 6 and fits the 8-bit form, while -257 becomes
  // 256 and needs 16 bits. Computing it this way cannot overflow, even for the smallest int64.
  const std::uint64_t n = neg ? static_cast<std::uint64_t>(-1 - v) : static_cast<std::uint64_t>(v);
  if (n <= 0xff) return neg ? cbor_build_negint8(static_cast<std::uint8_t>(n)) : cbor_build_uint8(static_cast<std::uint8_t>(n));
  if (n <= 0xffff)
    return neg ? cbor_build_negint16(static_cast<std::uint16_t>(n)) : cbor_build_uint16(static_cast<std::uint16_t>(n));
  if (n <= 0xffffffff)
    return neg ? cbor_build_negint32(static_cast<std::uint32_t>(n)) : cbor_build_uint32(static_cast<std::uint32_t>(n));
  return neg ? cbor_build_negint64(n) : cbor_build_uint64(n);
}
cbor_item_t* cbor_bytes(const Bytes& b) { return cbor_build_bytestring(b.data(), b.size()); }
void map_add(cbor_item_t* map, cbor_item_t* k, cbor_item_t* v) {
  // cbor_move gives up the caller's reference and the map takes its own, so the map ends up as
  // sole owner and callers must not release k or v afterwards. A definite map refuses more pairs
  // than it was created for, which makes the check throw.
  check(cbor_map_add(map, cbor_pair{cbor_move(k), cbor_move(v)}), "map add");
}
Bytes encode(cbor_item_t* item) {
  unsigned char* buf = nullptr;
  std::size_t size = 0;
  const std::size_t len = cbor_serialize_alloc(item, &buf, &size);
  check(len > 0, "serialize");
  // Only the len bytes written are copied, as the allocated buffer may be larger. The item stays
  // with the caller.
  Bytes out(buf, buf + len);
  std::free(buf);
  return out;
}
Bytes random(std::size_t n) {
  Bytes b(n);
  check(RAND_bytes(b.data(), static_cast<int>(n)) == 1, "random");
  return b;
}
Bytes bn_bytes(EVP_PKEY* key, const char* name) {
  // Starting from null makes OpenSSL allocate the number, which is why it is freed below. The
  // output is big-endian without leading zeros, so a public exponent of 65537 becomes the three
  // bytes 01 00 01.
  BIGNUM* bn = nullptr;
  check(EVP_PKEY_get_bn_param(key, name, &bn) == 1, "bn param");
  Bytes out(static_cast<std::size_t>(BN_num_bytes(bn)));
  BN_bn2bin(bn, out.data());
  BN_free(bn);
  return out;
}
void append(Bytes& out, const Bytes& b) { out.insert(out.end(), b.begin(), b.end()); }
void append_u32(Bytes& out, std::uint32_t v) {
  // Most significant byte first, as authenticator data requires: 258 is written as 00 00 01 02.
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}

// The returned text must be used as it stands, because the signature covers a hash of its exact
// bytes; serializing it again elsewhere could change them.
std::string client_data(const Ceremony& c, std::string_view default_type) {
  boost::json::object o;
  o["type"] = c.type.empty() ? std::string(default_type) : c.type;
  o["challenge"] = auth::base64url_encode(c.challenge);
  o["origin"] = c.origin;
  // The tampering option later searches for this member as compact text, so renaming it or
  // changing its value breaks that search.
  o["crossOrigin"] = false;
  return boost::json::serialize(o);
}

}  // namespace

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

Ceremony ceremony_for(const boost::json::value& options, std::string origin, std::string rp_id) {
  Ceremony c;
  c.origin = std::move(origin);
  c.rp_id = std::move(rp_id);
  const auto& text = options.at("publicKey").at("challenge").as_string();
  // The challenge is kept as raw bytes and encoded again in client_data. A missing member or bad
  // encoding throws here.
  c.challenge = auth::base64url_decode(std::string_view(text)).value();
  return c;
}

Bytes sha256(const Bytes& data) {
  Bytes out(32);
  SHA256(data.data(), data.size(), out.data());
  return out;
}

Pkey generate_key(CoseAlgorithm alg) {
  EVP_PKEY* key = nullptr;
  switch (alg) {
    case CoseAlgorithm::ES256: key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"); break;
    case CoseAlgorithm::EdDSA: key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"); break;
    // The function is variadic and reads the RSA size as a size_t, so a plain int literal would
    // have the wrong type.
    case CoseAlgorithm::RS256: key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<std::size_t>(2048)); break;
  }
  check(key != nullptr, "keygen");
  return Pkey(key);
}

Bytes sign(EVP_PKEY* key, CoseAlgorithm alg, const Bytes& data) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Ed25519 does its own hashing, and OpenSSL accepts it only without a digest.
  const EVP_MD* md = alg == CoseAlgorithm::EdDSA ? nullptr : EVP_sha256();
  check(EVP_DigestSignInit(ctx, nullptr, md, nullptr, key) == 1, "sign init");
  // The first call only reports the largest possible size. An ECDSA signature is DER and varies in
  // length, for example 70 bytes where 72 were reserved, so the vector is trimmed after signing.
  std::size_t len = 0;
  check(EVP_DigestSign(ctx, nullptr, &len, data.data(), data.size()) == 1, "sign size");
  Bytes sig(len);
  check(EVP_DigestSign(ctx, sig.data(), &len, data.data(), data.size()) == 1, "sign");
  sig.resize(len);
  EVP_MD_CTX_free(ctx);
  return sig;
}

// Builds a self-signed certificate for the key and returns it as DER; the options choose the OU,
// the CA flag and an optional AAGUID extension.
Bytes make_certificate(EVP_PKEY* key, const CertOptions& options) {
  X509* cert = X509_new();
  // Versions count from zero, so 2 means X.509 v3, which extensions require.
  check(X509_set_version(cert, 2) == 1, "version");
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  // Starting an hour in the past tolerates small clock differences.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600L * 24 * 365);
  X509_NAME* name = X509_get_subject_name(cert);
  auto add = [&](const char* field, const std::string& value) {
    check(X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(value.c_str()),
                                     -1, -1, 0) == 1,
          "name");
  };
  add("C", "SE");
  add("O", "Test Vendor");
  add("OU", options.ou);
  add("CN", "Test Attestation");
  // Setting the issuer copies the name, so it has to come after the subject entries are complete.
  X509_set_issuer_name(cert, name);
  X509_set_pubkey(cert, key);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* bc = X509V3_EXT_conf_nid(nullptr, &v3, NID_basic_constraints, options.ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
  check(bc && X509_add_ext(cert, bc, -1) == 1, "basic constraints");
  X509_EXTENSION_free(bc);
  if (options.aaguid_extension) {
    // The AAGUID is wrapped twice: the 16 bytes become a DER octet string of 18 bytes (04 10 and
    // the data), and that becomes the content of the extension's own octet string.
    ASN1_OCTET_STRING* inner = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(inner, options.aaguid_extension->data(), 16);
    unsigned char* der = nullptr;
    const int der_len = i2d_ASN1_OCTET_STRING(inner, &der);
    ASN1_OCTET_STRING* outer = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(outer, der, der_len);
    ASN1_OBJECT* oid = OBJ_txt2obj("1.3.6.1.4.1.45724.1.1.4", 1);
    X509_EXTENSION* ext = X509_EXTENSION_create_by_OBJ(nullptr, oid, 0, outer);
    check(ext && X509_add_ext(cert, ext, -1) == 1, "aaguid extension");
    X509_EXTENSION_free(ext);
    ASN1_OBJECT_free(oid);
    ASN1_OCTET_STRING_free(outer);
    ASN1_OCTET_STRING_free(inner);
    OPENSSL_free(der);
  }
  const EVP_MD* md = EVP_PKEY_get_base_id(key) == EVP_PKEY_ED25519 ? nullptr : EVP_sha256();
  // Signing comes last because the signature covers the names, key and extensions set above.
  check(X509_sign(cert, key, md) > 0, "cert sign");
  unsigned char* der = nullptr;
  const int len = i2d_X509(cert, &der);
  Bytes out(der, der + len);
  OPENSSL_free(der);
  X509_free(cert);
  return out;
}

SoftAuthenticator::SoftAuthenticator(CoseAlgorithm alg)
    : alg_(alg), key_(generate_key(alg)), attestation_key_(generate_key(CoseAlgorithm::ES256)), cred_id_(random(32)) {
  const Bytes a = random(16);
  std::copy(a.begin(), a.end(), aaguid_.begin());
}

Bytes SoftAuthenticator::cose_key() const {
  CborPtr map;
  switch (alg_) {
    case CoseAlgorithm::ES256: {
      map.reset(cbor_new_definite_map(5));
      // An uncompressed P-256 point is the byte 04, then 32 bytes of X and 32 of Y, hence the
      // slices from 1 to 33 and from 33 to 65.
      unsigned char point[65];
      std::size_t len = 0;
      check(EVP_PKEY_get_octet_string_param(key_.get(), OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &len) == 1 && len == 65,
            "ec point");
      // In COSE, label 1 is the key type, 3 the algorithm, -1 the curve, and -2 and -3 the
      // coordinates. The map keeps the order of insertion, and this is the canonical one.
      map_add(map.get(), cbor_int(1), cbor_int(2));
      map_add(map.get(), cbor_int(3), cbor_int(-7));
      map_add(map.get(), cbor_int(-1), cbor_int(1));
      map_add(map.get(), cbor_int(-2), cbor_bytes(Bytes(point + 1, point + 33)));
      map_add(map.get(), cbor_int(-3), cbor_bytes(Bytes(point + 33, point + 65)));
      break;
    }
    case CoseAlgorithm::EdDSA: {
      // One entry fewer than for P-256, since an Ed25519 key has no second coordinate.
      map.reset(cbor_new_definite_map(4));
      Bytes x(32);
      std::size_t len = 32;
      check(EVP_PKEY_get_raw_public_key(key_.get(), x.data(), &len) == 1, "ed25519 key");
      map_add(map.get(), cbor_int(1), cbor_int(1));
      map_add(map.get(), cbor_int(3), cbor_int(-8));
      map_add(map.get(), cbor_int(-1), cbor_int(6));
      map_add(map.get(), cbor_int(-2), cbor_bytes(x));
      break;
    }
    case CoseAlgorithm::RS256: {
      map.reset(cbor_new_definite_map(4));
      map_add(map.get(), cbor_int(1), cbor_int(3));
      map_add(map.get(), cbor_int(3), cbor_int(-257));
      // For RSA keys the labels -1 and -2 mean modulus and exponent, not curve and coordinate.
      map_add(map.get(), cbor_int(-1), cbor_bytes(bn_bytes(key_.get(), OSSL_PKEY_PARAM_RSA_N)));
      map_add(map.get(), cbor_int(-2), cbor_bytes(bn_bytes(key_.get(), OSSL_PKEY_PARAM_RSA_E)));
      break;
    }
  }
  return encode(map.get());
}

Bytes SoftAuthenticator::registration_auth_data(const Ceremony& c) const {
  Bytes ad = sha256(bytes_of(c.rp_id));
  // The default is 0x45: user present, user verified, and 0x40 to announce the credential data
  // that follows. An override changes only this byte; the credential data is still appended.
  ad.push_back(c.flags.value_or(0x01 | 0x04 | 0x40));
  append_u32(ad, counter_);
  ad.insert(ad.end(), aaguid_.begin(), aaguid_.end());
  // The id length is two bytes, high byte first: 32 is written as 00 20. With the 37 bytes of
  // hash, flags and counter and the 16 of the AAGUID, the id starts at offset 55 and the key at
  // 87.
  ad.push_back(static_cast<std::uint8_t>(cred_id_.size() >> 8));
  ad.push_back(static_cast<std::uint8_t>(cred_id_.size() & 0xff));
  append(ad, cred_id_);
  append(ad, cose_key());
  return ad;
}

boost::json::value SoftAuthenticator::make_registration(const Ceremony& c) {
  std::string cdj = client_data(c, "webauthn.create");
  const Bytes auth_data = registration_auth_data(c);
  // The packed formats sign the authenticator data followed by the hash of the client data; U2F
  // builds its own input below.
  Bytes signed_data = auth_data;
  append(signed_data, sha256(bytes_of(cdj)));

  CborPtr stmt;
  std::string fmt;
  switch (c.format) {
    case AttestationFormat::None:
      fmt = "none";
      // The size has to match the entries actually added, so an empty statement gets a map of
      // zero.
      stmt.reset(cbor_new_definite_map(c.none_with_statement ? 1 : 0));
      if (c.none_with_statement) map_add(stmt.get(), cbor_build_string("alg"), cbor_int(-7));
      break;
    case AttestationFormat::PackedSelf: {
      fmt = "packed";
      // Self attestation signs with the credential key itself, so there is no certificate and alg
      // must name the credential's algorithm.
      Bytes sig = sign(key_.get(), alg_, signed_data);
      if (c.tamper_signature) sig[sig.size() / 2] ^= 0x01;
      stmt.reset(cbor_new_definite_map(2));
      map_add(stmt.get(), cbor_build_string("alg"), cbor_int(static_cast<std::int64_t>(alg_)));
      map_add(stmt.get(), cbor_build_string("sig"), cbor_bytes(sig));
      break;
    }
    case AttestationFormat::PackedX5c: {
      fmt = "packed";
      Bytes sig = sign(attestation_key_.get(), CoseAlgorithm::ES256, signed_data);
      if (c.tamper_signature) sig[sig.size() / 2] ^= 0x01;
      stmt.reset(cbor_new_definite_map(3));
      // The attestation key signs here, so this stays ES256 even when the credential is EdDSA or
      // RS256.
      map_add(stmt.get(), cbor_build_string("alg"), cbor_int(-7));
      map_add(stmt.get(), cbor_build_string("sig"), cbor_bytes(sig));
      cbor_item_t* x5c = cbor_new_definite_array(1);
      check(cbor_array_push(x5c, cbor_move(cbor_bytes(make_certificate(attestation_key_.get(), c.cert)))), "x5c");
      map_add(stmt.get(), cbor_build_string("x5c"), x5c);
      break;
    }
    case AttestationFormat::FidoU2f: {
      fmt = "fido-u2f";
      unsigned char point[65];
      std::size_t len = 0;
      check(EVP_PKEY_get_octet_string_param(key_.get(), OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &len) == 1, "point");
      // U2F signs a layout of its own: a zero byte, both hashes, the credential id and the raw
      // point, 1 + 32 + 32 + 32 + 65 = 162 bytes. The credential has to be a P-256 key for the
      // point to have that size.
      Bytes data{0x00};
      append(data, sha256(bytes_of(c.rp_id)));
      append(data, sha256(bytes_of(cdj)));
      append(data, cred_id_);
      data.insert(data.end(), point, point + 65);
      Bytes sig = sign(attestation_key_.get(), CoseAlgorithm::ES256, data);
      if (c.tamper_signature) sig[sig.size() / 2] ^= 0x01;
      stmt.reset(cbor_new_definite_map(2));
      map_add(stmt.get(), cbor_build_string("sig"), cbor_bytes(sig));
      cbor_item_t* x5c = cbor_new_definite_array(1);
      check(cbor_array_push(x5c, cbor_move(cbor_bytes(make_certificate(attestation_key_.get(), c.cert)))), "x5c");
      map_add(stmt.get(), cbor_build_string("x5c"), x5c);
      break;
    }
    case AttestationFormat::Unsupported:
      fmt = "tpm";
      stmt.reset(cbor_new_definite_map(0));
      break;
  }
  CborPtr obj(cbor_new_definite_map(3));
  map_add(obj.get(), cbor_build_string("fmt"), cbor_build_string(fmt.c_str()));
  // release() hands the statement over to the map; if stmt kept it, the item would be released
  // twice.
  map_add(obj.get(), cbor_build_string("attStmt"), stmt.release());
  map_add(obj.get(), cbor_build_string("authData"), cbor_bytes(auth_data));
  const Bytes att_obj = encode(obj.get());

  // Runs after signing, so the signed hash no longer matches the text. Both strings are 18
  // characters, the trailing space making up for the shorter word, and the JSON stays valid.
  if (c.tamper_client_data_after_signing) cdj.replace(cdj.find("crossOrigin\":false"), 18, "crossOrigin\":true ");
  const Bytes raw_id = c.raw_id_override.value_or(cred_id_);
  boost::json::object response;
  response["attestationObject"] = auth::base64url_encode(att_obj);
  response["clientDataJSON"] = auth::base64url_encode(bytes_of(cdj));
  response["transports"] = boost::json::array{"usb", "internal"};
  boost::json::object cred;
  // An override of the raw id changes both fields together; only id_override makes them disagree.
  // The id inside the signed authenticator data stays the real one.
  cred["id"] = c.id_override.value_or(auth::base64url_encode(raw_id));
  cred["rawId"] = auth::base64url_encode(raw_id);
  cred["response"] = std::move(response);
  cred["type"] = "public-key";
  cred["extensions"] = boost::json::object{{"credProps", boost::json::object{{"rk", false}}}};
  return cred;
}

boost::json::value SoftAuthenticator::make_assertion(const Ceremony& c) {
  const std::uint32_t counter = c.counter.value_or(counter_ + 1);
  // An override is remembered too: with the counter at 4, an override of 2 sends 2 and the next
  // default login sends 3.
  counter_ = counter;
  std::string cdj = client_data(c, "webauthn.get");
  Bytes auth_data = sha256(bytes_of(c.rp_id));
  // The default is 0x05, without 0x40, because a login carries no credential data; the
  // authenticator data ends after 37 bytes.
  auth_data.push_back(c.flags.value_or(0x01 | 0x04));
  append_u32(auth_data, counter);
  Bytes signed_data = auth_data;
  append(signed_data, sha256(bytes_of(cdj)));
  Bytes sig = sign(key_.get(), alg_, signed_data);
  if (c.tamper_signature) sig[sig.size() / 2] ^= 0x01;
  if (c.tamper_client_data_after_signing) cdj.replace(cdj.find("crossOrigin\":false"), 18, "crossOrigin\":true ");
  const Bytes raw_id = c.raw_id_override.value_or(cred_id_);
  boost::json::object response;
  response["authenticatorData"] = auth::base64url_encode(auth_data);
  response["clientDataJSON"] = auth::base64url_encode(bytes_of(cdj));
  response["signature"] = auth::base64url_encode(sig);
  // The member is left out entirely when no handle is given, instead of being sent as null.
  if (c.user_handle) response["userHandle"] = auth::base64url_encode(*c.user_handle);
  boost::json::object cred;
  cred["id"] = c.id_override.value_or(auth::base64url_encode(raw_id));
  cred["rawId"] = auth::base64url_encode(raw_id);
  cred["response"] = std::move(response);
  cred["type"] = "public-key";
  return cred;
}

}  // namespace hv::test
