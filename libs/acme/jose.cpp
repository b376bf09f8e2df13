/*
 * Supplies the key handling, encoding and certificate pieces that signed ACME requests are built
 * from, on top of OpenSSL. Generated and imported keys both pass through EcKey::wrap, which
 * accepts P-256 alone and prepares the JWK text that thumbprint later hashes. Signatures, MACs,
 * keys and CSRs leave as unpadded base64url, while the certificate key can also be written as PEM.
 * Failures come back as texts, usually with an entry of OpenSSL's error queue appended, so the
 * queue is emptied whenever one is reported.
 */
#include "acme/jose.hpp"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fmt/format.h>

#include <array>
#include <ctime>

namespace acme::jose {
namespace {

// A character's position is its six-bit value, so encoder, decoder and token check all depend on
// this exact order.
constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// The newest OpenSSL error, or `what` when the queue is empty.
std::string ssl_error(std::string_view what) {
  // ERR_get_error takes the earliest queued entry. The rest is dropped so that a later, unrelated
  // failure does not report it.
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(what);
  std::array<char, 256> buf{};
  ERR_error_string_n(code, buf.data(), buf.size());
  return fmt::format("{}: {}", what, buf.data());
}

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using Bio = std::unique_ptr<BIO, BioFree>;

// The pointer from BIO_get_mem_data refers to the BIO's own buffer, so the text is copied out
// before the BIO is freed. An empty or failed read gives "".
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  return n > 0 ? std::string(data, static_cast<std::size_t>(n)) : std::string();
}

// A big number as exactly `width` big-endian bytes.
hv::Result<std::string, std::string> coordinate(EVP_PKEY* key, const char* name) {
  // With bn null, OpenSSL allocates the number and the caller has to free it.
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &bn) != 1) return std::unexpected(ssl_error("read public key"));
  std::array<std::uint8_t, 32> out{};
  // Pads with leading zeros, so a coordinate with a zero top byte still fills 32 bytes, as a P-256
  // JWK requires. A larger number gives -1 and is refused below.
  const int n = BN_bn2binpad(bn, out.data(), static_cast<int>(out.size()));
  BN_free(bn);
  if (n != 32) return std::unexpected(std::string("public key coordinate is not 32 bytes"));
  return b64url(out);
}

}  // namespace

// Turns three bytes into four characters and writes a shorter tail without "=": one byte gives two
// characters, two bytes give three. The single byte 0xFF becomes 0xFF0000, whose top two groups
// are 63 and 48, hence "_w".
std::string b64url(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    for (int shift = 18; shift >= 0; shift -= 6) out += alphabet[(v >> shift) & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    const std::uint32_t v = bytes[i] << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
  } else if (rest == 2) {
    const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
  }
  return out;
}

std::string b64url(std::string_view bytes) {
  return b64url(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// Strict inverse of b64url: padding, whitespace and foreign characters give nullopt, while empty
// text gives an empty vector. A length of 4n+1 is impossible, since one leftover character carries
// six bits, less than a byte.
std::optional<std::vector<std::uint8_t>> b64url_decode(std::string_view text) {
  if (text.size() % 4 == 1) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const auto at = alphabet.find(c);
    if (at == std::string_view::npos) return std::nullopt;
    // Older bits fall off the top of the 32-bit accumulator. That loses nothing, because at most
    // 12 bits are pending at a time.
    acc = (acc << 6) | static_cast<std::uint32_t>(at);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
    }
  }
  // Leftover bits must be zero, so that each byte string has exactly one accepted spelling. "_w"
  // leaves 0000 after 0xFF and passes; "_x" leaves 0001 and is refused.
  if ((acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

// Checks characters only, not whether the text would decode: a length of 4n+1 passes here although
// b64url_decode refuses it.
bool is_b64url_token(std::string_view text) {
  return !text.empty() && text.find_first_not_of(alphabet) == std::string_view::npos;
}

// Takes ownership of `raw`, which must not be null. The shared_ptr holds it from the first line,
// so the early returns free it too.
hv::Result<EcKey, std::string> EcKey::wrap(EVP_PKEY* raw) {
  std::shared_ptr<EVP_PKEY> key(raw, EVP_PKEY_free);
  std::array<char, 64> group{};
  std::size_t len = 0;
  if (EVP_PKEY_get_base_id(raw) != EVP_PKEY_EC ||
      EVP_PKEY_get_utf8_string_param(raw, OSSL_PKEY_PARAM_GROUP_NAME, group.data(), group.size(), &len) != 1 ||
      std::string_view(group.data(), len) != "prime256v1") {
    // The message is a fixed one, so entries queued by a failed lookup are discarded here instead
    // of surfacing in a later ssl_error.
    ERR_clear_error();
    return std::unexpected(std::string("not an ECDSA P-256 key"));
  }
  auto x = coordinate(raw, OSSL_PKEY_PARAM_EC_PUB_X);
  if (!x) return std::unexpected(std::move(x).error());
  auto y = coordinate(raw, OSSL_PKEY_PARAM_EC_PUB_Y);
  if (!y) return std::unexpected(std::move(y).error());
  // The members stand in alphabetical order without whitespace, the form RFC 7638 hashes.
  // Reordering or reformatting them would change every thumbprint. Doubled braces are fmt's escape
  // for single ones.
  return EcKey(std::move(key), fmt::format(R"({{"crv":"P-256","kty":"EC","x":"{}","y":"{}"}})", *x, *y));
}

hv::Result<EcKey, std::string> EcKey::generate() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  if (key == nullptr) return std::unexpected(ssl_error("generate P-256 key"));
  return wrap(key);
}

hv::Result<EcKey, std::string> EcKey::from_pkcs8_b64url(std::string_view text) {
  const auto der = b64url_decode(text);
  if (!der) return std::unexpected(std::string("key_pkcs8 is not base64url"));
  // d2i advances the pointer it is given, so it gets a copy and not the vector's own.
  const unsigned char* p = der->data();
  PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der->size()));
  if (info == nullptr) return std::unexpected(ssl_error("read PKCS#8 key"));
  EVP_PKEY* key = EVP_PKCS82PKEY(info);
  PKCS8_PRIV_KEY_INFO_free(info);
  if (key == nullptr) return std::unexpected(ssl_error("read PKCS#8 key"));
  return wrap(key);
}

hv::Result<std::string, std::string> EcKey::pkcs8_b64url() const {
  PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key_.get());
  if (info == nullptr) return std::unexpected(ssl_error("write PKCS#8 key"));
  // A null pointer makes i2d allocate the buffer, which is then ours to free.
  unsigned char* der = nullptr;
  const int n = i2d_PKCS8_PRIV_KEY_INFO(info, &der);
  PKCS8_PRIV_KEY_INFO_free(info);
  if (n <= 0) return std::unexpected(ssl_error("write PKCS#8 key"));
  std::string out = b64url(std::span<const std::uint8_t>(der, static_cast<std::size_t>(n)));
  // Wipes the buffer before freeing it, because it holds the private key.
  OPENSSL_clear_free(der, static_cast<std::size_t>(n));
  return out;
}

hv::Result<std::string, std::string> EcKey::pkcs8_pem() const {
  // A memory BIO on OpenSSL's secure heap, where one is set up. The null cipher below means the
  // PEM is written unencrypted.
  Bio bio(BIO_new(BIO_s_secmem()));
  if (!bio || PEM_write_bio_PKCS8PrivateKey(bio.get(), key_.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return std::unexpected(ssl_error("write key PEM"));
  }
  return bio_text(bio.get());
}

std::string EcKey::thumbprint() const {
  std::array<std::uint8_t, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(jwk_.data()), jwk_.size(), digest.data());
  return b64url(digest);
}

// OpenSSL yields a DER sequence of r and s, but ES256 in a JWS wants both as 32-byte numbers side
// by side. The DER is therefore parsed and repacked into 64 bytes, which encode to 86 characters.
hv::Result<std::string, std::string> EcKey::sign_es256(std::string_view input) const {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr) return std::unexpected(ssl_error("sign"));
  // A P-256 signature in DER takes at most 72 bytes. `len` goes in as the capacity and comes back
  // as the length used.
  std::array<unsigned char, 128> der{};
  std::size_t len = der.size();
  const bool signed_ok = EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key_.get()) == 1 &&
                         EVP_DigestSign(ctx, der.data(), &len, reinterpret_cast<const unsigned char*>(input.data()),
                                        input.size()) == 1;
  EVP_MD_CTX_free(ctx);
  if (!signed_ok) return std::unexpected(ssl_error("sign"));
  const unsigned char* p = der.data();
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(len));
  if (sig == nullptr) return std::unexpected(ssl_error("read signature"));
  std::array<std::uint8_t, 64> raw{};
  // Both halves are zero-padded on the left; without that, a short r would shift s out of its
  // place.
  const bool sized = BN_bn2binpad(ECDSA_SIG_get0_r(sig), raw.data(), 32) == 32 &&
                     BN_bn2binpad(ECDSA_SIG_get0_s(sig), raw.data() + 32, 32) == 32;
  ECDSA_SIG_free(sig);
  if (!sized) return std::unexpected(std::string("signature does not fit 64 bytes"));
  return b64url(raw);
}

std::string hs256(std::span<const std::uint8_t> key, std::string_view input) {
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> mac{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(input.data()),
       input.size(), mac.data(), &len);
  // The buffer fits the largest digest OpenSSL has, so only the `len` bytes written, 32 for
  // SHA-256, are encoded.
  return b64url(std::span<const std::uint8_t>(mac.data(), len));
}

// Builds a PKCS#10 request whose subject stays empty; the names appear only in the subjectAltName
// extension.
hv::Result<std::string, std::string> csr_b64url(const EcKey& key, const std::vector<std::string>& names) {
  std::unique_ptr<X509_REQ, decltype(&X509_REQ_free)> req(X509_REQ_new(), X509_REQ_free);
  // Version 0 is the encoded value of PKCS#10 version 1.
  if (!req || X509_REQ_set_version(req.get(), 0) != 1 || X509_REQ_set_pubkey(req.get(), key.get()) != 1) {
    return std::unexpected(ssl_error("build CSR"));
  }
  std::unique_ptr<GENERAL_NAMES, decltype(&GENERAL_NAMES_free)> sans(sk_GENERAL_NAME_new_null(), GENERAL_NAMES_free);
  for (const auto& name : names) {
    GENERAL_NAME* gn = GENERAL_NAME_new();
    ASN1_IA5STRING* ia5 = ASN1_IA5STRING_new();
    if (gn == nullptr || ia5 == nullptr ||
        ASN1_STRING_set(ia5, name.data(), static_cast<int>(name.size())) != 1) {
      // Neither object has an owner yet, so both are freed by hand; the free functions accept
      // null.
      GENERAL_NAME_free(gn);
      ASN1_IA5STRING_free(ia5);
      return std::unexpected(ssl_error("build CSR names"));
    }
    // From here `gn` owns `ia5`, and after the push `sans` owns `gn`.
    GENERAL_NAME_set0_value(gn, GEN_DNS, ia5);
    sk_GENERAL_NAME_push(sans.get(), gn);
  }
  STACK_OF(X509_EXTENSION)* exts = sk_X509_EXTENSION_new_null();
  X509_EXTENSION* ext = X509V3_EXT_i2d(NID_subject_alt_name, 0, sans.get());
  const bool added = exts != nullptr && ext != nullptr && sk_X509_EXTENSION_push(exts, ext) > 0 &&
                     X509_REQ_add_extensions(req.get(), exts) == 1;
  // The request keeps its own encoding of the extensions, so the stack is freed whether or not
  // adding succeeded.
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  if (!added) return std::unexpected(ssl_error("build CSR extensions"));
  // Signing comes last because the signature covers the public key and extensions set above.
  // Success is the signature's size, not 1.
  if (X509_REQ_sign(req.get(), key.get(), EVP_sha256()) <= 0) return std::unexpected(ssl_error("sign CSR"));
  unsigned char* der = nullptr;
  const int n = i2d_X509_REQ(req.get(), &der);
  if (n <= 0) return std::unexpected(ssl_error("write CSR"));
  std::string out = b64url(std::span<const std::uint8_t>(der, static_cast<std::size_t>(n)));
  OPENSSL_free(der);
  return out;
}

// Reads just the first PEM certificate, which in an ACME chain is the leaf. The BIO refers to
// `chain_pem` without copying it.
hv::Result<hv::TimePoint, std::string> leaf_not_after(std::string_view chain_pem) {
  Bio bio(BIO_new_mem_buf(chain_pem.data(), static_cast<int>(chain_pem.size())));
  if (!bio) return std::unexpected(ssl_error("read certificate"));
  std::unique_ptr<X509, decltype(&X509_free)> leaf(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr),
                                                   X509_free);
  if (!leaf) return std::unexpected(ssl_error("no certificate in the chain"));
  std::tm tm{};
  if (ASN1_TIME_to_tm(X509_get0_notAfter(leaf.get()), &tm) != 1) return std::unexpected(ssl_error("read notAfter"));
  // The broken-down time is in GMT, so timegm is needed; mktime would apply the host's time zone.
  return hv::TimePoint(std::chrono::seconds(timegm(&tm)));
}

}  // namespace acme::jose
