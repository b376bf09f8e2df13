// GET /me/backups/config, /me/backups/runs, /me/backups/snapshots and the answer writers.
#include "daemon/routes/user/me/backups/backups.hpp"

#include "daemon/authz.hpp"
#include "daemon/config.hpp"
#include "daemon/ids.hpp"
#include "daemon/routes/frame.hpp"
#include "daemon/routes/user/scopes.hpp"
#include "pg/pool.hpp"
#include "pg/struct_rows.hpp"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <chrono>
#include <utility>

namespace halvenord::routes::user::backups {

namespace {

using boost::json::array;
using boost::json::object;

// The columns stand in the member order of BackupsConfigRow; change the two together.
constexpr std::string_view config_sql = "SELECT id, account_id, destination_kind, destination_url, schedule, retention_daily, retention_weekly, retention_monthly, last_succeeded_at FROM backups_config WHERE account_id = $1";
// The columns follow BackupsRunRow. Sorting comes before the limit, so when there are more than
// 100 runs it is the oldest that drop out.
constexpr std::string_view runs_sql = "SELECT id, account_id, started_at, finished_at, status, snapshot_id, bytes_written FROM backups_runs WHERE account_id = $1 ORDER BY started_at DESC LIMIT 100";

// Compact JSON of any value, as application/json.
http::Response json_value(const boost::json::value& v) {
  // In the order the members were set, not sorted.
  return http::Response::json(200, boost::json::serialize(v));
}

// An absent time is written as an explicit null, so the member is present in every answer. Both
// branches are built as JSON values because the conditional needs one type.
boost::json::value time_or_null(const std::optional<hv::TimePoint>& t) {
  return t ? boost::json::value(timestamp_json(*t)) : boost::json::value(nullptr);
}

array strings(const std::vector<std::string>& v) {
  array out;
  for (const auto& s : v) out.emplace_back(s);
  return out;
}

// The caller and the caller's account, or the answer that refuses them.
asio::awaitable<Taken<authz::OwnedAccount>> own_account(const http::Request& req, const AppState& state) {
  // The request has to pass frame before the account is looked up, since the lookup needs the
  // caller's user id.
  auto call = co_await frame(req, state, scopes::route_of(req));
  if (!call) co_return std::unexpected(std::move(call).error());
  auto account = co_await authz::own_account(*state.db, call->caller.user_id);
  // The lookup fails with an ApiError while frame fails with a finished response. Turning the
  // former into a response here lets the handlers return either one unchanged.
  if (!account) co_return std::unexpected(problem(std::move(account).error()));
  co_return std::move(*account);
}

// The account id comes from the caller's account and not from the request, so no parameter can
// select another account. The two handlers below follow the same pattern.
asio::awaitable<http::Response> get_config(const AppState& state, http::Request req) {
  auto account = co_await own_account(req, state);
  if (!account) co_return std::move(account).error();
  // The result goes to the writer unopened: config_response handles the error as well as the row.
  co_return config_response(co_await detail::read_config(*state.db, account->id));
}

asio::awaitable<http::Response> list_runs(const AppState& state, http::Request req) {
  auto account = co_await own_account(req, state);
  if (!account) co_return std::move(account).error();
  co_return runs_response(co_await detail::read_runs(*state.db, account->id));
}

asio::awaitable<http::Response> list_snapshots(const AppState& state, http::Request req) {
  auto account = co_await own_account(req, state);
  if (!account) co_return std::move(account).error();
  // Shares the administrator's snapshot listing, narrowed to the caller's account by the id passed
  // here.
  co_return snapshots_response(co_await admin::backups::list_snapshots(state, account->id));
}

}  // namespace

// The three database failures carry the same context text, whether acquiring the connection,
// running the statement or reading the row went wrong.
asio::awaitable<hv::Result<BackupsConfigRow, ApiError>> detail::read_config(pg::Pool pool, Uuid account_id) {
  constexpr std::string_view ctx = "select backups_config: ";
  auto conn = co_await pool.acquire();
  if (!conn) co_return std::unexpected(db_error(ctx, conn.error()));
  auto found = co_await conn->query_opt(config_sql, account_id);
  if (!found) co_return std::unexpected(db_error(ctx, found.error()));
  // The result has two layers: the outer one is a failed query, handled above, and the inner one
  // is empty when no row matched. Only the second is a 404, and the double dereference below
  // relies on both checks.
  if (!*found) co_return std::unexpected(ApiError::not_found());
  auto config = pg::as<BackupsConfigRow>(**found);
  if (!config) co_return std::unexpected(db_error(ctx, config.error()));
  co_return std::move(*config);
}

// An account without runs gives an empty vector and not an error, so the client receives an empty
// array with 200, unlike read_config, where a missing row is a 404.
asio::awaitable<hv::Result<std::vector<BackupsRunRow>, ApiError>> detail::read_runs(pg::Pool pool, Uuid account_id) {
  constexpr std::string_view ctx = "select backups_runs: ";
  auto conn = co_await pool.acquire();
  if (!conn) co_return std::unexpected(db_error(ctx, conn.error()));
  auto rows = co_await conn->query(runs_sql, account_id);
  if (!rows) co_return std::unexpected(db_error(ctx, rows.error()));
  auto runs = pg::all_as<BackupsRunRow>(*rows);
  if (!runs) co_return std::unexpected(db_error(ctx, runs.error()));
  co_return std::move(*runs);
}

http::Router detail::read_routes(AppState state) {
  http::Router r;
  r.get("/me/backups/config", bind(state, &get_config));
  r.get("/me/backups/runs", bind(state, &list_runs));
  r.get("/me/backups/snapshots", bind(state, &list_snapshots));
  return r;
}

// Joins the read, run and restore routes into the one router that callers mount; a new group of
// backup routes has to be merged here to be reachable.
http::Router routes(AppState state) {
  http::Router r = detail::read_routes(state);
  r.merge(detail::run_routes(state));
  r.merge(detail::restore_routes(state));
  return r;
}

boost::json::array timestamp_json(hv::TimePoint t) {
  using namespace std::chrono;
  // Floor rounds towards the past, so a time before 1970 still falls on its own day and the time
  // of day below is never negative.
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const auto year_start = sys_days{ymd.year() / January / 1};
  // The difference is 0 on the first of January, and days are counted from 1.
  const auto ordinal = (day - year_start).count() + 1;
  // Subseconds are held in microseconds here, hence the factor of 1000 below to reach nanoseconds.
  const hh_mm_ss<microseconds> tod{t - day};
  return array{static_cast<int>(ymd.year()),
               ordinal,
               tod.hours().count(),
               tod.minutes().count(),
               tod.seconds().count(),
               tod.subseconds().count() * 1000,
               0,
               0,
               0};
}

http::Response config_response(hv::Result<BackupsConfigRow, ApiError> row) {
  if (!row) return problem(std::move(row).error());
  boost::json::object o;
  o["id"] = ids::to_string(row->id);
  o["account_id"] = ids::to_string(row->account_id);
  o["destination_kind"] = row->destination_kind;
  // The stored URL may carry credentials, so it must not be written without this call.
  o["destination_url"] = config::redact_url(row->destination_url);
  o["schedule"] = row->schedule;
  o["retention_daily"] = row->retention_daily;
  o["retention_weekly"] = row->retention_weekly;
  o["retention_monthly"] = row->retention_monthly;
  o["last_succeeded_at"] = time_or_null(row->last_succeeded_at);
  // Members are written in the order they were set above, so moving an assignment changes the text
  // of the answer.
  return json_value(o);
}

http::Response runs_response(hv::Result<std::vector<BackupsRunRow>, ApiError> rows) {
  if (!rows) return problem(std::move(rows).error());
  array out;
  for (const auto& r : *rows) {
    boost::json::object o;
    o["id"] = ids::to_string(r.id);
    o["account_id"] = ids::to_string(r.account_id);
    o["started_at"] = timestamp_json(r.started_at);
    o["finished_at"] = time_or_null(r.finished_at);
    o["status"] = r.status;
    // A run without a snapshot id or a byte count shows null for it, which stays distinct from an
    // empty id or 0 bytes written.
    o["snapshot_id"] = r.snapshot_id ? boost::json::value(*r.snapshot_id) : boost::json::value(nullptr);
    o["bytes_written"] = r.bytes_written ? boost::json::value(*r.bytes_written) : boost::json::value(nullptr);
    out.push_back(std::move(o));
  }
  return json_value(out);
}

http::Response snapshots_response(hv::Result<std::vector<ResticSnapshot>, ApiError> snapshots) {
  if (!snapshots) return problem(std::move(snapshots).error());
  array out;
  for (const auto& s : *snapshots) {
    boost::json::object o;
    o["id"] = s.id;
    // The snapshot's time is passed on as it was read, not in the nine-integer form that the
    // config and the runs use.
    o["time"] = s.time;
    o["paths"] = strings(s.paths);
    o["tags"] = strings(s.tags);
    out.push_back(std::move(o));
  }
  return json_value(out);
}

}  // namespace halvenord::routes::user::backups
