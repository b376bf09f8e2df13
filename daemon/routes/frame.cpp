/*
 * Does the type-independent part of opening a route, which the frame template and the handlers
 * share. caller_and_id authenticates and parses the path id before frame goes on to query, body
 * and scope. A route that can fold its own read into the authenticating statement asks
 * reads_with_caller first and then awaits frame_reading in place of frame.
 */
#include "daemon/routes/frame.hpp"

#include "daemon/auth/authenticate.hpp"

namespace halvenord::routes {

namespace extraction {

boost::asio::awaitable<Taken<Call<>>> caller_and_id(const http::Request& req, const AppState& state, Route route) {
  auto caller = co_await authenticate(req, state);
  if (!caller) co_return std::unexpected(std::move(caller).error());
  if (route.session_only && !caller->is_session()) co_return std::unexpected(problem(ApiError::unauthenticated()));
  Call<> head{std::move(*caller)};
  if (!route.path_id.empty()) {
    auto id = path_uuid(req, route.path_id);
    if (!id) co_return std::unexpected(std::move(id).error());
    head.id = *id;
  }
  co_return head;
}

}  // namespace extraction

template boost::asio::awaitable<Taken<Call<>>> frame<>(const http::Request&, const AppState&, Route);

bool reads_with_caller(const http::Request& req) {
  // frame_reading calls authenticate_with directly, so a replaced hook or a caller already stored
  // on the request would be bypassed; either one makes this false.
  return auth::authenticate_hook() == &auth::authenticate && req.extensions().get<auth::AuthUser>() == nullptr;
}

boost::asio::awaitable<Taken<auth::Authenticated>> frame_reading(const http::Request& req, const AppState& state,
                                                                  Route route, auth::CallerLookups lookups) {
  auto found = co_await auth::authenticate_with(req, state, std::move(lookups));
  if (!found) co_return std::unexpected(problem(std::move(found).error()));
  if (route.session_only && !found->caller.is_session()) co_return std::unexpected(problem(ApiError::unauthenticated()));
  if (!route.scope.empty()) {
    if (auto refused = require_scope(found->caller, route.scope)) co_return std::unexpected(std::move(*refused));
  }
  co_return std::move(*found);
}

}  // namespace halvenord::routes
