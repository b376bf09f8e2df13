#pragma once
// The cron scheduler that runs the daemon's periodic tasks. Every task has a six-field
// expression (seconds first) evaluated in UTC; at each due instant the task's body runs
// as a task of its own with a fresh copy of the application state. Runs are never
// awaited by the scheduler and may overlap. Shutdown stops new runs; runs in progress
// go on.
#include "common/cron.hpp"
#include "common/result.hpp"
#include "common/shutdown.hpp"
#include "daemon/app_state.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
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

// Builds a task from its expression; fails when the expression does not parse.
hv::Result<CronJob, SchedulerError> new_cron_job(std::string name, std::string_view expression, AppState state,
                                                  Body body);

class Scheduler : public std::enable_shared_from_this<Scheduler> {
 public:
  explicit Scheduler(boost::asio::any_io_executor executor);

  hv::Result<void, SchedulerError> add(CronJob job);
  // Starts the timing task of every job; fails when already started.
  hv::Result<void, SchedulerError> start();
  // Stops starting new runs. Idempotent.
  void shutdown();

  std::size_t job_count() const;

 private:
  boost::asio::awaitable<void> run_job(std::size_t index);

  boost::asio::any_io_executor executor_;
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<const CronJob>> jobs_;
  bool started_ = false;
  std::shared_ptr<hv::ShutdownSignal> stop_ = hv::ShutdownSignal::create();
};

// The bodies of the tasks by task name. They live beside the job queue they fill
// (jobs::scheduled_task_bodies), which the core cannot link; start-up hands them over.
using Bodies = std::map<std::string, Body, std::less<>>;

// Creates the scheduler, adds the daemon's periodic tasks in their fixed order, starts
// it and spawns the watcher that shuts it down once `shutdown` is raised. A task of the table
// without a body in `bodies` fails the start ("no body for task {}") before anything runs.
hv::Result<std::shared_ptr<Scheduler>, SchedulerError> start(boost::asio::any_io_executor executor, AppState state,
                                                             std::shared_ptr<hv::ShutdownSignal> shutdown,
                                                             Bodies bodies = {});

// The table of periodic tasks: name and expression, in registration order (bodies empty: they
// come from start's `bodies`).
struct TaskSpec {
  std::string_view name;
  std::string_view expression;
  Body body;
};
std::vector<TaskSpec> task_table();

}  // namespace halvenord::scheduler
