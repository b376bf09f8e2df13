#pragma once
// The DNS zones of the caller's hosting account, on the user tree (/api/user/v1):
//   GET /zones   {items: [{id, name, publication}], next_cursor: null}, by name; sites.read
//                for a token. `publication` is the `dns_zone_apply` job that publishes the
//                zone's last record write, {error, job_id, status} (the job's own, so a zone
//                the DNS server refused shows "failed" and why), or null before the first write.
// Zones are made outside the panel; their records are the routes of records.hpp.
#include "daemon/app_state.hpp"
#include "http/router.hpp"

namespace halvenord::routes::user::zones {

http::Router routes(AppState state);

}  // namespace halvenord::routes::user::zones
