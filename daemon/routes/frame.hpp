#pragma once
// The one way a handler of the API trees opens. A route declares what it takes and the frame
// returns it typed, in this order: the authenticated caller (an API token refused on a
// session-only route), the path parameters, the query, the JSON body, and then the route's
// scope. The first that fails is the answer and nothing after it is read, so a caller without
// credentials is told 401 whatever its path and body, and a token without the scope that sends
// a malformed body is told about the body, not about the scope. A handler reads:
//
//   asio::awaitable<http::Response> patch(const AppState& state, http::Request req) {
//     auto call = co_await routes::frame<PatchPackageBody>(req, state, {.scope = "packages.write", .path_id = "id"});
//     if (!call) co_return std::move(call).error();
//     // call->caller, call->id, call->body; then: the caller's object (authz::owned_*, 404 for
//     // another's), the route's rule checks (first refusal answers), one transaction with the
//     // rows and its audit row (routes::commit_audited with routes::audit_entry), or one helper
//     // call (routes::call_expect, daemon/routes/host_helper.hpp); a failed statement answers
//     // routes::db_problem; rows read for an answer come as described structs
//     // (routes::query_all / query_opt, daemon/routes/rows.hpp).
//     co_return routes::answer(200, Answer{...});   // a described struct: the order is the type's
//   }
//
// The other forms: `frame(req, state, {.scope = "users.read"})` (no id, no body);
// `frame<NoBody, LogQuery>(...)` with a query type (a static `from_request(const http::Request&)`
// returning Taken<LogQuery>); `frame<NoBody, NoQuery, std::int32_t>(..., {.path_id = "id",
// .path_at = "code"})` with a second path parameter (a UUID by default; std::int32_t or
// std::int64_t for numbers). Refusals and their texts are those of the extraction
// (daemon/routes/extract.hpp); the scope refusal is ScopeDenied naming the scope. Profile routes
// give no scope and skip the test.
#include "daemon/auth/authenticate_with.hpp"
#include "daemon/routes/actions.hpp"
#include "daemon/routes/extract.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/uuid/uuid.hpp>

#include <cstdint>
#include <string_view>
#include <type_traits>
#include <utility>

namespace helper_client {}

namespace halvenord::routes {

// The names every handler file uses.
namespace asio = boost::asio;
namespace hc = helper_client;
using Uuid = boost::uuids::uuid;

// What a route asks of the frame: its scope (empty: none), the names of its path parameters
// (empty: none), and whether only a session may call it. The profile changes that could hand
// the account to whoever holds a token (password, e-mail, second factors, passkeys, tokens,
// sessions, SSH keys) are session-only: an API-token caller is refused as unauthenticated,
// before the path and the body are read.
struct Route {
  std::string_view scope = {};
  std::string_view path_id = {};  // a UUID
  std::string_view path_at = {};  // the second parameter, of the call's type At
  bool session_only = false;
};

// A route that reads no body / no query.
struct NoBody {};
struct NoQuery {};

// What the frame took.
template <class Body = NoBody, class Query = NoQuery, class At = boost::uuids::uuid>
struct Call {
  auth::AuthUser caller;
  boost::uuids::uuid id{};  // the path id, when the route has one
  At at{};                  // the second path parameter, when the route has one
  Query query{};
  Body body{};
};

namespace extraction {
// The caller, then the path id.
boost::asio::awaitable<Taken<Call<>>> caller_and_id(const http::Request& req, const AppState& state, Route route);

template <class At>
Taken<At> path_at(const http::Request& req, std::string_view name) {
  if constexpr (std::is_same_v<At, boost::uuids::uuid>) {
    return path_uuid(req, name);
  } else if constexpr (std::is_same_v<At, std::int32_t>) {
    return path_i32(req, name);
  } else {
    static_assert(std::is_same_v<At, std::int64_t>, "a path parameter is a UUID or a signed integer");
    return path_i64(req, name);
  }
}
}  // namespace extraction

// Caller, path parameters, query, body, scope. `req` and `state` must outlive the awaited call
// (await it at once).
template <class Body = NoBody, class Query = NoQuery, class At = boost::uuids::uuid>
boost::asio::awaitable<Taken<Call<Body, Query, At>>> frame(const http::Request& req, const AppState& state,
                                                           Route route) {
  auto head = co_await extraction::caller_and_id(req, state, route);
  if (!head) co_return std::unexpected(std::move(head).error());
  Call<Body, Query, At> call{std::move(head->caller), head->id};
  if (!route.path_at.empty()) {
    auto at = extraction::path_at<At>(req, route.path_at);
    if (!at) co_return std::unexpected(std::move(at).error());
    call.at = std::move(*at);
  }
  if constexpr (!std::is_same_v<Query, NoQuery>) {
    auto query = Query::from_request(req);
    if (!query) co_return std::unexpected(std::move(query).error());
    call.query = std::move(*query);
  }
  if constexpr (!std::is_same_v<Body, NoBody>) {
    auto body = co_await json_body<Body>(req);
    if (!body) co_return std::unexpected(std::move(body).error());
    call.body = std::move(*body);
  }
  if (!route.scope.empty()) {
    if (auto refused = require_scope(call.caller, route.scope)) co_return std::unexpected(std::move(*refused));
  }
  co_return call;
}

// The frame of routes with no body, query or second parameter is compiled once.
extern template boost::asio::awaitable<Taken<Call<>>> frame<>(const http::Request&, const AppState&, Route);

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
