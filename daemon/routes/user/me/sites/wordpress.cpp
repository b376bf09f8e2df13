/*
 * Reports the WordPress state of a caller's site and requests an installation on it. Both handlers
 * get past frame and authz::owned_site before the shared function of the same name builds the
 * response; install has its body checked in between, so a refused body costs no site lookup.
 */
#include "daemon/routes/user/me/sites/wordpress.hpp"

#include "daemon/authz.hpp"
#include "daemon/routes/frame.hpp"
#include "daemon/routes/user/scopes.hpp"
#include "daemon/routes/wordpress.hpp"

namespace halvenord::routes::user::wordpress {

namespace {

namespace shared = ::halvenord::routes::wordpress;

asio::awaitable<http::Response> status(const AppState& state, http::Request req) {
  auto call = co_await frame(req, state, scopes::route_of(req, "id"));
  if (!call) co_return std::move(call).error();
  auto site = co_await authz::owned_site(*state.db, call->id, call->caller.user_id);
  if (!site) co_return problem(std::move(site).error());
  // Site id and account id both come from the row owned_site returned, so they belong together.
  co_return co_await shared::status(state, site->id, site->account_id);
}

asio::awaitable<http::Response> install(const AppState& state, http::Request req) {
  auto call = co_await frame<shared::InstallBody>(req, state, scopes::route_of(req, "id"));
  if (!call) co_return std::move(call).error();
  if (auto bad = shared::check(call->body)) co_return problem(std::move(*bad));
  auto site = co_await authz::owned_site(*state.db, call->id, call->caller.user_id);
  if (!site) co_return problem(std::move(site).error());
  // The body is moved out here, so nothing after this call may read call->body.
  co_return co_await shared::install(state, call->caller.user_id, site->id, site->account_id, std::move(call->body),
                                     "wordpress.install.enqueue", {});
}

}  // namespace

http::Router routes(AppState state) {
  http::Router r;
  r.get("/me/sites/{id}/wordpress", bind(state, &status));
  r.post("/me/sites/{id}/wordpress/install", bind(state, &install));
  return r;
}

}  // namespace halvenord::routes::user::wordpress
