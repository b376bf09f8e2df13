// The brute-force lockout against the throwaway PostgreSQL server, with failures back-dated
// in the table: windows, thresholds, the reported lock end, clearing, and what counts apart.
#include "auth/lockout.hpp"
#include "pg/rows.hpp"
#include "support/run_co.hpp"
#include "support/services.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <chrono>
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

  hv::Result<void, AuthError> check_email(const std::string& email) { return run(bf::check_email(pool, email)); }
  hv::Result<void, AuthError> check_ip(const asio::ip::address& ip) { return run(bf::check_ip(pool, ip)); }
  std::int64_t count(const std::string& where) {
    return sql("SELECT count(*) AS n FROM failed_login_attempts WHERE " + where)[0].get<std::int64_t>("n").value();
  }

  asio::io_context ioc;
  pg::Pool pool;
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
    auto r = check_email(email);
    EXPECT_EQ(!r, c.locked);
    if (!r) EXPECT_EQ(r.error().kind, AuthError::Kind::AccountLocked);
  }
}

TEST_F(LockoutTest, ReportsWhenTheLockReallyEnds) {
  // Failures 14, 10, 5, 3 and 1 minutes ago: the lock lifts when the one of 14 minutes
  // ago leaves the window, one minute from now.
  const std::string email = "end@example.test";
  for (int s : {840, 600, 300, 180, 60, 2000}) failure(email, kHome, s);
  auto fifth = sql("SELECT failed_at FROM failed_login_attempts WHERE email = $1 ORDER BY failed_at DESC OFFSET 4 LIMIT 1",
                   pg::make_params(email))[0]
                   .get<hv::TimePoint>("failed_at")
                   .value();
  auto r = check_email(email);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), AuthError::account_locked(bf::lock_end(fifth)));
  const auto db_now = sql("SELECT now() AS t")[0].get<hv::TimePoint>("t").value();
  const auto until = std::chrono::seconds(r.error().locked_until);
  const auto from_now = until - std::chrono::duration_cast<std::chrono::seconds>(db_now.time_since_epoch());
  EXPECT_GE(from_now, 59s);
  EXPECT_LE(from_now, 62s);
  // Asking again does not move it: refusals are not recorded.
  auto again = check_email(email);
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
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(check_email("spread" + std::to_string(i) + "@example.test"));
  EXPECT_TRUE(check_ip(kHome));
  ASSERT_TRUE(run(bf::record_failed_login(pool, "thirtieth@example.test", kHome)));
  auto r = check_ip(kHome);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), AuthError::rate_limited(5));
  EXPECT_EQ(r.error().to_string(), "rate-limited: try again in 5s");
  EXPECT_TRUE(check_ip(kOther));
  // Old failures of an address do not count.
  for (int i = 0; i < 40; ++i) failure("old@example.test", kOther, 901 + i);
  EXPECT_TRUE(check_ip(kOther));
}

TEST_F(LockoutTest, RecordsHostAddressesAndCountsSpellingsAndFamiliesApart) {
  const auto v6 = asio::ip::make_address("2001:db8::1");
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(run(bf::record_failed_login(pool, "Case@example.test", kHome)));
  EXPECT_FALSE(check_email("Case@example.test"));
  EXPECT_TRUE(check_email("case@example.test"));
  EXPECT_EQ(count("masklen(ip) = 32 AND host(ip) = '198.51.100.1'"), 5);

  for (int i = 0; i < 30; ++i) ASSERT_TRUE(run(bf::record_failed_login(pool, "v6@example.test", v6)));
  EXPECT_EQ(count("masklen(ip) = 128"), 30);
  EXPECT_FALSE(check_ip(v6));
  EXPECT_TRUE(check_ip(asio::ip::make_address("::ffff:198.51.100.1")));
  EXPECT_TRUE(check_ip(kHome));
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
  EXPECT_EQ(run(bf::check_email(*dead, "x@example.test")).error().kind, AuthError::Kind::Db);
  EXPECT_EQ(run(bf::check_ip(*dead, kHome)).error().kind, AuthError::Kind::Db);
  EXPECT_EQ(run(bf::record_failed_login(*dead, "x@example.test", kHome)).error().kind, AuthError::Kind::Db);
  EXPECT_EQ(run(bf::clear_failed_logins(*dead, "x@example.test")).error().kind, AuthError::Kind::Db);
}

}  // namespace
