/*
 * Signs a host's TLS certificate with OpenSSL: it loads the authority's key and certificate,
 * checks the host's request, then builds, signs and encodes a new certificate. OpenSSL objects sit
 * in Owned pointers, so an early return releases them; raw pointers mark what is borrowed or about
 * to be handed over. Failures become a CaError whose text is usually drained from OpenSSL's error
 * queue. That queue is shared by all calls on the thread, so it is cleared at the start and read
 * right after the call that failed.
 */
#include "internal_ca/ca.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <ctime>
#include <memory>

namespace internal_ca {

namespace {

// The freeing function is a template argument, so the deleter has no state and a null pointer is
// never passed to it by unique_ptr.
template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const noexcept { Free(p); }
};
template <class T, void (*Free)(T*)>
using Owned = std::unique_ptr<T, Deleter<T, Free>>;

using Bio = Owned<BIO, BIO_free_all>;
using Key = Owned<EVP_PKEY, EVP_PKEY_free>;
using Cert = Owned<X509, X509_free>;
using Req = Owned<X509_REQ, X509_REQ_free>;
using Serial = Owned<BIGNUM, BN_free>;
using Names = Owned<GENERAL_NAMES, GENERAL_NAMES_free>;
using Ext = Owned<X509_EXTENSION, X509_EXTENSION_free>;

constexpr auto validity = std::chrono::days(365);
// The longest commonName a certificate may carry; a longer host name is named by the
// subject alternative name alone.
constexpr std::size_t max_common_name = 64;
// Serial numbers: 127 bits with the top one set, so 126 of them random and the INTEGER positive.
constexpr int serial_bits = 127;

// The reasons OpenSSL queued for the failed call, oldest first; the queue is left empty.
std::string openssl_reason() {
  std::string out;
  // ERR_get_error removes the entry it returns, and gives 0 once the queue is empty, which ends
  // the loop.
  while (const unsigned long code = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? std::string("unknown error") : out;
}

// The default argument is evaluated at each call, so the queue is drained just when the caller
// gives no reason of its own.
CaError certificate(std::string_view step, std::string why = openssl_reason()) {
  return CaError{CaError::Kind::Certificate, fmt::format("{}: {}", step, why)};
}

// The BIO reads straight from `text` without copying it, so the text must outlive the BIO. The
// length is passed, so no terminating zero is needed.
Bio memory_of(std::string_view text) {
  return Bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// OpenSSL returns a pointer into the BIO's own memory; the bytes are copied so that the string
// survives the BIO.
std::string drain(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  return n > 0 ? std::string(data, static_cast<std::size_t>(n)) : std::string();
}

// The high half of each byte comes first: 0xA7 gives "a7".
std::string hex(const unsigned char* data, std::size_t size) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    out += digits[data[i] >> 4];
    out += digits[data[i] & 0x0F];
  }
  return out;
}

bool is_address(std::string_view hostname) {
  const std::string text(hostname);
  unsigned char buf[16];
  return inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

// The one subject alternative name: an IP address name for an address, a DNS name otherwise.
hv::Result<Names, std::string> alt_names(std::string_view hostname) {
  Names names(GENERAL_NAMES_new());
  // Raw because ownership moves: until the push below succeeds this function must free `name` on
  // each way out, and after it the list owns it.
  GENERAL_NAME* name = GENERAL_NAME_new();
  if (!names || !name) {
    GENERAL_NAME_free(name);
    return std::unexpected(openssl_reason());
  }
  if (is_address(hostname)) {
    ASN1_OCTET_STRING* ip = a2i_IPADDRESS(std::string(hostname).c_str());
    if (!ip) {
      GENERAL_NAME_free(name);
      return std::unexpected(openssl_reason());
    }
    // `set0` hands `ip` over to `name`, so from here freeing `name` frees both.
    GENERAL_NAME_set0_value(name, GEN_IPADD, ip);
  } else {
    ASN1_IA5STRING* dns = ASN1_IA5STRING_new();
    if (!dns || ASN1_STRING_set(dns, hostname.data(), static_cast<int>(hostname.size())) != 1) {
      ASN1_IA5STRING_free(dns);
      GENERAL_NAME_free(name);
      return std::unexpected(openssl_reason());
    }
    GENERAL_NAME_set0_value(name, GEN_DNS, dns);
  }
  if (sk_GENERAL_NAME_push(names.get(), name) == 0) {
    GENERAL_NAME_free(name);
    return std::unexpected(openssl_reason());
  }
  return names;
}

// X509_add_ext stores a copy, so `ext` can be freed on return; -1 appends it after the extensions
// already there.
bool add_conf_extension(X509* cert, X509V3_CTX* ctx, int nid, const char* value) {
  Ext ext(X509V3_EXT_conf_nid(nullptr, ctx, nid, value));
  return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

// EdDSA keys sign the message itself; the others sign its SHA-256 digest.
const EVP_MD* digest_for(const EVP_PKEY* key) {
  const int id = EVP_PKEY_get_base_id(key);
  return (id == EVP_PKEY_ED25519 || id == EVP_PKEY_ED448) ? nullptr : EVP_sha256();
}

}  // namespace

std::string CaError::to_string() const {
  switch (kind) {
    case Kind::Io: return fmt::format("io: {}", message);
    case Kind::Certificate: return fmt::format("openssl: {}", message);
    case Kind::InvalidCsr: return fmt::format("invalid csr: {}", message);
    case Kind::InvalidKeyFile: return fmt::format("invalid key file: {}", message);
  }
  return message;
}

hv::Result<SignedHostCert, CaError> sign_host_csr(const InternalCa& ca, std::string_view csr_pem,
                                                  std::string_view hostname, hv::TimePoint now) {
  // Errors left by earlier, unrelated calls on this thread would otherwise show up in the reasons
  // reported below.
  ERR_clear_error();

  // The authority: its key, then its certificate, which must belong to that key.
  Bio key_bio = memory_of(ca.ca_key_pem);
  Key ca_key(key_bio ? PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!ca_key) return std::unexpected(certificate("ca keypair"));
  Bio cert_bio = memory_of(ca.ca_cert_pem);
  Cert ca_cert(cert_bio ? PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!ca_cert) return std::unexpected(certificate("ca issuer"));
  if (X509_check_private_key(ca_cert.get(), ca_key.get()) != 1)
    return std::unexpected(certificate("ca issuer", "the certificate does not belong to the key"));

  // The request: only its public key is used, once its own signature proves the host holds it.
  Bio req_bio = memory_of(csr_pem);
  Req req(req_bio ? PEM_read_bio_X509_REQ(req_bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!req) return std::unexpected(CaError{CaError::Kind::InvalidCsr, "parse csr: " + openssl_reason()});
  // Borrowed from `req`, not owned: it must not be freed, and `req` has to stay alive until
  // X509_set_pubkey has taken the key.
  EVP_PKEY* host_key = X509_REQ_get0_pubkey(req.get());
  if (!host_key) return std::unexpected(CaError{CaError::Kind::InvalidCsr, "parse csr: " + openssl_reason()});
  if (X509_REQ_verify(req.get(), host_key) != 1) {
    ERR_clear_error();
    return std::unexpected(CaError{CaError::Kind::InvalidCsr, "parse csr: the request's signature does not verify"});
  }

  if (hostname.empty()) return std::unexpected(certificate("sign", "no host name"));

  // Certificate times hold whole seconds. Rounding down keeps the start from falling after `now`
  // (12:00:00.9 becomes 12:00:00) and makes the returned `not_after` equal to the encoded one.
  const auto not_before = std::chrono::floor<std::chrono::seconds>(now);
  const auto not_after = not_before + validity;
  const auto to_time_t = [](auto t) { return static_cast<std::time_t>(t.time_since_epoch().count()); };

  Cert cert(X509_new());
  Serial serial(BN_new());
  if (!cert || !serial) return std::unexpected(certificate("sign"));
  // The steps run left to right and stop at the first failure. The issuer is the authority's
  // subject name, since clients build the chain by matching the two. The public key must be in
  // place before the extensions, because the subject key identifier is a hash of it.
  if (X509_set_version(cert.get(), X509_VERSION_3) != 1 ||
      BN_rand(serial.get(), serial_bits, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY) != 1 ||
      !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) ||
      X509_set_issuer_name(cert.get(), X509_get_subject_name(ca_cert.get())) != 1 ||
      !ASN1_TIME_set(X509_getm_notBefore(cert.get()), to_time_t(not_before)) ||
      !ASN1_TIME_set(X509_getm_notAfter(cert.get()), to_time_t(not_after)) ||
      X509_set_pubkey(cert.get(), host_key) != 1)
    return std::unexpected(certificate("sign"));

  // Measured in bytes: a name of 64 goes into the subject as well, one of 65 leaves the subject
  // empty.
  const bool named_in_subject = hostname.size() <= max_common_name;
  if (named_in_subject &&
      X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_ASC,
                                 reinterpret_cast<const unsigned char*>(hostname.data()),
                                 static_cast<int>(hostname.size()), -1, 0) != 1)
    return std::unexpected(certificate("sign"));

  // Gives the extension builder its two sources: "hash" works on the new certificate's key,
  // "keyid" copies the identifier from the authority's certificate.
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, ca_cert.get(), cert.get(), nullptr, nullptr, 0);
  auto names = alt_names(hostname);
  if (!names) return std::unexpected(certificate("sign", names.error()));
  // With an empty subject the alternative name is all that names the host: it is then critical.
  if (X509_add1_ext_i2d(cert.get(), NID_subject_alt_name, names->get(), named_in_subject ? 0 : 1,
                        X509V3_ADD_DEFAULT) != 1 ||
      !add_conf_extension(cert.get(), &ctx, NID_basic_constraints, "critical,CA:FALSE") ||
      !add_conf_extension(cert.get(), &ctx, NID_key_usage, "critical,digitalSignature") ||
      !add_conf_extension(cert.get(), &ctx, NID_ext_key_usage, "serverAuth") ||
      !add_conf_extension(cert.get(), &ctx, NID_subject_key_identifier, "hash") ||
      !add_conf_extension(cert.get(), &ctx, NID_authority_key_identifier, "keyid"))
    return std::unexpected(certificate("sign"));

  // Comes last because the signature covers everything set above; a later change would invalidate
  // it. X509_sign returns the signature's length, so success is a positive number, not 1.
  if (X509_sign(cert.get(), ca_key.get(), digest_for(ca_key.get())) <= 0) return std::unexpected(certificate("sign"));

  // A null `der` makes i2d_X509 allocate the buffer. It is freed before the digest's result is
  // looked at, so both outcomes release it.
  unsigned char* der = nullptr;
  const int der_len = i2d_X509(cert.get(), &der);
  if (der_len <= 0) return std::unexpected(certificate("sign"));
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = 0;
  const bool digested = EVP_Digest(der, static_cast<std::size_t>(der_len), digest, &digest_len, EVP_sha256(), nullptr) == 1;
  OPENSSL_free(der);
  if (!digested) return std::unexpected(certificate("sign"));

  Bio out(BIO_new(BIO_s_mem()));
  if (!out || PEM_write_bio_X509(out.get(), cert.get()) != 1) return std::unexpected(certificate("sign"));

  return SignedHostCert{drain(out.get()), hex(digest, digest_len),
                        std::chrono::time_point_cast<std::chrono::microseconds>(not_after)};
}

// Reads the clock once, so both ends of the validity come from the same instant.
hv::Result<SignedHostCert, CaError> sign_host_csr(const InternalCa& ca, std::string_view csr_pem,
                                                  std::string_view hostname) {
  return sign_host_csr(ca, csr_pem, hostname, hv::system_clock()->now());
}

}  // namespace internal_ca
