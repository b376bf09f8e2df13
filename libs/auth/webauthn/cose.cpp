/*
 * Turns COSE public keys into CoseKey values and verifies signatures with them. parse_cose_key
 * decodes the CBOR map, requires key type, algorithm and curve to fit together, copies the key
 * material and has check_key load it into OpenSSL. verify_signature loads the key afresh on each
 * call and passes on the algorithm stored with it, so the caller has no say in the algorithm. The
 * remaining functions convert algorithms to and from names and COSE numbers.
 */
#include "auth/webauthn/cose.hpp"

#include "webauthn/cbor_util.hpp"
#include "webauthn/openssl_util.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

namespace auth::webauthn {
namespace {

// COSE labels.
constexpr std::int64_t kKty = 1, kAlg = 3, kCrv = -1, kX = -2, kY = -3, kRsaN = -1, kRsaE = -2;
// Labels -1 and -2 change meaning with the key type: curve and x for EC2 and OKP, modulus and
// exponent for RSA. They can be interpreted only once kty is known.
constexpr std::int64_t kKtyOkp = 1, kKtyEc2 = 2, kKtyRsa = 3;
constexpr std::int64_t kCrvP256 = 1, kCrvEd25519 = 6;

}  // namespace

std::string_view algorithm_name(CoseAlgorithm alg) {
  switch (alg) {
    case CoseAlgorithm::ES256: return "ES256";
    case CoseAlgorithm::EdDSA: return "EDDSA";
    case CoseAlgorithm::RS256: return "RS256";
  }
  // Reached only by a value outside the enumerators above.
  return "ES256";
}

// Matches exactly the spellings that algorithm_name writes, capitals included, so names survive a
// round trip.
std::optional<CoseAlgorithm> algorithm_from_name(std::string_view name) {
  if (name == "ES256") return CoseAlgorithm::ES256;
  if (name == "EDDSA") return CoseAlgorithm::EdDSA;
  if (name == "RS256") return CoseAlgorithm::RS256;
  return std::nullopt;
}

std::optional<CoseAlgorithm> algorithm_from_cose(std::int64_t value) {
  switch (value) {
    case -7: return CoseAlgorithm::ES256;
    case -8: return CoseAlgorithm::EdDSA;
    case -257: return CoseAlgorithm::RS256;
    default: return std::nullopt;
  }
}

hv::Result<CoseKey, std::string> parse_cose_key(std::span<const std::uint8_t> data) {
  std::size_t consumed = 0;
  std::string err;
  auto item = cbor::load(data, consumed, err);
  if (!item) return std::unexpected("COSE key: " + err);
  // load stops after the first item, so bytes behind the map have to be caught here.
  if (consumed != data.size()) return std::unexpected(std::string("COSE key: trailing bytes"));
  cbor::Map map(item.get());
  if (!map.valid()) return std::unexpected(std::string("COSE key: not a map with unique keys"));
  const auto kty = cbor::as_int(map.get(kKty));
  const auto alg_value = cbor::as_int(map.get(kAlg));
  if (!kty) return std::unexpected(std::string("COSE key: missing kty"));
  if (!alg_value) return std::unexpected(std::string("COSE key: missing alg"));
  const auto alg = algorithm_from_cose(*alg_value);
  if (!alg) return std::unexpected("COSE key: unsupported algorithm " + std::to_string(*alg_value));

  CoseKey key;
  key.alg = *alg;
  if (*kty == kKtyEc2) {
    if (*alg != CoseAlgorithm::ES256) return std::unexpected(std::string("COSE key: EC2 key with non-ECDSA algorithm"));
    // A missing curve is nullopt, which compares unequal to the constant, so it is refused with
    // the same error.
    if (cbor::as_int(map.get(kCrv)) != kCrvP256) return std::unexpected(std::string("COSE key: unsupported curve"));
    auto x = cbor::as_bytes(map.get(kX));
    auto y = cbor::as_bytes(map.get(kY));
    if (!x || !y || x->size() != 32 || y->size() != 32)
      return std::unexpected(std::string("COSE key: EC2 coordinates must be 32-byte strings"));
    key.key = Ec2Key{"SECP256R1", Bytes(x->begin(), x->end()), Bytes(y->begin(), y->end())};
  } else if (*kty == kKtyOkp) {
    if (*alg != CoseAlgorithm::EdDSA) return std::unexpected(std::string("COSE key: OKP key with non-EdDSA algorithm"));
    if (cbor::as_int(map.get(kCrv)) != kCrvEd25519) return std::unexpected(std::string("COSE key: unsupported curve"));
    auto x = cbor::as_bytes(map.get(kX));
    if (!x || x->size() != 32) return std::unexpected(std::string("COSE key: Ed25519 key must be 32 bytes"));
    key.key = OkpKey{"ED25519", Bytes(x->begin(), x->end())};
  } else if (*kty == kKtyRsa) {
    if (*alg != CoseAlgorithm::RS256) return std::unexpected(std::string("COSE key: RSA key with non-RSA algorithm"));
    auto n = cbor::as_bytes(map.get(kRsaN));
    auto e = cbor::as_bytes(map.get(kRsaE));
    if (!n || !e || n->empty() || e->empty()) return std::unexpected(std::string("COSE key: RSA n and e required"));
    // Leading zeros do not count toward the three-byte limit, and an exponent of nothing but zeros
    // is refused.
    std::size_t skip = 0;
    while (skip < e->size() && (*e)[skip] == 0) ++skip;
    if (e->size() - skip > 3 || skip == e->size())
      return std::unexpected(std::string("COSE key: unsupported RSA exponent"));
    RsaKey rsa;
    rsa.n.assign(n->begin(), n->end());
    rsa.e = {0, 0, 0};
    const std::size_t len = e->size() - skip;
    // Right-aligns the exponent in three bytes: 01 00 01 fills them all, while a single 03 has len
    // 1 and lands at index 3 - 1 + 0 = 2, giving 00 00 03.
    for (std::size_t i = 0; i < len; ++i) rsa.e[3 - len + i] = (*e)[skip + i];
    key.key = std::move(rsa);
  } else {
    return std::unexpected("COSE key: unsupported key type " + std::to_string(*kty));
  }
  // The checks above cover only the form; loading the key lets OpenSSL refuse material it cannot
  // build a key from.
  HV_TRY(check_key(key));
  return key;
}

hv::Result<void, std::string> check_key(const CoseKey& key) {
  auto pkey = ossl::load_public_key(key);
  if (!pkey) return std::unexpected(pkey.error());
  return {};
}

hv::Result<void, std::string> verify_signature(const CoseKey& key, std::span<const std::uint8_t> data,
                                               std::span<const std::uint8_t> signature) {
  auto pkey = ossl::load_public_key(key);
  if (!pkey) return std::unexpected(pkey.error());
  return ossl::verify(pkey->get(), key.alg, data, signature);
}

}  // namespace auth::webauthn
