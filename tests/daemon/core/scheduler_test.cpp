#include "daemon/scheduler.hpp"

#include "support/run_co.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>

namespace asio = boost::asio;
using namespace halvenord;

TEST(Scheduler, TaskTableHasSixteenValidUtcSchedules) {
  auto table = scheduler::task_table();
  ASSERT_EQ(table.size(), 16u);
  EXPECT_EQ(table.front().expression, "0 0 3 * * *");
  EXPECT_EQ(table.back().expression, "0 0 4 * * 0");
  for (const auto& t : table) {
    EXPECT_TRUE(hv::cron::Schedule::parse(t.expression)) << t.expression;
  }
}

TEST(Scheduler, UnparsableExpressionIsRefused) {
  auto job = scheduler::new_cron_job("bad", "0 0 3 * *", AppState{}, [](AppState) -> asio::awaitable<void> { co_return; });
  ASSERT_FALSE(job);
  EXPECT_FALSE(job.error().text.empty());
}

TEST(Scheduler, RunsEachDueInstantAndStopsOnShutdown) {
  asio::io_context ioc;
  auto runs = std::make_shared<std::atomic<int>>(0);
  auto shutdown = hv::ShutdownSignal::create();
  auto s = std::make_shared<scheduler::Scheduler>(ioc.get_executor());
  auto job = scheduler::new_cron_job("tick", "* * * * * *", AppState{}, [runs](AppState) -> asio::awaitable<void> {
    ++*runs;
    co_return;
  });
  ASSERT_TRUE(job);
  ASSERT_TRUE(s->add(std::move(*job)));
  ASSERT_TRUE(s->start());
  EXPECT_FALSE(s->start());  // only once
  ioc.run_for(std::chrono::milliseconds(2600));
  const int before = runs->load();
  EXPECT_GE(before, 2);
  EXPECT_LE(before, 3);
  s->shutdown();
  ioc.run_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(runs->load(), before);
}
