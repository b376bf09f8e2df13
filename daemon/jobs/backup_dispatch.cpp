/*
 * Queues backup jobs for the configurations that have fallen due and moves their due times on. A
 * run fixes one time bound, lists the due rows without locking them, then takes each in its own
 * transaction: lock and recheck, look for live work on the account, enqueue, advance, commit. The
 * same bound serves the listing, the recheck and the advance, so the three agree on what is due.
 * The small time functions hold the schedule arithmetic and touch no state.
 */
#include "daemon/jobs/backup_dispatch.hpp"

#include "common/log.hpp"
#include "daemon/ids.hpp"
#include "daemon/jobs/queue.hpp"
#include "daemon/scheduler.hpp"
#include "pg/pool.hpp"

#include <boost/json/object.hpp>
#include <boost/uuid/uuid.hpp>
#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <vector>

namespace halvenord::jobs {
namespace {

namespace asio = boost::asio;

constexpr std::string_view log_target = "halvenord::scheduler";

// The h.id IS NULL test keeps accounts without a host: the LEFT JOIN gives them a NULL status, and
// NULL != 'unreachable' is not true in SQL, so the status test alone would drop them.
constexpr std::string_view due_sql =
    "SELECT bc.id, bc.account_id FROM backups_config bc JOIN hosting_accounts ha ON ha.id = bc.account_id LEFT JOIN "
    "hosts h ON h.id = ha.host_id WHERE bc.account_id IS NOT NULL AND bc.next_due_at IS NOT NULL AND bc.next_due_at "
    "<= $1 AND (h.id IS NULL OR h.status != 'unreachable')";
// The row, locked for this run, while it is still due (an overlapping run may have advanced it).
constexpr std::string_view lock_sql =
    "SELECT schedule, next_due_at FROM backups_config WHERE id = $1 AND next_due_at IS NOT NULL AND next_due_at <= $2 FOR UPDATE "
    "SKIP LOCKED";
constexpr std::string_view live_sql = "SELECT id FROM jobs WHERE kind IN ('backup_run','restore_run') AND payload->>'account_id' = $1 AND status IN ('pending','running')";
constexpr std::string_view advance_sql = "UPDATE backups_config SET next_due_at = $1 WHERE id = $2";

struct Due {
  Uuid id;
  Uuid account_id;
};

DaemonError dedup_error(const pg::Error& e) { return DaemonError::db(fmt::format("backup_dispatch dedup: {}", e.message())); }

void log_enqueue_failed(const std::string& error, const std::string& account) {
  hv::log::error(log_target, "enqueue backup_run failed", {{"error", error.c_str()}, {"account_id", account.c_str()}});
}

}  // namespace

// With an instant of 10:05:00, a reading of 10:05:03 gives 10:05:00, while a clock reading
// 10:04:59 gives 10:04:59, so the bound is never ahead of the clock.
hv::TimePoint dispatch_bound(const scheduler::ScheduledRun* run, hv::TimePoint reading) {
  return run && run->instant <= reading ? run->instant : reading;
}

hv::TimePoint next_due_after(hv::TimePoint due, std::chrono::seconds period, hv::TimePoint now) {
  const auto step = std::chrono::duration_cast<std::chrono::microseconds>(period);
  // Guards the division below against a zero step.
  if (step <= std::chrono::microseconds::zero()) return now;
  // Division truncates toward zero, so a due time 13 h ahead with a 12 h step would give -1 + 1 =
  // 0 periods below; this branch keeps the advance at one period or more.
  if (now < due) return due + step;
  // Due Monday 10:00, every 12 h, now Tuesday 23:00: 37 h / 12 h is 3, plus 1 is 4, so the result
  // is Wednesday 10:00. When now equals due the result is one step later, never due itself.
  return due + step * ((now - due) / step + 1);
}

std::chrono::seconds backup_period(std::string_view schedule) {
  if (schedule == "twice_daily") return std::chrono::seconds(43200);
  if (schedule == "weekly") return std::chrono::seconds(604800);
  return std::chrono::seconds(86400);
}

std::chrono::seconds backup_phase(const boost::uuids::uuid& config_id, std::chrono::seconds period) {
  if (period <= std::chrono::seconds::zero()) return std::chrono::seconds::zero();
  std::uint64_t bits = 0;
  // Reads the first eight bytes as a big-endian number, so the phase is the same on every machine.
  // A value of 100000 with a daily period leaves 13600 s, an offset of 03:46:40.
  for (std::size_t i = 0; i < 8; ++i) bits = (bits << 8) | config_id.data[i];
  return std::chrono::seconds(static_cast<std::int64_t>(bits % static_cast<std::uint64_t>(period.count())));
}

asio::awaitable<hv::Result<void, DaemonError>> backup_dispatch(AppState state) {
  const hv::TimePoint now = dispatch_bound(state.scheduled_run.get(), state.clock->now());
  std::vector<Due> due;
  {
    auto select_error = [](const pg::Error& e) { return DaemonError::db(fmt::format("backup_dispatch select: {}", e.message())); };
    auto conn = co_await state.db->acquire();
    if (!conn) co_return std::unexpected(select_error(conn.error()));
    auto rows = co_await conn->query(due_sql, now);
    if (!rows) co_return std::unexpected(select_error(rows.error()));
    due.reserve(rows->size());
    for (const auto& r : *rows) {
      auto id = r.get<Uuid>(0);
      auto account = r.get<Uuid>(1);
      if (!id) co_return std::unexpected(select_error(id.error()));
      if (!account) co_return std::unexpected(select_error(account.error()));
      due.push_back({*id, *account});
    }
  }
  for (const auto& config : due) {
    const std::string account = ids::to_string(config.account_id);
    auto conn = co_await state.db->acquire();
    if (!conn) co_return std::unexpected(dedup_error(conn.error()));
    auto tx = co_await conn->transaction();
    if (!tx) co_return std::unexpected(dedup_error(tx.error()));
    // The listing took no locks, so the row is tested again here against the same bound; no row
    // means there is nothing left to do for it.
    auto locked = co_await tx->query_opt(lock_sql, config.id, now);
    if (!locked) co_return std::unexpected(dedup_error(locked.error()));
    // Taken by an overlapping run, or no longer due.
    if (!*locked) continue;
    auto schedule = (**locked).get<std::string>(0);
    // A schedule that cannot be read falls to the daily default, whereas an unreadable next_due_at
    // ends the run, because the advance starts from it.
    const std::chrono::seconds period = backup_period(schedule ? std::string_view(*schedule) : std::string_view());
    auto was_due = (**locked).get<hv::TimePoint>(1);
    if (!was_due) co_return std::unexpected(dedup_error(was_due.error()));
    auto live = co_await tx->query_opt(live_sql, account);
    if (!live) co_return std::unexpected(dedup_error(live.error()));
    // A backup or a restore of the account is under way: due again at the next run.
    if (*live) continue;

    boost::json::object payload;
    payload["account_id"] = account;
    payload["config_id"] = ids::to_string(config.id);
    payload["manual"] = false;
    // Enqueued through tx, not the pool, so that the job becomes visible only if the new due time
    // commits with it.
    auto queued = co_await queue::enqueue(*tx, JobKind::backup_run, boost::json::value(std::move(payload)),
                                       scheduler::run_correlation(state, ids::to_string(config.id)), std::nullopt,
                                       queue::Origin::periodic);
    if (!queued) {
      log_enqueue_failed(queued.error().to_string(), account);
      continue;
    }
    // Counts from the stored due time rather than from now, which would shift the phase by the
    // run's delay. On failure the commit is not reached, so the job is not kept either.
    if (auto advanced = co_await tx->execute(advance_sql, next_due_after(*was_due, period, now), config.id); !advanced) {
      log_enqueue_failed(DaemonError::db("advance next_due_at: " + advanced.error().message()).to_string(), account);
      continue;
    }
    if (auto committed = co_await tx->commit(); !committed)
      log_enqueue_failed(DaemonError::db("commit: " + committed.error().message()).to_string(), account);
  }
  co_return hv::Result<void, DaemonError>{};
}

asio::awaitable<void> backup_dispatch_task(AppState state) {
  auto done = co_await backup_dispatch(std::move(state));
  if (!done) hv::log::error(log_target, "backup_dispatch failed", {{"error", done.error().to_string().c_str()}});
}

}  // namespace halvenord::jobs
