/*
 * Tests a shutdown signal that latches: waits cancelled before the raise must leave nothing
 * behind, waits pending at the raise must all complete, and waits begun afterwards must complete
 * without delay.
 */
#include "common/shutdown.hpp"

#include "support/run_co.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {
// Races a short timer against the signal `rounds` times; returns which side won each time.
asio::awaitable<std::vector<std::size_t>> race(std::shared_ptr<hv::ShutdownSignal> s, int rounds, int raise_at) {
  std::vector<std::size_t> winners;
  asio::steady_timer t(co_await asio::this_coro::executor);
  for (int i = 0; i < rounds; ++i) {
    // Raised before this round's wait begins, so with raise_at 3 the timer wins rounds 0 to 2 and
    // the signal wins 3 and 4.
    if (i == raise_at) s->raise();
    t.expires_after(std::chrono::milliseconds(5));
    // The side that finishes first cancels the other; as_tuple hands errors back as values, so
    // neither side throws.
    auto r = co_await (t.async_wait(asio::as_tuple(asio::use_awaitable)) ||
                       s->wait(asio::as_tuple(asio::use_awaitable)));
    winners.push_back(r.index());
  }
  co_return winners;
}
}  // namespace

TEST(ShutdownSignal, CancelledWaitsDoNotFireAndLaterWaitsCompleteAtOnce) {
  auto s = hv::ShutdownSignal::create();
  auto winners = hv::test::run_co(race(s, 5, 3));
  EXPECT_EQ(winners, (std::vector<std::size_t>{0, 0, 0, 1, 1}));
  EXPECT_TRUE(s->raised());
  EXPECT_FALSE(s->raise());  // only the first raise counts
}

TEST(ShutdownSignal, RaiseWakesEveryWaiter) {
  asio::io_context ioc;
  auto s = hv::ShutdownSignal::create();
  int woken = 0;
  for (int i = 0; i < 3; ++i)
    s->wait(asio::bind_executor(ioc, [&](boost::system::error_code ec) { woken += ec ? 0 : 1; }));
  ioc.poll();
  // A context that ran out of work stays stopped, and run() would then return at once.
  ioc.restart();
  asio::post(ioc, [s] { s->raise(); });
  EXPECT_EQ(woken, 0);
  ioc.run();
  EXPECT_EQ(woken, 3);
}
