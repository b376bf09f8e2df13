/*
 * Mints and revokes the deploy token of a site on an administrator's behalf. Both handlers check
 * that the site belongs to the account in the path, then leave the work to the shared
 * deploy_tokens code, together with the audit action and details to record.
 */
#include "daemon/routes/admin/deploy_token.hpp"

#include "daemon/ids.hpp"
#include "daemon/routes/admin/account_site.hpp"
#include "daemon/routes/deploy_tokens.hpp"
#include "daemon/routes/frame.hpp"

namespace halvenord::routes::admin::deploy_token {

namespace {

namespace tokens = ::halvenord::routes::deploy_tokens;

constexpr std::string_view write_scope = "accounts.sites.write";

// frame returns {aid} as call->id, the account, and {id} as call->at, the site.
constexpr Route site_route{.scope = write_scope, .path_id = "aid", .path_at = "id"};

tokens::Audit audit_of(const Call<>& call, std::string action) {
  boost::json::object details;
  // The shared code is given the site alone, so the account reaches the audit record through these
  // details.
  details["account_id"] = ids::to_string(call.id);
  return {.actor = call.caller.user_id, .action = std::move(action), .details = std::move(details)};
}

asio::awaitable<http::Response> mint(const AppState& state, http::Request req) {
  auto call = co_await frame(req, state, site_route);
  if (!call) co_return std::move(call).error();
  // This has to come first, because tokens::mint gets no account to check against. The site goes
  // before the account; both are ids, so swapping them would compile.
  if (auto ok = co_await owned_site(state, call->at, call->id); !ok) co_return problem(std::move(ok).error());
  co_return co_await tokens::mint(state, call->at, audit_of(*call, "admin.site.deploy_token.mint"));
}

asio::awaitable<http::Response> revoke(const AppState& state, http::Request req) {
  auto call = co_await frame(req, state, site_route);
  if (!call) co_return std::move(call).error();
  // The same check as in mint: a site outside the account is answered before any token is revoked.
  if (auto ok = co_await owned_site(state, call->at, call->id); !ok) co_return problem(std::move(ok).error());
  co_return co_await tokens::revoke(state, call->at, audit_of(*call, "admin.site.deploy_token.revoke"));
}

}  // namespace

http::Router routes(AppState state) {
  http::Router r;
  r.post("/accounts/{aid}/sites/{id}/deploy-token", bind(state, &mint));
  r.delete_("/accounts/{aid}/sites/{id}/deploy-token", bind(state, &revoke));
  return r;
}

}  // namespace halvenord::routes::admin::deploy_token
