#pragma once
// The liveness of this process's job runner, kept in PostgreSQL so that other daemons on the
// same database see when it is gone.
//
// The lease holds a session-level advisory lock (class `runner_lock_class`, key a random
// positive 32-bit number) on a session of its own (a pool apart: no request or job can take
// its connection, nor keep it waiting for one) that it keeps for as long as it runs, and the
// runner's row of `job_runners` (added when the lock is taken). Every claim of the process's
// workers records the key in the job's row (`jobs.runner`). A running row whose key no session
// holds may belong to a runner that is gone (its process ended, however it ended) or to one
// that only lost its session (the server restarted, a connection broke): any daemon's takeover
// sweep (worker_pool::requeue_orphaned, the schema's jobs_take_over) notes when it first finds
// the runner without its lock, and puts the runner's jobs back to pending once that is longer
// ago than `takeover_grace`. A runner that takes its lock again within the grace keeps its
// jobs: a restart of the database never ends a running attempt. The heartbeat's watchdog never
// takes a job whose runner's lock is held.
//
// The session is checked with a round trip once each time the lock is taken and then every
// `check_period`: "SELECT 1", or the statement the owner gives (the worker pool's takeover
// sweep, so that an idle daemon sends one statement for both). Each round trip has
// `check_timeout` for its reply: a session that ended silently (the server's host crashed, the
// path to it dropped, and no reset reached this process) counts as lost when it does not
// answer in time, not when the operating system gives up on it. The key is offered (key()) only
// while a check sent within `check_period + check_timeout` was answered: a runner that cannot
// confirm its lease claims nothing and sends no marked step. When the session is lost the lock
// is taken again with the same key, however long that takes (its old session may still hold it
// on the server for a while): the jobs still running carry it, and a new key would leave them to
// the takeover while their runner lives. Only a key never held yet is given up for another.
#include "common/shutdown.hpp"
#include "daemon/jobs/wake.hpp"
#include "pg/pool.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace halvenord::jobs {

// The first key of the runners' advisory locks ("hvjr"), apart from every other lock of the
// database (the single-key locks of the serialisation keys among them).
inline constexpr std::int32_t runner_lock_class = 0x68766a72;

struct RunnerLeaseSettings {
  std::chrono::milliseconds check_period{2'000};  // the session's round-trip check
  // The longest a check's reply, or the connection to take the lock again, may take.
  std::chrono::milliseconds check_timeout{2'000};
  std::chrono::milliseconds retry{1'000};         // pause after the lock could not be taken
  // How long a runner may be without its lock before its jobs are taken over: longer than it
  // takes a live runner to notice a lost session (a check period and its reply's bound) and
  // take its lock again (a connection, bounded alike, and a pause).
  std::chrono::milliseconds takeover_grace{10'000};

  // How recent the last answered check must be (counted from when it was sent) for the key to
  // be offered: the previous check's reply, the pause, and the next one's reply.
  std::chrono::milliseconds confirm_bound() const { return check_period + 2 * check_timeout; }
  // The longest a live runner may be without its lock: noticing, then connecting and a pause.
  std::chrono::milliseconds longest_notice() const { return confirm_bound() + check_timeout + retry; }
};

// The round trip that proves the lease's session alive, run on that session. A failure that is
// the server's own answer leaves the session held (it is alive); any other means it is lost.
using LeaseCheck = std::function<boost::asio::awaitable<hv::Result<void, pg::Error>>(pg::Conn&)>;

class RunnerLease {
 public:
  static std::shared_ptr<RunnerLease> create(RunnerLeaseSettings settings = {});
  explicit RunnerLease(RunnerLeaseSettings settings) : settings_(settings) {}

  // The key held now, confirmed by a check sent within settings().confirm_bound(); nullopt
  // until the lock is taken, while it is being taken again, and while no check confirms it.
  std::optional<std::int32_t> key() const;
  // The key, when a check sent within `bound` (on the steady clock) confirmed it.
  std::optional<std::int32_t> key_confirmed_within(std::chrono::milliseconds bound) const;
  const RunnerLeaseSettings& settings() const { return settings_; }

  // Takes and keeps the lock on a session apart from `pool` (the same server) until stop(); `wake` (when
  // set) is notified to all each time the lock is taken. `check`: the session's round trip
  // (none: "SELECT 1"). Run once per lease.
  static boost::asio::awaitable<void> run(std::shared_ptr<RunnerLease> lease, pg::Pool pool,
                                          std::shared_ptr<WakeSignal> wake, LeaseCheck check = {});

  // Ends run(): the runner's row is dropped (its jobs left running are taken over at the next
  // sweep) and its session closed (the lock goes with it). Thread-safe.
  void stop() { stop_->raise(); }

 private:
  RunnerLeaseSettings settings_;
  std::atomic<std::int32_t> key_{0};  // 0: none held
  // When the last answered check was sent (steady clock, nanoseconds since its epoch).
  std::atomic<std::int64_t> confirmed_at_{0};
  std::shared_ptr<hv::ShutdownSignal> stop_ = hv::ShutdownSignal::create();
};

}  // namespace halvenord::jobs
