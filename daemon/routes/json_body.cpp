/*
 * Builds the answers for bodies that cannot be read, are not declared as JSON, or do not decode;
 * read_body and read_json_body hand them to the handler as its reply.
 */
#include "daemon/routes/json_body.hpp"

#include "daemon/error.hpp"
#include "daemon/middleware/problem.hpp"

#include <fmt/format.h>

namespace halvenord::routes::detail {

http::Response body_refusal(const http::BodyError& e) {
  switch (e.kind) {
    case http::BodyError::Kind::too_large: return middleware::problem_response(ApiError::body_too_large(e.limit));
    case http::BodyError::Kind::busy: {
      const std::string wait = std::to_string(e.retry_after.count());
      http::Response res(503, fmt::format("Busy! Retry after {}s", wait), "text/plain; charset=utf-8");
      res.headers().set("retry-after", wait);
      return res;
    }
    case http::BodyError::Kind::failed: break;
  }
  return http::Response::text(400, "bad request");
}

http::Response decode_refusal(hv::json::DecodeError e) {
  // Only a NUL error with a known path names its own field; a NUL without one, or a wrong shape,
  // is reported on "body".
  std::string field = e.nul && !e.path.empty() ? std::move(e.path) : std::string("body");
  return middleware::problem_response(ApiError::input_validation(std::move(field), std::move(e.message)));
}

http::Response not_json() { return middleware::problem_response(ApiError::unsupported_media_type()); }

boost::asio::awaitable<hv::Result<std::string_view, http::Response>> answered(
    boost::asio::awaitable<hv::Result<std::string_view, http::BodyError>> reading) {
  auto text = co_await std::move(reading);
  if (!text) co_return std::unexpected(body_refusal(text.error()));
  // The view points into text that the request keeps, so it must not outlive the request.
  co_return *text;
}

}  // namespace halvenord::routes::detail
