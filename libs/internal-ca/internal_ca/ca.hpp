#pragma once
// The panel's internal certificate authority: it signs the certificates with which enrolled
// hosts serve their privileged helpers to the daemon over TLS.
//
// A host sends a certificate signing request; only the request's public key is taken from it
// (after its signature is checked). Everything else is the authority's: the subject and the
// one subject alternative name are the host name the administrator registered (an IP address
// name for an address), the certificate is an end entity (basicConstraints CA:FALSE,
// critical), for digital signatures and TLS server authentication only, valid 365 days from
// now, with a random 127-bit serial. Extensions the request asks for are ignored, so a host
// can neither name itself nor ask to become an authority.
#include "common/clock.hpp"
#include "common/result.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace internal_ca {

// The authority's certificate and private key, PEM, as start-up read them.
struct InternalCa {
  std::string ca_cert_pem;
  std::string ca_key_pem;
};

struct SignedHostCert {
  std::string cert_pem;     // the certificate alone, one CERTIFICATE block
  std::string fingerprint;  // SHA-256 of the DER, 64 lower-case hex digits
  hv::TimePoint not_after;
};

struct CaError {
  enum class Kind : std::uint8_t {
    Io,              // "io: {}"            reading the authority's files
    Certificate,     // "openssl: {}"       the authority's key or certificate, the signing
    InvalidCsr,      // "invalid csr: {}"   an unusable signing request
    InvalidKeyFile,  // "invalid key file: {}"  the key file's permissions
  };
  Kind kind = Kind::Io;
  std::string message;

  std::string to_string() const;
  friend bool operator==(const CaError&, const CaError&) = default;
};

// Signs the host certificate for `hostname` over the public key of `csr_pem`. Errors:
// Certificate "ca keypair: {}" (the key does not parse), "ca issuer: {}" (the certificate does
// not parse or does not belong to the key), "sign: {}"; InvalidCsr "parse csr: {}" (not a PEM
// PKCS#10 request, or its signature does not verify). `now` is the start of the validity.
hv::Result<SignedHostCert, CaError> sign_host_csr(const InternalCa& ca, std::string_view csr_pem,
                                                  std::string_view hostname, hv::TimePoint now);
// The same, valid from the system's real-time clock.
hv::Result<SignedHostCert, CaError> sign_host_csr(const InternalCa& ca, std::string_view csr_pem,
                                                  std::string_view hostname);

}  // namespace internal_ca
