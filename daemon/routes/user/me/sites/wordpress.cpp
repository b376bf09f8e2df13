#include "daemon/routes/user/me/sites/wordpress.hpp"

#include "daemon/routes/user/extract.hpp"
#include "daemon/routes/wordpress.hpp"

namespace halvenord::routes::user::wordpress {

namespace {

namespace asio = boost::asio;
namespace shared = ::halvenord::routes::wordpress;

asio::awaitable<http::Response> status(const AppState& state, http::Request req) {
  auto call = co_await site_call(req, state, "sites.read");
  if (!call) co_return std::move(call).error();
  co_return co_await shared::status(state, call->site.id, call->site.account_id);
}

asio::awaitable<http::Response> install(const AppState& state, http::Request req) {
  auto head = co_await detail::caller_and_site_id(req, state);
  if (!head) co_return std::move(head).error();
  auto body = co_await json_body<shared::InstallBody>(req);
  if (!body) co_return std::move(body).error();
  if (auto refused = require_scope(head->caller, "sites.write")) co_return std::move(*refused);
  if (auto bad = shared::check(*body)) co_return problem(std::move(*bad));
  auto site = co_await authz::owned_site(*state.db, head->site_id, head->caller.user_id);
  if (!site) co_return problem(std::move(site).error());
  co_return co_await shared::install(state, head->caller.user_id, site->id, site->account_id, std::move(*body),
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
