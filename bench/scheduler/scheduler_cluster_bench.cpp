// The scheduler with several daemons on one database, and the spread of daily backups.
//
// 1. Two daemons' schedulers on one database over a simulated day, on a clock the bench drives
//    in ten-second steps, their passes racing at every step. The tasks that fill the job queue
//    run their real bodies (certificate check, roll-ups, trash prune, backup dispatch over
//    CONFIGS accounts and certificates); the others, which talk to hosts, are counted only.
//    Prints the runs, the jobs enqueued and the duplicates: instants run more than once, and
//    jobs queued twice for one instant.
// 2. CONFIGS daily backup configurations, due at random times of the day, over a simulated year
//    of five-minute dispatch runs whose clock readings are late by up to two minutes: the
//    configurations each run finds due under the dispatch's rules (due by the run's bound,
//    jobs::dispatch_bound; the next due time jobs::next_due_after), and, for comparison, with
//    the clock reading as the bound, and with the next due time set a period after the reading.
//    Prints the largest batch as a multiple of the average.
//
//   scheduler_cluster_bench [CONFIGS] [DAYS]      (default 10000 365)
//
// Needs the throwaway PostgreSQL of scripts/services with the schema's template database
// (HV_TEST_TEMPLATE_DB), as bench/scheduler-cluster.sh sets up.
#include "daemon/app_state.hpp"
#include "daemon/jobs/backup_dispatch.hpp"
#include "daemon/jobs/scheduled_tasks.hpp"
#include "daemon/scheduler.hpp"
#include "pg/pool.hpp"
#include "support/services.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using halvenord::AppState;
namespace scheduler = halvenord::scheduler;

std::string conninfo;

std::string q(const std::string& sql) {
  auto out = hv::test::query_text(conninfo, sql);
  if (out.starts_with("error: ")) {
    std::cerr << sql.substr(0, 200) << ": " << out << "\n";
    std::exit(1);
  }
  return out;
}
void x(const std::string& sql) {
  if (auto err = hv::test::exec_sql(conninfo, sql); !err.empty()) {
    std::cerr << sql.substr(0, 200) << ": " << err << "\n";
    std::exit(1);
  }
}

template <class T>
T run(asio::io_context& ioc, asio::awaitable<T> aw) {
  auto done = asio::co_spawn(ioc, std::move(aw), asio::use_future);
  // The pool's timers keep the context busy for ever: run it until the coroutine is done.
  ioc.restart();
  while (done.wait_for(0s) != std::future_status::ready) ioc.run_one();
  return done.get();
}

// The tasks whose bodies fill the job queue run for real; the rest only count.
std::shared_ptr<scheduler::Scheduler> daemon_scheduler(asio::io_context& ioc, AppState state,
                                                       std::shared_ptr<std::atomic<int>> active) {
  scheduler::SchedulerOptions options;
  options.clock = state.clock;
  options.claims = state.db;
  auto s = std::make_shared<scheduler::Scheduler>(ioc.get_executor(), std::move(options));
  const std::set<std::string> real{"cert_renew_check",  "enqueue_disk_usage_rollup", "enqueue_bandwidth_rollup",
                                   "enqueue_analytics_rollup", "enqueue_trash_prune", "backup_dispatch"};
  for (const auto& spec : halvenord::jobs::scheduled_tasks()) {
    scheduler::Body body = [](AppState) -> asio::awaitable<void> { co_return; };
    if (real.contains(std::string(spec.name))) body = spec.body;
    scheduler::Body counted = [body, active](AppState st) -> asio::awaitable<void> {
      ++*active;
      co_await body(std::move(st));
      --*active;
    };
    auto job = scheduler::new_cron_job(std::string(spec.name), spec.expression, state, counted);
    if (!job || !s->add(std::move(*job))) std::exit(1);
  }
  return s;
}

void cluster_day(asio::io_context& ioc, AppState state, long configs, long long& duplicates) {
  const hv::TimePoint start = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
  auto clock = std::make_shared<hv::FakeClock>(start);
  state.clock = clock;
  x(fmt::format("INSERT INTO hosting_accounts (id, os_username, os_uid, home_dir) SELECT "
                "md5('a' || i)::uuid, 'hv-bench' || i, 20000 + i, '/home/hv-bench' || i FROM generate_series(1, {}) i",
                configs));
  x(fmt::format("INSERT INTO sites (id, account_id, slug, app_type, document_root, status) SELECT md5('s' || i)::uuid, "
                "md5('a' || i)::uuid, 's', 'php', '/home/hv-bench' || i || '/s', 'active' FROM generate_series(1, {}) i",
                configs));
  // A certificate and a daily backup each, due at random times of the simulated day.
  x(fmt::format("INSERT INTO certificates (id, site_id, domain, cert_path, key_path, issued_at, expires_at) SELECT "
                "md5('c' || i)::uuid, md5('s' || i)::uuid, 's' || i || '.example', '/c', '/k', now() - interval '80 "
                "days', now() + interval '10 days' FROM generate_series(1, {}) i",
                configs));
  x(fmt::format("INSERT INTO backups_config (id, account_id, destination_kind, destination_url, schedule, next_due_at) "
                "SELECT md5('b' || i)::uuid, md5('a' || i)::uuid, 'local', '/srv/backups/' || i, 'daily', "
                "'{}'::timestamptz + random() * interval '1 day' FROM generate_series(1, {}) i",
                hv::format_rfc3339(start), configs));
  x("ANALYZE");

  auto active = std::make_shared<std::atomic<int>>(0);
  auto a = daemon_scheduler(ioc, state, active);
  auto b = daemon_scheduler(ioc, state, active);
  const auto began = std::chrono::steady_clock::now();
  auto runs = run(ioc, [](std::shared_ptr<scheduler::Scheduler> a, std::shared_ptr<scheduler::Scheduler> b,
                          std::shared_ptr<hv::FakeClock> clock,
                          std::shared_ptr<std::atomic<int>> active) -> asio::awaitable<std::vector<scheduler::ScheduledRun>> {
    std::vector<scheduler::ScheduledRun> all;
    for (int step = 0; step < 8640; ++step) {
      clock->advance(10s);
      auto [one, two] = co_await (a->tick() && b->tick());
      all.insert(all.end(), one.begin(), one.end());
      all.insert(all.end(), two.begin(), two.end());
      // The runs of this step end before the clock moves on (as they would in ten seconds).
      asio::steady_timer wait(co_await asio::this_coro::executor);
      while (active->load() > 0) {
        wait.expires_after(1ms);
        co_await wait.async_wait(asio::use_awaitable);
      }
    }
    co_return all;
  }(a, b, clock, active));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();

  std::map<std::pair<std::string, hv::TimePoint>, int> seen;
  for (const auto& r : runs) ++seen[{r.task, r.instant}];
  long long instants_twice = 0;
  for (const auto& [key, n] : seen) instants_twice += n - 1;
  const long long jobs = std::stoll(q("SELECT count(*) FROM jobs"));
  // Jobs queued twice for one instant: the same kind and payload more than once (the roll-ups
  // and trash prunes have the payload {} and run once a day; a certificate and a configuration
  // are due once in the day).
  const long long jobs_twice = std::stoll(
      q("SELECT coalesce(sum(n - 1), 0) FROM (SELECT count(*) AS n FROM jobs GROUP BY kind, payload) g"));
  duplicates = instants_twice + jobs_twice;
  std::cout << fmt::format("two daemons, one simulated day: {} runs of {} instants, {} jobs enqueued ({} backup_run, "
                           "{} cert_renew), {} instants run twice, {} jobs queued twice, {:.1f} s\n",
                           runs.size(), seen.size(), jobs, q("SELECT count(*) FROM jobs WHERE kind = 'backup_run'"),
                           q("SELECT count(*) FROM jobs WHERE kind = 'cert_renew'"), instants_twice, jobs_twice, seconds);
}

// How a run finds and advances the due configurations.
enum class Rule {
  dispatch,          // the dispatch's own: due by the run's instant, the phase kept
  phase_by_reading,  // due by the clock reading, the phase kept
  from_reading,      // due by the clock reading, next due a period after it
};

// The batches of a simulated year; the largest as a multiple of the average.
double year_of_batches(long configs, int days, Rule rule, std::size_t& largest, double& average) {
  using std::chrono::microseconds;
  std::mt19937_64 random(20261215);
  const hv::TimePoint start{std::chrono::seconds(1780790400)};
  const std::chrono::seconds period(86400);
  std::uniform_int_distribution<std::int64_t> time_of_day(0, 86'400'000'000LL - 1);
  std::uniform_int_distribution<std::int64_t> lateness(0, 120'000'000LL);
  std::vector<hv::TimePoint> due(static_cast<std::size_t>(configs));
  for (auto& d : due) d = start + microseconds(time_of_day(random));
  largest = 0;
  std::size_t dispatched = 0, runs = 0;
  const int slots = days * 288;
  for (int slot = 1; slot <= slots; ++slot) {
    const scheduler::ScheduledRun run{"backup_dispatch", start + std::chrono::minutes(5) * slot};
    const hv::TimePoint reading = run.instant + microseconds(lateness(random));
    const hv::TimePoint bound = rule == Rule::dispatch ? halvenord::jobs::dispatch_bound(&run, reading) : reading;
    std::size_t batch = 0;
    for (auto& d : due) {
      if (d > bound) continue;
      d = rule == Rule::from_reading ? reading + period : halvenord::jobs::next_due_after(d, period, bound);
      ++batch;
    }
    // The first day only places the configurations; the year counts from the second.
    if (slot <= 288) continue;
    largest = std::max(largest, batch);
    dispatched += batch;
    ++runs;
  }
  average = runs ? double(dispatched) / double(runs) : 0.0;
  return average > 0 ? double(largest) / average : 0.0;
}

}  // namespace

int main(int argc, char** argv) {
  const long configs = argc > 1 ? std::atol(argv[1]) : 10000;
  const int days = argc > 2 ? std::atoi(argv[2]) : 365;
  conninfo = hv::test::fresh_database();
  asio::io_context ioc;
  auto pool = pg::Pool::create(ioc.get_executor(), conninfo, pg::PoolSettings{});
  if (!pool) {
    std::cerr << "pool: " << pool.error().message() << "\n";
    return 1;
  }
  AppState state;
  state.db = std::make_shared<pg::Pool>(*pool);
  long long duplicates = 0;
  cluster_day(ioc, state, configs, duplicates);

  std::size_t largest = 0, by_reading_largest = 0, drift_largest = 0;
  double average = 0, by_reading_average = 0, drift_average = 0;
  const double ratio = year_of_batches(configs, days, Rule::dispatch, largest, average);
  const double by_reading = year_of_batches(configs, days, Rule::phase_by_reading, by_reading_largest, by_reading_average);
  const double drift = year_of_batches(configs, days, Rule::from_reading, drift_largest, drift_average);
  std::cout << fmt::format("{} daily configurations over {} days: largest batch {} (average {:.1f}); due by the "
                           "run's clock reading instead of its instant: largest {} ({:.2f} x average); with the due "
                           "time also set from the reading: largest {} ({:.2f} x average)\n",
                           configs, days, largest, average, by_reading_largest, by_reading, drift_largest, drift);
  std::cout << fmt::format("duplicates: {}\n", duplicates);
  std::cout << fmt::format("largest backup batch: {:.2f} x average\n", ratio);
  return 0;
}
