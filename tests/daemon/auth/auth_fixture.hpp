/*
 * Gives each test its own database and AppState, and lets plain test bodies call coroutine code.
 * SetUp puts one pool and one fake clock into the state and its stores, so rows written by a
 * helper are visible to the code under test and both share the same time. The add_ helpers write
 * their rows through sql(), which borrows a connection from the pool inside run(), and run()
 * drives the fixture's io_context. Accounts, factors and tokens take the user id that add_user
 * returns, so the user comes first. The free functions at the end take responses apart for
 * comparison.
 */
#pragma once
// A fresh database, a fake clock and an application state with the session and API-token
// stores, plus helpers that put users, roles, accounts, factors and tokens in place and build
// requests the way the front hands them to handlers.
#include "auth/api_token_store.hpp"
#include "auth/encoding.hpp"
#include "auth/password.hpp"
#include "auth/random.hpp"
#include "auth/session.hpp"
#include "auth/token.hpp"
#include "auth/totp.hpp"
#include "common/json.hpp"
#include "daemon/app_state.hpp"
#include "daemon/auth/totp.hpp"
#include "daemon/client_addr.hpp"
#include "daemon/middleware/extensions.hpp"
#include "pg/pool.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "pg/rows.hpp"
#include "support/run_co.hpp"
#include "support/services.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/json/value.hpp>
#include <boost/uuid/random_generator.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

// Users are described with designated initializers that name only what a test changes.
#pragma clang diagnostic ignored "-Wmissing-designated-field-initializers"

namespace authtest {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using halvenord::AppState;
using halvenord::RouterKind;

// The generator is not meant to be shared between threads, so each thread keeps one and seeds it
// once.
inline boost::uuids::uuid new_id() {
  static thread_local boost::uuids::random_generator gen;
  return gen();
}

inline constexpr std::string_view kPassword = "Correct-Horse-42";

// The PHC string of kPassword, made once.
inline const std::string& password_hash() {
  // Password hashing is slow by design, and sharing one result keeps tests with several users
  // quick. Users with the default password therefore have the very same hash string.
  static const std::string hash = ::auth::password::hash_new(kPassword).value();
  return hash;
}

struct UserSpec {
  std::string email;
  bool admin = false;
  std::string status = "active";
  bool must_enroll_2fa = false;
  bool must_change_password = false;
  // A test that sets this supplies the finished hash, not a password. The user can then log in
  // with kPassword only if the hash was made from it.
  std::optional<std::string> hash;  // default: password_hash()
};

class AuthFixture : public ::testing::Test {
 public:
  void SetUp() override {
    auto p = pg::Pool::create(ioc.get_executor(), hv::test::fresh_database());
    ASSERT_TRUE(p) << p.error().message();
    pool = std::make_shared<pg::Pool>(*p);
    // Starts at the real time. The state and both stores hold this same object, so a test that
    // moves it moves time for all of them together.
    clock = std::make_shared<hv::FakeClock>(hv::system_clock()->now());
    state.clock = clock;
    state.db = pool;
    // The same pool as db, so lockout rows can be read back through sql().
    state.lockout_pool = pool;
    state.sessions = std::make_shared<::auth::SessionStore>(*pool, clock);
    state.api_tokens = std::make_shared<::auth::ApiTokenStore>(*pool, clock);
    auto key = std::make_shared<halvenord::Key32>();
    // The key is random for each test, so data sealed in one test cannot be opened in another.
    ASSERT_TRUE(::auth::fill_random(*key));
    state.master_key = key;
  }

  // Runs the awaitable on the io_context whose executor the pool was created with, and hands back
  // its result to the test.
  template <class T>
  T run(asio::awaitable<T> aw) {
    return hv::test::run_co(ioc, std::move(aw));
  }

  pg::Rows sql(std::string text, std::vector<pg::Param> params = {}) {
    // The lambda captures nothing and gets everything as arguments, because a coroutine moves its
    // parameters into its own frame, while captures would stay behind in the temporary lambda
    // object.
    auto r = run([](pg::Pool p, std::string t, std::vector<pg::Param> ps) -> asio::awaitable<hv::Result<pg::Rows, pg::Error>> {
      auto conn = co_await p.acquire();
      if (!conn) co_return std::unexpected(conn.error());
      co_return co_await conn->query_params(std::move(t), std::move(ps));
    }(*pool, std::move(text), std::move(params)));
    // A failed query marks the test as failed but does not stop it. The caller then gets an empty
    // set of rows, so check the size before using an index.
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : pg::Rows{};
  }
  std::int64_t count(const std::string& query, std::vector<pg::Param> params = {}) {
    // The query becomes a scalar subquery, so it must yield one column and at most one row:
    // "SELECT count(*) FROM jobs" turns into "SELECT (SELECT count(*) FROM jobs) AS n". A failed
    // query gives -1, which no real count can equal.
    auto rows = sql("SELECT (" + query + ") AS n", std::move(params));
    return rows.empty() ? -1 : rows[0].get<std::int64_t>("n").value();
  }

  boost::uuids::uuid add_user(const UserSpec& spec) {
    const auto id = new_id();
    sql("INSERT INTO users (id, email, password_hash, must_change_password, must_enroll_2fa, status) "
        "VALUES ($1, $2, $3, $4, $5, $6)",
        pg::make_params(id, spec.email, spec.hash.value_or(password_hash()), spec.must_change_password,
                        spec.must_enroll_2fa, spec.status));
    // A user gets one role, never both: an administrator is not also given 'user'.
    if (spec.admin) {
      // The second administrator of a test finds the role already there and the new id is dropped.
      // That is why the next statement looks the role up by name and does not use the id made
      // here.
      sql("INSERT INTO roles (id, name) VALUES ($1, 'admin') ON CONFLICT (name) DO NOTHING", pg::make_params(new_id()));
      sql("INSERT INTO user_roles (user_id, role_id) SELECT $1, id FROM roles WHERE name = 'admin'", pg::make_params(id));
    } else {
      sql("INSERT INTO roles (id, name) VALUES ($1, 'user') ON CONFLICT (name) DO NOTHING", pg::make_params(new_id()));
      sql("INSERT INTO user_roles (user_id, role_id) SELECT $1, id FROM roles WHERE name = 'user'", pg::make_params(id));
    }
    return id;
  }

  void add_account(boost::uuids::uuid user, const std::string& status, std::optional<hv::TimePoint> suspended_until) {
    sql("INSERT INTO hosting_accounts (id, user_id, status, suspended_until) VALUES ($1, $2, $3, $4)",
        pg::make_params(new_id(), user, status, suspended_until));
  }

  // A TOTP factor with a fresh secret; returns the secret.
  ::auth::Bytes add_totp(boost::uuids::uuid user) {
    auto secret = ::auth::random_bytes(20).value();
    // The secret is sealed under the state's master key, so the key must not change between adding
    // the factor and checking a code. The caller gets the unsealed secret, which code_now needs.
    sql("INSERT INTO mfa_factors (id, user_id, kind, data) VALUES ($1, $2, 'totp', $3)",
        pg::make_params(new_id(), user, halvenord::auth::totp::sealed_data(*state.master_key, secret).value()));
    return secret;
  }
  // The code belongs to the time step of the fake clock, so ask for a new one after moving the
  // clock.
  std::string code_now(const ::auth::Bytes& secret) {
    return ::auth::totp::code_at_step(secret, ::auth::totp::time_step(clock->now())).value();
  }

  // An API token issued the way the profile route does; returns its text.
  std::string add_token(boost::uuids::uuid user, std::vector<std::string> scopes = {},
                        std::optional<hv::TimePoint> expires = std::nullopt, boost::uuids::uuid* id_out = nullptr) {
    // The row holds only the SHA-256 digest, so the returned text is the one copy a test can send.
    // The creation time comes from the fake clock, on the same timeline as an expiry computed from
    // it.
    const auto token = ::auth::api_token::new_token().value();
    const auto d = ::auth::sha256(::auth::as_bytes(token));
    const auto id = new_id();
    sql("INSERT INTO api_tokens (id, user_id, name, token_hash, scopes, created_at, expires_at) "
        "VALUES ($1, $2, 'test', $3, $4, $5, $6)",
        pg::make_params(id, user, pg::Bytes(d.begin(), d.end()), scopes, clock->now(), expires));
    if (id_out) *id_out = id;
    return token;
  }

  // A request as the front hands it to a handler: the router kind and the client address
  // attached, the peer set.
  static http::Request request(http::Method method, std::string target, std::optional<RouterKind> kind,
                               std::string client = "203.0.113.10") {
    http::Request req(method, std::move(target));
    // Passing nullopt leaves the router kind off, for handlers that are to be tried without one.
    if (kind) req.extensions().insert(*kind);
    const auto ip = asio::ip::make_address(client);
    // The client address is kept apart from the peer, which is loopback here as it would be behind
    // the front.
    req.extensions().insert(halvenord::ClientAddr{ip});
    req.set_peer(http::Peer{asio::ip::make_address("127.0.0.1"), 40000});
    return req;
  }

  // Declared first and so destroyed last: the pool, and the state that shares it, were built on
  // this context's executor and must go before it.
  asio::io_context ioc;
  std::shared_ptr<pg::Pool> pool;
  std::shared_ptr<hv::FakeClock> clock;
  AppState state;
};

// The values of every "set-cookie" header, in order.
inline std::vector<std::string> set_cookies(const http::Response& res) {
  std::vector<std::string> out;
  for (auto v : res.headers().get_all("set-cookie")) out.emplace_back(v);
  return out;
}

// The "detail" of a problem document.
inline std::string detail_of(const http::Response& res) {
  auto v = hv::json::parse(res.body());
  // A body that is not JSON, not an object or has no detail gives a marker containing the body, so
  // a failed comparison shows what was really sent.
  if (!v || !v->is_object() || !v->as_object().contains("detail")) return "<no detail: " + res.body() + ">";
  return std::string(v->as_object().at("detail").as_string());
}

}  // namespace authtest
