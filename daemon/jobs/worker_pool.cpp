#include "daemon/jobs/worker_pool.hpp"

#include "common/log.hpp"
#include "daemon/jobs/tasks.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <utility>

namespace halvenord::jobs::worker_pool {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view log_target = "halvenord::jobs::worker_pool";

// The claim (schema: jobs_claim): the earliest due job (a periodic one first with $4), marked
// running for the runner key $2 (NULL: none) while fewer than $3 backups run; when it claims
// none, when the earliest pending job falls due, in milliseconds from now (NULL: none), so that
// a worker knows how long to idle without asking a second time; and the jobs waiting for the
// job $1 (NULL: none) that the worker's previous attempt ended, woken and announced.
constexpr pg::Prepared claim_sql{
    "SELECT id, kind, payload, result, correlation_id, attempt, periodic, next_due_ms, woken "
    "FROM jobs_claim($1, NULL, $2, $3, $4)"};

// The success mark of a worker's job ($1, its attempt $2) and then the worker's next claim ($3
// the runner key, $4 the backups' limit, $5 periodic first), in one round trip and one
// transaction: the claim's row as claim_sql's, whose woken jobs are those that waited for the
// marked one; no row when the mark changed none (nothing claimed then).
constexpr pg::Prepared mark_and_claim_sql{
    "SELECT id, kind, payload, result, correlation_id, attempt, periodic, next_due_ms, woken "
    "FROM jobs_claim($1, $2, $3, $4, $5)"};

// The watchdog's: a job whose heartbeat aged, unless its runner's lock is held (a live runner
// keeps its jobs, whatever the clocks or a full pool did to its heartbeats; one that is gone is
// the takeover sweep's).
constexpr std::string_view requeue_sql =
    "UPDATE jobs SET status='pending' WHERE status='running' AND heartbeat_at < now() - make_interval(secs => $1) "
    "AND (runner IS NULL OR runner::bigint <> ALL (job_runners_held()))";
// The takeover sweep (schema: jobs_take_over), the grace in milliseconds.
constexpr std::string_view take_over_sql = "SELECT jobs_take_over($1::bigint * interval '1 millisecond')";

bool cancelled(asio::cancellation_state state) { return state.cancelled() != asio::cancellation_type::none; }

DaemonError claim_error(const pg::Error& e) { return DaemonError::db(fmt::format("claim: {}", e.message())); }

// How many backups run before this one, across the daemons and on its account's host (the
// panel's own for an account without one), in the order they started. A claim that raced
// another to the last free place finds itself over the limit here.
constexpr std::string_view backups_ahead_sql =
    "WITH me AS (SELECT j.id, j.started_at, a.host_id FROM jobs j LEFT JOIN hosting_accounts a "
    "ON a.id = (j.payload->>'account_id')::uuid WHERE j.id = $1), ahead AS (SELECT a.host_id FROM jobs r "
    "LEFT JOIN hosting_accounts a ON a.id = (r.payload->>'account_id')::uuid, me WHERE r.status = 'running' "
    "AND r.kind = 'backup_run' AND (r.started_at, r.id) < (me.started_at, me.id)) "
    "SELECT (SELECT count(*) FROM ahead), (SELECT count(*) FROM ahead, me WHERE ahead.host_id IS NOT DISTINCT FROM "
    "me.host_id)";

// Wakes the jobs waiting for the job that the worker's last attempt ended, if any, in a
// statement of its own.
asio::awaitable<void> wake_ended(pg::Pool pool, std::shared_ptr<std::optional<Uuid>> ended) {
  if (!*ended) co_return;
  const Uuid job_id = **ended;
  ended->reset();
  auto woken = co_await queue::wake_waiting(std::move(pool), job_id);
  if (!woken) {
    // They are due at their wait's limit anyway, and find the job ended then.
    hv::log::warn(log_target, "waking the jobs waiting for a job failed",
                  {{"job_id", ids::to_string(job_id).c_str()}, {"error", woken.error().to_string().c_str()}});
  }
}

// The claim of a claim statement's row (on `pool`, which the statement's connection went back
// to): a job whose kind is none of the job kinds is marked failed.
asio::awaitable<hv::Result<Claim, DaemonError>> claim_of_row(pg::Pool pool, pg::Row row) {
  Claim outcome;
  auto due = row.get<std::optional<std::int64_t>>(7);
  if (!due) co_return std::unexpected(claim_error(due.error()));
  if (*due) outcome.next_due = std::chrono::milliseconds(std::max<std::int64_t>(**due, 0));

  auto id = row.get<std::optional<Uuid>>(0);
  if (!id) co_return std::unexpected(claim_error(id.error()));
  if (!*id) co_return outcome;
  auto kind_name = row.get<std::string>(1);
  auto payload = row.get<boost::json::value>(2);
  auto result = row.get<std::optional<boost::json::value>>(3);
  auto correlation_id = row.get<Uuid>(4);
  auto attempt = row.get<std::int64_t>(5);
  auto periodic = row.get<bool>(6);
  if (!kind_name) co_return std::unexpected(claim_error(kind_name.error()));
  if (!payload) co_return std::unexpected(claim_error(payload.error()));
  if (!result) co_return std::unexpected(claim_error(result.error()));
  if (!correlation_id) co_return std::unexpected(claim_error(correlation_id.error()));
  if (!attempt) co_return std::unexpected(claim_error(attempt.error()));
  if (!periodic) co_return std::unexpected(claim_error(periodic.error()));

  auto kind = job_kind_from_str(*kind_name);
  if (!kind) {
    // A name that is no kind today will not be one on the next claim either: fail the job
    // rather than let it cycle between pending and running.
    const std::string text = fmt::format("claim: {}", kind.error());
    auto marked = co_await queue::mark_failed(pool, JobAttempt{**id, *attempt}, JobError::internal(text).to_string(),
                                              std::vector<std::string>{});
    if (!marked) {
      co_return std::unexpected(DaemonError::internal(fmt::format("{}; {}", text, marked.error().to_string())));
    }
    co_return std::unexpected(DaemonError::internal(text));
  }

  ClaimedJob job;
  job.id = **id;
  job.kind = *kind;
  job.payload = std::move(*payload);
  job.correlation_id = *correlation_id;
  job.attempt = *attempt;
  job.periodic = *periodic;
  if (*result && (*result)->is_object()) {
    const auto& obj = (*result)->get_object();
    if (auto* steps = obj.if_contains("steps"); steps && steps->is_array()) {
      const auto& array = steps->get_array();
      job.previous_steps.emplace(array.begin(), array.end());
    }
    if (auto* completed = obj.if_contains("completed"); completed && completed->is_bool()) {
      job.completed = completed->get_bool();
    }
    if (auto* waiting = obj.if_contains("waiting"); waiting && waiting->is_object()) job.waiting = *waiting;
    if (auto* flight = obj.if_contains("in_flight"); flight && flight->is_object()) {
      const auto* step = flight->get_object().if_contains("step");
      job.in_flight = step && step->is_string() ? std::string(step->get_string()) : std::string("a step");
    }
    if (auto* once = obj.if_contains("unrepeatable"); once && once->is_bool()) job.unrepeatable = once->get_bool();
  }
  outcome.job = std::move(job);
  co_return outcome;
}

std::int64_t backup_limit_value(std::uint64_t limit) {
  return static_cast<std::int64_t>(std::min<std::uint64_t>(limit, INT64_MAX));
}

// Where a worker loop keeps the claim that its job's success mark made.
using CarriedClaim = std::shared_ptr<std::optional<hv::Result<Claim, DaemonError>>>;

// The success mark of the worker's job with the worker's next claim, which goes into `next`.
// Answers as queue::mark_succeeded: false, as the jobs waiting for this one were woken by the
// same statement.
// A worker's turns with the scheduler's periodic jobs (WorkerPoolConfig::periodic_every): after
// `every` requested jobs in a row its next claim looks at the periodic ones first, when a
// periodic place of the pool is free (at most `places` run such a job at once). The place is
// taken before the claim (claims are made side by side), and kept only when a periodic job was
// claimed.
class PeriodicTurns {
 public:
  PeriodicTurns(std::uint64_t every, std::uint64_t places, std::shared_ptr<std::atomic<std::uint64_t>> running)
      : every_(every), places_(places), running_(std::move(running)) {}
  PeriodicTurns(const PeriodicTurns&) = delete;
  PeriodicTurns& operator=(const PeriodicTurns&) = delete;
  ~PeriodicTurns() {
    if (reserved_) running_->fetch_sub(1);  // the loop ended between a claim and its outcome
  }

  // The order of the worker's next claim; with periodic_first, a place is taken for it.
  ClaimOrder next() {
    if (every_ == 0 || requested_in_a_row_ < every_ || !running_ || reserved_) return ClaimOrder::requested_first;
    for (std::uint64_t now = running_->load(); now < places_;) {
      if (running_->compare_exchange_weak(now, now + 1)) {
        reserved_ = true;
        return ClaimOrder::periodic_first;
      }
    }
    return ClaimOrder::requested_first;
  }

  // The pool's count of periodic runs, held while a claimed periodic job runs.
  class Place {
   public:
    Place() = default;
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    ~Place() {
      if (running_) running_->fetch_sub(1);
    }

   private:
    friend class PeriodicTurns;
    std::shared_ptr<std::atomic<std::uint64_t>> running_;
  };

  // What a claim brought: a place reserved for it is given back unless it is a periodic job
  // that runs (`runs`: not put back at once, as a backup over its share is), which holds a
  // place until `place` ends; and the worker's count of requested jobs in a row.
  void claimed(const std::optional<ClaimedJob>& job, bool runs, Place& place) {
    const bool reserved = std::exchange(reserved_, false);
    const bool periodic_run = job && runs && job->periodic;
    if (periodic_run && running_) {
      if (!reserved) running_->fetch_add(1);
      place.running_ = running_;
    } else if (reserved) {
      running_->fetch_sub(1);
    }
    if (job && runs) requested_in_a_row_ = job->periodic ? 0 : requested_in_a_row_ + 1;
  }

 private:
  std::uint64_t every_;
  std::uint64_t places_;
  std::shared_ptr<std::atomic<std::uint64_t>> running_;
  std::uint64_t requested_in_a_row_ = 0;
  bool reserved_ = false;
};

asio::awaitable<hv::Result<bool, DaemonError>> mark_and_claim(pg::Pool pool, JobAttempt attempt,
                                                              std::optional<std::int32_t> runner,
                                                              std::uint64_t backup_limit, ClaimOrder order,
                                                              CarriedClaim next) {
  auto done = co_await succeed_and_claim(std::move(pool), attempt, runner, backup_limit, order);
  if (!done) co_return std::unexpected(std::move(done).error());
  *next = std::move(*done);
  co_return false;
}

}  // namespace

asio::awaitable<hv::Result<Claim, DaemonError>> claim(pg::Pool pool, std::optional<Uuid> ended,
                                                      std::optional<std::int32_t> runner, std::uint64_t backup_limit,
                                                      ClaimOrder order) {
  pg::Row row;
  {
    auto conn = co_await pool.acquire();
    if (!conn) co_return std::unexpected(claim_error(conn.error()));
    auto claimed = co_await conn->query_one(claim_sql, ended, runner, backup_limit_value(backup_limit),
                                            order == ClaimOrder::periodic_first);
    if (!claimed) co_return std::unexpected(claim_error(claimed.error()));
    row = std::move(*claimed);
  }
  co_return co_await claim_of_row(std::move(pool), std::move(row));
}

asio::awaitable<hv::Result<hv::Result<Claim, DaemonError>, DaemonError>> succeed_and_claim(
    pg::Pool pool, JobAttempt attempt, std::optional<std::int32_t> runner, std::uint64_t backup_limit,
    ClaimOrder order) {
  const auto failed = [](const pg::Error& e) { return DaemonError::db(fmt::format("mark succeeded: {}", e.message())); };
  pg::Row row;
  {
    auto conn = co_await pool.acquire();
    if (!conn) co_return std::unexpected(failed(conn.error()));
    auto done = co_await conn->query_opt(mark_and_claim_sql, attempt.id, attempt.attempt, runner,
                                         backup_limit_value(backup_limit), order == ClaimOrder::periodic_first);
    if (!done) co_return std::unexpected(failed(done.error()));
    if (!*done) co_return std::unexpected(queue::lost_row_error("mark_succeeded", attempt.id));
    row = std::move(**done);
  }
  co_return co_await claim_of_row(std::move(pool), std::move(row));
}

asio::awaitable<hv::Result<std::optional<ClaimedJob>, DaemonError>> claim_one(pg::Pool pool) {
  auto claimed = co_await claim(std::move(pool));
  if (!claimed) co_return std::unexpected(std::move(claimed).error());
  co_return std::move(claimed->job);
}

asio::awaitable<hv::Result<bool, DaemonError>> backup_has_room(pg::Pool pool, Uuid job, std::uint64_t limit,
                                                              std::uint64_t host_limit) {
  const auto failed = [](const pg::Error& e) { return DaemonError::db(fmt::format("backup limit: {}", e.message())); };
  auto conn = co_await pool.acquire();
  if (!conn) co_return std::unexpected(failed(conn.error()));
  auto row = co_await conn->query_one(backups_ahead_sql, job);
  if (!row) co_return std::unexpected(failed(row.error()));
  auto ahead = row->get<std::int64_t>(0);
  auto on_host = row->get<std::int64_t>(1);
  if (!ahead) co_return std::unexpected(failed(ahead.error()));
  if (!on_host) co_return std::unexpected(failed(on_host.error()));
  co_return static_cast<std::uint64_t>(*ahead) < limit && static_cast<std::uint64_t>(*on_host) < host_limit;
}

asio::awaitable<hv::Result<std::uint64_t, DaemonError>> requeue_stale(pg::Pool pool,
                                                                      std::chrono::milliseconds stale_after) {
  const std::int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(stale_after).count();
  auto conn = co_await pool.acquire();
  if (!conn) co_return std::unexpected(DaemonError::db(fmt::format("requeue stale: {}", conn.error().message())));
  auto changed = co_await conn->execute(requeue_sql, seconds);
  if (!changed) co_return std::unexpected(DaemonError::db(fmt::format("requeue stale: {}", changed.error().message())));
  co_return *changed;
}

asio::awaitable<hv::Result<std::uint64_t, DaemonError>> requeue_orphaned(pg::Pool pool,
                                                                         std::chrono::milliseconds grace) {
  auto conn = co_await pool.acquire();
  if (!conn) co_return std::unexpected(DaemonError::db(fmt::format("take over jobs: {}", conn.error().message())));
  auto changed = co_await requeue_orphaned_on(*conn, grace);
  if (!changed) co_return std::unexpected(DaemonError::db(fmt::format("take over jobs: {}", changed.error().message())));
  co_return *changed;
}

asio::awaitable<hv::Result<std::uint64_t, pg::Error>> requeue_orphaned_on(pg::Conn& conn,
                                                                         std::chrono::milliseconds grace) {
  auto row = co_await conn.query_one(take_over_sql, static_cast<std::int64_t>(grace.count()));
  if (!row) co_return std::unexpected(std::move(row).error());
  auto count = row->get<std::int64_t>(0);
  if (!count) co_return std::unexpected(std::move(count).error());
  co_return static_cast<std::uint64_t>(std::max<std::int64_t>(*count, 0));
}

asio::awaitable<std::vector<Uuid>> drain(std::shared_ptr<RunningJobs> running, pg::Pool pool,
                                         std::chrono::milliseconds bound) {
  std::vector<Uuid> handed_back;
  if (!running) co_return handed_back;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(bound);
  auto woke = co_await (timer.async_wait(asio::as_tuple(asio::use_awaitable)) ||
                        running->idle()->wait(asio::as_tuple(asio::use_awaitable)));
  if (woke.index() == 1) co_return handed_back;
  // A step that is not safe to repeat ends before its job is handed back, so that the next
  // attempt never starts it again; none begins from now on (a job that comes to one hands
  // itself back). The others go on meanwhile, and may end.
  for (const auto& step : running->close()) {
    const auto id = ids::to_string(step.job);
    hv::log::warn(log_target, "job handed back once its step ends", {{"job_id", id.c_str()}, {"step", step.name.c_str()}});
    asio::steady_timer until(co_await asio::this_coro::executor);
    until.expires_at(step.until);
    co_await (until.async_wait(asio::as_tuple(asio::use_awaitable)) ||
              step.ended->wait(asio::as_tuple(asio::use_awaitable)));
  }
  for (const auto& attempt : running->running()) {
    const auto id = ids::to_string(attempt.id);
    auto requeued = co_await queue::requeue(pool, attempt);
    if (!requeued) {
      // It finished meanwhile, or the watchdog of a later start takes it back.
      hv::log::warn(log_target, "job not handed back at shutdown",
                    {{"job_id", id.c_str()}, {"error", requeued.error().to_string().c_str()}});
      continue;
    }
    hv::log::warn(log_target, "job handed back at shutdown", {{"job_id", id.c_str()}});
    handed_back.push_back(attempt.id);
  }
  co_return handed_back;
}

asio::awaitable<void> worker_loop(std::uint64_t worker_id, AppState state, pg::Pool pool,
                                  std::shared_ptr<WakeSignal> wake, std::shared_ptr<hv::ShutdownSignal> shutdown,
                                  WorkerPoolConfig config) {
  // Counted as running by launch(); its end is noted however it ends.
  struct Noted {
    std::shared_ptr<RunningJobs> running;
    ~Noted() {
      if (running) running->loop_ended();
    }
  } noted{config.running};
  RunnerConfig runner_config = config.runner_config();
  const auto executor = co_await asio::this_coro::executor;
  // A job put back to pending (its account busy, its locks lost) is due again after its delay:
  // an idle worker is woken then.
  runner_config.on_requeued = [executor, weak = std::weak_ptr<WakeSignal>(wake)](std::chrono::milliseconds delay) {
    auto timer = std::make_shared<asio::steady_timer>(executor);
    timer->expires_after(delay);
    timer->async_wait([timer, weak](boost::system::error_code ec) {
      if (auto signal = weak.lock(); signal && !ec) signal->notify_one();
    });
  };
  // The job that the last attempt ended: the next claim wakes the jobs waiting for it, in the
  // same statement.
  auto ended = std::make_shared<std::optional<Uuid>>();
  runner_config.wake_waiting_later = [ended](const Uuid& id) { *ended = id; };
  // A job's success mark claims the worker's next job in its statement, unless the worker is
  // to claim nothing (shutdown, or a lease not held): the loop then takes that claim as its own.
  auto carried = std::make_shared<std::optional<hv::Result<Claim, DaemonError>>>();
  // Whether the running job gave this worker up (it waits for a place on its host): the loop
  // ends with it, and its success mark claims nothing for the loop that took its place.
  auto released = std::make_shared<std::atomic<bool>>(false);
  auto turns = std::make_shared<PeriodicTurns>(config.periodic_every, config.periodic_workers(),
                                               config.periodic_running);
  runner_config.mark_succeeded = [pool, carried, shutdown, released, turns, lease = config.lease,
                                  backup_limit = config.backup_slots()](JobAttempt attempt) {
    const auto runner = lease ? lease->key() : std::nullopt;
    if (shutdown->raised() || released->load() || (lease && !runner)) return queue::mark_succeeded(pool, attempt);
    return mark_and_claim(pool, attempt, runner, backup_limit, turns->next(), carried);
  };
  if (config.released_workers && config.next_worker_id) {
    const std::uint64_t limit = config.released_limit > 0 ? config.released_limit : config.workers;
    runner_config.release_worker = [released, executor, state, pool, wake, shutdown, config, limit] {
      if (released->load() || shutdown->raised()) return;
      if (config.released_workers->fetch_add(1) >= limit) {
        config.released_workers->fetch_sub(1);  // as many wait without a worker as may: keep it
        return;
      }
      released->store(true);
      const std::uint64_t id = config.next_worker_id->fetch_add(1);
      hv::log::info(log_target, "a job waits for a place on its host; its worker goes on with other jobs",
                    {{"worker_id", id}});
      if (config.running) config.running->loop_started();
      (void)spawn_task(executor, fmt::format("job worker {}", id), worker_loop(id, state, pool, wake, shutdown, config));
    };
  }
  using Clock = std::chrono::steady_clock;
  for (;;) {
    hv::Result<Claim, DaemonError> claimed;
    // The pool's periodic place of the job this round runs, if it is a periodic one.
    PeriodicTurns::Place periodic_place;
    const bool claimed_with_mark = carried->has_value();
    if (claimed_with_mark) {
      claimed = std::move(**carried);
      carried->reset();
    } else {
      if (shutdown->raised()) {
        co_await wake_ended(pool, ended);
        co_return;
      }
      // A claim records the lease's key; while the lease is not held, nothing is claimed (the
      // lease wakes the workers when it has been taken).
      const auto runner = config.lease ? config.lease->key() : std::nullopt;
      if (config.lease && !runner) {
        co_await wake_ended(pool, ended);
        asio::steady_timer timer(executor);
        timer.expires_after(config.idle_wait);
        auto woke = co_await (wake->wait(asio::as_tuple(asio::use_awaitable)) ||
                              timer.async_wait(asio::as_tuple(asio::use_awaitable)) ||
                              shutdown->wait(asio::as_tuple(asio::use_awaitable)));
        if (woke.index() == 2) co_return;
        continue;
      }
      claimed = co_await claim(pool, *ended, runner, config.backup_slots(), turns->next());
      if (cancelled(co_await asio::this_coro::cancellation_state)) co_return;
    }
    if (!claimed) {
      turns->claimed(std::nullopt, false, periodic_place);
      // A job still to be woken for goes with the next claim.
      hv::log::error(log_target, "claim_one failed",
                     {{"worker_id", worker_id}, {"error", claimed.error().to_string().c_str()}});
      co_await sleep_for(config.claim_retry_pause);
      continue;
    }
    if (!claimed_with_mark) ended->reset();
    if (claimed->job && claimed->job->kind == JobKind::backup_run) {
      // Over the backups' share (a claim raced this one to the last place, or its host runs
      // as many as it may): back to pending, and the worker claims again.
      auto room = co_await backup_has_room(pool, claimed->job->id, config.backup_slots(), config.backup_host_slots());
      if (!room || !*room) {
        if (!room) {
          hv::log::warn(log_target, "backup deferred: the running backups could not be counted",
                        {{"job_id", ids::to_string(claimed->job->id).c_str()},
                         {"error", room.error().to_string().c_str()}});
        }
        auto deferred = co_await queue::defer(pool, claimed->job->job_attempt(), config.busy_retry_delay);
        if (!deferred) {
          hv::log::warn(log_target, "backup not deferred", {{"job_id", ids::to_string(claimed->job->id).c_str()},
                                                           {"error", deferred.error().to_string().c_str()}});
        } else if (runner_config.on_requeued) {
          runner_config.on_requeued(config.busy_retry_delay);
        }
        turns->claimed(claimed->job, false, periodic_place);
        continue;
      }
    }
    turns->claimed(claimed->job, true, periodic_place);
    if (claimed->job) {
      AppState job_state = state;
      const JobAttempt attempt = claimed->job->job_attempt();
      if (config.running) config.running->started(attempt);
      auto executed = co_await runner::execute(std::move(*claimed->job), std::move(job_state), runner_config);
      if (config.running) config.running->ended(attempt.id);
      if (!executed) {
        hv::log::warn(log_target, "job execution failed",
                      {{"worker_id", worker_id}, {"error", executed.error().to_string().c_str()}});
      }
      if (released->load()) {
        // Another loop took this worker's place while the job waited.
        config.released_workers->fetch_sub(1);
        co_await wake_ended(pool, ended);
        co_return;
      }
      // The success mark claimed the worker's next job, or found none due: that claim is the
      // worker's next. Otherwise (the job failed, waits, or was put back; or its mark claimed
      // nothing, as the worker is stopping or holds no lease) claim again at once: that claim
      // wakes the jobs waiting for this one, finds the next job due (a backup's end makes room
      // for a backup that waits, which no wake-up announces), or tells how long to idle.
      continue;
    }
    // Nothing claimed. Look again unless woken: a little after the earliest pending job falls
    // due (so that the claim finds it due), at the latest after the idle wait.
    auto look_again = Clock::now() + config.idle_wait;
    if (claimed->next_due) {
      look_again = std::min(look_again, Clock::now() + *claimed->next_due + std::chrono::milliseconds(5));
    }
    asio::steady_timer timer(executor);
    timer.expires_at(look_again);
    auto woke = co_await (wake->wait(asio::as_tuple(asio::use_awaitable)) ||
                          timer.async_wait(asio::as_tuple(asio::use_awaitable)) ||
                          shutdown->wait(asio::as_tuple(asio::use_awaitable)));
    if (woke.index() == 2) co_return;
  }
}

asio::awaitable<void> watchdog_loop(std::chrono::milliseconds period, std::chrono::milliseconds stale_after,
                                    std::shared_ptr<hv::ShutdownSignal> shutdown, pg::Pool pool,
                                    std::shared_ptr<WakeSignal> wake) {
  const auto executor = co_await asio::this_coro::executor;
  for (;;) {
    asio::steady_timer timer(executor);
    timer.expires_after(period);
    auto woke = co_await (timer.async_wait(asio::as_tuple(asio::use_awaitable)) ||
                          shutdown->wait(asio::as_tuple(asio::use_awaitable)));
    if (woke.index() == 1) co_return;
    auto requeued = co_await requeue_stale(pool, stale_after);
    if (!requeued) {
      hv::log::error(log_target, "watchdog requeue_stale failed", {{"error", requeued.error().message.c_str()}});
    } else if (*requeued > 0) {
      hv::log::info(log_target, "watchdog re-queued stale jobs", {{"requeued", *requeued}});
      if (wake) wake->notify_all();
    }
  }
}

// The lease's check: the takeover sweep on the lease's session, waking the idle workers when it
// put jobs back.
asio::awaitable<hv::Result<void, pg::Error>> take_over(pg::Conn& conn, std::chrono::milliseconds grace,
                                                     std::shared_ptr<WakeSignal> wake) {
  auto requeued = co_await requeue_orphaned_on(conn, grace);
  if (!requeued) {
    hv::log::error(log_target, "taking over the jobs of lost runners failed",
                   {{"error", requeued.error().message().c_str()}});
    co_return std::unexpected(std::move(requeued).error());
  }
  if (*requeued > 0) {
    hv::log::info(log_target, "re-queued the jobs of runners that are gone", {{"requeued", *requeued}});
    if (wake) wake->notify_all();
  }
  co_return hv::Result<void, pg::Error>{};
}

std::vector<TaskHandle> launch(asio::any_io_executor executor, AppState state, WorkerPoolConfig config,
                               std::shared_ptr<hv::ShutdownSignal> shutdown) {
  if (!shutdown) shutdown = hv::ShutdownSignal::create();
  std::vector<TaskHandle> tasks;
  if (!state.db) {
    hv::log::error(log_target, "worker pool not started: no database pool");
    return tasks;
  }
  const pg::Pool pool = *state.db;
  auto [wake, listener] = queue::spawn_listener(executor, pool, config.listener, config.listener_stop);
  wake->set_permit_limit(static_cast<std::size_t>(config.workers));
  tasks.push_back(std::move(listener));
  tasks.push_back(spawn_task(executor, "job watchdog",
                             watchdog_loop(config.watchdog_period, config.stale_after, shutdown, pool, wake)));
  config.released_workers = std::make_shared<std::atomic<std::uint64_t>>(0);
  config.periodic_running = std::make_shared<std::atomic<std::uint64_t>>(0);
  config.next_worker_id = std::make_shared<std::atomic<std::uint64_t>>(config.workers);
  const auto& spread = config.worker_executors;
  for (std::uint64_t id = 0; id < config.workers; ++id) {
    if (config.running) config.running->loop_started();
    const auto& worker_executor = spread.empty() ? executor : spread[id % spread.size()];
    tasks.push_back(spawn_task(worker_executor, fmt::format("job worker {}", id),
                               worker_loop(id, state, pool, wake, shutdown, config)));
  }
  if (config.lease) {
    LeaseCheck check = [wake, grace = config.lease->settings().takeover_grace](pg::Conn& conn) {
      return take_over(conn, grace, wake);
    };
    tasks.push_back(spawn_task(executor, "job runner lease", RunnerLease::run(config.lease, pool, wake, std::move(check))));
  }
  return tasks;
}

}  // namespace halvenord::jobs::worker_pool
