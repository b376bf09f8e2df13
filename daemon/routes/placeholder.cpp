#include "daemon/routes/placeholder.hpp"

#include "daemon/middleware/problem.hpp"
#include "daemon/routes/principal.hpp"
#include "daemon/routes/user/scopes.hpp"

namespace halvenord::routes {

namespace {

boost::asio::awaitable<http::Response> not_implemented(const AppState& state, http::Request req) {
  auto caller = co_await auth::authenticate_request(req, state);
  if (!caller) co_return middleware::problem_response(std::move(caller).error());
  // What the route's entry in the scope table asks of a token, as its handler will ask it.
  const Route route = user::scopes::route_of(req);
  if (route.session_only && !caller->is_session()) co_return middleware::problem_response(ApiError::unauthenticated());
  if (!route.scope.empty()) {
    if (auto refused = caller->require_scope(route.scope)) co_return middleware::problem_response(std::move(*refused));
  }
  co_return middleware::problem_response(ApiError::not_implemented());
}

}  // namespace

http::Handler placeholder(AppState state) {
  return [state = std::move(state)](http::Request req) { return not_implemented(state, std::move(req)); };
}

}  // namespace halvenord::routes
