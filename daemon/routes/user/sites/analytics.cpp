/*
 * Reports a site's daily traffic and a summary of it. The handler limits the requested number of
 * days, reads the rows oldest first, and passes them one by one through daily_of, which builds the
 * day's object and adds the row to a running Totals. The summary is computed from those totals
 * afterwards, so it covers exactly the days that are listed.
 */
#include "daemon/routes/user/sites/analytics.hpp"

#include "common/json.hpp"
#include "daemon/routes/frame.hpp"
#include "daemon/routes/rows.hpp"
#include "daemon/routes/user/extract.hpp"
#include "pg/pool.hpp"

#include <boost/describe/class.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace halvenord::routes::user::sites::analytics {

namespace {

using boost::json::object;

constexpr std::int64_t default_days = 30;
constexpr std::int64_t most_days = 365;

// ?days=: how many days back (clamped to 1..most_days; default_days when absent).
struct DaysQuery {
  std::optional<std::int64_t> days;
  // An absent parameter stays empty here and gets its default in the handler; a refusal from
  // query_i64 is handed on.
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

// A day's row, answered as it is but for the top lists, which are read as the text of their
// JSON.
struct DayRow {
  std::string day;
  std::int64_t hits = 0;
  std::int64_t unique_ips = 0;
  std::int64_t status_2xx = 0;
  std::int64_t status_3xx = 0;
  std::int64_t status_4xx = 0;
  std::int64_t status_5xx = 0;
  std::string top_paths;
  std::string top_errors;
};
BOOST_DESCRIBE_STRUCT(DayRow, (),
                      (day, hits, unique_ips, status_2xx, status_3xx, status_4xx, status_5xx, top_paths, top_errors))

hv::Result<boost::json::value, ApiError> stored_json(const std::string& text) {
  // The text comes from our own table, so a parse failure is reported as a database error and not
  // as wrong input. It ends the whole answer, not just the one day.
  auto value = hv::json::parse(text);
  if (!value) return std::unexpected(ApiError::db("stored JSON does not parse"));
  return std::move(*value);
}

struct Totals {
  std::int64_t hits = 0;
  // Sum of the daily counts: an address seen on three days counts three times, which is why the
  // answer calls the total approximate.
  std::int64_t unique_ips = 0;
  std::int64_t errors = 0;  // 4xx and 5xx
  std::optional<std::string> busiest_day;
  std::int64_t busiest_hits = 0;
};

// Must be called in day order, as the choice of the busiest day depends on it. HV_TRY returns
// early on bad JSON, before the totals are touched.
hv::Result<object, ApiError> daily_of(const DayRow& row, Totals& t) {
  // The conversion writes the two top lists as strings; the next steps replace them with the
  // parsed JSON under the same names.
  object d = hv::json::to_value(row).as_object();
  d["top_errors"] = HV_TRY(stored_json(row.top_errors));
  d["top_paths"] = HV_TRY(stored_json(row.top_paths));
  t.hits += row.hits;
  t.unique_ips += row.unique_ips;
  t.errors += row.status_4xx + row.status_5xx;
  // The strict comparison keeps the earliest of equal days: hits of 5, 9, 9 choose the second day.
  // The first row is taken even with 0 hits, so the day is missing only when there are no rows.
  if (!t.busiest_day || row.hits > t.busiest_hits) {
    t.busiest_day = row.day;
    t.busiest_hits = row.hits;
  }
  return d;
}

asio::awaitable<http::Response> site_analytics(const AppState& state, http::Request req) {
  auto call = co_await routes::frame<NoBody, DaysQuery>(req, state, {.scope = "sites.read", .path_id = "id"});
  if (!call) co_return std::move(call).error();
  auto site = co_await owned_site(state, call->caller, call->id);
  if (!site) co_return std::move(site).error();
  // Out-of-range values are moved to the nearest bound, not refused: 0 becomes 1 and 1000 becomes
  // 365. Clamping before the cast also ensures that the number fits 32 bits.
  const auto window =
      static_cast<std::int32_t>(std::clamp(call->query.days.value_or(default_days), std::int64_t{1}, most_days));

  auto rows = co_await query_all<DayRow>(state, rows_sql, site->id, window);
  if (!rows) co_return std::move(rows).error();
  Totals totals;
  boost::json::array daily;
  for (const auto& row : *rows) {
    auto d = daily_of(row, totals);
    if (!d) co_return problem(std::move(d).error());
    daily.emplace_back(std::move(*d));
  }
  object summary;
  summary["busiest_day"] = totals.busiest_day ? boost::json::value(*totals.busiest_day) : boost::json::value(nullptr);
  // With 200 hits, three 4xx and one 5xx the rate is 4 / 200 * 100 = 2.0. The test for 0 hits
  // avoids a division by zero, whose result JSON could not express.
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
