#pragma once
// What handlers of the user tree (/api/user/v1) take beyond the frame (daemon/routes/frame.hpp):
// the caller's site named by the path's {id}, taken right after the frame (owned_site below).
//
// site_call and site_call_at take the frame and the site in one step (the same checks in the
// same order); the routes below /sites/{id} open with the frame and owned_site instead.
#include "daemon/app_state.hpp"
#include "daemon/authz.hpp"
#include "daemon/routes/extract.hpp"
#include "http/request.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/uuid/uuid.hpp>

#include <string_view>

namespace halvenord::routes::user {

using routes::authenticate;
using routes::bind;
using routes::HandlerFn;
using routes::json;
using routes::json_body;
using routes::path_i32;
using routes::path_uuid;
using routes::problem;
using routes::require_scope;
using routes::Taken;

namespace detail {
// The caller and the site id of the path (the first two steps of site_call).
struct CallerAndSiteId {
  auth::AuthUser caller;
  boost::uuids::uuid site_id{};
};
boost::asio::awaitable<Taken<CallerAndSiteId>> caller_and_site_id(const http::Request& req, const AppState& state);
// The scope, then the site if it is the caller's (the last two steps).
boost::asio::awaitable<Taken<authz::OwnedSite>> scoped_site(AppState state, auth::AuthUser caller,
                                                            boost::uuids::uuid site_id, std::string_view scope);
}  // namespace detail

// The site `site_id` if it is the caller's (NotFound for another's, or none), taken right after
// the frame (daemon/routes/frame.hpp):
//
//   auto call = co_await routes::frame<CreateRedirectBody>(req, state, {.scope = "sites.write", .path_id = "id"});
//   if (!call) co_return std::move(call).error();
//   auto site = co_await user::owned_site(state, call->caller, call->id);
//   if (!site) co_return std::move(site).error();
boost::asio::awaitable<Taken<authz::OwnedSite>> owned_site(const AppState& state, const auth::AuthUser& caller,
                                                           boost::uuids::uuid site_id);

// A request to one of the caller's sites: the caller, the site named by the path's {id}, and
// the body (when the route reads one).
struct SiteCall {
  auth::AuthUser caller;
  authz::OwnedSite site;
};
template <class T>
struct SiteCallWith : SiteCall {
  T body;
};

// Caller, {id}, scope, ownership (NotFound for a site that is not the caller's). `req` and
// `state` must outlive the awaited call (await it at once); `scope` is a constant.
boost::asio::awaitable<Taken<SiteCall>> site_call(const http::Request& req, const AppState& state,
                                                  std::string_view scope);

// A request to one of the caller's sites that names a second path parameter (a rule's id or
// code), parsed by path_uuid or path_i32.
template <class P>
struct SiteCallAt : SiteCall {
  P at;
};

// Caller, {id}, the path parameter `name`, scope, ownership.
template <class P>
boost::asio::awaitable<Taken<SiteCallAt<P>>> site_call_at(const http::Request& req, const AppState& state,
                                                          std::string_view scope,
                                                          Taken<P> (*parse)(const http::Request&, std::string_view),
                                                          std::string_view name) {
  auto head = co_await detail::caller_and_site_id(req, state);
  if (!head) co_return std::unexpected(std::move(head).error());
  auto at = parse(req, name);
  if (!at) co_return std::unexpected(std::move(at).error());
  auto site = co_await detail::scoped_site(state, head->caller, head->site_id, scope);
  if (!site) co_return std::unexpected(std::move(site).error());
  co_return SiteCallAt<P>{{std::move(head->caller), std::move(*site)}, std::move(*at)};
}

// Caller, {id}, the JSON body as T, scope, ownership.
template <class T>
boost::asio::awaitable<Taken<SiteCallWith<T>>> site_call(const http::Request& req, const AppState& state,
                                                         std::string_view scope) {
  auto head = co_await detail::caller_and_site_id(req, state);
  if (!head) co_return std::unexpected(std::move(head).error());
  auto body = co_await json_body<T>(req);
  if (!body) co_return std::unexpected(std::move(body).error());
  auto site = co_await detail::scoped_site(state, head->caller, head->site_id, scope);
  if (!site) co_return std::unexpected(std::move(site).error());
  co_return SiteCallWith<T>{{std::move(head->caller), std::move(*site)}, std::move(*body)};
}

}  // namespace halvenord::routes::user
