/*
 * Answers an administrator's PATCH of one site's Git settings by reading the request into the
 * shared body, running the shared check on it and handing it to the shared apply step with an
 * audit action and details of its own.
 */
#include "daemon/routes/admin/git_config.hpp"

#include "daemon/ids.hpp"
#include "daemon/routes/frame.hpp"
#include "daemon/routes/git_config.hpp"

namespace halvenord::routes::admin::git_config {

namespace {

namespace shared = ::halvenord::routes::git_config;

asio::awaitable<http::Response> patch(const AppState& state, http::Request req) {
  // The path's names cross over here: call->id holds the account from {aid}, and call->at holds
  // the site from {id}.
  auto call = co_await frame<shared::PatchBody>(req, state,
                                                {.scope = "accounts.sites.write", .path_id = "aid", .path_at = "id"});
  if (!call) co_return std::move(call).error();
  if (auto bad = shared::check(call->body)) co_return problem(std::move(*bad));
  boost::json::object details;
  details["account_id"] = ids::to_string(call->id);
  co_return co_await shared::apply(state, call->caller.user_id, call->at, call->id, std::move(call->body),
                                   "admin.site.git_config.patch", std::move(details));
}

}  // namespace

http::Router routes(AppState state) {
  http::Router r;
  r.patch("/accounts/{aid}/sites/{id}/git-config", bind(state, &patch));
  return r;
}

}  // namespace halvenord::routes::admin::git_config
