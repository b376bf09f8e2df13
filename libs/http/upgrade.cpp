// The WebSocket upgrade check and the 101 answer (no Beast here: handlers link this).
#include "http/websocket.hpp"

namespace http {

namespace {

// Walks each line of that name, because a list header may be sent in several lines: `Connection:
// keep-alive` followed by `Connection: Upgrade` still matches.
bool header_lists(const Request& req, std::string_view name, std::string_view token) {
  for (auto value : req.headers().get_all(name))
    if (lists_token(value, token)) return true;
  return false;
}

Response reject(int status, std::string text) { return Response::text(status, std::move(text)); }

}  // namespace

// The first check that fails decides the answer, so the order matters: an HTTP/1.0 request with
// complete headers gets 426, while one that also lacks the key gets 400. Success carries no data
// from the request.
hv::Result<WebSocketUpgrade, Response> websocket_upgrade(const Request& req) {
  using R = hv::Result<WebSocketUpgrade, Response>;
  if (req.method() != Method::get) return R(std::unexpect, reject(405, "Request method must be `GET`"));
  if (!header_lists(req, "connection", "upgrade"))
    return R(std::unexpect, reject(400, "Connection header did not include 'upgrade'"));
  if (!header_lists(req, "upgrade", "websocket"))
    return R(std::unexpect, reject(400, "`Upgrade` header did not include 'websocket'"));
  auto version = req.header("sec-websocket-version");
  if (!version || trim_ows(*version) != "13")
    return R(std::unexpect, reject(400, "`Sec-WebSocket-Version` header did not include '13'"));
  auto key = req.header("sec-websocket-key");
  if (!key || trim_ows(*key).empty()) return R(std::unexpect, reject(400, "`Sec-WebSocket-Key` header missing"));
  if (req.version() < 11)
    return R(std::unexpect,
             reject(426, "WebSocket request couldn't be upgraded since no upgrade state was present"));
  return WebSocketUpgrade{};
}

// Nothing runs here. The session and its options ride inside the 101 response until
// serve_websocket takes them out, completes the handshake and starts the session.
Response WebSocketUpgrade::accept(WebSocketSession session, WebSocketOptions options) const {
  Response res(101);
  res.set_upgrade(std::make_shared<detail::Upgrade>(detail::Upgrade{std::move(session), options}));
  return res;
}

}  // namespace http
