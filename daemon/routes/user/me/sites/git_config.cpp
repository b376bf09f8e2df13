/*
 * Applies a caller's change of Git settings to a site they own. patch takes the parsed body from
 * frame, checks it, resolves the site for the caller and passes both to the shared apply, whose
 * response is returned as it is.
 */
#include "daemon/routes/user/me/sites/git_config.hpp"

#include "daemon/routes/git_config.hpp"
#include "daemon/authz.hpp"
#include "daemon/routes/frame.hpp"
#include "daemon/routes/user/scopes.hpp"

namespace halvenord::routes::user::git_config {

namespace {

namespace shared = ::halvenord::routes::git_config;

asio::awaitable<http::Response> patch(const AppState& state, http::Request req) {
  auto call = co_await frame<shared::PatchBody>(req, state, scopes::route_of(req, "id"));
  if (!call) co_return std::move(call).error();
  // An empty result means the body passed. The body is still whole here; the apply call moves it
  // away.
  if (auto bad = shared::check(call->body)) co_return problem(std::move(*bad));
  auto site = co_await authz::owned_site(*state.db, call->id, call->caller.user_id);
  if (!site) co_return problem(std::move(site).error());
  co_return co_await shared::apply(state, call->caller.user_id, site->id, site->account_id, std::move(call->body),
                                   "site.git_config.patch", {});
}

}  // namespace

http::Router routes(AppState state) {
  http::Router r;
  r.patch("/me/sites/{id}/git-config", bind(state, &patch));
  return r;
}

}  // namespace halvenord::routes::user::git_config
