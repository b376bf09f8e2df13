#pragma once
// Usage of a hosting account against its limits, and the daily usage behind a site:
//   usage_summary    the answer of GET /api/user/v1/me/usage and of the administrator's
//                    GET /api/admin/v1/accounts/{id}/usage ({id}: the owner's user id)
//   GET /api/user/v1/metrics/site/{id}
//                    {"current": {bandwidth_mtd_bytes, disk_used, inode_used},
//                     "daily": [{bandwidth_bytes, day, disk_bytes, inode_count}]}, the last 30
//                    days of the site's account, oldest first (scope sites.read)
// Disk and inode figures come from the newest daily row; bandwidth is summed from the first of
// the current month (UTC, by the application clock).
#include "common/result.hpp"
#include "daemon/app_state.hpp"
#include "daemon/error.hpp"
#include "http/router.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/uuid/uuid.hpp>

namespace halvenord::routes::user::metrics {

// {bandwidth_mtd_bytes, dbs_limit, dbs_used, disk_limit_bytes, disk_used_bytes, inode_limit,
// inode_used, sites_limit, sites_used} of the account of `user_id` (its own disk and inode
// limits where it has them, else its package's); NotFound when the user has no account.
boost::asio::awaitable<hv::Result<boost::json::object, ApiError>> usage_summary(AppState state,
                                                                               boost::uuids::uuid user_id);

http::Router routes(AppState state);

}  // namespace halvenord::routes::user::metrics
