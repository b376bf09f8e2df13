/*
 * Reads the values a handler needs from a request and builds the answers for what is refused. The
 * readers return either the value or a finished HTTP response, so a handler can send the error on
 * as it is. Malformed paths and queries are answered in plain text, as are most body errors, while
 * an ApiError goes through problem and takes the form the middleware gives it.
 */
#include "daemon/routes/extract.hpp"

#include "daemon/middleware/problem.hpp"
#include "daemon/routes/json_body.hpp"
#include "pg/error.hpp"

#include <fmt/format.h>

#include <charconv>
#include <string>

namespace halvenord::routes {

namespace {

http::Response plain(int status, std::string text) { return http::Response::text(status, std::move(text)); }

http::Response invalid_url(std::string why) { return plain(400, "Invalid URL: " + why); }

// The router only calls a handler with the parameters of its pattern.
std::string_view param_of(const http::Request& req, std::string_view name) { return req.param(name).value_or(""); }

}  // namespace

boost::asio::awaitable<Taken<auth::AuthUser>> authenticate(const http::Request& req, const AppState& state) {
  auto caller = co_await auth::authenticate_request(req, state);
  if (!caller) co_return std::unexpected(problem(std::move(caller).error()));
  co_return std::move(*caller);
}

Taken<boost::uuids::uuid> path_uuid(const http::Request& req, std::string_view name) {
  std::string why;
  // parse_uuid puts its reason in `why`, which becomes the tail of the 400 text.
  auto id = hv::json::parse_uuid(param_of(req, name), &why);
  if (!id) return std::unexpected(invalid_url("UUID parsing failed: " + why));
  return *id;
}

namespace {

// A signed decimal integer of type I: a leading '+' is accepted, as Rust's integer parser does;
// nothing may follow the digits.
template <class I>
Taken<I> path_int(const http::Request& req, std::string_view name, std::string_view type_name) {
  const std::string_view text = param_of(req, name);
  I value = 0;
  // std::from_chars takes a leading '-' but not a '+', so the '+' is cut off first.
  const std::string_view digits = text.starts_with('+') ? text.substr(1) : text;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // With the '+' gone, "+-5" would read as -5, hence the check for both signs. A lone "+" leaves
  // no digits, and a value outside the type, such as 2147483648 for an i32, fails through `ec`;
  // all get the same message, which quotes the text as it was sent.
  if (digits.empty() || (digits.starts_with('-') && text.starts_with('+')) || ec != std::errc{} ||
      end != digits.data() + digits.size())
    return std::unexpected(invalid_url(fmt::format("Cannot parse `{}` to a `{}`", text, type_name)));
  return value;
}

}  // namespace

Taken<std::int32_t> path_i32(const http::Request& req, std::string_view name) {
  return path_int<std::int32_t>(req, name, "i32");
}

Taken<std::int64_t> path_i64(const http::Request& req, std::string_view name) {
  return path_int<std::int64_t>(req, name, "i64");
}

http::Response query_refusal(std::string_view why) {
  return plain(400, fmt::format("Failed to deserialize query string: {}", why));
}

// The loop goes on after a match, because a second one must be refused rather than ignored. A
// parameter given with no value counts as given and yields an empty string, not nullopt.
Taken<std::optional<std::string>> query_text(const http::Request& req, std::string_view name) {
  std::optional<std::string> found;
  for (auto& [key, value] : req.query_params()) {
    if (key != name) continue;
    if (found) return std::unexpected(query_refusal(fmt::format("duplicate field `{}`", name)));
    found = std::move(value);
  }
  return found;
}

Taken<std::optional<std::int64_t>> query_i64(const http::Request& req, std::string_view name) {
  auto text = query_text(req, name);
  if (!text) return std::unexpected(std::move(text).error());
  // An absent parameter is no error: the caller gets nullopt and picks its own default.
  if (!*text) return std::nullopt;
  const std::string& digits = **text;
  // A leading '+' is accepted; nothing may follow the digits.
  const std::size_t skip = digits.starts_with('+') && digits.size() > 1 && digits[1] != '-' ? 1 : 0;
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data() + skip, digits.data() + digits.size(), value);
  // Tested before the check for trailing characters, so a number too long for 64 bits is reported
  // as too large even when letters follow it.
  if (ec == std::errc::result_out_of_range)
    return std::unexpected(query_refusal(fmt::format("{}: number too large to fit in target type", name)));
  // "+" alone and "+-5" end here: `skip` stays 0 for them, and from_chars stops at the '+'. "5x"
  // is caught because `end` falls short of the text, and an empty value by the size.
  if (digits.size() == skip || ec != std::errc{} || end != digits.data() + digits.size())
    return std::unexpected(query_refusal(fmt::format("{}: invalid digit found in string", name)));
  return value;
}

// The reverse of the readers above: a value here is the refusal to send, and nullopt means the
// caller may go on.
std::optional<http::Response> require_scope(const auth::AuthUser& caller, std::string_view scope) {
  if (auto refused = caller.require_scope(scope)) return problem(std::move(*refused));
  return std::nullopt;
}

http::Response problem(ApiError error) { return middleware::problem_response(std::move(error)); }

http::Response json(int status, const boost::json::object& body) {
  return http::Response::json(status, hv::json::to_string(boost::json::value(body)));
}

// The context is joined to the message with nothing between, so callers bring their own separator,
// as in "lookup token: ".
ApiError db_error(std::string_view context, const pg::Error& e) {
  return ApiError::db(std::string(context) + std::string(e.message()));
}

http::Response db_problem(std::string_view context, const pg::Error& e) { return problem(db_error(context, e)); }

namespace extraction {

http::Response not_json() { return plain(415, "Expected request with `Content-Type: application/json`"); }

http::Response body_refusal(const http::BodyError& e) {
  switch (e.kind) {
    case http::BodyError::Kind::too_large:
      return plain(413, "Failed to buffer the request body: length limit exceeded");
    // Left to the JSON body reader's function, so that this kind is answered the same way there
    // and here.
    case http::BodyError::Kind::busy: return routes::detail::body_refusal(e);
    // Leaves the switch for the 400 below, which carries the reader's own message.
    case http::BodyError::Kind::failed: break;
  }
  return plain(400, "Failed to buffer the request body: " + e.message);
}

// Splits by category: 422 where the decoder puts the error down to the data, which did not fit the
// target type, and 400 for the other categories, where the body could not be parsed as JSON.
http::Response decode_refusal(const hv::json::DecodeError& e) {
  if (e.category == hv::json::DecodeError::Category::data)
    return plain(422, "Failed to deserialize the JSON body into the target type: " + e.message);
  return plain(400, "Failed to parse the request body as JSON: " + e.message);
}

}  // namespace extraction

}  // namespace halvenord::routes
