#include "daemon/routes/user/sites/analytics.hpp"

#include "common/json.hpp"
#include "daemon/routes/columns.hpp"
#include "daemon/routes/frame.hpp"
#include "daemon/routes/user/extract.hpp"
#include "pg/pool.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace halvenord::routes::user::sites::analytics {

namespace {

namespace asio = boost::asio;
using boost::json::object;

constexpr std::int64_t default_days = 30;
constexpr std::int64_t most_days = 365;

// ?days=: how many days back (clamped to 1..most_days; default_days when absent).
struct DaysQuery {
  std::optional<std::int64_t> days;
  static Taken<DaysQuery> from_request(const http::Request& req) {
    auto days = query_i64(req, "days");
    if (!days) return std::unexpected(std::move(days).error());
    return DaysQuery{*days};
  }
};

constexpr std::string_view rows_sql =
    "SELECT to_char(day, 'YYYY-MM-DD'), hits, unique_ips, status_2xx, status_3xx, status_4xx, status_5xx, "
    "top_paths::text, top_errors::text FROM site_analytics WHERE site_id = $1 AND day >= CURRENT_DATE - $2::integer "
    "ORDER BY day ASC";

hv::Result<boost::json::value, ApiError> json_column(const pg::Row& row, int i) {
  const auto text = HV_TRY(column<std::string>(row, i));
  auto value = hv::json::parse(text);
  if (!value) return std::unexpected(ApiError::db("stored JSON does not parse"));
  return std::move(*value);
}

struct Totals {
  std::int64_t hits = 0;
  std::int64_t unique_ips = 0;
  std::int64_t errors = 0;  // 4xx and 5xx
  std::optional<std::string> busiest_day;
  std::int64_t busiest_hits = 0;
};

hv::Result<object, ApiError> daily_of(const pg::Row& row, Totals& t) {
  object d;
  const auto day = HV_TRY(column<std::string>(row, 0));
  const auto hits = HV_TRY(column<std::int64_t>(row, 1));
  const auto unique_ips = HV_TRY(column<std::int64_t>(row, 2));
  const auto s4 = HV_TRY(column<std::int64_t>(row, 5));
  const auto s5 = HV_TRY(column<std::int64_t>(row, 6));
  d["day"] = day;
  d["hits"] = hits;
  d["status_2xx"] = HV_TRY(column<std::int64_t>(row, 3));
  d["status_3xx"] = HV_TRY(column<std::int64_t>(row, 4));
  d["status_4xx"] = s4;
  d["status_5xx"] = s5;
  d["top_errors"] = HV_TRY(json_column(row, 8));
  d["top_paths"] = HV_TRY(json_column(row, 7));
  d["unique_ips"] = unique_ips;
  t.hits += hits;
  t.unique_ips += unique_ips;
  t.errors += s4 + s5;
  if (!t.busiest_day || hits > t.busiest_hits) {
    t.busiest_day = day;
    t.busiest_hits = hits;
  }
  return d;
}

asio::awaitable<http::Response> site_analytics(const AppState& state, http::Request req) {
  auto call = co_await routes::frame<NoBody, DaysQuery>(req, state, {.scope = "sites.read", .path_id = "id"});
  if (!call) co_return std::move(call).error();
  auto site = co_await owned_site(state, call->caller, call->id);
  if (!site) co_return std::move(site).error();
  const auto window =
      static_cast<std::int32_t>(std::clamp(call->query.days.value_or(default_days), std::int64_t{1}, most_days));

  auto conn = co_await state.db->acquire();
  if (!conn) co_return db_problem(conn.error());
  auto rows = co_await conn->query(rows_sql, site->id, window);
  if (!rows) co_return db_problem(rows.error());
  Totals totals;
  boost::json::array daily;
  for (const auto& row : *rows) {
    auto d = daily_of(row, totals);
    if (!d) co_return problem(std::move(d).error());
    daily.emplace_back(std::move(*d));
  }
  object summary;
  summary["busiest_day"] = totals.busiest_day ? boost::json::value(*totals.busiest_day) : boost::json::value(nullptr);
  summary["error_rate"] =
      totals.hits > 0 ? static_cast<double>(totals.errors) / static_cast<double>(totals.hits) * 100.0 : 0.0;
  summary["total_hits"] = totals.hits;
  summary["total_unique_ips_approx"] = totals.unique_ips;
  object answer;
  answer["daily"] = std::move(daily);
  answer["summary"] = std::move(summary);
  co_return json(200, answer);
}

}  // namespace

http::Router routes(AppState state) {
  http::Router r;
  r.get("/sites/{id}/analytics", bind(state, &site_analytics));
  return r;
}

}  // namespace halvenord::routes::user::sites::analytics
