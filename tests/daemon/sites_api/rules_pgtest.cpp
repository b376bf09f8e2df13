// The web-rule routes of a site (redirects, error pages, protected directories, hotlink
// protection, IP rules) over the user listener, PostgreSQL and Redis: what each refuses and with
// which answer, and what each writes (rows, jobs, audit rows) when it accepts.
#include "sites_fixture.hpp"

#include "auth/bcrypt.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <map>

namespace sitestest {
namespace {

using http::Method;
// Short names keep the case tables below readable. The enumerator behind DELETE ends in an
// underscore because delete is a C++ keyword.
const Method GET = Method::get, POST = Method::post, PUT = Method::put, DELETE = Method::delete_;

// Compared with the whole content-type header, so a different charset, or none, fails the
// comparison.
constexpr std::string_view plain = "text/plain; charset=utf-8";
// Shared by a redirect's source and by the allowed domains of the hotlink settings. Both report it
// under the field name "hostname", not under the member the client sent.
constexpr std::string_view implausible = "must be a plausible hostname (alnum, dot, dash; no leading/trailing dash, no '..')";
constexpr std::string_view bad_cidr = "must be a valid IPv4/IPv6 address or CIDR (e.g. 203.0.113.0/24)";
// Shared by an error page's page_path and a protected directory's location, which accept the same
// characters.
constexpr std::string_view path_chars = "only letters, digits, '.', '_', '/', '-' allowed";

// What an answer must look like: a plain-text body, or a problem document's slug and detail.
struct Expect {
  // Compared with EXPECT, so a wrong status is reported together with the body and the slug and
  // text are still compared.
  int status;
  std::string slug;  // empty: plain text
  std::string text;  // the plain body, or the problem's detail; "prefix*" compares the beginning
};

// Checks one answer in the form e asks for. With an empty slug the raw body is compared and the
// content type has to be plain text. With a slug, the slug and the detail are taken out of the
// problem document. The checks are EXPECTs, so a wrong row of a table does not stop the rows after
// it.
void expect_answer(const Reply& r, const Expect& e, const std::string& what) {
  SCOPED_TRACE(what);
  EXPECT_EQ(r.status, e.status) << r.body;
  // A trailing star turns the comparison into one of beginnings: "UUID parsing failed: *" accepts
  // whatever the parser adds after the colon and space. A star alone leaves an empty beginning,
  // which every text has, so just status and slug count then. A text that really ends in a star
  // cannot be compared exactly.
  const bool prefix = e.text.ends_with('*');
  const std::string want = prefix ? e.text.substr(0, e.text.size() - 1) : e.text;
  const std::string got = e.slug.empty() ? r.body : hv::test::web::problem_detail(r);
  // The content type is checked for plain answers; a problem document is recognised by its slug
  // instead.
  if (e.slug.empty()) EXPECT_EQ(r.header("content-type"), plain);
  else EXPECT_EQ(hv::test::web::problem_slug(r), e.slug) << r.body;
  if (prefix) EXPECT_TRUE(got.starts_with(want)) << got;
  else EXPECT_EQ(got, want);
}

// The answer to a field that breaks its rule. invalid("kind", "must be ...") expects status 422,
// the slug input-validation and the detail "input validation: kind: must be ...".
Expect invalid(std::string_view field, std::string_view message) {
  return {422, "input-validation", fmt::format("input validation: {}: {}", field, message)};
}

// Fixture with three sites: two of one owner and one of a stranger. The second site of the owner
// tells "not this site's row" apart from "not this user's site", which the stranger's site is for.
// The count helpers look at whole tables, so a test that compares absolute numbers has to account
// for every request it made before.
class RuleRoutes : public SitesFixture {
 protected:
  // The braces start each id as the nil uuid until SetUp gives it a value.
  uuid account{}, owner{}, stranger{}, site{}, other_site{}, foreign_site{};
  std::string s, f;  // "/sites/{id}" of the owner's site and of another user's

  // The base fixture is set up first, as the owners, sites and domains are made on top of it. The
  // accounts have to exist before the sites added to them, and the sites before their domains. The
  // names attached here matter later: blog.example.com is one that a redirect may not take.
  void SetUp() override {
    SitesFixture::SetUp();
    owner = make_owner(&account);
    uuid other_account{};
    stranger = make_owner(&other_account);
    site = add_site(account, "blog");
    add_domain(site, "blog.example.com", true);
    other_site = add_site(account, "shop");
    add_domain(other_site, "shop.example.com", true);
    foreign_site = add_site(other_account, "theirs");
    add_domain(foreign_site, "theirs.example.net", true);
    s = "/sites/" + text(site);
    f = "/sites/" + text(foreign_site);
  }

  // Sends as a logged-in owner with a session. Tests that need a particular scope call send with a
  // token instead.
  Reply as_owner(Method m, const std::string& target, std::string body = {}) {
    return send(session(owner), m, target, std::move(body));
  }
  // The member of an accepted answer.
  std::string member(const Reply& r, std::string_view name) {
    // Gives an empty string when the body is no object, or when the member is absent or not a
    // string. A refused answer then shows up as a failed comparison in the caller and not as an
    // exception here.
    const auto doc = body_of(r);
    const auto* v = doc.is_object() ? doc.as_object().if_contains(name) : nullptr;
    return v && v->is_string() ? std::string(v->as_string()) : std::string();
  }
  // Counts the jobs of every site, so a job queued for the wrong site is noticed too.
  std::int64_t jobs() { return count("SELECT 1 FROM jobs"); }
  // Also counts over every site. The action goes into the SQL unescaped, so pass literals.
  std::int64_t audit_rows(std::string_view action) {
    return count(fmt::format("SELECT 1 FROM audit_log WHERE action = '{}'", action));
  }
  // An accepted change: 202, its job an nginx_vhost_update of the site whose correlation id the
  // newest audit row of `action` carries.
  void expect_queued(const Reply& r, std::string_view action) {
    // A failed ASSERT leaves just this helper and the calling test goes on. Without the return,
    // the queries below would run with an empty job id.
    ASSERT_EQ(r.status, 202) << r.body;
    const std::string job = member(r, "job_id");
    const std::string where = "FROM jobs WHERE id = '" + job + "'";
    // Whatever the rule, the job is of the same kind and carries nothing but the site's id.
    EXPECT_EQ(value("SELECT kind " + where), "nginx_vhost_update");
    EXPECT_EQ(value("SELECT payload::text " + where), R"({"site_id": ")" + text(site) + R"("})");
    // Job and audit row are tied together by the correlation id. The audit row is found as the
    // newest of its action, so call this helper right after the request, before another change
    // with the same action is accepted.
    EXPECT_EQ(value("SELECT correlation_id " + where),
              value(fmt::format("SELECT correlation_id FROM audit_log WHERE action = '{}' ORDER BY id DESC LIMIT 1",
                                action)));
    // The actor is the user behind the request, also when it came with an API token of that user.
    // The target is compared with the fixture's first site, so the helper does not fit a change to
    // the other two.
    EXPECT_EQ(value(fmt::format("SELECT actor_user_id::text || ' ' || target_kind || ' ' || target_id FROM audit_log "
                                "WHERE action = '{}' ORDER BY id DESC LIMIT 1",
                                action)),
              text(owner) + " site " + text(site));
  }
  // The details come back in PostgreSQL's jsonb text form: a space after each colon and comma,
  // shorter keys first, and keys of equal length in byte order. Expected texts have to be written
  // that way, whatever order the request had.
  std::string last_details(std::string_view action) {
    return value(fmt::format("SELECT details::text FROM audit_log WHERE action = '{}' ORDER BY id DESC LIMIT 1", action));
  }
};

// ---- what every route refuses, in the order caller, path, body, scope, ownership ----

TEST_F(RuleRoutes, EveryRouteRefusesInOrderCallerPathBodyScopeOwnership) {
  // Used where the site id itself has to fail, before anything about a site can be looked up.
  const std::string bad = "/sites/not-a-uuid";
  // Compared as a beginning, since the parser's reason follows the colon.
  const std::string bad_uuid = "Invalid URL: UUID parsing failed: *";
  // A well-formed id that belongs to no row. It gets past the path check, so what refuses the
  // request is the scope or the ownership.
  const std::string rid = "/" + text(random_id());
  // One request and its answer. The expected answer stands after the content type, so a row that
  // lists its values in order has to give the content type as well.
  struct Case {
    std::string name;
    As who;
    Method method;
    std::string target;
    std::string body;
    std::optional<std::string> content_type = std::string("application/json");
    Expect expect;
  };
  // The session is not held back by any scope in these rows, while the two tokens below hold one
  // scope each. Reading with the write token and changing with the read token therefore fail on
  // the scope, though both belong to the owner.
  const As me = session(owner);
  const As reader = token(owner, "sites.read");
  const As writer = token(owner, "sites.write");
  const std::optional<std::string> json = std::string("application/json");
  // For requests that are not declared as JSON. With it a well-formed redirect is answered with
  // 415.
  const std::optional<std::string> none;
  // The five answers that do not depend on the route. The scope ones name the scope that is
  // lacking.
  const Expect unauthenticated{401, "unauthenticated", "unauthenticated"};
  const Expect not_found{404, "not-found", "not found"};
  const Expect needs_read{403, "scope-denied", "scope denied: sites.read"};
  const Expect needs_write{403, "scope-denied", "scope denied: sites.write"};
  // These four bodies keep every field rule, so a refusal of a request that carries one comes from
  // the scope, the owner, the CSRF check or the content type.
  const std::string redirect = R"({"source_domain":"old.example.org","target_url":"https://blog.example.com/"})";
  const std::string page = R"({"http_code":404,"page_path":"/404.html"})";
  const std::string dir = R"({"location":"/private","username":"u","password":"p"})";
  const std::string rule = R"({"action":"deny","cidr":"192.0.2.1"})";
  // Rows prove the order by breaking two checks at once; the answer shows which came first.
  // "create bad id" has a bad id and the broken body "{", and gets the 400 of the path. Scope rows
  // aim at the stranger's site, which would give 404 if ownership came earlier. Columns in the
  // parser's messages count characters of the body: {"enabled": ends after 11, hence column 11.
  // Keep these bodies exact, spaces included, or the columns shift.
  const std::vector<Case> cases{
      // No credentials: refused before the path or the body is looked at.
      {"anonymous list", nobody(), GET, bad + "/redirects", "", json, unauthenticated},
      {"anonymous create", nobody(), POST, s + "/ip-rules", "{", json, unauthenticated},
      {"anonymous delete bad rid", nobody(), DELETE, s + "/redirects/x", "", json, unauthenticated},
      {"anonymous reorder", nobody(), PUT, bad + "/ip-rules/reorder", "[", none, unauthenticated},
      // A session cookie without the CSRF header, on a state-changing request.
      {"csrf create", {As::Kind::session_without_csrf, owner, {}}, POST, s + "/redirects", redirect, json,
       {403, "csrf-invalid", "*"}},
      {"csrf hotlink", {As::Kind::session_without_csrf, owner, {}}, PUT, s + "/hotlink", R"({"enabled":true})", json,
       {403, "csrf-invalid", "*"}},
      // The path: every parameter before the body.
      {"list bad id", me, GET, bad + "/error-pages", "", json, {400, "", bad_uuid}},
      {"create bad id", me, POST, bad + "/protected-dirs", "{", json, {400, "", bad_uuid}},
      {"delete bad rid", me, DELETE, s + "/redirects/42", "", json, {400, "", bad_uuid}},
      {"delete bad pid", me, DELETE, s + "/protected-dirs/x", "", json, {400, "", bad_uuid}},
      {"delete bad rule id", me, DELETE, f + "/ip-rules/x", "", json, {400, "", bad_uuid}},
      {"code not a number", me, DELETE, s + "/error-pages/abc", "", json,
       {400, "", "Invalid URL: Cannot parse `abc` to a `i32`"}},
      {"code with a fraction", me, DELETE, s + "/error-pages/40.4", "", json,
       {400, "", "Invalid URL: Cannot parse `40.4` to a `i32`"}},
      {"code out of range", me, DELETE, s + "/error-pages/99999999999", "", json,
       {400, "", "Invalid URL: Cannot parse `99999999999` to a `i32`"}},
      // The body: content type, syntax, shape; read before the site is looked up.
      {"no json type", me, POST, f + "/redirects", redirect, none,
       {415, "", "Expected request with `Content-Type: application/json`"}},
      {"malformed", me, PUT, f + "/hotlink", R"({"enabled":)", json,
       {400, "", "Failed to parse the request body as JSON: EOF while parsing a value at line 1 column 11"}},
      {"redirect kind null", me, POST, f + "/redirects",
       R"({"source_domain":"a.example","target_url":"http://a/","kind":null})", json,
       {422, "", "Failed to deserialize the JSON body into the target type: invalid type: null, expected a string at "
                 "line 1 column 65"}},
      {"redirect not an object", me, POST, s + "/redirects", "7", json,
       {422, "", "Failed to deserialize the JSON body into the target type: invalid type: integer `7`, expected struct "
                 "CreateRedirectBody at line 1 column 1"}},
      {"code as text", me, POST, f + "/error-pages", R"({"http_code":"404","page_path":"/x"})", json,
       {422, "", "Failed to deserialize the JSON body into the target type: invalid type: string \"404\", expected i32 "
                 "at line 1 column 18"}},
      {"code with a fraction in the body", me, POST, s + "/error-pages", R"({"http_code":404.0,"page_path":"/x"})",
       json,
       {422, "", "Failed to deserialize the JSON body into the target type: invalid type: floating point `404.0`, "
                 "expected i32 at line 1 column 18"}},
      {"error page not an object", me, POST, s + "/error-pages", "[]", json,
       {422, "", "Failed to deserialize the JSON body into the target type: invalid length 0, expected struct "
                 "CreateBody with 2 elements at line 1 column 2"}},
      {"realm null", me, POST, f + "/protected-dirs",
       R"({"location":"/p","username":"u","password":"p","realm":null})", json,
       {422, "", "Failed to deserialize the JSON body into the target type: invalid type: null, expected a string at "
                 "line 1 column 59"}},
      {"no password", me, POST, s + "/protected-dirs", R"({"location":"/p","username":"u"})", json,
       {422, "", "Failed to deserialize the JSON body into the target type: missing field `password` at line 1 column "
                 "32"}},
      {"hotlink without enabled", me, PUT, f + "/hotlink", R"({"allowed_domains":[]})", json,
       {422, "", "Failed to deserialize the JSON body into the target type: missing field `enabled` at line 1 column "
                 "22"}},
      {"hotlink list null", me, PUT, s + "/hotlink", R"({"enabled":true,"file_extensions":null})", json,
       {422, "", "Failed to deserialize the JSON body into the target type: invalid type: null, expected a sequence "
                 "at line 1 column 38"}},
      {"hotlink twice", me, PUT, s + "/hotlink", R"({"enabled":true,"enabled":false})", json,
       {422, "", "Failed to deserialize the JSON body into the target type: duplicate field `enabled` at line 1 column "
                 "25"}},
      {"note null", me, POST, s + "/ip-rules", R"({"action":"deny","cidr":"192.0.2.1","note":null})", json,
       {422, "", "Failed to deserialize the JSON body into the target type: invalid type: null, expected a string at "
                 "line 1 column 47"}},
      {"reorder entry not a uuid", me, PUT, f + "/ip-rules/reorder", R"({"ordered_ids":["x"]})", json,
       {422, "", "Failed to deserialize the JSON body into the target type: UUID parsing failed: *"}},
      {"reorder without ids", me, PUT, s + "/ip-rules/reorder", R"({"ids":[]})", json,
       {422, "", "Failed to deserialize the JSON body into the target type: missing field `ordered_ids` at line 1 "
                 "column 10"}},
      // The scope, before ownership.
      {"list redirects needs read", writer, GET, f + "/redirects", "", json, needs_read},
      {"list pages needs read", writer, GET, f + "/error-pages", "", json, needs_read},
      {"list dirs needs read", writer, GET, f + "/protected-dirs", "", json, needs_read},
      {"hotlink needs read", writer, GET, f + "/hotlink", "", json, needs_read},
      {"list rules needs read", writer, GET, f + "/ip-rules", "", json, needs_read},
      {"create redirect needs write", reader, POST, f + "/redirects", redirect, json, needs_write},
      {"delete redirect needs write", reader, DELETE, f + "/redirects" + rid, "", json, needs_write},
      {"set page needs write", reader, POST, f + "/error-pages", page, json, needs_write},
      {"delete page needs write", reader, DELETE, f + "/error-pages/404", "", json, needs_write},
      {"protect needs write", reader, POST, f + "/protected-dirs", dir, json, needs_write},
      {"unprotect needs write", reader, DELETE, f + "/protected-dirs" + rid, "", json, needs_write},
      {"hotlink needs write", token(owner, "sites.read,domains.write"), PUT, f + "/hotlink", R"({"enabled":true})",
       json, needs_write},
      {"add rule needs write", reader, POST, f + "/ip-rules", rule, json, needs_write},
      {"reorder needs write", reader, PUT, f + "/ip-rules/reorder", R"({"ordered_ids":[]})", json, needs_write},
      {"delete rule needs write", reader, DELETE, f + "/ip-rules" + rid, "", json, needs_write},
      // Another user's site, or none, is not found; also for a body the field rules refuse.
      {"list foreign", reader, GET, f + "/redirects", "", json, not_found},
      {"hotlink foreign", me, GET, f + "/hotlink", "", json, not_found},
      {"create foreign", writer, POST, f + "/redirects", R"({"source_domain":"-","target_url":"ftp://x"})", json,
       not_found},
      {"page foreign", me, POST, f + "/error-pages", R"({"http_code":418,"page_path":"x"})", json, not_found},
      {"dir foreign", me, POST, f + "/protected-dirs", dir, json, not_found},
      {"put foreign", me, PUT, f + "/hotlink", R"({"enabled":true,"file_extensions":[".jpg"]})", json, not_found},
      {"rule foreign", me, POST, f + "/ip-rules", R"({"action":"DENY","cidr":"x"})", json, not_found},
      {"reorder foreign", me, PUT, f + "/ip-rules/reorder", R"({"ordered_ids":[]})", json, not_found},
      {"delete foreign", me, DELETE, f + "/protected-dirs" + rid, "", json, not_found},
      {"delete page foreign", me, DELETE, f + "/error-pages/404", "", json, not_found},
      {"unknown site", me, GET, "/sites/" + text(random_id()) + "/ip-rules", "", json, not_found},
  };
  // The row's name goes into the trace, so a failure says which row it was.
  for (const auto& c : cases) expect_answer(send(c.who, c.method, c.target, c.body, c.content_type), c.expect, c.name);
  // Nothing was written by any of them.
  EXPECT_EQ(count("SELECT 1 FROM audit_log"), 0);
  // With the count above, this also relies on SetUp leaving no audit row and no job behind.
  EXPECT_EQ(jobs(), 0);
}

// ---- each field rule, with the text it answers; the first failing rule decides ----

TEST_F(RuleRoutes, EachFieldRuleRefusesBeforeAnythingIsWritten) {
  // 250 letters and ".com" make 254 characters, one more than a hostname may have.
  const std::string long_name = std::string(250, 'a') + ".com";
  // The beginning is 18 characters long, so with 2031 more the address has 2049, one over the
  // limit of 2048.
  const std::string long_url = "https://a.example/" + std::string(2031, 'x');
  // The route is given without the site, as every row goes to the owner's first site.
  struct Case {
    Method method;
    std::string route;
    std::string body;
    Expect expect;
  };
  // Doubled braces become single ones in the JSON. The last placeholder takes the whole realm
  // member with its leading comma, or nothing.
  const std::string dir_body = R"({{"location":"{}","username":"{}","password":"{}"{}}})";
  // An empty realm leaves the member out, so the row that sends an empty realm writes its body by
  // hand. Values are put in without escaping, and callers pass JSON escapes themselves:
  // "tab\\there" reaches the parser as \t and gives a realm with a tab in it.
  const auto dir = [&](std::string_view location, std::string_view user, std::string_view password,
                       std::string_view realm = "") {
    // The format string is a std::string and not a constant, which fmt accepts just through
    // fmt::runtime.
    return fmt::format(fmt::runtime(dir_body), location, user, password,
                       realm.empty() ? "" : fmt::format(R"(,"realm":"{}")", realm));
  };
  // The separator is quote, comma, quote, and the outer quotes stand in the format: a and b become
  // ["a","b"]. An empty vector would give [""], a list with one empty entry, so this helper cannot
  // express an empty list.
  const auto hotlink = [](std::vector<std::string> domains, std::vector<std::string> extensions) {
    return fmt::format(R"({{"enabled":true,"allowed_domains":["{}"],"file_extensions":["{}"]}})",
                       fmt::join(domains, R"(",")"), fmt::join(extensions, R"(",")"));
  };
  // One entry more than the 50 allowed, each of them a valid extension or domain by its characters
  // or by its shape.
  std::vector<std::string> fifty_one(51, "a.example");
  // A dash alone is no plausible hostname. If the entries were looked at before the count, the
  // answer would name the hostname and not the limit.
  std::vector<std::string> fifty_one_bad(51, "-");
  // Several rows break a later rule too, to show that the first one decides: code 501 with the
  // path "no slash" is answered for the code. Lengths sit just past their limits, such as a slash
  // and 256 letters for a path of at most 256. The password of 129 accented letters is refused
  // because the limit counts bytes: each takes two in UTF-8, which makes 258.
  const std::vector<Case> cases{
      // redirects: source, target, kind, in that order
      {POST, "/redirects", R"({"source_domain":"example.com.","target_url":"https://x/"})", invalid("hostname", implausible)},
      {POST, "/redirects", R"({"source_domain":"a..b","target_url":"ftp://x","kind":"x"})", invalid("hostname", implausible)},
      {POST, "/redirects", R"({"source_domain":"*.example.com","target_url":"https://x/"})", invalid("hostname", implausible)},
      {POST, "/redirects", R"({"source_domain":"ex\u00e4mple.com","target_url":"https://x/"})", invalid("hostname", implausible)},
      {POST, "/redirects", R"({"source_domain":")" + long_name + R"(","target_url":"https://x/"})",
       invalid("hostname", "must be 1-253 characters")},
      {POST, "/redirects", R"({"source_domain":"","target_url":"https://x/"})", invalid("hostname", "must be 1-253 characters")},
      {POST, "/redirects", R"({"source_domain":"a.example","target_url":"HTTPS://x/"})",
       invalid("target_url", "must start with http:// or https://")},
      {POST, "/redirects", R"({"source_domain":"a.example","target_url":"https://x/a b"})",
       invalid("target_url", "must not contain whitespace, control chars, braces, backslash, semicolon or double-quote")},
      {POST, "/redirects", R"({"source_domain":"a.example","target_url":"https://x/\u00a0"})",
       invalid("target_url", "must not contain whitespace, control chars, braces, backslash, semicolon or double-quote")},
      {POST, "/redirects", R"({"source_domain":"a.example","target_url":"https://x/;return 200"})",
       invalid("target_url", "must not contain whitespace, control chars, braces, backslash, semicolon or double-quote")},
      {POST, "/redirects", R"({"source_domain":"a.example","target_url":")" + long_url + R"("})",
       invalid("target_url", "must be 1-2048 characters")},
      {POST, "/redirects", R"({"source_domain":"a.example","target_url":"http://","kind":"Permanent_301"})",
       invalid("kind", "must be 'permanent_301' or 'temporary_302'")},
      {POST, "/redirects", R"({"source_domain":"a.example","target_url":"http://x","kind":"permanent_302"})",
       invalid("kind", "must be 'permanent_301' or 'temporary_302'")},
      // error pages: code, then path
      {POST, "/error-pages", R"({"http_code":501,"page_path":"no slash"})",
       invalid("http_code", "must be one of 401,403,404,500,502,503")},
      {POST, "/error-pages", R"({"http_code":-404,"page_path":"/x"})", invalid("http_code", "must be one of 401,403,404,500,502,503")},
      {POST, "/error-pages", R"({"http_code":404,"page_path":""})",
       invalid("page_path", "must start with '/', be non-empty and <=256 chars")},
      {POST, "/error-pages", R"({"http_code":404,"page_path":"/)" + std::string(256, 'p') + R"("})",
       invalid("page_path", "must start with '/', be non-empty and <=256 chars")},
      {POST, "/error-pages", R"({"http_code":404,"page_path":"/a..b c"})", invalid("page_path", "must not contain '..'")},
      {POST, "/error-pages", R"({"http_code":404,"page_path":"/404.html?x"})", invalid("page_path", path_chars)},
      {POST, "/error-pages", R"({"http_code":404,"page_path":"/%34"})", invalid("page_path", path_chars)},
      // protected directories: location, username, realm, password
      {POST, "/protected-dirs", dir("private", "a b", "", "\\\"q"), invalid("location", "must start with '/' and be <=256 chars")},
      {POST, "/protected-dirs", dir("/" + std::string(256, 'l'), "u", "p"), invalid("location", "must start with '/' and be <=256 chars")},
      {POST, "/protected-dirs", dir("/a/../b", "u", "p"), invalid("location", "must not contain '..'")},
      {POST, "/protected-dirs", dir("/a?b", "u", "p"), invalid("location", path_chars)},
      {POST, "/protected-dirs", dir("/", "u", "p"), invalid("location", "must name a path below '/'")},
      {POST, "/protected-dirs", dir("/p", "john doe", ""), invalid("username", "only letters, digits, '.', '_', '-' allowed")},
      {POST, "/protected-dirs", dir("/p", "john:doe", "p"), invalid("username", "only letters, digits, '.', '_', '-' allowed")},
      {POST, "/protected-dirs", dir("/p", std::string(65, 'u'), "p"), invalid("username", "must be 1-64 characters")},
      {POST, "/protected-dirs", R"({"location":"/p","username":"u","password":"","realm":""})", invalid("realm", "must be 1-64 characters")},
      {POST, "/protected-dirs", dir("/p", "u", "p", "say \\\"hi\\\""), invalid("realm", "printable ASCII only, no double-quote or backslash")},
      {POST, "/protected-dirs", dir("/p", "u", "p", "tab\\there"), invalid("realm", "printable ASCII only, no double-quote or backslash")},
      {POST, "/protected-dirs", dir("/p", "u", ""), invalid("password", "must be 1-256 characters")},
      {POST, "/protected-dirs", dir("/p", "u", std::string(257, 'p')), invalid("password", "must be 1-256 characters")},
      {POST, "/protected-dirs", dir("/p", "u", [] { std::string p; for (int i = 0; i < 129; ++i) p += "\u00e9"; return p; }()),
       invalid("password", "must be 1-256 characters")},
      // hotlink: the counts, then every domain, then every extension
      {PUT, "/hotlink", hotlink(fifty_one_bad, {"jpg"}), invalid("hotlink", "at most 50 domains and 50 extensions")},
      {PUT, "/hotlink", hotlink({"a.example"}, fifty_one), invalid("hotlink", "at most 50 domains and 50 extensions")},
      {PUT, "/hotlink", hotlink({"ok.example", "a-.com"}, {".jpg"}), invalid("hostname", implausible)},
      {PUT, "/hotlink", hotlink({"ok.example", ""}, {"jpg"}), invalid("hostname", "must be 1-253 characters")},
      {PUT, "/hotlink", hotlink({"ok.example"}, {"jpg", "tar.gz"}), invalid("file_extension", "letters and digits only (no dot)")},
      {PUT, "/hotlink", hotlink({"ok.example"}, {"abcdefghijk"}), invalid("file_extension", "must be 1-10 characters")},
      {PUT, "/hotlink", hotlink({"ok.example"}, {""}), invalid("file_extension", "must be 1-10 characters")},
      // IP rules: action, cidr, note
      {POST, "/ip-rules", R"({"action":"allow ","cidr":"x","note":")" + std::string(257, 'n') + R"("})",
       invalid("action", "must be 'allow' or 'deny'")},
      {POST, "/ip-rules", R"({"action":"DENY","cidr":"10.0.0.0/8"})", invalid("action", "must be 'allow' or 'deny'")},
      {POST, "/ip-rules", R"({"action":"deny","cidr":"10.0.0.0/33","note":")" + std::string(257, 'n') + R"("})",
       invalid("cidr", bad_cidr)},
      {POST, "/ip-rules", R"({"action":"deny","cidr":" 10.0.0.1"})", invalid("cidr", bad_cidr)},
      {POST, "/ip-rules", R"({"action":"deny","cidr":"10.0.0.1","note":")" + std::string(257, 'n') + R"("})",
       invalid("note", "must be <= 256 chars")},
  };
  // Some bodies run to thousands of characters, so the trace shows their first 120.
  for (const auto& c : cases) expect_answer(as_owner(c.method, s + c.route, c.body), c.expect, c.body.substr(0, 120));
  // A refusal by a field rule leaves no audit row, the same as one by scope or ownership.
  EXPECT_EQ(count("SELECT 1 FROM audit_log"), 0);
  EXPECT_EQ(jobs(), 0);
  // One count over all five rule tables. UNION ALL matters: a plain UNION would fold the equal
  // rows into one, and the count would no longer say how many there are.
  EXPECT_EQ(count("SELECT 1 FROM site_redirects UNION ALL SELECT 1 FROM site_error_pages UNION ALL SELECT 1 FROM "
                  "site_protected_dirs UNION ALL SELECT 1 FROM site_hotlink_protection UNION ALL SELECT 1 FROM "
                  "site_ip_rules"),
            0);
}

// ---- redirects ----

TEST_F(RuleRoutes, RedirectsAreStoredInLowerCaseOncePerNameAcrossAllSites) {
  // Stored in mixed case straight in the table. The attempt on "taken.EXAMPLE.net" below then
  // shows that names are compared without regard to case on both sides.
  exec("INSERT INTO domains (id, site_id, domain) VALUES (gen_random_uuid(), '" + text(foreign_site) +
       "', 'Taken.Example.net')");
  // The request leaves out the kind, carries the unknown member "x" and has a target with a bar,
  // angle brackets and a dollar sign. It is accepted all the same.
  Reply made = as_owner(POST, s + "/redirects",
                        R"({"source_domain":"Old.Example.ORG","target_url":"https://blog.example.com/a|<b>$1","x":1})");
  expect_queued(made, "redirect.created_requested");
  const std::string id = member(made, "redirect_id");
  // The source is put into lower case and the target kept as sent. The missing kind becomes
  // permanent_301.
  EXPECT_EQ(value("SELECT source_domain || ' ' || target_url || ' ' || kind FROM site_redirects WHERE id = '" + id + "'"),
            "old.example.org https://blog.example.com/a|<b>$1 permanent_301");
  // Keys in jsonb order, by length: kind has 4 characters, site_id 7, target_url 10 and
  // source_domain 13.
  EXPECT_EQ(last_details("redirect.created_requested"),
            R"({"kind": "permanent_301", "site_id": ")" + text(site) +
                R"(", "target_url": "https://blog.example.com/a|<b>$1", "source_domain": "old.example.org"})");

  // A refused change leaves no audit row, whichever check refused it.
  struct Case {
    std::string site_path;
    std::string source;
    std::string conflict;
  };
  // Names held by a redirect and names held by a site get different messages, and both show the
  // name in lower case. The second row goes through the owner's other site: a source is taken for
  // every site, not just for the one that has it.
  const std::vector<Case> cases{
      {s, "old.example.org", "redirect for 'old.example.org' already exists"},
      {"/sites/" + text(other_site), "OLD.example.org", "redirect for 'old.example.org' already exists"},
      {s, "blog.example.com", "domain blog.example.com already attached"},     // the site's own name
      {s, "taken.EXAMPLE.net", "domain taken.example.net already attached"},   // another user's site
      {s, "Panel.Example.Test", "domain panel.example.test already attached"}, // the panel
  };
  for (const auto& c : cases) {
    // Compared as a difference, because the accepted redirect above has already left one row of
    // this action.
    const auto before = audit_rows("redirect.created_requested");
    // Target and kind are valid here, so the name is the one thing left to refuse.
    expect_answer(as_owner(POST, c.site_path + "/redirects",
                           R"({"source_domain":")" + c.source + R"(","target_url":"http://x","kind":"temporary_302"})"),
                  {409, "conflict", "conflict: " + c.conflict}, c.source);
    EXPECT_EQ(audit_rows("redirect.created_requested") - before, 0) << c.source;
  }
  // The first redirect is still the one row, and the job counted below is its job.
  EXPECT_EQ(count("SELECT 1 FROM site_redirects"), 1);
  EXPECT_EQ(jobs(), 1);

  // A redirect's source is no longer free for a new site either.
  expect_answer(as_owner(POST, "/sites",
                         R"({"slug":"n","app_type":"static","initial_domain":"OLD.example.org"})"),
                {409, "conflict", "conflict: domain old.example.org already attached"}, "site on a redirected name");

  // Each request queues a job of its own.
  Reply second = as_owner(POST, s + "/redirects",
                          R"({"source_domain":"localhost","target_url":"http://","kind":"temporary_302"})");
  // Both values are at the edge of what the rules take: a name without a dot, and a target that is
  // nothing but its scheme.
  expect_queued(second, "redirect.created_requested");
  // The second change is not folded into the job of the first, though both are for the same site.
  EXPECT_NE(member(second, "job_id"), member(made, "job_id"));
}

// Covers the list and the deletion of redirects. Rows are inserted directly, because the order
// depends on creation times that the API does not let a client choose.
TEST_F(RuleRoutes, RedirectsListOldestFirstAndGoOnce) {
  // Returns the new row's id as text, for use in a path or an expected body. The kind and target
  // are the same in each row, so the items differ just in id, name and time.
  const auto add = [&](const std::string& site_id, const std::string& name, const std::string& at) {
    const uuid id = random_id();
    exec("INSERT INTO site_redirects (id, site_id, source_domain, target_url, kind, created_at) VALUES ('" + text(id) +
         "', '" + site_id + "', '" + name + "', 'https://t.example/', 'temporary_302', '" + at + "')");
    return text(id);
  };
  // A site without redirects has an empty list, not a 404.
  EXPECT_EQ(as_owner(GET, s + "/redirects").body, R"({"items":[]})");
  // Inserted in the order b, a, c, which is neither the order by name nor the one by time, so the
  // list cannot come out right by accident.
  const std::string b = add(text(site), "b.example", "2024-05-01 12:00:00.5+00");
  const std::string a = add(text(site), "a.example", "2024-05-01 12:00:00+00");
  // 14:00 at an offset of two hours is 12:00:00.123456 UTC. That puts c between a at 12:00:00 and
  // b at 12:00:00.5, though its local hour reads later than both.
  const std::string c = add(text(site), "c.example", "2024-05-01 14:00:00.123456+02");
  // Belongs to the owner's other site. It has to be missing from the list and out of reach of a
  // delete through the first site.
  const std::string elsewhere = add(text(other_site), "d.example", "2024-05-01 12:00:00+00");
  // The read scope is enough for the list.
  Reply listed = send(token(owner, "sites.read"), GET, s + "/redirects");
  ASSERT_EQ(listed.status, 200) << listed.body;
  // The whole body is compared as text. In the API's answers the members stand in alphabetical
  // order, unlike the jsonb order of the audit details.
  const auto item = [](const std::string& id, const std::string& name, const std::string& at) {
    return R"({"created_at":")" + at + R"(","id":")" + id + R"(","kind":"temporary_302","source_domain":")" + name +
           R"(","target_url":"https://t.example/"})";
  };
  // Times are given in UTC with a Z. The fraction has as many digits as it needs: none for a full
  // second, .5 for half of one, six for c.
  EXPECT_EQ(listed.body, R"({"items":[)" + item(a, "a.example", "2024-05-01T12:00:00Z") + "," +
                             item(c, "c.example", "2024-05-01T12:00:00.123456Z") + "," +
                             item(b, "b.example", "2024-05-01T12:00:00.5Z") + "]}");

  // A redirect of another of the caller's sites is not this site's.
  expect_answer(as_owner(DELETE, s + "/redirects/" + elsewhere), {404, "not-found", "not found"}, "other site's");
  Reply gone = as_owner(DELETE, s + "/redirects/" + b);
  expect_queued(gone, "redirect.deleted_requested");
  // The source name is kept in the details, where it can still be read once the row is gone.
  EXPECT_EQ(last_details("redirect.deleted_requested"), R"({"site_id": ")" + text(site) + R"(", "redirect_id": ")" + b +
                                                            R"(", "source_domain": "b.example"})");
  expect_answer(as_owner(DELETE, s + "/redirects/" + b), {404, "not-found", "not found"}, "twice");
  // Of the three deletes so far one was accepted. Neither the one for the other site's redirect
  // nor the repeated one left an audit row.
  EXPECT_EQ(audit_rows("redirect.deleted_requested"), 1);
  EXPECT_EQ(jobs(), 1);
  // Four rows were inserted and one was deleted.
  EXPECT_EQ(count("SELECT 1 FROM site_redirects"), 3);
  Reply other = as_owner(DELETE, s + "/redirects/" + a);
  expect_queued(other, "redirect.deleted_requested");
  EXPECT_NE(member(other, "job_id"), member(gone, "job_id"));
}

// ---- error pages ----

TEST_F(RuleRoutes, ErrorPagesAreSetPerCodeListedByCodeAndDeletedOnce) {
  // These six are the codes the field rule accepts, each given a page of its own.
  for (int code : {401, 403, 404, 500, 502, 503}) {
    SCOPED_TRACE(code);
    // Checked inside the loop, while the audit row of this code is still the newest of its action.
    expect_queued(as_owner(POST, s + "/error-pages", fmt::format(R"({{"http_code":{},"page_path":"/e/{}.html"}})", code, code)),
                  "site.error_page.upserted_requested");
  }
  // The same code again replaces its page: one row, one more audit row and job.
  Reply again = as_owner(POST, s + "/error-pages", R"({"page_path":"//.errors/not_found-2.html","http_code":404})");
  // Replacing a page is recorded under the same action as setting it first.
  expect_queued(again, "site.error_page.upserted_requested");
  // The code is a JSON number here, not a string. The path is kept exactly as sent, double slash
  // and leading dot included.
  EXPECT_EQ(last_details("site.error_page.upserted_requested"),
            R"({"site_id": ")" + text(site) + R"(", "http_code": 404, "page_path": "//.errors/not_found-2.html"})");
  // Six first settings and one replacement.
  EXPECT_EQ(audit_rows("site.error_page.upserted_requested"), 7);
  EXPECT_EQ(jobs(), 7);
  // Written directly, since the API refuses 418 as a code. The row belongs to the other site, so
  // it must not show in the list below, and deleting 418 through this site has to find nothing.
  exec("INSERT INTO site_error_pages (site_id, http_code, page_path) VALUES ('" + text(other_site) + "', 418, '/x')");

  // Sorted by code. The 404 page set last stays in its place between 403 and 500, with the new
  // path.
  Reply listed = as_owner(GET, s + "/error-pages");
  EXPECT_EQ(listed.body, R"({"items":[{"http_code":401,"page_path":"/e/401.html"},{"http_code":403,"page_path":"/e/403.html"},)"
                         R"({"http_code":404,"page_path":"//.errors/not_found-2.html"},{"http_code":500,"page_path":"/e/500.html"},)"
                         R"({"http_code":502,"page_path":"/e/502.html"},{"http_code":503,"page_path":"/e/503.html"}]})");

  // A code the site has no page for is not found and leaves nothing; "+404" is 404.
  for (std::string code : {"418", "-1", "0"})
    expect_answer(as_owner(DELETE, s + "/error-pages/" + code), {404, "not-found", "not found"}, code);
  // The delete route does not judge the code by the list of accepted ones. Any number that fits is
  // looked up, and a miss is a plain 404 without an audit row.
  EXPECT_EQ(audit_rows("site.error_page.deleted_requested"), 0);
  // The path parameter is read as a signed 32-bit number, whose text may start with a plus sign.
  Reply gone = as_owner(DELETE, s + "/error-pages/+404");
  expect_queued(gone, "site.error_page.deleted_requested");
  EXPECT_EQ(last_details("site.error_page.deleted_requested"), R"({"site_id": ")" + text(site) + R"(", "http_code": 404})");
  expect_answer(as_owner(DELETE, s + "/error-pages/404"), {404, "not-found", "not found"}, "twice");
  EXPECT_EQ(audit_rows("site.error_page.deleted_requested"), 1);
  // Seven settings and one deletion; the refused deletes queued nothing.
  EXPECT_EQ(jobs(), 8);
  // Five pages are left for this site, and the sixth row is the other site's 418.
  EXPECT_EQ(count("SELECT 1 FROM site_error_pages"), 6);
}

// ---- protected directories ----

TEST_F(RuleRoutes, ProtectedDirectoriesKeepOnlyABcryptHashOfThePassword) {
  // The username uses each kind of character allowed: letters, a digit, a dot, an underscore and a
  // dash.
  Reply first = as_owner(POST, s + "/protected-dirs",
                         R"({"location":"/private","username":"john.doe_1-x","password":"correct horse"})");
  expect_queued(first, "site.protected_dir.created_requested");
  // 72 bytes decide: a password longer than that opens with its first 72 bytes.
  const std::string long_password = std::string(72, 'k') + "tail";
  // Made with a token, to show that the write scope is enough and that the audit row still names
  // the owner.
  Reply second = send(token(owner, "sites.write"), POST, s + "/protected-dirs",
                      R"({"location":"/admin/","username":"0","password":")" + long_password +
                          R"(","realm":"Members only"})");
  expect_queued(second, "site.protected_dir.created_requested");

  // Read from the table, because the API's answers do not contain the hash.
  const std::string hash1 = value("SELECT password_hash FROM site_protected_dirs WHERE id = '" + member(first, "id") + "'");
  const std::string hash2 = value("SELECT password_hash FROM site_protected_dirs WHERE id = '" + member(second, "id") + "'");
  for (const auto& h : {hash1, hash2}) {
    // The usual bcrypt text: version 2b, cost 12, then salt and digest, 60 characters in all.
    EXPECT_EQ(h.size(), 60u) << h;
    EXPECT_TRUE(h.starts_with("$2b$12$")) << h;
  }
  EXPECT_TRUE(::auth::bcrypt::verify("correct horse", hash1));
  // Differs from the password in the case of its last letter.
  EXPECT_FALSE(::auth::bcrypt::verify("correct horsE", hash1));
  // Shares the first 72 bytes with the stored password and differs after them, and still opens.
  EXPECT_TRUE(::auth::bcrypt::verify(std::string(72, 'k') + "other", hash2));
  // The first request gave no realm, so this is the default.
  EXPECT_EQ(value("SELECT realm FROM site_protected_dirs WHERE location = '/private'"), "Restricted");

  // The same password again gets a salt of its own.
  Reply third = as_owner(POST, s + "/protected-dirs", R"({"location":"//a","username":"u","password":"correct horse"})");
  expect_queued(third, "site.protected_dir.created_requested");
  // Equal passwords must not be recognisable by equal hashes.
  EXPECT_NE(value("SELECT password_hash FROM site_protected_dirs WHERE location = '//a'"), hash1);

  // A location the site protects already: conflict, and no audit row.
  expect_answer(as_owner(POST, s + "/protected-dirs", R"({"location":"/private","username":"x","password":"y"})"),
                {409, "conflict", "conflict: a protected dir for '/private' already exists"}, "twice");
  // Three accepted requests and one conflict.
  EXPECT_EQ(audit_rows("site.protected_dir.created_requested"), 3);
  EXPECT_EQ(count("SELECT 1 FROM site_protected_dirs"), 3);
  EXPECT_EQ(jobs(), 3);

  // Neither the password nor its hash leaves the database.
  EXPECT_EQ(count("SELECT 1 FROM audit_log WHERE details::text LIKE '%horse%' OR details::text LIKE '%$2b$%' OR "
                  "details::text LIKE '%kkkk%' OR details ? 'realm'"),
            0);
  // The username is recorded. The realm is not, which the count above checks with the jsonb
  // operator for "has this key".
  EXPECT_EQ(last_details("site.protected_dir.created_requested"),
            R"({"site_id": ")" + text(site) + R"(", "location": "//a", "username": "u"})");
  // Sorted by location, where the second slash of "//a" comes before the letters. An item has the
  // id, location, realm and username and nothing about the password.
  Reply listed = as_owner(GET, s + "/protected-dirs");
  EXPECT_EQ(listed.body, R"({"items":[{"id":")" + member(third, "id") + R"(","location":"//a","realm":"Restricted","username":"u"},)"
                         R"({"id":")" + member(second, "id") + R"(","location":"/admin/","realm":"Members only","username":"0"},)"
                         R"({"id":")" + member(first, "id") + R"(","location":"/private","realm":"Restricted","username":"john.doe_1-x"}]})");

  // Deleting: the audit row goes in with the change, so an unknown id leaves none and no job.
  const std::string missing = text(random_id());
  // The id is kept in a variable, because the next query looks for it in the audit details.
  expect_answer(as_owner(DELETE, s + "/protected-dirs/" + missing), {404, "not-found", "not found"}, "unknown");
  EXPECT_EQ(count("SELECT 1 FROM audit_log WHERE action = 'site.protected_dir.deleted_requested' AND "
                  "details->>'protected_dir_id' = '" + missing + "'"),
            0);
  // The owner has both sites, so this is refused because the directory belongs to a different site
  // than the path says, not for lack of rights.
  expect_answer(as_owner(DELETE, "/sites/" + text(other_site) + "/protected-dirs/" + member(first, "id")),
                {404, "not-found", "not found"}, "through another site");
  Reply gone = as_owner(DELETE, s + "/protected-dirs/" + member(first, "id"));
  expect_queued(gone, "site.protected_dir.deleted_requested");
  // The details carry the id and neither the location nor the username.
  EXPECT_EQ(last_details("site.protected_dir.deleted_requested"),
            R"({"site_id": ")" + text(site) + R"(", "protected_dir_id": ")" + member(first, "id") + R"("})");
  expect_answer(as_owner(DELETE, s + "/protected-dirs/" + member(first, "id")), {404, "not-found", "not found"}, "twice");
  EXPECT_EQ(audit_rows("site.protected_dir.deleted_requested"), 1);
  // Three creations and one deletion.
  EXPECT_EQ(jobs(), 4);
  EXPECT_EQ(count("SELECT 1 FROM site_protected_dirs"), 2);
}

// ---- hotlink protection ----

TEST_F(RuleRoutes, HotlinkSettingsAreReplacedWholeAndReadBackAsSent) {
  // A site that has never been given settings is answered with the defaults, switched off with
  // empty lists, and not with a 404.
  EXPECT_EQ(as_owner(GET, s + "/hotlink").body, R"({"allowed_domains":[],"enabled":false,"file_extensions":[]})");
  // Exactly 50 of each, the most the route accepts.
  std::vector<std::string> fifty_domains, fifty_extensions;
  for (int i = 0; i < 50; ++i) {
    // The index wraps at 49, so entry 49 is Host0 again like entry 0. Together with the mixed
    // case, this shows that the list is neither cleared of repeats nor put into lower case.
    fifty_domains.push_back(fmt::format("Host{}.Example.COM", i % 49));  // one given twice
    // The first extension has ten letters, the longest allowed.
    fifty_extensions.push_back(i == 0 ? "abcdefghij" : fmt::format("x{}", i));
  }
  struct Case {
    std::string body;
    std::string read_back;
  };
  // The rows run one after the other on the same site. A list left out is an empty one, and each
  // request replaces the settings of the one before. The second row keeps its lists although
  // protection is off, accepts an IP address as a domain and ignores the unknown member "x".
  const std::vector<Case> cases{
      {R"({"enabled":true})", R"({"allowed_domains":[],"enabled":true,"file_extensions":[]})"},
      {R"({"enabled":false,"allowed_domains":["cdn.example","192.0.2.1"],"file_extensions":["MP4","webp2"],"x":0})",
       R"({"allowed_domains":["cdn.example","192.0.2.1"],"enabled":false,"file_extensions":["MP4","webp2"]})"},
      {fmt::format(R"({{"enabled":true,"allowed_domains":["{}"],"file_extensions":["{}"]}})",
                   fmt::join(fifty_domains, R"(",")"), fmt::join(fifty_extensions, R"(",")")),
       fmt::format(R"({{"allowed_domains":["{}"],"enabled":true,"file_extensions":["{}"]}})",
                   fmt::join(fifty_domains, R"(",")"), fmt::join(fifty_extensions, R"(",")"))},
  };
  // Starts empty, so the first round also checks that a job id came back at all.
  std::string previous_job;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 80));
    Reply put = as_owner(PUT, s + "/hotlink", c.body);
    expect_queued(put, "site.hotlink.replaced_requested");
    EXPECT_NE(member(put, "job_id"), previous_job);
    previous_job = member(put, "job_id");
    // Compared as text, so the order of the entries and their case have to come back unchanged.
    EXPECT_EQ(send(token(owner, "sites.read"), GET, s + "/hotlink").body, c.read_back);
  }
  // The audit row says whether protection is on but leaves out the two lists.
  EXPECT_EQ(last_details("site.hotlink.replaced_requested"), R"({"enabled": true, "site_id": ")" + text(site) + R"("})");
  // Three requests, one row: the settings are replaced in place.
  EXPECT_EQ(count("SELECT 1 FROM site_hotlink_protection"), 1);
  EXPECT_EQ(jobs(), 3);
}

// ---- IP rules ----

TEST_F(RuleRoutes, IpRulesAreStoredInCanonicalFormAndJudgedOnIt) {
  // One request to add a rule, with either the form it is stored in or the conflict it runs into.
  struct Case {
    std::string action;
    std::string cidr;
    std::string stored;  // empty: refused as a duplicate of `conflict`
    std::string conflict = {};
  };
  // The order matters: a row that expects a conflict needs the rule it repeats to be stored before
  // it. "/+008" is read as 8. An address without a prefix stays without one. ::FFFF:C000:0201 ends
  // in the bytes 192, 0, 2 and 1, so it is written as ::ffff:192.0.2.1. In 2001:db8:0:0:1:0:0:1
  // two runs of zeros are equally long and the first is shortened.
  const std::vector<Case> cases{
      {"allow", "203.0.113.7/24", "203.0.113.7/24"},  // host bits stay
      {"deny", "10.0.0.0/+008", "10.0.0.0/8"},
      {"deny", "10.0.0.0/8", "", "rule deny 10.0.0.0/8 already exists"},
      {"allow", "10.0.0.0/8", "10.0.0.0/8"},  // the other action is another rule
      {"deny", "FE80:0000::0001", "fe80::1"},
      {"deny", "fe80::1", "", "rule deny fe80::1 already exists"},
      {"deny", "::FFFF:C000:0201/128", "::ffff:192.0.2.1/128"},
      {"deny", "2001:db8:0:0:1:0:0:1/064", "2001:db8::1:0:0:1/64"},
      {"deny", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff/128", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff/128"},
      {"allow", "::/0", "::/0"},
      {"allow", "0.0.0.0/0", "0.0.0.0/0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cidr);
    Reply r = as_owner(POST, s + "/ip-rules", R"({"action":")" + c.action + R"(","cidr":")" + c.cidr + R"("})");
    // A refused row has nothing stored to look at, so the loop goes on to the next one.
    if (c.stored.empty()) {
      expect_answer(r, {409, "conflict", "conflict: " + c.conflict}, c.cidr);
      continue;
    }
    expect_queued(r, "site.ip_rule.created_requested");
    // Joined with a bar in between, so an empty note shows as nothing after the bar. A NULL note
    // would make the whole SQL expression NULL, and the comparison would fail.
    EXPECT_EQ(value("SELECT cidr || '|' || note FROM site_ip_rules WHERE id = '" + member(r, "id") + "'"), c.stored + "|");
    // The audit row holds the canonical form, the same text as the table and not what the client
    // wrote.
    EXPECT_EQ(last_details("site.ip_rule.created_requested"), R"({"cidr": ")" + c.stored + R"(", "action": ")" +
                                                                  c.action + R"(", "site_id": ")" + text(site) + R"("})");
  }
  // Eleven requests, two of them refused as duplicates.
  EXPECT_EQ(audit_rows("site.ip_rule.created_requested"), 9);  // the refused ones leave none
  EXPECT_EQ(jobs(), 9);
  // Positions start at 0 and go up by one. The refused requests used none up, or there would be a
  // gap.
  EXPECT_EQ(value("SELECT string_agg(sort_order::text, ',' ORDER BY sort_order) FROM site_ip_rules"), "0,1,2,3,4,5,6,7,8");
}

// Adds names to the IP rules, so that an order can be written and compared as a short text. A
// rule's name is stored in its note and comes back through the API's list.
class IpRuleOrder : public RuleRoutes {
 protected:
  std::map<std::string, std::string> ids;  // name -> rule id
  const std::string foreign_rule = text(random_id());  // "F": a rule of another of the owner's sites

  // Rules named A, B, C, ... with the positions given, created a second apart in that order.
  void rules(const std::vector<std::pair<std::string, int>>& named) {
    // Clears just the first site's rules; the foreign rule on the other site stays between the
    // rows of a table.
    exec("DELETE FROM site_ip_rules WHERE site_id = '" + text(site) + "'");
    ids.clear();
    // Serves as the last part of the address, which keeps the rules distinct, and as the offset in
    // time.
    int i = 0;
    for (const auto& [name, position] : named) {
      const uuid id = random_id();
      ids[name] = text(id);
      // The first rule is dated 100 seconds back, the next 99 and so on, so later names are newer.
      // Rules with equal positions are listed by age, and these times make that order certain.
      exec(fmt::format("INSERT INTO site_ip_rules (id, site_id, action, cidr, note, sort_order, created_at) VALUES "
                       "('{}', '{}', 'deny', '192.0.2.{}', '{}', {}, now() - interval '{} seconds')",
                       text(id), text(site), i, name, position, 100 - i));
      ++i;
    }
  }
  // "A0 B1 C2": each rule's note and position, in the listed order.
  std::string listed() {
    // Goes through the API rather than the table, so the order compared is the one a client sees.
    Reply r = as_owner(GET, s + "/ip-rules");
    std::string out;
    // The at and as_ calls throw when a member is missing or has another type, which ends the test
    // with an error instead of comparing a half-built text.
    for (const auto& item : body_of(r).as_object().at("items").as_array()) {
      const auto& o = item.as_object();
      if (!out.empty()) out += ' ';
      out += std::string(o.at("note").as_string()) + std::to_string(o.at("sort_order").as_int64());
    }
    return out;
  }
  // Builds the body of a reorder request from names. A name that is neither F nor one of the
  // current rules, such as X, becomes a new random id that matches no rule. An empty vector gives
  // an empty list.
  std::string id_list(const std::vector<std::string>& names) {
    std::vector<std::string> quoted;
    for (const auto& n : names) {
      const std::string id = n == "F" ? foreign_rule : ids.contains(n) ? ids[n] : text(random_id());
      quoted.push_back('"' + id + '"');
    }
    return fmt::format(R"({{"ordered_ids":[{}]}})", fmt::join(quoted, ","));
  }
};

// The rule behind these rows: each id named gets its index in the list as its position, and rules
// not named keep the one they have.
TEST_F(IpRuleOrder, ReorderRenumbersTheRulesNamedInOneStep) {
  // Asked before any rule is made, so the list is empty.
  EXPECT_EQ(as_owner(GET, s + "/ip-rules").body, R"({"items":[]})");
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, int>> before;
    std::vector<std::string> order;  // "X" names no rule; "F" a rule of another site
    std::string after;
  };
  // In "one alone" B gets position 0, which A has already, and the older A is listed first: A0 B0
  // C2. In "unknown id uses its position" X takes index 0 without effect, A gets 1 and ties with
  // B. In "named twice: the last" A is given 0 and then 2, which leaves B1 and a tie of A and C at
  // 2.
  const std::vector<Case> cases{
      {"all, new order", {{"A", 0}, {"B", 1}, {"C", 2}}, {"C", "A", "B"}, "C0 A1 B2"},
      {"one alone", {{"A", 0}, {"B", 1}, {"C", 2}}, {"B"}, "A0 B0 C2"},
      {"unknown id uses its position", {{"A", 0}, {"B", 1}, {"C", 2}}, {"X", "A"}, "A1 B1 C2"},
      {"named twice: the last", {{"A", 0}, {"B", 1}, {"C", 2}}, {"A", "B", "A"}, "B1 A2 C2"},
      {"another site's rule is left", {{"A", 0}, {"B", 1}}, {"F", "B", "A"}, "B1 A2"},
      {"empty list", {{"A", 5}, {"B", 3}}, {}, "B3 A5"},
      {"ties list oldest first", {{"A", 1}, {"B", 1}, {"C", 0}}, {}, "C0 A1 B1"},
  };
  // Position 7 is one that no list below would give out, so a change to this rule could not go
  // unnoticed.
  exec("INSERT INTO site_ip_rules (id, site_id, action, cidr, note, sort_order) VALUES ('" + foreign_rule + "', '" +
       text(other_site) + "', 'deny', '198.51.100.1', 'F', 7)");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row starts from its own set of rules with new ids. The list has to be built after this
    // call, because id_list looks the ids up.
    rules(c.before);
    Reply r = as_owner(PUT, s + "/ip-rules/reorder", id_list(c.order));
    // An empty list is accepted too and queues a job like the others.
    expect_queued(r, "site.ip_rule.reordered_requested");
    // The count is the length of the list as sent, with unknown and repeated ids included: A, B, A
    // counts as 3 though two rules were changed.
    EXPECT_EQ(last_details("site.ip_rule.reordered_requested"),
              fmt::format(R"({{"count": {}, "site_id": "{}"}})", c.order.size(), text(site)));
    EXPECT_EQ(listed(), c.after);
  }
  // The list that named F put it at index 0. Its position is unchanged because the rule belongs to
  // another site.
  EXPECT_EQ(value("SELECT sort_order FROM site_ip_rules WHERE note = 'F'"), "7");
}

TEST_F(IpRuleOrder, NewRulesGoLastAndDeletedOnesLeaveTheirGap) {
  // Three rules with a hole before C, so "one after the highest" and "number of rules" give
  // different positions for the next one.
  rules({{"A", 0}, {"B", 1}, {"C", 5}});
  Reply added = as_owner(POST, s + "/ip-rules", R"({"action":"allow","cidr":"198.51.100.0/24","note":"D"})");
  expect_queued(added, "site.ip_rule.created_requested");
  // D gets 6, one more than C's 5. Had the position been taken from the number of rules, it would
  // be 3 and D would be listed before C.
  EXPECT_EQ(listed(), "A0 B1 C5 D6");

  Reply gone = as_owner(DELETE, s + "/ip-rules/" + ids["B"]);
  expect_queued(gone, "site.ip_rule.deleted_requested");
  // Both keys have seven characters, so jsonb orders them by their letters and rule_id comes
  // first.
  EXPECT_EQ(last_details("site.ip_rule.deleted_requested"),
            R"({"rule_id": ")" + ids["B"] + R"(", "site_id": ")" + text(site) + R"("})");
  // The remaining rules keep their positions; a deletion does not number them anew.
  EXPECT_EQ(listed(), "A0 C5 D6");
  // Gone already, or another site's: not found, no audit row and no job.
  const std::string foreign = text(random_id());
  // A rule of the owner's other site, inserted directly so that it leaves no job and no audit row
  // to disturb the counts below.
  exec("INSERT INTO site_ip_rules (id, site_id, action, cidr, sort_order) VALUES ('" + foreign + "', '" +
       text(other_site) + "', 'deny', '198.51.100.1', 0)");
  for (const auto& id : {ids["B"], foreign})
    expect_answer(as_owner(DELETE, s + "/ip-rules/" + id), {404, "not-found", "not found"}, id);
  EXPECT_EQ(audit_rows("site.ip_rule.deleted_requested"), 1);
  // One for the rule added and one for the rule deleted.
  EXPECT_EQ(jobs(), 2);
  // The refused delete must not have removed the other site's rule on its way to the 404.
  EXPECT_EQ(count("SELECT 1 FROM site_ip_rules WHERE id = '" + foreign + "'"), 1);
}

}  // namespace
}  // namespace sitestest
