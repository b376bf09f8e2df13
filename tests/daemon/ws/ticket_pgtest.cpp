// WebSocket tickets in the real Redis: shape, single use, expiry, stored-record forms.
#include "daemon/ids.hpp"
#include "daemon/ws/ticket.hpp"
#include "redis/client.hpp"
#include "redis/pool.hpp"
#include "support/run_co.hpp"
#include "support/services.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/uuid/random_generator.hpp>

#include <gtest/gtest.h>

namespace {

namespace asio = boost::asio;
using halvenord::RedisTicketStore;
using halvenord::TicketClaims;
using halvenord::TicketError;
using halvenord::TicketScope;

// Checks the ticket store against a real Redis under a clock that the test controls. Tests issue
// tickets and redeem them, or write records by hand under the ticket prefix to see how redeem
// treats forms that issue does not produce. Redis expires keys in real time while the store
// compares against the fake clock, so expiry can be tested to the second without waiting. A key is
// gone once it has been redeemed, and the fixture's own lookup removes it too.
class TicketTest : public ::testing::Test {
 protected:
  asio::io_context ioc;
  std::shared_ptr<redis::RedisPool> pool;
  // Stands still until advance() is called, so a ticket issued at 1800000000 has the exact expiry
  // 1800000060.
  std::shared_ptr<hv::FakeClock> clock =
      std::make_shared<hv::FakeClock>(hv::TimePoint(std::chrono::seconds(1'800'000'000)));
  std::shared_ptr<RedisTicketStore> store;
  boost::uuids::uuid user = boost::uuids::random_generator()();

  void SetUp() override {
    auto p = redis::RedisPool::open(ioc.get_executor(), hv::test::redis_url());
    ASSERT_TRUE(p.has_value()) << redis::to_string(p.error());
    pool = std::move(*p);
    store = std::make_shared<RedisTicketStore>(pool, clock);
  }

  template <class T>
  T run(asio::awaitable<T> aw) {
    return hv::test::run_co(ioc, std::move(aw), std::chrono::seconds(30));
  }
  // Records a failure and returns an empty string, so the test goes on with a ticket that cannot
  // be redeemed.
  std::string issue(TicketScope scope) {
    auto t = run(store->issue(user, scope));
    EXPECT_TRUE(t.has_value());
    return t.value_or("");
  }
  hv::Result<TicketClaims, TicketError> redeem(std::string t) { return run(store->redeem(std::move(t))); }
  // Stores value as it is, bypassing issue. The 60 seconds let Redis clear whatever a test leaves
  // behind.
  void put(const std::string& ticket, const std::string& value) {
    auto ok = run(redis::client::set_ex(pool, std::string(halvenord::ticket_key_prefix) + ticket, value, 60));
    ASSERT_TRUE(ok.has_value());
  }
  // The check deletes the key, so a second call for the same ticket reports false. A Redis error
  // reads as false too.
  bool exists(const std::string& ticket) {
    auto v = run(redis::client::get_del(pool, std::string(halvenord::ticket_key_prefix) + ticket));
    return v.has_value() && v->has_value();
  }
};

TEST_F(TicketTest, TicketIsUrlSafeBase64OfFortyThreeCharacters) {
  const auto t = issue(TicketScope::UserOwnJobs);
  ASSERT_EQ(t.size(), 43u);
  // The cast matters: std::isalnum is undefined for negative char values.
  for (char c : t) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') << t;
  // Same user and scope, yet a different ticket: it is not derived from the claims.
  EXPECT_NE(issue(TicketScope::UserOwnJobs), t);
}

TEST_F(TicketTest, StoredRecordHoldsUserScopeAndExpiry) {
  const auto t = issue(TicketScope::AdminAllJobs);
  auto v = run(redis::client::get_del(pool, std::string(halvenord::ticket_key_prefix) + t));
  ASSERT_TRUE(v.has_value() && v->has_value());
  // Compared as text, so the order of the members counts as well as their values.
  EXPECT_EQ(**v, R"({"user_id_hex":")" + halvenord::ids::to_string(user) +
                     R"(","scope":"admin_all_jobs","expires_at_unix":1800000060})");
}

TEST_F(TicketTest, RedeemsOnceOnly) {
  const auto t = issue(TicketScope::AdminAllJobs);
  auto first = redeem(t);
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  EXPECT_EQ(first->user_id, user);
  EXPECT_EQ(first->scope, TicketScope::AdminAllJobs);
  EXPECT_EQ(first->expires_at, hv::TimePoint(std::chrono::seconds(1'800'000'060)));
  auto second = redeem(t);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), TicketError::missing());
  EXPECT_EQ(second.error().to_string(), "missing or expired ticket");
  // A ticket that was not issued gives the same error as a spent one, so the two cannot be told
  // apart.
  EXPECT_EQ(redeem("never-issued").error(), TicketError::missing());
}

TEST_F(TicketTest, ExpiryIsCheckedToTheSecond) {
  const auto u = halvenord::ids::to_string(user);
  // Expired one second ago: Missing, and the key is gone.
  put("old", R"({"user_id_hex":")" + u + R"(","scope":"user_own_jobs","expires_at_unix":1799999999})");
  EXPECT_EQ(redeem("old").error(), TicketError::missing());
  // Refusing an expired ticket uses it up like accepting one.
  EXPECT_FALSE(exists("old"));
  // Expiring this very second: accepted.
  put("now", R"({"user_id_hex":")" + u + R"(","scope":"user_own_jobs","expires_at_unix":1800000000})");
  EXPECT_TRUE(redeem("now").has_value());
  // A ticket minted now is refused once the clock has moved 61 seconds on.
  const auto t = issue(TicketScope::UserOwnJobs);
  // The clock now stands at 1800000061, one past the expiry. Hardly any real time has gone by, so
  // Redis still has the key and the refusal comes from the time in the record.
  clock->advance(std::chrono::seconds(61));
  EXPECT_EQ(redeem(t).error(), TicketError::missing());
}

TEST_F(TicketTest, StoredRecordForms) {
  const auto u = halvenord::ids::to_string(user);
  std::string hex;
  // The 32 hex digits without dashes, one of the uuid spellings that redeem has to accept.
  for (char c : u) if (c != '-') hex += c;
  struct Case {
    std::string value;
    bool ok;
    std::string error_start;
  };
  // Accepted are reordered members with an extra one, a plain array in field order, and uuids
  // without dashes or in braces. The good records expire one second after the fake now.
  // 900000000000 lies past the year 30000 and is reported as a bad timestamp, not as an expired
  // ticket.
  const Case cases[] = {
      {R"({"expires_at_unix":1800000001,"extra":true,"scope":"user_own_jobs","user_id_hex":")" + u + R"("})", true, ""},
      {R"([")" + u + R"(","admin_all_jobs",1800000001])", true, ""},
      {R"({"user_id_hex":")" + hex + R"(","scope":"user_own_jobs","expires_at_unix":1800000001})", true, ""},
      {R"({"user_id_hex":"{)" + u + R"(}","scope":"user_own_jobs","expires_at_unix":1800000001})", true, ""},
      {R"({"user_id_hex":")" + u + R"(","scope":"everything","expires_at_unix":1800000001})", false,
       "internal: json: unknown variant `everything`"},
      {R"({"user_id_hex":"nope","scope":"user_own_jobs","expires_at_unix":1800000001})", false, "internal: uuid parse: "},
      {R"({"user_id_hex":")" + u + R"(","scope":"user_own_jobs","expires_at_unix":900000000000})", false, "internal: ts: "},
      {"not json", false, "internal: json: "},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // A key for each case, so that no case can see another's record.
    const std::string t = "form" + std::to_string(n++);
    put(t, c.value);
    auto r = redeem(t);
    EXPECT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().to_string());
    if (r) EXPECT_EQ(r->user_id, user);
    if (!r) EXPECT_TRUE(r.error().to_string().starts_with(c.error_start)) << r.error().to_string();
    // A record that cannot be read is removed all the same.
    EXPECT_FALSE(exists(t));
  }
}

TEST_F(TicketTest, SerializeExpiresAtUnix) {
  std::string out = "{";
  // The flag marks the first member, which gets no comma before it; the second call adds one.
  // Negative seconds are written as they are, and the closing brace is left to the caller.
  halvenord::ws::ticket::serialize_expires_at_unix(out, -5, true);
  halvenord::ws::ticket::serialize_expires_at_unix(out, 1800000060, false);
  EXPECT_EQ(out, R"({"expires_at_unix":-5,"expires_at_unix":1800000060)");
}

}  // namespace
