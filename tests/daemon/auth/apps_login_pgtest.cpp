// Login, use and logout through the two applications as start-up builds them (middleware,
// router kinds, CSRF check, suspension gate), with the real authenticator installed.
#include "auth_fixture.hpp"
#include "daemon/auth/authenticate.hpp"
#include "daemon/routes/mod.hpp"

#include <regex>

// Calls name only the parts they set.
#pragma clang diagnostic ignored "-Wmissing-field-initializers"

namespace authtest {
namespace {

using http::Method;

struct Call {
  Method method = Method::get;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Loopback stands for the TLS front. A test that wants a client connecting from elsewhere sets
  // this to another address.
  std::string peer = "127.0.0.1";
};

// The value of cookie `name` among the set-cookie headers of `res`.
std::string cookie_value(const http::Response& res, const std::string& name) {
  // The first matching header wins, and the value runs from the equals sign to the first
  // semicolon. For "hv_csrf=abc; Path=/" the name has 7 characters and the semicolon is at 11, so
  // substr(8, 3) gives "abc". Without a semicolon the length becomes huge and substr stops at the
  // end of the text. A missing cookie and an empty one both give an empty string.
  for (const auto& c : set_cookies(res)) {
    if (c.starts_with(name + "=")) return c.substr(name.size() + 1, c.find(';') - name.size() - 1);
  }
  return {};
}

class Apps : public AuthFixture {
 public:
  // The base set-up must come first, because both applications are built from the state it fills.
  void SetUp() override {
    AuthFixture::SetUp();
    halvenord::auth::set_authenticate_hook(&halvenord::auth::authenticate);
    user_app = halvenord::routes::user_app(state);
    admin_app = halvenord::routes::admin_app(state);
  }
  // The hook is set through a free function and is not part of the fixture, so it is cleared here
  // to keep it from staying installed for later tests in the same process.
  void TearDown() override { halvenord::auth::set_authenticate_hook(nullptr); }

  // Sends one request through a whole application and waits for the answer. Unlike
  // AuthFixture::request, it attaches no router kind or client address: the application has to
  // work those out from the peer and the headers. An unparsable peer makes make_address throw.
  http::Response call(const http::Handler& app, Call c) {
    http::Request req(c.method, c.target);
    for (auto& [k, v] : c.headers) req.headers().add(k, v);
    req.set_body(std::move(c.body));
    req.set_peer(http::Peer{asio::ip::make_address(c.peer), 50000});
    return run(app(std::move(req)));
  }

  // Sends kPassword, so it suits users added without a hash of their own. The status is left to
  // the caller, which lets the same helper serve logins that are meant to be refused.
  http::Response login(const http::Handler& app, const std::string& email, std::string peer = "127.0.0.1",
                       std::vector<std::pair<std::string, std::string>> extra = {}) {
    boost::json::object o;
    o["email"] = email;
    o["password"] = kPassword;
    extra.emplace_back("content-type", "application/json");
    return call(app, Call{Method::post, "/api/public/v1/auth/login", std::move(extra),
                          hv::json::to_string(boost::json::value(std::move(o))), std::move(peer)});
  }

  http::Handler user_app;
  http::Handler admin_app;
};

TEST_F(Apps, AUserLogsInOnTheUserListenerAndUsesTheSession) {
  add_user({.email = "ann@example.test"});
  auto res = login(user_app, "ann@example.test");
  ASSERT_EQ(res.status(), 200) << res.body();
  const auto session = cookie_value(res, "hv_session_user");
  // A missing cookie fails here too, since cookie_value then returns an empty string of size 0.
  ASSERT_EQ(session.size(), 43u);
  EXPECT_TRUE(cookie_value(res, "hv_session_admin").empty());

  auto used = call(user_app, Call{Method::get, "/api/user/v1/sites", {{"cookie", "hv_session_user=" + session}}});
  EXPECT_NE(used.status(), 401) << used.body();  // authenticated: the route answers for itself
  // The same target without a cookie gives 401, which shows that the cookie made the difference in
  // the call before.
  auto anonymous = call(user_app, Call{Method::get, "/api/user/v1/sites"});
  EXPECT_EQ(anonymous.status(), 401);
}

TEST_F(Apps, AnAdministratorGetsBothCookiesOnTheAdminListenerAndANonAdministratorNone) {
  add_user({.email = "root@example.test", .admin = true});
  add_user({.email = "ann@example.test"});
  auto res = login(admin_app, "root@example.test");
  ASSERT_EQ(res.status(), 200) << res.body();
  const auto admin_session = cookie_value(res, "hv_session_admin");
  const auto user_session = cookie_value(res, "hv_session_user");
  ASSERT_EQ(admin_session.size(), 43u);
  ASSERT_EQ(user_session.size(), 43u);
  // Any status but 401 will do: the point is that the session was accepted, not what the route
  // then answers.
  EXPECT_NE(call(admin_app, Call{Method::get, "/api/admin/v1/accounts", {{"cookie", "hv_session_admin=" + admin_session}}})
                .status(),
            401);
  EXPECT_NE(call(user_app, Call{Method::get, "/api/user/v1/sites", {{"cookie", "hv_session_user=" + user_session}}})
                .status(),
            401);
  // Each listener reads only its own cookie.
  EXPECT_EQ(call(admin_app, Call{Method::get, "/api/admin/v1/accounts", {{"cookie", "hv_session_user=" + user_session}}})
                .status(),
            401);

  // The password is right and the user exists, so the refusal comes from the missing admin role.
  // No cookie of any kind may be set along with it.
  auto refused = login(admin_app, "ann@example.test");
  EXPECT_EQ(refused.status(), 401);
  EXPECT_TRUE(set_cookies(refused).empty());
}

TEST_F(Apps, ABearerTokenWorksOnBothListenersWithinItsScopes) {
  const auto admin = add_user({.email = "root@example.test", .admin = true});
  // This scope fits the accounts route and not the sites route, so one token shows both outcomes:
  // let through on the first, 403 on the second.
  const auto token = add_token(admin, {"accounts.read"});
  EXPECT_NE(call(admin_app, Call{Method::get, "/api/admin/v1/accounts", {{"authorization", "Bearer " + token}}}).status(),
            401);
  // On the user listener the token is admitted and then tested against the route's scope.
  EXPECT_EQ(call(user_app, Call{Method::get, "/api/user/v1/sites", {{"authorization", "Bearer " + token}}}).status(), 403);
  // A hosting user's token works on the user listener and is refused on the admin listener.
  const auto member = add_user({.email = "ann@example.test"});
  const auto member_token = add_token(member, {"sites.read"});
  const auto mine = call(user_app, Call{Method::get, "/api/user/v1/sites", {{"authorization", "Bearer " + member_token}}});
  // Excluding 401 shows that the token was recognised, and excluding 403 that sites.read is enough
  // for this route.
  EXPECT_NE(mine.status(), 401);
  EXPECT_NE(mine.status(), 403);
  EXPECT_EQ(
      call(admin_app, Call{Method::get, "/api/admin/v1/accounts", {{"authorization", "Bearer " + member_token}}}).status(),
      401);
}

TEST_F(Apps, LogoutWithTheCsrfTokenEndsTheSession) {
  add_user({.email = "ann@example.test"});
  auto res = login(user_app, "ann@example.test");
  ASSERT_EQ(res.status(), 200);
  const auto session = cookie_value(res, "hv_session_user");
  const auto csrf = cookie_value(res, "hv_csrf");
  // Both cookies go into one header, as a browser would send them. The CSRF value must also come
  // back in x-csrf-token, and the cookie alone does not count.
  const std::string cookies = "hv_session_user=" + session + "; hv_csrf=" + csrf;

  auto forged = call(user_app, Call{Method::post, "/api/public/v1/auth/logout", {{"cookie", cookies}}});
  EXPECT_EQ(forged.status(), 403);
  // Asks the session store directly, to show that the refused logout left the session alive.
  EXPECT_TRUE(run(state.sessions->validate(session, ::auth::SessionOrigin::User)));

  auto out = call(user_app, Call{Method::post, "/api/public/v1/auth/logout", {{"cookie", cookies}, {"x-csrf-token", csrf}}});
  ASSERT_EQ(out.status(), 200) << out.body();
  EXPECT_EQ(out.body(), R"({"ok":true})");
  // Comparing the whole list shows that logout sends exactly one cookie header, which empties the
  // session cookie and expires it at once.
  EXPECT_EQ(set_cookies(out),
            std::vector<std::string>{"hv_session_user=; Secure; HttpOnly; SameSite=Strict; Path=/; Max-Age=0"});
  // The session must also be gone from the store, so that replaying the old cookie in the next
  // call gives 401 even though the client still sends it.
  EXPECT_FALSE(run(state.sessions->validate(session, ::auth::SessionOrigin::User)));
  EXPECT_EQ(call(user_app, Call{Method::get, "/api/user/v1/sites", {{"cookie", cookies}}}).status(), 401);
}

TEST_F(Apps, TheLockCountsTheClientBehindTheTrustedFrontNotThePeer) {
  add_user({.email = "ann@example.test"});
  // The password is wrong on purpose: only failed logins leave the rows in failed_login_attempts
  // that are read below.
  const std::string bad = R"({"email":"ann@example.test","password":"Wrong-Horse-42"})";
  // From the TLS front on loopback, the forwarded client counts.
  auto r = call(user_app, Call{Method::post, "/api/public/v1/auth/login",
                               {{"content-type", "application/json"}, {"x-forwarded-for", "192.0.2.50"}}, bad});
  EXPECT_EQ(r.status(), 401);
  // From anyone else, forwarding headers are not believed.
  r = call(user_app, Call{Method::post, "/api/public/v1/auth/login",
                          {{"content-type", "application/json"}, {"x-forwarded-for", "192.0.2.51"}}, bad,
                          "198.51.100.9"});
  EXPECT_EQ(r.status(), 401);
  // host() gives the bare address without a netmask. The two checks by index rely on the rows
  // coming back in the order of the attempts.
  auto rows = sql("SELECT host(ip) AS ip FROM failed_login_attempts ORDER BY id");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].get<std::string>("ip").value(), "192.0.2.50");
  EXPECT_EQ(rows[1].get<std::string>("ip").value(), "198.51.100.9");
}

TEST_F(Apps, ASuspendedUsersLoginIsRefusedThroughTheFront) {
  const auto user = add_user({.email = "s@example.test"});
  // The status is "active", so the refusal rests on the end time alone, which lies 24 hours ahead
  // on the fake clock.
  add_account(user, "active", clock->now() + 24h);
  auto r = login(user_app, "s@example.test");
  EXPECT_EQ(r.status(), 403);
  EXPECT_EQ(detail_of(r), "forbidden: Your account is suspended. Please contact your provider.");
  EXPECT_EQ(r.header("content-type"), "application/problem+json");
  EXPECT_TRUE(r.header("x-request-id"));
}

// The gate and the CSRF check read the session cookie as the authenticator does: an empty
// cookie of the same name in front of the real one does not get a request past them.
TEST_F(Apps, AnEmptyCookieInFrontOfTheSessionGetsPastNeitherTheGateNorTheCsrfCheck) {
  const auto user = add_user({.email = "s@example.test"});
  auto in = login(user_app, "s@example.test");
  ASSERT_EQ(in.status(), 200) << in.body();
  // The suspension comes after the login, so the refusals below meet a session that already
  // exists. Here the status alone suspends the account, with no end time given.
  add_account(user, "suspended", std::nullopt);
  const std::string doubled = "hv_session_user=; hv_session_user=" + cookie_value(in, "hv_session_user");
  // The plain cookie sets the baseline, and the doubled one must give the same status and the same
  // detail. A check that stopped at the empty first value would see no session and answer
  // differently.
  for (const std::string& cookie : std::vector<std::string>{"hv_session_user=" + cookie_value(in, "hv_session_user"), doubled}) {
    auto r = call(user_app, Call{Method::get, "/api/user/v1/sites", {{"cookie", cookie}}});
    EXPECT_EQ(r.status(), 403) << cookie << ": " << r.body();
    EXPECT_EQ(detail_of(r), "forbidden: account suspended by administrator") << cookie;
  }

  add_user({.email = "root@example.test", .admin = true});
  auto admin = login(admin_app, "root@example.test");
  ASSERT_EQ(admin.status(), 200) << admin.body();
  const std::string session = cookie_value(admin, "hv_session_admin");
  // The request is a POST with a valid session but without the x-csrf-token header, so both forms
  // of the cookie must end in the CSRF refusal.
  for (const std::string& cookie : std::vector<std::string>{"hv_session_admin=" + session, "hv_session_admin=; hv_session_admin=" + session}) {
    auto r = call(admin_app, Call{Method::post, "/api/public/v1/ws/token", {{"cookie", cookie}}});
    EXPECT_EQ(r.status(), 403) << cookie << ": " << r.body();
    EXPECT_EQ(detail_of(r), "CSRF token missing or invalid") << cookie;
  }
}

}  // namespace
}  // namespace authtest
