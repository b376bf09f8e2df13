#pragma once
// A certificate and key of the user's own for one of their sites, on the user tree
// (/api/user/v1):
//   POST /sites/{id}/certs/upload  {cert_pem, key_pem, chain_pem?} -> 202 {cert_id, expires_at,
//                                  job_id}; sites.write
// The first PEM block of cert_pem is the site's certificate: it must not have expired and must
// cover the site's primary domain (by its common name, or a DNS name of its subject
// alternative names, exactly or by a one-label wildcard). Every block of cert_pem and of the
// chain must be a certificate that parses, and key_pem must hold exactly one private key, an
// unencrypted PKCS#8 block, the certificate's: the host's web server serves every tenant and
// must never be handed a file it refuses. The helper of the site's host stores the pair as
// encoded afresh from what was parsed (write_cert; the files the renewal writes too; the helper
// tests a new pair before it replaces the one in use), then the row (issuer and provider 'manual'), the site's vhost rewrite and
// the audit row "cert.uploaded_requested" are written together. The site's vhost serves its
// newest unexpired certificate, so the upload is served from then on, and the daily renewal
// check leaves the site alone while it is.
#include "common/clock.hpp"
#include "common/result.hpp"
#include "daemon/app_state.hpp"
#include "http/router.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvenord::routes::user::sites::certs_upload {

struct UploadedCertInfo {
  std::vector<std::string> sans;  // the DNS names of the subject alternative names, in order
  std::optional<std::string> common_name;
  hv::TimePoint not_after{};
};

// The certificate of the first PEM block (its label unchecked): "not a valid PEM: {}", "not a
// valid X.509 certificate: {}", "invalid not_after: {}".
hv::Result<UploadedCertInfo, std::string> parse_cert_pem(std::string_view pem);
// The DER of the one unencrypted PKCS#8 block ("PRIVATE KEY"): "could not parse PEM (must
// be PKCS#8 format)" when the text is not PEM, "no PKCS#8 private key found in PEM" when no
// such block is there, "more than one private key found in PEM" when another private key (of
// any form) is there too.
hv::Result<std::vector<std::uint8_t>, std::string> parse_key_pem(std::string_view pem);
// Whether the certificate covers `domain` (ASCII letter case aside): its common name equals it,
// or a DNS name equals it or is "*." followed by the domain without its first label, which must
// itself hold a point.
bool cert_covers_domain(const UploadedCertInfo& info, std::string_view domain);

http::Router routes(AppState state);

}  // namespace halvenord::routes::user::sites::certs_upload
