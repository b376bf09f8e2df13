// API-token records: the acceptance test (digest, revocation, expiry, scope) and the store's
// lookup, use mark and listing against the throwaway PostgreSQL server.
#include "auth/api_token_store.hpp"
#include "auth/encoding.hpp"
#include "auth/token.hpp"
#include "pg/rows.hpp"
#include "support/run_co.hpp"
#include "support/services.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/uuid/random_generator.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using auth::ApiTokenRecord;
using auth::AuthError;

// The generator is seeded once per thread and kept, so later calls only draw from it.
boost::uuids::uuid new_id() {
  static thread_local boost::uuids::random_generator gen;
  return gen();
}

// Fixed whole-second instants compare exactly with what comes back, since PostgreSQL keeps
// timestamps to the microsecond.
hv::TimePoint at(std::int64_t unix_seconds) { return hv::TimePoint(std::chrono::seconds(unix_seconds)); }

// Copies the digest into a vector, the form a record and the bytea parameter need; find_by_digest
// takes the result of sha256 directly.
std::vector<std::uint8_t> digest_of(std::string_view token) {
  const auto d = auth::sha256(auth::as_bytes(token));
  return {d.begin(), d.end()};
}

// A record that check_api_token accepts as it stands: neither expires_at nor revoked_at is set, so
// each case has to spoil only what it is about.
ApiTokenRecord record_for(std::string_view token) {
  ApiTokenRecord r;
  r.id = new_id();
  r.user_id = new_id();
  r.name = "ci";
  r.token_hash = digest_of(token);
  r.scopes = {"sites.read"};
  r.created_at = at(1'700'000'000);
  return r;
}

// The refusal is compared as a whole error, so for a missing scope the scope's name has to match
// too.
struct CheckCase {
  const char* name;
  std::function<void(ApiTokenRecord&)> change;
  std::string required_scope;
  std::optional<AuthError> refusal;  // nullopt: accepted
};

// Cases with two defects pin the order: the last one lacks files.read and is also a second past
// its expiry, and must get the invalid-token error, not the missing-scope one. A required scope of
// "*" is met by whatever the record holds, even an empty list, while "*" held by the record grants
// nothing.
TEST(CheckApiToken, AppliesDigestRevocationExpiryAndScopeInOrder) {
  // 7 characters of prefix and 43 more give 50, the length FindsATokenByTheDigestOfItsWholeText
  // expects of an issued token.
  const std::string token = "hv_pat_" + std::string(43, 'A');
  const hv::TimePoint now = at(1'800'000'000);
  // The expiry instant itself still counts as valid: expires_at == now passes, now - 1us does not.
  // A SHA-256 digest has 32 bytes, so index 31 changes just the last one, and the short and long
  // digests must be refused although their common bytes agree.
  const std::vector<CheckCase> cases = {
      {"plain token, any scope", [](ApiTokenRecord&) {}, "*", std::nullopt},
      {"empty scope list, any scope", [](ApiTokenRecord& r) { r.scopes.clear(); }, "*", std::nullopt},
      {"other digest", [](ApiTokenRecord& r) { r.token_hash[31] ^= 1; }, "*", AuthError::api_token_invalid()},
      {"stored digest one byte short", [](ApiTokenRecord& r) { r.token_hash.pop_back(); }, "*",
       AuthError::api_token_invalid()},
      {"stored digest one byte long", [](ApiTokenRecord& r) { r.token_hash.push_back(0); }, "*",
       AuthError::api_token_invalid()},
      {"revoked, not expired", [&](ApiTokenRecord& r) { r.revoked_at = now - 1s; }, "*",
       AuthError::api_token_invalid()},
      {"revoked after it expired", [&](ApiTokenRecord& r) {
         // Revocation and expiry give the same error, so a caller cannot tell from it which one
         // applied.
         r.expires_at = now - 10s;
         r.revoked_at = now - 1s;
       }, "*", AuthError::api_token_invalid()},
      {"no expiry", [](ApiTokenRecord& r) { r.expires_at.reset(); }, "*", std::nullopt},
      {"expires this instant", [&](ApiTokenRecord& r) { r.expires_at = now; }, "*", std::nullopt},
      {"expired a microsecond ago", [&](ApiTokenRecord& r) { r.expires_at = now - 1us; }, "*",
       AuthError::api_token_invalid()},
      {"held scope", [](ApiTokenRecord& r) { r.scopes = {"sites.read", "sites.write"}; }, "sites.write",
       std::nullopt},
      {"neighbour and longer scope names only",
       [](ApiTokenRecord& r) { r.scopes = {"sites.read", "sites.writer", "Sites.write"}; }, "sites.write",
       AuthError::api_token_missing_scope("sites.write")},
      {"no wildcard grant", [](ApiTokenRecord& r) { r.scopes = {"*"}; }, "files.read",
       AuthError::api_token_missing_scope("files.read")},
      {"scope test comes after expiry", [&](ApiTokenRecord& r) { r.expires_at = now - 1s; }, "files.read",
       AuthError::api_token_invalid()},
  };
  // The presented digest stays the same for the whole table; the cases alter the stored side.
  const auto presented = digest_of(token);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new record for each case keeps one case's change from reaching the next.
    ApiTokenRecord r = record_for(token);
    c.change(r);
    auto out = auth::check_api_token(r, presented, c.required_scope, now);
    if (c.refusal) {
      // A failed ASSERT returns from the test body, so the cases after it do not run.
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error(), *c.refusal);
    } else {
      ASSERT_TRUE(out) << out.error().to_string();
      // Success hands back the record unchanged, not just a yes.
      EXPECT_EQ(*out, r);
    }
  }
  EXPECT_EQ(AuthError::api_token_missing_scope("sites.write").to_string(), "api token missing scope: sites.write");
}

// Each test gets a database, a clock and a store of its own. Tests write rows through sql() and
// issue(), then read them through the store, so the store's queries are checked against rows it
// did not write.
class ApiTokenStoreTest : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so tests may use pool and store
  // without checking them.
  void SetUp() override {
    auto p = pg::Pool::create(ioc.get_executor(), hv::test::fresh_database());
    ASSERT_TRUE(p) << p.error().message();
    pool = *p;
    // Later than every created_at used with issue(). The clock stands still unless told to move,
    // so now() gives the same value when marking use and when comparing.
    clock = std::make_shared<hv::FakeClock>(at(1'770'000'000));
    store = std::make_unique<auth::ApiTokenStore>(pool, clock);
    user = new_id();
    sql("INSERT INTO users (id, email, password_hash) VALUES ($1, 'u@example.test', 'x')", pg::make_params(user));
  }

  template <class T>
  T run(asio::awaitable<T> aw) {
    return hv::test::run_co(ioc, std::move(aw));
  }

  // The lambda captures nothing: pool, text and parameters are passed by value and live in the
  // coroutine frame. A failed query marks the test as failed and yields empty rows, so callers
  // that index the result need a query that returned some.
  pg::Rows sql(std::string text, std::vector<pg::Param> params = {}) {
    auto r = run([](pg::Pool p, std::string t, std::vector<pg::Param> ps) -> asio::awaitable<hv::Result<pg::Rows, pg::Error>> {
      auto conn = co_await p.acquire();
      if (!conn) co_return std::unexpected(conn.error());
      co_return co_await conn->query_params(std::move(t), std::move(ps));
    }(pool, std::move(text), std::move(params)));
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : pg::Rows{};
  }

  // Issues a token the way the profile route does; returns its text and id.
  std::pair<std::string, boost::uuids::uuid> issue(const std::string& name, std::vector<std::string> scopes,
                                                   hv::TimePoint created, std::optional<hv::TimePoint> expires) {
    const auto token = auth::api_token::new_token().value();
    const auto id = new_id();
    // Only the digest goes into the table; the token's text exists nowhere but in the returned
    // pair.
    sql("INSERT INTO api_tokens (id, user_id, name, token_hash, scopes, created_at, expires_at) "
        "VALUES ($1, $2, $3, $4, $5, $6, $7)",
        pg::make_params(id, user, name, pg::Bytes(digest_of(token)), scopes, created, expires));
    return {token, id};
  }

  // Declared first and so destroyed last, after the pool and the store that were built on its
  // executor.
  asio::io_context ioc;
  pg::Pool pool;
  std::shared_ptr<hv::FakeClock> clock;
  std::unique_ptr<auth::ApiTokenStore> store;
  boost::uuids::uuid user{};
};

TEST_F(ApiTokenStoreTest, FindsATokenByTheDigestOfItsWholeText) {
  const auto [token, id] = issue("deploy", {"sites.read", "files.write"}, at(1'760'000'000), at(1'780'000'000));
  EXPECT_EQ(token.size(), 50u);
  auto found = run(store->find_by_digest(auth::sha256(auth::as_bytes(token))));
  ASSERT_TRUE(found) << found.error().to_string();
  // Two layers: the outer result tells whether the query worked, the inner optional whether a row
  // matched.
  ASSERT_TRUE(*found);
  const ApiTokenRecord& r = **found;
  EXPECT_EQ(r.id, id);
  EXPECT_EQ(r.user_id, user);
  EXPECT_EQ(r.name, "deploy");
  EXPECT_EQ(r.token_hash, digest_of(token));
  EXPECT_EQ(r.scopes, (std::vector<std::string>{"sites.read", "files.write"}));
  EXPECT_FALSE(r.last_used_at);
  EXPECT_FALSE(r.revoked_at);
  EXPECT_EQ(r.created_at, at(1'760'000'000));
  EXPECT_EQ(r.expires_at, at(1'780'000'000));

  // Without the prefix the digest is another one.
  auto unknown = run(store->find_by_digest(auth::sha256(auth::as_bytes(token.substr(7)))));
  // An unknown digest is a successful lookup with nothing in it, not an error.
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(*unknown);
}

TEST_F(ApiTokenStoreTest, MarksUseAndListsNewestFirstWithRevokedTokens) {
  auto empty = run(store->list(user));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  const auto [old_token, old_id] = issue("old", {}, at(1'760'000'000), std::nullopt);
  // Already expired when created, and revoked below, so the listing has to include tokens that no
  // longer work. The trailing underscore keeps the name apart from the function new_id().
  const auto [new_token, new_id_] = issue("new", {"mail.read"}, at(1'765'000'000), at(1'700'000'000));
  ASSERT_TRUE(run(store->mark_used(old_id, clock->now())));
  // COALESCE would keep an earlier revocation time; the column is still null here, so the given
  // one is stored.
  sql("UPDATE api_tokens SET revoked_at = COALESCE(revoked_at, $1) WHERE id = $2",
      pg::make_params(at(1'769'000'000), new_id_));

  auto listed = run(store->list(user));
  ASSERT_TRUE(listed) << listed.error().to_string();
  ASSERT_EQ(listed->size(), 2u);
  // Created at 1'765'000'000, against 1'760'000'000 for the other, so it comes first although it
  // was also inserted last.
  EXPECT_EQ((*listed)[0].id, new_id_);
  EXPECT_EQ((*listed)[0].name, "new");
  EXPECT_EQ((*listed)[0].scopes, std::vector<std::string>{"mail.read"});
  EXPECT_EQ((*listed)[0].revoked_at, at(1'769'000'000));
  EXPECT_EQ((*listed)[0].expires_at, at(1'700'000'000));
  EXPECT_EQ((*listed)[1].id, old_id);
  EXPECT_EQ((*listed)[1].last_used_at, clock->now());
  EXPECT_FALSE((*listed)[1].expires_at);
  (void)old_token;
  (void)new_token;
}

}  // namespace
