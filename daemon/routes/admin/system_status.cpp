/*
 * Builds the server status document from two sources. Disk, memory, swap, loads and four services
 * come from a snapshot that the status cache gets through the local helper; PostgreSQL is probed
 * directly by the daemon. A failed snapshot ends the request with its error, while a failed probe
 * only turns the postgres entry to "down".
 */
#include "daemon/platform.hpp"
#include "daemon/routes/admin/system.hpp"
#include "daemon/routes/frame.hpp"
#include "helper_client/protocol.hpp"
#include "pg/pool.hpp"

#include <cmath>

namespace halvenord::routes::admin::system_status {

namespace {

using boost::json::object;

// JSON has no NaN or infinity, so a figure that is not finite is sent as null and the document
// stays valid.
boost::json::value number(double v) { return std::isfinite(v) ? boost::json::value(v) : boost::json::value(nullptr); }

// PostgreSQL as the daemon sees it, asked afresh on every request.
asio::awaitable<bool> postgres_up(AppState state) {
  // A connection that cannot be had counts as down whatever the cause, so the probe yields a bool
  // and never an error.
  auto conn = co_await state.db->acquire();
  if (!conn) co_return false;
  auto one = co_await conn->query("SELECT 1");
  co_return one.has_value();
}

asio::awaitable<http::Response> get(const AppState& state, http::Request req) {
  auto call = co_await frame(req, state, {.scope = "admin.read"});
  if (!call) co_return std::move(call).error();
  auto snapshot = co_await state.status_cache->snapshot(state.helper);
  if (!snapshot) co_return problem(std::move(snapshot).error());
  const bool postgres = co_await postgres_up(state);

  const StatusSnapshot& s = *snapshot;
  object services;
  services["nginx"] = hc::wire_name(s.nginx);
  services["php_fpm"] = hc::wire_name(s.php_fpm);
  services["mariadb"] = hc::wire_name(s.mariadb);
  services["powerdns"] = hc::wire_name(s.powerdns);
  services["postgres"] = postgres ? "up" : "down";
  object answer;
  answer["disk_pct_free"] = number(s.disk_pct_free);
  answer["mem_pct_used"] = number(s.mem_pct_used);
  answer["swap_pct_used"] = number(s.swap_pct_used);
  answer["load_1"] = number(s.load_1);
  answer["load_5"] = number(s.load_5);
  answer["load_15"] = number(s.load_15);
  answer["services"] = std::move(services);
  co_return json(200, answer);
}

}  // namespace

http::Router routes(AppState state) {
  http::Router r;
  r.get("/system/status", bind(state, &get));
  return r;
}

}  // namespace halvenord::routes::admin::system_status
