/*
 * Turns an account's daily usage rows into two answers: the totals against the limits
 * (usage_summary) and the day list behind a site (site_metrics). Both read the rows through
 * usage_rows and reduce them with current_of, which relies on their ascending order to find the
 * newest day. The window of rows follows the database's date, while the month start follows the
 * application clock. The shared helpers report failures as ApiError, and the handler turns them
 * into a response.
 */
#include "daemon/routes/user/metrics.hpp"

#include "daemon/authz.hpp"
#include "daemon/routes/frame.hpp"
#include "daemon/routes/user/extract.hpp"
#include "pg/pool.hpp"
#include "pg/struct_rows.hpp"

#include <boost/describe/class.hpp>
#include <boost/json/array.hpp>
#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace halvenord::routes::user::metrics {

namespace {

using boost::json::object;
using boost::uuids::uuid;

// COALESCE falls back to the package on NULL alone, so an override of 0 is a limit of 0 and not
// "unset".
constexpr std::string_view limits_sql =
    "SELECT a.id, COALESCE(a.disk_bytes_override, p.disk_bytes), COALESCE(a.inode_count_override, p.inode_count), "
    "p.max_sites, p.max_dbs FROM hosting_accounts a JOIN packages p ON p.id = a.package_id WHERE a.user_id = $1";
// The start day is included: 30 days on 2024-03-31 begin at 2024-03-01. The day leaves as
// fixed-width text, which current_of can compare as a string.
constexpr std::string_view usage_sql =
    "SELECT to_char(day, 'YYYY-MM-DD'), disk_bytes, inode_count, bandwidth_bytes FROM account_usage "
    "WHERE account_id = $1 AND day >= CURRENT_DATE - $2::integer ORDER BY day ASC";
constexpr std::string_view counts_sql =
    "SELECT (SELECT COUNT(*) FROM sites WHERE account_id = $1), (SELECT COUNT(*) FROM mariadb_dbs WHERE account_id = $1)";

struct UsageRow {
  std::string day;
  std::int64_t disk_bytes = 0;
  std::int64_t inode_count = 0;
  std::int64_t bandwidth_bytes = 0;
};
BOOST_DESCRIBE_STRUCT(UsageRow, (), (day, disk_bytes, inode_count, bandwidth_bytes))

// The account and its limits (an override, else the package's).
struct LimitsRow {
  uuid account_id{};
  std::int64_t disk_limit = 0;
  std::int64_t inode_limit = 0;
  std::int32_t sites_limit = 0;
  std::int32_t dbs_limit = 0;
};
// The members follow the column order of limits_sql, whose column names differ (a.id fills
// account_id); keep both lists in step when a column is added.
BOOST_DESCRIBE_STRUCT(LimitsRow, (), (account_id, disk_limit, inode_limit, sites_limit, dbs_limit))

struct CountsRow {
  std::int64_t sites_used = 0;
  std::int64_t dbs_used = 0;
};
BOOST_DESCRIBE_STRUCT(CountsRow, (), (sites_used, dbs_used))

// The daily rows of the account from `days` days before the database's date, oldest first.
asio::awaitable<hv::Result<std::vector<UsageRow>, ApiError>> usage_rows(pg::Conn& conn, uuid account_id,
                                                                       std::int32_t days) {
  auto rows = co_await conn.query(usage_sql, account_id, days);
  if (!rows) co_return std::unexpected(db_error({}, rows.error()));
  auto read = pg::all_as<UsageRow>(*rows);
  if (!read) co_return std::unexpected(db_error({}, read.error()));
  co_return std::move(*read);
}

// "YYYY-MM-01" of the clock's current UTC month.
std::string month_start(const AppState& state) {
  // Flooring to whole days gives the UTC date, from which year and month are taken; 2024-03-17
  // yields "2024-03-01".
  const auto today = std::chrono::floor<std::chrono::days>(state.clock->now());
  const std::chrono::year_month_day ymd{today};
  return fmt::format("{:04}-{:02}-01", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()));
}

// Disk and inodes of the newest row (0 without one) and the month's bandwidth so far.
struct Current {
  std::int64_t disk = 0;
  std::int64_t inodes = 0;
  std::int64_t bandwidth_mtd = 0;
};
// Expects rows in ascending day order, because the newest is taken from the back. The month test
// compares text, which agrees with date order as both sides are zero-padded YYYY-MM-DD: with
// "2024-03-01", a row of "2024-02-29" is left out and one of "2024-03-01" is counted.
Current current_of(const std::vector<UsageRow>& rows, const std::string& month_first) {
  Current c;
  if (!rows.empty()) {
    c.disk = rows.back().disk_bytes;
    c.inodes = rows.back().inode_count;
  }
  for (const auto& r : rows)
    if (r.day >= month_first) c.bandwidth_mtd += r.bandwidth_bytes;
  return c;
}

// ---- GET /metrics/site/{id} ----

asio::awaitable<http::Response> site_metrics(const AppState& state, http::Request req) {
  auto call = co_await routes::frame(req, state, {.scope = "sites.read", .path_id = "id"});
  if (!call) co_return std::move(call).error();
  // Resolves the site for this caller first; the usage is then read by the site's account, so two
  // sites of one account get the same figures.
  auto site = co_await owned_site(state, call->caller, call->id);
  if (!site) co_return std::move(site).error();
  auto conn = co_await state.db->acquire();
  if (!conn) co_return db_problem(conn.error());
  auto rows = co_await usage_rows(*conn, site->account_id, 30);
  if (!rows) co_return problem(std::move(rows).error());
  const Current c = current_of(*rows, month_start(state));

  boost::json::array daily;
  for (const auto& r : *rows) {
    object d;
    d["bandwidth_bytes"] = r.bandwidth_bytes;
    d["day"] = r.day;
    d["disk_bytes"] = r.disk_bytes;
    d["inode_count"] = r.inode_count;
    daily.emplace_back(std::move(d));
  }
  object current;
  current["bandwidth_mtd_bytes"] = c.bandwidth_mtd;
  current["disk_used"] = c.disk;
  current["inode_used"] = c.inodes;
  object answer;
  answer["current"] = std::move(current);
  answer["daily"] = std::move(daily);
  co_return json(200, answer);
}

}  // namespace

asio::awaitable<hv::Result<object, ApiError>> usage_summary(AppState state, uuid user_id) {
  auto conn = co_await state.db->acquire();
  if (!conn) co_return std::unexpected(db_error({}, conn.error()));
  auto limits = co_await conn->query_opt(limits_sql, user_id);
  if (!limits) co_return std::unexpected(db_error({}, limits.error()));
  // A failed query and an empty result are told apart: the outer value is the query's outcome, the
  // inner one is empty when the user has no account.
  if (!*limits) co_return std::unexpected(ApiError::not_found());
  auto read_limits = pg::as<LimitsRow>(**limits);
  if (!read_limits) co_return std::unexpected(db_error({}, read_limits.error()));
  const auto [account_id, disk_limit, inode_limit, sites_limit, dbs_limit] = *read_limits;

  // Forty days cover the longest month: on the 31st, the first lies 30 days back, which leaves 10
  // days of slack should the database's date and the application clock differ.
  auto rows = co_await usage_rows(*conn, account_id, 40);
  if (!rows) co_return std::unexpected(std::move(rows).error());
  const Current c = current_of(*rows, month_start(state));

  // Two scalar subqueries make exactly one row, also for an account without sites or databases (0
  // and 0), hence query_one.
  auto counts = co_await conn->query_one(counts_sql, account_id);
  if (!counts) co_return std::unexpected(db_error({}, counts.error()));
  auto used = pg::as<CountsRow>(*counts);
  if (!used) co_return std::unexpected(db_error({}, used.error()));

  object answer;
  answer["bandwidth_mtd_bytes"] = c.bandwidth_mtd;
  answer["dbs_limit"] = dbs_limit;
  answer["dbs_used"] = used->dbs_used;
  answer["disk_limit_bytes"] = disk_limit;
  answer["disk_used_bytes"] = c.disk;
  answer["inode_limit"] = inode_limit;
  answer["inode_used"] = c.inodes;
  answer["sites_limit"] = sites_limit;
  answer["sites_used"] = used->sites_used;
  co_return answer;
}

http::Router routes(AppState state) {
  http::Router r;
  r.get("/metrics/site/{id}", bind(state, &site_metrics));
  return r;
}

}  // namespace halvenord::routes::user::metrics
