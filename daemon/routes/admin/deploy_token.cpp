#include "daemon/routes/admin/deploy_token.hpp"

#include "daemon/ids.hpp"
#include "daemon/routes/admin/account_site.hpp"
#include "daemon/routes/deploy_tokens.hpp"

namespace halvenord::routes::admin::deploy_token {

namespace {

namespace asio = boost::asio;
namespace tokens = ::halvenord::routes::deploy_tokens;

constexpr std::string_view write_scope = "accounts.sites.write";

tokens::Audit audit_of(const AccountSiteCall& call, std::string action) {
  boost::json::object details;
  details["account_id"] = ids::to_string(call.account);
  return {.actor = call.caller.user_id, .action = std::move(action), .details = std::move(details)};
}

asio::awaitable<http::Response> mint(const AppState& state, http::Request req) {
  auto call = co_await account_site_call(req, state, write_scope);
  if (!call) co_return std::move(call).error();
  if (auto ok = co_await verify_site(state, call->site, call->account); !ok) co_return problem(std::move(ok).error());
  co_return co_await tokens::mint(state, call->site, audit_of(*call, "admin.site.deploy_token.mint"));
}

asio::awaitable<http::Response> revoke(const AppState& state, http::Request req) {
  auto call = co_await account_site_call(req, state, write_scope);
  if (!call) co_return std::move(call).error();
  if (auto ok = co_await verify_site(state, call->site, call->account); !ok) co_return problem(std::move(ok).error());
  co_return co_await tokens::revoke(state, call->site, audit_of(*call, "admin.site.deploy_token.revoke"));
}

}  // namespace

http::Router routes(AppState state) {
  http::Router r;
  r.post("/accounts/{aid}/sites/{id}/deploy-token", bind(state, &mint));
  r.delete_("/accounts/{aid}/sites/{id}/deploy-token", bind(state, &revoke));
  return r;
}

}  // namespace halvenord::routes::admin::deploy_token
