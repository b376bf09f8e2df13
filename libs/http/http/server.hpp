#pragma once
// The HTTP/1.1 server.
//
//   auto server = http::Server::bind(ioc.get_executor(), endpoint, app, options);
//   if (!server) ... server.error().to_string() ...
//   co_spawn(ex, server->run(), ...);   // serves until stop() and the drain end
//   server->stop();                     // from anywhere (a signal task)
//
// Each connection runs in a task of its own on a strand of its own, with keep-alive and
// pipelining. A request body longer than body_limit is not buffered: the request reaches the
// application with an empty body and body_too_large() set (every body reader answers 413),
// and the connection closes after the answer. A failure on one connection (a client that
// leaves mid-write, a time-out, a malformed request) ends that connection only.
//
// stop(): the listener closes at once (new connections are refused), idle keep-alive
// connections close, requests in progress finish and their connections close after the
// answer; WebSocket sessions and requests still running when drain_timeout has passed are cut
// off. run() then returns.
#include "common/result.hpp"
#include "http/handler.hpp"
#include "http/io_error.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <memory>

namespace http {

struct ServerOptions {
  // Longest request body buffered (10 MiB).
  std::uint64_t body_limit = 10 * 1024 * 1024;
  // Longest request head (request line and header fields); longer ones are answered 431.
  std::uint32_t header_limit = 64 * 1024;
  // Time to receive one request, from its first byte to the end of its body.
  std::chrono::milliseconds read_timeout{std::chrono::seconds(30)};
  // Time a kept-alive connection may wait for its next request.
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(60)};
  // Time to send one response.
  std::chrono::milliseconds write_timeout{std::chrono::seconds(30)};
  // Time stop() gives requests in progress before their connections are closed.
  std::chrono::milliseconds drain_timeout{std::chrono::seconds(10)};
};

namespace detail {
struct ServerState;
}

class Server {
 public:
  // Opens, binds and listens on `endpoint` (port 0 picks a free port). Connections are
  // served on strands of `ex`.
  static hv::Result<Server, IoError> bind(asio::any_io_executor ex, asio::ip::tcp::endpoint endpoint,
                                          Handler app, ServerOptions options = {});

  Server(Server&&) noexcept;
  Server& operator=(Server&&) noexcept;
  ~Server();  // stops the server (see stop())

  asio::ip::tcp::endpoint local_endpoint() const;
  std::uint16_t port() const { return local_endpoint().port(); }

  // Accepts and serves connections until stop(), then drains. An error of the listening
  // socket itself ends it with that error (after draining).
  asio::awaitable<hv::Result<void, IoError>> run();

  // Thread-safe; later calls do nothing.
  void stop();

 private:
  explicit Server(std::shared_ptr<detail::ServerState> state);
  std::shared_ptr<detail::ServerState> state_;
};

}  // namespace http
