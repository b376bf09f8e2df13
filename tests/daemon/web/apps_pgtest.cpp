// Both applications over real sockets: every route of both trees, each method, without and
// with credentials; which listener serves what; the router kind each part gives its routes.
#include "daemon/middleware/extensions.hpp"
#include "daemon/routes/user/scopes.hpp"
#include "web_support.hpp"

#include "common/json.hpp"

#include <boost/json/object.hpp>

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace hv::test::web {
namespace {

using http::Method;
using halvenord::RouterKind;

// One expected route. The path keeps its placeholders, because need_of and own_credential match on
// the pattern text; concrete() fills them in just before a request is sent.
struct R {
  Method method;
  std::string path;  // full path, parameters as {name}
};

// Short names for the verbs the route lists use. HEAD and OPTIONS have none because no list
// contains them: sweep() derives HEAD from GET and expects OPTIONS to be refused.
const Method GET = Method::get, POST = Method::post, PUT = Method::put, PATCH = Method::patch,
             DELETE = Method::delete_;

// The public tree, in both applications.
std::vector<R> public_routes() {
  // These paths carry their full prefix here, whereas the user and admin lists are written
  // relative and get theirs in a loop at the end.
  const std::string p = "/api/public/v1";
  return {{GET, p + "/status"},           {GET, p + "/csrf"},
          {POST, p + "/auth/login"},      {POST, p + "/auth/logout"},
          {POST, p + "/enroll/totp/start"}, {POST, p + "/enroll/totp/verify"},
          {POST, p + "/ws/token"}};
}

// The expected user tree, written by hand so that it can disagree with the server. A route added
// here also needs a new count in TreesHoldTheListedNumberOfRoutes, an expectation in need_of() and
// an entry in the scope table that scopes::of reads, or one of those tests fails.
std::vector<R> user_routes() {
  // Paths are relative to the tree's prefix. A path that takes several methods appears once per
  // method; by_path() joins them again.
  const std::vector<std::pair<Method, std::string>> rel{
      // profile and SSH keys
      {GET, "/me"}, {PATCH, "/me"}, {POST, "/me/password"}, {POST, "/me/2fa/totp/enroll"},
      {POST, "/me/2fa/totp/verify"}, {POST, "/me/2fa/disable"}, {POST, "/me/recovery-codes/regenerate"},
      {GET, "/me/api-tokens"}, {POST, "/me/api-tokens"}, {DELETE, "/me/api-tokens/{id}"}, {GET, "/me/sessions"},
      {DELETE, "/me/sessions/{id}"}, {GET, "/me/activity"}, {GET, "/me/passkeys"},
      {POST, "/me/passkeys/register/start"}, {POST, "/me/passkeys/register/finish"},
      {PATCH, "/me/passkeys/{credential_id}"}, {DELETE, "/me/passkeys/{credential_id}"}, {GET, "/me/ssh-keys"},
      {POST, "/me/ssh-keys"}, {DELETE, "/me/ssh-keys/{id}"}, {GET, "/ssh-keys"}, {PUT, "/ssh-keys"},
      // sites and web rules
      {GET, "/sites"}, {POST, "/sites"}, {GET, "/sites/{id}"}, {PATCH, "/sites/{id}"}, {DELETE, "/sites/{id}"},
      {GET, "/sites/{id}/domains"}, {POST, "/sites/{id}/domains"}, {DELETE, "/sites/{id}/domains/{did}"},
      {POST, "/sites/{id}/domains/init"}, {POST, "/sites/{id}/domains/{did}/verify"}, {GET, "/sites/{id}/redirects"},
      {POST, "/sites/{id}/redirects"}, {DELETE, "/sites/{id}/redirects/{rid}"}, {GET, "/sites/{id}/error-pages"},
      {POST, "/sites/{id}/error-pages"}, {DELETE, "/sites/{id}/error-pages/{code}"},
      {GET, "/sites/{id}/protected-dirs"}, {POST, "/sites/{id}/protected-dirs"},
      {DELETE, "/sites/{id}/protected-dirs/{pid}"}, {GET, "/sites/{id}/hotlink"}, {PUT, "/sites/{id}/hotlink"},
      {GET, "/sites/{id}/ip-rules"}, {POST, "/sites/{id}/ip-rules"}, {DELETE, "/sites/{id}/ip-rules/{rid}"},
      {PUT, "/sites/{id}/ip-rules/reorder"},
      // DNS, certificates, databases
      {GET, "/zones"}, {GET, "/zones/{id}/records"}, {POST, "/zones/{id}/records"},
      {PATCH, "/zones/{id}/records/{rid}"}, {DELETE, "/zones/{id}/records/{rid}"}, {GET, "/dbs"}, {POST, "/dbs"},
      {GET, "/dbs/{id}"}, {DELETE, "/dbs/{id}"}, {GET, "/certs"}, {GET, "/certs/{id}"}, {POST, "/certs/{id}/renew"},
      {POST, "/sites/{id}/certs/upload"}, {PATCH, "/sites/{id}/acme"}, {GET, "/db-users"}, {POST, "/db-users"},
      {DELETE, "/db-users/{id}"}, {PUT, "/db-users/{id}/password"}, {GET, "/db-users/{id}/hosts"},
      {POST, "/db-users/{id}/hosts"}, {DELETE, "/db-users/{id}/hosts/{host_id}"}, {PUT, "/db-grants"},
      {DELETE, "/db-grants"}, {POST, "/me/dbs/{id}/pma_sso"},
      // files, backups, jobs, webhooks
      {GET, "/me/backups/config"}, {GET, "/me/backups/runs"}, {GET, "/me/backups/snapshots"},
      {POST, "/me/backups/runs/init"}, {POST, "/me/backups/runs/confirm"}, {POST, "/me/backups/restore/init"},
      {POST, "/me/backups/restore/confirm"}, {GET, "/me/files"}, {DELETE, "/me/files"}, {GET, "/me/files/raw"},
      {PUT, "/me/files/raw"}, {POST, "/me/files/rename"}, {POST, "/me/files/chmod"}, {POST, "/me/files/mkdir"},
      {POST, "/me/files/copy"}, {POST, "/me/files/extract"}, {POST, "/me/files/compress"},
      {GET, "/me/files/search"}, {GET, "/me/files/trash"}, {POST, "/me/files/trash"},
      {POST, "/me/files/trash/restore"}, {POST, "/me/files/trash/empty"}, {GET, "/jobs/{id}"},
      {GET, "/webhooks/recent"},
      // mail
      {GET, "/me/mail/domains"}, {GET, "/me/mail/mailboxes"}, {POST, "/me/mail/mailboxes"},
      {PATCH, "/me/mail/mailboxes/{id}"}, {DELETE, "/me/mail/mailboxes/{id}"}, {GET, "/me/mail/aliases"},
      {POST, "/me/mail/aliases"}, {DELETE, "/me/mail/aliases/{id}"}, {GET, "/me/mail/catchall"},
      {PUT, "/me/mail/catchall"}, {DELETE, "/me/mail/catchall"}, {GET, "/me/mail/domains/{id}/settings"},
      {PATCH, "/me/mail/domains/{id}/settings"}, {GET, "/me/mail/filters"}, {POST, "/me/mail/filters"},
      {DELETE, "/me/mail/filters/{filter_id}"}, {GET, "/me/mail/spam-policy"}, {POST, "/me/mail/spam-policy"},
      {DELETE, "/me/mail/spam-policy/{prefid}"}, {GET, "/me/mail/spam-score"}, {PATCH, "/me/mail/spam-score"},
      // applications and deployment
      {GET, "/me/sites/{id}/wordpress"}, {POST, "/me/sites/{id}/wordpress/install"},
      {PATCH, "/me/sites/{id}/git-config"}, {GET, "/me/sites/{id}/deploy-token"},
      {POST, "/me/sites/{id}/deploy-token"}, {DELETE, "/me/sites/{id}/deploy-token"}, {GET, "/sites/{id}/app"},
      {PATCH, "/sites/{id}/app"}, {POST, "/sites/{id}/app/start"}, {POST, "/sites/{id}/app/stop"},
      {POST, "/sites/{id}/app/restart"}, {GET, "/sites/{id}/app/env"}, {PUT, "/sites/{id}/app/env"},
      {GET, "/sites/{id}/app/logs"}, {GET, "/runtimes"}, {POST, "/sites/{id}/deploy"},
      {GET, "/sites/{id}/analytics"}, {GET, "/sites/{id}/logs/{kind}/download"},
      {GET, "/sites/{site_id}/logs/{log_kind}/tail"}, {GET, "/crons"}, {PUT, "/crons"},
      {GET, "/metrics/site/{id}"}, {GET, "/me/usage"},
      // job system
      {GET, "/ws/jobs/{id}"},
  };
  std::vector<R> out;
  // Adds the prefix, so {GET, "/me"} becomes GET /api/user/v1/me. need_of() and the scope table
  // test cut the same prefix off again, so the three must agree.
  for (const auto& [m, p] : rel) out.push_back({m, "/api/user/v1" + p});
  return out;
}

// The expected admin tree, built like user_routes(). Some relative paths, such as /runtimes,
// /jobs/{id} and /me/sessions, stand in both trees and differ only by prefix, which is why the
// tests always work with full paths.
std::vector<R> admin_routes() {
  const std::vector<std::pair<Method, std::string>> rel{
      // platform administration
      {GET, "/accounts"}, {POST, "/accounts"}, {GET, "/accounts/{id}"}, {PATCH, "/accounts/{id}"},
      {DELETE, "/accounts/{id}"}, {POST, "/accounts/{id}/suspend"}, {POST, "/accounts/{id}/unsuspend"},
      {GET, "/packages"}, {POST, "/packages"}, {GET, "/packages/{id}"}, {PATCH, "/packages/{id}"},
      {DELETE, "/packages/{id}"}, {GET, "/settings"}, {PATCH, "/settings"}, {GET, "/audit"}, {POST, "/audit/verify"},
      {GET, "/system/status"}, {POST, "/system/services/{name}/restart"}, {POST, "/system/reboot"}, {GET, "/users"},
      {POST, "/users"}, {PATCH, "/users/{id}"}, {DELETE, "/users/{id}"}, {GET, "/jobs/{id}"}, {GET, "/hosts"},
      {POST, "/hosts"}, {GET, "/hosts/{id}"}, {DELETE, "/hosts/{id}"}, {POST, "/hosts/{id}/retire"},
      {POST, "/hosts/{id}/enrollment-token"}, {POST, "/hosts/enroll"},
      // usage
      {GET, "/accounts/{id}/usage"},
      // security, alerts, platform services
      {GET, "/firewall/blocks"}, {POST, "/firewall/blocks"}, {DELETE, "/firewall/blocks/{id}"}, {GET, "/lockouts"},
      {DELETE, "/lockouts/{key}"}, {POST, "/firewall/ports"}, {DELETE, "/firewall/ports/{port}/{proto}"},
      {GET, "/rate-limits/policies"}, {POST, "/rate-limits/policies"}, {PATCH, "/rate-limits/policies/{id}"},
      {DELETE, "/rate-limits/policies/{id}"}, {GET, "/runtimes"}, {POST, "/runtimes"}, {DELETE, "/runtimes/{id}"},
      {GET, "/alerts/config"}, {POST, "/alerts/config"}, {PATCH, "/alerts/config/{id}"},
      {DELETE, "/alerts/config/{id}"}, {GET, "/alerts/fired"}, {POST, "/alerts/fired/{id}/ack"},
      {GET, "/webhooks/recent"}, {GET, "/acme/eab"}, {POST, "/acme/eab"}, {DELETE, "/acme/eab"},
      {POST, "/acme/eab/register"}, {PATCH, "/accounts/{id}/jail"},
      // hosting-account resources
      {GET, "/accounts/{id}/backups/config"}, {PUT, "/accounts/{id}/backups/config"},
      {GET, "/accounts/{id}/backups/runs"}, {POST, "/accounts/{id}/backups/runs"},
      {GET, "/accounts/{id}/snapshots"}, {POST, "/accounts/{id}/backups/restore"}, {GET, "/accounts/{id}/files"},
      {DELETE, "/accounts/{id}/files"}, {GET, "/accounts/{id}/files/raw"}, {PUT, "/accounts/{id}/files/raw"},
      {POST, "/accounts/{id}/files/rename"}, {POST, "/accounts/{id}/files/chmod"},
      {POST, "/accounts/{aid}/dbs/{id}/pma_sso"}, {GET, "/accounts/{aid}/sites/{id}/wordpress"},
      {POST, "/accounts/{aid}/sites/{id}/wordpress/install"}, {GET, "/accounts/{aid}/mail/mailboxes"},
      {POST, "/accounts/{aid}/mail/mailboxes"}, {PATCH, "/accounts/{aid}/mail/mailboxes/{id}"},
      {DELETE, "/accounts/{aid}/mail/mailboxes/{id}"}, {GET, "/hosts/{hid}/mailcow"},
      {POST, "/hosts/{hid}/mailcow"}, {GET, "/mail/logs"}, {GET, "/accounts/{id}/ssh-keys"},
      {POST, "/accounts/{id}/ssh-keys"}, {DELETE, "/accounts/{id}/ssh-keys/{key_id}"},
      {POST, "/accounts/{aid}/sites/{id}/deploy-token"}, {DELETE, "/accounts/{aid}/sites/{id}/deploy-token"},
      {PATCH, "/accounts/{aid}/sites/{id}/git-config"},
      // profile, shared with the user tree
      {GET, "/me/api-tokens"}, {POST, "/me/api-tokens"}, {DELETE, "/me/api-tokens/{id}"}, {GET, "/me/sessions"},
      {DELETE, "/me/sessions/{id}"}, {GET, "/me/passkeys"}, {POST, "/me/passkeys/register/start"},
      {POST, "/me/passkeys/register/finish"}, {PATCH, "/me/passkeys/{credential_id}"},
      {DELETE, "/me/passkeys/{credential_id}"}, {GET, "/me/activity"},
      // job system
      {GET, "/ws/jobs/{id}"},
  };
  std::vector<R> out;
  // The prefix keeps same-named routes of the two trees apart, for example /api/admin/v1/runtimes
  // and /api/user/v1/runtimes.
  for (const auto& [m, p] : rel) out.push_back({m, "/api/admin/v1" + p});
  return out;
}

// Public routes whose own credential is checked by their handler (not the session or token
// authenticator): the sweep does not hold them to 401.
const std::set<std::string> own_credential{"/api/public/v1/status", "/api/public/v1/csrf",
                                           "/api/public/v1/auth/login", "/api/public/v1/auth/logout",
                                           "/api/public/v1/enroll/totp/start",
                                           "/api/public/v1/enroll/totp/verify",
                                           // the job stream's credential is its ticket (checked after the upgrade)
                                           "/api/user/v1/ws/jobs/{id}", "/api/admin/v1/ws/jobs/{id}",
                                           // a new host's credential is the enrolment token in its body
                                           "/api/admin/v1/hosts/enroll"};

// The path with every {param} filled in (a UUID; a port and protocol where the route takes them).
std::string concrete(const std::string& pattern) {
  // Copies literal characters one by one and swaps each placeholder for a value chosen by its
  // name. For example, /firewall/ports/{port}/{proto} becomes /firewall/ports/8080/tcp.
  std::string out;
  std::size_t i = 0;
  while (i < pattern.size()) {
    if (pattern[i] == '{') {
      // Each '{' in a pattern must have a '}' after it, since the position found here decides both
      // the name and where the scan goes on.
      const auto close = pattern.find('}', i);
      // In "/sites/{id}/domains" the brace opens at 7 and closes at 10, so the name is the 2
      // characters from 8, "id", and the scan resumes at 11.
      const std::string name = pattern.substr(i + 1, close - i - 1);
      // Names with no branch of their own get the UUID. A new parameter that is not a UUID needs
      // its own branch, or its handler may turn the value down before the behaviour under test is
      // reached.
      if (name == "port") out += "8080";
      else if (name == "proto") out += "tcp";
      else if (name == "kind" || name == "log_kind") out += "access";
      else if (name == "name") out += "nginx";
      else if (name == "code") out += "404";
      else if (name == "filter_id" || name == "prefid") out += "42";
      else out += "0f8fad5b-d9cb-469f-a165-70867728950e";
      i = close + 1;
    } else {
      out += pattern[i++];
    }
  }
  return out;
}

// Methods per path of a route list.
std::map<std::string, std::set<Method>> by_path(const std::vector<R>& routes) {
  // Groups the methods because a 405 can only be expected once the full method set of a path is
  // known: /db-grants, listed once with PUT and once with DELETE, becomes one entry holding both.
  // Listing a route twice has no effect here, as the sets drop duplicates.
  std::map<std::string, std::set<Method>> out;
  for (const auto& r : routes) out[r.path].insert(r.method);
  return out;
}

// The methods sweep() tries on each path. HEAD and OPTIONS are included although no list names
// them: HEAD has to follow GET, and OPTIONS has to be refused like any other unlisted method.
const std::vector<Method> every_method{Method::get,   Method::head,  Method::post,   Method::put,
                                       Method::patch, Method::delete_, Method::options};

// True when the reply is a problem document of the given kind. It needs a body, so callers leave
// out HEAD replies. The content type must match exactly, with no charset or other parameter.
bool is_problem(const Reply& r, std::string_view slug) {
  if (r.header("content-type") != "application/problem+json") return false;
  // A body that does not parse, or is not an object, gives false instead of ending the test, so
  // the caller's EXPECT can print the body.
  auto doc = hv::json::parse(r.body);
  if (!doc || !doc->is_object()) return false;
  const auto& o = doc->as_object();
  // if_contains gives a null pointer for a missing member, so the return below tests each pointer
  // before using it.
  const auto* cid = o.if_contains("correlation_id");
  const auto* type = o.if_contains("type");
  // The id in the body must equal the x-request-id header, which ties the document to this very
  // reply. Only the end of "type" is compared, so the slug "unauthenticated" matches any base
  // address followed by /errors/unauthenticated.
  return cid && cid->is_string() && cid->as_string() == r.header("x-request-id") && type && type->is_string() &&
         std::string_view(type->as_string()).ends_with("/errors/" + std::string(slug));
}

// Fixture for tests that talk to both listeners. GoogleTest builds a new one for each test, so
// SetUp and serve() run again every time.
class Apps : public WebFixture {
 protected:
  // A member, so it is constructed before SetUp() runs and calls serve(), and destroyed only after
  // the test body and TearDown() are done.
  StandInAuth auth;
  void SetUp() override {
    // The base SetUp() must be called by hand, since this override replaces it, and it has to come
    // before serve().
    WebFixture::SetUp();
    serve();
  }

  // Every method of every path: listed ones (and HEAD where GET is listed) answer
  // `listed_status`; the others 405 with the path's methods in "allow".
  void sweep(std::uint16_t port, const std::vector<R>& routes, std::vector<std::pair<std::string, std::string>> headers,
             int listed_status, std::string_view listed_slug) {
    // Goes path by path, not route by route, so that each path is tried once with each method and
    // the refused methods are known.
    for (const auto& [path, methods] : by_path(routes)) {
      for (Method m : every_method) {
        // HEAD counts as listed wherever GET is. A path with only POST, such as /me/password, must
        // therefore answer HEAD with 405.
        const bool listed = methods.contains(m) || (m == Method::head && methods.contains(Method::get));
        Reply r = call(port, Call{m, concrete(path), headers, {}});
        // Names the method and pattern in any failure below. Without it, the failures of a sweep
        // over hundreds of requests would all point at the same few lines.
        SCOPED_TRACE(std::string(http::to_string(m)) + " " + path);
        if (listed) {
          EXPECT_EQ(r.status, listed_status);
          // A reply to HEAD carries no body, so only its status and headers can be checked.
          if (m != Method::head) EXPECT_TRUE(is_problem(r, listed_slug)) << r.body;
        } else {
          // The sweeps send no credentials, so a 405 here also shows that the method is matched
          // before the caller is authenticated; the other order would give 401.
          EXPECT_EQ(r.status, 405);
          if (m != Method::head) EXPECT_TRUE(is_problem(r, "method-not-allowed")) << r.body;
          // Only the presence of "allow" is checked here. Its exact value is checked for one route
          // in EachListenerServesOnlyItsOwnTrees.
          EXPECT_FALSE(r.header("allow").empty());
        }
        // Checked for both outcomes: refusals carry a request id too, including those for a wrong
        // method.
        EXPECT_FALSE(r.header("x-request-id").empty());
      }
    }
  }
};

TEST_F(Apps, TreesHoldTheListedNumberOfRoutes) {
  // The sweeps can only test what the lists hold, so an entry lost by accident would shrink their
  // coverage without a failure. The fixed counts catch that, and have to be changed together with
  // the lists.
  EXPECT_EQ(public_routes().size(), 7u);
  EXPECT_EQ(user_routes().size(), 141u);
  EXPECT_EQ(admin_routes().size(), 98u);
}

TEST_F(Apps, EveryRouteOfTheUserApplicationRefusesCallersWithoutCredentials) {
  std::vector<R> routes;
  // Six of the seven public routes are in own_credential, so only POST /ws/token is left from this
  // list. The filter looks at the path alone, which drops all methods of a path together and
  // leaves by_path() with complete method sets.
  for (const auto& r : public_routes())
    if (!own_credential.contains(r.path)) routes.push_back(r);
  // Drops just the job stream, /ws/jobs/{id}, from the user tree.
  for (const auto& r : user_routes())
    if (!own_credential.contains(r.path)) routes.push_back(r);
  sweep(user_port(), routes, {}, 401, "unauthenticated");
}

TEST_F(Apps, EveryRouteOfTheAdminApplicationRefusesCallersWithoutCredentials) {
  std::vector<R> routes;
  // The public tree is swept again on this port because both applications serve it.
  for (const auto& r : public_routes())
    if (!own_credential.contains(r.path)) routes.push_back(r);
  // Drops the job stream and /hosts/enroll, whose callers are checked by other means than a
  // session or token.
  for (const auto& r : admin_routes())
    if (!own_credential.contains(r.path)) routes.push_back(r);
  sweep(admin_port(), routes, {}, 401, "unauthenticated");
}

TEST_F(Apps, ACredentialIsNotEnoughOnTheOtherListenerOrWithAForeignCookie) {
  // One id is used in both directions, so the listener and the cookie name are what changes
  // between the requests.
  const std::string user = text(random_id());
  // The admin session cookie means nothing on the user listener, and the other way round.
  for (const auto& r : std::vector<R>{{GET, "/api/user/v1/sites"}, {POST, "/api/user/v1/me/password"}}) {
    // The value has the same "live:" form as the cookies other tests send; only the cookie's name
    // belongs to the other listener. One reading and one changing route are tried.
    Reply rep = call(user_port(), Call{r.method, r.path, {{"cookie", "hv_session_admin=live:" + user}}, {}});
    EXPECT_EQ(rep.status, 401) << r.path;
  }
  // The reverse direction: a user cookie sent to the admin listener.
  Reply rep = call(admin_port(), Call{GET, "/api/admin/v1/accounts", {{"cookie", "hv_session_user=live:" + user}}, {}});
  EXPECT_EQ(rep.status, 401);
}

TEST_F(Apps, EachListenerServesOnlyItsOwnTrees) {
  // "exists": the path and method have a route there (whatever its handler answers).
  constexpr int exists = 0;
  struct Case {
    bool admin;
    Method method;
    std::string target;
    int status;
  };
  // The table separates three refusals: 404 when the listener has no such path, 405 when the path
  // exists without that method, and 401 when the route exists but the caller is unknown. So
  // /api/user/v1/me gives 401 on the user port and 404 on the admin port.
  const std::vector<Case> cases{
      {false, GET, "/api/public/v1/status", 200},
      {true, GET, "/api/public/v1/status", 200},
      {false, GET, "/api/user/v1/me", 401},
      {true, GET, "/api/user/v1/me", 404},
      {true, GET, "/api/admin/v1/accounts", 401},
      {false, GET, "/api/admin/v1/accounts", 404},
      {true, GET, "/setup/sometoken", exists},
      {true, POST, "/setup/sometoken", exists},
      {false, GET, "/setup/sometoken", 404},
      {false, POST, "/sites/0f8fad5b-d9cb-469f-a165-70867728950e/deploy/tok", exists},
      {true, POST, "/sites/0f8fad5b-d9cb-469f-a165-70867728950e/deploy/tok", 404},
      {false, GET, "/sites/0f8fad5b-d9cb-469f-a165-70867728950e/deploy/tok", 405},
      {true, PUT, "/setup/sometoken", 405},
      {false, DELETE, "/api/user/v1/sites/0f8fad5b-d9cb-469f-a165-70867728950e/domains/init", 405},
      {false, GET, "/nowhere", 404},
      {true, GET, "/", 404},
      {false, GET, "/api/user/v1", 404},
      {false, GET, "/api/user/v1/sites/", 404},  // an empty segment matches no parameter
      {false, GET, "/api/user/v1/me?x=1", 401},  // the query plays no part in matching
  };
  for (const auto& c : cases) {
    Reply r = call(c.admin ? admin_port() : user_port(), Call{c.method, c.target, {}, {}});
    if (c.status == exists) {
      // The handler runs with a made-up token, so its status is left open. It must not be 404 or
      // 405, though, because those could not be told apart from a missing route.
      EXPECT_NE(r.status, 404) << (c.admin ? "admin " : "user ") << c.target;
      EXPECT_NE(r.status, 405) << (c.admin ? "admin " : "user ") << c.target;
      // A status of -1 would satisfy both checks above, so it is ruled out separately.
      EXPECT_NE(r.status, -1) << r.body;
      continue;
    }
    EXPECT_EQ(r.status, c.status) << (c.admin ? "admin " : "user ") << c.target;
    if (c.status == 404) {
      // No route: an empty body, no problem document.
      EXPECT_EQ(r.body, "") << (c.admin ? "admin " : "user ") << c.target;
      EXPECT_FALSE(r.has("content-type")) << c.target;
    }
  }
  // The 405 of a literal route lists its methods.
  Reply r = call(user_port(), Call{DELETE, "/api/user/v1/sites/0f8fad5b-d9cb-469f-a165-70867728950e/domains/init", {}, {}});
  // "init" would also fit the {did} of /sites/{id}/domains/{did}, which does take DELETE. The
  // literal path wins and only its own methods count, so the reply is 405 and "allow" holds POST
  // alone.
  EXPECT_EQ(r.header("allow"), "POST");
}

// The router kind a part gives its requests, seen by the authenticator when the CSRF check
// asks it about a session request that carries no CSRF token.
TEST_F(Apps, EachPartTellsItsRequestsItsRouterKind) {
  const std::string user = text(random_id());
  // Both session cookies are sent to both listeners, so the request headers are the same in each
  // case and a difference in kind can only come from the part that serves the route.
  const std::string cookies = "hv_session_admin=live:" + user + "; hv_session_user=live:" + user;
  struct Case {
    bool admin;
    Method method;
    std::string target;
    std::optional<RouterKind> kind;  // none: a Public part, exempt from the CSRF check
  };
  // Login and logout sit under the public path but are expected to report the kind of their
  // listener, Admin or User, not Public. Only the setup and deploy routes count as Public parts.
  const std::vector<Case> cases{
      {true, DELETE, "/api/admin/v1/me/sessions/0f8fad5b-d9cb-469f-a165-70867728950e", RouterKind::Admin},
      {false, DELETE, "/api/user/v1/me/sessions/0f8fad5b-d9cb-469f-a165-70867728950e", RouterKind::User},
      {true, POST, "/api/public/v1/auth/login", RouterKind::Admin},
      {false, POST, "/api/public/v1/auth/login", RouterKind::User},
      {true, POST, "/api/public/v1/auth/logout", RouterKind::Admin},
      {false, POST, "/api/public/v1/auth/logout", RouterKind::User},
      {true, POST, "/setup/tok", std::nullopt},
      {false, POST, "/sites/0f8fad5b-d9cb-469f-a165-70867728950e/deploy/tok", std::nullopt},
  };
  for (const auto& c : cases) {
    // Clears what earlier requests recorded, so that heads[0] below belongs to this one.
    reset_seen();
    // The session cookies come without any CSRF token, which is what makes the CSRF check step in
    // and consult the authenticator.
    Reply r = call(c.admin ? admin_port() : user_port(), Call{c.method, c.target, {{"cookie", cookies}}, {}});
    auto heads = seen();
    if (!c.kind) {
      // Not checked for CSRF; whoever asks the authenticator there says Public.
      EXPECT_FALSE(is_problem(r, "csrf-invalid")) << c.target;
      // The list may be empty here, and the loop then checks nothing: a Public part need not ask
      // the authenticator at all.
      for (const auto& h : heads) EXPECT_EQ(h.kind, RouterKind::Public) << c.target;
      continue;
    }
    EXPECT_TRUE(is_problem(r, "csrf-invalid")) << c.target << ": " << r.body;
    // Fatal, as are the checks of kind that follow in the same way, because reading heads[0] or an
    // unset kind would be undefined. A failure here ends the test and skips the remaining cases.
    ASSERT_FALSE(heads.empty()) << c.target;
    ASSERT_TRUE(heads[0].kind) << c.target;
    EXPECT_EQ(*heads[0].kind, *c.kind) << c.target;
    EXPECT_TRUE(heads[0].has_correlation_id);
    // The authenticator sees the path as sent, with the ids filled in, not the route pattern.
    EXPECT_EQ(heads[0].path, c.target);
  }
}

TEST_F(Apps, WithoutAnAuthenticatorEveryCallerIsRefused) {
  // With no hook set, even credentials in the form the other tests use must be refused. The
  // default is to deny.
  halvenord::auth::set_authenticate_hook(nullptr);
  const std::string user = text(random_id());
  Reply r = call(user_port(), Call{GET, "/api/user/v1/sites", {{"cookie", "hv_session_user=live:" + user}}, {}});
  EXPECT_EQ(r.status, 401);
  // The admin side uses a bearer token where the user side used a cookie, so both kinds of
  // credential are covered.
  r = call(admin_port(), Call{GET, "/api/admin/v1/accounts", {{"authorization", "Bearer pat:" + user}}, {}});
  EXPECT_EQ(r.status, 401);
  // Puts the hook back. The checks above are EXPECT and not ASSERT, so a failed one still reaches
  // this line.
  halvenord::auth::set_authenticate_hook(&stand_in_authenticate);
}

TEST_F(Apps, StatusAnswersTheSameOnBothListeners) {
  for (std::uint16_t port : {user_port(), admin_port()}) {
    // No credentials, a session cookie, and a bearer value in no known form. The route must ignore
    // all of them; a 401 for the last would mean that it looks at the header.
    for (const auto& headers : std::vector<std::vector<std::pair<std::string, std::string>>>{
             {}, {{"cookie", "hv_session_user=live:" + text(random_id())}},
             {{"authorization", "Bearer whatever"}}}) {
      Reply r = call(port, Call{GET, "/api/public/v1/status", headers, {}});
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.header("content-type"), "application/json");
      // Compared as text, so member order and spacing count as well, and a change of version has
      // to be made here too.
      EXPECT_EQ(r.body, R"({"plan":"4a","status":"ok","version":"0.4.0"})");
    }
    // HEAD must give the status of GET with no body.
    Reply head = call(port, Call{Method::head, "/api/public/v1/status", {}, {}});
    EXPECT_EQ(head.status, 200);
    EXPECT_TRUE(head.body.empty());
  }
}

TEST_F(Apps, CsrfRouteIssuesAFreshScriptReadableCookie) {
  std::set<std::string> tokens;
  // The user port is asked twice, so the count at the end shows that tokens differ between two
  // calls to one listener as well as between listeners.
  for (std::uint16_t port : {user_port(), admin_port(), user_port()}) {
    Reply r = call(port, Call{GET, "/api/public/v1/csrf", {}, {}});
    EXPECT_EQ(r.status, 204);
    EXPECT_TRUE(r.body.empty());
    const auto cookies = r.headers.get_all("set-cookie");
    // Exactly one cookie may be set. The check is fatal because cookies[0] is read next.
    ASSERT_EQ(cookies.size(), 1u);
    const std::string c(cookies[0]);
    ASSERT_TRUE(c.starts_with("hv_csrf=")) << c;
    // The attributes are compared in full and in this order. HttpOnly is absent, since scripts
    // have to read the token to send it back in a header.
    const std::string suffix = "; Secure; SameSite=Strict; Path=/; Max-Age=3600";
    ASSERT_TRUE(c.ends_with(suffix)) << c;
    // Takes what lies between the 8 characters of "hv_csrf=" and the suffix. With a 43-character
    // token the cookie is 98 long and the suffix 47, so 98 - 8 - 47 = 43. The two fatal checks
    // above make sure the subtraction cannot wrap.
    const std::string token = c.substr(8, c.size() - 8 - suffix.size());
    // An attribute slipped in before the suffix would end up in the token and fail here, or on the
    // alphabet check below, which admits no ';', space or '='.
    EXPECT_EQ(token.size(), 43u);
    EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    tokens.insert(token);
  }
  // A set keeps equal values once, so three requests must leave three entries.
  EXPECT_EQ(tokens.size(), 3u);
}

}  // namespace
}  // namespace hv::test::web

namespace hv::test::web {
namespace {

// What a token needs on each route of the user tree, stated here route by route.
struct Need {
  // "scope" means a token needs the one named below; "any_caller" means a token with no scopes
  // will do; "session_only" means a token is refused even with every scope. The scope string is
  // empty for the last two.
  enum class Kind { scope, any_caller, session_only } kind;
  std::string scope;
};
// Gives the expected need without asking scopes::of, so that the test compares two independent
// statements. Exact method and path pairs are tried first, then the SSH key reads, then the
// families by prefix.
Need need_of(Method m, const std::string& path) {
  // Cuts the tree's prefix, so /api/user/v1/me/usage becomes /me/usage. The path must belong to
  // the user tree.
  const std::string rel = path.substr(std::string("/api/user/v1").size());
  // The method is part of the key: GET /me is open to any token, while PATCH /me is in the
  // session-only set.
  const std::set<std::pair<Method, std::string>> any_caller{
      {GET, "/me"},      {GET, "/me/api-tokens"},    {GET, "/me/sessions"},  {GET, "/me/activity"},
      {GET, "/me/passkeys"}, {GET, "/jobs/{id}"}, {GET, "/webhooks/recent"}, {GET, "/ws/jobs/{id}"}};
  const std::set<std::pair<Method, std::string>> session_only{
      {PATCH, "/me"},
      {POST, "/me/password"},
      {POST, "/me/2fa/totp/enroll"},
      {POST, "/me/2fa/totp/verify"},
      {POST, "/me/2fa/disable"},
      {POST, "/me/recovery-codes/regenerate"},
      {POST, "/me/api-tokens"},
      {DELETE, "/me/api-tokens/{id}"},
      {DELETE, "/me/sessions/{id}"},
      {POST, "/me/passkeys/register/start"},
      {POST, "/me/passkeys/register/finish"},
      {PATCH, "/me/passkeys/{credential_id}"},
      {DELETE, "/me/passkeys/{credential_id}"},
      {POST, "/me/ssh-keys"},
      {DELETE, "/me/ssh-keys/{id}"},
      {PUT, "/ssh-keys"}};
  if (any_caller.contains({m, rel})) return {Need::Kind::any_caller, {}};
  if (session_only.contains({m, rel})) return {Need::Kind::session_only, {}};
  // Only the two GET routes get this far, because the session-only set has already taken every
  // listed change to SSH keys. They count as files.read although neither path starts with a files
  // prefix.
  if (rel == "/me/ssh-keys" || rel == "/ssh-keys") return {Need::Kind::scope, "files.read"};
  // Prefixes without a trailing slash also cover the collection itself, as "/sites" covers both
  // /sites and /sites/{id}. No prefix begins another, so their order does not matter.
  const std::vector<std::pair<std::string, std::string>> families{
      {"/sites", "sites"},   {"/me/sites/", "sites"},    {"/zones", "sites"},         {"/certs", "sites"},
      {"/crons", "sites"},   {"/runtimes", "sites"},     {"/metrics/site/", "sites"}, {"/me/usage", "sites"},
      {"/dbs", "databases"}, {"/db-users", "databases"}, {"/db-grants", "databases"}, {"/me/dbs/", "databases"},
      {"/me/mail/", "mail"}, {"/me/files", "files"},     {"/me/backups/", "files"}};
  // GET needs the family's read scope and any other method its write scope: POST
  // /me/dbs/{id}/pma_sso needs databases.write, and DELETE /me/files needs files.write.
  for (const auto& [prefix, family] : families)
    if (rel.starts_with(prefix)) return {Need::Kind::scope, family + (m == GET ? ".read" : ".write")};
  // Reports a listed route that no rule above covers. The failure is not fatal, so a value must
  // still be returned; session_only is the strictest.
  ADD_FAILURE() << "no expectation for " << path;
  return {Need::Kind::session_only, {}};
}

// One body every route that reads one accepts in shape (members a route does not declare are
// ignored), so that a refusal by scope is not hidden behind a refusal of the body.
const std::string any_body =
    R"({"slug":"blog","app_type":"php","initial_domain":"blog.example.test","domain":"blog.example.test",)"
    R"("http_code":404,"page_path":"/404.html","enabled":true,"action":"deny","cidr":"10.0.0.0/8",)"
    R"("ordered_ids":[],"location":"/private","username":"u","password":"p","source_domain":"blog.example.test",)"
    R"("target_url":"https://example.test","name":"n","scopes":["sites.read"],"keys":[],"key_type":"ssh-ed25519",)"
    R"("key_blob":"AAAA","db_name":"d","db_username":"u",)"
    R"("rtype":"A","content":"192.0.2.1","cert_pem":"","key_pem":"","acme_provider":"zerossl",)"
    R"("local_part":"l","quota_mb":1,"domain_id":"0f8fad5b-d9cb-469f-a165-70867728950e","address":"a@b.test",)"
    R"("goto":[],"target":"discard",)"
    R"("mailbox_id":"0f8fad5b-d9cb-469f-a165-70867728950e","description":"d","filter_type":"prefilter",)"
    R"("script_data":"keep;","list":"wl","value":"a@b.test","low":5,"high":10,)"
    R"("user_id":"00000000-0000-4000-8000-000000000001","db_id":"00000000-0000-4000-8000-000000000002",)"
    R"("privileges":["SELECT"],"host":"203.0.113.9",)"
    R"("path":"a","mode":"644","src":"a","dst":"b","sources":["a"],"dest":"d","format":"tar","archive":"a.tar",)"
    R"("trash_name":"1000__3f9a0c1e__a","token":"t","snapshot_id":"4f2a9c1d",)"
    R"("site_title":"Blog","admin_username":"admin","admin_email":"a@b.test","admin_password":"long enough",)"
    R"("vars":{},"entries":[]})";

// The body sent to a route: any_body, with the filter route's "mode" (a create body's tag) or
// the restore's (an object) in place of the file manager's.
std::string body_for(const std::string& path) {
  std::string mode;
  // Decided by the path alone, so GET on the filters gets this body as well. The path is the
  // pattern, and /me/mail/filters/{filter_id} does not end this way, so it keeps any_body.
  if (path.ends_with("/me/mail/filters")) mode = R"("mode":"raw")";
  else if (path.ends_with("/me/backups/restore/init")) mode = R"("mode":{"mode":"full_account"})";
  else return any_body;
  std::string body = any_body;
  const std::string files_mode = R"("mode":"644")";
  // The text must stand in any_body exactly as written in files_mode; if it were not found,
  // replace() would throw. The restore body becomes "mode":{"mode":"full_account"}, with the outer
  // key kept and an object as its value.
  body.replace(body.find(files_mode), files_mode.size(), mode);
  return body;
}

// The query a route needs before its scope is tested.
std::string with_query(const std::string& path) {
  // Takes the path after concrete() has filled it in. Matching the end leaves out DELETE
  // /me/mail/aliases/{id}, which ends in a UUID and gets no query. The method is not considered,
  // so POST on these paths carries the query too.
  if (path.ends_with("/me/mail/aliases") || path.ends_with("/me/mail/catchall"))
    return path + "?domain_id=0f8fad5b-d9cb-469f-a165-70867728950e";
  if (path.ends_with("/me/files") || path.ends_with("/me/files/raw")) return path + "?path=a";
  if (path.ends_with("/me/files/search")) return path + "?root=&q=a";
  // Uses contains() and not ends_with(), because the DELETE route goes on with a filled-in id
  // after this part.
  if (path.contains("/me/mail/spam-policy")) return path + "?domain_id=0f8fad5b-d9cb-469f-a165-70867728950e&list=wl";
  if (path.contains("/me/mail/filters") || path.ends_with("/me/mail/spam-score"))
    return path + "?mailbox_id=0f8fad5b-d9cb-469f-a165-70867728950e";
  return path;
}

// The four families of need_of(), each with read and write. A new family must be added here too,
// or the tests with "all scopes" and "all but one" would leave it out.
const std::vector<std::string> user_scopes{"sites.read", "sites.write", "databases.read", "databases.write",
                                           "mail.read",  "mail.write",  "files.read",     "files.write"};

class ScopeTable : public Apps {
 protected:
  // Sends the route's request with a token limited to the given scopes. Query and body are
  // supplied as well, so that a missing field is not what the route refuses first.
  Reply as_token(const std::string& user, const std::vector<std::string>& scopes, const R& r) {
    std::string list;
    // Joins with commas and no leading one: sites.read and mail.read give
    // "pat:<user>:sites.read,mail.read". An empty list leaves nothing after the last colon,
    // meaning a token without scopes.
    for (const auto& sc : scopes) list += (list.empty() ? "" : ",") + sc;
    return call(user_port(), Call{r.method, with_query(concrete(r.path)),
                                  {{"authorization", "Bearer pat:" + user + ":" + list},
                                   {"content-type", "application/json"}},
                                  body_for(r.path)});
  }
};

TEST_F(ScopeTable, EveryUserRouteAsksATokenForWhatTheTableSays) {
  const std::string user = text(make_user());
  // Sent both as the hv_csrf cookie and as the x-csrf-token header. The two must match for a
  // session's changing request to pass the CSRF check and reach the scope decision.
  const std::string csrf(43, 'k');
  for (const auto& r : user_routes()) {
    SCOPED_TRACE(std::string(http::to_string(r.method)) + " " + r.path);
    const Need need = need_of(r.method, r.path);
    const bool own = own_credential.contains(r.path);
    switch (need.kind) {
      case Need::Kind::session_only: {
        // Even a token holding all eight scopes is turned away, and with 401, not the 403 of a
        // missing scope.
        Reply r1 = as_token(user, user_scopes, r);
        EXPECT_EQ(r1.status, 401) << r1.body;
        break;
      }
      case Need::Kind::any_caller: {
        Reply r1 = as_token(user, {}, r);
        // The ids are made up, so the handler may well answer with an error of its own. Only a
        // refusal of the caller counts as a failure.
        EXPECT_NE(problem_slug(r1), "scope-denied") << r1.body;
        // The job stream is excused, since it checks its own ticket, which this request does not
        // carry, and may therefore answer 401.
        if (!own) EXPECT_NE(r1.status, 401) << r1.body;
        break;
      }
      case Need::Kind::scope: {
        // A session passes every scope.
        Reply by_session = call(user_port(), Call{r.method, with_query(concrete(r.path)),
                                                  {{"cookie", "hv_session_user=live:" + user + "; hv_csrf=" + csrf},
                                                   {"x-csrf-token", csrf},
                                                   {"content-type", "application/json"}},
                                                  body_for(r.path)});
        EXPECT_NE(problem_slug(by_session), "scope-denied") << by_session.body;
        EXPECT_NE(by_session.status, 401) << by_session.body;
        // Seven scopes remain, including the other half of the same family. For a sites.read route
        // the token holds sites.write, so this also shows that write does not imply read.
        std::vector<std::string> others;
        for (const auto& sc : user_scopes)
          if (sc != need.scope) others.push_back(sc);
        Reply lacking = as_token(user, others, r);
        EXPECT_EQ(lacking.status, 403) << lacking.body;
        // The detail must name the missing scope, which shows that the route asked for the
        // expected one and not just for some scope the token lacked.
        EXPECT_EQ(problem_detail(lacking), "scope denied: " + need.scope);
        // The counterpart: the one scope alone must be enough, so the route may not ask for a
        // second.
        Reply holding = as_token(user, {need.scope}, r);
        EXPECT_NE(holding.status, 401) << holding.body;
        EXPECT_NE(problem_slug(holding), "scope-denied") << holding.body;
        break;
      }
    }
  }
}

TEST(ScopeTableEntries, EveryUserRouteHasOne) {
  // Needs no servers, hence a plain TEST: it asks the table directly. It passes the pattern with
  // its placeholders, not a filled-in path, as that is how entries are looked up.
  for (const auto& r : user_routes()) {
    const std::string rel = r.path.substr(std::string("/api/user/v1").size());
    EXPECT_TRUE(halvenord::routes::user::scopes::of(r.method, rel).has_value()) << r.path;
  }
  // A route the table does not know takes sessions only.
  EXPECT_FALSE(halvenord::routes::user::scopes::of(GET, "/no/such/route"));
}

}  // namespace
}  // namespace hv::test::web
