#pragma once
// GET /api/public/v1/status: a fixed liveness and version answer, on both listeners.
#include "http/request.hpp"
#include "http/response.hpp"

#include <boost/asio/awaitable.hpp>

#include <string_view>

namespace halvenord::routes::public_::status {

// {"plan":"4a","status":"ok","version":"0.4.0"}
inline constexpr std::string_view body = R"({"plan":"4a","status":"ok","version":"0.4.0"})";

// 200, application/json, the body above. Reads nothing of the request.
boost::asio::awaitable<http::Response> status(http::Request req);

}  // namespace halvenord::routes::public_::status
