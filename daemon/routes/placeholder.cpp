#include "daemon/routes/placeholder.hpp"

#include "daemon/middleware/problem.hpp"
#include "daemon/routes/principal.hpp"

namespace halvenord::routes {

namespace {

boost::asio::awaitable<http::Response> not_implemented(AppState state, http::Request req) {
  auto caller = co_await auth::authenticate_request(req, state);
  if (!caller) co_return middleware::problem_response(std::move(caller).error());
  co_return middleware::problem_response(ApiError::not_implemented());
}

}  // namespace

http::Handler placeholder(AppState state) {
  return [state = std::move(state)](http::Request req) { return not_implemented(state, std::move(req)); };
}

}  // namespace halvenord::routes
