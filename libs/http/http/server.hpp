#pragma once
// The HTTP/1.1 server.
//
//   auto server = http::Server::bind(ioc.get_executor(), endpoint, app, options);
//   if (!server) ... server.error().to_string() ...
//   co_spawn(ex, server->run(), ...);   // serves until stop() and the drain end
//   server->stop();                     // from anywhere (a signal task)
//
// Each connection runs in a task of its own on a strand of its own, with keep-alive and
// pipelining. A request reaches the application as soon as its head is read; its body stays
// on the connection until the handler reads it (Request::read_body(), http/body.hpp), within the
// body budget and a deadline between two arrivals of its bytes (body_idle_timeout). After
// the answer, a body the handler left unread is read and dropped when it is small (at most
// 64 KiB announced); otherwise, and after a read that failed, the connection closes.
//
// Refused before the application sees them, with 400 and the connection closed: a malformed
// request; a Transfer-Encoding other than exactly one "chunked" field (in HTTP/1.1); an
// HTTP/1.1 request without a Host field, and any request with two, or with one that is no
// valid host and port.
//
// Connections: at most max_connections at once (the listener stops accepting until one ends),
// and at most max_connections_per_address from one peer address (a further one is closed as
// soon as it is accepted), peers that exempt_from_address_cap names excepted. Failures to
// accept (out of descriptors) pause the listener for a moment. Both are logged at most once
// every ten seconds, with the number of occurrences left unlogged. A failure on one connection
// (a client that leaves mid-write, a time-out, a malformed request) ends that connection only.
//
// stop(): the listener closes at once (new connections are refused; the address's claim, if
// any, is given back once every listening socket is closed), idle keep-alive
// connections close, requests in progress finish and their connections close after the
// answer; WebSocket sessions and requests still running when drain_timeout has passed are cut
// off. run() then returns.
#include "common/result.hpp"
#include "http/body.hpp"
#include "http/handler.hpp"
#include "http/io_error.hpp"
#include "http/listen_claim.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace http {

struct ServerOptions {
  // Longest request body read (10 MiB), whatever limit a route declares.
  std::uint64_t body_limit = 10 * 1024 * 1024;
  // Request-body bytes held at once, shared with every server given the same budget, charged
  // as they arrive to the share of the request's client (Request::body_client()).
  std::shared_ptr<BodyBudget> body_budget = BodyBudget::process_wide();
  // Longest request head (request line and header fields); longer ones are answered 431.
  std::uint32_t header_limit = 64 * 1024;
  // Time to receive a request's head, and then its body.
  std::chrono::milliseconds read_timeout{std::chrono::seconds(30)};
  // Time a body being read may go without a byte arriving: past it the read fails and the
  // connection closes, so that a stalled sender holds its slot for no longer.
  std::chrono::milliseconds body_idle_timeout{std::chrono::seconds(10)};
  // Time a kept-alive connection may wait for its next request.
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(60)};
  // Time to send one response.
  std::chrono::milliseconds write_timeout{std::chrono::seconds(30)};
  // Time stop() gives requests in progress before their connections are closed.
  std::chrono::milliseconds drain_timeout{std::chrono::seconds(10)};
  // Connections open at once; at the cap the listener waits for one to end.
  std::size_t max_connections = 10000;
  // Connections open at once from one peer address.
  std::size_t max_connections_per_address = 128;
  // Peers the per-address cap does not apply to (a trusted proxy carries many clients).
  std::function<bool(const asio::ip::address&)> exempt_from_address_cap;
  // The claim of the address (http/listen_claim.hpp), released once every listening socket
  // is closed by stop(): a replacement may then bind while this server drains.
  std::shared_ptr<ListenClaim> claim;
};

// A cap on the connections of each of `listeners` listeners that leaves a quarter of the
// process's descriptor limit (RLIMIT_NOFILE), and at least 256 descriptors, to everything else
// (database and Redis pools, helper connections, files).
std::size_t connection_cap(std::size_t listeners);

namespace detail {
struct ServerState;
}

class Server {
 public:
  // Opens, binds and listens on `endpoint` (port 0 picks a free port). Connections are
  // served on strands of `ex` (on `ex` itself when it is an hv::IoThreads context, which one
  // thread runs alone).
  static hv::Result<Server, IoError> bind(asio::any_io_executor ex, asio::ip::tcp::endpoint endpoint,
                                          Handler app, ServerOptions options = {});
  // The same with one listening socket per executor, all on one port (SO_REUSEPORT): the
  // kernel spreads the clients among them, and the executors take turns at serving the
  // connections, whichever socket accepted them (with one io_context per thread, each
  // connection then stays on one thread).
  static hv::Result<Server, IoError> bind(const std::vector<asio::any_io_executor>& executors,
                                          asio::ip::tcp::endpoint endpoint, Handler app, ServerOptions options = {});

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
