#pragma once
// JSON request bodies and answers of the route handlers.
#include "common/json.hpp"
#include "common/result.hpp"
#include "daemon/error.hpp"
#include "daemon/middleware/stack.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace halvenord::routes {

// Reads the JSON body as T: BodyTooLarge over the body limit, UnsupportedMediaType without a
// JSON content type, InputValidation on "body" with the decoder's text when it is not a T.
template <class T>
hv::Result<T, ApiError> read_json_body(const http::Request& req) {
  if (req.body_too_large())
    return std::unexpected(ApiError::body_too_large(req.body_limit().value_or(middleware::body_limit)));
  if (!req.has_json_content_type()) return std::unexpected(ApiError::unsupported_media_type());
  auto v = hv::json::from_str<T>(req.body());
  if (!v) return std::unexpected(ApiError::input_validation("body", std::move(v.error().message)));
  return std::move(*v);
}

// 200 with the object as JSON, its members in byte order of their names.
inline http::Response json_ok(const boost::json::object& body) {
  return http::Response::json(200, hv::json::to_string(boost::json::value(body)));
}

}  // namespace halvenord::routes
