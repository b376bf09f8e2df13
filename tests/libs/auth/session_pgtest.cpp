// The session store against the throwaway PostgreSQL server, with a fake clock: creation,
// lifetimes and idle limits per origin, origin checks, malformed tokens, deletion, listing.
#include "auth/encoding.hpp"
#include "auth/session.hpp"
#include "auth/token.hpp"
#include "pg/rows.hpp"
#include "support/run_co.hpp"
#include "support/services.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using auth::AuthError;
using auth::SessionOrigin;

// The generator is built once per thread on first use and then reused, because a Boost generator
// must not be shared between threads without a lock.
boost::uuids::uuid new_id() {
  static thread_local boost::uuids::random_generator gen;
  return gen();
}

hv::TimePoint at(std::int64_t unix_seconds) { return hv::TimePoint(std::chrono::seconds(unix_seconds)); }

// GoogleTest builds a new fixture object for each test, so the user, the clock and the store start
// over every time. The io_context is declared first and therefore destroyed last, after the pool
// and store that run on it.
class SessionStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto p = pg::Pool::create(ioc.get_executor(), hv::test::fresh_database());
    // A failed ASSERT returns from SetUp at once, so the pool is not dereferenced below unless it
    // was created.
    ASSERT_TRUE(p) << p.error().message();
    pool = *p;
    // The clock stands still until a test advances it. It starts on a whole second, so times read
    // back from the database can be compared for equality without sub-second rounding getting in
    // the way.
    clock = std::make_shared<hv::FakeClock>(at(1'770'000'000));
    store = std::make_unique<auth::SessionStore>(pool, clock);
    user = add_user("a@example.test");
  }
  void TearDown() override {
    // The store goes before the fixture's own pool handle. The loop then gets up to 50 ms to run
    // handlers left over from closing, while the io_context still exists.
    store.reset();
    pool = {};
    ioc.run_for(50ms);
  }

  template <class T>
  T run(asio::awaitable<T> aw) {
    return hv::test::run_co(ioc, std::move(aw));
  }

  // Runs one statement; fails the test on an error.
  pg::Rows sql(std::string text, std::vector<pg::Param> params = {}) {
    // The pool, text and parameters are passed as arguments instead of captures, so they live in
    // the coroutine frame and do not depend on the lifetime of the lambda object.
    auto r = run([](pg::Pool p, std::string t, std::vector<pg::Param> ps) -> asio::awaitable<hv::Result<pg::Rows, pg::Error>> {
      auto conn = co_await p.acquire();
      if (!conn) co_return std::unexpected(conn.error());
      co_return co_await conn->query_params(std::move(t), std::move(ps));
    }(pool, std::move(text), std::move(params)));
    EXPECT_TRUE(r) << r.error().message();
    // After an error the test is already marked as failed and continues with an empty result.
    return r ? *r : pg::Rows{};
  }

  boost::uuids::uuid add_user(const std::string& email) {
    const auto id = new_id();
    sql("INSERT INTO users (id, email, password_hash) VALUES ($1, $2, 'x')", pg::make_params(id, email));
    return id;
  }

  auth::NewSession create(SessionOrigin origin, std::optional<asio::ip::address> ip = std::nullopt,
                          std::optional<std::string> agent = std::nullopt) {
    // The session always belongs to the fixture's user; a test that needs another owner calls the
    // store directly. On failure the caller gets a default session and the test carries on as
    // failed.
    auto s = run(store->create(user, origin, ip, agent));
    EXPECT_TRUE(s) << (s ? "" : s.error().to_string());
    return s ? *s : auth::NewSession{};
  }

  hv::Result<auth::SessionRecord, AuthError> validate(const std::string& token, SessionOrigin origin) {
    return run(store->validate(token, origin));
  }

  asio::io_context ioc;
  pg::Pool pool;
  std::shared_ptr<hv::FakeClock> clock;
  std::unique_ptr<auth::SessionStore> store;
  boost::uuids::uuid user{};
};

TEST_F(SessionStoreTest, CreatesARowWithTheDigestOfTheRawTokenBytes) {
  const auto ip = asio::ip::make_address("192.0.2.7");
  const auto created = create(SessionOrigin::User, ip);
  // 32 random bytes are 256 bits, which at 6 bits per character need 43 base64url characters
  // without padding.
  EXPECT_EQ(created.token.size(), 43u);
  EXPECT_EQ(created.record.user_id, user);
  EXPECT_EQ(created.record.created_at, clock->now());
  EXPECT_EQ(created.record.last_seen_at, clock->now());
  EXPECT_EQ(created.record.expires_at, clock->now() + 30 * 24h);
  EXPECT_EQ(created.record.ip, ip);
  EXPECT_FALSE(created.record.user_agent);

  auto rows = sql(
      "SELECT token_hash, origin, host(ip) AS h, masklen(ip) AS m, user_agent, created_at, last_seen_at, expires_at "
      "FROM sessions WHERE id = $1",
      pg::make_params(created.record.id));
  ASSERT_EQ(rows.size(), 1u);
  const auto raw = auth::base64url_decode(created.token);
  ASSERT_TRUE(raw);
  // The digest covers the decoded bytes. Hashing the 43-character text instead would give another
  // value and the comparison with token_hash would fail.
  const auto digest = auth::sha256(*raw);
  EXPECT_EQ(rows[0].get<pg::Bytes>("token_hash").value(), pg::Bytes(digest.begin(), digest.end()));
  EXPECT_EQ(rows[0].get<std::string>("origin").value(), "user");
  EXPECT_EQ(rows[0].get<std::string>("h").value(), "192.0.2.7");
  EXPECT_EQ(rows[0].get<int>("m").value(), 32);
  EXPECT_FALSE(rows[0].get<std::optional<std::string>>("user_agent").value());
  EXPECT_EQ(rows[0].get<hv::TimePoint>("created_at").value(), created.record.created_at);
  EXPECT_EQ(rows[0].get<hv::TimePoint>("expires_at").value(), created.record.expires_at);

  auto back = validate(created.token, SessionOrigin::User);
  ASSERT_TRUE(back) << back.error().to_string();
  // The whole record can be compared because the clock has not moved since creation, so this use
  // leaves last_seen_at at the same time.
  EXPECT_EQ(*back, created.record);
}

TEST_F(SessionStoreTest, KeepsIpv6AddressesAndTheUserAgent) {
  const auto ip = asio::ip::make_address("2001:db8::5");
  const auto created = create(SessionOrigin::Admin, ip, "agent/1.0");
  auto rows = sql("SELECT masklen(ip) AS m, origin, user_agent FROM sessions WHERE id = $1",
                  pg::make_params(created.record.id));
  ASSERT_EQ(rows.size(), 1u);
  // A single IPv6 host has a 128-bit prefix, where IPv4 has 32.
  EXPECT_EQ(rows[0].get<int>("m").value(), 128);
  EXPECT_EQ(rows[0].get<std::string>("origin").value(), "admin");
  EXPECT_EQ(rows[0].get<std::string>("user_agent").value(), "agent/1.0");
  auto back = validate(created.token, SessionOrigin::Admin);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(back->ip, ip);
  EXPECT_EQ(back->user_agent, "agent/1.0");
}

// A session is used at each step after the clock moved by `advance`; `accepted` is what
// validation must say then.
struct Step {
  // Counted from the previous step, not from creation, so the age of the session is the sum of the
  // steps so far.
  std::chrono::seconds advance;
  bool accepted;
};
struct LifetimeCase {
  const char* name;
  SessionOrigin origin;
  std::vector<Step> steps;
};

TEST_F(SessionStoreTest, EndsAtTheIdleLimitOrTheAbsoluteLifetimeOfItsOrigin) {
  // The idle limit is inclusive: 604'800 s (7 days) or 14'400 s (4 hours) unused still passes, one
  // second more does not. The absolute lifetime is exclusive: four steps of 6 days and one of 6
  // days less a second reach 30 days minus 1 s and pass, and the next second is refused although
  // the session was idle for only that second. The admin steps likewise reach 23:59:59, then 24
  // hours. In the second case, a refused attempt that counted as a use would make the following
  // step pass.
  const std::vector<LifetimeCase> cases = {
      {"user idle limit to the second", SessionOrigin::User, {{604'800s, true}, {604'800s, true}}},
      {"user idle one second over, and stays refused", SessionOrigin::User, {{604'801s, false}, {1s, false}}},
      {"user lifetime: used every 6 days, over at 30 days",
       SessionOrigin::User,
       {{6 * 86'400s, true}, {6 * 86'400s, true}, {6 * 86'400s, true}, {6 * 86'400s, true}, {6 * 86'400s - 1s, true},
        {1s, false}}},
      {"admin idle limit to the second", SessionOrigin::Admin, {{14'400s, true}}},
      {"admin idle one second over", SessionOrigin::Admin, {{14'401s, false}}},
      {"admin lifetime: used every 4 hours, over at 24 hours",
       SessionOrigin::Admin,
       {{14'400s, true}, {14'400s, true}, {14'400s, true}, {14'400s, true}, {14'400s, true}, {14'399s, true}, {1s, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one clock and database, but each starts its own session at the current time,
    // so the time used up by earlier cases does not count against it.
    const auto created = create(c.origin);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      clock->advance(c.steps[i].advance);
      auto r = validate(created.token, c.origin);
      EXPECT_EQ(bool(r), c.steps[i].accepted) << "step " << i;
      if (r) {
        EXPECT_EQ(r->last_seen_at, clock->now());
      } else {
        EXPECT_EQ(r.error(), AuthError::session_invalid());
      }
    }
  }
}

TEST_F(SessionStoreTest, WritesTheUseBackOnlyWhenAccepted) {
  const auto created = create(SessionOrigin::User);
  // An hour is well past the one-minute threshold for writing a use, so the new time must appear
  // in the row.
  clock->advance(3600s);
  ASSERT_TRUE(validate(created.token, SessionOrigin::User));
  auto rows = sql("SELECT last_seen_at FROM sessions WHERE id = $1", pg::make_params(created.record.id));
  EXPECT_EQ(rows[0].get<hv::TimePoint>("last_seen_at").value(), clock->now());

  const auto seen = clock->now();
  // Eight days exceed the 7-day idle limit but not the 30-day lifetime, so this refusal is for
  // idleness. The row must keep the earlier time, or repeated attempts could revive the session.
  clock->advance(8 * 86'400s);
  EXPECT_FALSE(validate(created.token, SessionOrigin::User));
  rows = sql("SELECT last_seen_at FROM sessions WHERE id = $1", pg::make_params(created.record.id));
  EXPECT_EQ(rows[0].get<hv::TimePoint>("last_seen_at").value(), seen);
}

// A use within a minute of the stored one is not written (the answer still carries the time
// of this use); the first use past the minute is.
TEST_F(SessionStoreTest, WritesTheUseBackOnceTheStoredOneIsOverAMinuteOld) {
  const auto created = create(SessionOrigin::User);
  // Reads the row directly, because the record returned by validation carries the time of the use
  // even when nothing was written.
  const auto stored = [&] {
    auto rows = sql("SELECT last_seen_at FROM sessions WHERE id = $1", pg::make_params(created.record.id));
    return rows[0].get<hv::TimePoint>("last_seen_at").value();
  };
  // Exactly 60 s still counts as within the minute, so the row keeps the creation time.
  clock->advance(60s);
  auto fresh = validate(created.token, SessionOrigin::User);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->last_seen_at, clock->now());
  EXPECT_EQ(stored(), created.record.created_at);
  // The age is measured from the stored time, which is still the creation time, so it is now 61 s
  // and not 1 s.
  clock->advance(1s);
  ASSERT_TRUE(validate(created.token, SessionOrigin::User));
  EXPECT_EQ(stored(), clock->now());
}

TEST_F(SessionStoreTest, RefusesASessionOfTheOtherOrigin) {
  const auto user_session = create(SessionOrigin::User);
  const auto admin_session = create(SessionOrigin::Admin);
  EXPECT_EQ(validate(user_session.token, SessionOrigin::Admin).error(), AuthError::session_invalid());
  EXPECT_EQ(validate(admin_session.token, SessionOrigin::User).error(), AuthError::session_invalid());
  // An attempt with the wrong origin must not end the session: both tokens still work where they
  // belong.
  EXPECT_TRUE(validate(user_session.token, SessionOrigin::User));
  EXPECT_TRUE(validate(admin_session.token, SessionOrigin::Admin));
}

TEST_F(SessionStoreTest, RefusesMalformedTokensWithoutAQuery) {
  // A store on a server that cannot be reached: anything that gets as far as a query
  // fails with Db, so SessionInvalid proves no query was made.
  pg::PoolSettings settings;
  // Keeps the final check short, since that call has to wait for a connection that never comes.
  settings.acquire_timeout = 200ms;
  auto dead = pg::Pool::create(ioc.get_executor(), "host=127.0.0.1 port=1 connect_timeout=1", settings);
  // Creating the pool succeeds even though nothing listens there; the failure shows only when a
  // connection is needed.
  ASSERT_TRUE(dead);
  auth::SessionStore offline(*dead, clock);
  const auto created = create(SessionOrigin::User);
  // Replacing the first four characters keeps the length at 43, so only the alphabet can be the
  // reason for refusal. "B" has the value 1, so the two spare bits at the end become 01 instead of
  // 00.
  const std::vector<std::string> malformed = {
      created.token + "=",                  // padding
      "ab+d" + created.token.substr(4),     // standard alphabet
      "ab/d" + created.token.substr(4),
      created.token.substr(0, 42) + "B",    // non-zero unused bits (43 chars carry 2 spare bits)
      "a",                                  // impossible length
      "abc def",
  };
  for (const auto& token : malformed) {
    auto r = run(offline.validate(token, SessionOrigin::User));
    ASSERT_FALSE(r) << token;
    EXPECT_EQ(r.error(), AuthError::session_invalid()) << token;
  }
  // A well-formed token does reach the database.
  auto r = run(offline.validate(created.token, SessionOrigin::User));
  ASSERT_FALSE(r);
  // This is the control for the loop above: had the offline store answered SessionInvalid here
  // too, the earlier results would prove nothing about queries.
  EXPECT_EQ(r.error().kind, AuthError::Kind::Db);
}

TEST_F(SessionStoreTest, TokensOfOtherLengthsAreLookedUpAndNotFound) {
  create(SessionOrigin::User);
  // These lengths all differ from the 32 bytes of a real token, but the encoding is correct. The
  // caller sees the same error as for a malformed token.
  for (std::size_t n : {0u, 16u, 31u, 33u, 64u}) {
    std::vector<std::uint8_t> raw(n, 0x41);
    auto r = validate(auth::base64url_encode(raw), SessionOrigin::User);
    ASSERT_FALSE(r) << n;
    EXPECT_EQ(r.error(), AuthError::session_invalid()) << n;
  }
}

TEST_F(SessionStoreTest, AnOriginTextOfAnotherCaseIsAnInternalError) {
  const auto created = create(SessionOrigin::Admin);
  // The stored text is matched with its case. Bad data in the row is reported as an internal
  // error, not as an invalid session, and one such row makes the whole listing fail instead of
  // being left out.
  sql("UPDATE sessions SET origin = 'Admin' WHERE id = $1", pg::make_params(created.record.id));
  auto r = validate(created.token, SessionOrigin::Admin);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), AuthError::internal("unexpected session origin from DB: Admin"));
  auto listed = run(store->list_active(user));
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error(), AuthError::internal("unexpected session origin from DB: Admin"));
}

TEST_F(SessionStoreTest, DeletesOneSessionOrAllOfAUser) {
  const auto a = create(SessionOrigin::User);
  const auto b = create(SessionOrigin::Admin);
  const auto c = create(SessionOrigin::User);
  ASSERT_TRUE(run(store->delete_(a.record.id)));
  ASSERT_TRUE(run(store->delete_(a.record.id)));  // gone already: still fine
  // An id that never existed is also a success, so callers cannot tell from the result whether a
  // row was removed.
  ASSERT_TRUE(run(store->delete_(new_id())));
  EXPECT_FALSE(validate(a.token, SessionOrigin::User));
  EXPECT_TRUE(validate(b.token, SessionOrigin::Admin));

  // A second user shows that deleting everything for one user stays within that user.
  const auto other_user = add_user("b@example.test");
  auto theirs = run(store->create(other_user, SessionOrigin::User, std::nullopt, std::nullopt));
  ASSERT_TRUE(theirs);

  ASSERT_TRUE(run(store->delete_all_for_user(user)));
  // Repeating the call with no sessions left succeeds as well.
  ASSERT_TRUE(run(store->delete_all_for_user(user)));
  EXPECT_FALSE(validate(b.token, SessionOrigin::Admin));
  EXPECT_FALSE(validate(c.token, SessionOrigin::User));
  auto listed = run(store->list_active(user));
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
  EXPECT_TRUE(validate(theirs->token, SessionOrigin::User));
}

TEST_F(SessionStoreTest, ListsUnexpiredSessionsMostRecentlyUsedFirst) {
  const auto admin_old = create(SessionOrigin::Admin);  // expires after one day
  clock->advance(60s);
  const auto idle = create(SessionOrigin::User);  // will be idle, not expired
  clock->advance(60s);
  const auto used = create(SessionOrigin::User);
  clock->advance(2 * 86'400s);
  ASSERT_TRUE(validate(used.token, SessionOrigin::User));
  // At listing time the admin session is past its 24 hours, `idle` was last used 8 days ago and
  // `used` 6 days ago. Both user sessions are within their 30 days, so both are listed, because
  // the listing looks at expiry and not at the idle limit.
  clock->advance(6 * 86'400s);  // `idle` is now 8 days unused

  auto listed = run(store->list_active(user));
  ASSERT_TRUE(listed) << listed.error().to_string();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].id, used.record.id);
  EXPECT_EQ((*listed)[1].id, idle.record.id);
  EXPECT_FALSE(validate(idle.token, SessionOrigin::User));  // idle: listed but not usable
  (void)admin_old;
}

}  // namespace
