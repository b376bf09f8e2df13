#pragma once
// What every handler of the user tree (/api/user/v1) takes from its request, in this order:
// the authenticated caller, the path parameters, the JSON body. The first that fails is the
// answer and nothing after it is read:
//
//   auto caller = co_await user::authenticate(req, state);
//   if (!caller) co_return std::move(caller).error();
//   auto site_id = user::path_uuid(req, "id");
//   if (!site_id) co_return std::move(site_id).error();
//   auto body = co_await user::json_body<CreateRedirectBody>(req);
//   if (!body) co_return std::move(body).error();
//   if (auto refused = user::require_scope(*caller, "sites.write")) co_return std::move(*refused);
//   ... ownership (authz::owned_site), then the handler's own rules
//
// The routes below /sites/{id} take all of it in one step, the body included or not:
//
//   auto call = co_await user::site_call<CreateRedirectBody>(req, state, "sites.write");
//   if (!call) co_return std::move(call).error();
//   // call->caller, call->site (authz::OwnedSite), call->body
//   auto call = co_await user::site_call(req, state, "sites.read");   // no body
//   auto call = co_await user::site_call_at(req, state, "sites.write", &user::path_uuid, "rid");
//   // call->at: the second path parameter
//
// The caller's refusal is a problem document (Unauthenticated, 401). Path and body refusals
// are plain text, not problem documents:
//   400 "Invalid URL: {}"  a path parameter that does not parse ("UUID parsing failed: ...";
//                          "Cannot parse `{}` to a `i32`" for a signed 32-bit integer)
//   415 "Expected request with `Content-Type: application/json`"
//   413 "Failed to buffer the request body: length limit exceeded"
//   400 "Failed to buffer the request body: {}"   the body could not be read
//   503 "Busy! Retry after {}s" (and retry-after)  the servers hold all the body bytes they may
//   400 "Failed to parse the request body as JSON: {}"   not JSON (the decoder's text)
//   422 "Failed to deserialize the JSON body into the target type: {}"   JSON of the wrong
//        shape: a missing ("missing field `x`") or repeated ("duplicate field `x`") member, a
//        wrong type or an integer out of range; the decoder names the type as "struct Name"
//        (hv::json::Traits<T>::name). Members the type does not declare are ignored.
#include "common/json.hpp"
#include "common/result.hpp"
#include "daemon/app_state.hpp"
#include "daemon/authz.hpp"
#include "daemon/error.hpp"
#include "daemon/routes/principal.hpp"
#include "http/body.hpp"
#include "http/handler.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/uuid/uuid.hpp>

#include <cstdint>
#include <optional>
#include <string_view>

namespace halvenord::routes::user {

// A handler of the tree, bound to the application state for the router.
using HandlerFn = boost::asio::awaitable<http::Response> (*)(AppState state, http::Request req);
inline http::Handler bind(AppState state, HandlerFn fn) {
  return [state = std::move(state), fn](http::Request req) { return fn(state, std::move(req)); };
}

// A value taken from the request, or the answer that ends it.
template <class T>
using Taken = hv::Result<T, http::Response>;

// The caller, or the problem answer of the authenticator.
boost::asio::awaitable<Taken<auth::AuthUser>> authenticate(const http::Request& req, const AppState& state);

// The path parameter `name` as a UUID / a signed 32-bit decimal integer.
Taken<boost::uuids::uuid> path_uuid(const http::Request& req, std::string_view name);
Taken<std::int32_t> path_i32(const http::Request& req, std::string_view name);

// The problem answer ScopeDenied when the caller may not use `scope` (a session may use all).
std::optional<http::Response> require_scope(const auth::AuthUser& caller, std::string_view scope);

// The answer of an ApiError (a problem document).
http::Response problem(ApiError error);
// A JSON answer of the object (members in byte order of their names).
http::Response json(int status, const boost::json::object& body);

namespace detail {
// 415 without a JSON content type (the body is then not read).
http::Response not_json();
// The answer to a body that could not be read: 413 over the limit, 400 when the client broke
// off or was too slow, 503 with retry-after when the server holds all the body bytes it may.
http::Response body_refusal(const http::BodyError& e);
// The answer to a body that does not decode (400 for malformed JSON, 422 otherwise).
http::Response decode_refusal(const hv::json::DecodeError& e);

// The body is taken from the request, so its text goes (with its share of the servers' body
// budget) as soon as it is decoded. A string holding U+0000, which PostgreSQL cannot store, is
// refused as a shape error.
template <class T>
boost::asio::awaitable<Taken<T>> decode(bool json_type,
                                        boost::asio::awaitable<hv::Result<http::OwnedBody, http::BodyError>> taking) {
  if (!json_type) co_return std::unexpected(not_json());
  auto body = co_await std::move(taking);
  if (!body) co_return std::unexpected(body_refusal(body.error()));
  auto value = hv::json::from_str<T>(body->text, hv::json::ReadOptions{.refuse_nul = true});
  if (!value) co_return std::unexpected(decode_refusal(value.error()));
  co_return std::move(*value);
}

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

// The JSON body decoded as T. Not a coroutine: the awaitable holds no reference to `req`
// beyond the reading, which the caller awaits at once.
template <class T>
boost::asio::awaitable<Taken<T>> json_body(const http::Request& req) {
  return detail::decode<T>(req.has_json_content_type(), req.take_body());
}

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
