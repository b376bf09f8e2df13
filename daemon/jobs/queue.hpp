#pragma once
// The job table's operations: the idempotent enqueue, the updates of a running job's row, and
// the listener that turns `jobs_inserted` notifications into wake-ups of the idle workers.
//
// Every update of a running row is fenced by its attempt: it changes the row only while the row
// is 'running' *and* still carries the attempt number that its claim returned. An attempt whose
// row was requeued (and perhaps claimed again by another worker) can no longer write it, and is
// told so with the guard text "{operation}: job {id} no longer running (requeued under us)".
#include "common/clock.hpp"
#include "common/json.hpp"
#include "common/result.hpp"
#include "common/shutdown.hpp"
#include "daemon/error.hpp"
#include "daemon/ids.hpp"
#include "daemon/jobs/job_kind.hpp"
#include "daemon/jobs/tasks.hpp"
#include "daemon/jobs/wake.hpp"
#include "daemon/jobs/when_failed.hpp"
#include "pg/listener.hpp"
#include "pg/pool.hpp"
#include "pg/rows.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvenord::jobs {

// One attempt of one job: the row's id and the attempt number its claim returned.
struct JobAttempt {
  Uuid id{};
  std::int64_t attempt = 0;
  friend bool operator==(const JobAttempt&, const JobAttempt&) = default;
};

// One row of `jobs`.
struct JobRow {
  Uuid id{};
  Uuid correlation_id{};
  std::string kind;  // the stored name (a row may hold a name that is no JobKind)
  boost::json::value payload;
  std::string status;  // "pending", "running", "succeeded", "failed"
  std::optional<boost::json::value> result;
  std::optional<std::string> error;
  hv::TimePoint queued_at{};
  std::optional<hv::TimePoint> started_at;
  std::optional<hv::TimePoint> finished_at;
  std::optional<hv::TimePoint> heartbeat_at;
  hv::TimePoint scheduled_for{};
  std::int64_t attempt = 0;  // the number of claims so far
};

// The columns of a full read, in JobRow's order: "SELECT " + job_row_columns + " FROM jobs ...".
inline constexpr std::string_view job_row_columns =
    "id, correlation_id, kind, payload, status, result, error, queued_at, started_at, finished_at, "
    "heartbeat_at, scheduled_for, attempt";
hv::Result<JobRow, pg::Error> decode_job_row(const pg::Row& row);

namespace queue {

// The notification channel of new jobs.
inline constexpr std::string_view channel = "jobs_inserted";

// Who wants a job done: a user or an administrator (directly or through what they asked for),
// or a periodic task of the scheduler. The workers claim due jobs asked for before periodic
// ones, so a batch of the scheduler's never holds up what someone waits for.
enum class Origin : std::uint8_t { requested, periodic };

// Inserts a pending job, or finds the job with the same kind and correlation id (whatever its
// status; the new payload and time are then dropped), and notifies `jobs_inserted` with its
// id. The job's id, or DaemonError::Db "enqueue: {}" / "dedup lookup: {}". A failed
// notification is logged (WARN) and the id is still returned: the job exists and the workers'
// next claim finds it.
boost::asio::awaitable<hv::Result<Uuid, DaemonError>> enqueue(pg::Pool pool, JobKind kind, boost::json::value payload,
                                                              Uuid correlation_id,
                                                              std::optional<hv::TimePoint> scheduled_for = std::nullopt,
                                                              Origin origin = Origin::requested);

// The same for a payload record (anything hv::json writes).
template <class P>
  requires(!std::same_as<std::remove_cvref_t<P>, boost::json::value>)
boost::asio::awaitable<hv::Result<Uuid, DaemonError>> enqueue(pg::Pool pool, JobKind kind, const P& payload,
                                                              Uuid correlation_id,
                                                              std::optional<hv::TimePoint> scheduled_for = std::nullopt,
                                                              Origin origin = Origin::requested) {
  return enqueue(std::move(pool), kind, hv::json::to_value(payload), correlation_id, scheduled_for, origin);
}

// The same inside the caller's open transaction: the row becomes visible, and the
// `jobs_inserted` notification is delivered, when the caller commits (nothing of either when it
// rolls back). Every statement is the caller's: a failure aborts the transaction and is returned
// as DaemonError::Db "enqueue: {}", "dedup lookup: {}" or "notify: {}". `tx` is the caller's and
// must outlive the awaited call (await it at once).
boost::asio::awaitable<hv::Result<Uuid, DaemonError>> enqueue(pg::Transaction& tx, JobKind kind,
                                                              boost::json::value payload, Uuid correlation_id,
                                                              std::optional<hv::TimePoint> scheduled_for = std::nullopt,
                                                              Origin origin = Origin::requested);

template <class P>
  requires(!std::same_as<std::remove_cvref_t<P>, boost::json::value>)
boost::asio::awaitable<hv::Result<Uuid, DaemonError>> enqueue(pg::Transaction& tx, JobKind kind, const P& payload,
                                                              Uuid correlation_id,
                                                              std::optional<hv::TimePoint> scheduled_for = std::nullopt,
                                                              Origin origin = Origin::requested) {
  return enqueue(tx, kind, hv::json::to_value(payload), correlation_id, scheduled_for, origin);
}

// The updates of a running row. Each runs one statement and fails with DaemonError::Db
// "{operation}: {}" on a database error, or DaemonError::Internal
// "{operation_}: job {id} no longer running (requeued under us)" when no row changed.

// heartbeat_at = now(). ("heartbeat" / "heartbeat")
boost::asio::awaitable<hv::Result<void, DaemonError>> heartbeat(pg::Pool pool, JobAttempt attempt);
// result.steps = steps; with `ends_step`, result.in_flight removed in the same statement (the
// journal records the end of the step not safe to repeat that was under way).
// ("persist steps" / "persist_steps")
boost::asio::awaitable<hv::Result<void, DaemonError>> persist_steps(pg::Pool pool, JobAttempt attempt,
                                                                    boost::json::value steps, bool ends_step = false);
// A step not safe to repeat is under way: result.in_flight = {"step": step, "since": now()} and
// result.unrepeatable = true. ("persist steps" / "persist_steps")
boost::asio::awaitable<hv::Result<void, DaemonError>> begin_in_flight(pg::Pool pool, JobAttempt attempt,
                                                                      std::string step);
// The step under way never reached its host: result.in_flight removed. ("persist steps" /
// "persist_steps")
boost::asio::awaitable<hv::Result<void, DaemonError>> end_in_flight(pg::Pool pool, JobAttempt attempt);
// The final marks answer whether a job waits for this one (a job_waits row): only then are the
// waiting jobs to be woken (wake_waiting).
// status 'succeeded', finished_at, result.completed = true. ("mark succeeded" / "mark_succeeded")
boost::asio::awaitable<hv::Result<bool, DaemonError>> mark_succeeded(pg::Pool pool, JobAttempt attempt);
// status 'failed', finished_at, error, result.rollback = {"rollback_failures": [...]}.
// ("mark failed" / "mark_failed")
// `also`: what the job's kind changes of its own rows once the job has failed for good, done in
// the transaction that marks the job (so neither is seen without the other, and a daemon that
// dies in between leaves neither). Should it fail, the job is still marked, and it is logged.
boost::asio::awaitable<hv::Result<bool, DaemonError>> mark_failed(pg::Pool pool, JobAttempt attempt,
                                                                  std::string error,
                                                                  std::vector<std::string> rollback_failures,
                                                                  WhenFailed also = nullptr);
// Back to 'pending', due again after `delay`, for a claim that did not run (the job's
// serialisation key was busy or could not be looked up): the attempt number goes back too, so
// that deferrals never count as attempts. ("defer" / "defer")
boost::asio::awaitable<hv::Result<void, DaemonError>> defer(pg::Pool pool, JobAttempt attempt,
                                                            std::chrono::milliseconds delay);
// Back to 'pending', due again after `delay`, for a run that met a passing obstacle (its host
// out of reach, a key it needs busy): result.steps = steps, the members of `waiting` merged into
// result.waiting (whose "phase" "run" makes the next attempt go on from the journal), its
// attempt number given back. ("postpone" / "postpone")
boost::asio::awaitable<hv::Result<void, DaemonError>> postpone(pg::Pool pool, JobAttempt attempt,
                                                               boost::json::value steps, boost::json::value waiting,
                                                               std::chrono::milliseconds delay);
// Back to 'pending', due at once, for an attempt that ran but may not finish (the daemon hands
// its jobs back at shutdown); the next attempt resumes from the journal. ("requeue" /
// "requeue")
boost::asio::awaitable<hv::Result<void, DaemonError>> requeue(pg::Pool pool, JobAttempt attempt);

// ---- the progress of sweeps ----

// Stores `steps` as chunk `seq` of the attempt's progress while the attempt owns its row.
// ("persist progress" / "persist_progress")
boost::asio::awaitable<hv::Result<void, DaemonError>> persist_progress(pg::Pool pool, JobAttempt attempt,
                                                                       std::int64_t seq, boost::json::value steps);
// The steps of every recorded chunk of the job, oldest first. DaemonError::Db "read progress: {}".
boost::asio::awaitable<hv::Result<std::vector<boost::json::value>, DaemonError>> read_progress(pg::Pool pool,
                                                                                               Uuid job);
// result.steps = steps and result.skipped = skipped (when not null), and the chunks deleted, in
// one statement. ("persist steps" / "persist_steps")
boost::asio::awaitable<hv::Result<void, DaemonError>> persist_final(pg::Pool pool, JobAttempt attempt,
                                                                    boost::json::value steps,
                                                                    boost::json::value skipped);

// ---- waiting for other jobs ----
// A job that cannot go on until other jobs (its children) have ended does not keep its worker:
// it records what it waits for, parks (back to pending, due at the wait's limit), and is made
// due again the moment one of its children ends.

// Records the children the attempt waits for: result.waiting = {"children": children_json,
// "since": ...} (since kept while the recorded children are the same, else now()) and a
// job_waits row per child. ("record wait" / "record_wait")
boost::asio::awaitable<hv::Result<void, DaemonError>> record_wait(pg::Pool pool, JobAttempt attempt,
                                                                  std::vector<Uuid> children,
                                                                  boost::json::value children_json);
// Parks the attempt: status 'pending' (its attempt number given back), result.steps = steps,
// the members of `waiting` merged into result.waiting; due at once when a child has ended (or
// woke it) since the wait was recorded, else at the recorded since + `limit`. The delay until
// it is due. ("park" / "park")
boost::asio::awaitable<hv::Result<std::chrono::milliseconds, DaemonError>> park(pg::Pool pool, JobAttempt attempt,
                                                                                boost::json::value steps,
                                                                                boost::json::value waiting,
                                                                                std::vector<Uuid> children,
                                                                                std::chrono::milliseconds limit);
// Makes the jobs that wait for `child` (which has just ended) due now and notifies
// `jobs_inserted` for each; the number woken. DaemonError::Db "wake waiting jobs: {}".
boost::asio::awaitable<hv::Result<std::uint64_t, DaemonError>> wake_waiting(pg::Pool pool, Uuid child);
// The error of an update of a running row that changed none:
// DaemonError::Internal "{operation}: job {id} no longer running (requeued under us)".
DaemonError lost_row_error(std::string_view operation, const Uuid& id);

// Whether the attempt still owns its row ('running' with its attempt number).
boost::asio::awaitable<hv::Result<bool, DaemonError>> owns(pg::Pool pool, JobAttempt attempt);

// The full row, or nullopt.
boost::asio::awaitable<hv::Result<std::optional<JobRow>, DaemonError>> find(pg::Pool pool, Uuid id);

// The listener of `jobs_inserted`: wakes one worker per notification, and all of them after
// each (re)subscription (notifications sent while it was not listening are lost, so idle workers
// look for work then). After `unneeded_before_unlisten` notifications in a row that found no
// worker waiting, it stops listening until a worker waits: with every worker busy on a backlog
// a notification wakes nobody, yet costs the server a transaction. It never ends on its own and
// does not watch the shutdown signal. Failures are logged (WARN) and retried after the listener
// settings' pauses. `stop` (tests only; the daemon gives none) ends the loop at the next event
// once raised.
inline constexpr std::size_t unneeded_before_unlisten = 16;
boost::asio::awaitable<void> listen_loop(pg::Pool pool, std::shared_ptr<WakeSignal> wake,
                                         pg::ListenerSettings settings = {},
                                         std::shared_ptr<hv::ShutdownSignal> stop = nullptr);
// Creates the wake-up signal and spawns listen_loop on `executor`.
std::pair<std::shared_ptr<WakeSignal>, TaskHandle> spawn_listener(boost::asio::any_io_executor executor,
                                                                  pg::Pool pool,
                                                                  pg::ListenerSettings settings = {},
                                                                  std::shared_ptr<hv::ShutdownSignal> stop = nullptr);

}  // namespace queue

// ---- reusing unfinished work ----

// The payload member that names what a job works on.
enum class PayloadKey : std::uint8_t { account_id, site_id, zone_id, cert_id, db_id, user_id };
std::string_view as_str(PayloadKey key) noexcept;

// Which unfinished states count as live.
enum class LiveStatuses : std::uint8_t { pending = 1, running = 2, pending_or_running = 3 };

// The correlation id of the newest job of `kind` whose payload names `subject` under `key` and
// whose status is one of `statuses`, or nullopt. A producer that must not start the same work
// twice enqueues under this id when there is one (the enqueue then answers with that job's id),
// else under a fresh one:
//   auto live = HV_CO_TRY(co_await jobs::live_correlation(pool, JobKind::delete_site,
//                                                          jobs::PayloadKey::site_id, site.value));
//   auto id = HV_CO_TRY(co_await jobs::queue::enqueue(pool, JobKind::delete_site, payload,
//                                                     live.value_or(fresh_uuid())));
// DaemonError::Db "live job lookup: {}".
boost::asio::awaitable<hv::Result<std::optional<Uuid>, DaemonError>> live_correlation(
    pg::Pool pool, JobKind kind, PayloadKey key, Uuid subject,
    LiveStatuses statuses = LiveStatuses::pending_or_running);
// The same inside the caller's open transaction (which must outlive the awaited call).
boost::asio::awaitable<hv::Result<std::optional<Uuid>, DaemonError>> live_correlation(
    pg::Transaction& tx, JobKind kind, PayloadKey key, Uuid subject,
    LiveStatuses statuses = LiveStatuses::pending_or_running);

}  // namespace halvenord::jobs
