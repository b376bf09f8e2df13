// The login and logout routes against the real database: every refusal in its order, what
// each records or clears, the answers, the sessions and the cookies with their attributes.
#include "auth_fixture.hpp"
#include "auth/lockout.hpp"
#include "daemon/auth/authenticate.hpp"
#include "daemon/routes/public/login.hpp"
#include "daemon/routes/public/logout.hpp"

#include <regex>

namespace authtest {
namespace {

namespace login = halvenord::routes::public_::login;
namespace logout = halvenord::routes::public_::logout;
using ::auth::SessionOrigin;

// The default sender of the logins here. Failures recorded under it also count towards the limit
// for the address, so tests that need an untouched address pass their own.
constexpr const char* kClient = "203.0.113.10";

std::string login_body(std::string_view email, std::string_view password,
                       std::optional<std::string> totp = std::nullopt) {
  boost::json::object o;
  o["email"] = email;
  o["password"] = password;
  // Without a code the member is left out altogether, not sent as null.
  if (totp) o["totp_code"] = *totp;
  return hv::json::to_string(boost::json::value(std::move(o)));
}

// "name=<43 characters>; attributes" -> the token; empty when the shape differs.
std::string token_of(const std::string& cookie, const std::string& name, const std::string& attributes) {
  // The whole cookie has to match, so one more attribute or another order gives an empty result.
  // Name and attributes are used as pattern text, which works because the ones passed here have no
  // characters that are special in a regular expression. 43 characters are the length of 32 bytes
  // in base64url without padding.
  const std::regex shape(name + "=([A-Za-z0-9_-]{43}); " + attributes);
  std::smatch m;
  if (!std::regex_match(cookie, m, shape)) return {};
  return m[1];
}

const std::string kSessionAttrs = "Secure; HttpOnly; SameSite=Strict; Path=/";
// HttpOnly is absent here, unlike for the session cookies, so scripts on the page can read this
// cookie.
const std::string kCsrfAttrs = "Secure; SameSite=Strict; Path=/";

// Calls the login and logout handlers directly, without a router. The helpers are public because
// the set-up functions of the refusal cases get a Login& and call them from outside the class.
class Login : public AuthFixture {
 public:
  http::Response post_login(RouterKind kind, std::string body, std::string client = kClient,
                            std::string content_type = "application/json") {
    auto req = request(http::Method::post, "/api/public/v1/auth/login", kind, std::move(client));
    req.headers().set("content-type", content_type);
    req.set_body(std::move(body));
    // The handler is built from state anew for each request, so a test that swaps a pool in state
    // sees the effect at its next login.
    return run(login::handler(state)(std::move(req)));
  }
  http::Response post_logout(RouterKind kind, std::optional<std::string> cookie) {
    auto req = request(http::Method::post, "/api/public/v1/auth/logout", kind);
    // With nullopt no cookie header is sent, which differs from sending an empty one.
    if (cookie) req.headers().add("cookie", *cookie);
    return run(logout::handler(state)(std::move(req)));
  }

  // Counts by e-mail alone, whatever address the failures came from.
  std::int64_t failures(const std::string& email) {
    return count("SELECT count(*) FROM failed_login_attempts WHERE email = $1", pg::make_params(email));
  }
  std::int64_t sessions_of(boost::uuids::uuid user) {
    return count("SELECT count(*) FROM sessions WHERE user_id = $1", pg::make_params(user));
  }
  // Stores n failures, each a second older than the one before: n = 5 and 600 give 600 to 604
  // seconds ago. The times go back from the database's now() and not from the test clock, so
  // advancing that clock does not age them.
  void back_dated_failures(const std::string& email, const std::string& ip, int n, int seconds_ago = 60) {
    for (int i = 0; i < n; ++i)
      sql("INSERT INTO failed_login_attempts (email, ip, failed_at) VALUES ($1, $2, now() - make_interval(secs => $3))",
          pg::make_params(email, ip, seconds_ago + i));
  }
  // Asks the session store and not the table, so origin and expiry count as well as the row's
  // existence.
  bool session_valid(const std::string& token, SessionOrigin origin) {
    return bool(run(state.sessions->validate(token, origin)));
  }
};

TEST_F(Login, AUserLogsInOnTheUserListenerWithOneSessionAndTheCsrfCookie) {
  // A password that must be changed does not stop the login; the answer merely reports it.
  const auto user = add_user({.email = "ann@example.test", .must_change_password = true});
  // Four failures are one short of the five that lock an e-mail, so this login is still let
  // through.
  back_dated_failures("ann@example.test", kClient, 4);
  back_dated_failures("other@example.test", kClient, 2);

  auto res = post_login(RouterKind::User, login_body("ann@example.test", kPassword));
  ASSERT_EQ(res.status(), 200) << res.body();
  EXPECT_EQ(res.header("content-type"), "application/json");
  // The body is compared as one text, which also fixes the order of the members.
  EXPECT_EQ(res.body(), R"({"must_change_password":true,"must_enroll_2fa":false,"role":"user","user_id":")" +
                            halvenord::ids::to_string(user) + R"("})");
  const auto cookies = set_cookies(res);
  ASSERT_EQ(cookies.size(), 2u);
  // The order of the cookies is part of the check: the session comes first and the CSRF token
  // last.
  const auto session = token_of(cookies[0], "hv_session_user", kSessionAttrs);
  const auto csrf = token_of(cookies[1], "hv_csrf", kCsrfAttrs);
  ASSERT_FALSE(session.empty()) << cookies[0];
  ASSERT_FALSE(csrf.empty()) << cookies[1];

  auto rows = sql("SELECT origin, csrf_token, host(ip) AS ip, user_agent FROM sessions WHERE user_id = $1",
                  pg::make_params(user));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].get<std::string>("origin").value(), "user");
  // The cookie and the session row must hold the same CSRF token; otherwise the two could never be
  // matched later.
  EXPECT_EQ(rows[0].get<std::string>("csrf_token").value(), csrf);
  EXPECT_EQ(rows[0].get<std::string>("ip").value(), kClient);
  // The login sends no user agent, and the column is then NULL and not an empty text.
  EXPECT_FALSE(rows[0].get<std::optional<std::string>>("user_agent").value());
  EXPECT_TRUE(session_valid(session, SessionOrigin::User));

  // The e-mail's failures are cleared; other e-mails' failures from this address stay.
  EXPECT_EQ(failures("ann@example.test"), 0);
  EXPECT_EQ(failures("other@example.test"), 2);
}

TEST_F(Login, AnAdministratorGetsBothSessionsOnEitherListener) {
  const auto admin = add_user({.email = "root@example.test", .admin = true});
  // The session cookie of the listener that took the login comes first, the other listener's
  // second. The two rounds swap these roles.
  struct Case {
    RouterKind kind;
    const char* first;
    SessionOrigin first_origin;
    const char* second;
    SessionOrigin second_origin;
  };
  for (const Case& c : {Case{RouterKind::User, "hv_session_user", SessionOrigin::User, "hv_session_admin",
                             SessionOrigin::Admin},
                        Case{RouterKind::Admin, "hv_session_admin", SessionOrigin::Admin, "hv_session_user",
                             SessionOrigin::User}}) {
    SCOPED_TRACE(c.first);
    // Each round starts without sessions, so nothing left by the first can satisfy the checks of
    // the second.
    sql("DELETE FROM sessions");
    auto res = post_login(c.kind, login_body("root@example.test", kPassword));
    ASSERT_EQ(res.status(), 200) << res.body();
    EXPECT_NE(res.body().find(R"("role":"admin")"), std::string::npos) << res.body();
    const auto cookies = set_cookies(res);
    ASSERT_EQ(cookies.size(), 3u);
    // Each cookie is read with its expected name, so a swapped order gives an empty token and
    // fails below.
    const auto first = token_of(cookies[0], c.first, kSessionAttrs);
    const auto second = token_of(cookies[1], c.second, kSessionAttrs);
    const auto csrf = token_of(cookies[2], "hv_csrf", kCsrfAttrs);
    ASSERT_FALSE(first.empty() || second.empty() || csrf.empty()) << cookies[0] << " | " << cookies[1];
    EXPECT_TRUE(session_valid(first, c.first_origin));
    EXPECT_TRUE(session_valid(second, c.second_origin));
    // Two rows with one CSRF token: both sessions share it, which is why a single hv_csrf cookie
    // is enough for either listener.
    EXPECT_EQ(count("SELECT count(*) FROM sessions WHERE user_id = $1 AND csrf_token = $2", pg::make_params(admin, csrf)),
              2);
    // Without Max-Age and Expires a browser treats these as session cookies, and without Domain it
    // sends them only to the host that set them.
    for (const auto& cookie : cookies) {
      EXPECT_EQ(cookie.find("Max-Age"), std::string::npos);
      EXPECT_EQ(cookie.find("Expires"), std::string::npos);
      EXPECT_EQ(cookie.find("Domain"), std::string::npos);
    }
  }
}

TEST_F(Login, ANonAdministratorIsRefusedOnTheAdminListenerAsAWrongPassword) {
  const auto user = add_user({.email = "ann@example.test"});
  auto res = post_login(RouterKind::Admin, login_body("ann@example.test", kPassword));
  EXPECT_EQ(res.status(), 401);
  EXPECT_EQ(detail_of(res), "invalid credentials");
  EXPECT_TRUE(set_cookies(res).empty());
  EXPECT_EQ(sessions_of(user), 0);
  // The password was right, yet the attempt is recorded like a wrong one. Together with the same
  // status and text, this keeps the answer from showing that the password fits.
  EXPECT_EQ(failures("ann@example.test"), 1);
  // The same user on the user listener is fine.
  EXPECT_EQ(post_login(RouterKind::User, login_body("ann@example.test", kPassword)).status(), 200);
}

// One refusal: how it is set up, what the login sent, and what must follow.
struct RefusalCase {
  const char* name;
  // Receives the address that the login will come from, so that a case can put failures on that
  // same address or keep them off it.
  std::function<void(Login&, const std::string& client)> setup;
  std::string email;
  std::string password;
  std::optional<std::string> totp;
  int status;
  // Left empty where the text is not compared, as for the lock, whose text holds a time.
  std::string detail;
  std::int64_t failures_after;  // rows of the e-mail afterwards
};

TEST_F(Login, RefusalsComeInTheirOrderAndRecordOnlyCredentialFailures) {
  const std::string wrong = "Wrong-Horse-42";
  const auto future = [this] { return clock->now() + 1h; };
  // The expected row counts include what the set-up stored. A refused credential adds one row: 0
  // becomes 1, and a wrong code turns 2 into 3. A lock, a rate limit, a suspension, a missing code
  // or an unreadable hash adds none, so a locked e-mail stays at 5. A suspended user with a wrong
  // password gets 401 and not 403, so the suspension is told only to someone who knows the
  // password.
  const std::vector<RefusalCase> cases = {
      {"unknown e-mail", [](Login&, const std::string&) {}, "ghost@example.test", std::string(kPassword), {}, 401, "invalid credentials", 1},
      {"inactive user, right password",
       [](Login& t, const std::string& client) { t.add_user({.email = "pf@example.test", .status = "provisioning_failed"}); }, "pf@example.test",
       std::string(kPassword), {}, 401, "invalid credentials", 1},
      {"wrong password", [](Login& t, const std::string& client) { t.add_user({.email = "w@example.test"}); }, "w@example.test", wrong, {}, 401,
       "invalid credentials", 1},
      {"locked e-mail, right password",
       [](Login& t, const std::string& client) {
         t.add_user({.email = "locked@example.test"});
         // The failures come from another address than the login, so the lock follows the e-mail
         // and not the sender.
         t.back_dated_failures("locked@example.test", "198.51.100.7", 5);
       },
       "locked@example.test", std::string(kPassword), {}, 423, "", 5},
      {"rate-limited address",
       [](Login& t, const std::string& client) {
         t.add_user({.email = "rl@example.test"});
         // Thirty failures from this address are spread over ten e-mails, three for each. None of
         // them reaches the five that lock an e-mail, so the limit on the address is what answers.
         for (int i = 0; i < 30; ++i) t.back_dated_failures("x" + std::to_string(i % 10) + "@example.test", client, 1, 10 + i);
       },
       "rl@example.test", std::string(kPassword), {}, 429, "rate limited: retry after 5s", 0},
      {"locked and rate-limited: the e-mail lock answers",
       [](Login& t, const std::string& client) {
         // Thirty failures for one e-mail from one address trip both limits, and the 423 shows
         // which is checked first. No user is stored under this e-mail, so the lock does not
         // depend on one.
         t.back_dated_failures("both@example.test", client, 30);
       },
       "both@example.test", std::string(kPassword), {}, 423, "", 30},
      {"unreadable stored hash", [](Login& t, const std::string& client) { t.add_user({.email = "h@example.test", .hash = "not-a-phc"}); },
       "h@example.test", std::string(kPassword), {}, 500, "", 0},
      {"suspended by an administrator",
       [](Login& t, const std::string& client) { t.add_account(t.add_user({.email = "s@example.test"}), "suspended", std::nullopt); },
       "s@example.test", std::string(kPassword), {}, 403,
       "forbidden: Your account is suspended. Please contact your provider.", 0},
      {"suspended, wrong password",
       [](Login& t, const std::string& client) { t.add_account(t.add_user({.email = "sw@example.test"}), "suspended", std::nullopt); },
       "sw@example.test", wrong, {}, 401, "invalid credentials", 1},
      {"temporarily suspended",
       [&](Login& t, const std::string&) { t.add_account(t.add_user({.email = "t@example.test"}), "active", future()); },
       "t@example.test", std::string(kPassword), {}, 403,
       "forbidden: Your account is suspended. Please contact your provider.", 0},
      {"TOTP factor, no code",
       [](Login& t, const std::string& client) {
         t.add_totp(t.add_user({.email = "m@example.test"}));
         // The two earlier failures must stay at two. A missing code is not counted, so a client
         // that posts first and then asks its user for the code loses no attempt. They are not
         // cleared either, because the login is not complete.
         t.back_dated_failures("m@example.test", "198.51.100.7", 2);
       },
       "m@example.test", std::string(kPassword), {}, 401, "MFA challenge failed", 2},
      {"TOTP factor, wrong code: counted",
       [](Login& t, const std::string& client) {
         // The code sent in this case is seven characters long and ends in a letter, so it cannot
         // match the current code by chance.
         t.add_totp(t.add_user({.email = "mw@example.test"}));
         t.back_dated_failures("mw@example.test", "198.51.100.7", 2);
       },
       "mw@example.test", std::string(kPassword), "000000x", 401, "MFA challenge failed", 3},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case from an address of its own, so that one case's failures do not limit another.
    const std::string client = "203.0.113." + std::to_string(100 + n++);
    c.setup(*this, client);
    // Counted over all users after the set-up, so a session opened for anyone by a refused login
    // would show.
    const auto sessions_before = count("SELECT count(*) FROM sessions");
    auto res = post_login(RouterKind::User, login_body(c.email, c.password, c.totp), client);
    EXPECT_EQ(res.status(), c.status) << res.body();
    if (!c.detail.empty()) EXPECT_EQ(detail_of(res), c.detail);
    EXPECT_EQ(res.header("content-type"), "application/problem+json");
    // A refusal sets no cookie at all, not even the CSRF one.
    EXPECT_TRUE(set_cookies(res).empty());
    EXPECT_EQ(failures(c.email), c.failures_after);
    EXPECT_EQ(count("SELECT count(*) FROM sessions"), sessions_before);
  }
}

TEST_F(Login, TheLockedAnswerReportsTheRealEndOfTheLock) {
  add_user({.email = "locked@example.test"});
  // The failures are dated by the database's real time, so the comparison needs the system clock;
  // the test clock would not fit.
  const auto seconds_now = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(hv::system_clock()->now().time_since_epoch()).count();
  };
  const auto before_s = seconds_now();
  back_dated_failures("locked@example.test", kClient, 5, 600);  // 600..604 s ago
  auto res = post_login(RouterKind::User, login_body("locked@example.test", kPassword));
  ASSERT_EQ(res.status(), 423);
  // The table holds just these five rows, so the smallest time is the fifth latest failure, 604
  // seconds ago. The lock is counted from that one and not from the newest.
  const auto fifth = sql("SELECT min(failed_at) AS t FROM failed_login_attempts")[0].get<hv::TimePoint>("t").value();
  EXPECT_EQ(detail_of(res), "account locked: " + std::to_string(::auth::brute_force::lock_end(fifth)));
  // About five minutes from when the failures were recorded (296 s on), not half an hour.
  const auto after_s = seconds_now();
  // The row is 604 seconds old and the lock ends 296 seconds from now, 900 seconds after that
  // failure. The lower bound uses the time before the rows were stored and the upper one the time
  // after the login, so a slow run does not fail. The second on each side covers rounding to whole
  // seconds.
  EXPECT_GE(::auth::brute_force::lock_end(fifth), before_s + 296 - 1);
  EXPECT_LE(::auth::brute_force::lock_end(fifth), after_s + 296 + 1);
}

TEST_F(Login, TheUnreadableHashAnswerNamesTheParser) {
  // A stored hash must start with '$', and this one does not, so parsing fails before any password
  // is compared.
  add_user({.email = "h@example.test", .hash = "plain"});
  auto res = post_login(RouterKind::User, login_body("h@example.test", kPassword));
  ASSERT_EQ(res.status(), 500);
  // Each layer puts its own words in front of the inner error, which is why "internal:" occurs
  // twice.
  EXPECT_EQ(detail_of(res), "internal: password verify: internal: password hash parse: missing leading '$'");
}

TEST_F(Login, ExpiredTemporarySuspensionsAndEndedAccountsLogIn) {
  // The flag decides whether the account gets a suspension time, one second in the past, or none.
  // The two ended states have none, and by themselves they do not count as a suspension.
  for (auto [email, status, past] : {std::tuple{"p@example.test", "active", true},
                                     std::tuple{"term@example.test", "terminated", false},
                                     std::tuple{"ting@example.test", "terminating", false}}) {
    SCOPED_TRACE(email);
    const auto user = add_user({.email = email});
    add_account(user, status, past ? std::optional(clock->now() - 1s) : std::nullopt);
    EXPECT_EQ(post_login(RouterKind::User, login_body(email, kPassword)).status(), 200);
  }
  // suspended_until equal to now no longer suspends.
  const auto user = add_user({.email = "edge@example.test"});
  // The time is equal to now, the exact bound: a suspension holds only while its end lies in the
  // future.
  add_account(user, "active", clock->now());
  EXPECT_EQ(post_login(RouterKind::User, login_body("edge@example.test", kPassword)).status(), 200);
}

TEST_F(Login, ATotpUserLogsInWithTheCodeOnceInItsStep) {
  // The user is marked as having to enrol but gets a factor on the next line. The factor settles
  // it: the answer says false and the login asks for the code.
  const auto user = add_user({.email = "m@example.test", .must_enroll_2fa = true});
  const auto secret = add_totp(user);
  back_dated_failures("m@example.test", kClient, 2);
  // Kept in a variable, because the same text is sent three times below.
  const auto code = code_now(secret);
  auto res = post_login(RouterKind::User, login_body("m@example.test", kPassword, code));
  ASSERT_EQ(res.status(), 200) << res.body();
  EXPECT_NE(res.body().find(R"("must_enroll_2fa":false)"), std::string::npos);
  // The two earlier failures are gone, so the replay below brings the count to 1 and not 3.
  EXPECT_EQ(failures("m@example.test"), 0);
  // The same code again in the same step is a replay: refused, and counted.
  auto again = post_login(RouterKind::User, login_body("m@example.test", kPassword, code));
  EXPECT_EQ(again.status(), 401);
  EXPECT_EQ(detail_of(again), "MFA challenge failed");
  EXPECT_EQ(failures("m@example.test"), 1);
  // A step later the same code is still inside the window, and still refused; the next
  // step's code works.
  clock->advance(30s);
  // This is the second failure since the successful login, still below the five that lock, so the
  // next line can succeed with a fresh code.
  EXPECT_EQ(post_login(RouterKind::User, login_body("m@example.test", kPassword, code)).status(), 401);
  EXPECT_EQ(post_login(RouterKind::User, login_body("m@example.test", kPassword, code_now(secret))).status(), 200);
}

TEST_F(Login, RefusedCodesLockTheEmailLikeWrongPasswords) {
  const auto user = add_user({.email = "g@example.test"});
  const auto secret = add_totp(user);
  // Five different codes with the right password. Each refusal counts as a failure, and the fifth
  // completes the lock.
  for (int i = 0; i < 5; ++i) {
    auto res = post_login(RouterKind::User, login_body("g@example.test", kPassword, "12345" + std::to_string(i)));
    EXPECT_EQ(res.status(), 401);
  }
  // Password and code are both right here. The 423 shows that the lock is checked before either of
  // them.
  auto locked = post_login(RouterKind::User, login_body("g@example.test", kPassword, code_now(secret)));
  EXPECT_EQ(locked.status(), 423) << locked.body();
}

TEST_F(Login, AUserWhoMustEnrolGetsAnEnrolmentTokenAndNoSession) {
  const auto user = add_user({.email = "new@example.test", .must_enroll_2fa = true});
  back_dated_failures("new@example.test", kClient, 3);
  // The second round sends a code although the user has no factor to check it against. It is
  // ignored, and the answer is the same as without one.
  for (std::optional<std::string> code : {std::optional<std::string>{}, std::optional<std::string>{"123456"}}) {
    auto res = post_login(RouterKind::User, login_body("new@example.test", kPassword, code));
    ASSERT_EQ(res.status(), 200) << res.body();
    EXPECT_TRUE(set_cookies(res).empty());
    auto body = hv::json::parse(res.body()).value().as_object();
    // The size is checked too, so a further member in this answer makes the test fail.
    ASSERT_EQ(body.size(), 4u) << res.body();
    EXPECT_EQ(body.at("email").as_string(), "new@example.test");
    EXPECT_EQ(body.at("status").as_string(), "enroll_mfa_required");
    EXPECT_EQ(body.at("user_id").as_string(), halvenord::ids::to_string(user));
    const std::string token(body.at("enrollment_token").as_string());
    EXPECT_TRUE(std::regex_match(token, std::regex("hv_enroll_[A-Za-z0-9_-]{43}"))) << token;
    EXPECT_EQ(res.body().find("\"email\""), 1u);  // members in key order
    // The table holds a hash of the token and not the token, so the row is found by hashing what
    // the answer gave. It must be unused, as consumed_at shows.
    EXPECT_EQ(count("SELECT count(*) FROM mfa_factors WHERE user_id = $1 AND kind = 'enrollment_token' "
                    "AND data->>'hash' = $2 AND consumed_at IS NULL",
                    pg::make_params(user, ::auth::enrollment::hash_token(token))),
              1);
  }
  // One row for each round: a second login adds a token and leaves the first in place.
  EXPECT_EQ(count("SELECT count(*) FROM mfa_factors WHERE kind = 'enrollment_token'"), 2);
  EXPECT_EQ(sessions_of(user), 0);
  // The right password clears the three earlier failures, even though the login ends without a
  // session.
  EXPECT_EQ(failures("new@example.test"), 0);
}

TEST_F(Login, UsesTheFrontsClientAddressForTheLock) {
  add_user({.email = "ann@example.test"});
  // Behind the TLS front every request comes from 127.0.0.1; the front resolves the client.
  auto res = post_login(RouterKind::User, login_body("ann@example.test", "Wrong-Horse-42"), "192.0.2.77");
  EXPECT_EQ(res.status(), 401);
  // host() drops the network mask, so masklen is checked beside it: 32 means that one single IPv4
  // address was stored and not a network.
  EXPECT_EQ(count("SELECT count(*) FROM failed_login_attempts WHERE host(ip) = '192.0.2.77' AND masklen(ip) = 32"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM failed_login_attempts WHERE host(ip) = '127.0.0.1'"), 0);
}

TEST_F(Login, RefusesBodiesThatAreNotALoginRequestAndThePublicParts) {
  // The body itself is a good login request, so the content type alone causes the 415.
  auto res = post_login(RouterKind::User, login_body("a@example.test", kPassword), kClient, "text/plain");
  EXPECT_EQ(res.status(), 415);
  res = post_login(RouterKind::User, R"({"email":"a@example.test"})");
  EXPECT_EQ(res.status(), 422);
  EXPECT_NE(detail_of(res).find("missing field `password`"), std::string::npos) << detail_of(res);
  // The member is present but is a number, which is refused like a missing one.
  res = post_login(RouterKind::User, R"({"email":1,"password":"x"})");
  EXPECT_EQ(res.status(), 422);
  res = post_login(RouterKind::User, "{");
  EXPECT_EQ(res.status(), 422);
  // A login on the public parts is a mistake in the routing and not the client's, hence 500
  // although the request is in order.
  res = post_login(RouterKind::Public, login_body("a@example.test", kPassword));
  EXPECT_EQ(res.status(), 500);
  EXPECT_EQ(detail_of(res), "internal: login handler reached with Public RouterKind");
  // None of these requests got as far as checking a password, so nothing is recorded against the
  // e-mail or the address.
  EXPECT_EQ(count("SELECT count(*) FROM failed_login_attempts"), 0);
}

// A database that cannot be reached ends the login with 503 and "retry-after", a detail that
// names no server, and no session.
TEST_F(Login, DatabaseFailuresAnswerUnavailable) {
  add_user({.email = "ann@example.test"});
  pg::PoolSettings settings;
  settings.acquire_timeout = 200ms;
  // The pool can be created although nothing answers behind it; its failure comes when the login
  // wants a connection.
  auto dead = std::make_shared<pg::Pool>(
      pg::Pool::create(ioc.get_executor(), "host=127.0.0.1 port=1 connect_timeout=1", settings).value());
  // Keeps the working pool, which each round needs for the half that stays up and which is put
  // back at the end.
  const auto live = state.db;
  // The lock checks first, then the user lookup.
  for (bool lockout_down : {true, false}) {
    SCOPED_TRACE(lockout_down ? "lockout pool down" : "main pool down");
    // Just one of the two pools is dead in each round. With the lockout pool down, the login ends
    // at the lock checks; with the main pool down, those pass and the user lookup fails. Both have
    // to give the same answer.
    state.lockout_pool = lockout_down ? dead : live;
    state.db = lockout_down ? live : dead;
    auto res = post_login(RouterKind::User, login_body("ann@example.test", kPassword));
    EXPECT_EQ(res.status(), 503);
    EXPECT_EQ(detail_of(res), "service unavailable: database unavailable");
    EXPECT_EQ(res.header("retry-after"), "5");
    // A connection error usually names the host it tried. That text must not reach the client.
    EXPECT_EQ(res.body().find("127.0.0.1"), std::string::npos) << res.body();
    EXPECT_TRUE(set_cookies(res).empty());
  }
  // Both pools are put back, so that whatever still uses state after the loop finds a working
  // database.
  state.db = live;
  state.lockout_pool = live;
}

TEST_F(Login, SuspensionReasonPrefersTheAdministratorsStatus) {
  const auto now = clock->now();
  // The status decides before the time is looked at: "suspended" gives the administrator's reason
  // with no end time, and also with one that has passed.
  EXPECT_EQ(login::suspension_reason("suspended", std::nullopt, now), "account suspended by administrator");
  EXPECT_EQ(login::suspension_reason("suspended", now - 1h, now), "account suspended by administrator");
  EXPECT_EQ(login::suspension_reason("active", now + 1s, now), "account temporarily suspended (resource limit)");
  // An end equal to now yields no reason, while one second later on the line above still does.
  EXPECT_EQ(login::suspension_reason("active", now, now), std::nullopt);
  // The status is compared exactly as written, so a capital letter makes it an unknown status and
  // not a suspension.
  EXPECT_EQ(login::suspension_reason("Suspended", std::nullopt, now), std::nullopt);
  const auto token = login::new_csrf_token();
  ASSERT_TRUE(token);
  EXPECT_TRUE(std::regex_match(*token, std::regex("[A-Za-z0-9_-]{43}")));
}

// Logging out needs a session first, so the login helpers are inherited. The class of its own
// gives these tests their own suite name.
class Logout : public Login {};

TEST_F(Logout, EndsTheListenersSessionAndClearsItsCookie) {
  const auto admin = add_user({.email = "root@example.test", .admin = true});
  auto res = post_login(RouterKind::Admin, login_body("root@example.test", kPassword));
  ASSERT_EQ(res.status(), 200);
  const auto cookies = set_cookies(res);
  // After a login on the admin listener the admin cookie comes first and the user cookie second.
  const auto admin_token = token_of(cookies[0], "hv_session_admin", kSessionAttrs);
  const auto user_token = token_of(cookies[1], "hv_session_user", kSessionAttrs);

  // Both cookies are sent, as a browser that holds both would do. Only the one belonging to the
  // listener may be acted on.
  auto out = post_logout(RouterKind::Admin, "hv_session_admin=" + admin_token + "; hv_session_user=" + user_token);
  ASSERT_EQ(out.status(), 200);
  EXPECT_EQ(out.body(), R"({"ok":true})");
  // Max-Age=0 makes the browser drop the cookie. It replaces a stored cookie only if name and path
  // agree, so the path is the same as at login. The other listener's cookie and the CSRF cookie
  // are not touched.
  EXPECT_EQ(set_cookies(out),
            std::vector<std::string>{"hv_session_admin=; Secure; HttpOnly; SameSite=Strict; Path=/; Max-Age=0"});
  EXPECT_FALSE(session_valid(admin_token, SessionOrigin::Admin));
  EXPECT_TRUE(session_valid(user_token, SessionOrigin::User));  // the other listener stays logged in
  // The login made two rows, and the one for the admin session is gone.
  EXPECT_EQ(sessions_of(admin), 1);
}

TEST_F(Logout, AnswersTheSameWithoutAUsableSession) {
  const auto user = add_user({.email = "ann@example.test"});
  const auto idle = run(state.sessions->create(user, SessionOrigin::User, std::nullopt, std::nullopt)).value();
  // One second past seven days without use, which makes the session too old to be accepted.
  clock->advance(7 * 24h + 1s);
  // No cookie, an expired session and a text that is no token: logging out succeeds in each case
  // and clears the cookie, so it can be repeated without harm and does not show whether a session
  // existed.
  for (const std::optional<std::string>& cookie :
       {std::optional<std::string>{}, std::optional<std::string>{"hv_session_user=" + idle.token},
        std::optional<std::string>{"hv_session_user=not-a-token"}}) {
    auto out = post_logout(RouterKind::User, cookie);
    EXPECT_EQ(out.status(), 200);
    EXPECT_EQ(out.body(), R"({"ok":true})");
    EXPECT_EQ(set_cookies(out),
              std::vector<std::string>{"hv_session_user=; Secure; HttpOnly; SameSite=Strict; Path=/; Max-Age=0"});
  }
  EXPECT_EQ(sessions_of(user), 1);  // the idle session's row stays

  // As for the login, the public parts have no session cookie to end, and reaching the handler
  // there is answered as an internal error.
  auto out = post_logout(RouterKind::Public, std::nullopt);
  EXPECT_EQ(out.status(), 500);
  EXPECT_EQ(detail_of(out), "internal: logout handler reached with Public RouterKind");
}

}  // namespace
}  // namespace authtest
