#include "daemon/scheduler.hpp"

#include "common/log.hpp"
#include "pg/pool.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/uuid/name_generator_sha1.hpp>
#include <boost/uuid/random_generator.hpp>

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>

namespace halvenord::scheduler {
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {
constexpr std::string_view log_target = "halvenord::scheduler";

// The claim of one instant, and the task's claims older than any instant a clock stepped back
// within a week could bring round again.
constexpr std::string_view claim_sql =
    "WITH old AS (DELETE FROM scheduler_runs WHERE task = $1 AND due_at < $2 - interval '8 days') "
    "INSERT INTO scheduler_runs (task, due_at) VALUES ($1, $2) ON CONFLICT (task, due_at) DO NOTHING RETURNING task";
// The claims of instants later than the database's now ($1 when given, else the server's own)
// plus the margin $2 (seconds): no daemon whose clock stands within the tolerated spread of the
// database's could have made them yet, so a clock that has since stepped back made them while it
// was ahead. Kept, they would stand for instants that have not come yet, and every daemon would
// skip those until the clock caught up. Claims within the margin may be another daemon's, made
// a moment ahead of this one's clock: they stay.
constexpr std::string_view drop_ahead_sql =
    "DELETE FROM scheduler_runs WHERE due_at > coalesce($1::timestamptz, now()) + $2::bigint * interval '1 second'";

// The timing loop looks at the clock at least this often, so that a step is noticed soon.
constexpr std::chrono::seconds longest_sleep{60};

std::int64_t whole_seconds(std::chrono::microseconds d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}
}  // namespace

Uuid run_correlation(const AppState& state, std::string_view subject) {
  if (!state.scheduled_run) {
    static thread_local boost::uuids::random_generator fresh;
    return fresh();
  }
  static const Uuid space = boost::uuids::name_generator_sha1(boost::uuids::ns::url())("halvenord:scheduler");
  std::string name = state.scheduled_run->task;
  name += '@';
  name += hv::format_rfc3339(state.scheduled_run->instant);
  name += '/';
  name += subject;
  return boost::uuids::name_generator_sha1(space)(name);
}

hv::Result<CronJob, SchedulerError> new_cron_job(std::string name, std::string_view expression, AppState state,
                                                  Body body) {
  auto schedule = hv::cron::Schedule::parse(expression);
  if (!schedule) return std::unexpected(SchedulerError{hv::cron::to_string(schedule.error())});
  return CronJob{std::move(name), std::move(*schedule), std::move(state), std::move(body)};
}

Scheduler::Scheduler(asio::any_io_executor executor, SchedulerOptions options)
    : executor_(std::move(executor)), options_(std::move(options)) {
  if (!options_.clock) options_.clock = hv::system_clock();
}

hv::Result<void, SchedulerError> Scheduler::add(CronJob job) {
  const hv::TimePoint now = options_.clock->now();
  std::lock_guard lock(mutex_);
  if (started_) return std::unexpected(SchedulerError{"cannot add a job to a running scheduler"});
  slots_.push_back(Slot{std::make_shared<const CronJob>(std::move(job)), now});
  return {};
}

hv::Result<void, SchedulerError> Scheduler::start() {
  {
    std::lock_guard lock(mutex_);
    if (started_) return std::unexpected(SchedulerError{"scheduler already started"});
    started_ = true;
  }
  asio::co_spawn(executor_, loop(), [self = shared_from_this()](std::exception_ptr e) {
    if (e) hv::log::error(log_target, "scheduler timing task failed");
  });
  return {};
}

void Scheduler::shutdown() { stop_->raise(); }

std::size_t Scheduler::job_count() const {
  std::lock_guard lock(mutex_);
  return slots_.size();
}

asio::awaitable<bool> Scheduler::claim(const ScheduledRun& run) {
  const auto failed = [&](const pg::Error& e) {
    hv::log::error(log_target, "scheduler claim failed",
                   {{"task", run.task.c_str()}, {"error", e.message().c_str()}});
  };
  auto conn = co_await options_.claims->acquire();
  if (!conn) {
    failed(conn.error());
    co_return false;
  }
  auto row = co_await conn->query_opt(claim_sql, run.task, run.instant);
  if (!row) {
    failed(row.error());
    co_return false;
  }
  co_return row->has_value();
}

asio::awaitable<void> Scheduler::drop_claims_ahead() {
  const auto failed = [](const pg::Error& e) {
    hv::log::error(log_target, "scheduler claims ahead of the clock not dropped", {{"error", e.message().c_str()}});
  };
  auto conn = co_await options_.claims->acquire();
  if (!conn) {
    failed(conn.error());
    co_return;
  }
  std::optional<hv::TimePoint> database_now;
  if (options_.database_clock) database_now = options_.database_clock->now();
  const std::int64_t margin = 2 * options_.clock_spread.count();
  auto dropped = co_await conn->execute(drop_ahead_sql, database_now, margin);
  if (!dropped) {
    failed(dropped.error());
    co_return;
  }
  if (*dropped > 0) hv::log::warn(log_target, "scheduler claims ahead of the clock dropped", {{"dropped", *dropped}});
}

asio::awaitable<std::vector<ScheduledRun>> Scheduler::tick() {
  const hv::TimePoint now = options_.clock->now();
  const auto bound = std::chrono::duration_cast<std::chrono::microseconds>(options_.step_bound);
  std::vector<std::pair<std::shared_ptr<const CronJob>, ScheduledRun>> due;
  std::chrono::microseconds latest{0};
  std::chrono::microseconds back{0};
  bool first = false;
  {
    std::lock_guard lock(mutex_);
    first = std::exchange(ticked_, true) == false;
    for (auto& slot : slots_) {
      if (slot.last > now + bound) {
        // The clock went back: the task's instants count from now again.
        back = std::max(back, std::chrono::duration_cast<std::chrono::microseconds>(slot.last - now));
        slot.last = now;
      }
      auto next = slot.job->schedule.next_after(slot.last, hv::cron::TimeZone::Utc);
      if (!next || *next > now) continue;
      latest = std::max(latest, std::chrono::duration_cast<std::chrono::microseconds>(now - *next));
      due.push_back({slot.job, ScheduledRun{slot.job->name, *next}});
      // One run for however many instants were missed; the next one comes after now.
      slot.last = std::max(*next, now);
    }
  }
  if (latest > bound || back > bound) {
    hv::log::warn(log_target, "scheduler clock stepped",
                  {{"forward_secs", whole_seconds(latest)}, {"backward_secs", whole_seconds(back)}});
  }
  // The first pass (the clock may have stepped back while the daemon was down) and a pass after
  // a step back drop the claims a clock too far ahead made, before claiming anything.
  if (options_.claims && (first || back > bound)) co_await drop_claims_ahead();
  std::vector<ScheduledRun> started;
  for (auto& [job, run] : due) {
    if (stop_->raised()) break;
    if (options_.claims && !co_await claim(run)) continue;
    AppState copy = job->state;
    copy.scheduled_run = std::make_shared<const ScheduledRun>(run);
    asio::co_spawn(executor_, job->body(std::move(copy)), [name = job->name](std::exception_ptr e) {
      if (e) hv::log::error(log_target, "scheduled task failed", {{"task", name.c_str()}});
    });
    started.push_back(std::move(run));
  }
  co_return started;
}

asio::awaitable<void> Scheduler::loop() {
  asio::steady_timer timer(executor_);
  while (!stop_->raised()) {
    (void)co_await tick();
    std::optional<hv::TimePoint> earliest;
    {
      std::lock_guard lock(mutex_);
      for (const auto& slot : slots_) {
        auto next = slot.job->schedule.next_after(slot.last, hv::cron::TimeZone::Utc);
        if (next && (!earliest || *next < *earliest)) earliest = *next;
      }
    }
    if (!earliest) co_return;
    // Sleep until the earliest instant; the system clock may move meanwhile, so look again
    // at least every longest_sleep.
    const auto until = *earliest - options_.clock->now();
    const auto pause = std::clamp<std::chrono::microseconds>(
        std::chrono::duration_cast<std::chrono::microseconds>(until), std::chrono::microseconds(0),
        std::chrono::duration_cast<std::chrono::microseconds>(longest_sleep));
    timer.expires_after(pause);
    auto woke = co_await (timer.async_wait(asio::as_tuple(asio::use_awaitable)) ||
                          stop_->wait(asio::as_tuple(asio::use_awaitable)));
    if (woke.index() == 1) co_return;
  }
}

hv::Result<std::shared_ptr<Scheduler>, SchedulerError> start(asio::any_io_executor executor, AppState state,
                                                             std::shared_ptr<hv::ShutdownSignal> shutdown,
                                                             std::vector<Task> tasks) {
  SchedulerOptions options;
  options.clock = state.clock;
  options.claims = state.db;
  auto scheduler = std::make_shared<Scheduler>(executor, std::move(options));
  for (auto& task : tasks) {
    if (!task.body) return std::unexpected(SchedulerError{"no body for task " + std::string(task.name)});
    auto job = HV_TRY(new_cron_job(std::string(task.name), task.expression, state, std::move(task.body)));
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
