// The request frame of the administrative routes: who may call them, and in which order the
// caller, the path, the body and the scope are judged.
#include "admin_fixture.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace admintest {
namespace {

using http::Method;

// Holds all nine members a package body needs, so a row that sends it can be refused only for its
// caller, scope, content type or CSRF header. Each row that sends it expects a refusal, which is
// why the name "basic" must be missing from the table at the end.
constexpr std::string_view good_package =
    R"({"name":"basic","disk_bytes":1000,"inode_count":100,"cpu_shares":100,"memory_max_bytes":1000,)"
    R"("max_sites":1,"max_dbs":0,"allowed_php_versions":["8.3"],"backup_schedule":"daily"})";

class FrameTest : public AdminFixture {};

// Most refused rows put two faults in one request, and the reply shows which was judged first.
// With no credentials, the body "{" gives 401 and not 400. With a token lacking the scope, the
// same body gives 400 and not 403. Only a well-formed body gets that token as far as the 403.
TEST_F(FrameTest, CallerPathBodyAndScopeAreJudgedInThatOrder) {
  const As root = admin();
  const uuid other_admin = add_user("other@example.test", "admin");
  const uuid hosting = add_user("host@example.test", "hosting_user");
  // The role is admin, so the locked status is the only ground for refusing this user's session.
  const uuid locked = add_user("locked@example.test", "admin", "locked");
  // Belongs to an active administrator, so it passes the caller check. Its one scope is not what
  // the package and user routes below ask for, so it fails at the scope and no earlier.
  const As no_scope = token(admin_id, {"sites.read"});
  // Lists the very scopes that the refused routes name, packages.write and users.read. The 403 in
  // its rows therefore shows that a scope written in the token's row is not enough by itself.
  const As packages_token = token(admin_id, {"accounts.write", "packages.write", "users.read"});

  struct Case {
    std::string name;
    // Called inside the loop, so a session made by a row comes into being when that row runs, not
    // while the table is built.
    std::function<As()> who;
    Method method;
    std::string target;
    std::string body;
    std::optional<std::string> content_type;
    int status;
    // Compared as a prefix. For a problem the text is the slug, one space and the detail:
    // "scope-denied" and "scope denied: users.read" make "scope-denied scope denied: users.read".
    // Empty means that only the status is checked.
    std::string says;  // the plain text's beginning, or the problem's slug and detail
  };
  const std::string json = "application/json";
  // The rows share one database, so the two that create a package use different names, "vendor"
  // and "arrayed". In the width row, cpu_shares is 2147483648, one more than a signed 32-bit
  // integer can hold.
  const std::vector<Case> cases = {
      {"no credentials and a malformed body", [] { return nobody(); }, Method::post, "/packages", "{", json, 401,
       "unauthenticated"},
      {"no credentials and a malformed path id", [] { return nobody(); }, Method::patch, "/packages/nope", "{}", json,
       401, "unauthenticated"},
      {"token without the scope and a malformed body", [&] { return no_scope; }, Method::post, "/packages", "{", json,
       400, "Failed to parse the request body as JSON: EOF while parsing an object at line 1 column 1"},
      {"token without the scope and a member twice", [&] { return no_scope; }, Method::post, "/packages",
       R"({"name":"a","name":"b"})", json, 422,
       "Failed to deserialize the JSON body into the target type: duplicate field `name`"},
      {"token without the scope and a malformed path id", [&] { return no_scope; }, Method::patch, "/packages/12",
       "{}", json, 400, "Invalid URL: UUID parsing failed: "},
      {"token without the scope and a good body", [&] { return no_scope; }, Method::post, "/packages",
       std::string(good_package), json, 403, "scope-denied scope denied: packages.write"},
      {"token without the scope of a read", [&] { return no_scope; }, Method::get, "/users", "", std::nullopt, 403,
       "scope-denied scope denied: users.read"},
      {"token whose row holds the read scope", [&] { return packages_token; }, Method::get, "/users", "",
       std::nullopt, 403, "scope-denied scope denied: users.read"},
      {"token whose row holds a scope no token can be granted", [&] { return packages_token; }, Method::post,
       "/packages", std::string(good_package), json, 403, "scope-denied scope denied: packages.write"},
      {"a user-origin session as the admin cookie", [&] { return user_origin_session(admin_id); }, Method::get,
       "/packages", "", std::nullopt, 401, "unauthenticated"},
      {"an admin-origin session of a hosting user", [&] { return admin_session(hosting); }, Method::get, "/packages",
       "", std::nullopt, 401, "unauthenticated"},
      {"a session of a locked administrator", [&] { return admin_session(locked); }, Method::get, "/packages", "",
       std::nullopt, 401, "unauthenticated"},
      {"a token of a hosting user", [&] { return token(hosting, {"packages.read"}); }, Method::get, "/packages", "",
       std::nullopt, 401, "unauthenticated"},
      {"a session passes scopes no token can hold", [&] { return admin_session(other_admin); }, Method::get, "/users",
       "", std::nullopt, 200, ""},
      {"no JSON content type", [&] { return root; }, Method::post, "/packages", std::string(good_package),
       "text/plain", 415, "Expected request with `Content-Type: application/json`"},
      {"a +json content type", [&] { return root; }, Method::post, "/packages",
       R"({"name":"vendor","disk_bytes":1,"inode_count":1,"cpu_shares":1,"memory_max_bytes":1,"max_sites":1,)"
       R"("max_dbs":0,"allowed_php_versions":["8.3"],"backup_schedule":"daily"})",
       "application/vnd.api+json", 201, ""},
      {"a number outside its width", [&] { return root; }, Method::post, "/packages",
       R"({"name":"w","disk_bytes":1,"inode_count":1,"cpu_shares":2147483648,"memory_max_bytes":1,"max_sites":1,)"
       R"("max_dbs":0,"allowed_php_versions":["8.3"],"backup_schedule":"daily"})",
       json, 422, "Failed to deserialize the JSON body into the target type: invalid value: integer `2147483648`"},
      {"a missing member", [&] { return root; }, Method::post, "/packages",
       R"({"name":"m","disk_bytes":1,"inode_count":1,"cpu_shares":1,"memory_max_bytes":1,"max_sites":1,"max_dbs":0,)"
       R"("allowed_php_versions":["8.3"]})",
       json, 422, "Failed to deserialize the JSON body into the target type: missing field `backup_schedule`"},
      {"a short array", [&] { return root; }, Method::post, "/packages", R"(["a", 1])", json, 422,
       "Failed to deserialize the JSON body into the target type: invalid length 2, expected struct "
       "CreatePackageBody with 9 elements"},
      {"the array form and an unknown member", [&] { return root; }, Method::post, "/packages",
       R"(["arrayed",1,1,1,1,1,0,["8.2"],"weekly"])", json, 201, ""},
      {"a session without the CSRF header", [&] { return As{root.cookie, {}, {}}; }, Method::post, "/packages",
       std::string(good_package), json, 403, "csrf-invalid"},
  };
  // The checks inside are EXPECT, so a failing row does not stop the later ones, and the trace
  // names the row at fault.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Reply r = send(c.who(), c.method, c.target, c.body, c.content_type);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.says.empty()) continue;
    // Matched exactly: a problem reply with a parameter after its media type would fall to the
    // other branch and fail its text/plain check.
    if (r.header("content-type") == "application/problem+json") {
      EXPECT_TRUE((problem_slug(r) + " " + problem_detail(r)).starts_with(c.says))
          << problem_slug(r) << " " << problem_detail(r);
    } else {
      EXPECT_TRUE(r.body.starts_with(c.says)) << r.body;
      EXPECT_TRUE(r.header("content-type").starts_with("text/plain")) << r.header("content-type");
    }
  }
  // Only the two accepted creations wrote anything.
  EXPECT_EQ(count("SELECT count(*) FROM packages"), 2);
  // Sorting inside the aggregate keeps the result independent of insertion order. The names show
  // which requests wrote, which the count alone cannot.
  EXPECT_EQ(value("SELECT string_agg(name, ',' ORDER BY name) FROM packages"), "arrayed,vendor");
}

// The second administrator first gets through, then root changes their status or role over the
// API, and the same credentials are tried again. Lock, reactivation and demotion build on each
// other, so the steps must stay in this order.
TEST_F(FrameTest, ALockedOrDemotedAdministratorIsRefusedAtOnce) {
  const As root = admin();
  const uuid second = add_user("second@example.test", "admin");
  const As second_session = admin_session(second);
  // The scope hardly matters: the caller is judged before it, so a refused owner shows as 401,
  // where a lacking scope would give 403.
  const As second_token = token(second, {"accounts.read"});
  // Without this success first, the 401 after the lock would prove nothing.
  ASSERT_EQ(send(second_session, Method::get, "/users").status, 200);

  ASSERT_EQ(send(root, Method::patch, "/users/" + text(second), R"({"status":"locked"})").status, 200);
  EXPECT_EQ(send(second_session, Method::get, "/users").status, 401);
  EXPECT_EQ(send(second_token, Method::get, "/packages").status, 401);
  // The session and the token are gone for good, not only refused while the user is locked.
  ASSERT_EQ(send(root, Method::patch, "/users/" + text(second), R"({"status":"active"})").status, 200);
  // The user is active again here, so the refusal can come only from the old session having been
  // ended.
  EXPECT_EQ(send(second_session, Method::get, "/users").status, 401);
  EXPECT_EQ(count("SELECT count(*) FROM sessions WHERE user_id = '" + text(second) + "'"), 0);
  // Counts only unrevoked rows: a token row may stay if revoked_at is set, whereas the session
  // rows must be gone.
  EXPECT_EQ(count("SELECT count(*) FROM api_tokens WHERE user_id = '" + text(second) + "' AND revoked_at IS NULL"), 0);

  // A new session works, so reactivation did restore the account. It also gives the demotion below
  // a live credential to cut off.
  const As fresh = admin_session(second);
  ASSERT_EQ(send(fresh, Method::get, "/users").status, 200);
  // The status stays active this time, so the loss of the role alone must cause the refusal.
  ASSERT_EQ(send(root, Method::patch, "/users/" + text(second), R"({"role":"hosting_user"})").status, 200);
  EXPECT_EQ(send(fresh, Method::get, "/users").status, 401);
  // The caller's own session is untouched by changes of others.
  EXPECT_EQ(send(root, Method::get, "/users").status, 200);
}

}  // namespace
}  // namespace admintest
