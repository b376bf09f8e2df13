#pragma once
// Request bodies and JSON answers of the route handlers.
//
// A handler reads its body with one call, after its own authentication, so that a request
// refused earlier never costs the memory of its body:
//
//   auto body = co_await routes::read_json_body<LoginRequest>(req);
//   if (!body) co_return std::move(body).error();   // the answer to give
//
// read_body(req) gives the raw text the same way. Both answer a failed read with:
//   413 BodyTooLarge     longer than the body limit
//   503 + retry-after    the server holds as many body bytes as it may at once (plain text,
//                        like the rate limiter's 429: "Busy! Retry after {}s")
//   400                  the client broke off, was too slow or sent a malformed body
// read_json_body also answers: UnsupportedMediaType (415) without a JSON content type (the
// body is then not read); InputValidation (422) on "body" with the decoder's text when the
// body is not a T; InputValidation on the string's own field when a string, or a member name,
// holds a NUL character, which PostgreSQL text and jsonb cannot store.
#include "common/json.hpp"
#include "common/result.hpp"
#include "http/body.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <string_view>

namespace halvenord::routes {

namespace detail {

// The answer to a body that could not be read.
http::Response body_refusal(const http::BodyError& e);
// The answer to a body that does not decode.
http::Response decode_refusal(hv::json::DecodeError e);
// 415 UnsupportedMediaType.
http::Response not_json();
// Awaits `reading` and turns its failure into the answer.
boost::asio::awaitable<hv::Result<std::string_view, http::Response>> answered(
    boost::asio::awaitable<hv::Result<std::string_view, http::BodyError>> reading);

// The body is taken from the request: once decoded, its text is dropped at once rather than
// held (with its share of the body budget) until the handler ends.
template <class T>
boost::asio::awaitable<hv::Result<T, http::Response>> decode_json(
    bool json_type, boost::asio::awaitable<hv::Result<http::OwnedBody, http::BodyError>> taking) {
  if (!json_type) co_return std::unexpected(not_json());
  auto body = co_await std::move(taking);
  if (!body) co_return std::unexpected(body_refusal(body.error()));
  auto v = hv::json::from_str<T>(body->text, hv::json::ReadOptions{.refuse_nul = true});
  if (!v) co_return std::unexpected(decode_refusal(std::move(v).error()));
  co_return std::move(*v);
}

}  // namespace detail

// The body's text (valid while `req` lives), or the answer to give.
inline boost::asio::awaitable<hv::Result<std::string_view, http::Response>> read_body(const http::Request& req) {
  return detail::answered(req.read_body());
}

// The body decoded as T, or the answer to give.
template <class T>
boost::asio::awaitable<hv::Result<T, http::Response>> read_json_body(const http::Request& req) {
  return detail::decode_json<T>(req.has_json_content_type(), req.take_body());
}

// 200 with the object as JSON, its members in byte order of their names.
inline http::Response json_ok(const boost::json::object& body) {
  return http::Response::json(200, hv::json::to_string(boost::json::value(body)));
}

}  // namespace halvenord::routes
