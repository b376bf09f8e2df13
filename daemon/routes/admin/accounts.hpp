#pragma once
// Hosting accounts, under /api/admin/v1. The {id} of every route is the id of the hosting user
// who owns the account (users.id), not of its hosting_accounts row:
//   POST   /accounts                  create the hosting user ('provisioning_failed', no role)
//                                     and queue provision_account on the chosen host:
//                                     202 {user_id, job_id}
//   GET    /accounts                  every user with its account (null members without one),
//                                     newest first, 500 a page: 200 {items, next_cursor}; the
//                                     next page is asked with ?cursor=<next_cursor>
//   GET    /accounts/{id}             one user with its account's suspension and overrides
//   PATCH  /accounts/{id}             package, quota overrides (null removes one), over-quota
//                                     action and status: 204; a limit change queues
//                                     account_apply_limits, a status change account_suspend
//   DELETE /accounts/{id}             queue delete_account: 202 {job_id}; a deletion pending or
//                                     running is answered again, a failed one can be retried
//   POST   /accounts/{id}/suspend     queue account_suspend: 202 {job_id}
//   POST   /accounts/{id}/unsuspend   queue the lift: 202 {job_id}
// Scopes: accounts.read for the reads, accounts.write for the rest. Each enqueuing request
// appends its audit row, carrying the job's correlation id, before the job is queued.
#include "common/result.hpp"
#include "daemon/app_state.hpp"
#include "daemon/error.hpp"
#include "http/router.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/uuid/uuid.hpp>

namespace halvenord::routes::admin::accounts {

// The largest quota overrides an account may be given.
inline constexpr std::int64_t max_disk_bytes_override = 10995116277760;  // 10 TiB
inline constexpr std::int64_t max_inode_count_override = 100000000;

// The id of the hosting account of user `user_id`: NotFound without one, Db "select account: {}".
boost::asio::awaitable<hv::Result<boost::uuids::uuid, ApiError>> account_for_user(AppState state,
                                                                                  boost::uuids::uuid user_id);

http::Router routes(AppState state);

}  // namespace halvenord::routes::admin::accounts
