/*
 * Puts the shared deploy-token functions behind the caller's ownership of the site. The three
 * handlers take the same steps: frame yields the caller and the site id, authz::owned_site looks
 * the site up for that caller, and the tokens function produces the response. The first step to
 * fail ends the request with its own error.
 */
#include "daemon/routes/user/me/sites/deploy_token.hpp"

#include "daemon/routes/deploy_tokens.hpp"
#include "daemon/authz.hpp"
#include "daemon/routes/frame.hpp"
#include "daemon/routes/user/scopes.hpp"

namespace halvenord::routes::user::deploy_token {

namespace {

namespace tokens = ::halvenord::routes::deploy_tokens;

asio::awaitable<http::Response> mint(const AppState& state, http::Request req) {
  auto call = co_await frame(req, state, scopes::route_of(req, "id"));
  if (!call) co_return std::move(call).error();
  auto site = co_await authz::owned_site(*state.db, call->id, call->caller.user_id);
  if (!site) co_return problem(std::move(site).error());
  // Works on the id of the site just looked up. The caller goes along as actor with an action
  // name, as in revoke; show takes neither.
  co_return co_await tokens::mint(state, site->id,
                                  {.actor = call->caller.user_id, .action = "site.deploy_token.mint", .details = {}});
}

asio::awaitable<http::Response> get(const AppState& state, http::Request req) {
  auto call = co_await frame(req, state, scopes::route_of(req, "id"));
  if (!call) co_return std::move(call).error();
  // tokens::show is given no caller, so ownership has to be settled before it is reached.
  auto site = co_await authz::owned_site(*state.db, call->id, call->caller.user_id);
  if (!site) co_return problem(std::move(site).error());
  co_return co_await tokens::show(state, site->id);
}

asio::awaitable<http::Response> revoke(const AppState& state, http::Request req) {
  auto call = co_await frame(req, state, scopes::route_of(req, "id"));
  if (!call) co_return std::move(call).error();
  auto site = co_await authz::owned_site(*state.db, call->id, call->caller.user_id);
  if (!site) co_return problem(std::move(site).error());
  co_return co_await tokens::revoke(state, site->id,
                                    {.actor = call->caller.user_id, .action = "site.deploy_token.revoke", .details = {}});
}

}  // namespace

http::Router routes(AppState state) {
  http::Router r;
  r.post("/me/sites/{id}/deploy-token", bind(state, &mint));
  r.get("/me/sites/{id}/deploy-token", bind(state, &get));
  r.delete_("/me/sites/{id}/deploy-token", bind(state, &revoke));
  return r;
}

}  // namespace halvenord::routes::user::deploy_token
