#pragma once
// The security-headers layer: stamps fixed headers on every answer, in this order:
//   X-Frame-Options: DENY
//   X-Content-Type-Options: nosniff
//   Referrer-Policy: strict-origin-when-cross-origin
//   Permissions-Policy: (present, empty)
//   content-security-policy: default-src 'none'; frame-ancestors 'none'
// The first four replace what an inner layer or the handler set; the policy is added only
// when the answer carries none (the setup page sends its own).
#include "http/handler.hpp"

namespace halvenord::middleware {

boost::asio::awaitable<http::Response> security_headers(http::Request req, const http::Handler& next);

http::Layer security_headers_layer();

}  // namespace halvenord::middleware
