/*
 * Turns a described caller into a request that the routes accept as signed in, and puts the rows
 * under test into the database. send writes an As as cookies or a bearer header, and authenticate,
 * which SetUp installs as the daemon's hook, parses the same text back into a user and scopes, so
 * the two must change together. add_site and add_domain insert by SQL, past the routes, while
 * value and count read back what a route stored.
 */
#include "sites_fixture.hpp"

#include "daemon/ids.hpp"
#include "daemon/middleware/extensions.hpp"
#include "support/services.hpp"

namespace sitestest {

namespace {

using halvenord::ApiError;
using halvenord::RouterKind;

// 43 characters, as the CSRF route issues them.
constexpr std::string_view csrf = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQ";

// The uuid ends at the next colon, or at the end of the text when there is none: "live:<uuid>" and
// "pat:<uuid>:sites.read" both give just the uuid. A missing prefix gives nullopt.
std::optional<uuid> after(std::string_view value, std::string_view prefix) {
  if (!value.starts_with(prefix)) return std::nullopt;
  const auto rest = value.substr(prefix.size());
  return halvenord::ids::parse_uuid(rest.substr(0, rest.find(':')));
}

asio::awaitable<hv::Result<halvenord::auth::AuthUser, ApiError>> authenticate(http::Request head,
                                                                             halvenord::AppState) {
  // Only the user application's router is served: a request that carries no RouterKind, or another
  // one, is unauthenticated whatever it sends.
  const auto* kind = head.extensions().get<RouterKind>();
  if (kind == nullptr || *kind != RouterKind::User) co_return std::unexpected(ApiError::unauthenticated());
  halvenord::auth::AuthUser caller;
  // The cookie is tried first; one that does not parse falls through to the bearer header instead
  // of ending the request.
  if (auto cookie = head.cookie("hv_session_user")) {
    if (auto user = after(*cookie, "live:")) {
      ::auth::SessionRecord rec;
      rec.id = random_id();
      rec.user_id = *user;
      rec.origin = ::auth::SessionOrigin::User;
      caller.user_id = *user;
      caller.principal = rec;
      co_return caller;
    }
  }
  if (auto bearer = head.header("authorization"); bearer && bearer->starts_with("Bearer ")) {
    const std::string_view cred = bearer->substr(7);
    if (auto user = after(cred, "pat:")) {
      ::auth::ApiTokenRecord rec;
      rec.id = random_id();
      rec.user_id = *user;
      // Skips 41 characters: "pat:" (4), the uuid (36) and the colon after it. The min keeps
      // substr from throwing when the credential stops at the uuid, which leaves no scopes.
      std::string_view scopes = cred.substr(std::min(cred.size(), std::string_view("pat:").size() + 37));
      while (!scopes.empty()) {
        const auto comma = scopes.find(',');
        rec.scopes.emplace_back(scopes.substr(0, comma));
        scopes = comma == std::string_view::npos ? std::string_view() : scopes.substr(comma + 1);
      }
      caller.user_id = *user;
      caller.principal = rec;
      co_return caller;
    }
  }
  co_return std::unexpected(ApiError::unauthenticated());
}

}  // namespace

void SitesFixture::SetUp() {
  WebFixture::SetUp();
  // The hook and the state are set before serve, so the application starts with both in place.
  halvenord::auth::set_authenticate_hook(&authenticate);
  state.dns_verifier = dns;
  state.panel_host = std::make_shared<const std::string>(panel_host);
  serve();
}

// The hook stays installed until the base teardown is done, then is removed so that it does not
// outlast the fixture.
void SitesFixture::TearDown() {
  WebFixture::TearDown();
  halvenord::auth::set_authenticate_hook(nullptr);
}

Reply SitesFixture::send(const As& who, http::Method method, const std::string& target, std::string body,
                         std::optional<std::string> content_type) {
  Call c{method, target.starts_with("/api/") ? target : "/api/user/v1" + target, {}, std::move(body)};
  switch (who.kind) {
    case As::Kind::nobody:
      break;
    case As::Kind::session:
      // A full session sends the header and the matching cookie; session_without_csrf enters below
      // and sends the cookies alone.
      c.headers.emplace_back("x-csrf-token", std::string(csrf));
      [[fallthrough]];
    case As::Kind::session_without_csrf:
      c.headers.emplace_back("cookie", "hv_session_user=live:" + text(who.user) + "; hv_csrf=" + std::string(csrf));
      break;
    case As::Kind::token:
      c.headers.emplace_back("authorization", "Bearer pat:" + text(who.user) + ":" + who.scopes);
      break;
  }
  if (content_type) c.headers.emplace_back("content-type", *content_type);
  return call(user_port(), std::move(c));
}

uuid SitesFixture::make_owner(uuid* account) {
  const uuid user = make_user();
  const uuid acct = make_account(user);
  if (account) *account = acct;
  return user;
}

uuid SitesFixture::add_site(const uuid& account, const std::string& slug, const std::string& app_type) {
  const uuid id = random_id();
  // php_version is '8.2' for a PHP site and NULL for others. The arguments are pasted into the
  // SQL, so they must hold no quotes.
  exec("INSERT INTO sites (id, account_id, slug, app_type, php_version, document_root, status) VALUES ('" + text(id) +
       "', '" + text(account) + "', '" + slug + "', '" + app_type + "', " + (app_type == "php" ? "'8.2'" : "NULL") +
       ", '/home/u/sites/" + slug + "/public', 'active')");
  return id;
}

uuid SitesFixture::add_domain(const uuid& site, const std::string& name, bool primary,
                              const std::string& created_at_sql) {
  const uuid id = random_id();
  exec("INSERT INTO domains (id, site_id, domain, is_primary, created_at) VALUES ('" + text(id) + "', '" +
       text(site) + "', '" + name + "', " + (primary ? "true" : "false") + ", " + created_at_sql + ")");
  return id;
}

std::string SitesFixture::value(const std::string& query) {
  return run([](pg::Pool p, std::string q) -> asio::awaitable<std::string> {
    auto conn = co_await p.acquire();
    if (!conn) co_return "no connection";
    // As a scalar subquery the query may yield one column and at most one row. An error comes back
    // as text, so a failed comparison shows it.
    auto row = co_await conn->query_opt("SELECT (" + q + ")::text");
    if (!row) co_return "error: " + row.error().message();
    if (!*row) co_return "";
    auto v = (*row)->get<std::optional<std::string>>(0);
    co_return v && *v ? **v : std::string();
  }(*state.db, query));
}

// Counts the rows of the query, so pass the plain SELECT. On an error text from value, stoll
// throws.
std::int64_t SitesFixture::count(const std::string& query) {
  const std::string v = value("SELECT count(*) FROM (" + query + ") AS q");
  return v.empty() ? -1 : std::stoll(v);
}

boost::json::value SitesFixture::body_of(const Reply& r) {
  auto doc = hv::json::parse(r.body);
  return doc ? *doc : boost::json::value(nullptr);
}

}  // namespace sitestest
