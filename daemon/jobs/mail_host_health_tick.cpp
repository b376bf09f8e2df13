/*
 * Finds mail hosts with many recent failures and queues one outgoing event for each. A tick counts
 * the failure events in outgoing_webhooks by the host id in their payload, then takes each host
 * over the threshold through guard, insert and mark. The timestamp in the hosts row carries state
 * from one tick to the next and keeps a failing host from being reported on every tick.
 */
#include "daemon/jobs/mail_host_health_tick.hpp"

#include "common/log.hpp"
#include "daemon/ids.hpp"
#include "daemon/jobs/webhook_dispatch.hpp"
#include "pg/pool.hpp"

#include <boost/json/object.hpp>
#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace halvenord::jobs {
namespace {

namespace asio = boost::asio;

constexpr std::string_view log_target = "halvenord::scheduler";
// Does not end in ".failed", so count_sql never counts these reports as failures.
constexpr std::string_view event = "mail.host.unreachable";
// Serves both as the counting period and as the silence after a report.
constexpr std::int64_t window_secs = 3600;

// Ten failures inside the window select a host, nine do not. Events without a host_id are left
// out.
constexpr std::string_view count_sql = "SELECT payload->>'host_id' AS host_id, COUNT(*)::BIGINT FROM outgoing_webhooks WHERE event_type LIKE 'mail.%.failed' AND created_at > $1 AND payload->>'host_id' IS NOT NULL GROUP BY payload->>'host_id' HAVING COUNT(*) >= 10";
constexpr std::string_view guard_sql = "SELECT host_unreachable_emitted_at FROM hosts WHERE id = $1";
constexpr std::string_view mark_sql = "UPDATE hosts SET host_unreachable_emitted_at = $1 WHERE id = $2";

struct Failing {
  std::string host_text;
  std::int64_t count = 0;
};

}  // namespace

asio::awaitable<hv::Result<void, DaemonError>> mail_host_health_tick(AppState state) {
  // One clock reading gives both the window and the mark written below, so they agree throughout
  // the tick.
  const hv::TimePoint now = state.clock->now();
  const hv::TimePoint window_start = now - std::chrono::seconds(window_secs);
  std::vector<Failing> failing;
  {
    auto select_error = [](const pg::Error& e) { return DaemonError::db(fmt::format("mail_host_health_tick select: {}", e.message())); };
    auto conn = co_await state.db->acquire();
    if (!conn) co_return std::unexpected(select_error(conn.error()));
    auto rows = co_await conn->query(count_sql, window_start);
    if (!rows) co_return std::unexpected(select_error(rows.error()));
    // The list is complete before anything is queued: a row that cannot be read ends the tick with
    // no event sent.
    for (const auto& r : *rows) {
      auto host = r.get<std::string>(0);
      auto count = r.get<std::int64_t>(1);
      if (!host) co_return std::unexpected(select_error(host.error()));
      if (!count) co_return std::unexpected(select_error(count.error()));
      failing.push_back({std::move(*host), *count});
    }
  }
  for (const auto& group : failing) {
    // The id comes from payload JSON, so it may not be a UUID; such a group is skipped and the
    // others go on.
    const auto host_id = ids::parse_uuid(group.host_text);
    if (!host_id) {
      hv::log::warn(log_target, "invalid host_id in webhook payload",
                    {{"host_id", group.host_text.c_str()}, {"error", "not a UUID"}});
      continue;
    }
    const std::string id = ids::to_string(*host_id);
    auto conn = co_await state.db->acquire();
    // A failure up to the guard ends the whole tick, while a failed insert or mark is only logged.
    auto guard_error = [](const pg::Error& e) { return DaemonError::db(fmt::format("select host emit ts: {}", e.message())); };
    if (!conn) co_return std::unexpected(guard_error(conn.error()));
    auto guard = co_await conn->query_opt(guard_sql, *host_id);
    if (!guard) co_return std::unexpected(guard_error(guard.error()));
    if (*guard) {
      // NULL means never reported. With now at 12:00, a mark of 11:20 skips the host; from 12:20
      // it may be reported again.
      auto emitted = (**guard).get<std::optional<hv::TimePoint>>(0);
      if (!emitted) co_return std::unexpected(guard_error(emitted.error()));
      // Reported within the window: not again before it has passed.
      if (*emitted && **emitted > window_start) continue;
    }
    boost::json::object payload;
    payload["failure_count"] = group.count;
    payload["host_id"] = id;
    payload["window_secs"] = window_secs;
    auto inserted = co_await conn->execute(kinds::webhook_dispatch::enqueue_sql, boost::json::value(std::move(payload)),
                                           std::string(event));
    if (!inserted) {
      hv::log::warn(log_target, "mail.host.unreachable webhook insert failed",
                    {{"error", inserted.error().message().c_str()}, {"host_id", id.c_str()}});
      continue;
    }
    // Marked only after the insert succeeded, so a failed insert leaves the host due at the next
    // tick.
    auto marked = co_await conn->execute(mark_sql, now, *host_id);
    if (!marked) {
      hv::log::warn(log_target, "update host_unreachable_emitted_at failed",
                    {{"error", marked.error().message().c_str()}, {"host_id", id.c_str()}});
    }
  }
  co_return hv::Result<void, DaemonError>{};
}

// Logs the tick's error instead of returning it, so the caller has no result to check.
asio::awaitable<void> mail_host_health_tick_task(AppState state) {
  auto done = co_await mail_host_health_tick(std::move(state));
  if (!done) hv::log::error(log_target, "mail_host_health_tick failed", {{"error", done.error().to_string().c_str()}});
}

}  // namespace halvenord::jobs
