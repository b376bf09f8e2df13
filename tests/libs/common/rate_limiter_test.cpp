#include "common/rate_limiter.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono;
using hv::RateDecision;
using hv::RateLimiter;
using hv::RateQuota;

namespace {

RateLimiter::Instant at(double secs) { return duration_cast<nanoseconds>(duration<double>(secs)); }

RateLimiter::Instant never() {
  ADD_FAILURE() << "the limiter read its own clock";
  return RateLimiter::Instant(0);
}

// A limiter whose own clock must not be used: tests pass explicit instants.
RateLimiter limiter(RateQuota q) { return RateLimiter(q, RateLimiter::TimeSource(never)); }

struct BurstCase {
  const char* name;
  RateQuota quota;
  double refused_at;  // when the burst+1-th request arrives
  std::uint64_t wait_seconds;
};

}  // namespace

// The quotas the daemon uses: unauthenticated (6 s, 3), authenticated (1 s, 10), deploy
// webhook (360 s, 10). A new key passes `burst` requests at once, counting down the
// remaining cells, and the next one is refused with the wait rounded down.
TEST(RateLimiter, FreshKeyPassesBurstThenRefusesWithWait) {
  const BurstCase cases[] = {
      {"public", {seconds(6), 3}, 0.5, 5},
      {"authenticated", {seconds(1), 10}, 0.9, 0},
      {"deploy webhook", {seconds(360), 10}, 10.0, 350},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rl = limiter(c.quota);
    for (std::uint32_t i = 0; i < c.quota.burst; ++i) {
      const RateDecision d = rl.check_at("10.0.0.1", at(0.001 * i));
      ASSERT_TRUE(d.allowed) << "request " << i + 1;
      EXPECT_EQ(d.limit, c.quota.burst);
      EXPECT_EQ(d.remaining, c.quota.burst - 1 - i);
      EXPECT_EQ(d.retry_after, nanoseconds(0));
    }
    const RateDecision refused = rl.check_at("10.0.0.1", at(c.refused_at));
    EXPECT_FALSE(refused.allowed);
    EXPECT_EQ(refused.remaining, 0u);
    EXPECT_EQ(refused.limit, c.quota.burst);
    EXPECT_EQ(refused.retry_after_seconds(), c.wait_seconds);
    EXPECT_EQ(refused.retry_after, c.quota.period - at(c.refused_at));
  }
}

TEST(RateLimiter, RefusalLeavesStateUnchangedAndOneCellReturnsPerPeriod) {
  auto rl = limiter({seconds(6), 3});
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(rl.check_at("k", at(0)).allowed);
  // Many refusals do not push the next conforming time further out.
  for (int i = 0; i < 20; ++i) ASSERT_FALSE(rl.check_at("k", at(1 + 0.1 * i)).allowed);
  EXPECT_FALSE(rl.check_at("k", at(5.999)).allowed);
  const RateDecision d = rl.check_at("k", at(6));
  EXPECT_TRUE(d.allowed);
  EXPECT_EQ(d.remaining, 0u);
  // Steady state: exactly one per period.
  const RateDecision early = rl.check_at("k", at(11.5));
  EXPECT_FALSE(early.allowed);
  EXPECT_EQ(early.retry_after, at(0.5));
  EXPECT_TRUE(rl.check_at("k", at(12)).allowed);
  EXPECT_FALSE(rl.check_at("k", at(12)).allowed);
}

TEST(RateLimiter, IdleKeyRefillsToBurstButNotBeyond) {
  auto rl = limiter({seconds(1), 10});
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(rl.check_at("k", at(0)).allowed);
  // After 4 s, 4 cells have come back.
  const RateDecision d = rl.check_at("k", at(4));
  EXPECT_TRUE(d.allowed);
  EXPECT_EQ(d.remaining, 3u);
  // After a long pause the key is full again, and holds no more than the burst.
  int passed = 0;
  while (rl.check_at("k", at(1000)).allowed) ++passed;
  EXPECT_EQ(passed, 10);
}

TEST(RateLimiter, ResetAfterIsTimeUntilFull) {
  auto rl = limiter({seconds(6), 3});
  RateDecision d = rl.check_at("k", at(0));
  EXPECT_EQ(d.reset_after, seconds(6));
  d = rl.check_at("k", at(1));
  EXPECT_EQ(d.reset_after, seconds(11));
  EXPECT_EQ(d.reset_after_seconds(), 11u);
  d = rl.check_at("k", at(1.5));
  EXPECT_EQ(d.reset_after, at(16.5));
  EXPECT_EQ(d.reset_after_seconds(), 17u);
  d = rl.check_at("k", at(2));  // refused: the state stays
  EXPECT_FALSE(d.allowed);
  EXPECT_EQ(d.reset_after, seconds(16));
}

TEST(RateLimiter, KeysAreCountedSeparately) {
  auto rl = limiter({seconds(6), 3});
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(rl.check_at("203.0.113.7", at(0)).allowed);
  EXPECT_FALSE(rl.check_at("203.0.113.7", at(0)).allowed);
  EXPECT_TRUE(rl.check_at("203.0.113.8", at(0)).allowed);
  // Keys are bytes: embedded zero bytes and prefixes are distinct keys.
  const std::string a("\x00\x01", 2);
  const std::string b("\x00\x02", 2);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(rl.check_at(a, at(0)).allowed);
  EXPECT_FALSE(rl.check_at(a, at(0)).allowed);
  EXPECT_TRUE(rl.check_at(b, at(0)).allowed);
  EXPECT_TRUE(rl.check_at(std::string_view(a.data(), 1), at(0)).allowed);
}

// Keys of any length (short ones are kept in place, long ones apart) are told apart by
// every byte, and keep their state while their shards are rebuilt around them.
TEST(RateLimiter, KeysOfAnyLengthKeepTheirStateAcrossRebuilds) {
  auto rl = limiter({seconds(6), 3});
  const std::string k40(40, 'k');
  const std::vector<std::string> keys{k40, k40 + "x", k40.substr(0, 15), k40.substr(0, 16), k40.substr(0, 17), ""};
  for (const auto& k : keys)
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(rl.check_at(k, at(0)).allowed) << k.size();
  for (int i = 0; i < 50'000; ++i) rl.check_at("filler-" + std::to_string(i), at(1));
  EXPECT_EQ(rl.prune(at(5)), 0u);
  for (const auto& k : keys) EXPECT_FALSE(rl.check_at(k, at(5)).allowed) << k.size();
  EXPECT_EQ(rl.prune(at(100)), keys.size() + 50'000);
  EXPECT_EQ(rl.size(), 0u);
  for (const auto& k : keys) EXPECT_EQ(rl.check_at(k, at(100)).remaining, 2u) << k.size();
}

TEST(RateLimiter, ReadsTheGivenClock) {
  auto clock = std::make_shared<hv::FakeClock>(hv::TimePoint(seconds(1'700'000'000)));
  RateLimiter rl({seconds(360), 10}, clock);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(rl.check("site").allowed);
  RateDecision d = rl.check("site");
  EXPECT_FALSE(d.allowed);
  EXPECT_EQ(d.retry_after_seconds(), 360u);
  clock->advance(seconds(359));
  EXPECT_FALSE(rl.check("site").allowed);
  clock->advance(seconds(1));
  EXPECT_TRUE(rl.check("site").allowed);
  EXPECT_FALSE(rl.check("site").allowed);
}

TEST(RateLimiter, DefaultSourceIsMonotonic) {
  RateLimiter rl({hours(1), 2});
  EXPECT_TRUE(rl.check("k").allowed);
  EXPECT_TRUE(rl.check("k").allowed);
  EXPECT_FALSE(rl.check("k").allowed);
  const auto a = rl.now();
  EXPECT_LE(a, rl.now());
}

// Concurrent requests of one key are counted exactly: of many at one instant, exactly
// the burst passes; and keys checked from many threads each get their own burst.
TEST(RateLimiter, ConcurrentRequestsAreCountedExactly) {
  auto rl = limiter({seconds(1), 10});
  std::atomic<int> allowed{0};
  std::atomic<int> allowed_own{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        if (rl.check_at("shared", at(0)).allowed) ++allowed;
        if (rl.check_at("own-" + std::to_string(t) + "-" + std::to_string(i % 50), at(0)).allowed) ++allowed_own;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(allowed.load(), 10);
  EXPECT_EQ(allowed_own.load(), 8 * 50 * 10);
}

// Keys whose state lies in the past are dropped as the map grows, so a stream of
// one-off clients (for example forged x-forwarded-for addresses) cannot grow it without
// end, while keys still inside their window are kept with their state.
TEST(RateLimiter, StaleKeysArePrunedWithoutChangingDecisions) {
  auto rl = limiter({seconds(6), 3});
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(rl.check_at("busy", at(100)).allowed);
  for (int i = 0; i < 100'000; ++i) rl.check_at("one-off-" + std::to_string(i), at(0.001 * i));
  EXPECT_LT(rl.size(), 20'000u);
  // Many more one-off keys much later: the early ones are all stale by then.
  for (int i = 0; i < 100'000; ++i) rl.check_at("later-" + std::to_string(i), at(1000 + 0.001 * i));
  EXPECT_LT(rl.size(), 20'000u);

  auto fresh = limiter({seconds(6), 3});
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(fresh.check_at("busy", at(100)).allowed);
  fresh.check_at("spent-once", at(100));
  EXPECT_EQ(fresh.size(), 2u);
  EXPECT_EQ(fresh.prune(at(105)), 0u);  // both still within their window
  EXPECT_FALSE(fresh.check_at("busy", at(105)).allowed);
  EXPECT_EQ(fresh.prune(at(106)), 1u);  // "spent-once" is full again; "busy" is not
  EXPECT_EQ(fresh.size(), 1u);
  EXPECT_TRUE(fresh.check_at("busy", at(106)).allowed);
  EXPECT_FALSE(fresh.check_at("busy", at(106)).allowed);
  EXPECT_EQ(fresh.check_at("spent-once", at(106)).remaining, 2u);
}

TEST(RateLimiter, HugeQuotasDoNotOverflow) {
  auto rl = limiter({hours(24 * 365 * 100), 4'000'000'000u});
  RateDecision d = rl.check_at("k", at(0));
  EXPECT_TRUE(d.allowed);
  EXPECT_GT(d.remaining, 0u);
  auto one = limiter({nanoseconds(1), 1});
  EXPECT_TRUE(one.check_at("k", at(0)).allowed);
  EXPECT_FALSE(one.check_at("k", at(0)).allowed);
  EXPECT_TRUE(one.check_at("k", nanoseconds(1)).allowed);
}

TEST(RateLimiter, QuotaValidity) {
  EXPECT_TRUE((RateQuota{seconds(1), 1}).valid());
  EXPECT_FALSE((RateQuota{seconds(0), 10}).valid());
  EXPECT_FALSE((RateQuota{seconds(6), 0}).valid());
  EXPECT_DEATH(RateLimiter(RateQuota{seconds(0), 3}), "non-zero");
}
