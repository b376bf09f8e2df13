#include "daemon/scheduler.hpp"

#include "common/log.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>

namespace halvenord::scheduler {
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {
constexpr std::string_view log_target = "halvenord::scheduler";
}  // namespace

hv::Result<CronJob, SchedulerError> new_cron_job(std::string name, std::string_view expression, AppState state,
                                                  Body body) {
  auto schedule = hv::cron::Schedule::parse(expression);
  if (!schedule) return std::unexpected(SchedulerError{hv::cron::to_string(schedule.error())});
  return CronJob{std::move(name), std::move(*schedule), std::move(state), std::move(body)};
}

Scheduler::Scheduler(asio::any_io_executor executor) : executor_(std::move(executor)) {}

hv::Result<void, SchedulerError> Scheduler::add(CronJob job) {
  std::lock_guard lock(mutex_);
  if (started_) return std::unexpected(SchedulerError{"cannot add a job to a running scheduler"});
  jobs_.push_back(std::make_shared<const CronJob>(std::move(job)));
  return {};
}

hv::Result<void, SchedulerError> Scheduler::start() {
  std::size_t count = 0;
  {
    std::lock_guard lock(mutex_);
    if (started_) return std::unexpected(SchedulerError{"scheduler already started"});
    started_ = true;
    count = jobs_.size();
  }
  for (std::size_t i = 0; i < count; ++i) {
    asio::co_spawn(executor_, run_job(i), [self = shared_from_this()](std::exception_ptr e) {
      if (e) hv::log::error(log_target, "scheduler timing task failed");
    });
  }
  return {};
}

void Scheduler::shutdown() { stop_->raise(); }

std::size_t Scheduler::job_count() const {
  std::lock_guard lock(mutex_);
  return jobs_.size();
}

asio::awaitable<void> Scheduler::run_job(std::size_t index) {
  std::shared_ptr<const CronJob> job;
  {
    std::lock_guard lock(mutex_);
    job = jobs_[index];
  }
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  auto now = [] { return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now()); };
  hv::TimePoint last = now();
  while (!stop_->raised()) {
    auto next = job->schedule.next_after(last, hv::cron::TimeZone::Utc);
    if (!next) co_return;
    // Sleep until the due instant; the system clock may move, so check again on waking.
    while (now() < *next) {
      timer.expires_after(*next - now());
      auto woke = co_await (timer.async_wait(asio::as_tuple(asio::use_awaitable)) ||
                            stop_->wait(asio::as_tuple(asio::use_awaitable)));
      if (woke.index() == 1 || stop_->raised()) co_return;
    }
    last = *next;
    AppState copy = job->state;
    asio::co_spawn(ex, job->body(std::move(copy)), [name = job->name](std::exception_ptr e) {
      if (e) hv::log::error(log_target, "scheduled task failed", {{"task", name.c_str()}});
    });
  }
}

std::vector<TaskSpec> task_table() {
  return {
      {"cert_renew_check", "0 0 3 * * *", {}},
      {"stuck_job_watchdog", "0 */1 * * * *", {}},
      {"domain_verifications_prune", "0 0 */6 * * *", {}},
      {"enqueue_disk_usage_rollup", "0 30 2 * * *", {}},
      {"enqueue_bandwidth_rollup", "0 5 3 * * *", {}},
      {"enqueue_analytics_rollup", "0 0 5 * * *", {}},
      {"retention_prune", "0 30 4 * * 0", {}},
      {"enqueue_trash_prune", "0 45 4 * * *", {}},
      {"backup_dispatch", "0 */5 * * * *", {}},
      {"host_probe", "0/30 * * * * *", {}},
      {"host_cert_expiry_check", "0 0 0 * * *", {}},
      {"mail_host_health_tick", "0 */5 * * * *", {}},
      {"soft_suspend_cleanup", "0 0 * * * *", {}},
      {"backup_prune", "0 0 4 * * 0", {}},
  };
}

hv::Result<std::shared_ptr<Scheduler>, SchedulerError> start(asio::any_io_executor executor, AppState state,
                                                             std::shared_ptr<hv::ShutdownSignal> shutdown,
                                                             Bodies bodies) {
  auto scheduler = std::make_shared<Scheduler>(executor);
  for (auto& spec : task_table()) {
    if (auto given = bodies.find(spec.name); given != bodies.end()) spec.body = given->second;
    if (!spec.body) return std::unexpected(SchedulerError{"no body for task " + std::string(spec.name)});
    auto job = HV_TRY(new_cron_job(std::string(spec.name), spec.expression, state, std::move(spec.body)));
    HV_TRY(scheduler->add(std::move(job)));
  }
  HV_TRY(scheduler->start());
  asio::co_spawn(
      executor,
      [](std::shared_ptr<Scheduler> s, std::shared_ptr<hv::ShutdownSignal> signal) -> asio::awaitable<void> {
        co_await signal->wait(asio::as_tuple(asio::use_awaitable));
        s->shutdown();
      }(scheduler, std::move(shutdown)),
      asio::detached);
  return scheduler;
}

}  // namespace halvenord::scheduler
