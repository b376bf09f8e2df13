/*
 * Lists, stores and removes the pages a site shows for HTTP error codes, one row per site and
 * code. Both writing handlers first establish the caller and their ownership of the site, then
 * build a description of the change for the audit and a prepared statement, and leave carrying
 * them out to web_rules::accept. Listing needs no such steps here and goes straight to
 * web_rules::list.
 */
#include "daemon/routes/user/sites/error_pages.hpp"

#include "common/json.hpp"
#include "daemon/ids.hpp"
#include "daemon/routes/frame.hpp"
#include "daemon/routes/user/extract.hpp"
#include "daemon/routes/user/sites/web_rules.hpp"
#include "daemon/validate/validate.hpp"
#include "pg/pool.hpp"

#include <boost/describe/class.hpp>

#include <cstdint>
#include <string>

namespace halvenord::routes::user::sites::error_pages {

struct CreateBody {
  std::int32_t http_code = 0;
  std::string page_path;
};
BOOST_DESCRIBE_STRUCT(CreateBody, (), (http_code, page_path))

namespace {

using boost::json::object;

constexpr std::string_view write_scope = "sites.write";

// A listed page, as it is answered.
struct Page {
  std::int32_t http_code = 0;
  std::string page_path;
};
// Kept in step with the columns list_sql selects, in name and order.
BOOST_DESCRIBE_STRUCT(Page, (), (http_code, page_path))

constexpr std::string_view list_sql =
    "SELECT http_code, page_path FROM site_error_pages WHERE site_id = $1 ORDER BY http_code ASC";
// Posting a code again replaces its path: 404 with /a.html and then 404 with /b.html leaves one
// row, holding /b.html. PostgreSQL accepts this conflict target only while a unique index or
// constraint covers (site_id, http_code).
constexpr std::string_view upsert_sql =
    "INSERT INTO site_error_pages (site_id, http_code, page_path) VALUES ($1, $2, $3) ON CONFLICT (site_id, http_code) DO UPDATE SET page_path = EXCLUDED.page_path";
constexpr std::string_view delete_sql = "DELETE FROM site_error_pages WHERE site_id = $1 AND http_code = $2";

// ---- GET /sites/{id}/error-pages ----

asio::awaitable<http::Response> list(const AppState& state, http::Request req) {
  // Not a coroutine itself: it returns the awaitable of web_rules::list, so the request is moved
  // into that call.
  return web_rules::list<Page>(state, std::move(req), list_sql);
}

// ---- POST /sites/{id}/error-pages ----

asio::awaitable<http::Response> upsert(const AppState& state, http::Request req) {
  auto call = co_await routes::frame<CreateBody>(req, state, {.scope = write_scope, .path_id = "id"});
  if (!call) co_return std::move(call).error();
  auto site = co_await owned_site(state, call->caller, call->id);
  if (!site) co_return std::move(site).error();
  // Points into call, which lives in the coroutine's frame until the handler ends, so it stays
  // valid across the awaits below.
  const auto* body = &call->body;
  // The code is checked before the path, so a body wrong in both is answered for its code alone.
  // Both checks come before any statement is built.
  if (auto r = web_rules::refusal(validate::error_page_code(body->http_code))) co_return std::move(*r);
  if (auto r = web_rules::refusal(validate::page_path(body->page_path))) co_return std::move(*r);

  object details;
  details["site_id"] = ids::to_string(site->id);
  details["http_code"] = body->http_code;
  details["page_path"] = body->page_path;
  web_rules::Change change{.actor = call->caller.user_id,
                           .site_id = site->id,
                           .action = "site.error_page.upserted_requested",
                           .details = std::move(details)};
  // The parameters follow the placeholders: $1 site, $2 code, $3 path.
  auto store = web_rules::statement(upsert_sql, pg::make_params(site->id, body->http_code, body->page_path));
  // A store goes in the last argument and a delete in the one before it; the unused one is
  // nullptr.
  co_return co_await web_rules::accept(state, std::move(change), nullptr, std::move(store));
}

// ---- DELETE /sites/{id}/error-pages/{code} ----

// Any code that parses is looked up; the row count of the delete decides, and a code the site
// has no page for is audited by no one.
asio::awaitable<http::Response> remove(const AppState& state, http::Request req) {
  // The third template argument makes call->at an integer, where the other site routes take an id;
  // NoBody and NoQuery are spelled out only to reach it.
  auto call = co_await routes::frame<NoBody, NoQuery, std::int32_t>(
      req, state, {.scope = write_scope, .path_id = "id", .path_at = "code"});
  if (!call) co_return std::move(call).error();
  auto site = co_await owned_site(state, call->caller, call->id);
  if (!site) co_return std::move(site).error();
  const std::int32_t code = call->at;

  object details;
  details["site_id"] = ids::to_string(site->id);
  details["http_code"] = code;
  web_rules::Change change{.actor = call->caller.user_id,
                           .site_id = site->id,
                           .action = "site.error_page.deleted_requested",
                           .details = std::move(details)};
  // The site's id is part of the condition, so a code can only remove the page of the site whose
  // ownership was just checked.
  auto erase = web_rules::delete_one(delete_sql, pg::make_params(site->id, code));
  co_return co_await web_rules::accept(state, std::move(change), std::move(erase), nullptr);
}

}  // namespace

http::Router routes(AppState state) {
  http::Router r;
  r.get("/sites/{id}/error-pages", bind(state, &list));
  r.post("/sites/{id}/error-pages", bind(state, &upsert));
  r.delete_("/sites/{id}/error-pages/{code}", bind(state, &remove));
  return r;
}

}  // namespace halvenord::routes::user::sites::error_pages
