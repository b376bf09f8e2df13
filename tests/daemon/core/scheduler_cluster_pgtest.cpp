// The scheduler on a clock the test drives: several daemons on one database, and clock steps.
#include "daemon/scheduler.hpp"

#include "daemon/jobs/scheduled_tasks.hpp"
#include "pg/pool.hpp"
#include "support/run_co.hpp"
#include "support/services.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace halvenord;

namespace {

// 2026-06-06T23:59:59.5Z, a Saturday half a second before midnight.
const hv::TimePoint start_time = hv::TimePoint(std::chrono::milliseconds(1780790399500));

std::shared_ptr<scheduler::Scheduler> table_scheduler(asio::io_context& ioc, std::shared_ptr<hv::Clock> clock,
                                                      std::shared_ptr<pg::Pool> claims) {
  scheduler::SchedulerOptions options;
  options.clock = std::move(clock);
  options.claims = std::move(claims);
  auto s = std::make_shared<scheduler::Scheduler>(ioc.get_executor(), std::move(options));
  for (const auto& spec : jobs::scheduled_tasks()) {
    auto job = scheduler::new_cron_job(std::string(spec.name), spec.expression, AppState{},
                                       [](AppState) -> asio::awaitable<void> { co_return; });
    EXPECT_TRUE(job) << spec.name;
    EXPECT_TRUE(s->add(std::move(*job)));
  }
  return s;
}

std::map<std::string, int> by_task(const std::vector<scheduler::ScheduledRun>& runs) {
  std::map<std::string, int> out;
  for (const auto& r : runs) ++out[r.task];
  return out;
}

}  // namespace

// Two daemons' schedulers on one database, their passes racing at every step of a simulated
// day: every instant of every task runs exactly once, and none is lost.
TEST(SchedulerCluster, TwoSchedulersOnOneDatabaseRunEachInstantOnce) {
  const std::string conninfo = hv::test::fresh_database();
  asio::io_context ioc;
  auto pool = hv::test::run_co(ioc, [](asio::io_context& io, std::string ci) -> asio::awaitable<pg::Pool> {
    auto p = co_await pg::Pool::open(io, ci);
    if (!p) throw std::runtime_error(pg::to_string(p.error()));
    co_return std::move(*p);
  }(ioc, conninfo));
  auto shared = std::make_shared<pg::Pool>(pool);
  auto clock = std::make_shared<hv::FakeClock>(start_time);
  auto a = table_scheduler(ioc, clock, shared);
  auto b = table_scheduler(ioc, clock, shared);

  auto runs = hv::test::run_co(
      ioc,
      [](std::shared_ptr<scheduler::Scheduler> a, std::shared_ptr<scheduler::Scheduler> b,
         std::shared_ptr<hv::FakeClock> clock) -> asio::awaitable<std::vector<scheduler::ScheduledRun>> {
        std::vector<scheduler::ScheduledRun> all;
        // A day and a little, in half-minute steps.
        for (int step = 0; step < 2900; ++step) {
          clock->advance(std::chrono::seconds(30));
          auto [from_a, from_b] = co_await (a->tick() && b->tick());
          all.insert(all.end(), from_a.begin(), from_a.end());
          all.insert(all.end(), from_b.begin(), from_b.end());
        }
        co_return all;
      }(a, b, clock),
      std::chrono::seconds(240));

  std::set<std::pair<std::string, hv::TimePoint>> distinct;
  for (const auto& r : runs) EXPECT_TRUE(distinct.emplace(r.task, r.instant).second) << r.task << " ran twice";
  const auto counts = by_task(runs);
  // 2026-06-07 00:00:00 to 2026-06-08 00:09:59: each task's instants in that span.
  const std::map<std::string, int> expected{
      {"cert_renew_check", 1},          {"stuck_job_watchdog", 1450},      {"domain_verifications_prune", 5},
      {"enqueue_disk_usage_rollup", 1}, {"enqueue_bandwidth_rollup", 1},   {"enqueue_analytics_rollup", 1},
      {"retention_prune", 1},           {"enqueue_trash_prune", 1},        {"backup_dispatch", 290},
      {"host_probe", 2900},             {"host_cert_expiry_check", 2},     {"mail_host_health_tick", 290},
      {"soft_suspend_cleanup", 25},     {"backup_prune", 1},
  };
  EXPECT_EQ(counts, expected);
  const std::string claimed = hv::test::query_text(conninfo, "SELECT count(*) FROM scheduler_runs");
  EXPECT_EQ(claimed, std::to_string(runs.size()));
}

// After the clock steps forward (a day, or years), the first pass runs every task once and
// the next instants come after the new now; the clock stepping back does not stall the tasks.
TEST(SchedulerCluster, AForwardStepStartsEachTaskOnce) {
  const struct {
    const char* name;
    std::chrono::seconds step;
  } cases[] = {
      // Both land ten seconds past an hour, away from the instants of the hourly and daily tasks.
      {"one day", std::chrono::seconds(86400 + 3610)},
      {"ten years", std::chrono::seconds(86400LL * 3653 + 3610)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context ioc;
    auto clock = std::make_shared<hv::FakeClock>(start_time);
    auto s = table_scheduler(ioc, clock, nullptr);
    clock->advance(c.step);
    auto first = hv::test::run_co(ioc, s->tick());
    const auto counts = by_task(first);
    EXPECT_EQ(counts.size(), jobs::scheduled_tasks().size());
    for (const auto& [task, n] : counts) EXPECT_EQ(n, 1) << task;
    EXPECT_TRUE(hv::test::run_co(ioc, s->tick()).empty());
    // Thirty seconds on, only what is due in those thirty seconds: the half-minute probe.
    clock->advance(std::chrono::seconds(30));
    const std::map<std::string, int> only_probe{{"host_probe", 1}};
    EXPECT_EQ(by_task(hv::test::run_co(ioc, s->tick())), only_probe);
    // A day back: the probe still runs every half minute.
    clock->advance(-std::chrono::seconds(86400));
    (void)hv::test::run_co(ioc, s->tick());
    clock->advance(std::chrono::seconds(30));
    EXPECT_EQ(by_task(hv::test::run_co(ioc, s->tick())).count("host_probe"), 1u);
  }
}
