// The challenge store against the throwaway Redis server, and the registration
// ceremony end to end through it.
#include "auth/webauthn/challenge_store.hpp"
#include "redis/client.hpp"
#include "soft_authenticator.hpp"
#include "support/run_co.hpp"
#include "support/services.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

namespace wa = auth::webauthn;
using namespace std::chrono_literals;

boost::uuids::uuid new_id() {
  static thread_local boost::uuids::random_generator gen;
  return gen();
}

// Every test shares the one Redis server, and keys stay apart only because each test draws random
// ids. store writes a value with a time to live, and take reads and removes it in one go.
class ChallengeStoreTest : public ::testing::Test {
 protected:
  // If the pool cannot be opened, GoogleTest skips the test body, so store is set whenever a body
  // runs.
  void SetUp() override {
    auto p = redis::RedisPool::open(ioc.get_executor(), hv::test::redis_url());
    ASSERT_TRUE(p) << redis::to_string(p.error());
    pool = *p;
    store = std::make_unique<wa::RedisChallengeStore>(pool);
  }

  template <class T>
  T run(boost::asio::awaitable<T> aw) {
    return hv::test::run_co(ioc, std::move(aw));
  }

  // A registration state with small, recognisable bytes, so that tests can compare the decoded
  // fields or the exact JSON. The user id is new on each call, so a test that compares it must
  // keep the value.
  wa::ChallengeValue registration_value() {
    wa::ChallengeValue v;
    v.user_id = new_id();
    wa::RegistrationState s;
    s.challenge = {1, 2, 3, 4};
    s.exclude_credentials = {{9, 8, 7}};
    s.credential_algorithms = {wa::CoseAlgorithm::ES256};
    v.state = s;
    return v;
  }

  // The pool uses this context's executor, so the context is declared before it and outlives it.
  boost::asio::io_context ioc;
  std::shared_ptr<redis::RedisPool> pool;
  std::unique_ptr<wa::RedisChallengeStore> store;
};

// Absence is not an error: take succeeds with an empty optional both for an id already taken and
// for one never stored.
TEST_F(ChallengeStoreTest, TakesAStoredValueExactlyOnce) {
  const auto id = new_id();
  const auto value = registration_value();
  ASSERT_TRUE(run(store->store(id, value, 300s)));
  auto first = run(store->take(id));
  ASSERT_TRUE(first) << first.error().to_string();
  ASSERT_TRUE(first->has_value());
  // Value and kind both have to survive the trip through JSON; is_registration is asserted first
  // because std::get throws on the other alternative.
  EXPECT_EQ((*first)->user_id, value.user_id);
  ASSERT_TRUE((*first)->is_registration());
  EXPECT_EQ(std::get<wa::RegistrationState>((*first)->state).exclude_credentials,
            std::get<wa::RegistrationState>(value.state).exclude_credentials);
  auto second = run(store->take(id));
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->has_value());
  // An id never stored is simply absent.
  auto unknown = run(store->take(new_id()));
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(unknown->has_value());
}

TEST_F(ChallengeStoreTest, UsesThePrefixedKeyTheJsonFormAndTheTimeToLive) {
  const auto id = new_id();
  const auto value = registration_value();
  // Taken before the store call, so the time measured later is at least as long as the key's age
  // and the lower bound stays valid on a slow machine.
  const auto stored = std::chrono::steady_clock::now();
  ASSERT_TRUE(run(store->store(id, value, 300s)));
  // The key is spelled out here rather than taken from key(), so a changed prefix fails the test
  // instead of changing both sides.
  const std::string key = "halvenore:webauthn_chal:" + boost::uuids::to_string(id);
  EXPECT_EQ(wa::RedisChallengeStore::key(id), key);
  auto ttl = run([](std::shared_ptr<redis::RedisPool> p, std::string k) -> boost::asio::awaitable<std::int64_t> {
    auto conn = co_await p->get();
    // -100 cannot be mistaken for a reply: Redis itself answers TTL with -1 for a key without
    // expiry and -2 for a missing key.
    if (!conn) co_return -100;
    std::vector<std::string> args{"TTL", k};
    auto reply = co_await conn->command(std::move(args));
    co_return reply ? reply->integer : -100;
  }(pool, key));
  // 300 s less what has passed since (whole seconds, rounded down by the server).
  const auto passed = std::chrono::ceil<std::chrono::seconds>(std::chrono::steady_clock::now() - stored).count();
  // If 0.2 s have passed, ceil gives 1 and the bound is 298; the extra second allows for rounding
  // on the server.
  EXPECT_GE(ttl, 300 - passed - 1);
  EXPECT_LE(ttl, 300);
  // Reads the raw text past the store and deletes the key with it, so nothing is left behind.
  auto raw = run(redis::client::get_del(pool, key));
  ASSERT_TRUE(raw && raw->has_value());
  const auto json = boost::json::parse(**raw);
  ASSERT_TRUE(json.is_object());
  // The kind of ceremony is the name of the single outer member, with the user id and the state
  // inside it.
  EXPECT_EQ(json.as_object().size(), 1u);
  EXPECT_EQ(json.at("Registration").at("user_id"), boost::json::value(boost::uuids::to_string(value.user_id)));
  // Unpadded base64 of the bytes 1, 2, 3, 4: the first three give AQID, the last gives BA.
  EXPECT_EQ(json.at("Registration").at("state").at("challenge"), "AQIDBA");
}

TEST_F(ChallengeStoreTest, ValueIsGoneAfterItsTimeToLive) {
  const auto id = new_id();
  ASSERT_TRUE(run(store->store(id, registration_value(), 1s)));
  // Half a second beyond the time to live. Redis does the expiring, so blocking this thread does
  // not hold it up.
  std::this_thread::sleep_for(1500ms);
  auto r = run(store->take(id));
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->has_value());
}

// The bad values are, in turn, no JSON, a user id that is no UUID, two kinds at once and an
// unknown kind. Each has to fail as a decode error, unlike a missing value.
TEST_F(ChallengeStoreTest, UndecodableValueFailsAndIsConsumed) {
  const auto id = new_id();
  for (const char* stored : {"garbage", R"({"Registration":{"user_id":"x","state":{}}})",
                             R"({"Registration":{},"Authentication":{}})", R"({"Other":{}})"}) {
    // Written past the store, under the store's own key, since store() itself would only write
    // well-formed values.
    ASSERT_TRUE(run(redis::client::set_ex(pool, wa::RedisChallengeStore::key(id), stored, 60)));
    auto r = run(store->take(id));
    ASSERT_FALSE(r) << stored;
    EXPECT_TRUE(r.error().to_string().starts_with("internal: decode challenge: ")) << r.error().to_string();
    // The first take removed the value before decoding it, so a bad entry fails once and is then
    // simply absent. This also frees the id for the next round of the loop.
    auto again = run(store->take(id));
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->has_value());
  }
}

TEST_F(ChallengeStoreTest, UnreachableRedisIsAStoreError) {
  redis::PoolSettings settings;
  // Bounds how long each call waits for a connection, so the test ends soon.
  settings.wait_timeout = 300ms;
  auto p = redis::RedisPool::open(ioc.get_executor(), "redis://127.0.0.1:1/", settings);
  // Opening succeeds although nothing answers at that address; the failure only shows up when
  // store or take needs a connection.
  ASSERT_TRUE(p);
  wa::RedisChallengeStore down(*p);
  auto stored = run(down.store(new_id(), registration_value(), 300s));
  ASSERT_FALSE(stored);
  EXPECT_TRUE(stored.error().to_string().starts_with("internal: redis: ")) << stored.error().to_string();
  auto taken = run(down.take(new_id()));
  ASSERT_FALSE(taken);
  EXPECT_TRUE(taken.error().to_string().starts_with("internal: redis: ")) << taken.error().to_string();
}

// Covers the other alternative of the state, with credential ids of different lengths so that a
// mix-up of their boundaries would show.
TEST_F(ChallengeStoreTest, AuthenticationValuesRoundTrip) {
  wa::ChallengeValue v;
  v.user_id = new_id();
  wa::AuthenticationState s;
  s.challenge = {5, 6};
  s.allow_credentials = {{1}, {2, 2}};
  s.user_handle = {3};
  v.state = s;
  const auto id = new_id();
  ASSERT_TRUE(run(store->store(id, v, 60s)));
  auto r = run(store->take(id));
  ASSERT_TRUE(r && r->has_value());
  EXPECT_FALSE((*r)->is_registration());
  EXPECT_EQ(std::get<wa::AuthenticationState>((*r)->state).allow_credentials, s.allow_credentials);
}

// Start, keep the state in Redis, finish: the challenge can be used once.
TEST_F(ChallengeStoreTest, RegistrationThroughTheStoreCannotBeReplayed) {
  auto rp = wa::RelyingParty::create("panel.example.com", "https://panel.example.com", "Halvenore");
  ASSERT_TRUE(rp);
  const auto user = new_id();
  auto start = rp->start_passkey_registration(std::span<const std::uint8_t>(user.data, 16), "a@example.com",
                                              "a@example.com", {});
  ASSERT_TRUE(start);
  // The ceremony has an id of its own, apart from the user's, and that id is what the state is
  // filed under.
  const auto challenge_id = new_id();
  wa::ChallengeValue value{user, start->state};
  ASSERT_TRUE(run(store->store(challenge_id, value, 300s)));

  hv::test::SoftAuthenticator authn;
  hv::test::Ceremony c;
  c.origin = "https://panel.example.com";
  c.rp_id = "panel.example.com";
  // The authenticator has to answer the very challenge that start produced, for the same origin
  // and relying party, or finishing would be refused.
  c.challenge = start->state.challenge;
  c.format = hv::test::AttestationFormat::PackedSelf;
  auto response = wa::parse_registration_response(authn.make_registration(c));
  ASSERT_TRUE(response);

  auto taken = run(store->take(challenge_id));
  ASSERT_TRUE(taken && taken->has_value());
  EXPECT_EQ((*taken)->user_id, user);
  // Finishing uses the state read back from Redis, not the one still held in start, so a field
  // lost in storage would show here.
  auto passkey = rp->finish_passkey_registration(*response, std::get<wa::RegistrationState>((*taken)->state));
  ASSERT_TRUE(passkey) << passkey.error().to_string();

  // The same response again finds no ceremony to finish.
  auto replay = run(store->take(challenge_id));
  ASSERT_TRUE(replay);
  EXPECT_FALSE(replay->has_value());
}

}  // namespace
