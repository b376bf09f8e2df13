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

// The daemon's tasks on `clock`, claimed in `claims`; the database's own clock is `database`
// (by default the daemon's: one host's time).
std::shared_ptr<scheduler::Scheduler> table_scheduler(asio::io_context& ioc, std::shared_ptr<hv::Clock> clock,
                                                      std::shared_ptr<pg::Pool> claims,
                                                      std::shared_ptr<hv::Clock> database = nullptr) {
  scheduler::SchedulerOptions options;
  options.database_clock = database ? std::move(database) : clock;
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

// A daemon's clock `offset` from the true time `base`.
class OffsetClock final : public hv::Clock {
 public:
  OffsetClock(std::shared_ptr<hv::Clock> base, std::chrono::microseconds offset)
      : base_(std::move(base)), offset_(offset) {}
  hv::TimePoint now() const override { return base_->now() + offset_; }

 private:
  std::shared_ptr<hv::Clock> base_;
  std::chrono::microseconds offset_;
};

// Every instant of every task in (from, to].
std::set<std::pair<std::string, hv::TimePoint>> instants(hv::TimePoint from, hv::TimePoint to) {
  std::set<std::pair<std::string, hv::TimePoint>> out;
  for (const auto& spec : jobs::scheduled_tasks()) {
    auto schedule = hv::cron::Schedule::parse(spec.expression);
    EXPECT_TRUE(schedule) << spec.name;
    for (auto at = schedule->next_after(from, hv::cron::TimeZone::Utc); at && *at <= to;
         at = schedule->next_after(*at, hv::cron::TimeZone::Utc))
      out.emplace(std::string(spec.name), *at);
  }
  return out;
}

pg::Pool open_pool(asio::io_context& ioc, const std::string& conninfo) {
  return hv::test::run_co(ioc, [](asio::io_context& io, std::string ci) -> asio::awaitable<pg::Pool> {
    auto p = co_await pg::Pool::open(io, ci);
    if (!p) throw std::runtime_error(pg::to_string(p.error()));
    co_return std::move(*p);
  }(ioc, conninfo));
}

}  // namespace

// Two daemons' schedulers on one database, their passes racing at every step of a simulated
// day: every instant of every task runs exactly once, and none is lost.
TEST(SchedulerCluster, TwoSchedulersOnOneDatabaseRunEachInstantOnce) {
  const std::string conninfo = hv::test::fresh_database();
  asio::io_context ioc;
  auto shared = std::make_shared<pg::Pool>(open_pool(ioc, conninfo));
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
      {"soft_suspend_cleanup", 25},     {"backup_prune", 1},               {"db_creations_settle", 2900},
  };
  EXPECT_EQ(counts, expected);
  const std::string claimed = hv::test::query_text(conninfo, "SELECT count(*) FROM scheduler_runs");
  EXPECT_EQ(claimed, std::to_string(runs.size()));
}

// After the clock steps forward (a day, or years), the first pass runs every task once and
// the next instants come after the new now.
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
    // Thirty seconds on, only what is due in those thirty seconds: the half-minute probe and
    // settlement.
    clock->advance(std::chrono::seconds(30));
    const std::map<std::string, int> only_probe{{"host_probe", 1}, {"db_creations_settle", 1}};
    EXPECT_EQ(by_task(hv::test::run_co(ioc, s->tick())), only_probe);
  }
}

// Two daemons ran for two hours, their instants claimed; then the clock steps back an hour
// (on both and on the database, as on a host whose time was corrected, and on one daemon
// restarted after the step). The instants of that hour come round again and run, each on one
// daemon, as if the hour had not been claimed: all but those of the first moments after the
// step, whose claims may be another daemon's a little ahead and are kept (they ran, an hour
// ago).
TEST(SchedulerCluster, ABackwardStepKeepsEveryTaskRunning) {
  for (const bool restarted : {false, true}) {
    SCOPED_TRACE(restarted ? "one daemon restarted after the step" : "both daemons running");
    const std::string conninfo = hv::test::fresh_database();
    asio::io_context ioc;
    auto shared = std::make_shared<pg::Pool>(open_pool(ioc, conninfo));
    auto clock = std::make_shared<hv::FakeClock>(start_time);
    auto a = table_scheduler(ioc, clock, shared);
    auto b = table_scheduler(ioc, clock, shared);
    const auto step = [](std::shared_ptr<scheduler::Scheduler> a, std::shared_ptr<scheduler::Scheduler> b,
                         std::shared_ptr<hv::FakeClock> clock,
                         int steps) -> asio::awaitable<std::vector<scheduler::ScheduledRun>> {
      std::vector<scheduler::ScheduledRun> all;
      for (int i = 0; i < steps; ++i) {
        clock->advance(std::chrono::seconds(30));
        auto [from_a, from_b] = co_await (a->tick() && b->tick());
        all.insert(all.end(), from_a.begin(), from_a.end());
        all.insert(all.end(), from_b.begin(), from_b.end());
      }
      co_return all;
    };
    (void)hv::test::run_co(ioc, step(a, b, clock, 240), std::chrono::seconds(120));

    clock->advance(-std::chrono::hours(1));
    const hv::TimePoint back_at = clock->now();
    if (restarted) b = table_scheduler(ioc, clock, shared);
    // The pass that finds the clock back: nothing is due at once.
    EXPECT_TRUE(hv::test::run_co(ioc, a->tick()).empty());
    EXPECT_TRUE(hv::test::run_co(ioc, b->tick()).empty());
    // Ten minutes of the hour that came round again, in half-minute steps.
    auto again = hv::test::run_co(ioc, step(a, b, clock, 20), std::chrono::seconds(120));
    std::set<std::pair<std::string, hv::TimePoint>> distinct;
    for (const auto& r : again) EXPECT_TRUE(distinct.emplace(r.task, r.instant).second) << r.task << " ran twice";
    const auto kept = 2 * scheduler::SchedulerOptions{}.clock_spread;
    EXPECT_EQ(distinct, instants(back_at + kept, clock->now()));
    const auto counts = by_task(again);
    EXPECT_EQ(counts.count("host_probe") ? counts.at("host_probe") : 0, 18);
    EXPECT_EQ(counts.count("stuck_job_watchdog") ? counts.at("stuck_job_watchdog") : 0, 9);
  }
}

// Two daemons whose clocks stand 10 s apart, the database's on the faster one's, run for an hour
// in half-minute steps; the slower one is restarted three times, each a few seconds after an
// instant that the faster one has claimed already and its own clock has not reached. A restart
// drops no claim of the faster one: every instant of every task in the hour runs once, none
// twice, none lost.
TEST(SchedulerCluster, DaemonsWhoseClocksDifferRunEachInstantOnceAcrossRestarts) {
  const std::string conninfo = hv::test::fresh_database();
  asio::io_context ioc;
  auto shared = std::make_shared<pg::Pool>(open_pool(ioc, conninfo));
  // 00:00:04.5: every step lands 4.5 s past a half minute.
  auto truth = std::make_shared<hv::FakeClock>(start_time + std::chrono::seconds(5));
  auto behind = std::make_shared<OffsetClock>(truth, -std::chrono::seconds(10));
  const hv::TimePoint first = behind->now();
  auto fast = table_scheduler(ioc, truth, shared, truth);
  auto slow = table_scheduler(ioc, behind, shared, truth);

  using Runs = std::vector<scheduler::ScheduledRun>;
  const auto both = [](std::shared_ptr<scheduler::Scheduler> a, std::shared_ptr<scheduler::Scheduler> b,
                       std::shared_ptr<hv::FakeClock> clock) -> asio::awaitable<Runs> {
    clock->advance(std::chrono::seconds(30));
    auto [from_a, from_b] = co_await (a->tick() && b->tick());
    from_a.insert(from_a.end(), from_b.begin(), from_b.end());
    co_return from_a;
  };
  Runs runs;
  for (int step = 1; step <= 120; ++step) {
    auto ran = hv::test::run_co(ioc, both(fast, slow, truth), std::chrono::seconds(60));
    runs.insert(runs.end(), ran.begin(), ran.end());
    if (step % 30 == 0 && step < 120) {
      // Started again: its first pass, with the faster one's claims of the last seconds there.
      slow = table_scheduler(ioc, behind, shared, truth);
      ran = hv::test::run_co(ioc, slow->tick(), std::chrono::seconds(60));
      runs.insert(runs.end(), ran.begin(), ran.end());
    }
  }

  std::set<std::pair<std::string, hv::TimePoint>> distinct;
  for (const auto& r : runs) EXPECT_TRUE(distinct.emplace(r.task, r.instant).second) << r.task << " ran twice";
  EXPECT_EQ(distinct, instants(first, truth->now()));
}

// Without a clock of its own for the database, the server's now() tells which claims no daemon
// could have made yet: on the first pass, a claim an hour ahead of it goes, one a few seconds
// ahead (another daemon's, a moment ahead) and one past stay.
TEST(SchedulerCluster, TheFirstPassDropsByTheServersClockOnlyClaimsBeyondTheMargin) {
  const std::string conninfo = hv::test::fresh_database();
  ASSERT_EQ(hv::test::exec_sql(conninfo, "INSERT INTO scheduler_runs (task, due_at) VALUES "
                                         "('ahead', now() + interval '1 hour'), "
                                         "('moment', now() + interval '10 seconds'), "
                                         "('past', now() - interval '1 hour')"),
            "");
  asio::io_context ioc;
  scheduler::SchedulerOptions options;
  options.clock = std::make_shared<hv::FakeClock>(start_time);
  options.claims = std::make_shared<pg::Pool>(open_pool(ioc, conninfo));
  auto s = std::make_shared<scheduler::Scheduler>(ioc.get_executor(), std::move(options));
  EXPECT_TRUE(hv::test::run_co(ioc, s->tick()).empty());
  EXPECT_EQ(hv::test::query_text(conninfo, "SELECT string_agg(task, ' ' ORDER BY task) FROM scheduler_runs"),
            "moment past");
}
