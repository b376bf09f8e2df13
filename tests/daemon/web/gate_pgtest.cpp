// The suspension gate of the user application, on the real database.
#include "web_support.hpp"

#include "common/json.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace hv::test::web {
namespace {

using http::Method;

// Drives the user listener over a real socket against accounts whose state each test writes first.
// `auth` is a member, so it exists before SetUp() runs and outlives every request of the test.
class Gate : public WebFixture {
 protected:
  StandInAuth auth;
  void SetUp() override {
    WebFixture::SetUp();
    serve();
  }

  // The fixture's clock as SQL text, shifted by `seconds`.
  std::string at(long long seconds) const {
    // Limits are dated from the fixture's clock rather than the database's, so a limit can be put
    // exactly on the present moment. The result brings its own quotes and cast, so a test can
    // append SQL such as an interval to it.
    const auto t = clock->now() + std::chrono::seconds(seconds);
    return "'" + hv::format_rfc3339(t) + "'::timestamptz";
  }

  // A request of the user's live session, with its CSRF token.
  Reply as(const uuid& user, Method m, const std::string& target) {
    // The same 43 characters go into cookie and header, so a POST sent through here gets past the
    // CSRF check and a 403 can be put down to the gate. A short token would be refused even when
    // both copies match.
    const std::string token(43, 'k');
    return call(user_port(), Call{m, target,
                                  {{"cookie", "hv_session_user=live:" + text(user) + "; hv_csrf=" + token},
                                   {"x-csrf-token", token}},
                                  {}});
  }
};

std::string detail_of(const Reply& r) { return problem_detail(r); }

// Whether the gate refused the request (whatever the handler behind it would answer).
bool refused_by_gate(const Reply& r) {
  // The status alone is not enough: a missing CSRF token is a 403 as well, but its detail is "CSRF
  // token missing or invalid", so this returns false for it. The texts must match the daemon's
  // word for word; after a change of wording there, the tests that expect a pass would hold
  // without checking anything.
  const std::string d = problem_detail(r);
  if (r.status == 403)
    return d == "forbidden: account suspended by administrator" ||
           d == "forbidden: account temporarily suspended (resource limit)";
  return r.status == 503 && d == "service unavailable: database unavailable";
}

TEST_F(Gate, SuspendedAccountsAreRefusedOutsideTheProfile) {
  struct Case {
    std::string name;
    std::string status;
    // Spliced into the statement as an expression, not bound as a text value: NULL stands bare and
    // at() supplies its own quotes.
    std::string until;  // SQL
    std::string detail;  // empty: the request passes
  };
  // The rows around at(0) fix the comparison: a limit equal to the present has ended, one a
  // microsecond later still holds. The status outranks the limit, so "suspended and limited" gets
  // the administrator's detail although its limit runs for another 3600 seconds. An account in
  // "provisioning" passes, while "terminating" and "terminated" are refused like a suspended one.
  const std::vector<Case> cases{
      {"active", "active", "NULL", ""},
      {"limited until tomorrow", "active", at(86400), "forbidden: account temporarily suspended (resource limit)"},
      {"limited until one microsecond from now", "active", at(0) + " + interval '1 microsecond'",
       "forbidden: account temporarily suspended (resource limit)"},
      {"limit ends now", "active", at(0), ""},
      {"limit ended", "active", at(-60), ""},
      {"suspended by the administrator", "suspended", "NULL", "forbidden: account suspended by administrator"},
      {"suspended, old limit", "suspended", at(-3600), "forbidden: account suspended by administrator"},
      {"suspended and limited", "suspended", at(3600), "forbidden: account suspended by administrator"},
      {"being deleted", "terminating", "NULL", "forbidden: account suspended by administrator"},
      {"deleted", "terminated", "NULL", "forbidden: account suspended by administrator"},
      {"still being set up", "provisioning", "NULL", ""},
  };
  for (const auto& c : cases) {
    // A fresh user per row, so no row inherits the account state of the one before it.
    const uuid user = make_user();
    make_account(user, c.status, c.until);
    Reply r = as(user, Method::get, "/api/user/v1/sites");
    if (c.detail.empty()) {
      // Only the gate's own refusal is ruled out here; what the sites handler answers behind it is
      // not this test's concern.
      EXPECT_FALSE(refused_by_gate(r)) << c.name << ": " << r.body;
    } else {
      EXPECT_EQ(r.status, 403) << c.name;
      EXPECT_EQ(detail_of(r), c.detail) << c.name;
      EXPECT_EQ(r.header("content-type"), "application/problem+json");
    }
  }
}

TEST_F(Gate, ProfileAndPublicBasicsStayOpenToASuspendedUser) {
  const uuid user = make_user();
  make_account(user, "suspended");
  struct Case {
    Method method;
    std::string target;
    bool refused;
  };
  // The open paths are no plain prefix match: "/me" and "/me/sessions" pass, "/me/ssh-keys" and
  // "/me/mail/domains" do not. The query plays no part, as the "?x=1" rows show on either side.
  // The last row is refused rather than answered 404, so a suspended user gets the gate's answer
  // even where no route exists.
  const std::vector<Case> cases{
      {Method::get, "/api/user/v1/me", false},
      {Method::get, "/api/user/v1/me?x=1", false},
      {Method::post, "/api/user/v1/me/password", false},
      {Method::post, "/api/user/v1/me/2fa/disable", false},
      {Method::get, "/api/user/v1/me/sessions", false},
      {Method::get, "/api/user/v1/me/activity", false},
      {Method::get, "/api/user/v1/me/passkeys", false},
      {Method::post, "/api/public/v1/auth/logout", false},
      {Method::get, "/api/public/v1/status", false},
      {Method::get, "/api/public/v1/csrf", false},
      {Method::get, "/api/user/v1/sites?x=1", true},
      {Method::get, "/api/user/v1/me/ssh-keys", true},
      {Method::get, "/api/user/v1/me/mail/domains", true},
      {Method::get, "/api/user/v1/ws/jobs/0f8fad5b-d9cb-469f-a165-70867728950e", true},
      {Method::post, "/api/public/v1/ws/token", true},
      {Method::post, "/api/public/v1/auth/login", true},
      {Method::get, "/api/user/v1/no/such/route", true},
  };
  for (const auto& c : cases) {
    Reply r = as(user, c.method, c.target);
    EXPECT_EQ(refused_by_gate(r), c.refused) << c.target << ": " << r.status << " " << r.body;
  }
  // "Not refused by the gate" would also hold for a broken handler, so two of the open paths are
  // checked for their real answers.
  EXPECT_EQ(as(user, Method::get, "/api/public/v1/status").status, 200);
  EXPECT_EQ(as(user, Method::get, "/api/public/v1/csrf").status, 204);
}

TEST_F(Gate, RequestsTheGateCannotTieToAnAccountPass) {
  // This account is suspended so that the admin cookie row proves something: if the user listener
  // accepted that cookie, the gate would find the suspension and refuse.
  const uuid suspended = make_user();
  make_account(suspended, "suspended");
  const uuid no_account = make_user();
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  const std::vector<Case> cases{
      {"unusable session", {{"cookie", "hv_session_user=dead"}}},
      {"empty cookie", {{"cookie", "hv_session_user="}}},
      {"admin cookie on the user listener", {{"cookie", "hv_session_admin=live:" + text(suspended)}}},
      {"user without an account", {{"cookie", "hv_session_user=live:" + text(no_account)}}},
  };
  for (const auto& c : cases) {
    Reply r = call(user_port(), Call{Method::get, "/api/user/v1/sites", c.headers, {}});
    EXPECT_FALSE(refused_by_gate(r)) << c.name;
    // The handler's own authentication answers for all but the last.
    if (c.name != "user without an account") EXPECT_EQ(r.status, 401) << c.name;
  }
}

TEST_F(Gate, TokenCallersOfASuspendedAccountAreRefusedToo) {
  const uuid user = make_user();
  make_account(user, "suspended");
  // No cookie is sent, so the bearer value is all the gate has to find the account by.
  const Call sites{Method::get, "/api/user/v1/sites", {{"authorization", "Bearer pat:" + text(user) + ":sites.read"}}, {}};
  Reply r = call(user_port(), sites);
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(detail_of(r), "forbidden: account suspended by administrator");
  // Copied from the refused call with only the target changed, so the different outcome is due to
  // the path and not to the credential.
  Call tokens = sites;
  tokens.target = "/api/user/v1/me/api-tokens";
  EXPECT_FALSE(refused_by_gate(call(user_port(), tokens)));
  // An unusable credential passes the gate; the handler refuses it.
  r = call(user_port(), Call{Method::get, "/api/user/v1/sites", {{"authorization", "Bearer nothing"}}, {}});
  EXPECT_FALSE(refused_by_gate(r));
  EXPECT_EQ(r.status, 401);
}

TEST_F(Gate, ARequestThatPassesTheGateIsAuthenticatedOnce) {
  const uuid user = make_user();
  make_account(user, "active");
  // Cleared right before the request, so that the count below covers this one request.
  reset_seen();
  Reply r = as(user, Method::get, "/api/user/v1/sites");
  EXPECT_FALSE(refused_by_gate(r)) << r.body;
  EXPECT_NE(r.status, 401) << r.body;  // the handler knows its caller
  // One entry means the gate and the handler share a single authentication; a second lookup by the
  // handler would make it two.
  EXPECT_EQ(seen().size(), 1u);
}

TEST_F(Gate, TheAdminListenerHasNoGate) {
  const uuid user = make_user();
  make_account(user, "suspended");
  for (const auto& target : {"/api/admin/v1/accounts", "/api/public/v1/status"}) {
    // The user is suspended and the session live, so a gate on this listener would have all it
    // needs to refuse.
    Reply r = call(admin_port(), Call{Method::get, target, {{"cookie", "hv_session_admin=live:" + text(user)}}, {}});
    EXPECT_FALSE(refused_by_gate(r)) << target;
  }
  // Nor does the deploy webhook on the user listener.
  Reply r = call(user_port(), Call{Method::post, "/sites/0f8fad5b-d9cb-469f-a165-70867728950e/deploy/tok",
                                   {{"cookie", "hv_session_user=live:" + text(user)}}, {}});
  EXPECT_FALSE(refused_by_gate(r));
}

// A database failure of the gate is answered 503 with "retry-after" and a detail that names no
// table; the server's own text is in the log line of the failed response only.
TEST_F(Gate, ADatabaseFailureIsAnsweredUnavailableAndLogged) {
  const uuid user = make_user();
  make_account(user, "active");
  // Renaming the table makes the gate's query fail while the database itself stays reachable.
  // PostgreSQL's error then names the missing table, which is the word looked for in the body and
  // in the log below.
  exec("ALTER TABLE hosting_accounts RENAME TO hosting_accounts_gone");
  // The capture spans the one failing request and ends before the first expectation.
  testing::internal::CaptureStdout();
  Reply r = as(user, Method::get, "/api/user/v1/sites");
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(problem_slug(r), "service-unavailable");
  EXPECT_EQ(detail_of(r), "service unavailable: database unavailable");
  EXPECT_EQ(r.header("retry-after"), "5");
  EXPECT_EQ(r.body.find("hosting_accounts"), std::string::npos) << r.body;
  bool logged = false;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    // Captured output may hold more than log records; lines that do not start as a JSON object, or
    // do not parse as one, are passed over.
    if (!line.starts_with("{")) continue;
    boost::system::error_code ec;
    auto v = boost::json::parse(line, ec);
    if (ec) continue;
    const auto& fields = v.as_object().at("fields").as_object();
    if (fields.at("message").as_string() != "response failed") continue;
    const auto* error = fields.if_contains("error");
    // The order matters: the key may be absent (a null pointer), and as_string() throws on a value
    // of another kind.
    logged = error != nullptr && error->is_string() &&
             std::string_view(error->as_string()).find("hosting_accounts") != std::string_view::npos;
  }
  EXPECT_TRUE(logged) << out;
  // Exempt paths never look.
  EXPECT_FALSE(refused_by_gate(as(user, Method::get, "/api/public/v1/status")));
  EXPECT_EQ(as(user, Method::get, "/api/public/v1/status").status, 200);
}

}  // namespace
}  // namespace hv::test::web
