#pragma once
// GET /api/public/v1/csrf: hands the browser a fresh CSRF token in the "hv_csrf" cookie
// ("hv_csrf={}; Secure; SameSite=Strict; Path=/; Max-Age=3600", readable by scripts so
// that the panel can echo it in "x-csrf-token"). 204 with no body. Nothing is stored. If the
// random source fails, the answer is Internal and sets no cookie.
#include "http/request.hpp"
#include "http/response.hpp"

#include <boost/asio/awaitable.hpp>

namespace halvenord::routes::public_::csrf {

boost::asio::awaitable<http::Response> csrf(http::Request req);

}  // namespace halvenord::routes::public_::csrf
