/*
 * Turns one round of pings into host statuses: it collects the outcomes of all pings, then writes
 * them one row at a time.
 */
#include "daemon/jobs/host_probe.hpp"

#include "common/log.hpp"
#include "daemon/ids.hpp"
#include "helper_client/host_router.hpp"
#include "pg/pool.hpp"

namespace halvenord::jobs {
namespace {

constexpr std::string_view log_target = "halvenord::scheduler";

// 'reachable' is in the guard so that a host that keeps answering gets a fresh last_seen_at.
constexpr std::string_view reachable_sql = "UPDATE hosts SET status = 'reachable', last_seen_at = $1 WHERE id = $2 AND status IN ('pending', 'reachable', 'unreachable')";
constexpr std::string_view unreachable_sql =
    "UPDATE hosts SET status = 'unreachable' WHERE id = $1 AND status IN ('pending', 'reachable')";

}  // namespace

boost::asio::awaitable<void> host_probe(AppState state) {
  // Taken before the pings, so last_seen_at is never later than the reply it stands for.
  const hv::TimePoint started = state.clock->now();
  // Without a router nothing is pinged and the stored statuses stay as they are.
  if (!state.host_router) co_return;
  auto outcomes = co_await state.host_router->ping_all();
  for (const auto& [host_id, outcome] : outcomes) {
    if (!outcome) {
      const std::string id = ids::to_string(host_id);
      hv::log::warn(log_target, "host probe failed", {{"host_id", id.c_str()}, {"error", outcome.error().c_str()}});
    }
    // Each update on a connection of its own; a failure leaves the row for a later run.
    auto conn = co_await state.db->acquire();
    if (!conn) continue;
    if (outcome) {
      (void)co_await conn->execute(reachable_sql, started, host_id);
    } else {
      (void)co_await conn->execute(unreachable_sql, host_id);
    }
  }
}

}  // namespace halvenord::jobs
