#pragma once
// The trace layer: request logging.
//
// Each request logs "started processing request" and "finished processing request" (debug,
// with the latency in milliseconds and the status), and "response failed" (error) when the
// status is 5xx. The records carry the method, the matched route's template as "route"
// ("/setup/{token}"; null when no route matched), the HTTP version, the request id and the
// application part; never the request's path or query, which can carry secrets (setup and
// deploy tokens, WebSocket tickets) in whatever spelling the client chose, nor any header.
#include "daemon/middleware/extensions.hpp"
#include "http/handler.hpp"

#include <string_view>

namespace halvenord::middleware {

// The target for the log filter.
inline constexpr std::string_view trace_target = "halvenord::http";

http::Layer trace_layer(RouterKind part);

}  // namespace halvenord::middleware
