// The brute-force lockout against the throwaway PostgreSQL server, with failures back-dated
// in the table: windows, thresholds, the reported lock end, concurrent attempts, taking an
// attempt back, clearing, and what counts apart.
#include "auth/lockout.hpp"
#include "pg/rows.hpp"
#include "support/run_co.hpp"
#include "support/services.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace bf = auth::brute_force;
using namespace std::chrono_literals;
using auth::AuthError;

const auto kHome = asio::ip::make_address("198.51.100.1");
const auto kOther = asio::ip::make_address("198.51.100.2");

class LockoutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto p = pg::Pool::create(ioc.get_executor(), hv::test::fresh_database());
    ASSERT_TRUE(p) << p.error().message();
    pool = *p;
  }

  template <class T>
  T run(asio::awaitable<T> aw) {
    return hv::test::run_co(ioc, std::move(aw));
  }

  pg::Rows sql(std::string text, std::vector<pg::Param> params = {}) {
    auto r = run([](pg::Pool p, std::string t, std::vector<pg::Param> ps) -> asio::awaitable<hv::Result<pg::Rows, pg::Error>> {
      auto conn = co_await p.acquire();
      if (!conn) co_return std::unexpected(conn.error());
      co_return co_await conn->query_params(std::move(t), std::move(ps));
    }(pool, std::move(text), std::move(params)));
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : pg::Rows{};
  }

  // A failure recorded `seconds_ago` seconds before the database's now().
  void failure(const std::string& email, const asio::ip::address& ip, int seconds_ago) {
    sql("INSERT INTO failed_login_attempts (email, ip, failed_at) VALUES ($1, $2, now() - make_interval(secs => $3))",
        pg::make_params(email, ip.to_string(), seconds_ago));
  }

  // An attempt for `email` from `ip`, or from an address of its own.
  hv::Result<bf::Attempt, AuthError> attempt(const std::string& email, std::optional<asio::ip::address> ip = {}) {
    return run(bf::begin_attempt(pool, email, ip ? *ip : fresh_address()));
  }
  asio::ip::address fresh_address() {
    ++addresses_;
    return asio::ip::make_address_v4(asio::ip::address_v4::uint_type(0xC0000200u + addresses_));  // 192.0.2.n
  }
  std::int64_t count(const std::string& where) {
    return sql("SELECT count(*) AS n FROM failed_login_attempts WHERE " + where)[0].get<std::int64_t>("n").value();
  }

  asio::io_context ioc;
  pg::Pool pool;
  unsigned addresses_ = 0;
};

struct WindowCase {
  const char* name;
  std::vector<int> seconds_ago;  // one failure per entry
  bool locked;
};

TEST_F(LockoutTest, LocksAnEmailWithFiveFailuresInTheLastFifteenMinutes) {
  const std::vector<WindowCase> cases = {
      {"four recent failures", {10, 20, 30, 40}, false},
      {"five recent failures", {10, 20, 30, 40, 50}, true},
      {"five, the oldest just inside", {10, 20, 30, 40, 890}, true},
      {"five, the oldest just outside", {10, 20, 30, 40, 910}, false},
      {"many old failures", {901, 1000, 2000, 3000, 4000, 5000, 6000}, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string email = "window" + std::to_string(n++) + "@example.test";
    for (int s : c.seconds_ago) failure(email, kHome, s);
    auto r = attempt(email);
    EXPECT_EQ(!r, c.locked);
    if (!r) EXPECT_EQ(r.error().kind, AuthError::Kind::AccountLocked);
    // An attempt let through is itself a failure from then on; a refused one is not.
    EXPECT_EQ(count("email = '" + email + "'"), static_cast<std::int64_t>(c.seconds_ago.size()) + (c.locked ? 0 : 1));
  }
}

TEST_F(LockoutTest, ReportsWhenTheLockReallyEnds) {
  // Failures 14, 10, 5, 3 and 1 minutes ago: the lock lifts when the one of 14 minutes
  // ago leaves the window, one minute from now.
  const std::string email = "end@example.test";
  const auto before = sql("SELECT now() AS t")[0].get<hv::TimePoint>("t").value();
  for (int s : {840, 600, 300, 180, 60, 2000}) failure(email, kHome, s);
  auto fifth = sql("SELECT failed_at FROM failed_login_attempts WHERE email = $1 ORDER BY failed_at DESC OFFSET 4 LIMIT 1",
                   pg::make_params(email))[0]
                   .get<hv::TimePoint>("failed_at")
                   .value();
  auto r = attempt(email);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), AuthError::account_locked(bf::lock_end(fifth)));
  // A minute after the failure of 14 minutes ago was recorded, some time between `before` and
  // now (whole seconds).
  const auto after = sql("SELECT now() AS t")[0].get<hv::TimePoint>("t").value();
  const auto until = std::chrono::seconds(r.error().locked_until);
  EXPECT_GE(until, std::chrono::floor<std::chrono::seconds>(before.time_since_epoch()) + 60s - 1s);
  EXPECT_LE(until, std::chrono::ceil<std::chrono::seconds>(after.time_since_epoch()) + 60s + 1s);
  // Asking again does not move it: refusals are not recorded.
  auto again = attempt(email);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().locked_until, r.error().locked_until);
  EXPECT_EQ(count("email = 'end@example.test'"), 6);
}

TEST_F(LockoutTest, LockEndIsTheFirstWholeSecondAfterTheFailureLeavesTheWindow) {
  EXPECT_EQ(bf::lock_end(hv::TimePoint(std::chrono::seconds(1'000'000))), 1'000'000 + 900 + 1);
  EXPECT_EQ(bf::lock_end(hv::TimePoint(std::chrono::microseconds(1'000'000'999'999))), 1'000'000 + 900 + 1);
}

TEST_F(LockoutTest, RateLimitsAnAddressWithThirtyFailuresAcrossEmails) {
  // 29 failures from one address, spread so that no e-mail has five.
  for (int i = 0; i < 29; ++i) failure("spread" + std::to_string(i % 8) + "@example.test", kHome, 5 + i);
  // The thirtieth attempt passes, and is counted.
  ASSERT_TRUE(attempt("thirtieth@example.test", kHome));
  auto r = attempt("another@example.test", kHome);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), AuthError::rate_limited(5));
  EXPECT_EQ(r.error().to_string(), "rate-limited: try again in 5s");
  EXPECT_EQ(count("email = 'another@example.test'"), 0);
  EXPECT_TRUE(attempt("another@example.test", kOther));
  // Old failures of an address do not count.
  const auto third = asio::ip::make_address("198.51.100.3");
  for (int i = 0; i < 40; ++i) failure("old" + std::to_string(i % 8) + "@example.test", third, 901 + i);
  EXPECT_TRUE(attempt("old@example.test", third));
  // The e-mail lock answers first when both apply.
  for (int i = 0; i < 5; ++i) failure("both@example.test", kOther, 10 + i);
  EXPECT_EQ(attempt("both@example.test", kHome).error().kind, AuthError::Kind::AccountLocked);
}

TEST_F(LockoutTest, RecordsHostAddressesAndCountsSpellingsAndFamiliesApart) {
  const auto v6 = asio::ip::make_address("2001:db8::1");
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(attempt("Case@example.test", kHome));
  EXPECT_FALSE(attempt("Case@example.test"));
  EXPECT_TRUE(attempt("case@example.test"));
  EXPECT_EQ(count("masklen(ip) = 32 AND host(ip) = '198.51.100.1'"), 5);

  for (int i = 0; i < 30; ++i) ASSERT_TRUE(attempt("v6-" + std::to_string(i % 6) + "@example.test", v6));
  EXPECT_EQ(count("masklen(ip) = 128"), 30);
  EXPECT_FALSE(attempt("v6@example.test", v6));
  EXPECT_TRUE(attempt("v4@example.test", asio::ip::make_address("::ffff:198.51.100.1")));
}

TEST_F(LockoutTest, ParallelAttemptsForOneEmailAreCountedOneAfterAnother) {
  // Forty attempts at once, each from an address of its own, over a pool of 16 connections:
  // exactly five are let through (and recorded), the others see them and are refused.
  std::vector<asio::ip::address> from;
  for (int i = 0; i < 40; ++i) from.push_back(fresh_address());
  auto outcome = run([](pg::Pool p, std::vector<asio::ip::address> ips) -> asio::awaitable<std::pair<int, int>> {
    auto ex = co_await asio::this_coro::executor;
    auto passed = std::make_shared<std::atomic<int>>(0);
    auto locked = std::make_shared<std::atomic<int>>(0);
    auto pending = std::make_shared<std::atomic<int>>(static_cast<int>(ips.size()));
    for (const auto& ip : ips) {
      asio::co_spawn(
          ex,
          [p, ip, passed, locked]() -> asio::awaitable<void> {
            auto r = co_await bf::begin_attempt(p, "target@example.test", ip);
            if (r) ++*passed;
            else if (r.error().kind == AuthError::Kind::AccountLocked) ++*locked;
          },
          [pending](std::exception_ptr) { --*pending; });
    }
    asio::steady_timer tick(ex);
    while (*pending > 0) {
      tick.expires_after(5ms);
      co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    co_return std::pair{passed->load(), locked->load()};
  }(pool, from));
  EXPECT_EQ(outcome.first, 5);
  EXPECT_EQ(outcome.second, 35);
  EXPECT_EQ(count("email = 'target@example.test'"), 5);
}

TEST_F(LockoutTest, AnAttemptTakenBackCountsForNothing) {
  for (int i = 0; i < 4; ++i) failure("back@example.test", kHome, 10 + i);
  auto fifth = attempt("back@example.test", kHome);
  ASSERT_TRUE(fifth);
  EXPECT_FALSE(attempt("back@example.test"));  // five now
  ASSERT_TRUE(run(bf::forget_attempt(pool, *fifth)));
  EXPECT_EQ(count("email = 'back@example.test'"), 4);
  EXPECT_TRUE(attempt("back@example.test"));
}

TEST_F(LockoutTest, ClearingRemovesTheEmailFromEveryAddressOnly) {
  for (int i = 0; i < 3; ++i) failure("me@example.test", kHome, 10 + i);
  for (int i = 0; i < 2; ++i) failure("me@example.test", kOther, 10 + i);
  for (int i = 0; i < 4; ++i) failure("someone@example.test", kHome, 10 + i);
  ASSERT_TRUE(run(bf::clear_failed_logins(pool, "me@example.test")));
  EXPECT_EQ(count("email = 'me@example.test'"), 0);
  EXPECT_EQ(count("email = 'someone@example.test'"), 4);
  EXPECT_EQ(count("ip = '198.51.100.1'"), 4);
  ASSERT_TRUE(run(bf::clear_failed_logins(pool, "nobody@example.test")));
}

TEST_F(LockoutTest, DatabaseFailuresAreDbErrors) {
  pg::PoolSettings settings;
  settings.acquire_timeout = 200ms;
  auto dead = pg::Pool::create(ioc.get_executor(), "host=127.0.0.1 port=1 connect_timeout=1", settings);
  ASSERT_TRUE(dead);
  EXPECT_EQ(run(bf::begin_attempt(*dead, "x@example.test", kHome)).error().kind, AuthError::Kind::Db);
  EXPECT_EQ(run(bf::forget_attempt(*dead, bf::Attempt{1})).error().kind, AuthError::Kind::Db);
  EXPECT_EQ(run(bf::clear_failed_logins(*dead, "x@example.test")).error().kind, AuthError::Kind::Db);
}

}  // namespace
