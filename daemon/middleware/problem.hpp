#pragma once
// Problem documents as HTTP responses.
//
// Every refusal of the front and of a handler is an ApiError answered through
// problem_response(): the error's status, "content-type: application/problem+json", the
// document with "correlation_id" "unknown" and a null "instance", and a copy of the error in
// the response's extensions. The request-id layer, which every route runs inside, then
// renders the document again with the request's path and id, so clients never see the
// placeholders.
#include "daemon/error.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace halvenord::middleware {

//
// A database failure (ApiError Db) is answered 503 "service unavailable: database
// unavailable" with "retry-after" (database_retry_after_secs), as authentication answers
// one; the server's text rides along in a DatabaseFailure extension for the log, never in the
// answer.
http::Response problem_response(ApiError error);

inline constexpr std::uint64_t database_retry_after_secs = 5;

struct DatabaseFailure {
  std::string text;
};

// The fallback of both applications: 404 with an empty body for a path that no route
// matches.
boost::asio::awaitable<http::Response> not_found(http::Request req);

// The answer to a method that the matched path does not list: 405, the "allow" header, and
// a problem document of the same shape as an ApiError's (slug "method-not-allowed", title
// "Method not allowed", detail "method not allowed"), already carrying the request's path
// and correlation id.
boost::asio::awaitable<http::Response> method_not_allowed(http::Request req);

}  // namespace halvenord::middleware
