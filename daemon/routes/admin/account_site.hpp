#pragma once
// What the administrator's handlers of one site of a hosting account take from the request,
// /api/admin/v1/accounts/{aid}/sites/{id}/...: the caller, the account id `aid`, the site id
// `id`, the JSON body when the route reads one, then the route's scope; and the test that the
// site belongs to the account.
//
//   auto call = co_await admin::account_site_call<PatchBody>(req, state, "accounts.sites.write");
//   if (!call) co_return std::move(call).error();
//   // call->caller, call->account, call->site, call->body
#include "daemon/routes/extract.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/uuid/uuid.hpp>

#include <string_view>

namespace halvenord::routes::admin {

struct AccountSiteCall {
  auth::AuthUser caller;
  boost::uuids::uuid account{};
  boost::uuids::uuid site{};
};
template <class T>
struct AccountSiteCallWith : AccountSiteCall {
  T body;
};

namespace detail {
// The caller, then `aid` and `id`.
boost::asio::awaitable<Taken<AccountSiteCall>> caller_account_site(const http::Request& req, const AppState& state);
}  // namespace detail

// Caller, aid, id, scope. `req` and `state` must outlive the awaited call (await it at once).
boost::asio::awaitable<Taken<AccountSiteCall>> account_site_call(const http::Request& req, const AppState& state,
                                                                 std::string_view scope);

// Caller, aid, id, the JSON body as T, scope.
template <class T>
boost::asio::awaitable<Taken<AccountSiteCallWith<T>>> account_site_call(const http::Request& req,
                                                                        const AppState& state,
                                                                        std::string_view scope) {
  auto head = co_await detail::caller_account_site(req, state);
  if (!head) co_return std::unexpected(std::move(head).error());
  auto body = co_await json_body<T>(req);
  if (!body) co_return std::unexpected(std::move(body).error());
  if (auto refused = require_scope(head->caller, scope)) co_return std::unexpected(std::move(*refused));
  co_return AccountSiteCallWith<T>{std::move(*head), std::move(*body)};
}

// Nothing when the account holds the site; NotFound when it does not (or either is missing),
// Db "verify site: {}" when the query fails.
boost::asio::awaitable<hv::Result<void, ApiError>> verify_site(const AppState& state, boost::uuids::uuid site,
                                                               boost::uuids::uuid account);

}  // namespace halvenord::routes::admin
