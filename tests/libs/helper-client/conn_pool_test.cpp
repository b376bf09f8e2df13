// The helper connections' pool on its own, with connections that are only numbers: who waits
// for a place, for how long, and who gets the place that comes back.
#include "helper_client/conn_pool.hpp"

#include "support/run_co.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace hc = helper_client;
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

struct Numbered {
  int n = 0;
};
using Pool = hc::ConnPool<Numbered>;
using Clock = std::chrono::steady_clock;

// A pool of four connections, three of them for long check-outs, whose connections open at
// once, or (`reachable` false) never.
std::shared_ptr<Pool> make_pool(std::shared_ptr<std::atomic<bool>> reachable = nullptr) {
  hc::PoolSettings settings;
  settings.max_size = 4;
  settings.long_max = 3;
  settings.retry_connect = true;
  settings.retry_backoff = 20ms;
  auto opened = std::make_shared<std::atomic<int>>(0);
  auto connect = [opened, reachable](Clock::time_point) -> asio::awaitable<hv::Result<std::unique_ptr<Numbered>, hc::ConnectError>> {
    if (reachable && !*reachable) co_return std::unexpected(hc::ConnectError("connect: tcp: Connection refused"));
    co_return std::make_unique<Numbered>(Numbered{++*opened});
  };
  return Pool::create(settings, connect);
}

Pool::Checkout long_for(std::string owner, std::function<void()> on_wait = {}) {
  Pool::Checkout c;
  c.long_checkout = true;
  c.owner = std::move(owner);
  c.on_wait = std::move(on_wait);
  return c;
}

// A check-out running on its own: its lease once it has one.
struct Pending {
  std::shared_ptr<std::optional<hv::Result<Pool::Lease, hc::CheckoutError>>> result =
      std::make_shared<std::optional<hv::Result<Pool::Lease, hc::CheckoutError>>>();
  bool done() const { return result->has_value(); }
  bool leased() const { return done() && result->value().has_value(); }
};

asio::awaitable<Pending> start(std::shared_ptr<Pool> pool, Clock::time_point deadline, Pool::Checkout what) {
  Pending p;
  asio::co_spawn(
      co_await asio::this_coro::executor,
      [](std::shared_ptr<Pool> pool, Clock::time_point deadline, Pool::Checkout what,
         Pending p) -> asio::awaitable<void> { *p.result = co_await pool->checkout(deadline, std::move(what)); }(
          pool, deadline, std::move(what), p),
      asio::detached);
  co_return p;
}

// Lets the other tasks run until `done` holds (at most ten seconds).
asio::awaitable<bool> until(std::function<bool()> done) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  for (int i = 0; i < 2000; ++i) {
    if (done()) co_return true;
    t.expires_after(5ms);
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  co_return done();
}

// One owner's long calls hold every long place; its next long call waits, and so does another
// owner's that comes after it. The place that comes back goes to the other owner (it holds none),
// the next one to the first owner's waiting call. A short call meanwhile takes the place long
// calls never hold, without waiting.
TEST(ConnPool, LongPlacesGoToTheWaitingOwnerThatHoldsTheFewest) {
  asio::io_context ioc;
  const std::string failure = hv::test::run_co(ioc, []() -> asio::awaitable<std::string> {
    auto pool = make_pool();
    const auto later = Clock::now() + 1h;
    std::vector<Pool::Lease> held;
    for (int i = 0; i < 3; ++i) {
      auto lease = co_await pool->checkout(later, long_for("a"));
      if (!lease) co_return "owner a did not get its long places";
      held.push_back(std::move(*lease));
    }
    int told = 0;
    auto a4 = co_await start(pool, later, long_for("a", [&told] { ++told; }));
    if (!co_await until([&] { return pool->waiting_count() == 1; })) co_return "a's fourth long call did not wait";
    auto b1 = co_await start(pool, later, long_for("b"));
    if (!co_await until([&] { return pool->waiting_count() == 2; })) co_return "b's long call did not wait";
    if (told != 1) co_return "the waiting call was not told once";

    auto quick = co_await pool->checkout(Clock::now() + 1s);
    if (!quick) co_return "a short call waited behind the long ones";
    quick->release();

    held.front().release();
    held.erase(held.begin());
    if (!co_await until([&] { return b1.done(); })) co_return "the freed place went to nobody";
    if (!b1.leased()) co_return "b's call failed";
    if (a4.done()) co_return "the freed place went to a, which held two, before b, which held none";
    if (pool->long_held("a") != 2 || pool->long_held("b") != 1) co_return "the places are not counted by owner";

    held.front().release();
    if (!co_await until([&] { return a4.done(); })) co_return "a's waiting call never got a place";
    if (!a4.leased()) co_return "a's call failed";
    if (pool->waiting_count() != 0) co_return "a call is left waiting";
    co_return "";
  }(), 30s);
  EXPECT_EQ(failure, "");
}

// One owner holds at most three of four connections, whatever its calls: its fourth waits,
// another owner's call takes the fourth at once, and the panel's own work (no owner) is not
// bounded. A connection the owner gives back goes to its waiting call.
TEST(ConnPool, OneOwnerHoldsAtMostItsShareOfThePool) {
  EXPECT_EQ(hc::owner_share(4), 3u);
  EXPECT_EQ(hc::owner_share(2), 1u);
  EXPECT_EQ(hc::owner_share(1), 1u);
  EXPECT_EQ(hc::owner_share(16), 12u);
  asio::io_context ioc;
  const std::string failure = hv::test::run_co(ioc, []() -> asio::awaitable<std::string> {
    hc::PoolSettings settings;
    settings.max_size = 4;
    settings.owner_max = hc::owner_share(settings.max_size);
    auto pool = Pool::create(settings, [](Clock::time_point) -> asio::awaitable<hv::Result<std::unique_ptr<Numbered>, hc::ConnectError>> {
      co_return std::make_unique<Numbered>();
    });
    const auto later = Clock::now() + 1h;
    const auto short_for = [](std::string owner) {
      Pool::Checkout c;
      c.owner = std::move(owner);
      return c;
    };
    std::vector<Pool::Lease> held;
    for (int i = 0; i < 3; ++i) {
      auto lease = co_await pool->checkout(later, short_for("a"));
      if (!lease) co_return "owner a did not get three connections";
      held.push_back(std::move(*lease));
    }
    auto a4 = co_await start(pool, later, short_for("a"));
    if (!co_await until([&] { return pool->waiting_count() == 1; })) co_return "a's fourth call did not wait";
    auto b1 = co_await start(pool, later, short_for("b"));
    if (!co_await until([&] { return b1.done(); })) co_return "b waited behind a";
    if (!b1.leased()) co_return "b's call failed";
    if (a4.done()) co_return "a got a fourth connection";
    if (pool->held_by("a") != 3 || pool->held_by("b") != 1) co_return "the connections are not counted by owner";
    // b's connection back: a still holds its share, so it stays for others.
    b1.result->value()->release();
    auto panel = co_await pool->checkout(Clock::now() + 1s);
    if (!panel) co_return "the panel's own call waited";
    panel->release();
    if (pool->held_by("a") != 3 || a4.done()) co_return "a got a fourth connection once b's came back";
    held.front().release();
    if (!co_await until([&] { return a4.done(); })) co_return "a's waiting call never got the connection a gave back";
    if (!a4.leased()) co_return "a's call failed";
    co_return "";
  }(), 30s);
  EXPECT_EQ(failure, "");
}

// A long call waits for a place until its own deadline (not a short call's), then gives up and
// leaves the line; a place that comes back later is there for the next call.
TEST(ConnPool, ALongCallWaitsForAPlaceUntilItsDeadline) {
  asio::io_context ioc;
  const std::string failure = hv::test::run_co(ioc, []() -> asio::awaitable<std::string> {
    auto pool = make_pool();
    std::vector<Pool::Lease> held;
    for (int i = 0; i < 3; ++i) {
      auto lease = co_await pool->checkout(Clock::now() + 1h, long_for("a"));
      if (!lease) co_return "the long places were not taken";
      held.push_back(std::move(*lease));
    }
    const auto began = Clock::now();
    auto waited = co_await pool->checkout(began + 300ms, long_for("b"));
    if (waited) co_return "a fourth long call got a place";
    if (!waited.error().timed_out) co_return "the wait did not end by its deadline";
    if (Clock::now() - began < 300ms) co_return "the wait ended before its deadline";
    if (pool->waiting_count() != 0) co_return "the call that gave up is still in line";
    held.pop_back();  // closes one long call's connection
    auto next = co_await pool->checkout(Clock::now() + 1s, long_for("b"));
    if (!next) co_return "the place that came back was lost";
    co_return "";
  }(), 30s);
  EXPECT_EQ(failure, "");
}

// A long call may wait long for a place, but a host that cannot be reached fails it as soon as
// the time to open a connection has passed.
TEST(ConnPool, AnUnreachableHostFailsALongCallAfterTheTimeToOpen) {
  asio::io_context ioc;
  const std::string failure = hv::test::run_co(ioc, []() -> asio::awaitable<std::string> {
    auto reachable = std::make_shared<std::atomic<bool>>(false);
    auto pool = make_pool(reachable);
    auto what = long_for("a");
    what.open_within = 200ms;
    const auto began = Clock::now();
    auto lease = co_await pool->checkout(began + 1h, std::move(what));
    if (lease) co_return "a connection was opened to a host that cannot be reached";
    if (!lease.error().timed_out) co_return "not a time-out";
    if (Clock::now() - began > 10s) co_return "the call waited for its whole deadline";
    if (pool->open_count() != 0) co_return "room was kept for the failed connection";
    co_return "";
  }(), 30s);
  EXPECT_EQ(failure, "");
}

}  // namespace
