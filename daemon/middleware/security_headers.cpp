/*
 * Lets the inner handler finish and then sets the fixed headers on whatever answer comes back,
 * refusals by inner layers included.
 */
#include "daemon/middleware/security_headers.hpp"

namespace halvenord::middleware {

boost::asio::awaitable<http::Response> security_headers(http::Request req, const http::Handler& next) {
  http::Response res = co_await next(std::move(req));
  auto& h = res.headers();
  h.set("X-Frame-Options", "DENY");
  h.set("X-Content-Type-Options", "nosniff");
  h.set("Referrer-Policy", "strict-origin-when-cross-origin");
  h.set("Permissions-Policy", "");
  // Browsers enforce every policy they receive, so adding this one beside a page's own would block
  // what that page allows.
  if (!h.contains("content-security-policy")) {
    h.add("content-security-policy", "default-src 'none'; frame-ancestors 'none'");
  }
  co_return res;
}

http::Layer security_headers_layer() {
  return [](http::Handler next) -> http::Handler {
    return [next = std::move(next)](http::Request req) { return security_headers(std::move(req), next); };
  };
}

}  // namespace halvenord::middleware
