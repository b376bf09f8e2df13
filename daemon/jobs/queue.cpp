#include "daemon/jobs/queue.hpp"

#include "common/log.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/json/object.hpp>

#include <fmt/format.h>

namespace halvenord::jobs {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view log_target = "halvenord::jobs::queue";

// The queue's statements go out over and over: each connection prepares them once.
// clang-format off
constexpr std::string_view insert_text =
    "INSERT INTO jobs (id, correlation_id, kind, payload, status, scheduled_for, periodic) VALUES ($1, $2, $3, $4, 'pending', COALESCE($5, now()), $6) ON CONFLICT (kind, correlation_id) DO NOTHING RETURNING id";
// clang-format on
constexpr pg::Prepared insert_sql{insert_text};
// The insert and its notification in one statement: one round trip and one transaction for a
// new job. No row back: the pair exists already, and the lookup and the notification follow
// on their own.
const std::string insert_notify_text =
    fmt::format("WITH inserted AS ({}) SELECT id, pg_notify('jobs_inserted', id::text) FROM inserted", insert_text);
constexpr pg::Prepared dedup_sql{"SELECT id FROM jobs WHERE kind = $1 AND correlation_id = $2"};
constexpr pg::Prepared notify_sql{"SELECT pg_notify('jobs_inserted', $1)"};

// One statement per payload member, so that the partial index of that member serves it.
constexpr std::string_view live_by_account_sql =
    "SELECT correlation_id FROM jobs WHERE kind = $1 AND payload->>'account_id' = $2 "
    "AND status IN ('pending', 'running') AND status = ANY($3) ORDER BY queued_at DESC LIMIT 1";
constexpr std::string_view live_by_site_sql =
    "SELECT correlation_id FROM jobs WHERE kind = $1 AND payload->>'site_id' = $2 "
    "AND status IN ('pending', 'running') AND status = ANY($3) ORDER BY queued_at DESC LIMIT 1";
constexpr std::string_view live_by_zone_sql =
    "SELECT correlation_id FROM jobs WHERE kind = $1 AND payload->>'zone_id' = $2 "
    "AND status IN ('pending', 'running') AND status = ANY($3) ORDER BY queued_at DESC LIMIT 1";
constexpr std::string_view live_by_cert_sql =
    "SELECT correlation_id FROM jobs WHERE kind = $1 AND payload->>'cert_id' = $2 "
    "AND status IN ('pending', 'running') AND status = ANY($3) ORDER BY queued_at DESC LIMIT 1";
constexpr std::string_view live_by_db_sql =
    "SELECT correlation_id FROM jobs WHERE kind = $1 AND payload->>'db_id' = $2 "
    "AND status IN ('pending', 'running') AND status = ANY($3) ORDER BY queued_at DESC LIMIT 1";
constexpr std::string_view live_by_user_sql =
    "SELECT correlation_id FROM jobs WHERE kind = $1 AND payload->>'user_id' = $2 "
    "AND status IN ('pending', 'running') AND status = ANY($3) ORDER BY queued_at DESC LIMIT 1";

constexpr pg::Prepared heartbeat_sql{
    "UPDATE jobs SET heartbeat_at = now() WHERE id = $1 AND status = 'running' AND attempt = $2"};
// With $4, the journal records the end of the step not safe to repeat that was under way.
constexpr pg::Prepared persist_steps_sql{
    "UPDATE jobs SET result = jsonb_set(CASE WHEN $4 THEN COALESCE(result, '{}'::jsonb) - 'in_flight' "
    "ELSE COALESCE(result, '{}'::jsonb) END, '{steps}', $1) "
    "WHERE id = $2 AND status = 'running' AND attempt = $3"};
// The mark of a step not safe to repeat is a heartbeat too: the watchdog's threshold counts
// from it, and the attempt's fence (RunnerConfig::fence) is shorter.
constexpr pg::Prepared begin_in_flight_sql{
    "UPDATE jobs SET result = COALESCE(result, '{}'::jsonb) || jsonb_build_object('in_flight', "
    "jsonb_build_object('step', $3::text, 'since', now()), 'unrepeatable', true), heartbeat_at = now() "
    "WHERE id = $1 AND status = 'running' AND attempt = $2"};
constexpr pg::Prepared end_in_flight_sql{
    "UPDATE jobs SET result = result - 'in_flight' WHERE id = $1 AND status = 'running' AND attempt = $2"};
// The status, the finish time and the completion marker in one statement: the job is final
// the moment the work is known done.
// Both final marks tell in the same statement whether a job waits for this one (a job_waits
// row in the mark's snapshot): only then does a statement wake the waiting jobs. A wait recorded
// after that snapshot is the parking job's to notice (park_sql takes the lock of each job it
// waits for, so it sees a final mark under way once that commits).
// The success mark (schema: jobs_mark_succeeded; a worker's claim that carries its mark calls it too).
constexpr pg::Prepared mark_succeeded_sql{"SELECT awaited FROM jobs_mark_succeeded($1, $2) AS awaited"};
// clang-format off
constexpr pg::Prepared mark_failed_sql{
    "UPDATE jobs SET status='failed', finished_at=now(), error=$1, result = jsonb_set(COALESCE(result, '{}'::jsonb), '{rollback}', $2) WHERE id = $3 AND status = 'running'"
    " AND attempt = $4 RETURNING EXISTS (SELECT 1 FROM job_waits w WHERE w.child_id = $3) AS awaited"};
// clang-format on
// A deferred claim never ran: it gives its attempt number back.
constexpr pg::Prepared defer_sql{
    "UPDATE jobs SET status='pending', scheduled_for = now() + make_interval(secs => $3), attempt = attempt - 1 "
    "WHERE id = $1 AND status = 'running' AND attempt = $2"};
constexpr pg::Prepared requeue_sql{
    "UPDATE jobs SET status='pending' WHERE id = $1 AND status = 'running' AND attempt = $2"};
// A run put off for a while: its journal and the members of $4 merged into its wait record,
// its attempt number given back (see postpone).
constexpr pg::Prepared postpone_sql{
    "UPDATE jobs SET status = 'pending', attempt = attempt - 1, scheduled_for = now() + make_interval(secs => $5), "
    "result = jsonb_set(jsonb_set(COALESCE(result, '{}'::jsonb) - 'woken', '{steps}', $3), '{waiting}', "
    "COALESCE(result->'waiting', '{}'::jsonb) || $4) "
    "WHERE id = $1 AND status = 'running' AND attempt = $2"};
constexpr std::string_view persist_progress_sql =
    "INSERT INTO job_progress (job_id, attempt, seq, steps) SELECT $1, $2, $3, $4 "
    "WHERE EXISTS (SELECT 1 FROM jobs WHERE id = $1 AND status = 'running' AND attempt = $2) "
    "ON CONFLICT (job_id, attempt, seq) DO UPDATE SET steps = EXCLUDED.steps";
constexpr std::string_view read_progress_sql =
    "SELECT steps FROM job_progress WHERE job_id = $1 ORDER BY attempt, seq";
constexpr std::string_view persist_final_sql =
    "WITH chunks AS (DELETE FROM job_progress WHERE job_id = $3 "
    "AND EXISTS (SELECT 1 FROM jobs WHERE id = $3 AND status = 'running' AND attempt = $4)) "
    "UPDATE jobs SET result = CASE WHEN $2::jsonb IS NULL "
    "THEN jsonb_set(COALESCE(result, '{}'::jsonb), '{steps}', $1) "
    "ELSE jsonb_set(jsonb_set(COALESCE(result, '{}'::jsonb), '{steps}', $1), '{skipped}', $2::jsonb) END "
    "WHERE id = $3 AND status = 'running' AND attempt = $4";
constexpr std::string_view record_wait_sql =
    "WITH waits AS (INSERT INTO job_waits (child_id, parent_id) SELECT c, $1 FROM unnest($3::uuid[]) AS c "
    "ON CONFLICT DO NOTHING) "
    "UPDATE jobs SET result = jsonb_set(COALESCE(result, '{}'::jsonb) - 'woken', '{waiting}', "
    "jsonb_build_object('children', $4::jsonb, 'since', CASE WHEN result->'waiting'->'children' = $4::jsonb "
    "THEN result->'waiting'->'since' ELSE to_jsonb(now()) END)) "
    "WHERE id = $1 AND status = 'running' AND attempt = $2";
// A child that ended after the wait was recorded either finds the parent's job_waits rows
// (and sets "woken", on the parked row or on the running one, which this statement then reads)
// or is seen ended here: each child's row is locked before its status is read, so that a
// final mark under way (which may not have seen the wait) is waited for and read once committed.
constexpr std::string_view park_sql =
    "UPDATE jobs SET status = 'pending', attempt = attempt - 1, "
    "result = jsonb_set(jsonb_set(COALESCE(result, '{}'::jsonb) - 'woken', '{steps}', $3), '{waiting}', "
    "COALESCE(result->'waiting', '{}'::jsonb) || $4), "
    "scheduled_for = CASE WHEN COALESCE((result->>'woken')::boolean, false) OR COALESCE((SELECT "
    "bool_or(c.status IN ('succeeded', 'failed')) FROM (SELECT status FROM jobs WHERE id = ANY($5) FOR SHARE) c), "
    "false) THEN now() "
    "ELSE COALESCE((result->'waiting'->>'since')::timestamptz, now()) + make_interval(secs => $6) END "
    "WHERE id = $1 AND status = 'running' AND attempt = $2 "
    "RETURNING GREATEST(0, (EXTRACT(EPOCH FROM (scheduled_for - now())) * 1000))::bigint";
// The waiting jobs woken and announced (schema: jobs_wake_waiting; a worker's claim calls it too).
constexpr pg::Prepared wake_waiting_sql{
    "SELECT count(pg_notify('jobs_inserted', woken.id::text)) FROM jobs_wake_waiting($1) AS woken(id)"};
constexpr pg::Prepared owns_sql{"SELECT 1 FROM jobs WHERE id = $1 AND status = 'running' AND attempt = $2"};

Uuid new_job_id() {
  static thread_local boost::uuids::random_generator generator;
  return generator();
}

DaemonError db_error(std::string_view context, const pg::Error& e) {
  return DaemonError::db(fmt::format("{}: {}", context, e.message()));
}

// The job an insert collided with (same kind and correlation id), on a connection or in a
// transaction (`q` is awaited at once by the caller).
template <class Q>
asio::awaitable<hv::Result<Uuid, DaemonError>> find_existing(Q& q, const std::string& kind_name, Uuid correlation_id) {
  auto existing = co_await q.query_one(dedup_sql, kind_name, correlation_id);
  if (!existing) co_return std::unexpected(db_error("dedup lookup", existing.error()));
  auto id = existing->template get<Uuid>(0);
  if (!id) co_return std::unexpected(db_error("dedup lookup", id.error()));
  co_return *id;
}

// The insert, or the lookup of the job it collided with, on a connection or in a transaction
// (`q` is awaited at once by the caller).
template <class Q>
asio::awaitable<hv::Result<Uuid, DaemonError>> insert_or_find(Q& q, JobKind kind, boost::json::value payload,
                                                              Uuid correlation_id,
                                                              std::optional<hv::TimePoint> scheduled_for,
                                                              queue::Origin origin) {
  const Uuid new_id = new_job_id();
  const std::string kind_name(as_str(kind));
  auto inserted = co_await q.query_opt(insert_sql, new_id, correlation_id, kind_name, payload, scheduled_for,
                                       origin == queue::Origin::periodic);
  if (!inserted) co_return std::unexpected(db_error("enqueue", inserted.error()));
  if (*inserted) {
    auto id = (*inserted)->template get<Uuid>(0);
    if (!id) co_return std::unexpected(db_error("enqueue", id.error()));
    co_return *id;
  }
  co_return co_await find_existing(q, kind_name, correlation_id);
}

template <class Q>
asio::awaitable<hv::Result<std::optional<Uuid>, DaemonError>> find_live(Q& q, JobKind kind, PayloadKey key,
                                                                        Uuid subject, LiveStatuses statuses) {
  std::string_view sql;
  switch (key) {
    case PayloadKey::account_id: sql = live_by_account_sql; break;
    case PayloadKey::site_id: sql = live_by_site_sql; break;
    case PayloadKey::zone_id: sql = live_by_zone_sql; break;
    case PayloadKey::cert_id: sql = live_by_cert_sql; break;
    case PayloadKey::db_id: sql = live_by_db_sql; break;
    case PayloadKey::user_id: sql = live_by_user_sql; break;
  }
  std::vector<std::string> wanted;
  const auto mask = static_cast<unsigned>(statuses);
  if (mask & static_cast<unsigned>(LiveStatuses::pending)) wanted.emplace_back("pending");
  if (mask & static_cast<unsigned>(LiveStatuses::running)) wanted.emplace_back("running");
  auto row = co_await q.query_opt(sql, std::string(as_str(kind)), ids::to_string(subject), wanted);
  if (!row) co_return std::unexpected(db_error("live job lookup", row.error()));
  if (!*row) co_return std::optional<Uuid>{};
  auto id = (*row)->template get<Uuid>(0);
  if (!id) co_return std::unexpected(db_error("live job lookup", id.error()));
  co_return std::optional<Uuid>(*id);
}

// Runs one fenced update: success when a row changed. `db_text` holds "{}" for the client's
// error text.
template <class... A>
asio::awaitable<hv::Result<void, DaemonError>> fenced_update(pg::Pool pool, pg::Prepared sql, std::string_view db_text,
                                                             std::string_view guard_name, Uuid id, A... args) {
  const auto failed = [db_text](const pg::Error& e) {
    return DaemonError::db(fmt::format(fmt::runtime(db_text), e.message()));
  };
  auto conn = co_await pool.acquire();
  if (!conn) co_return std::unexpected(failed(conn.error()));
  auto changed = co_await conn->execute(sql, std::move(args)...);
  if (!changed) co_return std::unexpected(failed(changed.error()));
  if (*changed == 0) co_return std::unexpected(queue::lost_row_error(guard_name, id));
  co_return hv::Result<void, DaemonError>{};
}

// A final mark: fenced as fenced_update, and whether a job waits for this one.
template <class... A>
asio::awaitable<hv::Result<bool, DaemonError>> fenced_mark(pg::Pool pool, pg::Prepared sql, std::string_view db_text,
                                                           std::string_view guard_name, Uuid id, A... args) {
  const auto failed = [db_text](const pg::Error& e) {
    return DaemonError::db(fmt::format(fmt::runtime(db_text), e.message()));
  };
  auto conn = co_await pool.acquire();
  if (!conn) co_return std::unexpected(failed(conn.error()));
  auto row = co_await conn->query_opt(sql, std::move(args)...);
  if (!row) co_return std::unexpected(failed(row.error()));
  if (!*row) co_return std::unexpected(queue::lost_row_error(guard_name, id));
  auto awaited = (*row)->template get<bool>(0);
  if (!awaited) co_return std::unexpected(failed(awaited.error()));
  co_return *awaited;
}

}  // namespace

hv::Result<JobRow, pg::Error> decode_job_row(const pg::Row& row) {
  JobRow r;
  r.id = HV_TRY(row.get<Uuid>("id"));
  r.correlation_id = HV_TRY(row.get<Uuid>("correlation_id"));
  r.kind = HV_TRY(row.get<std::string>("kind"));
  r.payload = HV_TRY(row.get<boost::json::value>("payload"));
  r.status = HV_TRY(row.get<std::string>("status"));
  r.result = HV_TRY(row.get<std::optional<boost::json::value>>("result"));
  r.error = HV_TRY(row.get<std::optional<std::string>>("error"));
  r.queued_at = HV_TRY(row.get<hv::TimePoint>("queued_at"));
  r.started_at = HV_TRY(row.get<std::optional<hv::TimePoint>>("started_at"));
  r.finished_at = HV_TRY(row.get<std::optional<hv::TimePoint>>("finished_at"));
  r.heartbeat_at = HV_TRY(row.get<std::optional<hv::TimePoint>>("heartbeat_at"));
  r.scheduled_for = HV_TRY(row.get<hv::TimePoint>("scheduled_for"));
  r.attempt = HV_TRY(row.get<std::int64_t>("attempt"));
  return r;
}

namespace queue {

DaemonError lost_row_error(std::string_view operation, const Uuid& id) {
  return DaemonError::internal(
      fmt::format("{}: job {} no longer running (requeued under us)", operation, ids::to_string(id)));
}

asio::awaitable<hv::Result<Uuid, DaemonError>> enqueue(pg::Pool pool, JobKind kind, boost::json::value payload,
                                                       Uuid correlation_id,
                                                       std::optional<hv::TimePoint> scheduled_for, Origin origin) {
  auto conn = co_await pool.acquire();
  if (!conn) co_return std::unexpected(db_error("enqueue", conn.error()));
  // A new job is inserted and announced in one statement.
  const std::string kind_name(as_str(kind));
  auto inserted = co_await conn->query_opt(pg::Prepared{insert_notify_text}, new_job_id(), correlation_id, kind_name,
                                           payload, scheduled_for, origin == Origin::periodic);
  if (inserted && *inserted) {
    auto id = (*inserted)->get<Uuid>(0);
    if (!id) co_return std::unexpected(db_error("enqueue", id.error()));
    co_return *id;
  }
  // No row: the pair exists already, and its job is announced again. A failure of the
  // statement rolled the insert back with it: the insert and the notification go again one
  // at a time, so that a failed notification never undoes, nor reports as failed, a job whose
  // row is there (a caller that retried would make a second job).
  hv::Result<Uuid, DaemonError> job_id;
  if (inserted) {
    job_id = co_await find_existing(*conn, kind_name, correlation_id);
  } else {
    job_id = co_await insert_or_find(*conn, kind, std::move(payload), correlation_id, scheduled_for, origin);
  }
  if (!job_id) co_return job_id;
  auto notified = co_await conn->query(notify_sql, ids::to_string(*job_id));
  if (!notified) {
    // The row is committed; the workers' next claim finds it. Reporting a failure here would
    // make callers retry and create a second job.
    hv::log::warn(log_target, "notify jobs_inserted failed; the job will be claimed by the next claim",
                  {{"job_id", ids::to_string(*job_id).c_str()},
                   {"error", db_error("notify", notified.error()).to_string().c_str()}});
  }
  co_return job_id;
}

asio::awaitable<hv::Result<Uuid, DaemonError>> enqueue(pg::Transaction& tx, JobKind kind, boost::json::value payload,
                                                       Uuid correlation_id,
                                                       std::optional<hv::TimePoint> scheduled_for, Origin origin) {
  auto job_id = co_await insert_or_find(tx, kind, std::move(payload), correlation_id, scheduled_for, origin);
  if (!job_id) co_return job_id;
  // Inside a transaction PostgreSQL holds the notification back until the commit.
  auto notified = co_await tx.query(notify_sql, ids::to_string(*job_id));
  if (!notified) co_return std::unexpected(db_error("notify", notified.error()));
  co_return job_id;
}

asio::awaitable<hv::Result<void, DaemonError>> heartbeat(pg::Pool pool, JobAttempt attempt) {
  return fenced_update(std::move(pool), heartbeat_sql, "heartbeat: {}", "heartbeat", attempt.id, attempt.id,
                       attempt.attempt);
}

asio::awaitable<hv::Result<void, DaemonError>> persist_steps(pg::Pool pool, JobAttempt attempt,
                                                             boost::json::value steps, bool ends_step) {
  return fenced_update(std::move(pool), persist_steps_sql, "persist steps: {}", "persist_steps", attempt.id,
                       std::move(steps), attempt.id, attempt.attempt, ends_step);
}

asio::awaitable<hv::Result<void, DaemonError>> begin_in_flight(pg::Pool pool, JobAttempt attempt, std::string step) {
  return fenced_update(std::move(pool), begin_in_flight_sql, "persist steps: {}", "persist_steps", attempt.id,
                       attempt.id, attempt.attempt, std::move(step));
}

asio::awaitable<hv::Result<void, DaemonError>> end_in_flight(pg::Pool pool, JobAttempt attempt) {
  return fenced_update(std::move(pool), end_in_flight_sql, "persist steps: {}", "persist_steps", attempt.id,
                       attempt.id, attempt.attempt);
}

asio::awaitable<hv::Result<bool, DaemonError>> mark_succeeded(pg::Pool pool, JobAttempt attempt) {
  return fenced_mark(std::move(pool), mark_succeeded_sql, "mark succeeded: {}", "mark_succeeded", attempt.id,
                       attempt.id, attempt.attempt);
}

asio::awaitable<hv::Result<bool, DaemonError>> mark_failed(pg::Pool pool, JobAttempt attempt, std::string error,
                                                           std::vector<std::string> rollback_failures,
                                                           WhenFailed also) {
  boost::json::array failures;
  failures.reserve(rollback_failures.size());
  for (auto& f : rollback_failures) failures.emplace_back(f);
  boost::json::object rollback;
  rollback["rollback_failures"] = std::move(failures);
  boost::json::value rollback_value(std::move(rollback));
  if (!also) {
    co_return co_await fenced_mark(std::move(pool), mark_failed_sql, "mark failed: {}", "mark_failed", attempt.id,
                                   std::move(error), std::move(rollback_value), attempt.id, attempt.attempt);
  }
  const auto failed = [](const pg::Error& e) { return DaemonError::db(fmt::format("mark failed: {}", e.message())); };
  auto conn = co_await pool.acquire();
  if (!conn) co_return std::unexpected(failed(conn.error()));
  auto tx = co_await conn->transaction();
  if (!tx) co_return std::unexpected(failed(tx.error()));
  auto row = co_await tx->query_opt(mark_failed_sql, error, rollback_value, attempt.id, attempt.attempt);
  if (!row) co_return std::unexpected(failed(row.error()));
  if (!*row) co_return std::unexpected(queue::lost_row_error("mark_failed", attempt.id));
  auto awaited = (*row)->template get<bool>(0);
  if (!awaited) co_return std::unexpected(failed(awaited.error()));
  if (auto own = co_await also(*tx); !own) {
    // The kind's own change is left out rather than the job's end.
    hv::log::warn(log_target, "a failed job's own change was not made",
                  {{"job_id", ids::to_string(attempt.id).c_str()}, {"error", own.error().message().c_str()}});
    if (auto undone = co_await tx->rollback(); !undone) co_return std::unexpected(failed(undone.error()));
    row = co_await conn->query_opt(mark_failed_sql, error, rollback_value, attempt.id, attempt.attempt);
    if (!row) co_return std::unexpected(failed(row.error()));
    if (!*row) co_return std::unexpected(queue::lost_row_error("mark_failed", attempt.id));
    awaited = (*row)->template get<bool>(0);
    if (!awaited) co_return std::unexpected(failed(awaited.error()));
    co_return *awaited;
  }
  if (auto committed = co_await tx->commit(); !committed) co_return std::unexpected(failed(committed.error()));
  co_return *awaited;
}

asio::awaitable<hv::Result<void, DaemonError>> defer(pg::Pool pool, JobAttempt attempt,
                                                     std::chrono::milliseconds delay) {
  const double seconds = static_cast<double>(delay.count()) / 1000.0;
  return fenced_update(std::move(pool), defer_sql, "defer: {}", "defer", attempt.id, attempt.id, attempt.attempt,
                       seconds);
}

asio::awaitable<hv::Result<void, DaemonError>> postpone(pg::Pool pool, JobAttempt attempt, boost::json::value steps,
                                                        boost::json::value waiting, std::chrono::milliseconds delay) {
  const double seconds = static_cast<double>(delay.count()) / 1000.0;
  return fenced_update(std::move(pool), postpone_sql, "postpone: {}", "postpone", attempt.id, attempt.id,
                       attempt.attempt, std::move(steps), std::move(waiting), seconds);
}

asio::awaitable<hv::Result<void, DaemonError>> requeue(pg::Pool pool, JobAttempt attempt) {
  return fenced_update(std::move(pool), requeue_sql, "requeue: {}", "requeue", attempt.id, attempt.id, attempt.attempt);
}

asio::awaitable<hv::Result<void, DaemonError>> persist_progress(pg::Pool pool, JobAttempt attempt, std::int64_t seq,
                                                                boost::json::value steps) {
  return fenced_update(std::move(pool), pg::Prepared{persist_progress_sql}, "persist progress: {}", "persist_progress",
                       attempt.id, attempt.id, attempt.attempt, seq, std::move(steps));
}

asio::awaitable<hv::Result<std::vector<boost::json::value>, DaemonError>> read_progress(pg::Pool pool, Uuid job) {
  auto conn = co_await pool.acquire();
  if (!conn) co_return std::unexpected(db_error("read progress", conn.error()));
  auto rows = co_await conn->query(read_progress_sql, job);
  if (!rows) co_return std::unexpected(db_error("read progress", rows.error()));
  std::vector<boost::json::value> out;
  for (const auto& row : *rows) {
    auto chunk = row.get<boost::json::value>(0);
    if (!chunk) co_return std::unexpected(db_error("read progress", chunk.error()));
    if (!chunk->is_array()) continue;
    for (auto& step : chunk->as_array()) out.push_back(std::move(step));
  }
  co_return out;
}

asio::awaitable<hv::Result<void, DaemonError>> persist_final(pg::Pool pool, JobAttempt attempt,
                                                             boost::json::value steps, boost::json::value skipped) {
  std::optional<boost::json::value> skipped_member;
  if (!skipped.is_null()) skipped_member = std::move(skipped);
  return fenced_update(std::move(pool), pg::Prepared{persist_final_sql}, "persist steps: {}", "persist_steps", attempt.id,
                       std::move(steps), std::move(skipped_member), attempt.id, attempt.attempt);
}

asio::awaitable<hv::Result<void, DaemonError>> record_wait(pg::Pool pool, JobAttempt attempt, std::vector<Uuid> children,
                                                           boost::json::value children_json) {
  auto conn = co_await pool.acquire();
  if (!conn) co_return std::unexpected(db_error("record wait", conn.error()));
  auto changed = co_await conn->execute(record_wait_sql, attempt.id, attempt.attempt, children, children_json);
  if (!changed) co_return std::unexpected(db_error("record wait", changed.error()));
  if (*changed == 0) co_return std::unexpected(queue::lost_row_error("record_wait", attempt.id));
  co_return hv::Result<void, DaemonError>{};
}

asio::awaitable<hv::Result<std::chrono::milliseconds, DaemonError>> park(pg::Pool pool, JobAttempt attempt,
                                                                         boost::json::value steps,
                                                                         boost::json::value waiting,
                                                                         std::vector<Uuid> children,
                                                                         std::chrono::milliseconds limit) {
  const double seconds = static_cast<double>(limit.count()) / 1000.0;
  auto conn = co_await pool.acquire();
  if (!conn) co_return std::unexpected(db_error("park", conn.error()));
  auto row = co_await conn->query_opt(park_sql, attempt.id, attempt.attempt, steps, waiting, children, seconds);
  if (!row) co_return std::unexpected(db_error("park", row.error()));
  if (!*row) co_return std::unexpected(queue::lost_row_error("park", attempt.id));
  auto delay = (*row)->get<std::int64_t>(0);
  if (!delay) co_return std::unexpected(db_error("park", delay.error()));
  co_return std::chrono::milliseconds(*delay);
}

asio::awaitable<hv::Result<std::uint64_t, DaemonError>> wake_waiting(pg::Pool pool, Uuid child) {
  auto conn = co_await pool.acquire();
  if (!conn) co_return std::unexpected(db_error("wake waiting jobs", conn.error()));
  auto row = co_await conn->query_one(wake_waiting_sql, child);
  if (!row) co_return std::unexpected(db_error("wake waiting jobs", row.error()));
  auto woken = row->get<std::int64_t>(0);
  if (!woken) co_return std::unexpected(db_error("wake waiting jobs", woken.error()));
  co_return static_cast<std::uint64_t>(*woken);
}

asio::awaitable<hv::Result<bool, DaemonError>> owns(pg::Pool pool, JobAttempt attempt) {
  auto conn = co_await pool.acquire();
  if (!conn) co_return std::unexpected(db_error("ownership check", conn.error()));
  auto row = co_await conn->query_opt(owns_sql, attempt.id, attempt.attempt);
  if (!row) co_return std::unexpected(db_error("ownership check", row.error()));
  co_return row->has_value();
}

asio::awaitable<hv::Result<std::optional<JobRow>, DaemonError>> find(pg::Pool pool, Uuid id) {
  auto conn = co_await pool.acquire();
  if (!conn) co_return std::unexpected(db_error("find job", conn.error()));
  const std::string sql = fmt::format("SELECT {} FROM jobs WHERE id = $1", job_row_columns);
  auto row = co_await conn->query_opt(sql, id);
  if (!row) co_return std::unexpected(db_error("find job", row.error()));
  if (!*row) co_return std::optional<JobRow>{};
  auto decoded = decode_job_row(**row);
  if (!decoded) co_return std::unexpected(db_error("find job", decoded.error()));
  co_return std::optional<JobRow>(std::move(*decoded));
}

asio::awaitable<void> listen_loop(pg::Pool pool, std::shared_ptr<WakeSignal> wake, pg::ListenerSettings settings,
                                  std::shared_ptr<hv::ShutdownSignal> stop) {
  std::vector<std::string> channels{std::string(channel)};
  pg::Listener listener(std::move(pool), std::move(channels), settings);
  const auto cancelled = []() -> asio::awaitable<bool> {
    co_return (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none;
  };
  // Notifications in a row that found every worker busy: each cost the server a transaction
  // and woke nobody (the busy workers claim again as long as their claims find more due).
  std::size_t unneeded = 0;
  for (;;) {
    if (unneeded >= unneeded_before_unlisten) {
      unneeded = 0;
      // Stop listening until a worker waits; listening again (Subscribed, below) lets the
      // idle workers look for the jobs that came meanwhile.
      auto arrivals = wake->watch_arrivals();
      if (wake->waiting() == 0) {
        auto stopped = co_await listener.unlisten();
        if (!stopped) {
          hv::log::warn(log_target, "jobs_inserted listener: unlisten failed; reconnecting",
                        {{"error", stopped.error().message().c_str()}});
        } else if (stop) {
          co_await (arrivals->wait(asio::as_tuple(asio::use_awaitable)) ||
                    stop->wait(asio::as_tuple(asio::use_awaitable)));
        } else {
          co_await arrivals->wait(asio::as_tuple(asio::use_awaitable));
        }
      }
      wake->unwatch_arrivals();
      if (co_await cancelled() || (stop && stop->raised())) co_return;
    }
    auto event = co_await listener.next();
    if (co_await cancelled()) co_return;
    if (stop && stop->raised()) co_return;
    if (std::holds_alternative<pg::Notification>(event)) {
      // One new job: one worker claims it.
      if (wake->notify_one()) {
        unneeded = 0;
      } else {
        ++unneeded;
      }
    } else if (std::holds_alternative<pg::Listener::Subscribed>(event)) {
      // Jobs inserted while nobody listened sent notifications that are lost: let the idle
      // workers look now instead of at their idle time-out.
      wake->notify_all();
    } else {
      const auto& failed = std::get<pg::Listener::Failed>(event);
      std::string_view message;
      switch (failed.stage) {
        case pg::Listener::Stage::connect:
          message = "jobs_inserted listener: connect failed; backing off";
          break;
        case pg::Listener::Stage::subscribe:
          message = "jobs_inserted listener: listen(jobs_inserted) failed; reconnecting";
          break;
        case pg::Listener::Stage::receive:
          message = "jobs_inserted listener: recv error; reconnecting";
          break;
      }
      hv::log::warn(log_target, message, {{"error", failed.error.message().c_str()}});
    }
  }
}

std::pair<std::shared_ptr<WakeSignal>, TaskHandle> spawn_listener(asio::any_io_executor executor, pg::Pool pool,
                                                                  pg::ListenerSettings settings,
                                                                  std::shared_ptr<hv::ShutdownSignal> stop) {
  auto wake = WakeSignal::create();
  auto task = spawn_task(std::move(executor), "jobs_inserted listener",
                         listen_loop(std::move(pool), wake, settings, std::move(stop)));
  return {std::move(wake), std::move(task)};
}

}  // namespace queue

std::string_view as_str(PayloadKey key) noexcept {
  switch (key) {
    case PayloadKey::account_id: return "account_id";
    case PayloadKey::site_id: return "site_id";
    case PayloadKey::zone_id: return "zone_id";
    case PayloadKey::cert_id: return "cert_id";
    case PayloadKey::db_id: return "db_id";
    case PayloadKey::user_id: return "user_id";
  }
  return "";
}

asio::awaitable<hv::Result<std::optional<Uuid>, DaemonError>> live_correlation(pg::Pool pool, JobKind kind,
                                                                               PayloadKey key, Uuid subject,
                                                                               LiveStatuses statuses) {
  auto conn = co_await pool.acquire();
  if (!conn) co_return std::unexpected(db_error("live job lookup", conn.error()));
  co_return co_await find_live(*conn, kind, key, subject, statuses);
}

asio::awaitable<hv::Result<std::optional<Uuid>, DaemonError>> live_correlation(pg::Transaction& tx, JobKind kind,
                                                                               PayloadKey key, Uuid subject,
                                                                               LiveStatuses statuses) {
  co_return co_await find_live(tx, kind, key, subject, statuses);
}

}  // namespace halvenord::jobs
