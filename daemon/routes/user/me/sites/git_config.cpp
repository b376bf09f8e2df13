#include "daemon/routes/user/me/sites/git_config.hpp"

#include "daemon/routes/git_config.hpp"
#include "daemon/routes/user/extract.hpp"

namespace halvenord::routes::user::git_config {

namespace {

namespace asio = boost::asio;
namespace shared = ::halvenord::routes::git_config;

asio::awaitable<http::Response> patch(const AppState& state, http::Request req) {
  auto head = co_await detail::caller_and_site_id(req, state);
  if (!head) co_return std::move(head).error();
  auto body = co_await json_body<shared::PatchBody>(req);
  if (!body) co_return std::move(body).error();
  if (auto refused = require_scope(head->caller, "sites.write")) co_return std::move(*refused);
  if (auto bad = shared::check(*body)) co_return problem(std::move(*bad));
  auto site = co_await authz::owned_site(*state.db, head->site_id, head->caller.user_id);
  if (!site) co_return problem(std::move(site).error());
  co_return co_await shared::apply(state, head->caller.user_id, site->id, site->account_id, std::move(*body),
                                   "site.git_config.patch", {});
}

}  // namespace

http::Router routes(AppState state) {
  http::Router r;
  r.patch("/me/sites/{id}/git-config", bind(state, &patch));
  return r;
}

}  // namespace halvenord::routes::user::git_config
