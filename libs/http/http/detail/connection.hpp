#pragma once
// Internal to libs/http: one server connection, shared by the server's TU and the
// WebSocket TU. Only .cpp files of this library include it (it pulls in Beast).
#include "http/response.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <chrono>
#include <functional>
#include <memory>

namespace http::detail {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using BeastRequest = bhttp::request<bhttp::string_body>;

struct Conn {
  explicit Conn(asio::ip::tcp::socket socket)
      : strand(socket.get_executor()), stream(std::move(socket)), idle_timer(strand) {}

  asio::any_io_executor strand;  // serialised (see next_connection_executor); every member below is used on it only
  beast::tcp_stream stream;      // moved out when the connection becomes a WebSocket
  beast::flat_buffer buf;        // bytes read and not parsed yet
  bool idle = true;              // waiting for the first byte of a request
  std::chrono::steady_clock::time_point idle_since;  // when the current wait began
  asio::steady_timer idle_timer;  // closes the connection once idle too long (watch_idle in server.cpp)
  bool upgraded = false;
  std::function<void()> close_upgraded;  // closes the WebSocket's socket

  // Closes the connection's socket, whoever holds it now.
  void close() {
    if (upgraded) {
      if (close_upgraded) close_upgraded();
    } else {
      boost::system::error_code ec;
      stream.socket().close(ec);
    }
  }
};

// Completes the handshake of an accepted upgrade (`res` carries the session) and runs the
// WebSocket session. Takes over conn->stream.
asio::awaitable<void> serve_websocket(std::shared_ptr<Conn> conn, BeastRequest req, Response res);

// Reports an exception that escaped a handler or a session, and aborts: it is a fault.
[[noreturn]] void handler_fault(std::exception_ptr e, const char* where);

}  // namespace http::detail
