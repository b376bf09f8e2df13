#pragma once
// WebSocket upgrade through the router.
//
// A route that serves a WebSocket checks the request, then answers with the upgrade:
//
//   router.get("/ws/echo", [](http::Request req) -> asio::awaitable<http::Response> {
//     auto up = http::websocket_upgrade(req);
//     if (!up) co_return std::move(up).error();          // the standard rejection
//     co_return up->accept([](http::WebSocket ws) -> asio::awaitable<void> {
//       for (;;) {
//         auto msg = co_await ws.receive();
//         if (!msg) co_return;
//         if (!co_await ws.send_text(msg->data)) co_return;
//       }
//     });
//   });
//
// Any other response (401, 404, ...) refuses the upgrade as an ordinary HTTP answer. After
// the handler (and the layers around it) return the 101 response, the server completes the
// handshake, sending the response's headers with it, and runs the session on the
// connection's strand. If the handshake fails the session never runs.
//
// One WebSocket may have at most one receive and one send (or close) in progress at a
// time. Its operations run on its executor: a task that reads while another writes is
// spawned on ws.executor(). Pings from the client are answered while a receive is in
// progress; the server sends no pings of its own unless keep_alive_pings is set.
#include "common/result.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace http {

struct WebSocketOptions {
  // Time allowed for the opening and the closing handshake.
  std::chrono::seconds handshake_timeout{30};
  // Close the connection when nothing arrives for this long (0: never).
  std::chrono::seconds idle_timeout{0};
  // With an idle time-out: send a ping at half of it instead of closing at once.
  bool keep_alive_pings = false;
  // Largest message accepted from the client.
  std::size_t max_message_size = 64 * 1024 * 1024;
};

struct WsMessage {
  std::string data;
  bool binary = false;
};

struct WsError {
  enum class Kind {
    closed,   // the peer sent a close frame (code and reason below) or the session was closed
    timeout,  // idle or handshake time-out
    too_big,  // a message over max_message_size
    io,       // the connection failed or was dropped
  };
  Kind kind = Kind::io;
  std::uint16_t close_code = 0;  // the peer's close code (0: none given)
  std::string close_reason;
  std::string message;

  std::string to_string() const { return message; }
};

class WebSocket {
 public:
  struct Impl;
  explicit WebSocket(std::shared_ptr<Impl> impl);

  asio::awaitable<hv::Result<void, WsError>> send_text(std::string text);
  asio::awaitable<hv::Result<void, WsError>> send_binary(std::string data);
  // The next text or binary message. Control frames are handled underneath.
  asio::awaitable<hv::Result<WsMessage, WsError>> receive();
  // Sends a close frame and waits for the peer's (bounded by the handshake time-out).
  // Code 0 sends a close frame without a status code.
  asio::awaitable<hv::Result<void, WsError>> close(std::uint16_t code = 0, std::string reason = {});
  // Drops the connection without a close frame.
  void abort();

  asio::any_io_executor executor() const;

 private:
  std::shared_ptr<Impl> impl_;
};

using WebSocketSession = std::function<asio::awaitable<void>(WebSocket)>;

class WebSocketUpgrade {
 public:
  // The 101 answer that hands the connection to `session` once the handshake is done.
  Response accept(WebSocketSession session, WebSocketOptions options = {}) const;
};

// Checks that `req` is a WebSocket upgrade request (RFC 6455). Otherwise gives the
// rejection, a plain-text response:
//   405 "Request method must be `GET`"
//   400 "Connection header did not include 'upgrade'"
//   400 "`Upgrade` header did not include 'websocket'"
//   400 "`Sec-WebSocket-Version` header did not include '13'"
//   400 "`Sec-WebSocket-Key` header missing"
//   426 "WebSocket request couldn't be upgraded since no upgrade state was present"
//       (a request that cannot switch protocols, such as HTTP/1.0)
hv::Result<WebSocketUpgrade, Response> websocket_upgrade(const Request& req);

namespace detail {
struct Upgrade {
  WebSocketSession session;
  WebSocketOptions options;
};
}  // namespace detail

}  // namespace http
