#pragma once
// The certificates of the sites of the caller's hosting account, on the user tree
// (/api/user/v1); reads need sites.read, the renewal sites.write of a token:
//   GET  /certs             {items: [cert], next_cursor: null}, soonest expiry first; a cert is
//                           {cert_path, days_remaining, domain, expires_at, id, issued_at, issuer,
//                           key_path, last_renew_at, last_renew_status, provider, site_id}
//   GET  /certs/{id}        {cert_path, domain, expires_at, id, key_path, site_id}
//   POST /certs/{id}/renew  202 {job_id}: the site's `cert_renew` job, a new one unless one is
//                           pending or running for the site (then that one), with the audit row
//                           "cert.renew_requested" in the same transaction
// Times are whole Unix seconds; days_remaining is the time left in whole days, truncated
// toward zero. A certificate without a site is nobody's.
#include "daemon/app_state.hpp"
#include "http/router.hpp"

namespace halvenord::routes::user::certs {

http::Router routes(AppState state);

}  // namespace halvenord::routes::user::certs
