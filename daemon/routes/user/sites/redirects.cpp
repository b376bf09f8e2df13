/*
 * Lists, adds and removes the redirects of one site. The list goes straight to web_rules::list; a
 * change first passes routes::frame (scope, path ids, body) and owned_site, and either of these
 * can end the request with its own answer. It is then put together as a web_rules::Change with two
 * steps, a check against the database and the statement itself, and web_rules::accept runs both in
 * one transaction with the vhost job and the audit row. The check steps capture the handler's
 * locals by reference, so the handler must await accept and not hand its awaitable on.
 */
#include "daemon/routes/user/sites/redirects.hpp"

#include "common/json.hpp"
#include "daemon/ids.hpp"
#include "daemon/routes/user/actions.hpp"
#include "daemon/routes/frame.hpp"
#include "daemon/routes/user/extract.hpp"
#include "daemon/routes/user/sites/web_rules.hpp"
#include "daemon/sites/sites.hpp"
#include "daemon/validate/validate.hpp"
#include "pg/pool.hpp"

#include <boost/describe/class.hpp>
#include <fmt/format.h>

#include <string>

namespace halvenord::routes::user::sites::redirects {

// The members hold the text as it was sent; create checks each of them before a step runs.
struct CreateRedirectBody {
  std::string source_domain;
  std::string target_url;
  std::string kind = "permanent_301";  // may be left out, but not sent as null
};
BOOST_DESCRIBE_STRUCT(CreateRedirectBody, (), (source_domain, target_url, kind))

}  // namespace halvenord::routes::user::sites::redirects

// A specialization has to stand in a namespace that encloses the template, so the redirects
// namespace is closed before it and opened again after it.
template <>
struct hv::json::Traits<halvenord::routes::user::sites::redirects::CreateRedirectBody> {
  // A body with source_domain and target_url alone gets "permanent_301" from the member's
  // initializer, and create checks that value like a sent one.
  static constexpr bool defaulted(std::string_view member) { return member == "kind"; }
};

namespace halvenord::routes::user::sites::redirects {

namespace {

using boost::json::object;

constexpr std::string_view write_scope = "sites.write";

// A listed redirect.
struct Redirect {
  // The names and the order match the columns of list_sql; change both together.
  Uuid id{};
  std::string source_domain;
  std::string target_url;
  std::string kind;
  hv::TimePoint created_at{};
};
BOOST_DESCRIBE_STRUCT(Redirect, (), (id, source_domain, target_url, kind, created_at))

constexpr std::string_view list_sql =
    "SELECT id, source_domain, target_url, kind, created_at FROM site_redirects WHERE site_id = $1 ORDER BY created_at ASC";
// created_at is not given, so the table fills it in. The five values are bound by position in
// create.
constexpr std::string_view insert_sql =
    "INSERT INTO site_redirects (id, site_id, source_domain, target_url, kind) VALUES ($1, $2, $3, $4, $5)";
// The row is held until the delete commits.
constexpr std::string_view find_sql =
    "SELECT source_domain FROM site_redirects WHERE id = $1 AND site_id = $2 FOR UPDATE";
// The id alone is enough here, because find_sql has matched the site and locked the row earlier in
// the same transaction.
constexpr std::string_view delete_sql = "DELETE FROM site_redirects WHERE id = $1";

// Empty when no panel host is configured; claim_name is then handed an empty name.
std::string panel_host(const AppState& state) { return state.panel_host ? *state.panel_host : std::string(); }

// ---- GET /sites/{id}/redirects ----

// The time in the answers' own form ("2024-05-01T12:00:00.5Z"; empty outside the years 0 to 9999).
object listed(const Redirect& redirect) {
  // The conversion writes all five members, then created_at is replaced by its text form.
  object item = hv::json::to_value(redirect).as_object();
  item["created_at"] = rfc3339(redirect.created_at).value_or("");
  return item;
}

// Not a coroutine itself: it returns the awaitable of web_rules::list. That works because state
// and list_sql outlive this call and the request is moved in.
asio::awaitable<http::Response> list(const AppState& state, http::Request req) {
  return web_rules::list<Redirect>(state, std::move(req), list_sql, &listed);
}

// ---- POST /sites/{id}/redirects ----

asio::awaitable<http::Response> create(const AppState& state, http::Request req) {
  auto call = co_await routes::frame<CreateRedirectBody>(req, state, {.scope = write_scope, .path_id = "id"});
  if (!call) co_return std::move(call).error();
  auto site = co_await owned_site(state, call->caller, call->id);
  if (!site) co_return std::move(site).error();
  const auto* body = &call->body;

  // nginx matches names without regard to case: the name is kept in lower case.
  auto source = validate::hostname(body->source_domain);
  // The fields are checked in the order source_domain, target_url, kind, and the first refusal is
  // the answer. All of it happens before accept opens the transaction.
  if (!source) co_return web_rules::refused(std::move(source).error());
  if (auto r = web_rules::refusal(validate::target_url(body->target_url))) co_return std::move(*r);
  if (auto r = web_rules::refusal(validate::redirect_kind(body->kind))) co_return std::move(*r);

  // Drawn here and not by the database, as both the insert and the answer need it.
  const Uuid redirect_id = random_uuid();
  object details;
  details["site_id"] = ids::to_string(site->id);
  // The audit row gets the checked name, the same text that is stored: "Example.COM" is recorded
  // as "example.com".
  details["source_domain"] = *source;
  details["target_url"] = body->target_url;
  details["kind"] = body->kind;

  // A name a site serves, the panel's, or one below another tenant's names is not this
  // tenant's to redirect; the claim holds the name until the redirect is stored.
  web_rules::Step source_free = [&](pg::Transaction& tx, object&) -> asio::awaitable<std::optional<http::Response>> {
    // Runs as the first step, in the transaction of the insert, so the name cannot be taken
    // between the check and the store. A refusal here ends the request before the insert runs.
    auto free = co_await halvenord::sites::claim_name(tx, panel_host(state), site->account_id, *source,
                                                      halvenord::sites::NameUse::redirect);
    if (!free) co_return problem(free.error().to_api_error());
    co_return std::nullopt;
  };
  web_rules::Change change{.actor = call->caller.user_id,
                           .site_id = site->id,
                           .action = "redirect.created_requested",
                           .details = std::move(details)};
  // A broken unique key is answered as a conflict with this text; other failures stay database
  // errors.
  auto insert = web_rules::statement(insert_sql,
                                     pg::make_params(redirect_id, site->id, *source, body->target_url, body->kind),
                                     fmt::format("redirect for '{}' already exists", *source));
  object answer;
  answer["redirect_id"] = ids::to_string(redirect_id);
  co_return co_await web_rules::accept(state, std::move(change), std::move(source_free), std::move(insert),
                                       std::move(answer));
}

// ---- DELETE /sites/{id}/redirects/{rid} ----

asio::awaitable<http::Response> remove(const AppState& state, http::Request req) {
  auto call = co_await routes::frame(req, state, {.scope = write_scope, .path_id = "id", .path_at = "rid"});
  if (!call) co_return std::move(call).error();
  auto site = co_await owned_site(state, call->caller, call->id);
  if (!site) co_return std::move(site).error();
  const Uuid redirect_id = call->at;

  object details;
  details["site_id"] = ids::to_string(site->id);
  details["redirect_id"] = ids::to_string(redirect_id);
  // Runs before the delete, since the source name can be read only while the row exists. The query
  // also asks for the site, so a redirect of another site is not found, just like an unknown id.
  web_rules::Step find = [&](pg::Transaction& tx, object& audit) -> asio::awaitable<std::optional<http::Response>> {
    auto row = co_await tx.query_opt(find_sql, redirect_id, site->id);
    if (!row) co_return db_problem(row.error());
    if (!*row) co_return problem(ApiError::not_found());
    auto source = (*row)->get<std::string>(0);
    if (!source) co_return db_problem(source.error());
    // audit is the details object inside apply, not the local one moved into change below, so the
    // name reaches the audit row.
    audit["source_domain"] = *source;
    co_return std::nullopt;
  };
  web_rules::Change change{.actor = call->caller.user_id,
                           .site_id = site->id,
                           .action = "redirect.deleted_requested",
                           .details = std::move(details)};
  // This step does not look at the number of rows removed; find has already answered for a missing
  // row.
  auto erase = web_rules::statement(delete_sql, pg::make_params(redirect_id));
  co_return co_await web_rules::accept(state, std::move(change), std::move(find), std::move(erase));
}

}  // namespace

// The names in braces are those the handlers pass as path_id and path_at: renaming {rid} here
// means renaming it in remove too.
http::Router routes(AppState state) {
  http::Router r;
  r.get("/sites/{id}/redirects", bind(state, &list));
  r.post("/sites/{id}/redirects", bind(state, &create));
  r.delete_("/sites/{id}/redirects/{rid}", bind(state, &remove));
  return r;
}

}  // namespace halvenord::routes::user::sites::redirects
