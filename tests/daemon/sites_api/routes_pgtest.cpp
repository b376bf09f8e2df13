// The site and domain routes of the user API over real sockets, PostgreSQL and Redis: what each
// refuses and with which answer, and what each writes (rows, jobs, audit rows) when it accepts.
#include "sites_fixture.hpp"

#include "common/text.hpp"
#include "daemon/sites/sites.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <functional>

namespace sitestest {
namespace {

using http::Method;
const Method GET = Method::get, POST = Method::post, PATCH = Method::patch, DELETE = Method::delete_;

// Compared with the whole header value, so a refusal sent as text/plain without the charset
// parameter fails the test.
constexpr std::string_view plain = "text/plain; charset=utf-8";

// Doubled braces are fmt's escape for the single braces of the JSON object. The slug and the name
// are put in as they are, without JSON escaping, so a quote or backslash in either would break the
// body. The version stays 8.2, which leaves the two arguments as the only things a caller varies.
std::string php_site(std::string_view slug, std::string_view domain) {
  return fmt::format(R"({{"slug":"{}","app_type":"php","php_version":"8.2","initial_domain":"{}"}})", slug, domain);
}

// What a refusal must look like: a plain-text body, or a problem document's slug and detail.
struct Expect {
  // Checked for plain and problem answers alike, before the body's form is looked at.
  int status;
  std::string slug;  // empty: plain text
  std::string text;  // the plain body, or the problem's detail; "prefix*" compares the beginning
};

// Compares one answer with what a table row expects. It uses EXPECT rather than ASSERT, so a table
// loop goes on after a mismatch and reports every bad row in one run; `what` appears in each
// failure message through the trace.
void expect_answer(const Reply& r, const Expect& e, const std::string& what) {
  SCOPED_TRACE(what);
  EXPECT_EQ(r.status, e.status) << r.body;
  // A trailing star is taken off and the rest compared as a beginning: "UUID parsing failed: *"
  // accepts any parser message after the colon. A lone "*" leaves an empty beginning, which every
  // text has, so it accepts any detail; the CSRF rows use that. A text that really ends in a star
  // cannot be compared exactly.
  const bool prefix = e.text.ends_with('*');
  const std::string want = prefix ? e.text.substr(0, e.text.size() - 1) : e.text;
  // The empty slug selects the plain-text form, and only there is the content type compared.
  if (e.slug.empty()) {
    EXPECT_EQ(r.header("content-type"), plain);
    if (prefix) EXPECT_TRUE(r.body.starts_with(want)) << r.body;
    else EXPECT_EQ(r.body, want);
  } else {
    // Slug and detail are read out of the problem document separately, so its other members may
    // change without failing these tests.
    EXPECT_EQ(hv::test::web::problem_slug(r), e.slug) << r.body;
    const std::string detail = hv::test::web::problem_detail(r);
    if (prefix) EXPECT_TRUE(detail.starts_with(want)) << detail;
    else EXPECT_EQ(detail, want);
  }
}

// Suspends the calling coroutine without blocking the thread, so that a coroutine spawned on the
// same executor can run during the wait; the race tests poll with it for that reason. With
// as_tuple a cancelled timer comes back as a value instead of an exception, and the pause just
// ends early.
asio::awaitable<void> pause_ms(int ms) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_after(std::chrono::milliseconds(ms));
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Two tenants, each with an account and a site, plus a few runtimes. Many tests prove that nothing
// was written by comparing totals with this start: two sites, three domain names and one redirect.
// A row added in SetUp changes those totals, so the counts in the tests below must then change
// with it.
class SiteRoutes : public SitesFixture {
 protected:
  // All are nil until SetUp fills them. `account`, `owner` and `site` belong together;
  // `foreign_site` is on the account of `stranger`, so requests by `owner` for it must look like
  // requests for a site that does not exist.
  uuid account{}, owner{}, stranger{}, site{}, foreign_site{};

  // The base fixture goes first because the inserts here need its database and helpers. Accounts
  // come before sites, and sites before names and redirects, since each insert uses an id made by
  // the one before it.
  void SetUp() override {
    SitesFixture::SetUp();
    owner = make_owner(&account);
    uuid other_account{};
    stranger = make_owner(&other_account);
    site = add_site(account, "blog");
    // The two ages differ by an hour so that a list in order of age has one possible result, this
    // primary name first; the listing test relies on it. Both names start out unverified.
    add_domain(site, "blog.example.com", true, "now() - interval '2 hours'");
    add_domain(site, "www.blog.example.com", false, "now() - interval '1 hour'");
    foreign_site = add_site(other_account, "shop");
    add_domain(foreign_site, "shop.example.net", true);
    // The source is stored in mixed case on purpose: a later request for old.example.net must
    // still meet it, which shows that the stored side of the comparison is folded too, not only
    // the requested name.
    exec("INSERT INTO site_redirects (id, site_id, source_domain, target_url, kind) VALUES (gen_random_uuid(), '" +
         text(foreign_site) + "', 'Old.Example.net', 'https://shop.example.net/', 'permanent_301')");
    // Version 18 exists but is disabled, so a creation that asks for it tells "not enabled" from
    // "accepted". Node 22 and Python 3.12 are the ones the accepted creations use.
    exec("INSERT INTO runtime_versions (id, runtime, version, bin_path, enabled) VALUES "
         "(gen_random_uuid(), 'node', '22', '/opt/halvenore/runtimes/node-22/bin/node', true), "
         "(gen_random_uuid(), 'node', '18', '/opt/halvenore/runtimes/node-18/bin/node', false), "
         "(gen_random_uuid(), 'python', '3.12', '/opt/halvenore/runtimes/py/bin/python3', true)");
  }

  // Counts jobs of the kind in whatever state they are, failed ones included, and across all
  // sites. The kind is pasted into the SQL text, so pass only literals.
  std::int64_t jobs_of(std::string_view kind) {
    return count(fmt::format("SELECT 1 FROM jobs WHERE kind = '{}'", kind));
  }
  // Like jobs_of, it counts over the whole database, so a test that expects one row must be the
  // only source of that action.
  std::int64_t audit_rows(std::string_view action) {
    return count(fmt::format("SELECT 1 FROM audit_log WHERE action = '{}'", action));
  }
};

// ---- the order of extraction and the refusals every route shares ----

TEST_F(SiteRoutes, EveryRouteRefusesInOrderCallerPathBodyScopeOwnership) {
  // The paths are built to break later rules while an earlier one is tested. The domain id is
  // random and names no row, so a 403 for a path with it shows that the scope is checked before
  // the domain is looked up.
  const std::string s = "/sites/" + text(site);
  const std::string f = "/sites/" + text(foreign_site);
  const std::string d = "/domains/" + text(random_id());
  const std::string bad = "/sites/not-a-uuid";
  // Ends in a star because the parser's own reason follows; only the beginning is compared.
  const std::string bad_uuid = "Invalid URL: UUID parsing failed: *";
  // One request and its answer. An empty `content_type` is used for requests that do not declare
  // JSON, which the routes with a body answer with 415, once the path has passed.
  struct Case {
    std::string name;
    As who;
    Method method;
    std::string target;
    std::string body;
    std::optional<std::string> content_type;
    Expect expect;
  };
  const std::optional<std::string> json = std::string("application/json");
  const As me = session(owner);
  // The two scopes do not include each other: this one must fail on changes, and sites.write must
  // fail even on a plain read, which the "list needs read" row expects.
  const As reader = token(owner, "sites.read");
  const As writer = token(owner, "sites.write");
  // Most rows break more than one rule, and the answer shows which is checked first: "patch bad id
  // and body" has a bad id and the body "{", and must complain of the id. Column numbers count the
  // bytes read when the error is noticed: in {"autoindex":true} x the object takes 18 bytes, a
  // space follows, and the x is at column 20. In {"php_version":300} the number ends at byte 18,
  // hence column 18. When a row's body is edited, its column must be counted again.
  const std::vector<Case> cases{
      // No credentials: refused before the path or the body is looked at.
      {"anonymous create", nobody(), POST, "/sites", "{", json, {401, "unauthenticated", "unauthenticated"}},
      {"anonymous bad path", nobody(), GET, bad, "", json, {401, "unauthenticated", "unauthenticated"}},
      {"anonymous detach", nobody(), DELETE, bad + "/domains/x", "", json, {401, "unauthenticated", "unauthenticated"}},
      // A session cookie without the CSRF header, on a state-changing request.
      {"csrf create", {As::Kind::session_without_csrf, owner, {}}, POST, "/sites", php_site("a", "a.example"), json,
       {403, "csrf-invalid", "*"}},
      {"csrf delete", {As::Kind::session_without_csrf, owner, {}}, DELETE, s, "", json, {403, "csrf-invalid", "*"}},
      // The path before the body.
      {"get bad id", me, GET, bad, "", json, {400, "", bad_uuid}},
      {"patch bad id and body", me, PATCH, bad, "{", json, {400, "", bad_uuid}},
      {"delete bad id", me, DELETE, bad, "", json, {400, "", bad_uuid}},
      {"list domains bad id", me, GET, bad + "/domains", "", json, {400, "", bad_uuid}},
      {"attach bad id", me, POST, bad + "/domains", "[]", json, {400, "", bad_uuid}},
      {"init bad id", me, POST, bad + "/domains/init", "", std::nullopt, {400, "", bad_uuid}},
      {"detach bad domain id", me, DELETE, s + "/domains/42", "", json, {400, "", bad_uuid}},
      // The body: content type, syntax, shape. Unknown members are ignored (404 below).
      {"create no json type", me, POST, "/sites", php_site("a", "a.example"), std::nullopt,
       {415, "", "Expected request with `Content-Type: application/json`"}},
      {"patch text type", me, PATCH, s, R"({"autoindex":true})", std::string("text/plain"),
       {415, "", "Expected request with `Content-Type: application/json`"}},
      {"create malformed", me, POST, "/sites", R"({"slug":)", json,
       {400, "", "Failed to parse the request body as JSON: EOF while parsing a value at line 1 column 8"}},
      {"patch trailing", me, PATCH, s, R"({"autoindex":true} x)", json,
       {400, "", "Failed to parse the request body as JSON: trailing characters at line 1 column 20"}},
      {"create missing", me, POST, "/sites", R"({"slug":"a","app_type":"php"})", json,
       {422, "", "Failed to deserialize the JSON body into the target type: missing field `initial_domain` at line 1 "
                 "column 29"}},
      {"create duplicate", me, POST, "/sites", R"({"slug":"a","slug":"b"})", json,
       {422, "", "Failed to deserialize the JSON body into the target type: duplicate field `slug` at line 1 column 18"}},
      {"create not an object", me, POST, "/sites", "42", json,
       {422, "", "Failed to deserialize the JSON body into the target type: invalid type: integer `42`, expected struct "
                 "CreateSiteBody at line 1 column 2"}},
      {"create short array", me, POST, "/sites", R"(["a","php"])", json,
       {422, "", "Failed to deserialize the JSON body into the target type: invalid length 2, expected struct "
                 "CreateSiteBody with 7 elements at line 1 column 11"}},
      {"patch version as text", me, PATCH, s, R"({"php_version":"8.3"})", json,
       {422, "", "Failed to deserialize the JSON body into the target type: invalid type: string \"8.3\", expected u8 at "
                 "line 1 column 20"}},
      {"patch version out of range", me, PATCH, s, R"({"php_version":300})", json,
       {422, "", "Failed to deserialize the JSON body into the target type: invalid value: integer `300`, expected u8 "
                 "at line 1 column 18"}},
      {"patch negative version", me, PATCH, s, R"({"php_version":-1})", json,
       {422, "", "Failed to deserialize the JSON body into the target type: invalid value: integer `-1`, expected u8 "
                 "at line 1 column 17"}},
      {"attach empty array", me, POST, s + "/domains", "[]", json,
       {422, "", "Failed to deserialize the JSON body into the target type: invalid length 0, expected struct "
                 "AttachDomainBody with 1 element at line 1 column 2"}},
      {"attach wrong type", me, POST, s + "/domains", R"({"domain":7})", json,
       {422, "", "Failed to deserialize the JSON body into the target type: invalid type: integer `7`, expected a "
                 "string at line 1 column 11"}},
      {"init missing", me, POST, s + "/domains/init", R"({"name":"x.example"})", json,
       {422, "", "Failed to deserialize the JSON body into the target type: missing field `domain` at line 1 column "
                 "20"}},
      // The body before the scope; then the scope before ownership.
      {"token bad body", reader, POST, f + "/domains/init", "{", json,
       {400, "", "Failed to parse the request body as JSON: *"}},
      {"create needs write", reader, POST, "/sites", php_site("a", "a.example"), json,
       {403, "scope-denied", "scope denied: sites.write"}},
      {"list needs read", writer, GET, "/sites", "", json, {403, "scope-denied", "scope denied: sites.read"}},
      {"get needs read", writer, GET, f, "", json, {403, "scope-denied", "scope denied: sites.read"}},
      {"domain list needs read", writer, GET, f + "/domains", "", json,
       {403, "scope-denied", "scope denied: sites.read"}},
      {"patch needs write", reader, PATCH, f, R"({"autoindex":true})", json,
       {403, "scope-denied", "scope denied: sites.write"}},
      {"delete needs write", reader, DELETE, f, "", json, {403, "scope-denied", "scope denied: sites.write"}},
      {"init needs write", reader, POST, f + "/domains/init", R"({"domain":"x.example"})", json,
       {403, "scope-denied", "scope denied: sites.write"}},
      {"attach needs write", token(owner, "sites.read,domains.write"), POST, f + "/domains",
       R"({"domain":"x.example"})", json, {403, "scope-denied", "scope denied: sites.write"}},
      {"detach needs write", reader, DELETE, f + d, "", json, {403, "scope-denied", "scope denied: sites.write"}},
      {"verify needs write", reader, POST, f + d + "/verify", "", json,
       {403, "scope-denied", "scope denied: sites.write"}},
      // Another user's site is not found, whatever the scope (and unknown members are ignored).
      {"get foreign", reader, GET, f, "", json, {404, "not-found", "not found"}},
      {"patch foreign", writer, PATCH, f, R"({"autoindex":true,"extra":[1]})", json, {404, "not-found", "not found"}},
      {"delete foreign", me, DELETE, f, "", json, {404, "not-found", "not found"}},
      {"domain list foreign", me, GET, f + "/domains", "", json, {404, "not-found", "not found"}},
      {"init foreign", me, POST, f + "/domains/init", R"({"domain":"x.example","ttl":5})", json,
       {404, "not-found", "not found"}},
      {"attach foreign", me, POST, f + "/domains", R"({"domain":"x.example"})", json, {404, "not-found", "not found"}},
      {"detach foreign", me, DELETE, f + d, "", json, {404, "not-found", "not found"}},
      {"get unknown", me, GET, "/sites/" + text(random_id()), "", json, {404, "not-found", "not found"}},
      // The verification placeholder parses nothing.
      {"verify", me, POST, "/sites/x/domains/y/verify", "not json", std::nullopt,
       {501, "not-implemented", "not implemented (filled in by Plan 4b)"}},
      {"verify token", writer, POST, f + d + "/verify", "", json,
       {501, "not-implemented", "not implemented (filled in by Plan 4b)"}},
  };
  // The order of the rows does not matter, because a refusal leaves no state behind for the next
  // one; the counts after the loop hold that for the whole table.
  for (const auto& c : cases) expect_answer(send(c.who, c.method, c.target, c.body, c.content_type), c.expect, c.name);
  // Nothing was written by any of them.
  EXPECT_EQ(count("SELECT 1 FROM audit_log"), 0);
  EXPECT_EQ(count("SELECT 1 FROM jobs"), 0);
  // A start of verification would store a token here, so zero shows that the refused init requests
  // stopped before making one.
  EXPECT_EQ(count("SELECT 1 FROM domain_verifications"), 0);
}

// ---- POST /sites ----

TEST_F(SiteRoutes, CreationRefusesEachFieldRuleBeforeWritingAnything) {
  // With the "!" its case adds, the slug is 65 characters long and also holds a forbidden one. The
  // answer must name the length, so length is checked before the character set.
  const std::string long_slug(64, 'a');
  // 250 letters and ".com" make 254 characters, one over the limit of 253.
  const std::string long_domain = std::string(250, 'a') + ".com";
  // The loop joins field and message into "input validation: slug: must not be empty", so neither
  // may hold the prefix itself.
  struct Case {
    std::string body;
    std::string field;
    std::string message;
  };
  // Bodies are valid up to the rule under test, since the first broken rule gives the answer. A
  // php_version given for a static site is still checked, and null counts as missing. Application
  // type and server are matched with their letter case, so "PHP" and "Gunicorn" are refused. The
  // python row without app_server has a known runtime and a good start-up, as those two are
  // checked earlier and would otherwise answer first.
  const std::vector<Case> cases{
      {R"({"slug":"","app_type":"php","php_version":"8.2","initial_domain":"a.example"})", "slug", "must not be empty"},
      {R"({"slug":")" + long_slug + R"(!","app_type":"php","php_version":"8.2","initial_domain":"a.example"})", "slug",
       "must be at most 63 characters"},
      {R"({"slug":"my.site","app_type":"php","php_version":"8.2","initial_domain":"a.example"})", "slug",
       "must contain only alphanumeric characters, hyphens, and underscores"},
      {R"({"slug":"a","app_type":"PHP","php_version":"8.2","initial_domain":"a.example"})", "app_type",
       "must be 'php', 'static', 'node', or 'python'"},
      {R"({"slug":"a","app_type":"php","php_version":"8.2","initial_domain":""})", "initial_domain",
       "must not be empty"},
      {R"({"slug":"a","app_type":"php","php_version":"8.2","initial_domain":")" + long_domain + R"("})",
       "initial_domain", "must be at most 253 characters"},
      // The host-name rule: the name reaches nginx's configuration.
      {R"({"slug":"a","app_type":"php","php_version":"8.2","initial_domain":"a.example; include /etc"})",
       "initial_domain", "must be a plausible hostname (alnum, dot, dash; no leading/trailing dash, no '..')"},
      {R"({"slug":"a","app_type":"static","initial_domain":"-a.example"})", "initial_domain",
       "must be a plausible hostname (alnum, dot, dash; no leading/trailing dash, no '..')"},
      {R"({"slug":"a","app_type":"php","php_version":null,"initial_domain":"a.example"})", "php_version",
       "required when app_type is 'php'"},
      {R"({"slug":"a","app_type":"php","php_version":"8.4","initial_domain":"a.example"})", "php_version",
       "unsupported version 8.4; supported: 7.4, 8.0, 8.1, 8.2, 8.3"},
      {R"({"slug":"a","app_type":"static","php_version":"../../x","initial_domain":"a.example"})", "php_version",
       "unsupported version ../../x; supported: 7.4, 8.0, 8.1, 8.2, 8.3"},
      {R"({"slug":"a","app_type":"node","initial_domain":"a.example","app_startup":"server.js"})", "runtime_version",
       "required when app_type is 'node'"},
      {R"({"slug":"a","app_type":"python","initial_domain":"a.example","runtime_version":"3.12"})", "app_startup",
       "required when app_type is 'python'"},
      {R"({"slug":"a","app_type":"node","initial_domain":"a.example","runtime_version":"18","app_startup":"s.js"})",
       "runtime_version", "no enabled node runtime version '18'"},
      {R"({"slug":"a","app_type":"python","initial_domain":"a.example","runtime_version":"3.12","app_startup":"app:app"})",
       "app_server", "required for python sites"},
      {R"({"slug":"a","app_type":"python","initial_domain":"a.example","runtime_version":"3.12","app_startup":"app:app","app_server":"Gunicorn"})",
       "app_server", "must be 'gunicorn' or 'uvicorn'"},
  };
  for (const auto& c : cases) {
    Reply r = send(session(owner), POST, "/sites", c.body);
    // The request body doubles as the trace text, which identifies the failing row without a
    // separate name.
    expect_answer(r, {422, "input-validation", "input validation: " + c.field + ": " + c.message}, c.body);
  }
  // A python start-up the parser refuses is named on app_startup (its own message).
  Reply r = send(session(owner), POST, "/sites",
                 R"({"slug":"a","app_type":"python","initial_domain":"a.example","runtime_version":"3.12","app_startup":"no colon"})");
  // This body also lacks app_server. That the answer names app_startup shows the start-up is
  // parsed before the server is asked for. Only the beginning is compared because the rest is the
  // parser's wording.
  EXPECT_EQ(r.status, 422);
  EXPECT_TRUE(hv::test::web::problem_detail(r).starts_with("input validation: app_startup: ")) << r.body;

  // A caller without a hosting account is not found, even with a body the rules refuse.
  const uuid lonely = make_user();
  expect_answer(send(session(lonely), POST, "/sites", R"({"slug":"","app_type":"php","initial_domain":""})"),
                {404, "not-found", "not found"}, "no account");
  EXPECT_EQ(count("SELECT 1 FROM audit_log"), 0);
  // Two is what SetUp stored, so no refused creation left a site.
  EXPECT_EQ(count("SELECT 1 FROM sites"), 2);
  EXPECT_EQ(jobs_of("provision_site"), 0);
}

// A clash with existing data answers 409, unlike a broken field rule, which answers 422. Names are
// held across all accounts and by redirects and the panel's own host as well, while the slug only
// has to be free within the account.
TEST_F(SiteRoutes, CreationRefusesANameAnySiteHoldsAndATakenSlug) {
  struct Case {
    std::string slug;
    std::string domain;
    std::string message;
  };
  // Each row can fail for one reason only: the first four use free slugs, and the last uses a free
  // name with the slug "blog" that the account already has. The refusal repeats the name in lower
  // case, whatever the request's spelling.
  const std::vector<Case> cases{
      {"n1", "Blog.Example.COM", "domain blog.example.com already attached"},  // this account's, other case
      {"n2", "shop.example.net", "domain shop.example.net already attached"},  // another user's site
      {"n3", "old.example.net", "domain old.example.net already attached"},    // another site's redirect source
      {"n4", "PANEL.example.test", "domain panel.example.test already attached"},
      {"blog", "fresh.example.org", "a site with this slug already exists on your account"},
  };
  for (const auto& c : cases) {
    expect_answer(send(session(owner), POST, "/sites", php_site(c.slug, c.domain)),
                  {409, "conflict", "conflict: " + c.message}, c.domain);
  }
  // Nothing of a refused site stays: no site, no name, no job.
  EXPECT_EQ(count("SELECT 1 FROM sites"), 2);
  // Three names come from SetUp. The slug row is the telling one: its name fresh.example.org was
  // free, and still it must not remain once the site is refused.
  EXPECT_EQ(count("SELECT 1 FROM domains"), 3);
  EXPECT_EQ(jobs_of("provision_site"), 0);
}

// An account whose termination has begun gets no new site, also from a request that passed the
// gate before the account was marked: the deletion lists the account's sites once, after marking
// it, and a site stored later would outlive the account.
TEST_F(SiteRoutes, NoSiteIsStoredForAnAccountBeingTerminated) {
  // Both states are tried because a check for one alone would let a site in during or after the
  // termination.
  for (const std::string status : {"terminating", "terminated"}) {
    SCOPED_TRACE(status);
    // The row is changed directly and sites::insert is called below without a route, so no earlier
    // check can give the refusal: it has to come from the insert itself.
    exec("UPDATE hosting_accounts SET status = '" + status + "' WHERE id = '" + text(account) + "'");
    // The lambda captures nothing and takes what it needs as parameters. Parameters are copied
    // into the coroutine's frame, while captures would stay in the lambda object and be valid only
    // as long as that object lives.
    const auto refused = run([](pg::Pool pool, uuid account) -> asio::awaitable<std::string> {
      auto conn = co_await pool.acquire();
      if (!conn) co_return "no connection";
      auto tx = co_await conn->transaction();
      if (!tx) co_return "no transaction";
      // Everything else about the site is acceptable: a new slug, a free name and a supported
      // version. The account's state is left as the only ground for refusal.
      halvenord::sites::NewSite site{.id = random_id(),
                                     .account_id = account,
                                     .slug = "late",
                                     .app_type = "php",
                                     .php_version = "8.3",
                                     .document_root = "/home/u/sites/late/public",
                                     .runtime_version = std::nullopt,
                                     .app_startup = std::nullopt,
                                     .app_server = std::nullopt,
                                     .initial_domain = "late.example.org"};
      // The transaction is not committed on either path, so the returned text is what tells
      // acceptance from refusal. Turning the error into an API error first gives the text a client
      // would read, with its "conflict: " prefix.
      auto stored = co_await halvenord::sites::insert(*tx, std::move(site), "panel.example.test");
      co_return stored ? std::string("stored") : stored.error().to_api_error().to_string();
    }(*state.db, account));
    EXPECT_EQ(refused, "conflict: account is " + status);
  }
  EXPECT_EQ(count("SELECT 1 FROM sites"), 2);
}

// Posts one site of each type and reads the rows back through SQL rather than through the API, so
// that a column the API does not show is checked too. Site, name, job and audit row are tied
// together by the site's id.
TEST_F(SiteRoutes, CreationStoresTheSiteItsPrimaryNameAndItsJobTogether) {
  struct Case {
    std::string body;
    std::string row_php;  // "" for NULL
    // The version the job gets, which can differ from the site's row. A node site sent with 8.1
    // stores NULL but its job carries 8.1; a static site sent with null stores NULL and its job
    // carries 8.3, the value used when none is given.
    std::string job_php;
    // "stopped" for the types that run an application process, node and python; "none" for php and
    // static.
    std::string app_status;
    std::string domain;
  };
  // The rows also carry members that must do no harm: an unknown "x", and an app_server on a node
  // site. The first slug mixes cases and must be kept as written, while the name beside it must be
  // lowered.
  const std::vector<Case> cases{
      {R"({"slug":"Blog-1_x","app_type":"php","php_version":"7.4","initial_domain":"One.Example.ORG","x":1})", "7.4",
       "7.4", "none", "one.example.org"},
      {R"({"slug":"st","app_type":"static","initial_domain":"two.example.org","php_version":null})", "", "8.3", "none", "two.example.org"},
      {R"({"slug":"nd","app_type":"node","php_version":"8.1","initial_domain":"three.example.org","runtime_version":"22","app_startup":"server.js","app_server":"gunicorn"})",
       "", "8.1", "stopped", "three.example.org"},
      {R"({"slug":"py","app_type":"python","initial_domain":"four.example.org","runtime_version":"3.12","app_startup":"app:app","app_server":"uvicorn"})",
       "", "8.3", "stopped", "four.example.org"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Reply r = send(session(owner), POST, "/sites", c.body);
    // ASSERT, since the ids read next exist only in an accepted answer.
    ASSERT_EQ(r.status, 202) << r.body;
    const auto answer = body_of(r).as_object();
    const std::string site_id(answer.at("site_id").as_string());
    const std::string job_id(answer.at("job_id").as_string());
    const std::string where = "FROM sites WHERE id = '" + site_id + "'";
    EXPECT_EQ(value("SELECT status " + where), "provisioning");
    // coalesce turns NULL into an empty string, which is how the table writes "no version".
    EXPECT_EQ(value("SELECT coalesce(php_version, '') " + where), c.row_php);
    EXPECT_EQ(value("SELECT app_status " + where), c.app_status);
    EXPECT_EQ(value("SELECT account_id " + where), text(account));
    const std::string slug = value("SELECT slug " + where);
    // The slug is read back from the row and set between the account's home and "public": Blog-1_x
    // gives /home/u/sites/Blog-1_x/public.
    EXPECT_EQ(value("SELECT document_root " + where), "/home/u/sites/" + slug + "/public");

    // The initial name, in lower case, as the site's primary (unverified) name.
    EXPECT_EQ(value("SELECT string_agg(domain || ':' || is_primary || ':' || (verified_at IS NULL), ',') FROM domains "
                    "WHERE site_id = '" + site_id + "'"),
              c.domain + ":true:true");
    const std::string job = "FROM jobs WHERE id = '" + job_id + "'";
    EXPECT_EQ(value("SELECT kind " + job), "provision_site");
    // The site's own id serves as correlation id for the job and, below, for the audit row, so the
    // two can be joined without another key.
    EXPECT_EQ(value("SELECT correlation_id " + job), site_id);
    EXPECT_EQ(value("SELECT payload->>'php_version' " + job), c.job_php);
    EXPECT_EQ(value("SELECT payload->>'user_id' " + job), text(owner));
    EXPECT_EQ(value("SELECT payload->>'site_id' " + job), site_id);
    // Compared with the stored name and not with the request, so the job must have been given the
    // lowered spelling. A job with One.Example.ORG would differ from the row one.example.org.
    EXPECT_EQ(value("SELECT payload->>'initial_domain' " + job),
              value("SELECT domain FROM domains WHERE site_id = '" + site_id + "'"));
    EXPECT_EQ(value("SELECT correlation_id FROM audit_log WHERE action = 'site.create_requested' AND target_id = '" +
                    site_id + "'"),
              site_id);
  }
  EXPECT_EQ(value("SELECT domain FROM domains d JOIN sites s ON s.id = d.site_id WHERE s.slug = 'Blog-1_x'"),
            "one.example.org");
  // The audit target is text, hence the cast of the site's uuid in the join.
  const std::string st_audit = "FROM audit_log a JOIN sites s ON a.target_id = s.id::text WHERE s.slug = 'st'";
  // The single arrow returns the JSON value, so a stored JSON null reads as "null". A missing key
  // would give SQL NULL instead, so this also proves that the key was written.
  EXPECT_EQ(value("SELECT details->'php_version' " + st_audit), "null");
  EXPECT_EQ(value("SELECT details->>'initial_domain' " + st_audit), "two.example.org");
  EXPECT_EQ(value("SELECT actor_user_id " + st_audit), text(owner));
}

// Two new sites that ask for one name at once: the second's test cannot see the first's
// uncommitted name, so the names' key decides, and the loser is told the name is taken.
TEST_F(SiteRoutes, OfTwoSitesRacingForOneNameTheSecondIsRefused) {
  namespace sites = halvenord::sites;
  // Both sites get the same account and name but different slugs and ids, so the name is the only
  // thing they can clash on.
  const auto new_site = [&](std::string slug) {
    return sites::NewSite{.id = random_id(),
                          .account_id = account,
                          .slug = slug,
                          .app_type = "static",
                          .php_version = std::nullopt,
                          .document_root = sites::document_root("/home/u", slug),
                          .runtime_version = std::nullopt,
                          .app_startup = std::nullopt,
                          .app_server = std::nullopt,
                          .initial_domain = "race.example.org"};
  };
  // Shared by the test and the spawned coroutine. The optional is empty until the second insert
  // has ended and so serves as the "finished" flag; the result inside it says how the insert
  // ended.
  auto second = std::make_shared<std::optional<hv::Result<void, sites::Error>>>();
  run([](halvenord::AppState st, sites::NewSite a, sites::NewSite b,
         std::shared_ptr<std::optional<hv::Result<void, sites::Error>>> out) -> asio::awaitable<void> {
    // Two writers and a watcher on one task, on purpose: each lease leaves the task's count.
    auto c1 = co_await st.db->acquire();
    // The ASSERT macros contain a plain return, which a coroutine may not have. Failures are
    // recorded with ADD_FAILURE and the coroutine is left with co_return instead.
    if (!c1) co_return ADD_FAILURE() << "acquire";
    c1->detach_from_task();
    auto c2 = co_await st.db->acquire();
    if (!c2) co_return ADD_FAILURE() << "acquire";
    c2->detach_from_task();
    auto watch = co_await st.db->acquire();
    if (!watch) co_return ADD_FAILURE() << "acquire";
    auto t1 = co_await c1->transaction();
    auto t2 = co_await c2->transaction();
    if (!t1 || !t2) co_return ADD_FAILURE() << "begin";
    // Stored but not yet committed: other transactions cannot see the name, yet a second insert of
    // it has to wait to learn how this one ends.
    auto first = co_await sites::insert(*t1, std::move(a), std::string(panel_host));
    EXPECT_TRUE(first.has_value());
    // The second insert needs a coroutine of its own. Awaited here it would not return, because
    // the commit that ends its wait comes later in this same coroutine. The transaction is passed
    // by reference, which holds because this frame waits for the result before it ends and
    // destroys the transaction.
    asio::co_spawn(
        co_await asio::this_coro::executor,
        [](pg::Transaction& tx, sites::NewSite site, decltype(out) result) -> asio::awaitable<void> {
          result->emplace(co_await sites::insert(tx, std::move(site), std::string(panel_host)));
        }(*t2, std::move(b), out),
        asio::detached);
    // The second waits on the first's name; then the first commits.
    for (int i = 0; i < 2000; ++i) {
      // Asked on a third connection, since one of the others is held up by the waiting statement.
      // The query counts any lock wait in the current database, so nothing else may be waiting
      // there at that time. After 2000 rounds of 10 ms, about 20 seconds, the loop gives up and
      // the commit goes ahead.
      auto waiting = co_await watch->query_one(
          "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND wait_event_type = 'Lock'");
      if (waiting && waiting->get<std::int64_t>(0).value_or(0) > 0) break;
      co_await pause_ms(10);
    }
    // Ends the second insert's wait. The loop after it keeps this frame, and the second
    // transaction in it, alive until the spawned coroutine has stored its result; its pauses are
    // what let that coroutine run.
    EXPECT_TRUE((co_await t1->commit()).has_value());
    while (!out->has_value()) co_await pause_ms(10);
  }(state, new_site("race1"), new_site("race2"), second));
  // The order of these checks matters: first that there is a result, then that it is a refusal,
  // and only then is error() read, which is undefined on a success.
  ASSERT_TRUE(second->has_value());
  ASSERT_FALSE(second->value().has_value());
  EXPECT_EQ(second->value().error().kind, sites::Error::Kind::name_taken);
  EXPECT_EQ(second->value().error().text, "domain race.example.org already attached");
  // The row left is the first site's; the second transaction was not committed.
  EXPECT_EQ(count("SELECT 1 FROM domains WHERE domain = 'race.example.org'"), 1);
}

// ---- one name rule and one owner per name, at every door ----

// The doors through which a name enters: site creation, the verification start, the attach
// (with a live proof and its TXT record) and a redirect's source.
struct Door {
  // NameDoors::through chooses the request by this text, and the accepted names of a later test
  // are prefixed with it.
  std::string name;
  std::string field;  // the field a rule refusal names
};
// The redirect door takes the name in the member source_domain, but its refusal calls the field
// "hostname", so the expected field cannot be taken from the request.
const std::vector<Door> doors{{"create", "initial_domain"}, {"init", "domain"}, {"attach", "domain"},
                              {"redirect", "hostname"}};

// Lets one test try the same name at all four doors and compare the answers. It starts from the
// rows of SiteRoutes, and its attach door adds a proof row on each call, which the tests must
// allow for in their counts.
class NameDoors : public SiteRoutes {
 protected:
  // Sends `name` through `door` as the owner; `slug` names a site the creation would make.
  Reply through(const std::string& door, const std::string& name, const std::string& slug = "n") {
    const std::string base = "/sites/" + text(site);
    // Only creation uses the slug. Where it is to succeed more than once, the caller has to pass a
    // new slug each time, or the slug would clash before the name is judged.
    if (door == "create") return send(session(owner), POST, "/sites", php_site(slug, name));
    if (door == "init") return send(session(owner), POST, base + "/domains/init", R"({"domain":")" + name + R"("})");
    if (door == "attach") {
      // Expiry is set from the application's clock and not from the database's now(), because the
      // attach judges the proof by the application's clock.
      const auto now = std::chrono::duration_cast<std::chrono::seconds>(clock->now().time_since_epoch()).count();
      // Written straight into the table, since a start of verification would refuse the very names
      // the test wants to bring to the attach. The proof is good for an hour, so a refusal cannot
      // come from its expiry.
      exec(fmt::format("INSERT INTO domain_verifications (id, site_id, domain, expected_token, expires_at) VALUES "
                       "(gen_random_uuid(), '{}', '{}', 'tok', to_timestamp({}))",
                       text(site), name, now + 3600));
      // The record holds the same "tok" as the row above, so the proof would succeed; any refusal
      // at this door is about the name.
      dns->answer("_halvenore-verify." + name, std::vector<std::string>{"tok"});
      return send(session(owner), POST, base + "/domains", R"({"domain":")" + name + R"("})");
    }
    // The last door needs no test of its text: whatever is not one of the three above is sent as a
    // redirect. The target is the site's own name, which leaves the source as the part being
    // judged.
    return send(session(owner), POST, base + "/redirects",
                R"({"source_domain":")" + name + R"(","target_url":"https://blog.example.com/"})");
  }
};

// Sends seven names through four doors, 28 requests, and expects the same rule text from each,
// with only the field differing.
TEST_F(NameDoors, EveryDoorRefusesTheNamesTheJobsRefuseBeforeAnythingIsWritten) {
  const std::string implausible = "must be a plausible hostname (alnum, dot, dash; no leading/trailing dash, no '..')";
  // The rule is applied to every label, not just to the ends of the name: "a.-b.example.com"
  // begins and ends well, but its second label starts with a dash. All seven hold a dot and only
  // allowed characters, so the simpler checks of the verification start do not answer first.
  const std::vector<std::string> names{"example.com.", "a..example.com", "-a.example.com", "a-.example.com",
                                       ".a.example.com", "a.-b.example.com", "a.b-.example.com"};
  for (const auto& door : doors) {
    for (const auto& name : names) {
      expect_answer(through(door.name, name), {422, "input-validation", "input validation: " + door.field + ": " + implausible},
                    door.name + " " + name);
    }
  }
  // Nothing audited, queued, stored or used up: every proof the attach door was shown stays.
  EXPECT_EQ(count("SELECT 1 FROM audit_log"), 0);
  EXPECT_EQ(count("SELECT 1 FROM jobs"), 0);
  EXPECT_EQ(count("SELECT 1 FROM sites"), 2);
  // The one redirect is the stranger's from SetUp.
  EXPECT_EQ(count("SELECT 1 FROM site_redirects"), 1);
  // Only the attach door stores proofs, one for each of the seven names, and a refusal must not
  // use them up. The cast matches the signed type that count() returns.
  EXPECT_EQ(count("SELECT 1 FROM domain_verifications"), std::int64_t(names.size()));
  // The name is judged before the TXT record is asked for, so a bad name causes no DNS query.
  EXPECT_TRUE(dns->asked().empty());
}

// A name equal to or below another tenant's site name, redirect source or DNS zone is that
// tenant's; below the caller's own names and zones, and above anyone's, names are free.
TEST_F(NameDoors, AnotherTenantsNamesAndAllBelowThemAreRefusedAtEveryDoor) {
  uuid other_account{};
  make_owner(&other_account);
  exec("INSERT INTO dns_zones (id, name, account_id) VALUES (gen_random_uuid(), 'Zone.Example.org.', '" +
       value("SELECT account_id FROM sites WHERE id = '" + text(foreign_site) + "'") + "'), "
       "(gen_random_uuid(), 'mine.example.org', '" + text(account) + "'), "
       "(gen_random_uuid(), 'platform.example.org', NULL)");
  // A one-label name is nobody's to hold the names below it.
  const uuid tld_site = add_site(other_account, "tld");
  add_domain(tld_site, "example", true);
  // A name the owner had before the other tenant's zone above it was made: below it, the
  // nearest holder is the owner.
  add_domain(site, "mine.zone.example.org");

  // Numbers the slugs. Creations that succeed stay on the owner's account, so a repeated slug
  // would be refused for the wrong reason.
  int n = 0;
  for (const auto& door : doors) {
    SCOPED_TRACE(door.name);
    // Covers a name below a site's name, the same name in other letter case, one below a
    // redirect's source, and a zone's own name with one below it. The zone was stored as
    // "Zone.Example.org." with capitals and a final dot, so both must be ignored in the
    // comparison.
    for (const std::string name : {"a.shop.example.net", "SHOP.example.net", "x.y.old.example.net",
                                   "zone.example.org", "www.zone.example.org"}) {
      // The refusal shows the lowered name: SHOP.example.net is answered with "domain
      // shop.example.net already attached".
      const std::string folded = hv::text::ascii_lower(name);
      expect_answer(through(door.name, name, "t" + std::to_string(++n)),
                    {409, "conflict", "conflict: domain " + folded + " already attached"}, name);
    }
    // The owner's own subtree, a name above another tenant's, below a platform zone and
    // below a one-label name: each door takes it.
    for (const std::string prefix : {"sub.blog.example.com", "sub.mine.example.org", "x.platform.example.org",
                                     "sub.example", "sub.mine.zone.example.org"}) {
      // Putting the door's name in front gives each door its own name, such as
      // create.sub.blog.example.com and init.sub.blog.example.com, so that what one door stored
      // does not decide the answer of the next.
      const std::string name = door.name + "." + prefix;
      Reply r = through(door.name, name, "ok" + std::to_string(++n));
      // Success is judged by range because the doors differ in their codes: the verification start
      // answers 200 and the attach 202.
      EXPECT_LT(r.status, 300) << name << " " << r.body;
    }
  }
  // Above another tenant's name, first come.
  EXPECT_EQ(through("init", "example.net").status, 200);
  // One job for each of the five free names at the attach door, and none for the five refused
  // ones.
  EXPECT_EQ(count("SELECT 1 FROM jobs WHERE kind = 'attach_domain'"), 5);
  // SetUp's one redirect and the five accepted here.
  EXPECT_EQ(count("SELECT 1 FROM site_redirects"), 6);
}

// Two claims of one name, or of a name and one below it, by two tenants at once: the second
// waits for the first's lock and then sees its name. Two sites of one account at its limit
// wait on the account's count the same way.
TEST_F(SiteRoutes, ClaimsRacingForANameEndWithOneOwner) {
  namespace sites = halvenord::sites;
  // A tenant with no names of its own at the start, so its claims can only be refused because of
  // what the owner's transaction stores.
  uuid rival_account{};
  make_owner(&rival_account);
  // Unlike the helper of the earlier race test it takes the account and the name, because the
  // cases vary both.
  const auto new_site = [&](uuid acct, std::string slug, std::string name) {
    return sites::NewSite{.id = random_id(),
                          .account_id = acct,
                          .slug = slug,
                          .app_type = "static",
                          .php_version = std::nullopt,
                          .document_root = sites::document_root("/home/u", slug),
                          .runtime_version = std::nullopt,
                          .app_startup = std::nullopt,
                          .app_server = std::nullopt,
                          .initial_domain = name};
  };
  using Claim = std::function<asio::awaitable<hv::Result<void, sites::Error>>(pg::Transaction&)>;
  struct Case {
    std::string what;
    // Its digit at index 4 also makes the slug, so race1.example.org becomes site f1 and each case
    // has a new one.
    std::string first_name;  // a site of the owner's account
    // What the second transaction does while the first is open. The lambdas are plain functions
    // that return the awaitable, not coroutines, so their captures are read during the call. They
    // refer to locals of the test, which outlive the loop.
    Claim second;
    std::string refusal;
  };
  // The first three cases clash on a name, the last on the number of sites only.
  const std::vector<Case> cases{
      {"a redirect of the same name", "race1.example.org",
       [&](pg::Transaction& tx) {
         // A redirect and a site's name are kept as different rows, so this case shows that both
         // kinds of use wait on the same lock.
         return sites::claim_name(tx, std::string(panel_host), rival_account, "race1.example.org",
                                  sites::NameUse::redirect);
       },
       "domain race1.example.org already attached"},
      {"a site below the name", "race2.example.org",
       [&](pg::Transaction& tx) {
         // The two names are different strings, so a unique key could not catch this pair; the
         // lock has to cover the name above as well.
         return sites::insert(tx, new_site(rival_account, "r2", "shop.race2.example.org"), std::string(panel_host));
       },
       "domain shop.race2.example.org already attached"},
      {"an attach of the same name", "race3.example.org",
       [&](pg::Transaction& tx) {
         // Claimed in capitals, it must still wait for the lower-case name. The refusal repeats it
         // as given, since here no route has lowered it first.
         return sites::claim_name(tx, std::string(panel_host), rival_account, "RACE3.example.org",
                                  sites::NameUse::site);
       },
       "domain RACE3.example.org already attached"},
      {"another site of the same account at its limit", "race4.example.org",
       [&](pg::Transaction& tx) {
         // The names are unrelated, so only the limit can refuse. The account has blog, f1, f2 and
         // f3; the uncommitted f4 makes five, and this one would be the sixth. Without the wait it
         // would count four and pass.
         return sites::insert(tx, new_site(account, "r4", "other4.example.org"), std::string(panel_host));
       },
       "site limit reached (5)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The owner has blog and the sites of the earlier cases: the fourth case's first site is
    // the last one its package allows.
    exec("UPDATE packages SET max_sites = 5 WHERE id = (SELECT package_id FROM hosting_accounts WHERE id = '" +
         text(account) + "')");
    // New for each case, because a result left from the case before would look like a claim that
    // has already finished.
    auto second = std::make_shared<std::optional<hv::Result<void, sites::Error>>>();
    run([](halvenord::AppState st, sites::NewSite a, Claim claim,
           std::shared_ptr<std::optional<hv::Result<void, sites::Error>>> out) -> asio::awaitable<void> {
      // Two writers and a watcher on one task, on purpose: each lease leaves the task's count.
      auto c1 = co_await st.db->acquire();
      if (!c1) co_return ADD_FAILURE() << "acquire";
      c1->detach_from_task();
      auto c2 = co_await st.db->acquire();
      if (!c2) co_return ADD_FAILURE() << "acquire";
      c2->detach_from_task();
      auto watch = co_await st.db->acquire();
      if (!watch) co_return ADD_FAILURE() << "acquire";
      auto t1 = co_await c1->transaction();
      auto t2 = co_await c2->transaction();
      if (!t1 || !t2) co_return ADD_FAILURE() << "begin";
      // Stays uncommitted while the second claim starts, which keeps the lock held and the new
      // site invisible to the other transaction.
      auto first = co_await sites::insert(*t1, std::move(a), std::string(panel_host));
      EXPECT_TRUE(first.has_value()) << (first ? "" : first.error().text);
      // Spawned and not awaited, since the claim can end only after the commit further down in
      // this coroutine.
      asio::co_spawn(
          co_await asio::this_coro::executor,
          [](pg::Transaction& tx, Claim claim, decltype(out) result) -> asio::awaitable<void> {
            result->emplace(co_await claim(tx));
          }(*t2, claim, out),
          asio::detached);
      // The second waits on the first's lock; only then does the first commit.
      while (!out->has_value()) {
        // The polling has two ways out: the second claim is seen waiting for a lock, or it has
        // already finished. The latter means that it did not wait, and the check after the loop
        // reports it.
        auto row = co_await watch->query_one(
            "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND wait_event_type = 'Lock'");
        if (row && row->get<std::int64_t>(0).value_or(0) > 0) break;
        co_await pause_ms(10);
      }
      // A result at this point would have been reached without knowing what the first transaction
      // stores, even if it happened to be a refusal.
      EXPECT_FALSE(out->has_value());
      // Releases the lock, so the second claim can now read the committed site. The transactions
      // live in this frame, so it must not end before that claim has its result.
      EXPECT_TRUE((co_await t1->commit()).has_value());
      while (!out->has_value()) co_await pause_ms(10);
    }(state, new_site(account, "f" + c.first_name.substr(4, 1), c.first_name), c.second, second));
    ASSERT_TRUE(second->has_value());
    ASSERT_FALSE(second->value().has_value());
    // The text is compared without a prefix, since this is the error of the sites functions and
    // not yet an API error.
    EXPECT_EQ(second->value().error().text, c.refusal);
  }
  EXPECT_EQ(count("SELECT 1 FROM sites WHERE account_id = '" + text(rival_account) + "'"), 0);
  // blog and the four first sites f1 to f4; no second claim added one.
  EXPECT_EQ(count("SELECT 1 FROM sites WHERE account_id = '" + text(account) + "'"), 5);
}

// The limit counts the site the account already has. With a limit of 2, blog and "second" fill it,
// although "second" is still waiting to be provisioned, and "third" is refused.
TEST_F(SiteRoutes, CreationStopsAtThePackagesSiteLimit) {
  exec("UPDATE packages SET max_sites = 2 WHERE id = (SELECT package_id FROM hosting_accounts WHERE id = '" +
       text(account) + "')");
  ASSERT_EQ(send(session(owner), POST, "/sites", php_site("second", "second.example.org")).status, 202);
  expect_answer(send(session(owner), POST, "/sites", php_site("third", "third.example.org")),
                {409, "conflict", "conflict: site limit reached (2)"}, "third");
  EXPECT_EQ(count("SELECT 1 FROM sites WHERE account_id = '" + text(account) + "'"), 2);
  // The refused site's name must stay free; otherwise nobody could use it although no site answers
  // to it.
  EXPECT_EQ(count("SELECT 1 FROM domains WHERE domain = 'third.example.org'"), 0);
  // The job of "second" alone.
  EXPECT_EQ(jobs_of("provision_site"), 1);
}

// ---- GET /sites, GET /sites/{id} ----

TEST_F(SiteRoutes, ListAndReadShowTheCallersSitesOnly) {
  // Gives the account a site without a PHP version, so the list has to show a null next to a real
  // value.
  const uuid node = add_site(account, "app", "node");
  // Made a day older so that the order of the two is certain and does not hang on when the rows
  // were inserted.
  exec("UPDATE sites SET created_at = now() - interval '1 day' WHERE id = '" + text(site) + "'");
  Reply r = send(token(owner, "sites.read"), GET, "/sites");
  ASSERT_EQ(r.status, 200) << r.body;
  const auto list = body_of(r).as_object();
  EXPECT_TRUE(list.at("next_cursor").is_null());
  // A reference into `list`, which is kept as a named object so that the array stays valid.
  const auto& items = list.at("items").as_array();
  // Two and not three: the stranger's site is in the same table and must not appear.
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].as_object().at("id").as_string(), text(site));  // oldest first
  // Compared as whole text, so a member that is added, removed or renamed fails here.
  EXPECT_EQ(hv::json::to_string(items[1]),
            R"({"app_type":"node","document_root":"/home/u/sites/app/public","id":")" + text(node) +
                R"(","php_version":null,"slug":"app","status":"active"})");

  // An account without sites lists none.
  const uuid empty = make_owner();
  // An empty list is still an array with a null cursor, not a 404.
  EXPECT_EQ(send(session(empty), GET, "/sites").body, R"({"items":[],"next_cursor":null})");

  struct Case {
    // Pasted into the UPDATE as an SQL expression; that is why the times bring their own quotes
    // and NULL has none.
    std::string deployed_at_sql;
    std::string expect;  // the member as JSON
  };
  // Times are shown in UTC with only the digits they need: 05:06:07.120+02 becomes 03:06:07.12Z,
  // two hours earlier and without the last zero. Microseconds are kept. A year of five digits does
  // not fit the format and is given as null.
  const std::vector<Case> cases{
      {"NULL", "null"},
      {"'2026-03-04 05:06:07+00'", R"("2026-03-04T05:06:07Z")"},
      {"'2026-03-04 05:06:07.120+02'", R"("2026-03-04T03:06:07.12Z")"},
      {"'2026-03-04 05:06:07.000001+00'", R"("2026-03-04T05:06:07.000001Z")"},
      {"'10000-01-01 00:00:00+00'", "null"},
  };
  // Fills the members that are otherwise null, so the body below shows real values for them;
  // deploy_post_hook is left unset to show its null.
  exec("UPDATE sites SET autoindex = true, git_remote_url = 'https://git.example/x.git', deploy_branch = 'main', "
       "last_deployed_sha = 'abc123' WHERE id = '" + text(site) + "'");
  for (const auto& c : cases) {
    exec("UPDATE sites SET last_deployed_at = " + c.deployed_at_sql + " WHERE id = '" + text(site) + "'");
    Reply one = send(session(owner), GET, "/sites/" + text(site));
    ASSERT_EQ(one.status, 200) << one.body;
    // The entire body is compared, with only the last_deployed_at member taken from the case, so a
    // new member in the answer must be added here.
    EXPECT_EQ(one.body, R"({"account_id":")" + text(account) +
                            R"(","app_type":"php","autoindex":true,"deploy_branch":"main","deploy_post_hook":null,)"
                            R"("document_root":"/home/u/sites/blog/public","git_remote_url":"https://git.example/x.git",)"
                            R"("id":")" + text(site) + R"(","last_deployed_at":)" + c.expect +
                            R"(,"last_deployed_sha":"abc123","php_version":"8.2","slug":"blog","status":"active"})")
        << c.deployed_at_sql;
  }
}

// ---- PATCH /sites/{id} ----

TEST_F(SiteRoutes, PatchQueuesTheJobsOfWhatItChanges) {
  struct Case {
    std::string body;
    int status;
    std::string detail;                // a refusal's detail
    std::vector<std::string> jobs;     // kinds queued, oldest first
    std::string autoindex;             // the stored value after
    // Left empty when no version job is expected, which skips that check.
    std::string new_php_version;       // the change_php_version payload's
  };
  // The request gives the version as a number without the dot and the job gets it as text: 83
  // becomes "8.3", 74 becomes "7.4". In the row with 99 and autoindex true, the bad version
  // refuses the whole request, and the stored autoindex must stay false.
  const std::vector<Case> cases{
      {R"({"php_version":83})", 202, "", {"change_php_version"}, "false", "8.3"},
      {R"({"php_version":74})", 202, "", {"change_php_version"}, "false", "7.4"},
      {R"({"php_version":79})", 422, "input validation: php_version: unsupported version 79; supported: 74, 80, 81, 82, 83", {}, "false", ""},
      {R"({"php_version":0})", 422, "input validation: php_version: unsupported version 0; supported: 74, 80, 81, 82, 83", {}, "false", ""},
      {R"({})", 422, "input validation: php_version: no fields to update (php_version or autoindex)", {}, "false", ""},
      {R"({"php_version":null,"autoindex":null})", 422, "input validation: php_version: no fields to update (php_version or autoindex)", {}, "false", ""},
      {R"({"php_version":99,"autoindex":true})", 422, "input validation: php_version: unsupported version 99; supported: 74, 80, 81, 82, 83", {}, "false", ""},
      {R"({"autoindex":true})", 202, "", {"nginx_vhost_update"}, "true", ""},
      {R"({"php_version":82,"autoindex":false})", 202, "", {"nginx_vhost_update", "change_php_version"}, "false", "8.2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // Clears jobs and audit rows so that the counts and joins below see this case alone.
    exec("DELETE FROM jobs; DELETE FROM audit_log; UPDATE sites SET autoindex = false WHERE id = '" + text(site) + "'");
    // Applies to the last row only. It asks for false, so the site must start with true; otherwise
    // the stored false would prove nothing.
    if (c.autoindex == "false" && c.jobs.size() == 2) exec("UPDATE sites SET autoindex = true WHERE id = '" + text(site) + "'");
    Reply r = send(session(owner), PATCH, "/sites/" + text(site), c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(value("SELECT autoindex FROM sites WHERE id = '" + text(site) + "'"), c.autoindex);
    // Two jobs of one request can have the same queued_at. The descending kind then breaks the
    // tie, and nginx_vhost_update comes before change_php_version, the order the table lists. With
    // no jobs, both sides are empty.
    EXPECT_EQ(value("SELECT string_agg(kind, ',' ORDER BY queued_at, kind DESC) FROM jobs"),
              fmt::format("{}", fmt::join(c.jobs, ",")));
    if (c.status != 202) {
      EXPECT_EQ(hv::test::web::problem_detail(r), c.detail);
      // A refused change must leave no audit row; the checks after this need a job id and are
      // skipped.
      EXPECT_EQ(count("SELECT 1 FROM audit_log"), 0);
      continue;
    }
    // The answer names the job that changes the version when there is one.
    const std::string job_id(body_of(r).as_object().at("job_id").as_string());
    // The last kind in the row is the version job whenever there is one, and the vhost job
    // otherwise.
    EXPECT_EQ(value("SELECT kind FROM jobs WHERE id = '" + job_id + "'"), c.jobs.back());
    if (!c.new_php_version.empty())
      EXPECT_EQ(value("SELECT payload->>'new_php_version' FROM jobs WHERE kind = 'change_php_version'"),
                c.new_php_version);
    // DISTINCT folds equal values, so a single id means that both jobs, where there are two, name
    // this site.
    EXPECT_EQ(value("SELECT string_agg(DISTINCT payload->>'site_id', ',') FROM jobs"), text(site));
    // One audit row per job, carrying that job's correlation id, autoindex first.
    EXPECT_EQ(value("SELECT string_agg(a.action, ',' ORDER BY a.id) FROM audit_log a JOIN jobs j ON j.correlation_id = "
                    "a.correlation_id"),
              c.jobs.size() == 2 ? "site.autoindex.updated_requested,site.patch_requested"
              : c.jobs[0] == "nginx_vhost_update" ? "site.autoindex.updated_requested"
                                                  : "site.patch_requested");
  }
  // The same request twice queues two jobs.
  exec("DELETE FROM jobs");
  send(session(owner), PATCH, "/sites/" + text(site), R"({"php_version":81})");
  send(session(owner), PATCH, "/sites/" + text(site), R"({"php_version":81})");
  // Unlike a deletion, a waiting version change is not reused.
  EXPECT_EQ(jobs_of("change_php_version"), 2);
}

// ---- DELETE /sites/{id} ----

TEST_F(SiteRoutes, DeletionReusesAQueuedJobAndStartsAnotherAfterAFailure) {
  const std::string target = "/sites/" + text(site);
  Reply first = send(session(owner), DELETE, target);
  // Sent by the same user with an API token, which shows that the reuse depends on the site and
  // not on the credentials.
  Reply second = send(token(owner, "sites.write"), DELETE, target);
  ASSERT_EQ(first.status, 202) << first.body;
  ASSERT_EQ(second.status, 202) << second.body;
  const std::string job(body_of(first).as_object().at("job_id").as_string());
  EXPECT_EQ(body_of(second).as_object().at("job_id").as_string(), job);
  EXPECT_EQ(jobs_of("delete_site"), 1);
  // The text form of jsonb puts a space after the colon. The whole payload is compared, so it
  // holds the site's id and nothing else.
  EXPECT_EQ(value("SELECT payload::text FROM jobs WHERE id = '" + job + "'"), R"({"site_id": ")" + text(site) + R"("})");
  // Both requests are audited, each with the job's correlation id; the site is still listed.
  EXPECT_EQ(count("SELECT 1 FROM audit_log a JOIN jobs j ON j.correlation_id = a.correlation_id WHERE a.action = "
                  "'site.delete_requested' AND j.id = '" + job + "' AND a.details->>'slug' = 'blog'"),
            2);
  // The request alone does not change the site's row.
  EXPECT_EQ(value("SELECT status FROM sites WHERE id = '" + text(site) + "'"), "active");

  // A failed deletion can be asked for again: a new job.
  exec("UPDATE jobs SET status = 'failed' WHERE id = '" + job + "'");
  Reply again = send(session(owner), DELETE, target);
  ASSERT_EQ(again.status, 202) << again.body;
  // A job that has failed will not delete the site any more, so its id must not be handed out
  // again.
  EXPECT_NE(body_of(again).as_object().at("job_id").as_string(), job);
  // The failed job is kept and counted with the new one.
  EXPECT_EQ(jobs_of("delete_site"), 2);
}

// ---- the domain routes ----

TEST_F(SiteRoutes, VerificationStartChecksTheNameAndRenewsItsToken) {
  const std::string init = "/sites/" + text(site) + "/domains/init";
  struct Case {
    std::string domain;
    Expect expect;
  };
  // 253 bytes in labels of at most 63.
  const std::string long_name = std::string(63, 'a') + "." + std::string(63, 'a') + "." + std::string(63, 'a') + "." +
                                std::string(57, 'a') + ".com";
  // The long name has three labels of 63 with their dots, 192 bytes, then 57 and ".com", 253 in
  // all; one more letter makes it too long. The first conflict row shows that a name already on
  // this very site is refused too.
  const std::vector<Case> cases{
      {"", {422, "input-validation", "input validation: domain: must not be empty"}},
      {long_name + "x", {422, "input-validation", "input validation: domain: must be at most 253 characters"}},
      {"localhost", {422, "input-validation", "input validation: domain: must contain '.'"}},
      {"a b.example", {422, "input-validation", "input validation: domain: must match [a-zA-Z0-9.-]+"}},
      {"a_b.example", {422, "input-validation", "input validation: domain: must match [a-zA-Z0-9.-]+"}},
      {"WWW.Blog.example.com", {409, "conflict", "conflict: domain www.blog.example.com already attached"}},
      {"shop.example.NET", {409, "conflict", "conflict: domain shop.example.net already attached"}},
      {"old.example.net", {409, "conflict", "conflict: domain old.example.net already attached"}},
      {"panel.example.test", {409, "conflict", "conflict: domain panel.example.test already attached"}},
  };
  for (const auto& c : cases)
    expect_answer(send(session(owner), POST, init, R"({"domain":")" + c.domain + R"("})"), c.expect, c.domain);
  EXPECT_EQ(count("SELECT 1 FROM domain_verifications"), 0);
  EXPECT_EQ(count("SELECT 1 FROM audit_log"), 0);

  // 253 bytes pass; the name is kept in lower case.
  Reply r = send(session(owner), POST, init, R"({"domain":")" + long_name + R"("})");
  EXPECT_EQ(r.status, 200) << r.body;
  // Collects the tokens of two starts for the same name, to be compared after the loop.
  std::vector<std::string> tokens;
  for (int i = 0; i < 2; ++i) {
    r = send(session(owner), POST, init, R"({"domain":"New.Example.ORG"})");
    ASSERT_EQ(r.status, 200) << r.body;
    const auto answer = body_of(r).as_object();
    // The record's name is built from the lowered domain, not from New.Example.ORG as it was sent.
    EXPECT_EQ(answer.at("txt_record_name").as_string(), "_halvenore-verify.new.example.org");
    const std::string token(answer.at("expected_token").as_string());
    EXPECT_EQ(token.size(), 43u);
    // No character outside letters, digits, dash and underscore was found, so the token can go
    // into a TXT record without quoting or escapes.
    EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    tokens.push_back(token);
    // Read after each start: the table must hold the token just handed out, or the user would
    // publish one that the attach does not accept.
    EXPECT_EQ(value("SELECT expected_token FROM domain_verifications WHERE domain = 'new.example.org'"), token);
  }
  EXPECT_NE(tokens[0], tokens[1]);
  // The second start replaced the first one's row and did not add another, so the older token no
  // longer proves anything.
  EXPECT_EQ(count("SELECT 1 FROM domain_verifications WHERE domain = 'new.example.org'"), 1);
  // The two rows are the 253-byte name and new.example.org.
  EXPECT_EQ(count("SELECT 1 FROM domain_verifications WHERE expires_at > now() + interval '23 hours'"), 2);
  EXPECT_EQ(count("SELECT 1 FROM audit_log WHERE action = 'domain.verification_initiated' AND target_id = '" +
                  text(site) + "' AND details->>'domain' = 'new.example.org'"),
            2);
}

// Goes through the ways a proof can fail, then attaches once with a proof that just holds, and
// shows that it cannot be used again.
TEST_F(SiteRoutes, AttachNeedsALiveTokenInTheTxtRecord) {
  const std::string attach = "/sites/" + text(site) + "/domains";
  const std::string name = "_halvenore-verify.new.example.org";
  // Read once and used both for the expiry and for the time expected in the job, which requires
  // that the application's clock stands still during the test.
  const auto now_secs = std::chrono::duration_cast<std::chrono::seconds>(clock->now().time_since_epoch()).count();
  // The proof, valid until `expires_in` seconds after the application clock's now.
  const auto prove = [&](std::int64_t expires_in) {
    // Deletes earlier proofs first, so each case has exactly one, always for new.example.org.
    exec(fmt::format("DELETE FROM domain_verifications; INSERT INTO domain_verifications (id, site_id, domain, "
                     "expected_token, expires_at) VALUES (gen_random_uuid(), '{}', 'new.example.org', 'tok-EN', "
                     "to_timestamp({}))",
                     text(site), now_secs + expires_in));
  };
  struct Case {
    std::string name;
    std::int64_t expires_in;
    // Three outcomes of the lookup: no record, a failed lookup, or the texts that were found.
    std::optional<hv::Result<std::vector<std::string>, std::string>> txt;  // nullopt: no record
    std::string body;
    Expect expect;
  };
  using Found = hv::Result<std::vector<std::string>, std::string>;
  // A failed lookup and a missing record give the same "found []". The token must match a text
  // exactly: other letter case, an extra letter or a trailing space do not count, and the texts
  // are shown quoted and escaped. The redirect's source has no proof at all but is answered with
  // 409 and not 404, so the name's holder is checked before the proof.
  const std::vector<Case> cases{
      {"expired a second ago", -1, Found(std::vector<std::string>{"tok-EN"}), R"({"domain":"new.example.org"})",
       {409, "conflict", "conflict: verification expired; re-init"}},
      {"no record", 60, std::nullopt, R"({"domain":"new.example.org"})",
       {400, "dns-verification-failed", "DNS verification failed: expected tok-EN, found []"}},
      {"time-out", 60, Found(std::unexpected(std::string("request timeout"))), R"({"domain":"new.example.org"})",
       {400, "dns-verification-failed", "DNS verification failed: expected tok-EN, found []"}},
      {"only near misses", 60, Found(std::vector<std::string>{"tok-en", "xtok-EN", "tok-EN ", "say \"hi\"\n"}),
       R"({"domain":"new.example.org"})",
       {400, "dns-verification-failed",
        R"(DNS verification failed: expected tok-EN, found ["tok-en", "xtok-EN", "tok-EN ", "say \"hi\"\n"])"}},
      {"a name never proven", 60, Found(std::vector<std::string>{"tok-EN"}), R"({"domain":"other.example.org"})",
       {404, "not-found", "not found"}},
      {"a redirect's source", 60, Found(std::vector<std::string>{"tok-EN"}), R"({"domain":"OLD.example.net"})",
       {409, "conflict", "conflict: domain old.example.net already attached"}},
  };
  for (const auto& c : cases) {
    prove(c.expires_in);
    // An empty case becomes a lookup error, which is also set explicitly so that the answer of the
    // case before does not remain.
    if (c.txt) dns->answer(name, *c.txt);
    else dns->answer(name, std::unexpected(std::string("no record found")));
    expect_answer(send(session(owner), POST, attach, c.body), c.expect, c.name);
  }
  EXPECT_EQ(jobs_of("attach_domain"), 0);
  EXPECT_EQ(count("SELECT 1 FROM audit_log"), 0);

  // Valid to this very second, the token among other texts, the name in other letter case.
  prove(0);
  // The expiry equals the current second and must still be accepted, so the limit is inclusive.
  // One matching text among several is enough.
  dns->answer(name, Found(std::vector<std::string>{"v=spf1 -all", "tok-EN"}));
  // The body may also be an array of the fields in order; with a single field that is one string.
  Reply r = send(token(owner, "sites.write"), POST, attach, R"(["New.example.org"])");
  ASSERT_EQ(r.status, 202) << r.body;
  const auto answer = body_of(r).as_object();
  EXPECT_EQ(answer.at("domain").as_string(), "new.example.org");
  const std::string job(answer.at("job_id").as_string());
  // jsonb orders keys by length and then by bytes, so domain, site_id and verified_at_unix_secs
  // come in this order whatever the route wrote. The time is that of the application's clock.
  EXPECT_EQ(value("SELECT payload::text FROM jobs WHERE id = '" + job + "'"),
            fmt::format(R"({{"domain": "new.example.org", "site_id": "{}", "verified_at_unix_secs": {}}})", text(site),
                        now_secs));
  EXPECT_EQ(value("SELECT a.details->>'dns_verification' FROM audit_log a JOIN jobs j ON j.correlation_id = "
                  "a.correlation_id WHERE a.action = 'domain.attach_requested' AND j.id = '" + job + "'"),
            "txt_verified");
  // The proof is used up: attaching again is not found.
  EXPECT_EQ(count("SELECT 1 FROM domain_verifications"), 0);
  // 404 and not 409: the attach job has not run, so the name is not yet held by the site, and what
  // is missing is the proof.
  expect_answer(send(session(owner), POST, attach, R"({"domain":"new.example.org"})"), {404, "not-found", "not found"},
                "again");
}

// The list and the detach work on the same two names, and the ids for the detach are taken from
// the list.
TEST_F(SiteRoutes, DomainsAreListedAndDetachedButNeverTheLastOne) {
  const std::string base = "/sites/" + text(site) + "/domains";
  exec("UPDATE domains SET verified_at = '2026-01-02 03:04:05.9+00' WHERE domain = 'www.blog.example.com'");
  Reply r = send(session(owner), GET, base);
  ASSERT_EQ(r.status, 200) << r.body;
  const auto list = body_of(r).as_object();
  EXPECT_TRUE(list.at("next_cursor").is_null());
  const auto& items = list.at("items").as_array();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].as_object().at("domain").as_string(), "blog.example.com");
  EXPECT_EQ(items[0].as_object().at("is_primary").as_bool(), true);
  EXPECT_TRUE(items[0].as_object().at("verified_at").is_null());
  // The moment was stored as 03:04:05.9 and is given in whole seconds, with the fraction cut off:
  // rounding would give 1767323046.
  EXPECT_EQ(items[1].as_object().at("verified_at").as_int64(), 1767323045);
  EXPECT_EQ(items[1].as_object().at("site_id").as_string(), text(site));
  const std::string primary(items[0].as_object().at("id").as_string());
  const std::string other(items[1].as_object().at("id").as_string());

  // Another site's name through this site's path is not found, even for its owner.
  const uuid second = add_site(account, "second");
  // A name of the same owner but on another site, so ownership alone would let it through; the
  // name must also belong to the site in the path.
  const uuid second_name = add_domain(second, "second.example.com", true);
  expect_answer(send(session(owner), DELETE, base + "/" + text(second_name)), {404, "not-found", "not found"},
                "other site's name");

  // The primary name goes like any other; the last one stays.
  Reply gone = send(session(owner), DELETE, base + "/" + primary);
  // 200 and not 202, because the name is gone when the answer is sent; the job only brings the
  // vhost in line with it.
  ASSERT_EQ(gone.status, 200) << gone.body;
  const auto answer = body_of(gone).as_object();
  EXPECT_EQ(answer.at("ok").as_bool(), true);
  const std::string job(answer.at("job_id").as_string());
  EXPECT_EQ(value("SELECT kind || ' ' || (payload->>'site_id') FROM jobs WHERE id = '" + job + "'"),
            "nginx_vhost_update " + text(site));
  // The audit row keeps the name in its details next to the id, since the domain's row is deleted
  // and the id alone would no longer lead to a name.
  EXPECT_EQ(value("SELECT a.target_kind || ' ' || a.target_id || ' ' || (a.details->>'domain') FROM audit_log a "
                  "JOIN jobs j ON j.correlation_id = a.correlation_id WHERE a.action = 'domain.detached' AND j.id = '" +
                  job + "'"),
            "domain " + primary + " blog.example.com");
  // Checked without waiting for the job: the request itself removes the row.
  EXPECT_EQ(count("SELECT 1 FROM domains WHERE site_id = '" + text(site) + "'"), 1);

  // The remaining name is not the primary one, so the refusal is about being the last name and not
  // about that flag.
  expect_answer(send(session(owner), DELETE, base + "/" + other),
                {409, "conflict", "conflict: cannot detach the last domain of a site"}, "last name");
  EXPECT_EQ(count("SELECT 1 FROM domains WHERE site_id = '" + text(site) + "'"), 1);
  // The refused detach queued nothing; the one job, and the one audit row below, are from the
  // first detach.
  EXPECT_EQ(jobs_of("nginx_vhost_update"), 1);
  EXPECT_EQ(audit_rows("domain.detached"), 1);

  // A site without names lists none.
  const uuid bare = add_site(account, "bare");
  // A site that exists but has no names gives an empty list, unlike an unknown or foreign site,
  // which gives 404.
  EXPECT_EQ(send(session(owner), GET, "/sites/" + text(bare) + "/domains").body, R"({"items":[],"next_cursor":null})");
}

}  // namespace
}  // namespace sitestest
