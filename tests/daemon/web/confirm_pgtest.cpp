// Confirmation tokens on the real Redis: issue, single use, expiry, the stored record and
// what consume makes of records written by hand.
#include "daemon/confirm_token.hpp"
#include "daemon/ids.hpp"
#include "redis/client.hpp"
#include "redis/pool.hpp"
#include "support/run_co.hpp"
#include "support/services.hpp"
#include "web_support.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

namespace hv::test::web {
namespace {

using halvenord::ConfirmError;
using halvenord::ConfirmIntent;
using halvenord::ConfirmRecord;
using halvenord::RedisConfirmStore;
namespace confirm = halvenord::confirm;

// Runs RedisConfirmStore against a real Redis with a fake clock, so two times are in play: the
// key's TTL runs on the server, while the expiry inside the record is judged by the clock that the
// tests move. Tests either issue a token and consume it, or plant JSON under the same key prefix
// and consume that, which reaches the record parser without going through issue. Raw commands read
// the stored value and TTL and show whether a key is gone. Two more tests race a pair of consumers
// for one token and use a pool with no server behind it. The alphabet here is the one issued
// tokens must keep to.
const std::string url_safe = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

class Confirm : public ::testing::Test {
 protected:
  // Declared first so that it is destroyed last: the pool and the store do their work on this
  // context.
  asio::io_context ioc;
  std::shared_ptr<redis::RedisPool> pool;
  // Starts at Unix second 1800000000 and moves only through advance, so expected expiries are
  // exact numbers, such as 1800000060 for a 60 s lifetime.
  std::shared_ptr<hv::FakeClock> clock =
      std::make_shared<hv::FakeClock>(hv::TimePoint(std::chrono::seconds(1'800'000'000)));
  std::unique_ptr<RedisConfirmStore> store;

  void SetUp() override {
    auto p = redis::RedisPool::open(ioc.get_executor(), hv::test::redis_url());
    ASSERT_TRUE(p) << redis::to_string(p.error());
    pool = *p;
    // The store is given the fixture's own clock, so a later clock->advance changes what it takes
    // for the current time.
    store = std::make_unique<RedisConfirmStore>(pool, clock);
  }
  // The store was given the pool, so it goes first. The short run afterwards lets handlers left
  // over from closing connections finish while the context still exists.
  void TearDown() override {
    store.reset();
    pool.reset();
    ioc.run_for(std::chrono::milliseconds(20));
  }

  template <class T>
  T run(asio::awaitable<T> aw) {
    return hv::test::run_co(ioc, std::move(aw), std::chrono::seconds(30));
  }

  // A failed issue is recorded and gives an empty string. EXPECT is used because a gtest ASSERT
  // cannot stand in a function that returns a value.
  std::string issue(const uuid& user, ConfirmIntent intent) {
    auto t = run(store->issue(user, std::move(intent)));
    EXPECT_TRUE(t) << (t ? "" : t.error().to_string());
    return t ? *t : std::string();
  }
  hv::Result<ConfirmRecord, ConfirmError> consume(const std::string& token) { return run(store->consume(token)); }

  // A raw command on the test Redis.
  redis::Reply command(std::vector<std::string> args) {
    // The lambda captures nothing and takes the pool and arguments as parameters, because
    // parameters are kept in the coroutine frame. Captures would sit in the temporary closure and
    // not in the frame.
    return run([](std::shared_ptr<redis::RedisPool> p, std::vector<std::string> a) -> asio::awaitable<redis::Reply> {
      auto conn = co_await p->get();
      // Errors are folded into a default-constructed Reply, so callers have to judge by the
      // reply's fields.
      if (!conn) co_return redis::Reply{};
      auto r = co_await conn->command(std::move(a));
      co_return r ? *r : redis::Reply{};
    }(pool, std::move(args)));
  }
  // Stores `value` under a fresh token's key, as issue would, and returns the token.
  std::string plant(const std::string& value) {
    const std::string token = "planted-" + text(random_id());
    // The prefix must match the store's own spelling exactly, or consume would find nothing. The
    // 60 s are server time and independent of the expiry written in the value, so a record already
    // past its time can be planted under a live key.
    auto ok = run(redis::client::set_ex(pool, "halvenore:confirm:" + token, value, 60));
    EXPECT_TRUE(ok);
    return token;
  }
  bool key_exists(const std::string& token) {
    auto r = command({"EXISTS", "halvenore:confirm:" + token});
    // EXISTS answers with the number of keys found, so 1 means that this single key is there.
    return r.integer == 1;
  }
};

// Restore appears twice, with and without a database name, so both states of the optional field
// make the trip.
TEST_F(Confirm, EveryIntentRoundTrips) {
  const uuid user = random_id();
  const std::vector<ConfirmIntent> intents{
      confirm::BackupRun{random_id()},
      confirm::Restore{random_id(), "snap-1", "files", std::string("shop")},
      confirm::Restore{random_id(), "snap-2", "full", std::nullopt},
      confirm::HostEnroll{random_id()},
      confirm::SystemReboot{},
  };
  for (const auto& intent : intents) {
    const std::string token = issue(user, intent);
    // At 6 bits for each of the 64 possible characters, 43 of them can carry up to 258 bits. The
    // alphabet has no plus, slash or equals sign, so a token can go into a URL unescaped.
    EXPECT_EQ(token.size(), 43u);
    EXPECT_EQ(token.find_first_not_of(url_safe), std::string::npos) << token;
    auto rec = consume(token);
    ASSERT_TRUE(rec) << rec.error().to_string();
    EXPECT_EQ(rec->user_id, user);
    EXPECT_EQ(rec->intent, intent);
    const auto lifetime = halvenord::confirm_lifetime(intent);
    // The clock has not moved since issue, so the expiry can be compared exactly. For HostEnroll,
    // with its 3600 s, it is 1800003600.
    EXPECT_EQ(rec->expires_at, clock->now() + lifetime);
  }
}

TEST_F(Confirm, ATokenIsSpentByItsFirstUse) {
  const std::string token = issue(random_id(), confirm::SystemReboot{});
  ASSERT_TRUE(consume(token));
  auto again = consume(token);
  ASSERT_FALSE(again);
  // A spent token gives the same error as one that never existed, so the answer does not tell a
  // caller which it was.
  EXPECT_EQ(again.error(), ConfirmError::missing_or_expired());
  EXPECT_EQ(again.error().to_string(), "missing or expired token");
}

TEST_F(Confirm, UnknownAndEmptyTokensAreMissing) {
  // The run of 43 letters A has the length and alphabet of a real token, so what counts is the
  // stored key and not the token's form.
  for (const std::string& token : std::vector<std::string>{"", "never-issued", std::string(43, 'A')}) {
    auto r = consume(token);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ConfirmError::Kind::MissingOrExpired) << token;
  }
}

// Reading and deleting the record must be one step. Were they separate, both consumers could read
// before either deleted, and the count would be 2. A race need not show itself at the first try,
// hence five rounds.
TEST_F(Confirm, TwoConsumersOfOneTokenGetOneRecord) {
  for (int round = 0; round < 5; ++round) {
    const std::string token = issue(random_id(), confirm::BackupRun{random_id()});
    auto got = hv::test::run_co(
        ioc,
        [](RedisConfirmStore* s, std::string t) -> asio::awaitable<int> {
          auto ex = co_await asio::this_coro::executor;
          std::vector<std::future<bool>> results;
          for (int i = 0; i < 2; ++i) {
            // Each consumer gets a strand of its own, so neither is serialized with the other.
            // co_spawn receives the lambda itself and keeps it while the coroutine runs, so the
            // captures s and t stay valid.
            results.push_back(asio::co_spawn(
                asio::make_strand(ex),
                [s, t]() -> asio::awaitable<bool> { co_return (co_await s->consume(t)).has_value(); },
                asio::use_future));
          }
          asio::steady_timer timer(ex);
          int records = 0;
          for (auto& f : results) {
            // Blocking on the future could hold up a thread that the consumers need. Polling with
            // a zero wait and sleeping on a 2 ms timer hands the thread back in between.
            while (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
              timer.expires_after(std::chrono::milliseconds(2));
              // as_tuple returns the timer's error code as a value instead of throwing it.
              co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
            }
            if (f.get()) ++records;
          }
          co_return records;
        }(store.get(), token),
        std::chrono::seconds(30), 2);
    // Two would mean the token was used twice; zero would mean the record was lost to both.
    EXPECT_EQ(got, 1);
  }
}

TEST_F(Confirm, TheStoredRecordAndItsExpiry) {
  // Fixed ids instead of random ones, so the stored JSON can be written out and compared whole.
  const uuid user = halvenord::ids::parse_uuid("0f8fad5b-d9cb-469f-a165-70867728950e").value();
  const uuid account = halvenord::ids::parse_uuid("11111111-2222-4333-8444-555555555555").value();
  struct Case {
    ConfirmIntent intent;
    std::string intent_json;
    // Seconds, checked twice: in the record's expiry by the fake clock, and in the key's TTL by
    // the server's.
    long long ttl;
  };
  // An absent db_name is written as null rather than left out, and SystemReboot, which has no
  // fields, is a bare string instead of an object.
  const std::vector<Case> cases{
      {confirm::BackupRun{account}, R"({"BackupRun":{"account_id":"11111111-2222-4333-8444-555555555555"}})", 60},
      {confirm::Restore{account, "s1", "db", std::nullopt},
       R"({"Restore":{"account_id":"11111111-2222-4333-8444-555555555555","snapshot_id":"s1","mode":"db","db_name":null}})",
       60},
      {confirm::HostEnroll{account}, R"({"HostEnroll":{"host_id":"11111111-2222-4333-8444-555555555555"}})", 3600},
      {confirm::SystemReboot{}, R"("SystemReboot")", 60},
  };
  for (const auto& c : cases) {
    // Taken before issue, so the time measured below can only be longer than the key's real age,
    // never shorter.
    const auto issued = std::chrono::steady_clock::now();
    const std::string token = issue(user, c.intent);
    auto value = command({"GET", "halvenore:confirm:" + token});
    // The comparison covers the whole text, so member order and the lack of blanks are part of the
    // format being held.
    EXPECT_EQ(value.text, R"({"user_id_hex":"0f8fad5b-d9cb-469f-a165-70867728950e","intent":)" + c.intent_json +
                             R"(,"expires_at_unix":)" + std::to_string(1'800'000'000 + c.ttl) + "}");
    auto ttl = command({"TTL", "halvenore:confirm:" + token});
    // The lifetime less what has passed since (whole seconds, rounded down by the server).
    const auto passed = std::chrono::ceil<std::chrono::seconds>(std::chrono::steady_clock::now() - issued).count();
    // If 0.2 s have passed, ceil makes it 1, and a 60 s key may report 58 to 60. The further
    // second leaves room for the server's rounding.
    EXPECT_GE(ttl.integer, c.ttl - passed - 1);
    EXPECT_LE(ttl.integer, c.ttl);
  }
}

TEST_F(Confirm, LifetimesAreCheckedAgainstTheClock) {
  // A host-enrolment token still works 3599 s on; a backup-run token is gone after 60 s
  // even while Redis still holds it, and the key goes with the failed attempt.
  const std::string host = issue(random_id(), confirm::HostEnroll{random_id()});
  const std::string backup = issue(random_id(), confirm::BackupRun{random_id()});
  const std::string reboot = issue(random_id(), confirm::SystemReboot{});
  // Only the fake clock jumps; hardly any real time passes, so Redis still holds the keys and the
  // refusal below comes from the record's own expiry.
  clock->advance(std::chrono::seconds(60));
  EXPECT_TRUE(consume(reboot));  // the expiry second itself is still valid
  clock->advance(std::chrono::seconds(1));
  auto late = consume(backup);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind, ConfirmError::Kind::MissingOrExpired);
  EXPECT_FALSE(key_exists(backup));
  // 61 s are already gone, so another 3538 lands on 3599, one second inside the 3600 s of a host
  // enrolment.
  clock->advance(std::chrono::seconds(3599 - 61));
  EXPECT_TRUE(consume(host));
}

TEST_F(Confirm, RecordsWrittenByHand) {
  const std::string user = "0f8fad5b-d9cb-469f-a165-70867728950e";
  const std::string acc = "11111111-2222-4333-8444-555555555555";
  // 100 s after the clock's start. The clock stands still in this test, so records with this
  // expiry are live.
  const std::string future = std::to_string(1'800'000'100);
  struct Ok {
    std::string name;
    std::string value;
    ConfirmIntent intent;
  };
  // The reader accepts more than issue writes: members in any order, unknown members, a left-out
  // db_name, and arrays in place of objects. Arrays go by position: user id, intent and expiry for
  // the record; account, snapshot, mode and database name for Restore.
  const std::vector<Ok> ok{
      {"restore without db_name",
       R"({"user_id_hex":")" + user + R"(","intent":{"Restore":{"account_id":")" + acc +
           R"(","snapshot_id":"s","mode":"m"}},"expires_at_unix":)" + future + "}",
       confirm::Restore{*halvenord::ids::parse_uuid(acc), "s", "m", std::nullopt}},
      {"restore with a null db_name, members in another order, unknown ones skipped",
       R"({"expires_at_unix":)" + future + R"(,"extra":[1,2],"intent":{"Restore":{"db_name":null,"mode":"m","snapshot_id":"s","account_id":")" +
           acc + R"("}},"user_id_hex":")" + user + R"("})",
       confirm::Restore{*halvenord::ids::parse_uuid(acc), "s", "m", std::nullopt}},
      {"reboot as an object with null",
       R"({"user_id_hex":")" + user + R"(","intent":{"SystemReboot":null},"expires_at_unix":)" + future + "}",
       confirm::SystemReboot{}},
      {"the array form", R"([")" + user + R"(",{"HostEnroll":[")" + acc + R"("]},)" + future + "]",
       confirm::HostEnroll{*halvenord::ids::parse_uuid(acc)}},
      {"restore fields as an array",
       R"({"user_id_hex":")" + user + R"(","intent":{"Restore":[")" + acc + R"(","s","m","d"]},"expires_at_unix":)" +
           future + "}",
       confirm::Restore{*halvenord::ids::parse_uuid(acc), "s", "m", std::string("d")}},
  };
  for (const auto& c : ok) {
    auto r = consume(plant(c.value));
    ASSERT_TRUE(r) << c.name << ": " << r.error().to_string();
    EXPECT_EQ(r->intent, c.intent) << c.name;
    EXPECT_EQ(halvenord::ids::to_string(r->user_id), user);
  }

  struct Bad {
    std::string name;
    std::string value;
    std::string starts;  // of the display text
    // A piece expected anywhere in the text, for messages whose middle is left open, such as
    // "struct ConfirmWire" somewhere after "internal: json: ".
    std::string contains;
  };
  // The prefixes tell which step refused the record: "json" for its shape, "uuid parse" for the
  // user id, "ts" for the expiry. A repeated field is refused even when both values agree.
  // 253402300800 is the first second of the year 10000 in UTC, one past the last accepted.
  const std::vector<Bad> bad{
      {"a struct variant as a bare string",
       R"({"user_id_hex":")" + user + R"(","intent":"BackupRun","expires_at_unix":)" + future + "}", "internal: json: ",
       ""},
      {"unknown variant",
       R"({"user_id_hex":")" + user + R"(","intent":{"Shutdown":null},"expires_at_unix":)" + future + "}",
       "internal: json: unknown variant `Shutdown`, expected one of `BackupRun`, `Restore`, `HostEnroll`, `SystemReboot`",
       ""},
      {"missing field",
       R"({"user_id_hex":")" + user + R"(","intent":{"HostEnroll":{}},"expires_at_unix":)" + future + "}",
       "internal: json: missing field `host_id`", ""},
      {"duplicate field",
       R"({"user_id_hex":")" + user + R"(","user_id_hex":")" + user + R"(","intent":"SystemReboot","expires_at_unix":)" +
           future + "}",
       "internal: json: duplicate field `user_id_hex`", ""},
      {"missing expiry", R"({"user_id_hex":")" + user + R"(","intent":"SystemReboot"})",
       "internal: json: missing field `expires_at_unix`", ""},
      {"trailing characters",
       R"({"user_id_hex":")" + user + R"(","intent":"SystemReboot","expires_at_unix":)" + future + "} x",
       "internal: json: trailing characters", ""},
      {"wrong array length", R"([")" + user + R"("])", "internal: json: ", "struct ConfirmWire"},
      {"fields of the wrong type", R"({"user_id_hex":")" + user + R"(","intent":{"BackupRun":5},"expires_at_unix":)" +
           future + "}", "internal: json: ", "struct variant ConfirmIntent::BackupRun"},
      {"not a uuid", R"({"user_id_hex":"nope","intent":"SystemReboot","expires_at_unix":)" + future + "}",
       "internal: uuid parse: ", ""},
      {"beyond year 9999", R"({"user_id_hex":")" + user + R"(","intent":"SystemReboot","expires_at_unix":253402300800})",
       "internal: ts: timestamp was not in range", ""},
  };
  for (const auto& c : bad) {
    const std::string token = plant(c.value);
    auto r = consume(token);
    ASSERT_FALSE(r) << c.name;
    // Internal, not MissingOrExpired: the key was found, but its record could not be read.
    EXPECT_EQ(r.error().kind, ConfirmError::Kind::Internal) << c.name;
    EXPECT_TRUE(r.error().to_string().starts_with(c.starts)) << c.name << ": " << r.error().to_string();
    EXPECT_NE(r.error().to_string().find(c.contains), std::string::npos) << c.name << ": " << r.error().to_string();
    EXPECT_FALSE(key_exists(token)) << c.name;  // spent all the same
  }

  // A record past its time is missing, and taken away.
  const std::string old = plant(R"({"user_id_hex":")" + user + R"(","intent":"SystemReboot","expires_at_unix":)" +
                                std::to_string(1'800'000'000 - 1) + "}");
  auto r = consume(old);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ConfirmError::Kind::MissingOrExpired);
  EXPECT_FALSE(key_exists(old));
}

TEST_F(Confirm, RedisUnavailable) {
  redis::PoolSettings settings;
  settings.wait_timeout = std::chrono::milliseconds(300);
  // Opening succeeds with no server behind the address; the error comes with the first use. The
  // 300 ms limit keeps those uses short.
  auto dead = redis::RedisPool::open(ioc.get_executor(), "redis://127.0.0.1:1/", settings);
  ASSERT_TRUE(dead);
  RedisConfirmStore s(*dead, clock);
  auto issued = run(s.issue(random_id(), confirm::SystemReboot{}));
  ASSERT_FALSE(issued);
  // An outage must stay distinct from a spent token, so the kind is Internal and the text names
  // redis.
  EXPECT_EQ(issued.error().kind, ConfirmError::Kind::Internal);
  EXPECT_TRUE(issued.error().to_string().starts_with("internal: redis: ")) << issued.error().to_string();
  auto consumed = run(s.consume("whatever"));
  ASSERT_FALSE(consumed);
  EXPECT_TRUE(consumed.error().to_string().starts_with("internal: redis: ")) << consumed.error().to_string();
}

}  // namespace
}  // namespace hv::test::web
