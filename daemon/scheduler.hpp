#pragma once
// The cron scheduler that runs the daemon's periodic tasks. Every task has a six-field
// expression (seconds first) evaluated in UTC.
//
// One timing loop serves every task: it sleeps until the earliest next instant and then runs
// a pass (tick), in which each task whose next instant is due runs once, as a task of its own
// with a fresh copy of the application state. Runs are never awaited by the scheduler and may
// overlap. Shutdown stops new runs; runs in progress go on.
//
// Several daemons share one database: with a claims pool, every due instant of every task is
// first claimed in `scheduler_runs` (keyed by task and instant), and only the daemon whose
// claim inserted the row runs it. The run's copy of the state carries the (task, instant) it
// runs for (AppState::scheduled_run), from which the jobs it enqueues derive their
// correlation ids: a duplicate of the job merges into the first.
//
// Wake-ups late by more than one instant (a suspended host, a clock stepped forward) run each
// overdue task once, for its first missed instant, and the task's next instant is computed
// from the later of that instant and now: missed instants are not replayed. A clock that moved
// more than the step bound (forwards or backwards) is logged once ("scheduler clock stepped").
// After a step back (or at the first pass, as the clock may have stepped while the daemon was
// down) the claims of instants that no daemon could have claimed yet are dropped, by the
// database's clock: those due more than twice the tolerated clock spread after its now. The
// instants up to the old time then run again as they fall due instead of being taken for
// claimed; a claim of another daemon whose clock runs a little ahead is never dropped.
#include "common/clock.hpp"
#include "common/cron.hpp"
#include "common/result.hpp"
#include "common/shutdown.hpp"
#include "daemon/app_state.hpp"
#include "daemon/ids.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvenord::scheduler {

struct SchedulerError {
  std::string text;
  const std::string& to_string() const { return text; }
};

using Body = std::function<boost::asio::awaitable<void>(AppState)>;

struct CronJob {
  std::string name;
  hv::cron::Schedule schedule;
  AppState state;  // the adapter's own copy; each run gets a fresh copy of it
  Body body;
};

// A periodic task as the daemon declares it (jobs::scheduled_tasks): its name, which the logs,
// the claims and the runs' correlation ids carry, its expression and its body, all three given
// together.
struct Task {
  Task(std::string_view task_name, std::string_view cron, Body run)
      : name(task_name), expression(cron), body(std::move(run)) {}
  std::string_view name;
  std::string_view expression;
  Body body;
};

// One run of a task: the task's name and the due instant it runs for.
struct ScheduledRun {
  std::string task;
  hv::TimePoint instant{};
  friend bool operator==(const ScheduledRun&, const ScheduledRun&) = default;
};

// The correlation id of a job that a scheduled run enqueues for `subject` (empty: the run's
// one job of its kind): the same for every daemon that runs the same (task, instant), so the
// queue's unique key merges a duplicate. Outside a scheduled run, a fresh random id.
Uuid run_correlation(const AppState& state, std::string_view subject = {});

// Builds a task from its expression; fails when the expression does not parse.
hv::Result<CronJob, SchedulerError> new_cron_job(std::string name, std::string_view expression, AppState state,
                                                  Body body);

struct SchedulerOptions {
  // The clock the instants are read from; null: the system clock.
  std::shared_ptr<hv::Clock> clock;
  // Where due instants are claimed (the table scheduler_runs); null: every instant runs here.
  std::shared_ptr<pg::Pool> claims;
  // A wake-up later than this past an instant, or a clock that went back by more, is logged
  // as a clock step.
  std::chrono::seconds step_bound{60};
  // How far the daemons' clocks may stand from the database's: a daemon within it claims
  // nothing due more than this after the database's now, and claims due more than twice this
  // after it are dropped as made by a clock that was ahead (see above).
  std::chrono::seconds clock_spread{30};
  // The database's clock, by which claims ahead are told (a test's); null: the database
  // server's own now().
  std::shared_ptr<hv::Clock> database_clock;
};

class Scheduler : public std::enable_shared_from_this<Scheduler> {
 public:
  explicit Scheduler(boost::asio::any_io_executor executor, SchedulerOptions options = {});

  // Adds a task; its first instant is the first after the clock's now.
  hv::Result<void, SchedulerError> add(CronJob job);
  // Starts the timing loop; fails when already started.
  hv::Result<void, SchedulerError> start();
  // Stops starting new runs. Idempotent.
  void shutdown();

  std::size_t job_count() const;

  // One pass at the clock's now: every task whose next instant is due is claimed and, when the
  // claim is this daemon's (or there is no claims pool), its body spawned. The runs started,
  // in table order. A claim that fails is logged ("scheduler claim failed") and the instant
  // skipped. The timing loop calls it; tests drive it with their own clock.
  boost::asio::awaitable<std::vector<ScheduledRun>> tick();

 private:
  struct Slot {
    std::shared_ptr<const CronJob> job;
    hv::TimePoint last{};  // the instant runs are computed after
  };
  boost::asio::awaitable<void> loop();
  boost::asio::awaitable<bool> claim(const ScheduledRun& run);
  boost::asio::awaitable<void> drop_claims_ahead();

  boost::asio::any_io_executor executor_;
  SchedulerOptions options_;
  mutable std::mutex mutex_;
  std::vector<Slot> slots_;
  bool started_ = false;
  bool ticked_ = false;  // a pass has run
  std::shared_ptr<hv::ShutdownSignal> stop_ = hv::ShutdownSignal::create();
};

// Creates the scheduler (instants claimed in state.db, read from state.clock), adds `tasks` in
// their order, starts it and spawns the watcher that shuts it down once `shutdown` is raised.
// A task without a body fails the start ("no body for task {}") before anything runs.
hv::Result<std::shared_ptr<Scheduler>, SchedulerError> start(boost::asio::any_io_executor executor, AppState state,
                                                             std::shared_ptr<hv::ShutdownSignal> shutdown,
                                                             std::vector<Task> tasks);

}  // namespace halvenord::scheduler
