/*
 * Supports routes that change an account's databases through the helper: it holds the account for
 * a removal, turns a failed call into the route's error, and writes the rows with their audit row
 * in one transaction. Failures are returned as values the route can answer with.
 */
#include "daemon/routes/user/db_calls.hpp"

#include "daemon/audit.hpp"
#include "daemon/routes/audited.hpp"
#include "daemon/routes/extract.hpp"
#include "helper_client/client.hpp"
#include "helper_client/refusal.hpp"
#include "pg/pool.hpp"

#include <string>
#include <utility>

namespace halvenord::routes::user::db_calls {

boost::asio::awaitable<hv::Result<databases::KeysHeld, http::Response>> hold_account(const AppState& state,
                                                                                    boost::uuids::uuid account_id) {
  // Two layers: an error is a database failure, an empty value means another change holds the
  // account.
  auto held = co_await databases::hold_account(*state.db, account_id);
  if (!held) co_return std::unexpected(db_problem(held.error()));
  if (!*held) co_return std::unexpected(problem(ApiError::conflict(std::string(databases::account_busy))));
  co_return std::move(**held);
}

namespace asio = boost::asio;

ApiError failure(const helper_client::CallError& error, std::string_view failed) {
  if (error.code() == helper_client::refusal::service_unreachable)
    return ApiError::unavailable("the database server is unavailable", 5);
  // The pattern is known only at run time, so it must be a valid format string: "helper: {}" with
  // "timeout" gives "helper: timeout".
  return ApiError::internal(fmt::format(fmt::runtime(failed), error.text()));
}

boost::json::object ok() {
  boost::json::object o;
  o["ok"] = true;
  return o;
}

// `context` is a view, so its text must live until the awaited call ends.
asio::awaitable<hv::Result<void, ApiError>> write_audited(AppState state, std::string_view context, RowChange change,
                                                          audit::Entry row) {
  auto conn = co_await state.db->acquire();
  if (!conn) co_return std::unexpected(ApiError::db(std::string(context) + conn.error().message()));
  auto tx = co_await conn->transaction();
  if (!tx) co_return std::unexpected(ApiError::db(std::string(context) + tx.error().message()));
  // A failed change returns before the commit, leaving neither rows nor audit row.
  if (auto changed = co_await change(*tx); !changed) co_return std::unexpected(std::move(changed).error());
  co_return co_await commit_audited(*tx, std::move(state), std::move(row));
}

}  // namespace halvenord::routes::user::db_calls
