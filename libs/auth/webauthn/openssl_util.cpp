/*
 * Wraps the OpenSSL calls that build public keys from COSE keys, verify signatures and parse DER
 * certificates. EC and RSA keys go through a parameter builder and Ed25519 keys through the
 * raw-key call, then they meet in one public-key check before being handed out. Handles sit in
 * unique_ptr, so an early return frees them. Paths that fail inside OpenSSL clear its per-thread
 * error queue, so a rejected input leaves no entries for other code on the thread to misread.
 */
#include "webauthn/openssl_util.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/param_build.h>

#include <vector>

namespace auth::webauthn::ossl {
namespace {

// OpenSSL handles each have their own free function; this and the deleters below let unique_ptr
// call the matching one.
struct CtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct BldFree {
  void operator()(OSSL_PARAM_BLD* p) const { OSSL_PARAM_BLD_free(p); }
};
struct ParamFree {
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
struct BnFree {
  void operator()(BIGNUM* p) const { BN_free(p); }
};

// Builds a public key of the OpenSSL type named by `type`. The caller keeps ownership of `bld`,
// and the buffers and numbers pushed into it must stay alive until the conversion on the next line
// has run, because the builder holds pointers to them.
hv::Result<PkeyPtr, std::string> from_params(const char* type, OSSL_PARAM_BLD* bld) {
  std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld));
  std::unique_ptr<EVP_PKEY_CTX, CtxFree> ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) {
    ERR_clear_error();
    return std::unexpected(std::string("public key: OpenSSL setup failed"));
  }
  EVP_PKEY* raw = nullptr;
  if (EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) != 1 || raw == nullptr) {
    ERR_clear_error();
    return std::unexpected(std::string("public key: does not load"));
  }
  // On success `raw` belongs to the caller of EVP_PKEY_fromdata, so it is wrapped at once.
  return PkeyPtr(raw);
}

// Validates the public part of a loaded key. It borrows `pkey` and leaves ownership with the
// caller.
hv::Result<void, std::string> public_check(EVP_PKEY* pkey) {
  std::unique_ptr<EVP_PKEY_CTX, CtxFree> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr));
  if (!ctx || EVP_PKEY_public_check(ctx.get()) != 1) {
    ERR_clear_error();
    return std::unexpected(std::string("public key: check failed"));
  }
  return {};
}

}  // namespace

hv::Result<PkeyPtr, std::string> load_public_key(const CoseKey& key) {
  PkeyPtr pkey;
  if (const auto* ec = std::get_if<Ec2Key>(&key.key)) {
    // Both coordinates must be exactly 32 bytes: they are joined without separators below, so a
    // short x would shift y.
    if (ec->curve != "SECP256R1" || ec->x.size() != 32 || ec->y.size() != 32)
      return std::unexpected(std::string("public key: unsupported EC key"));
    std::vector<unsigned char> point;
    // 0x04 marks an uncompressed point, followed by x and y: 1 + 32 + 32 = 65 bytes.
    point.push_back(0x04);
    point.insert(point.end(), ec->x.begin(), ec->x.end());
    point.insert(point.end(), ec->y.begin(), ec->y.end());
    std::unique_ptr<OSSL_PARAM_BLD, BldFree> bld(OSSL_PARAM_BLD_new());
    // OpenSSL's name for the curve that COSE code calls SECP256R1. The length 0 passed with it
    // makes OpenSSL measure the string itself.
    char group[] = "prime256v1";
    if (!bld || OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, 0) != 1 ||
        OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) != 1) {
      ERR_clear_error();
      return std::unexpected(std::string("public key: OpenSSL setup failed"));
    }
    pkey = HV_TRY(from_params("EC", bld.get()));
  } else if (const auto* okp = std::get_if<OkpKey>(&key.key)) {
    if (okp->curve != "ED25519" || okp->x.size() != 32)
      return std::unexpected(std::string("public key: unsupported OKP key"));
    // An Ed25519 key is just its 32 raw bytes, so no parameter builder is needed.
    pkey.reset(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, okp->x.data(), okp->x.size()));
    if (!pkey) {
      ERR_clear_error();
      return std::unexpected(std::string("public key: does not load"));
    }
  } else {
    const auto& rsa = std::get<RsaKey>(key.key);
    // BN_bin2bn reads big-endian bytes: an exponent of 01 00 01 becomes 65537.
    std::unique_ptr<BIGNUM, BnFree> n(BN_bin2bn(rsa.n.data(), static_cast<int>(rsa.n.size()), nullptr));
    std::unique_ptr<BIGNUM, BnFree> e(BN_bin2bn(rsa.e.data(), static_cast<int>(rsa.e.size()), nullptr));
    std::unique_ptr<OSSL_PARAM_BLD, BldFree> bld(OSSL_PARAM_BLD_new());
    if (!n || !e || !bld || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1) {
      ERR_clear_error();
      return std::unexpected(std::string("public key: OpenSSL setup failed"));
    }
    pkey = HV_TRY(from_params("RSA", bld.get()));
  }
  HV_TRY(public_check(pkey.get()));
  return pkey;
}

// Compares the key type with `alg` before touching the signature, so an RS256 request with an EC
// key fails early instead of being verified under another scheme.
hv::Result<void, std::string> verify(EVP_PKEY* pkey, CoseAlgorithm alg, std::span<const std::uint8_t> data,
                                     std::span<const std::uint8_t> signature) {
  const int type = EVP_PKEY_get_base_id(pkey);
  const EVP_MD* md = nullptr;
  switch (alg) {
    case CoseAlgorithm::ES256:
      if (type != EVP_PKEY_EC) return std::unexpected(std::string("signature: key is not an EC key"));
      md = EVP_sha256();
      break;
    case CoseAlgorithm::RS256:
      if (type != EVP_PKEY_RSA) return std::unexpected(std::string("signature: key is not an RSA key"));
      md = EVP_sha256();
      break;
    case CoseAlgorithm::EdDSA:
      if (type != EVP_PKEY_ED25519) return std::unexpected(std::string("signature: key is not an Ed25519 key"));
      // `md` stays null: Ed25519 hashes internally, and OpenSSL expects no digest for it.
      break;
  }
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, pkey) != 1) {
    ERR_clear_error();
    return std::unexpected(std::string("signature: OpenSSL setup failed"));
  }
  const int rc = EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), data.data(), data.size());
  ERR_clear_error();
  // 1 is the sole success value; 0 means a mismatch and other values mean an error, so testing for
  // non-zero would accept failures.
  if (rc != 1) return std::unexpected(std::string("signature does not verify"));
  return {};
}

hv::Result<X509Ptr, std::string> parse_certificate(std::span<const std::uint8_t> der) {
  // d2i_X509 moves `p` past what it read. A 500-byte certificate in a 503-byte input leaves `p` 3
  // bytes before the end, which the last test refuses.
  const unsigned char* p = der.data();
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  ERR_clear_error();
  if (!cert) return std::unexpected(std::string("certificate does not parse"));
  if (p != der.data() + der.size()) return std::unexpected(std::string("certificate has trailing bytes"));
  return cert;
}

}  // namespace auth::webauthn::ossl
