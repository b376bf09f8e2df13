/*
 * Checks the scheduler from its task table to its running loop. The first tests turn cron
 * expressions into jobs and ask each schedule for its next instants, or expect a refusal for a
 * missing body or a malformed expression, all without running the io_context. The last one starts
 * a scheduler on the real clock, lets a job that is due every second run at least twice, then
 * shuts it down and watches the context drain.
 */
#include "daemon/scheduler.hpp"

#include "daemon/jobs/scheduled_tasks.hpp"
#include "support/run_co.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <set>

namespace asio = boost::asio;
using namespace halvenord;

// The fourteen tasks in their order, and the instants after Saturday 2026-06-06T23:59:59Z at
// which each fires next, evaluated in UTC on a host whose local zone is not.
TEST(Scheduler, TaskTableFiresInUtcWhateverTheLocalZone) {
  const char* before = std::getenv("TZ");
  // Copied at once, because setenv may invalidate the pointer getenv returned. Later the pointer
  // is only tested for null.
  const std::string saved = before ? before : "";
  ::setenv("TZ", "Asia/Kolkata", 1);
  ::tzset();
  // One second before a Sunday midnight in UTC, so tasks aligned to midnight fire a second later.
  // In Kolkata, at +05:30, it is already 05:29:59 on Sunday, and local evaluation would put even
  // the hourly task at 00:30Z instead of 00:00Z.
  const hv::TimePoint from = hv::TimePoint(std::chrono::seconds(1780790399));  // 2026-06-06T23:59:59Z
  // Expressions have six fields, seconds first and weekday last, with 0 for Sunday. So "0 30 4 * *
  // 0" fires at 04:30:00 on Sunday the 7th and next on the 14th.
  const struct {
    const char* name;
    const char* expression;
    const char* first;
    const char* second;
  } expected[] = {
      {"cert_renew_check", "0 0 3 * * *", "2026-06-07T03:00:00Z", "2026-06-08T03:00:00Z"},
      {"stuck_job_watchdog", "0 */1 * * * *", "2026-06-07T00:00:00Z", "2026-06-07T00:01:00Z"},
      {"domain_verifications_prune", "0 0 */6 * * *", "2026-06-07T00:00:00Z", "2026-06-07T06:00:00Z"},
      {"enqueue_disk_usage_rollup", "0 30 2 * * *", "2026-06-07T02:30:00Z", "2026-06-08T02:30:00Z"},
      {"enqueue_bandwidth_rollup", "0 5 3 * * *", "2026-06-07T03:05:00Z", "2026-06-08T03:05:00Z"},
      {"enqueue_analytics_rollup", "0 0 5 * * *", "2026-06-07T05:00:00Z", "2026-06-08T05:00:00Z"},
      {"retention_prune", "0 30 4 * * 0", "2026-06-07T04:30:00Z", "2026-06-14T04:30:00Z"},
      {"enqueue_trash_prune", "0 45 4 * * *", "2026-06-07T04:45:00Z", "2026-06-08T04:45:00Z"},
      {"backup_dispatch", "0 */5 * * * *", "2026-06-07T00:00:00Z", "2026-06-07T00:05:00Z"},
      {"host_probe", "0/30 * * * * *", "2026-06-07T00:00:00Z", "2026-06-07T00:00:30Z"},
      {"host_cert_expiry_check", "0 0 0 * * *", "2026-06-07T00:00:00Z", "2026-06-08T00:00:00Z"},
      {"mail_host_health_tick", "0 */5 * * * *", "2026-06-07T00:00:00Z", "2026-06-07T00:05:00Z"},
      {"soft_suspend_cleanup", "0 0 * * * *", "2026-06-07T00:00:00Z", "2026-06-07T01:00:00Z"},
      {"backup_prune", "0 0 4 * * 0", "2026-06-07T04:00:00Z", "2026-06-14T04:00:00Z"},
      {"db_creations_settle", "0/30 * * * * *", "2026-06-07T00:00:00Z", "2026-06-07T00:00:30Z"},
  };
  const auto table = jobs::scheduled_tasks();
  // Must stop the test on a mismatch, since the loop indexes expected by the table's positions.
  ASSERT_EQ(table.size(), std::size(expected));
  for (std::size_t i = 0; i < table.size(); ++i) {
    const auto& e = expected[i];
    EXPECT_EQ(table[i].name, e.name);
    EXPECT_EQ(table[i].expression, e.expression) << e.name;
    auto job = scheduler::new_cron_job(std::string(table[i].name), table[i].expression, AppState{},
                                       [](AppState) -> asio::awaitable<void> { co_return; });
    ASSERT_TRUE(job) << e.name;
    const auto first = job->schedule.next_after(from, hv::cron::TimeZone::Utc);
    ASSERT_TRUE(first) << e.name;
    // next_after is strict: given the first instant, it returns the one after it and not the same
    // one again.
    const auto second = job->schedule.next_after(*first, hv::cron::TimeZone::Utc);
    ASSERT_TRUE(second) << e.name;
    // The first 19 characters run from the year to the seconds, so any fraction is cut before the
    // comparison.
    EXPECT_EQ(hv::format_rfc3339(*first).substr(0, 19) + "Z", e.first) << e.name;
    EXPECT_EQ(hv::format_rfc3339(*second).substr(0, 19) + "Z", e.second) << e.name;
  }
  // An unset variable and an empty one are different settings, so the null test decides between
  // restoring and removing.
  if (before) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

// A task of the table without a body stops the start before anything runs.
TEST(Scheduler, StartRefusesATaskWithoutABody) {
  asio::io_context ioc;
  auto tasks = jobs::scheduled_tasks();
  // Only backup_prune is left without a body, so the error must name that task and not merely the
  // first in the table.
  for (auto& t : tasks)
    t.body = t.name != "backup_prune" ? scheduler::Body([](AppState) -> asio::awaitable<void> { co_return; }) : nullptr;
  auto started = scheduler::start(ioc.get_executor(), AppState{}, hv::ShutdownSignal::create(), tasks);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().text, "no body for task backup_prune");
}

TEST(Scheduler, UnparsableExpressionIsRefused) {
  // Five fields where the table's expressions have six.
  auto job = scheduler::new_cron_job("bad", "0 0 3 * *", AppState{}, [](AppState) -> asio::awaitable<void> { co_return; });
  ASSERT_FALSE(job);
  EXPECT_FALSE(job.error().text.empty());
}

TEST(Scheduler, RunsEachDueInstantAndStopsOnShutdown) {
  asio::io_context ioc;
  // Shared with the job's body, so the counter lives as long as either the test or the scheduler
  // holds it.
  auto runs = std::make_shared<std::atomic<int>>(0);
  auto shutdown = hv::ShutdownSignal::create();
  auto s = std::make_shared<scheduler::Scheduler>(ioc.get_executor());
  auto job = scheduler::new_cron_job("tick", "* * * * * *", AppState{}, [runs](AppState) -> asio::awaitable<void> {
    ++*runs;
    co_return;
  });
  ASSERT_TRUE(job);
  ASSERT_TRUE(s->add(std::move(*job)));
  // Taken before start, so the measured time covers every run the counter can hold.
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(s->start());
  EXPECT_FALSE(s->start());  // only once
  // It runs every second, and never more often than that (a busy machine may make it skip).
  const auto give_up = started + std::chrono::minutes(2);
  while (runs->load() < 2 && std::chrono::steady_clock::now() < give_up) ioc.run_one_for(std::chrono::milliseconds(50));
  const auto seconds = std::chrono::ceil<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count();
  EXPECT_GE(runs->load(), 2);
  // The extra one allows for where the window falls within a second: 1.2 seconds can contain two
  // whole-second instants, and the bound is then 2 + 1 = 3.
  EXPECT_LE(runs->load(), seconds + 1);
  // Shut down, it plans no further run: the context runs out of work instead of time.
  s->shutdown();
  ioc.run_for(std::chrono::minutes(1));
  // True only if run_for returned because no work was left. A timer still pending would use up the
  // minute and leave this false.
  EXPECT_TRUE(ioc.stopped());
}
