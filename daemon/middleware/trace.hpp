#pragma once
// The trace layer: request logging.
//
// Each request logs "started processing request" and "finished processing request" (debug,
// with the latency in milliseconds and the status), and "response failed" (error) when the
// status is 5xx. The records carry the method, the path, the HTTP version, the request id
// and the application part; never the query string (WebSocket tickets ride there) nor any
// header, and token segments of the path are replaced by "[redacted]": the setup token of
// /setup/{token} and the deploy token of /sites/{id}/deploy/{token}.
#include "daemon/middleware/extensions.hpp"
#include "http/handler.hpp"

#include <string>
#include <string_view>

namespace halvenord::middleware {

// The target for the log filter.
inline constexpr std::string_view trace_target = "halvenord::http";

// The path as it is logged (see above). `path` is without its query.
std::string redact_path(std::string_view path);

http::Layer trace_layer(RouterKind part);

}  // namespace halvenord::middleware
