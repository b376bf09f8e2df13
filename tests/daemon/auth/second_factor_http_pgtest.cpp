// A user's second factors end to end, over HTTP on loopback against the two applications as
// start-up builds them: the first-run setup page and TOTP, enrolment and recovery codes, and
// passkeys at login.
#include "../../libs/auth/soft_authenticator.hpp"
#include "auth/bcrypt.hpp"
#include "auth/webauthn/challenge_store.hpp"
#include "auth_fixture.hpp"
#include "daemon/auth/authenticate.hpp"
#include "daemon/auth/webauthn.hpp"
#include "daemon/routes/mod.hpp"
#include "http/client.hpp"
#include "http/server.hpp"
#include "redis/pool.hpp"

#include <boost/asio/co_spawn.hpp>

#include <regex>

namespace authtest {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;
using hv::test::Ceremony;
using hv::test::SoftAuthenticator;

// Requests travel as plain HTTP to loopback, so these two never name where a request goes. They
// are what the passkey service is created with and what the ceremonies claim, and the two sides
// have to agree; the RP id is the host part of the origin.
constexpr std::string_view kRpId = "panel.example.test";
constexpr std::string_view kOrigin = "https://panel.example.test";

// One answer read in full. When no client could be made or the exchange failed, status is -1 and
// body holds the error text, so the assertions that print the body show the cause.
struct Reply {
  int status = 0;
  http::Headers headers;
  std::string body;

  std::vector<std::string> cookies() const {
    std::vector<std::string> out;
    for (auto v : headers.get_all("set-cookie")) out.emplace_back(v);
    return out;
  }
  // The value between "name=" and the first ';', empty when no such cookie was set. For
  // "hv_session_user=abc; Path=/" the name has 15 characters and the ';' is at 19, so this takes
  // 19 - 15 - 1 = 3 characters from position 16. Without a ';' the count is huge and substr stops
  // at the end.
  std::string cookie(const std::string& name) const {
    for (const auto& c : cookies())
      if (c.starts_with(name + "=")) return c.substr(name.size() + 1, c.find(';') - name.size() - 1);
    return {};
  }
  // A body that is not a JSON object gives an empty object instead of an error, so a caller's at()
  // on a member throws and ends the test there.
  boost::json::object json() const {
    auto v = hv::json::parse(body);
    return v && v->is_object() ? v->as_object() : boost::json::object{};
  }
  // The fallback carries the raw body, so a failed comparison shows what the server really
  // answered.
  std::string detail() const {
    auto o = json();
    return o.contains("detail") ? std::string(o.at("detail").as_string()) : "<no detail: " + body + ">";
  }
};

// Both applications served on loopback ports, with the passkey service built as start-up
// builds it.
class SecondFactorHttp : public AuthFixture {
 public:
  // The base goes first because pool, clock, ioc and state come from it. The passkey service is
  // put into state before either application is built from state, so both are built with it.
  void SetUp() override {
    AuthFixture::SetUp();
    // Set through a free function and not tied to this fixture, so it stays in force until
    // TearDown sets it back to null.
    halvenord::auth::set_authenticate_hook(&halvenord::auth::authenticate);
    auto redis = redis::RedisPool::open(ioc.get_executor(), hv::test::redis_url());
    ASSERT_TRUE(redis.has_value());
    auto store = std::make_shared<::auth::webauthn::RedisChallengeStore>(*redis);
    auto webauthn = halvenord::auth::WebauthnService::create(*pool, clock, std::string(kRpId), std::string(kOrigin),
                                                             "Halvenore", store);
    ASSERT_TRUE(webauthn) << webauthn.error().to_string();
    state.webauthn = *webauthn;
    serve(halvenord::routes::user_app(state), user_port);
    serve(halvenord::routes::admin_app(state), admin_port);
  }
  void TearDown() override {
    // Stopping is a request: the run() coroutines end only as ioc is turned, which the loop below
    // does until `stopped` has caught up with the servers or ten seconds have gone. Their
    // completion handlers write to this object, so they should run while it still exists.
    for (auto& s : servers) s.stop();
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (stopped < servers.size() && std::chrono::steady_clock::now() < until) ioc.run_one_for(20ms);
    // run_one_for leaves the context in the stopped state once it runs out of work; restart clears
    // that, so ioc can be run again.
    ioc.restart();
    halvenord::auth::set_authenticate_hook(nullptr);
  }

  // ASSERT_TRUE returns from the function it stands in and needs a void one, so the port goes out
  // by reference. It keeps its initial 0 when binding fails.
  void serve(http::Handler app, std::uint16_t& port) {
    // Port 0 lets the system choose a free port, so runs side by side do not collide; the chosen
    // one is read back below.
    auto s = http::Server::bind(ioc.get_executor(), asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0),
                                std::move(app));
    ASSERT_TRUE(s.has_value()) << s.error().to_string();
    servers.push_back(std::move(*s));
    port = servers.back().port();
    // Counts the end of run() whether it came by an exception, an error or a normal stop; TearDown
    // waits on the number alone.
    asio::co_spawn(ioc, servers.back().run(), [this](std::exception_ptr, hv::Result<void, http::IoError>) { ++stopped; });
  }

  // Each request from its own client behind the trusted front on loopback, so the front's
  // per-client rate limit stays out of the way of a long conversation.
  Reply send(std::uint16_t port, http::Method method, std::string target, Headers headers = {}, std::string body = {}) {
    // The last part runs from 1 to 250 and starts over: request 0 gets 1, request 249 gets 250 and
    // request 250 gets 1 again.
    headers.emplace_back("x-forwarded-for", "198.51.100." + std::to_string(1 + (next_client++ % 250)));
    // The inputs come as parameters, which the coroutine's own frame keeps, and not as captures,
    // which would live in the lambda object.
    return run([](std::uint16_t p, http::Method m, std::string t, Headers hs, std::string b) -> asio::awaitable<Reply> {
      auto client = http::Client::make();
      if (!client) co_return Reply{-1, {}, "no client"};
      http::ClientRequest req;
      req.method = m;
      req.url = "http://127.0.0.1:" + std::to_string(p) + t;
      for (auto& [k, v] : hs) req.headers.add(k, v);
      req.body = std::move(b);
      auto res = co_await client->send(std::move(req));
      if (!res) co_return Reply{-1, {}, res.error().to_string()};
      co_return Reply{res->status, std::move(res->headers), std::move(res->body)};
    }(port, method, std::move(target), std::move(headers), std::move(body)));
  }

  Reply login(std::uint16_t port, const std::string& email, boost::json::object extra = {}) {
    // Written after `extra` is taken over, so these two win over members of the same name in it. A
    // test that needs a wrong password has to build its request itself.
    extra["email"] = email;
    extra["password"] = kPassword;
    return send(port, http::Method::post, "/api/public/v1/auth/login", {{"content-type", "application/json"}},
                hv::json::to_string(boost::json::value(std::move(extra))));
  }
  // An authenticated call of the user API with the session of a login's answer.
  int use_session(const Reply& logged_in) {
    // Answers the bare status. Callers compare it with 401 because the question is whether the
    // session was accepted, not what the route makes of the request.
    return send(user_port, http::Method::get, "/api/user/v1/sites",
                {{"cookie", "hv_session_user=" + logged_in.cookie("hv_session_user")}})
        .status;
  }

  std::int64_t failures(const std::string& email) {
    return count("SELECT count(*) FROM failed_login_attempts WHERE email = $1", pg::make_params(email));
  }

  // The client's view of a passkey challenge answered by the login.
  static Ceremony ceremony(const boost::json::object& challenge_reply) {
    // Built from the options of a login's challenge reply; at() throws when the reply was
    // something else, such as a session.
    return hv::test::ceremony_for(challenge_reply.at("options"), std::string(kOrigin), std::string(kRpId));
  }
  // Gives {"passkey": {"challenge_id": ..., "credential": ...}}, ready to be the `extra` of
  // login(). The id comes from the same reply as the options that were signed, which ties the
  // assertion to its challenge.
  static boost::json::object passkey_answer(const boost::json::object& challenge_reply, boost::json::value assertion) {
    boost::json::object passkey;
    passkey["challenge_id"] = challenge_reply.at("challenge_id");
    passkey["credential"] = std::move(assertion);
    boost::json::object o;
    o["passkey"] = std::move(passkey);
    return o;
  }

  // Goes to the service directly, not over HTTP, since login is what the test is about. The
  // authenticator comes by reference because the same object has to answer the login challenges
  // later. A failed assertion ends this helper but not the calling test.
  void register_passkey(boost::uuids::uuid user, SoftAuthenticator& authn) {
    auto start = run(state.webauthn->start_registration(user, "pk@example.test"));
    ASSERT_TRUE(start) << start.error().to_string();
    const auto c = hv::test::ceremony_for(start->options, std::string(kOrigin), std::string(kRpId));
    auto done = run(state.webauthn->finish_registration(user, start->challenge_id, authn.make_registration(c), "Key"));
    ASSERT_TRUE(done) << done.error().to_string();
  }

  std::vector<http::Server> servers;
  // Number of run() coroutines that have ended; TearDown compares it with servers.size().
  std::size_t stopped = 0;
  unsigned next_client = 0;
  std::uint16_t user_port = 0;
  std::uint16_t admin_port = 0;
};

// The code of the step that contains `t`. Given clock->now(), it follows the fake clock, so
// advancing the clock by 30 seconds gives the next step's code.
std::string code_at(const ::auth::Bytes& secret, hv::TimePoint t) {
  return ::auth::totp::code_at_step(secret, ::auth::totp::time_step(t)).value();
}

// One long conversation in which each part uses what the one before left behind: the password and
// secret from the setup page, then the enrolled secret, then the recovery codes. The clock moves
// once, so the order of the logins decides which codes are still unused.
TEST_F(SecondFactorHttp, SetupPageThenEnrolmentThenTotpAndRecoveryCodeLogins) {
  // The administrator made by the installer completes the first-run setup in a browser.
  const auto admin = add_user({.email = "root@example.test", .admin = true, .must_change_password = true});
  // The row holds a hash, while the plain token is what the URL carries. Cost 4 is the lowest
  // bcrypt accepts and keeps the test quick. The expiry is taken from the fake clock.
  sql("UPDATE users SET first_login_token_bcrypt = $1, first_login_token_expires_at = $2 WHERE id = $3",
      pg::make_params(::auth::bcrypt::hash("first-run-token", 4).value(), clock->now() + 1h, admin));
  const Headers browser = {{"x-forwarded-proto", "https"}, {"accept", "text/html,application/xhtml+xml"}};
  auto page = send(admin_port, http::Method::get, "/setup/first-run-token", browser);
  ASSERT_EQ(page.status, 200) << page.body;
  ASSERT_NE(page.body.find("<form method=\"POST\""), std::string::npos);
  Headers form = browser;
  form.emplace_back("content-type", "application/x-www-form-urlencoded");
  // Form encoding: '+' stands for a space and %21 for '!', so both fields say "Admin Pass 2026!",
  // the password login_admin sends below.
  auto done = send(admin_port, http::Method::post, "/setup/first-run-token", form,
                   "password=Admin+Pass+2026%21&password_confirm=Admin+Pass+2026%21");
  ASSERT_EQ(done.status, 200) << done.body;
  std::smatch m;
  // The secret is read from the otpauth URI inside the page, where HTML turns '&' into "&amp;".
  // Its 32 base32 characters carry 5 bits each, 160 bits or 20 bytes. The match refers into
  // done.body, which therefore has to stay alive and unchanged until m[1] is copied.
  ASSERT_TRUE(std::regex_search(done.body, m, std::regex("secret=([A-Z2-7]{32})&amp;")));
  const auto admin_secret = ::auth::totp::base32_decode(std::string(m[1])).value();

  // The new password alone no longer logs in; with the authenticator's code it does.
  auto login_admin = [&](boost::json::object extra) {
    extra["email"] = "root@example.test";
    extra["password"] = "Admin Pass 2026!";
    return send(admin_port, http::Method::post, "/api/public/v1/auth/login", {{"content-type", "application/json"}},
                hv::json::to_string(boost::json::value(std::move(extra))));
  };
  EXPECT_EQ(login_admin({}).detail(), "MFA challenge failed");
  // The setup form asked for no code, so the current step's code has not been used yet and the
  // clock need not move.
  auto admin_in = login_admin({{"totp_code", code_at(admin_secret, clock->now())}});
  ASSERT_EQ(admin_in.status, 200) << admin_in.body;
  EXPECT_EQ(admin_in.json().at("role").as_string(), "admin");
  EXPECT_EQ(admin_in.json().at("must_change_password").as_bool(), false);
  EXPECT_EQ(admin_in.cookie("hv_session_admin").size(), 43u);

  // A hosting user who must enrol gets an enrolment token, enrols TOTP with it and receives
  // recovery codes.
  add_user({.email = "ann@example.test", .must_enroll_2fa = true});
  // The password is right but the user has no factor yet: the answer is 200 with a status and a
  // token in place of a session.
  auto sent_to_enrol = login(user_port, "ann@example.test");
  ASSERT_EQ(sent_to_enrol.status, 200) << sent_to_enrol.body;
  ASSERT_EQ(sent_to_enrol.json().at("status").as_string(), "enroll_mfa_required");
  const std::string bearer = "Bearer " + std::string(sent_to_enrol.json().at("enrollment_token").as_string());
  auto started = send(user_port, http::Method::post, "/api/public/v1/enroll/totp/start", {{"authorization", bearer}});
  ASSERT_EQ(started.status, 200) << started.body;
  const auto secret =
      ::auth::totp::base32_decode(std::string(started.json().at("secret_base32").as_string())).value();
  // The pieces join to {"code":"123456"}: the raw string ends after the opening quote of the value
  // and the last literal closes quote and object.
  auto verified = send(user_port, http::Method::post, "/api/public/v1/enroll/totp/verify",
                       {{"authorization", bearer}, {"content-type", "application/json"}},
                       R"({"code":")" + code_at(secret, clock->now()) + "\"}");
  ASSERT_EQ(verified.status, 200) << verified.body;
  // json() returns by value, and `codes` below is a reference into the object, so it needs a named
  // copy that lives to the end of the test.
  const auto verified_body = verified.json();
  const auto& codes = verified_body.at("recovery_codes").as_array();
  ASSERT_EQ(codes.size(), 10u);

  // Password and TOTP (the enrolment used this step's code, so the next step's).
  clock->advance(30s);
  auto with_totp = login(user_port, "ann@example.test", {{"totp_code", code_at(secret, clock->now())}});
  ASSERT_EQ(with_totp.status, 200) << with_totp.body;
  EXPECT_EQ(with_totp.json().at("role").as_string(), "user");
  EXPECT_NE(use_session(with_totp), 401);

  // A recovery code in place of the TOTP code, written the way people type it: once.
  std::string typed(codes[3].as_string());
  // "ABCD-EF01-..." becomes "abcdef01...". The cast in the loop below matters because tolower is
  // undefined for negative char values.
  std::erase(typed, '-');
  for (auto& ch : typed) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  auto with_recovery = login(user_port, "ann@example.test", {{"recovery_code", typed}});
  ASSERT_EQ(with_recovery.status, 200) << with_recovery.body;
  EXPECT_NE(use_session(with_recovery), 401);
  // The baseline for the count of 1 expected after the replay.
  EXPECT_EQ(failures("ann@example.test"), 0);

  // The same code as `typed`, but in its printed form with dashes and capitals. Its refusal shows
  // that being used up belongs to the code and not to one way of writing it.
  auto replayed = login(user_port, "ann@example.test", {{"recovery_code", std::string(codes[3].as_string())}});
  EXPECT_EQ(replayed.status, 401) << replayed.body;
  EXPECT_EQ(replayed.detail(), "MFA challenge failed");
  EXPECT_TRUE(replayed.cookies().empty());
  EXPECT_EQ(failures("ann@example.test"), 1);
  // Another user's codes are nobody else's.
  auto foreign = login_admin({{"recovery_code", std::string(codes[4].as_string())}});
  // This code is still unused, so the refusal comes from its owner being someone else. The last
  // login uses the same code with success, which shows that the foreign attempt did not spend it.
  EXPECT_EQ(foreign.status, 401) << foreign.body;
  EXPECT_EQ(foreign.detail(), "MFA challenge failed");
  // The other nine still work.
  EXPECT_EQ(login(user_port, "ann@example.test", {{"recovery_code", std::string(codes[4].as_string())}}).status, 200);
}

TEST_F(SecondFactorHttp, GuessedRecoveryCodesLockTheEmail) {
  const auto user = add_user({.email = "g@example.test"});
  const auto secret = add_totp(user);
  // Well-formed codes that were never issued stand next to plain text, an empty string and a
  // spaced form. The empty one matters: a member that is present but empty still counts as an
  // attempt.
  const std::vector<std::string> guesses = {"0000-0000-0000-0000-0000", "not a code", "", "ABCD-EF01-2345-6789-ABCD",
                                            "ffff ffff ffff ffff ffff"};
  for (const auto& g : guesses) {
    auto r = login(user_port, "g@example.test", {{"recovery_code", g}});
    EXPECT_EQ(r.status, 401) << g << ": " << r.body;
  }
  // One row for each guess, the malformed ones included.
  EXPECT_EQ(failures("g@example.test"), 5);
  // The TOTP code is right, yet the answer is 423 (Locked) and not 200, so a correct factor does
  // not get past the lock.
  EXPECT_EQ(login(user_port, "g@example.test", {{"totp_code", code_now(secret)}}).status, 423);
}

// The user is also marked as having to enrol, so the test shows that a registered passkey meets
// that demand: login asks for an assertion and issues no enrolment token.
TEST_F(SecondFactorHttp, APasskeyUserMustPresentAnAssertion) {
  const auto user = add_user({.email = "pk@example.test", .must_enroll_2fa = true});
  SoftAuthenticator authn;
  register_passkey(user, authn);

  // The password alone: a challenge, no session, nothing counted. A TOTP code the user does
  // not have changes nothing.
  for (auto extra : {boost::json::object{}, boost::json::object{{"totp_code", "123456"}}}) {
    auto first = login(user_port, "pk@example.test", extra);
    ASSERT_EQ(first.status, 200) << first.body;
    EXPECT_TRUE(first.cookies().empty());
    auto body = first.json();
    EXPECT_EQ(body.at("status").as_string(), "passkey_required");
    EXPECT_EQ(body.at("user_id").as_string(), halvenord::ids::to_string(user));
    EXPECT_EQ(body.at("options").at("publicKey").at("rpId").as_string(), kRpId);
    // Looked up by name, the members would not show their order, so the raw text is checked for
    // challenge_id coming first.
    EXPECT_TRUE(first.body.starts_with("{\"challenge_id\":")) << first.body;
  }
  EXPECT_EQ(count("SELECT count(*) FROM sessions WHERE user_id = $1", pg::make_params(user)), 0);
  EXPECT_EQ(failures("pk@example.test"), 0);
  // Has no filter on the user: nobody in the table may have been given an enrolment token.
  EXPECT_EQ(count("SELECT count(*) FROM mfa_factors WHERE kind = 'enrollment_token'"), 0);

  // Bent assertions are refused and counted; each takes its challenge with it.
  struct Case {
    std::string name;
    // Applied after the ceremony is built from a live challenge and before the authenticator
    // answers it, so a case differs from a right answer in one point.
    std::function<void(Ceremony&)> bend;
  };
  for (const auto& c : std::vector<Case>{
           {"tampered signature", [](Ceremony& x) { x.tamper_signature = true; }},
           {"wrong origin", [](Ceremony& x) { x.origin = "https://evil.example.test"; }},
           {"wrong challenge", [](Ceremony& x) { x.challenge[0] ^= 1; }},
       }) {
    auto challenge = login(user_port, "pk@example.test").json();
    auto cer = ceremony(challenge);
    // Flipping the lowest bit with ^= 1 changes the first challenge byte whatever its value, so
    // that case can never match by chance.
    c.bend(cer);
    auto r = login(user_port, "pk@example.test", passkey_answer(challenge, authn.make_assertion(cer)));
    EXPECT_EQ(r.status, 401) << c.name << ": " << r.body;
    EXPECT_EQ(r.detail(), "MFA challenge failed") << c.name;
    EXPECT_TRUE(r.cookies().empty()) << c.name;
  }
  // Three bent answers, three failures. The three password-only logins that fetched the challenges
  // added none.
  EXPECT_EQ(failures("pk@example.test"), 3);

  // The right assertion logs in once; the same answer again is refused.
  auto challenge = login(user_port, "pk@example.test").json();
  // Kept in a constant and copied into each login() call, so the replay sends exactly what was
  // accepted before.
  const auto answer = passkey_answer(challenge, authn.make_assertion(ceremony(challenge)));
  auto in = login(user_port, "pk@example.test", answer);
  ASSERT_EQ(in.status, 200) << in.body;
  EXPECT_NE(use_session(in), 401);
  // The successful login has cleared the three failures counted above.
  EXPECT_EQ(failures("pk@example.test"), 0);
  auto replay = login(user_port, "pk@example.test", answer);
  EXPECT_EQ(replay.status, 401) << replay.body;

  // The password still comes first: a right assertion with a wrong password is no login.
  challenge = login(user_port, "pk@example.test").json();
  // A fresh challenge and a right assertion leave the password as the one thing wrong. login()
  // would overwrite that member, so the body is put together here.
  boost::json::object wrong = passkey_answer(challenge, authn.make_assertion(ceremony(challenge)));
  wrong["email"] = "pk@example.test";
  wrong["password"] = "Wrong-Horse-42";
  auto refused = send(user_port, http::Method::post, "/api/public/v1/auth/login", {{"content-type", "application/json"}},
                      hv::json::to_string(boost::json::value(std::move(wrong))));
  EXPECT_EQ(refused.status, 401);
  // The text differs from "MFA challenge failed", which tells that the password was what got
  // refused.
  EXPECT_EQ(refused.detail(), "invalid credentials");

  // A malformed passkey member is a bad body.
  auto malformed = login(user_port, "pk@example.test", {{"passkey", {{"challenge_id", "nope"}, {"credential", {}}}}});
  // 422 keeps a body of the wrong shape apart from a failed challenge, which is answered 401.
  EXPECT_EQ(malformed.status, 422) << malformed.body;
}

}  // namespace
}  // namespace authtest
