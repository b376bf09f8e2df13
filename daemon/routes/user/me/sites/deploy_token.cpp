#include "daemon/routes/user/me/sites/deploy_token.hpp"

#include "daemon/routes/deploy_tokens.hpp"
#include "daemon/routes/user/extract.hpp"

namespace halvenord::routes::user::deploy_token {

namespace {

namespace asio = boost::asio;
namespace tokens = ::halvenord::routes::deploy_tokens;

asio::awaitable<http::Response> mint(const AppState& state, http::Request req) {
  auto call = co_await site_call(req, state, "sites.write");
  if (!call) co_return std::move(call).error();
  co_return co_await tokens::mint(state, call->site.id,
                                  {.actor = call->caller.user_id, .action = "site.deploy_token.mint", .details = {}});
}

asio::awaitable<http::Response> get(const AppState& state, http::Request req) {
  auto call = co_await site_call(req, state, "sites.read");
  if (!call) co_return std::move(call).error();
  co_return co_await tokens::show(state, call->site.id);
}

asio::awaitable<http::Response> revoke(const AppState& state, http::Request req) {
  auto call = co_await site_call(req, state, "sites.write");
  if (!call) co_return std::move(call).error();
  co_return co_await tokens::revoke(state, call->site.id,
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
