/*
 * Draws a random token and hands it out in a Set-Cookie header on an empty 204; a failed draw
 * returns a problem answer before that response is built.
 */
#include "daemon/routes/public/csrf.hpp"

#include "auth/token.hpp"
#include "daemon/middleware/problem.hpp"

#include <fmt/format.h>

namespace halvenord::routes::public_::csrf {

boost::asio::awaitable<http::Response> csrf(http::Request) {
  auto token = ::auth::random_token();
  if (!token) co_return middleware::problem_response(ApiError::internal(::auth::to_string(token.error())));
  http::Response res(204);
  res.headers().add("set-cookie", fmt::format("hv_csrf={}; Secure; SameSite=Strict; Path=/; Max-Age=3600", *token));
  co_return res;
}

}  // namespace halvenord::routes::public_::csrf
