#pragma once
// GET /api/user/v1/sites/{id}/analytics?days=: the site's daily traffic of the last `days`
// days (default 30, held to 1..365), oldest first, and a summary:
//   {"daily": [{day, hits, status_2xx, status_3xx, status_4xx, status_5xx, top_errors,
//               top_paths, unique_ips}],
//    "summary": {busiest_day, error_rate, total_hits, total_unique_ips_approx}}
// busiest_day: the day of the most hits, the earliest among equals (null without rows);
// error_rate: 4xx and 5xx responses in percent of the hits (0.0 without hits). Scope:
// sites.read.
#include "daemon/app_state.hpp"
#include "http/router.hpp"

namespace halvenord::routes::user::sites::analytics {

http::Router routes(AppState state);

}  // namespace halvenord::routes::user::sites::analytics
