// The suspension gate of the user application, on the real database.
#include "web_support.hpp"

#include "common/json.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace hv::test::web {
namespace {

using http::Method;

class Gate : public WebFixture {
 protected:
  StandInAuth auth;
  void SetUp() override {
    WebFixture::SetUp();
    serve();
  }

  // The fixture's clock as SQL text, shifted by `seconds`.
  std::string at(long long seconds) const {
    const auto t = clock->now() + std::chrono::seconds(seconds);
    return "'" + hv::format_rfc3339(t) + "'::timestamptz";
  }

  // A request of the user's live session, with its CSRF token.
  Reply as(const uuid& user, Method m, const std::string& target) {
    const std::string token(43, 'k');
    return call(user_port(), Call{m, target,
                                  {{"cookie", "hv_session_user=live:" + text(user) + "; hv_csrf=" + token},
                                   {"x-csrf-token", token}},
                                  {}});
  }
};

std::string detail_of(const Reply& r) {
  auto doc = hv::json::parse(r.body);
  if (!doc || !doc->is_object()) return {};
  const auto* d = doc->as_object().if_contains("detail");
  return d && d->is_string() ? std::string(d->as_string()) : std::string();
}

TEST_F(Gate, SuspendedAccountsAreRefusedOutsideTheProfile) {
  struct Case {
    std::string name;
    std::string status;
    std::string until;  // SQL
    std::string detail;  // empty: the request passes
  };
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
      {"other status text", "Suspended", "NULL", ""},
  };
  for (const auto& c : cases) {
    const uuid user = make_user();
    make_account(user, c.status, c.until);
    Reply r = as(user, Method::get, "/api/user/v1/sites");
    if (c.detail.empty()) {
      EXPECT_EQ(r.status, 501) << c.name;  // reached the handler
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
    int status;
  };
  const std::vector<Case> cases{
      {Method::get, "/api/user/v1/me", 501},
      {Method::get, "/api/user/v1/me?x=1", 501},
      {Method::post, "/api/user/v1/me/password", 501},
      {Method::post, "/api/user/v1/me/2fa/disable", 501},
      {Method::get, "/api/user/v1/me/sessions", 501},
      {Method::get, "/api/user/v1/me/activity", 501},
      {Method::get, "/api/user/v1/me/passkeys", 501},
      {Method::get, "/api/public/v1/status", 200},
      {Method::get, "/api/public/v1/csrf", 204},
      // Refused.
      {Method::get, "/api/user/v1/sites?x=1", 403},
      {Method::get, "/api/user/v1/me/ssh-keys", 403},
      {Method::get, "/api/user/v1/me/mail/domains", 403},
      {Method::get, "/api/user/v1/ws/jobs/0f8fad5b-d9cb-469f-a165-70867728950e", 403},
      {Method::post, "/api/public/v1/ws/token", 403},
      {Method::post, "/api/public/v1/auth/login", 403},
      {Method::get, "/api/user/v1/no/such/route", 403},
  };
  for (const auto& c : cases) {
    Reply r = as(user, c.method, c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
  }
  // Logging out works.
  EXPECT_EQ(as(user, Method::post, "/api/public/v1/auth/logout").status, 501);
}

TEST_F(Gate, RequestsTheGateCannotTieToAnAccountPass) {
  const uuid suspended = make_user();
  make_account(suspended, "suspended");
  const uuid no_account = make_user();
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  };
  const std::vector<Case> cases{
      {"no cookie, only a bearer token", {{"authorization", "Bearer pat:" + text(suspended)}}, 401},
      {"unusable session", {{"cookie", "hv_session_user=dead"}}, 401},
      {"empty cookie", {{"cookie", "hv_session_user="}}, 401},
      {"admin cookie on the user listener", {{"cookie", "hv_session_admin=live:" + text(suspended)}}, 401},
      {"user without an account", {{"cookie", "hv_session_user=live:" + text(no_account)}}, 501},
  };
  for (const auto& c : cases) {
    Reply r = call(user_port(), Call{Method::get, "/api/user/v1/sites", c.headers, {}});
    EXPECT_EQ(r.status, c.status) << c.name;
  }
}

TEST_F(Gate, TheAdminListenerHasNoGate) {
  const uuid user = make_user();
  make_account(user, "suspended");
  for (const auto& target : {"/api/admin/v1/accounts", "/api/public/v1/ws/token"}) {
    Reply r = call(admin_port(), Call{Method::get, target, {{"cookie", "hv_session_admin=live:" + text(user)}}, {}});
    EXPECT_NE(r.status, 403) << target;
  }
  Reply r = call(admin_port(), Call{Method::get, "/api/admin/v1/accounts",
                                    {{"cookie", "hv_session_admin=live:" + text(user)}}, {}});
  EXPECT_EQ(r.status, 501);
  // Nor does the deploy webhook on the user listener.
  r = call(user_port(), Call{Method::post, "/sites/0f8fad5b-d9cb-469f-a165-70867728950e/deploy/tok",
                             {{"cookie", "hv_session_user=live:" + text(user)}}, {}});
  EXPECT_EQ(r.status, 401);
}

TEST_F(Gate, ADatabaseFailureIsADbError) {
  const uuid user = make_user();
  make_account(user, "active");
  exec("ALTER TABLE hosting_accounts RENAME TO hosting_accounts_gone");
  Reply r = as(user, Method::get, "/api/user/v1/sites");
  EXPECT_EQ(r.status, 500);
  EXPECT_TRUE(detail_of(r).starts_with("db: ")) << r.body;
  EXPECT_NE(detail_of(r).find("hosting_accounts"), std::string::npos) << r.body;
  // Exempt paths never look.
  r = as(user, Method::get, "/api/user/v1/me");
  EXPECT_EQ(r.status, 501);
}

}  // namespace
}  // namespace hv::test::web
