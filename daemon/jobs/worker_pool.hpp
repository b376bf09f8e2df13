#pragma once
// The worker pool: the long-lived tasks that turn rows of `jobs` into running jobs.
//
//   auto tasks = co_await jobs::worker_pool::start(state, jobs::WorkerPoolConfig{}, shutdown);
//
// start spawns, in this order: the `jobs_inserted` listener, the watchdog, and `workers`
// worker loops (ids 0, 1, ...), then, with a runner lease, the lease (whose session check is
// the takeover sweep); it returns their handles in that order. Each task runs on a strand of
// its own. The worker loops and the watchdog end when `shutdown` is raised (a worker that is
// running a job finishes it first); the listener runs until the process ends, the lease until
// its stop() (the daemon's: until the process ends, so that its jobs stay its own while they
// drain). At shutdown, drain() waits a bounded time for the running jobs and hands back those still
// running, so that a restart takes them up at once instead of after the stale threshold.
//
// AppState: `db` is required; `clock` and `events` are used when set (the system clock, and no
// events, otherwise); the rest is handed to the job kinds.
#include "common/result.hpp"
#include "common/shutdown.hpp"
#include "daemon/app_state.hpp"
#include "daemon/error.hpp"
#include "daemon/jobs/kind_handler.hpp"
#include "daemon/jobs/queue.hpp"
#include "daemon/jobs/runner.hpp"
#include "daemon/jobs/runner_lease.hpp"
#include "daemon/jobs/running_jobs.hpp"
#include "daemon/jobs/tasks.hpp"
#include "daemon/jobs/wake.hpp"
#include "pg/listener.hpp"
#include "pg/pool.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace halvenord::jobs {

struct WorkerPoolConfig {
  // The daemon's four settings.
  std::uint64_t workers = 4;
  std::chrono::milliseconds heartbeat_period{5'000};
  std::chrono::milliseconds watchdog_period{30'000};
  std::chrono::milliseconds stale_after{60'000};  // whole seconds are used

  // Timings with the daemon's values as defaults (tests shorten them).
  std::chrono::milliseconds idle_wait{30'000};          // an idle worker claims again after this
  std::chrono::milliseconds claim_retry_pause{1'000};   // after a failed claim
  std::chrono::milliseconds busy_retry_delay{3'000};    // a job whose account or site is busy
  MarkRetry mark_retry{};
  // The deferrals of transient failures (RunnerConfig).
  std::int64_t max_deferrals = 6;
  std::chrono::milliseconds first_deferral{5'000};
  std::chrono::milliseconds longest_deferral{160'000};
  pg::ListenerSettings listener{};
  // Tests only: ends the listener (which otherwise runs until the process ends) at its next
  // notification once raised.
  std::shared_ptr<hv::ShutdownSignal> listener_stop;

  // How many `backup_run` jobs may run at once across the daemons on the database, and on one
  // host; 0: half the workers, at least one (the host's: the same as the whole). The backups
  // over it stay pending without taking a worker, and the other kinds run meanwhile.
  std::uint64_t backup_limit = 0;
  std::uint64_t backup_host_limit = 0;
  std::uint64_t backup_slots() const { return backup_limit > 0 ? backup_limit : std::max<std::uint64_t>(1, workers / 2); }
  std::uint64_t backup_host_slots() const { return backup_host_limit > 0 ? backup_host_limit : backup_slots(); }

  // The scheduler's periodic jobs' share of a steady stream of requested ones: a worker that has
  // taken `periodic_every` requested jobs in a row looks at the due periodic jobs first for its
  // next claim (taking a requested one when none is due), while fewer than half the pool's
  // workers (at least one) run periodic jobs; so the nightly batches go on however many
  // requests come, and a request waits behind at most one periodic job of some workers, never
  // behind a batch. 0: requested jobs always first.
  std::uint64_t periodic_every = 4;
  std::uint64_t periodic_workers() const { return std::max<std::uint64_t>(1, workers / 2); }
  // How many of the pool's workers run a periodic job (launch() makes it).
  std::shared_ptr<std::atomic<std::uint64_t>> periodic_running;

  // How many jobs of the pool may wait for a place on their host (a long helper call that found
  // every long place taken) without keeping their worker: such a job gives its worker to the
  // next job, and its own loop ends with it. Beyond these, a waiting job keeps its worker, so
  // that the loops of a pool stay bounded. 0: as many as there are workers.
  std::uint64_t released_limit = 0;
  // The pool's count of released workers and its next worker id (launch() makes them).
  std::shared_ptr<std::atomic<std::uint64_t>> released_workers;
  std::shared_ptr<std::atomic<std::uint64_t>> next_worker_id;

  // The I/O threads' executors the workers are spread over (worker i on executor i modulo
  // their number), so that jobs run side by side on as many threads; none: every worker on
  // the executor given to start().
  std::vector<boost::asio::any_io_executor> worker_executors;

  // The kinds' handlers; start() fills in handler_for when empty.
  HandlerLookup handlers;

  // Where the worker loops note the jobs they run (for drain()); none: not noted.
  std::shared_ptr<RunningJobs> running;

  // The process's runner lease (started by launch()): every claim records its key, the
  // workers claim only while it is held, and the takeover sweep (requeue_orphaned, with the
  // lease's takeover grace) is the round trip that checks the lease's session: once each time
  // the lock is taken, then every check period of the lease. The jobs of a runner that died
  // wait the grace and at most two periods. None: claims record no runner and no sweep runs.
  std::shared_ptr<RunnerLease> lease;

  RunnerConfig runner_config() const {
    RunnerConfig config;
    config.heartbeat_period = heartbeat_period;
    config.busy_retry_delay = busy_retry_delay;
    config.mark_retry = mark_retry;
    config.max_deferrals = max_deferrals;
    config.first_deferral = first_deferral;
    config.longest_deferral = longest_deferral;
    config.handlers = handlers;
    config.running = running;
    // Well within the watchdog's threshold and, with a lease, the time its key is offered for.
    config.fence = std::min(stale_after / 2, lease ? lease->settings().confirm_bound() : stale_after / 2);
    if (lease) config.lease_confirmed = [lease = lease](std::chrono::milliseconds bound) {
      return lease->key_confirmed_within(bound).has_value();
    };
    return config;
  }
};

namespace worker_pool {

// Claims the earliest due pending job (FOR UPDATE SKIP LOCKED), sets it running and starts a
// new attempt. nullopt when no job is due. DaemonError::Db "claim: {}" on a database error; a
// row whose kind is none of the job kinds is marked failed and reported as
// DaemonError::Internal "claim: unknown job kind: {}".
boost::asio::awaitable<hv::Result<std::optional<ClaimedJob>, DaemonError>> claim_one(pg::Pool pool);

// claim_one, and (when it claims none) when the earliest pending job falls due, from the same
// statement; with `ended`, the same statement also wakes the jobs waiting for that job (as
// queue::wake_waiting), which it then does not claim itself.
struct Claim {
  std::optional<ClaimedJob> job;
  // When the claim claimed no job: from now (zero: due already); nullopt when no job is
  // pending, and whenever a job was claimed.
  std::optional<std::chrono::milliseconds> next_due;
};
// Which due jobs a claim looks at first: those asked for (a user's, an administrator's), or the
// scheduler's periodic ones (a worker's turn to serve the batches); it takes from the other
// side when the first has none due.
enum class ClaimOrder : std::uint8_t { requested_first, periodic_first };

// `runner`: the key of the runner lease the claiming process holds, recorded in the row. A
// `backup_run` is claimed only while fewer than `backup_limit` of them run.
boost::asio::awaitable<hv::Result<Claim, DaemonError>> claim(pg::Pool pool, std::optional<Uuid> ended = std::nullopt,
                                                             std::optional<std::int32_t> runner = std::nullopt,
                                                             std::uint64_t backup_limit = UINT64_MAX,
                                                             ClaimOrder order = ClaimOrder::requested_first);

// A worker's job marked succeeded and the worker's next claim, in one round trip and one
// transaction: the job marked as queue::mark_succeeded marks it (with its errors), then the
// claim's outcome as claim() gives it, with the jobs that waited for the marked one woken (the
// claim passes over them). When the mark changes no row, nothing is claimed and nobody woken.
boost::asio::awaitable<hv::Result<hv::Result<Claim, DaemonError>, DaemonError>> succeed_and_claim(
    pg::Pool pool, JobAttempt attempt, std::optional<std::int32_t> runner = std::nullopt,
    std::uint64_t backup_limit = UINT64_MAX, ClaimOrder order = ClaimOrder::requested_first);

// Whether the running backup `job` is among the first `limit` backups to have started, and the
// first `host_limit` on its account's host. DaemonError::Db "backup limit: {}".
boost::asio::awaitable<hv::Result<bool, DaemonError>> backup_has_room(pg::Pool pool, Uuid job, std::uint64_t limit,
                                                                     std::uint64_t host_limit);

// Puts running jobs whose heartbeat is older than `stale_after` back to pending; the number
// requeued, or DaemonError::Db "requeue stale: {}".
boost::asio::awaitable<hv::Result<std::uint64_t, DaemonError>> requeue_stale(pg::Pool pool,
                                                                             std::chrono::milliseconds stale_after);

// The takeover sweep: notes the runners whose key no session holds (see RunnerLease) and puts
// the running jobs of those that have been without it for longer than `grace` back to
// pending; the number requeued, or DaemonError::Db "take over jobs: {}". Rows without a runner
// key are left to requeue_stale.
boost::asio::awaitable<hv::Result<std::uint64_t, DaemonError>> requeue_orphaned(pg::Pool pool,
                                                                               std::chrono::milliseconds grace);
// The same statement on `conn` (the lease's own session, see WorkerPoolConfig::lease); the
// server's error as it came.
boost::asio::awaitable<hv::Result<std::uint64_t, pg::Error>> requeue_orphaned_on(pg::Conn& conn,
                                                                               std::chrono::milliseconds grace);

// One worker: claim, run, and claim again at once while the claim saw more jobs due or the
// job just ended (the claim then wakes the jobs waiting for it). A job that waits for a place on
// its host releases its worker (released_limit): a new loop takes the worker's place, and this
// one ends with the job. A job's success mark makes
// the worker's next claim in the same round trip, and wakes the jobs waiting for it there
// (RunnerConfig::mark_succeeded). When nothing is due, idle until woken (one worker per new
// job), the earliest pending job falls due (a job scheduled for later, or put back because its
// account was busy), at most `idle_wait`, or shutdown. With a runner lease that is not held, it
// waits (woken when the lease is taken) instead of claiming.
boost::asio::awaitable<void> worker_loop(std::uint64_t worker_id, AppState state, pg::Pool pool,
                                         std::shared_ptr<WakeSignal> wake,
                                         std::shared_ptr<hv::ShutdownSignal> shutdown, WorkerPoolConfig config);

// Every `watchdog_period`: requeue_stale, and wake the idle workers when it requeued a job;
// ends on shutdown.
boost::asio::awaitable<void> watchdog_loop(std::chrono::milliseconds period, std::chrono::milliseconds stale_after,
                                           std::shared_ptr<hv::ShutdownSignal> shutdown, pg::Pool pool,
                                           std::shared_ptr<WakeSignal> wake = nullptr);

// How long the daemon lets running jobs finish after SIGTERM.
inline constexpr std::chrono::seconds drain_bound{30};

// After shutdown was raised: waits until every worker loop of `running` has ended (their jobs
// finished), at most `bound`. Then no step that is not safe to repeat begins any more, and
// those under way are waited for, each at most until its call's deadline (WARN "job handed
// back once its step ends"; the other jobs go on meanwhile). Each job still running then is put
// back to pending at once, its journal kept (WARN "job handed back at shutdown"), for the next
// start to take up. The ids handed back.
boost::asio::awaitable<std::vector<Uuid>> drain(std::shared_ptr<RunningJobs> running, pg::Pool pool,
                                                std::chrono::milliseconds bound);

// start() with the handlers given in config (no default lookup).
std::vector<TaskHandle> launch(boost::asio::any_io_executor executor, AppState state, WorkerPoolConfig config,
                               std::shared_ptr<hv::ShutdownSignal> shutdown);

inline std::vector<TaskHandle> start(boost::asio::any_io_executor executor, AppState state, WorkerPoolConfig config,
                                     std::shared_ptr<hv::ShutdownSignal> shutdown) {
  if (!config.handlers) config.handlers = &handler_for;
  return launch(std::move(executor), std::move(state), std::move(config), std::move(shutdown));
}

// The same from a coroutine, on its executor.
inline boost::asio::awaitable<std::vector<TaskHandle>> start(AppState state, WorkerPoolConfig config,
                                                             std::shared_ptr<hv::ShutdownSignal> shutdown) {
  auto executor = co_await boost::asio::this_coro::executor;
  co_return start(std::move(executor), std::move(state), std::move(config), std::move(shutdown));
}

}  // namespace worker_pool
}  // namespace halvenord::jobs
