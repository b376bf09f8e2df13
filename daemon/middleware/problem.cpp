/*
 * Turns an ApiError into an HTTP answer and builds the answers for an unknown path and an unlisted
 * method. problem_response leaves the error in the response's extensions, where the request-id
 * layer finds it and renders the body again. The 405 carries no such error, so it has to fill in
 * path and id itself.
 */
#include "daemon/middleware/problem.hpp"

#include "common/json.hpp"
#include "daemon/middleware/extensions.hpp"
#include "http/router.hpp"

#include <boost/json/object.hpp>
#include <fmt/format.h>

#include <optional>

namespace halvenord::middleware {

http::Response problem_response(ApiError error) {
  // The server's own words stay in the log (the trace layer writes them with the request's
  // id): the client learns that the database failed and when to try again.
  std::optional<DatabaseFailure> failure;
  if (error.kind == ApiError::Kind::Db) {
    // The text is moved out first, because the next line overwrites the error that holds it.
    failure = DatabaseFailure{std::move(error.text)};
    error = ApiError::unavailable("database unavailable", database_retry_after_secs);
  }
  auto rendered = std::move(error).into_response();
  http::Response res = http::Response::json(rendered.status, std::move(rendered.body), rendered.content_type);
  // For this kind the amount is the wait in seconds, so a database failure sends "5".
  if (rendered.error.kind == ApiError::Kind::Unavailable) {
    res.headers().set("retry-after", std::to_string(rendered.error.amount));
  }
  res.extensions().insert(std::move(rendered.error));
  if (failure) res.extensions().insert(std::move(*failure));
  return res;
}

boost::asio::awaitable<http::Response> not_found(http::Request) { co_return http::Response(404); }

boost::asio::awaitable<http::Response> method_not_allowed(http::Request req) {
  const auto* cid = req.extensions().get<CorrelationId>();
  // "unknown" is used when no CorrelationId was attached to the request.
  const std::string id = cid != nullptr ? cid->to_string() : std::string("unknown");
  http::Response res = http::Response::json(
      405, error::problem_document("method-not-allowed", "Method not allowed", 405, "method not allowed", id, req.path()),
      error::problem_content_type);
  if (const auto* allowed = req.extensions().get<http::AllowedMethods>()) {
    res.headers().set("allow", allowed->header_value());
  }
  co_return res;
}

}  // namespace halvenord::middleware
