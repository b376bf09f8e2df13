#pragma once
// What a handler of the API trees (/api/user/v1, /api/admin/v1) takes from its request, in
// this order: the authenticated caller, the path parameters, the query, the JSON body, and
// then the route's scope. The first that fails is the answer and nothing after it is read:
//
//   auto caller = co_await routes::authenticate(req, state);
//   if (!caller) co_return std::move(caller).error();
//   auto id = routes::path_uuid(req, "id");
//   if (!id) co_return std::move(id).error();
//   auto body = co_await routes::json_body<PatchPackageBody>(req);
//   if (!body) co_return std::move(body).error();
//   if (auto refused = routes::require_scope(*caller, "packages.write")) co_return std::move(*refused);
//
// The administrative and profile handlers take all of it in one step (daemon/routes/frame.hpp).
//
// The caller's refusal is a problem document (Unauthenticated, 401). Path, query and body
// refusals are plain text, not problem documents:
//   400 "Invalid URL: {}"  a path parameter that does not parse ("UUID parsing failed: ...";
//                          "Cannot parse `{}` to a `i32`" / "... `i64`" for a signed 32-bit /
//                          64-bit integer)
//   400 "Failed to deserialize query string: {}"   a query parameter given twice
//                          ("duplicate field `x`") or of the wrong form
//   415 "Expected request with `Content-Type: application/json`"
//   413 "Failed to buffer the request body: length limit exceeded"
//   400 "Failed to buffer the request body: {}"   the body could not be read
//   503 "Busy! Retry after {}s" (and retry-after)  the servers hold all the body bytes they may
//   400 "Failed to parse the request body as JSON: {}"   not JSON (the decoder's text)
//   422 "Failed to deserialize the JSON body into the target type: {}"   JSON of the wrong
//        shape: a missing ("missing field `x`") or repeated ("duplicate field `x`") member, a
//        wrong type or an integer out of range; the decoder names the type as "struct Name"
//        (hv::json::Traits<T>::name). Members the type does not declare are ignored, and a
//        member given as null counts as absent.
#include "common/json.hpp"
#include "common/result.hpp"
#include "daemon/app_state.hpp"
#include "daemon/error.hpp"
#include "daemon/routes/principal.hpp"
#include "http/body.hpp"
#include "http/handler.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/uuid/uuid.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pg {
class Error;
}

namespace halvenord::routes {

// A handler of a tree, bound to the application state for the router. The state is the
// router's own, which lives as long as the application: every request's handler refers to it,
// none copies it.
using HandlerFn = boost::asio::awaitable<http::Response> (*)(const AppState& state, http::Request req);
inline http::Handler bind(AppState state, HandlerFn fn) {
  return [state = std::move(state), fn](http::Request req) { return fn(state, std::move(req)); };
}

// A value taken from the request, or the answer that ends it.
template <class T>
using Taken = hv::Result<T, http::Response>;

// The caller, or the problem answer of the authenticator.
boost::asio::awaitable<Taken<auth::AuthUser>> authenticate(const http::Request& req, const AppState& state);

// The path parameter `name` as a UUID / a signed 32-bit / 64-bit decimal integer.
Taken<boost::uuids::uuid> path_uuid(const http::Request& req, std::string_view name);
Taken<std::int32_t> path_i32(const http::Request& req, std::string_view name);
Taken<std::int64_t> path_i64(const http::Request& req, std::string_view name);

// The query parameter `name` (percent-decoded), nullopt when absent; given twice it is refused.
Taken<std::optional<std::string>> query_text(const http::Request& req, std::string_view name);
// The query parameter `name` as a signed 64-bit decimal integer, nullopt when absent; given
// twice, or not such an integer, it is refused.
Taken<std::optional<std::int64_t>> query_i64(const http::Request& req, std::string_view name);
// The plain-text refusal of a query, "Failed to deserialize query string: {why}".
http::Response query_refusal(std::string_view why);

// The problem answer ScopeDenied when the caller may not use `scope` (a session may use all).
std::optional<http::Response> require_scope(const auth::AuthUser& caller, std::string_view scope);

// The answer of an ApiError (a problem document).
http::Response problem(ApiError error);
// A JSON answer of the object (members in byte order of their names).
http::Response json(int status, const boost::json::object& body);
// A JSON answer of a described struct (members in the order the type declares them).
template <class T>
http::Response answer(int status, const T& body) {
  return http::Response::json(status, hv::json::to_string(body));
}

// A failed statement: Db with `context` (a prefix such as "insert key: ", or none) and the
// server's text, as an error / as the answer.
ApiError db_error(std::string_view context, const pg::Error& e);
http::Response db_problem(std::string_view context, const pg::Error& e);
inline http::Response db_problem(const pg::Error& e) { return db_problem({}, e); }

namespace extraction {
// 415 without a JSON content type (the body is then not read).
http::Response not_json();
// The answer to a body that could not be read: 413 over the limit, 400 when the client broke
// off or was too slow, 503 with retry-after when the server holds all the body bytes it may.
http::Response body_refusal(const http::BodyError& e);
// The answer to a body that does not decode (400 for malformed JSON, 422 otherwise).
http::Response decode_refusal(const hv::json::DecodeError& e);

// The body is taken from the request, so its text goes (with its share of the servers' body
// budget) as soon as it is decoded. A string holding U+0000, which PostgreSQL cannot store, is
// refused as a shape error.
template <class T>
boost::asio::awaitable<Taken<T>> decode(bool json_type,
                                        boost::asio::awaitable<hv::Result<http::OwnedBody, http::BodyError>> taking) {
  if (!json_type) co_return std::unexpected(not_json());
  auto body = co_await std::move(taking);
  if (!body) co_return std::unexpected(body_refusal(body.error()));
  auto value = hv::json::from_str<T>(body->text, hv::json::ReadOptions{.refuse_nul = true});
  if (!value) co_return std::unexpected(decode_refusal(value.error()));
  co_return std::move(*value);
}
}  // namespace extraction

// The JSON body decoded as T. Not a coroutine: the awaitable holds no reference to `req`
// beyond the reading, which the caller awaits at once.
template <class T>
boost::asio::awaitable<Taken<T>> json_body(const http::Request& req) {
  return extraction::decode<T>(req.has_json_content_type(), req.take_body());
}

}  // namespace halvenord::routes
