// The setup page and the enrolment routes over HTTP on loopback, the way a browser and a
// scripted client use them.
#include "fixture.hpp"

#include "auth/bcrypt.hpp"
#include "auth/password.hpp"
#include "daemon/ids.hpp"
#include "auth/recovery_codes.hpp"
#include "auth/totp.hpp"
#include "common/json.hpp"
#include "daemon/auth/enrollment.hpp"
#include "daemon/auth/recovery.hpp"
#include "daemon/auth/totp.hpp"
#include "daemon/routes/public/enroll.hpp"
#include "daemon/routes/setup.hpp"
#include "http/client.hpp"
#include "http/router.hpp"
#include "http/server.hpp"

#include <boost/asio/co_spawn.hpp>

#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace auth2test {
namespace {

using namespace std::chrono_literals;
namespace totp = halvenord::auth::totp;
namespace enrollment = halvenord::auth::enrollment;
namespace recovery = halvenord::auth::recovery_codes;
namespace setup = halvenord::routes::setup;
namespace enroll = halvenord::routes::public_::enroll;

// The result of one request. Status -1 means the exchange itself failed, with the error text in
// the body, and 0 means no client could be made; neither can be mistaken for an HTTP status.
struct Reply {
  int status = 0;
  http::Headers headers;
  std::string body;
  // An absent header and an empty one both give an empty string.
  std::string header(std::string_view name) const {
    auto v = headers.get(name);
    return v ? std::string(*v) : std::string();
  }
  // When the body is not a JSON object with a detail member, the result is a marker holding the
  // whole body, so a failed comparison shows what the server really sent.
  std::string detail() const {
    auto v = hv::json::parse(body);
    if (!v || !v->is_object() || !v->as_object().contains("detail")) return "<no detail: " + body + ">";
    return std::string(v->as_object().at("detail").as_string());
  }
  // Needs a body that parses, so tests assert the status first.
  boost::json::value json() const { return hv::json::parse(body).value(); }
};

// Runs the server and the client on the fixture's single io_context. While run drives a request,
// the server's coroutines advance on the same loop, so the tests need no second thread and no
// locking around the database or clock.
class HttpFixture : public Auth2Fixture {
 public:
  void SetUp() override {
    Auth2Fixture::SetUp();
    http::Router r = setup::router(state);
    r.post("/api/public/v1/enroll/totp/start", enroll::totp_start(state));
    r.post("/api/public/v1/enroll/totp/verify", enroll::totp_verify(state));
    // Port 0 lets the system pick a free port, so parallel runs do not collide; the chosen one is
    // read back below for building URLs.
    auto s = http::Server::bind(ioc.get_executor(), asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0),
                                r.handler());
    ASSERT_TRUE(s.has_value()) << s.error().to_string();
    server.emplace(std::move(*s));
    port = server->port();
    // The handler sets the flag however the server's coroutine ends, by error, exception or normal
    // return. It captures this, so TearDown has to see the flag before the fixture goes away.
    asio::co_spawn(ioc, server->run(), [this](std::exception_ptr, hv::Result<void, http::IoError>) { stopped = true; });
  }
  void TearDown() override {
    // The server is still empty if SetUp returned early at a failed assertion.
    if (server) server->stop();
    // The deadline uses the steady clock because the fake one moves only when a test advances it.
    // The loop runs in slices of 20 ms, so the flag and the deadline are both checked again soon
    // after each handler.
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!stopped && std::chrono::steady_clock::now() < until) ioc.run_one_for(20ms);
    // Clears the stopped state that an io_context enters when it runs out of work, without which
    // it would refuse to run further handlers.
    ioc.restart();
  }

  // Makes a new client for each request, so nothing such as an open connection carries over from
  // one call to the next. As in sql, all inputs are passed by value into the coroutine.
  Reply send(http::Method method, std::string path, std::vector<std::pair<std::string, std::string>> headers = {},
             std::string body = {}) {
    return run([](std::uint16_t p, http::Method m, std::string target,
                  std::vector<std::pair<std::string, std::string>> hs, std::string b) -> asio::awaitable<Reply> {
      auto client = http::Client::make();
      if (!client) co_return Reply{};
      http::ClientRequest req;
      req.method = m;
      req.url = "http://127.0.0.1:" + std::to_string(p) + target;
      for (auto& [k, v] : hs) req.headers.add(k, v);
      req.body = std::move(b);
      auto res = co_await client->send(std::move(req));
      if (!res) co_return Reply{-1, {}, res.error().to_string()};
      co_return Reply{res->status, std::move(res->headers), std::move(res->body)};
    }(port, method, std::move(path), std::move(headers), std::move(body)));
  }

  // A pending first-run setup with `token`, expiring `ttl` from the fake clock's now.
  boost::uuids::uuid pending_admin(const std::string& email, const std::string& token,
                                   std::chrono::seconds ttl = 3600s) {
    const auto id = add_user(email, true);
    // Only the bcrypt hash of the token is stored; the test keeps the clear text for the URL. Cost
    // 4 is the lowest that bcrypt allows and keeps the hashing quick. The expiry is counted from
    // the fake clock, so a test can pass it by advancing that clock instead of waiting.
    sql("UPDATE users SET first_login_token_bcrypt = $1, first_login_token_expires_at = $2, "
        "must_change_password = true WHERE id = $3",
        pg::make_params(::auth::bcrypt::hash(token, 4).value(), clock->now() + ttl, id));
    return id;
  }

  std::optional<http::Server> server;
  std::uint16_t port = 0;
  bool stopped = false;
};

using Headers = std::vector<std::pair<std::string, std::string>>;
// The connection is plain HTTP, so the forwarded header is what tells the routes that the outer
// request was HTTPS; without it they answer 426. The accept value does not name application/json,
// which leads to the HTML page.
const Headers kBrowser = {{"x-forwarded-proto", "https"}, {"accept", "text/html,application/xhtml+xml"}};
Headers form_headers() {
  Headers h = kBrowser;
  h.emplace_back("content-type", "application/x-www-form-urlencoded");
  return h;
}

class SetupPageTest : public HttpFixture {};

TEST_F(SetupPageTest, BrowserGetsThePageThenCompletesTheSetupOnce) {
  const auto id = pending_admin("root@example.test", "setup-token-1");
  // The stored hashes are salted, so a row cannot be found by hashing the token again and
  // comparing for equality. A second pending row shows that the right one is picked among several
  // and that completing one setup leaves the other alone.
  pending_admin("second@example.test", "setup-token-2");  // another pending row

  auto page = send(http::Method::get, "/setup/setup-token-1", kBrowser);
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.header("content-security-policy"), setup::kPageCsp);
  EXPECT_TRUE(page.body.starts_with("<!doctype html>\n<html lang=\"en\">"));
  // An empty action posts back to the page's own address, which keeps the token in the path.
  EXPECT_NE(page.body.find("<form method=\"POST\" action=\"\">"), std::string::npos);
  EXPECT_TRUE(page.body.ends_with("</html>"));

  // The form as a browser encodes it ("+" for spaces, %XX escapes).
  const std::string new_password = "Fresh Start 2026!";
  const std::string encoded = "Fresh+Start+2026%21";
  auto done = send(http::Method::post, "/setup/setup-token-1", form_headers(),
                   "password=" + encoded + "&password_confirm=" + encoded);
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(done.header("content-security-policy"), setup::kPageCsp);
  EXPECT_NE(done.body.find("<h1>Setup complete</h1>"), std::string::npos);
  // The otpauth URL's "&" is escaped in the page.
  std::smatch m;
  // Base32 carries 5 bits per character, so 32 characters stand for a 20-byte secret.
  ASSERT_TRUE(std::regex_search(done.body, m, std::regex("secret=([A-Z2-7]{32})&amp;issuer=Halvenore")));
  const std::string secret_b32 = m[1];

  auto row = sql("SELECT password_hash, must_change_password, must_enroll_2fa, first_login_token_bcrypt "
                 "FROM users WHERE id = $1",
                 pg::make_params(id));
  ASSERT_EQ(row.size(), 1u);
  // Verifies against the decoded text, so it fails if the route had hashed the raw form value with
  // its plus signs and %21.
  EXPECT_TRUE(::auth::password::verify(new_password, row[0].get<std::string>("password_hash").value()).value());
  EXPECT_FALSE(row[0].get<bool>("must_change_password").value());
  EXPECT_FALSE(row[0].get<bool>("must_enroll_2fa").value());
  // The column is NULL after completion, so no hash is left for the token to match.
  EXPECT_FALSE(row[0].get<std::optional<std::string>>("first_login_token_bcrypt").value());
  // Counting over the whole table is exact because the database is new for this test.
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action = 'auth.first_login_setup_complete'"), 1);

  // The shown secret is the stored factor's.
  auto secret = ::auth::totp::base32_decode(secret_b32).value();
  // The code and the service both take their time from the fake clock, so a slow run cannot push
  // the code into a later step.
  auto code = ::auth::totp::code_at_step(secret, step_now()).value();
  EXPECT_TRUE(run(totp::verify(totp::TotpService::from_state(state), id, code)));

  // Single use: the same token now answers "invalid token", GET and POST.
  auto again = send(http::Method::get, "/setup/setup-token-1", kBrowser);
  EXPECT_EQ(again.status, 403);
  EXPECT_EQ(again.detail(), "forbidden: invalid token");
  // The new password is long enough and matches its confirmation, because those checks come before
  // the token check and would otherwise answer 422 instead of 403.
  auto repost = send(http::Method::post, "/setup/setup-token-1", form_headers(),
                     "password=Another-Pass-99&password_confirm=Another-Pass-99");
  EXPECT_EQ(repost.status, 403) << repost.body;

  // The other pending row's token still works, whichever row the database returns first.
  auto other = send(http::Method::get, "/setup/setup-token-2", kBrowser);
  EXPECT_EQ(other.status, 200) << other.body;
}

TEST_F(SetupPageTest, ScriptedClientGetsJson) {
  const auto id = pending_admin("json@example.test", "tok-json");
  // Naming application/json is enough to get JSON, even with text/html listed first.
  Headers h = {{"x-forwarded-proto", "https"}, {"accept", "text/html, application/json"}};
  auto got = send(http::Method::get, "/setup/tok-json", h);
  ASSERT_EQ(got.status, 200) << got.body;
  // Compares the exact text, so the member order and the lack of spaces are part of what is
  // tested.
  EXPECT_EQ(got.body, "{\"user_id\":\"" + halvenord::ids::to_string(id) + "\",\"email\":\"json@example.test\"}");

  h.emplace_back("content-type", "application/json; charset=utf-8");
  // A JSON client sends the password and its confirmation as a two-element array, not as named
  // fields. The charset parameter on the content type must not stop the body from being read as
  // JSON.
  auto done = send(http::Method::post, "/setup/tok-json", h, R"(["Json-Pass-2026x","Json-Pass-2026x"])");
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_TRUE(done.body.starts_with("{\"user_id\":\"" + halvenord::ids::to_string(id) + "\",\"totp_secret_base32\":\""))
      << done.body;
  auto v = done.json().as_object();
  EXPECT_EQ(v.at("user_id").as_string(), halvenord::ids::to_string(id));
  EXPECT_EQ(v.at("totp_secret_base32").as_string().size(), 32u);
  // The at sign of the account is percent-encoded in the label, while the colon after the issuer
  // stays literal.
  EXPECT_TRUE(std::string(v.at("otpauth_url").as_string()).starts_with("otpauth://totp/Halvenore:json%40example.test?"));
}

// Runs one table of bad requests against a single pending row, then checks that the row is still
// pending and that no factor was stored. The cases share the row, so each one must leave it
// untouched for the next.
TEST_F(SetupPageTest, Refusals) {
  pending_admin("ref@example.test", "good-token");
  struct Case {
    std::string name;
    http::Method method;
    std::string path;
    Headers headers;
    std::string body;
    int status;
    std::string detail;
  };
  // A token this long gets the same status and detail as a wrong one, so the reply does not tell
  // the two apart.
  const std::string long_token(129, 'a');
  const std::string ok_form = "password=Strong-Pass-2026&password_confirm=Strong-Pass-2026";
  // The cases also fix the order of checks. The first three have a valid token yet get 426, so the
  // protocol comes before the token. The mismatch case is also too short and has a bad token, yet
  // the reply names the mismatch. The short password has 11 characters, one below the minimum, and
  // again gets 422 despite its bad token. The policy case has the required 12 characters and is
  // still refused.
  for (const auto& c : std::vector<Case>{
           {"no forwarded proto", http::Method::get, "/setup/good-token", {}, "", 426, ""},
           {"HTTPS upper case", http::Method::get, "/setup/good-token", {{"x-forwarded-proto", "HTTPS"}}, "", 426, ""},
           {"http", http::Method::post, "/setup/good-token", {{"x-forwarded-proto", "http"}}, ok_form, 426, ""},
           {"wrong token", http::Method::get, "/setup/bad-token", kBrowser, "", 403, "forbidden: invalid token"},
           {"129-byte token", http::Method::get, "/setup/" + long_token, kBrowser, "", 403, "forbidden: invalid token"},
           {"mismatch first", http::Method::post, "/setup/bad-token", form_headers(),
            "password=short&password_confirm=other", 422, ""},
           {"short password", http::Method::post, "/setup/bad-token", form_headers(),
            "password=short1234ab&password_confirm=short1234ab", 422, ""},
           {"missing field", http::Method::post, "/setup/good-token", form_headers(), "password=Strong-Pass-2026", 422,
            ""},
           {"duplicate field", http::Method::post, "/setup/good-token", form_headers(), ok_form + "&password=x", 422,
            ""},
           {"policy", http::Method::post, "/setup/good-token", form_headers(),
            "password=aaaaaaaaaaaa&password_confirm=aaaaaaaaaaaa", 422, ""},
       }) {
    auto r = send(c.method, c.path, c.headers, c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    // An empty detail in the table means that only the status is compared.
    if (!c.detail.empty()) EXPECT_EQ(r.detail(), c.detail) << c.name;
    // These two extra checks are chosen by case name, so a renamed case needs the same change
    // here.
    if (c.name == "mismatch first") EXPECT_NE(r.body.find("passwords do not match"), std::string::npos) << r.body;
    if (c.name == "short password")
      EXPECT_NE(r.body.find("password must be at least 12 characters"), std::string::npos) << r.body;
  }
  // Nothing was completed by any of them.
  EXPECT_EQ(count("SELECT COUNT(*) FROM users WHERE first_login_token_bcrypt IS NOT NULL"), 1);
  // No factor row means that none of the refused posts left a half-finished enrolment behind.
  EXPECT_EQ(count("SELECT COUNT(*) FROM mfa_factors"), 0);
}

TEST_F(SetupPageTest, ExpiredToken) {
  pending_admin("old@example.test", "old-token", 60s);
  // The token expires at 60 seconds and the clock moves 61, one second past the limit.
  clock->advance(61s);
  // With only an expired row pending, even a wrong token gets 410 and the hint about resetting,
  // whereas a wrong token beside a live row gets 403.
  for (const std::string token : {"old-token", "wrong-token"}) {
    auto r = send(http::Method::get, "/setup/" + token, kBrowser);
    EXPECT_EQ(r.status, 410) << token << ": " << r.body;
    EXPECT_NE(r.body.find("halvenore-installer reset-token"), std::string::npos) << r.body;
  }
}

TEST(SetupEscape, FiveCharacters) {
  // Covers both quote characters, the angle brackets and the ampersand in one string. An ampersand
  // from the input must be escaped once, without touching those that the other replacements add,
  // and the multi-byte letter passes through unchanged.
  EXPECT_EQ(setup::escape_html(R"(<a href="x">'&'</a> é)"),
            "&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt; é");
}

// Builds the two header sets of the enrolment routes: start is sent without a body and needs only
// the credential, while verify also has to declare its JSON.
class EnrollRoutesTest : public HttpFixture {
 public:
  Headers bearer(const std::string& token) { return {{"authorization", "Bearer " + token}}; }
  Headers bearer_json(const std::string& token) {
    return {{"authorization", "Bearer " + token}, {"content-type", "application/json"}};
  }
};

// Follows an enrolment from issue through two starts and a failed verify to success, checking that
// only the last secret counts and that the token survives until the verify that succeeds.
TEST_F(EnrollRoutesTest, StartTwiceThenVerifyWithTheSecondSecret) {
  const auto user = add_user("new@example.test", true);
  const auto token = run(enrollment::issue(*pool, user)).value();

  auto first = send(http::Method::post, "/api/public/v1/enroll/totp/start", bearer(token));
  ASSERT_EQ(first.status, 200) << first.body;
  // Starting again with the same token is allowed, since start does not spend it, and it replaces
  // the secret handed out before.
  auto second = send(http::Method::post, "/api/public/v1/enroll/totp/start", bearer(token));
  ASSERT_EQ(second.status, 200) << second.body;
  const auto old_secret =
      ::auth::totp::base32_decode(std::string(first.json().as_object().at("secret_base32").as_string())).value();
  const auto new_secret =
      ::auth::totp::base32_decode(std::string(second.json().as_object().at("secret_base32").as_string())).value();
  EXPECT_TRUE(second.body.starts_with("{\"otpauth_url\":\"otpauth://totp/Halvenore:new%40example.test?secret="));

  // Read once so that both codes belong to the same step and differ only in the secret they come
  // from.
  const auto t = step_now();
  auto stale = send(http::Method::post, "/api/public/v1/enroll/totp/verify", bearer_json(token),
                    R"({"code":")" + ::auth::totp::code_at_step(old_secret, t).value() + "\"}");
  // The failed attempt does not spend the token, as the next request succeeds with it.
  EXPECT_EQ(stale.status, 401) << stale.body;
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action = 'auth.enroll.verified'"), 0);

  auto ok = send(http::Method::post, "/api/public/v1/enroll/totp/verify", bearer_json(token),
                 R"({"code":")" + ::auth::totp::code_at_step(new_secret, t).value() + "\"}");
  ASSERT_EQ(ok.status, 200) << ok.body;
  // Kept in a local because the codes below are a reference into it; referring into the temporary
  // from json() would leave them dangling.
  auto body = ok.json().as_object();
  EXPECT_TRUE(body.at("ok").as_bool());
  const auto& codes = body.at("recovery_codes").as_array();
  ASSERT_EQ(codes.size(), 10u);
  for (const auto& c : codes)
    EXPECT_TRUE(std::regex_match(std::string(c.as_string()), std::regex("[0-9A-F]{4}(-[0-9A-F]{4}){4}")));
  EXPECT_EQ(count("SELECT COUNT(*) FROM users WHERE id = $1 AND must_enroll_2fa", pg::make_params(user)), 0);
  // Counts rows whether consumed or not, so it shows that no enrolment token row is left for the
  // user.
  EXPECT_EQ(count("SELECT COUNT(*) FROM mfa_factors WHERE user_id = $1 AND kind = 'enrollment_token'",
                  pg::make_params(user)),
            0);
  // Each start writes its own record, while the stale verify wrote none of the success kind.
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action = 'auth.enroll.started'"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action = 'auth.enroll.verified'"), 1);

  // A handed-out recovery code redeems once.
  const std::string code0(codes[0].as_string());
  // The first call spends the code, so the order of these two lines matters.
  EXPECT_TRUE(run(recovery::redeem(*pool, clock, user, code0)));
  EXPECT_FALSE(run(recovery::redeem(*pool, clock, user, code0)));

  // The token is gone: both routes refuse it.
  auto after = send(http::Method::post, "/api/public/v1/enroll/totp/start", bearer(token));
  EXPECT_EQ(after.status, 403) << after.body;
  EXPECT_EQ(after.detail(), "must enroll MFA");
}

TEST_F(EnrollRoutesTest, TheCodesAreHandedOutWhenTheLastAuditRecordFails) {
  // By the final audit record the token is spent and the codes are stored: answering an
  // error then would lose the only copy of the codes the user will ever see.
  sql("CREATE FUNCTION refuse_verified() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
      "IF NEW.action = 'auth.enroll.verified' THEN RAISE EXCEPTION 'audit refused'; END IF; RETURN NEW; END $$");
  // An exception in a BEFORE INSERT trigger aborts the insert. Records with another action are
  // returned unchanged, so the start below can still write its own. The trigger exists only in
  // this test's database.
  sql("CREATE TRIGGER refuse_verified BEFORE INSERT ON audit_log FOR EACH ROW EXECUTE FUNCTION refuse_verified()");
  const auto user = add_user("audit@example.test", true);
  const auto token = run(enrollment::issue(*pool, user)).value();
  auto start = send(http::Method::post, "/api/public/v1/enroll/totp/start", bearer(token));
  ASSERT_EQ(start.status, 200) << start.body;
  const auto secret =
      ::auth::totp::base32_decode(std::string(start.json().as_object().at("secret_base32").as_string())).value();

  auto ok = send(http::Method::post, "/api/public/v1/enroll/totp/verify", bearer_json(token),
                 R"({"code":")" + ::auth::totp::code_at_step(secret, step_now()).value() + "\"}");
  ASSERT_EQ(ok.status, 200) << ok.body;
  const auto body = ok.json().as_object();
  const auto& codes = body.at("recovery_codes").as_array();
  ASSERT_EQ(codes.size(), 10u);
  // Redeeming a code shows that the codes were really stored and not just printed in the reply.
  EXPECT_TRUE(run(recovery::redeem(*pool, clock, user, std::string(codes[0].as_string()))));
  // Zero here proves that the trigger did refuse the record, so the 200 above was given in spite
  // of it.
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action = 'auth.enroll.verified'"), 0);
}

// Uses one token through several refusals and then checks that it is still unspent. The order
// matters: the first verify must run before any start, and the later cases need the factor which
// that start creates.
TEST_F(EnrollRoutesTest, Refusals) {
  const auto user = add_user("ref@example.test", true);
  const auto token = run(enrollment::issue(*pool, user)).value();

  // Verify before start: no factor.
  auto no_factor =
      send(http::Method::post, "/api/public/v1/enroll/totp/verify", bearer_json(token), R"({"code":"123456"})");
  EXPECT_EQ(no_factor.status, 500) << no_factor.body;
  EXPECT_NE(no_factor.body.find("totp verify: session expired or invalid"), std::string::npos) << no_factor.body;

  // Once this succeeds a factor exists, so the next refusal comes from the type of the code and
  // not from a missing factor.
  ASSERT_EQ(send(http::Method::post, "/api/public/v1/enroll/totp/start", bearer(token)).status, 200);
  // A code given as a number is refused by the body reader; nothing consumed.
  auto number = send(http::Method::post, "/api/public/v1/enroll/totp/verify", bearer_json(token), R"({"code":123456})");
  EXPECT_EQ(number.status, 422) << number.body;
  // Without a credential, or with another kind of token.
  auto none = send(http::Method::post, "/api/public/v1/enroll/totp/start");
  EXPECT_EQ(none.status, 403);
  // Swaps the first ten characters for another prefix and keeps the rest, giving a bearer value
  // that is well formed but of the wrong kind.
  auto pat = send(http::Method::post, "/api/public/v1/enroll/totp/start", bearer("hv_pat_" + token.substr(10)));
  EXPECT_EQ(pat.status, 403);
  // One unconsumed row shows that neither the failed verifies nor the refused starts spent the
  // token.
  EXPECT_EQ(count("SELECT COUNT(*) FROM mfa_factors WHERE user_id = $1 AND kind = 'enrollment_token' "
                  "AND consumed_at IS NULL",
                  pg::make_params(user)),
            1);

  // A colon in the e-mail cannot go into the URI.
  const auto colon = add_user("a:b@example.test", true);
  // Issuing works for this address; the failure comes only at start, where the label uses a colon
  // to separate issuer from account, so a second one would make it ambiguous.
  const auto colon_token = run(enrollment::issue(*pool, colon)).value();
  auto bad = send(http::Method::post, "/api/public/v1/enroll/totp/start", bearer(colon_token));
  EXPECT_EQ(bad.status, 500);
  // Matches only the leading part of the message, which shows the layers the error passed through,
  // and leaves the wording after it open.
  EXPECT_NE(bad.body.find("totp enroll: internal: totp ctor: "), std::string::npos) << bad.body;
}

}  // namespace
}  // namespace auth2test
