#pragma once
// The request-id layer, outermost of the stack.
//
// Per request: the path without its query is kept for the answer ("/" when empty); the
// first "x-request-id" header is taken as the request's CorrelationId when it is made only
// of visible ASCII and tabs and reads as a UUID (32 hex digits, the hyphenated form, the
// hyphenated form in braces, or after "urn:uuid:"; digits of either case); otherwise a
// random version-4 UUID is drawn. The id goes into the request's extensions; the answer gets
// "x-request-id" (replacing any earlier one) in lower-case hyphenated form, and an answer
// that carries an ApiError copy gets its problem document rendered again with "instance" =
// the kept path and "correlation_id" = the id.
#include "http/handler.hpp"

#include <boost/uuid/uuid.hpp>

#include <optional>
#include <string_view>

namespace halvenord::middleware {

// The id an "x-request-id" value names, if it is one (see above).
std::optional<boost::uuids::uuid> parse_request_id(std::string_view value);

boost::asio::awaitable<http::Response> request_id(http::Request req, const http::Handler& next);

http::Layer request_id_layer();

}  // namespace halvenord::middleware
