#pragma once
// The host registry and host enrolment, under /api/admin/v1:
//   GET    /hosts                          every host by host name: 200 [host, ...]
//   POST   /hosts                          {hostname, address}: 201 {host_id, enrollment_token, ttl_secs}
//   GET    /hosts/{id}                     200 host
//   DELETE /hosts/{id}                     204; only a retiring host without accounts
//   POST   /hosts/{id}/retire              204; refused while accounts live on the host
//   POST   /hosts/{id}/enrollment-token    200 {host_id, enrollment_token, ttl_secs}
//   POST   /hosts/enroll                   {token, csr_pem}: 200 {cert_pem, ca_cert_pem}
// A host object is {id, hostname, address, status, cert_fingerprint, cert_expires_at,
// enrolled_at, last_seen_at}, its times as arrays of nine integers (year, day of the year,
// hour, minute, second, nanosecond, and the UTC offset's hours, minutes and seconds).
//
// Scopes: hosts.read for the reads, hosts.write for the rest. The enrolment takes no session
// or API token: the one-time enrolment token in its body (minted for one host, good for one
// attempt, 3600 s) is its credential. The new host's certificate is signed by the internal
// certificate authority over the public key of the host's signing request, for the host name
// registered here.
#include "daemon/app_state.hpp"
#include "http/router.hpp"

namespace halvenord::routes::admin::hosts {

http::Router routes(AppState state);

}  // namespace halvenord::routes::admin::hosts
