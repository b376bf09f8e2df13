#include "daemon/routes/admin/wordpress.hpp"

#include "daemon/ids.hpp"
#include "daemon/routes/admin/account_site.hpp"
#include "daemon/routes/wordpress.hpp"

namespace halvenord::routes::admin::wordpress {

namespace {

namespace asio = boost::asio;
namespace shared = ::halvenord::routes::wordpress;

boost::json::object account_details(const AccountSiteCall& call) {
  boost::json::object details;
  details["account_id"] = ids::to_string(call.account);
  return details;
}

asio::awaitable<http::Response> status(const AppState& state, http::Request req) {
  auto call = co_await account_site_call(req, state, "accounts.sites.read");
  if (!call) co_return std::move(call).error();
  co_return co_await shared::status(state, call->site, call->account,
                                    shared::ReadAudit{.actor = call->caller.user_id,
                                                      .action = "admin.wordpress.status.read",
                                                      .details = account_details(*call)});
}

asio::awaitable<http::Response> install(const AppState& state, http::Request req) {
  auto call = co_await account_site_call<shared::InstallBody>(req, state, "accounts.sites.write");
  if (!call) co_return std::move(call).error();
  if (auto bad = shared::check(call->body, shared::PasswordLength::Bytes)) co_return problem(std::move(*bad));
  auto details = account_details(*call);
  co_return co_await shared::install(state, call->caller.user_id, call->site, call->account, std::move(call->body),
                                     "admin.wordpress.install.enqueue", std::move(details));
}

}  // namespace

http::Router routes(AppState state) {
  http::Router r;
  r.get("/accounts/{aid}/sites/{id}/wordpress", bind(state, &status));
  r.post("/accounts/{aid}/sites/{id}/wordpress/install", bind(state, &install));
  return r;
}

}  // namespace halvenord::routes::admin::wordpress
