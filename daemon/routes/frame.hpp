#pragma once
// The frame of the administrative and profile handlers: one step takes, in this order, the
// authenticated caller, the path id (when the route has one), the JSON body (when it reads
// one), and then tests the route's scope, so that a caller without credentials is told 401
// whatever its path and body, and a token without the scope that sends a malformed body is
// told about the body, not about the scope:
//
//   auto call = co_await routes::frame<PatchPackageBody>(req, state, {.scope = "packages.write", .path_id = "id"});
//   if (!call) co_return std::move(call).error();
//   // call->caller, call->id, call->body
//   auto call = co_await routes::frame(req, state, {.scope = "users.read"});   // no id, no body
//
// Refusals and their texts are those of the extraction (daemon/routes/extract.hpp); the scope
// refusal is ScopeDenied naming the scope. Profile routes give no scope and skip the test.
// After its work a handler appends its audit row (routes::audit, "audit: {}") and then
// enqueues its job (routes::enqueue_failed, "enqueue: {}"), daemon/routes/actions.hpp.
#include "daemon/auth/authenticate_with.hpp"
#include "daemon/routes/actions.hpp"
#include "daemon/routes/extract.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/uuid/uuid.hpp>

#include <string_view>
#include <utility>

namespace halvenord::routes {

// What a route asks of the frame: its scope (empty: none), the name of its UUID path
// parameter (empty: none), and whether only a session may call it. The profile changes that
// could hand the account to whoever holds a token (password, e-mail, second factors,
// passkeys, tokens, sessions, SSH keys) are session-only: an API-token caller is refused as
// unauthenticated, before the path and the body are read.
struct Route {
  std::string_view scope = {};
  std::string_view path_id = {};
  bool session_only = false;
};

struct Framed {
  auth::AuthUser caller;
  boost::uuids::uuid id{};  // the path id, when the route has one
};
template <class T>
struct FramedWith : Framed {
  T body;
};

namespace extraction {
// The caller, then the path id.
boost::asio::awaitable<Taken<Framed>> caller_and_id(const http::Request& req, const AppState& state, Route route);
}  // namespace extraction

// Caller, path id, scope. `req` and `state` must outlive the awaited call (await it at once).
boost::asio::awaitable<Taken<Framed>> frame(const http::Request& req, const AppState& state, Route route);

// Caller, path id, the JSON body as T, scope.
template <class T>
boost::asio::awaitable<Taken<FramedWith<T>>> frame(const http::Request& req, const AppState& state, Route route) {
  auto head = co_await extraction::caller_and_id(req, state, route);
  if (!head) co_return std::unexpected(std::move(head).error());
  auto body = co_await json_body<T>(req);
  if (!body) co_return std::unexpected(std::move(body).error());
  if (!route.scope.empty()) {
    if (auto refused = require_scope(head->caller, route.scope)) co_return std::unexpected(std::move(*refused));
  }
  co_return FramedWith<T>{std::move(*head), std::move(*body)};
}

// A read answered by the authenticating statement itself (the caller's lookup widened by the
// route, daemon/auth/authenticate_with.hpp), so that the request costs one statement:
//
//   if (routes::reads_with_caller(req)) {
//     auto call = co_await routes::frame_reading(req, state, {.scope = "audit.read"}, {{session}, {token}, params});
//     if (!call) co_return std::move(call).error();
//     // call->caller, call->row (and call->row.rows())
//   }
//
// Possible only while the front authenticates with authenticate and no layer authenticated
// the request already (reads_with_caller); otherwise the handler takes the frame and reads
// in a statement of its own. The refusals are the frame's, in its order (no path id, no body).
bool reads_with_caller(const http::Request& req);
boost::asio::awaitable<Taken<auth::Authenticated>> frame_reading(const http::Request& req, const AppState& state,
                                                                  Route route, auth::CallerLookups lookups);

}  // namespace halvenord::routes
