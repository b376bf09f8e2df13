// Request authentication against the real database: sessions per listener, bearer tokens on
// the admin listener only, the standing of the user (status, admin role), and the
// session-only variant.
#include "auth_fixture.hpp"
#include "daemon/auth/authenticate.hpp"
#include "daemon/middleware/problem.hpp"

namespace authtest {
namespace {

using halvenord::auth::AuthUser;
using ::auth::SessionOrigin;

// Each test starts with a stored administrator and a stored plain member and calls the
// authentication function directly with a hand-built request, with no router between. Sessions are
// created through the same state that the call receives, so a test that swaps a member of state
// changes what the next call works with.
class Authenticate : public AuthFixture {
 protected:
  // GoogleTest builds a new fixture object for each test, so the two ids are filled in again here
  // every time and no test sees the ids of another.
  void SetUp() override {
    AuthFixture::SetUp();
    admin = add_user({.email = "root@example.test", .admin = true});
    member = add_user({.email = "member@example.test"});
  }

  // Creates the session through the store and gives back just its token, the text a browser would
  // return in a cookie. Which cookie it is sent in is the test's choice, so a session can be
  // offered under the wrong name on purpose.
  std::string session_of(boost::uuids::uuid user, SessionOrigin origin) {
    return run(state.sessions->create(user, origin, std::nullopt, std::nullopt)).value().token;
  }

  // A request with the given headers on the listener `kind`.
  hv::Result<AuthUser, halvenord::ApiError> auth(std::optional<RouterKind> kind,
                                                 std::vector<std::pair<std::string, std::string>> headers) {
    // With nullopt the request carries no listener at all, which is a case of its own and not the
    // same as Public.
    auto req = request(http::Method::get, "/api/x", kind);
    // Headers are added one by one in the order given, so the order in a test's list is the order
    // in the request.
    for (auto& [k, v] : headers) req.headers().add(k, v);
    return run(halvenord::auth::authenticate(std::move(req), state));
  }

  // Reads the column from the table itself and not through the token store, so the tests see what
  // was really written. The inner optional is SQL NULL, a token that was never used. The row must
  // exist, because the first row is taken without a check.
  std::optional<hv::TimePoint> last_used(const boost::uuids::uuid& id) {
    return sql("SELECT last_used_at FROM api_tokens WHERE id = $1", pg::make_params(id))[0]
        .get<std::optional<hv::TimePoint>>("last_used_at")
        .value();
  }

  // Every refusal has to look the same, whatever its reason: one error value, status 401 and one
  // text, so the caller learns nothing about why. The reason appears in the test's messages alone.
  // The ASSERT leaves just this helper, so the calling test goes on with its next check.
  static void expect_refused(const hv::Result<AuthUser, halvenord::ApiError>& r, const char* why) {
    ASSERT_FALSE(r) << why;
    EXPECT_EQ(r.error(), halvenord::ApiError::unauthenticated()) << why;
    EXPECT_EQ(r.error().status(), 401) << why;
    EXPECT_EQ(r.error().to_string(), "unauthenticated") << why;
  }

  boost::uuids::uuid admin{};
  boost::uuids::uuid member{};
};

TEST_F(Authenticate, SessionOfTheListenerGivesTheCallerAndMovesLastSeen) {
  const auto token = session_of(member, SessionOrigin::User);
  // The clock moves away from the creation time, so a last_seen_at equal to now can only have been
  // set by the call below.
  clock->advance(90s);
  auto r = auth(RouterKind::User, {{"cookie", "hv_session_user=" + token}});
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->user_id, member);
  ASSERT_TRUE(r->is_session());
  EXPECT_EQ(r->session()->last_seen_at, clock->now());
  EXPECT_EQ(r->session()->origin, SessionOrigin::User);

  // The admin listener has a cookie name and a session origin of its own; both must fit for the
  // session to count there.
  const auto admin_token = session_of(admin, SessionOrigin::Admin);
  auto a = auth(RouterKind::Admin, {{"cookie", "hv_session_admin=" + admin_token}});
  ASSERT_TRUE(a) << a.error().to_string();
  EXPECT_EQ(a->user_id, admin);
}

// A database that cannot be asked says nothing about the caller: the answer is 503 with
// "retry-after", on both listeners and for both kinds of credential, never 401 (which would
// sign every browser out during an outage).
TEST_F(Authenticate, ADatabaseOutageAnswersUnavailableNotUnauthenticated) {
  // The credentials are made while the database still answers. They are good ones, so a refusal
  // below cannot be blamed on them.
  const auto token = session_of(member, SessionOrigin::User);
  const auto admin_token = session_of(admin, SessionOrigin::Admin);
  const auto api = add_token(admin);
  pg::PoolSettings settings;
  // Creating the pool succeeds although nothing can be reached through it; the failure comes when
  // a connection is wanted. The short timeout keeps each of the three cases from waiting long for
  // one.
  settings.acquire_timeout = 200ms;
  auto down = pg::Pool::create(ioc.get_executor(), "host=127.0.0.1 port=1 user=postgres dbname=none", settings).value();
  // Both stores were built on a pool of their own, so replacing state.db alone would leave
  // sessions and tokens on the working database. All three are swapped together.
  state.db = std::make_shared<pg::Pool>(down);
  state.sessions = std::make_shared<::auth::SessionStore>(down, clock);
  state.api_tokens = std::make_shared<::auth::ApiTokenStore>(down, clock);
  struct Case {
    const char* name;
    RouterKind kind;
    std::pair<std::string, std::string> header;
  };
  const Case cases[] = {
      {"user session", RouterKind::User, {"cookie", "hv_session_user=" + token}},
      {"admin session", RouterKind::Admin, {"cookie", "hv_session_admin=" + admin_token}},
      {"API token", RouterKind::Admin, {"authorization", "Bearer " + api}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = auth(c.kind, {c.header});
    ASSERT_FALSE(r);
    // The error's kind is checked first and then the response made from it, because the
    // "retry-after" header exists only on the response.
    EXPECT_EQ(r.error().kind, halvenord::ApiError::Kind::Unavailable);
    const auto res = halvenord::middleware::problem_response(r.error());
    EXPECT_EQ(res.status(), 503);
    EXPECT_EQ(res.headers().get("retry-after").value_or(""), "5");
  }
  // What needs no database is refused as before.
  expect_refused(auth(RouterKind::User, {}), "no credential");
  // Tokens have 43 characters from letters, digits, '_' and '-'. This one has ten and a '+', so
  // its text alone settles the matter and the dead pool is never asked.
  expect_refused(auth(RouterKind::User, {{"cookie", "hv_session_user=not+base64"}}), "malformed token");
}

TEST_F(Authenticate, RefusesWithoutAListenerOrOnThePublicParts) {
  const auto token = session_of(member, SessionOrigin::User);
  const auto admin_token = session_of(admin, SessionOrigin::Admin);
  const auto api = add_token(admin);
  // Everything sent here would be accepted on the right listener: a user session, an admin session
  // and an administrator's token. The refusal can therefore come only from the listener kind.
  const std::vector<std::pair<std::string, std::string>> all = {
      {"cookie", "hv_session_user=" + token + "; hv_session_admin=" + admin_token},
      {"authorization", "Bearer " + api}};
  expect_refused(auth(RouterKind::Public, all), "public");
  expect_refused(auth(std::nullopt, all), "no router kind");
}

TEST_F(Authenticate, BearerTokensCountOnBothListeners) {
  // On the user listener a token of any active user; its use is recorded.
  boost::uuids::uuid member_id{};
  // The call returns the token's text and fills in the row's id through the last argument;
  // last_used needs that id.
  const auto member_api = add_token(member, {"sites.read"}, std::nullopt, &member_id);
  auto on_user = auth(RouterKind::User, {{"authorization", "Bearer " + member_api}});
  ASSERT_TRUE(on_user) << on_user.error().to_string();
  EXPECT_EQ(on_user->user_id, member);
  ASSERT_NE(on_user->api_token(), nullptr);
  EXPECT_EQ(last_used(member_id), clock->now());
  // The use is written again only once the stored one is a minute old.
  const auto first_use = clock->now();
  // With the stored use at T, a request at T+59s is accepted but leaves T in place, and one at
  // exactly T+60s writes the new time. A burst of requests with one token thus costs a single
  // write.
  clock->advance(59s);
  ASSERT_TRUE(auth(RouterKind::User, {{"authorization", "Bearer " + member_api}}));
  EXPECT_EQ(last_used(member_id), first_use);
  clock->advance(1s);
  ASSERT_TRUE(auth(RouterKind::User, {{"authorization", "Bearer " + member_api}}));
  EXPECT_EQ(last_used(member_id), clock->now());
  // On the admin listener only an administrator's.
  expect_refused(auth(RouterKind::Admin, {{"authorization", "Bearer " + member_api}}), "member on admin listener");

  boost::uuids::uuid id{};
  // The scope list is handed through as stored. Authentication succeeds without asking for any
  // particular scope.
  const auto api = add_token(admin, {"system.read"}, std::nullopt, &id);
  clock->advance(5s);
  auto r = auth(RouterKind::Admin, {{"authorization", "Bearer " + api}});
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->user_id, admin);
  ASSERT_NE(r->api_token(), nullptr);
  EXPECT_EQ(r->api_token()->id, id);
  EXPECT_FALSE(r->api_token()->last_used_at);  // the row as read, before this use
  EXPECT_EQ(r->api_token()->scopes, std::vector<std::string>{"system.read"});
  EXPECT_EQ(last_used(id), clock->now());
  // Scopes are the handlers' test.
  EXPECT_TRUE(r->has_scope("system.read"));
  EXPECT_FALSE(r->has_scope("accounts.read"));
}

TEST_F(Authenticate, FallsBackToTheTokenWhenTheAdminSessionIsUnusable) {
  boost::uuids::uuid id{};
  const auto api = add_token(admin, {}, std::nullopt, &id);
  const auto stale = session_of(admin, SessionOrigin::Admin);
  // A session that exists but was opened for the other listener. Putting its token in the admin
  // cookie must not turn it into an admin session.
  const auto user_origin = session_of(admin, SessionOrigin::User);
  clock->advance(5h);  // the admin session is idle-expired
  // The three cookies fail at different points: a session that is too old, one of the wrong
  // origin, and a text that is no token. After each of them the bearer token must still be tried.
  const std::vector<std::pair<const char*, std::string>> cookies = {
      {"expired admin session", "hv_session_admin=" + stale},
      {"user-origin session in the admin cookie", "hv_session_admin=" + user_origin},
      {"garbage", "hv_session_admin=%%%"},
  };
  for (const auto& [why, cookie] : cookies) {
    auto r = auth(RouterKind::Admin, {{"cookie", cookie}, {"authorization", "Bearer " + api}});
    ASSERT_TRUE(r) << why;
    // A successful result alone would not show which credential was used; a non-null api_token
    // does.
    EXPECT_NE(r->api_token(), nullptr) << why;
    EXPECT_EQ(last_used(id), clock->now()) << why;
    clock->advance(60s);  // so that the next use is written again
  }
}

TEST_F(Authenticate, AUsableSessionWinsAndTheTokenIsNotLookedUp) {
  boost::uuids::uuid id{};
  const auto api = add_token(admin, {}, std::nullopt, &id);
  const auto session = session_of(admin, SessionOrigin::Admin);
  // Both credentials are good, so the result shows which comes first: the session.
  auto r = auth(RouterKind::Admin, {{"cookie", "hv_session_admin=" + session}, {"authorization", "Bearer " + api}});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->is_session());
  // The column is still NULL, which shows that the token was not used along with the session.
  EXPECT_FALSE(last_used(id));
}

TEST_F(Authenticate, RefusesTokensThatAreMalformedUnknownRevokedOrExpired) {
  boost::uuids::uuid revoked_id{};
  const auto revoked = add_token(admin, {}, std::nullopt, &revoked_id);
  // The revocation is written straight into the row, and the time is the current one, so a token
  // counts as revoked from that very moment.
  sql("UPDATE api_tokens SET revoked_at = $1 WHERE id = $2", pg::make_params(clock->now(), revoked_id));
  boost::uuids::uuid edge_id{};
  const auto edge = add_token(admin, {}, clock->now() + 10s, &edge_id);
  // This token is good and is never sent unchanged. The cases below cut or misspell it, and
  // substr(7) removes the seven characters of "hv_pat_".
  const auto valid = add_token(admin);

  // Each entry departs from a good header in one way. "hv_pat" is one byte shorter than the
  // prefix, which a prefix comparison must survive. After "Bearer " the second space becomes part
  // of the token, so the prefix no longer fits. The 43 letters have the right shape, so that one
  // is refused as unknown, not as malformed.
  const std::vector<std::pair<const char*, std::string>> refused = {
      {"revoked", "Bearer " + revoked},
      {"prefix alone", "Bearer hv_pat_"},
      {"six bytes", "Bearer hv_pat"},
      {"no prefix", "Bearer " + valid.substr(7)},
      {"prefix in another case", "Bearer HV_PAT_" + valid.substr(7)},
      {"a second space", "Bearer  " + valid},
      {"lower-case scheme", "bearer " + valid},
      {"unknown", "Bearer hv_pat_" + std::string(43, 'A')},
  };
  for (const auto& [why, value] : refused) expect_refused(auth(RouterKind::Admin, {{"authorization", value}}), why);
  // A refused token must not be recorded as used.
  EXPECT_FALSE(last_used(revoked_id));

  clock->advance(10s);  // expires_at is now: still accepted
  EXPECT_TRUE(auth(RouterKind::Admin, {{"authorization", "Bearer " + edge}}));
  // PostgreSQL keeps timestamps to the microsecond, so this is the smallest step past the expiry
  // that the column can express.
  clock->advance(1us);
  expect_refused(auth(RouterKind::Admin, {{"authorization", "Bearer " + edge}}), "expired");
}

TEST_F(Authenticate, TheAdminListenerAdmitsOnlyActiveAdministrators) {
  // A non-admin's admin-origin session (from before a demotion, say) and token.
  const auto member_admin_session = session_of(member, SessionOrigin::Admin);
  // The member's token is a valid one that the user listener would accept; the missing admin role
  // is what refuses it here.
  const auto member_token = add_token(member, {"sites.read"});
  expect_refused(auth(RouterKind::Admin, {{"cookie", "hv_session_admin=" + member_admin_session}}), "member session");
  expect_refused(auth(RouterKind::Admin, {{"authorization", "Bearer " + member_token}}), "member token");

  // Demoting an administrator ends their admin access at once.
  const auto admin_session = session_of(admin, SessionOrigin::Admin);
  const auto admin_token = add_token(admin);
  // The session is shown to work before the role is removed, so the refusal afterwards is due to
  // the removal.
  ASSERT_TRUE(auth(RouterKind::Admin, {{"cookie", "hv_session_admin=" + admin_session}}));
  // The session and the token are left untouched. Refusing them shows that the role is looked up
  // for each request and not remembered from the login.
  sql("DELETE FROM user_roles WHERE user_id = $1", pg::make_params(admin));
  expect_refused(auth(RouterKind::Admin, {{"cookie", "hv_session_admin=" + admin_session}}), "demoted session");
  expect_refused(auth(RouterKind::Admin, {{"authorization", "Bearer " + admin_token}}), "demoted token");
}

TEST_F(Authenticate, AUserWhoIsNoLongerActiveIsRefusedEverywhere) {
  const auto user_session = session_of(member, SessionOrigin::User);
  const auto admin_session = session_of(admin, SessionOrigin::Admin);
  const auto admin_token = add_token(admin);
  const auto member_token = add_token(member);
  // These two checks prove the member's credentials good beforehand; without them the refusals
  // below could have another cause.
  ASSERT_TRUE(auth(RouterKind::User, {{"cookie", "hv_session_user=" + user_session}}));
  ASSERT_TRUE(auth(RouterKind::User, {{"authorization", "Bearer " + member_token}}));
  // There is no WHERE clause, so the member and the administrator are disabled together. Their
  // sessions and tokens stay as they are, and only the user's status can refuse them.
  sql("UPDATE users SET status = 'disabled'");
  expect_refused(auth(RouterKind::User, {{"cookie", "hv_session_user=" + user_session}}), "user session");
  expect_refused(auth(RouterKind::User, {{"authorization", "Bearer " + member_token}}), "user token");
  expect_refused(auth(RouterKind::Admin, {{"cookie", "hv_session_admin=" + admin_session}}), "admin session");
  expect_refused(auth(RouterKind::Admin, {{"authorization", "Bearer " + admin_token}}), "admin token");
}

TEST_F(Authenticate, TheUserListenerReadsOnlyItsOwnCookie) {
  // Both sessions belong to the same active member, so neither the user nor the status explains a
  // refusal below.
  const auto admin_origin = session_of(member, SessionOrigin::Admin);
  const auto user_origin = session_of(member, SessionOrigin::User);
  expect_refused(auth(RouterKind::User, {{"cookie", "hv_session_user=" + admin_origin}}), "admin-origin session");
  // The session is the right one for this listener but comes under the other listener's cookie
  // name, so it is not found.
  expect_refused(auth(RouterKind::User, {{"cookie", "hv_session_admin=" + user_origin}}), "other cookie name");
  // An empty value is passed over and the next cookie of the same name is taken. Stopping at the
  // first would refuse this caller.
  EXPECT_TRUE(auth(RouterKind::User, {{"cookie", "hv_session_user=; hv_session_user=" + user_origin}}));
}

TEST_F(Authenticate, SessionOnlyVariantRefusesTokens) {
  // An administrator's token on the admin listener is what the ordinary function accepts, so the
  // refusal belongs to this variant alone.
  const auto api = add_token(admin);
  auto req = request(http::Method::post, "/api/x", RouterKind::Admin);
  req.headers().add("authorization", "Bearer " + api);
  auto r = run(halvenord::auth::authenticate_session_only(std::move(req), state));
  expect_refused(r, "token");

  auto req2 = request(http::Method::post, "/api/x", RouterKind::User);
  // A session passes as usual, which shows that the variant does not simply refuse every request.
  req2.headers().add("cookie", "hv_session_user=" + session_of(member, SessionOrigin::User));
  auto ok = run(halvenord::auth::authenticate_session_only(std::move(req2), state));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->user_id, member);
}

}  // namespace
}  // namespace authtest
