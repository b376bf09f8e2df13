#pragma once
// The local helper: a Unix-domain stream socket (a path, or with a leading NUL byte a name in
// the Linux abstract namespace).
#include "helper_client/client.hpp"
#include "helper_client/conn_pool.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <chrono>
#include <functional>
#include <cstdint>
#include <memory>
#include <string>

namespace helper_client {

// What can go wrong on one local connection; to_string() gives the display text.
struct HelperClientError {
  enum class Kind {
    Connect,       // "connect: {}"
    Write,         // "write: {}"
    Read,          // "read: {}"
    Encode,        // "encode: {}"
    Decode,        // "decode: {}"
    Eof,           // "eof before response"
    Server,        // "server returned error: code={}, message={}"
    Peer,          // "connect: peer uid {} is neither root nor this process's uid {}"
    IdMismatch,    // "reply id {} does not match request id {}"
    Timeout,       // "timed out after {} s"
    TooLong,       // "protocol error: reply line longer than {a / 1 MiB} MiB" (a: the limit)
    Refused,       // sink_refused: the call's ReplySink stopped the read
  };
  Kind kind = Kind::Connect;
  std::string text;        // the carried error's text (Connect/Write/Read/Encode/Decode)
  std::int32_t code = 0;   // Server
  std::uint64_t a = 0, b = 0;  // Peer: uid, own uid; IdMismatch: got, sent; Timeout: seconds; TooLong: limit
  bool sent = false;            // Write: whether any byte of the request went out before it failed

  std::string to_string() const;
};

// One open connection to the local helper. Requests are numbered 1, 2, 3, ... per connection.
class HelperConnection {
 public:
  using Socket = boost::asio::local::stream_protocol::socket;

  // Connects, then checks the peer's credentials: only root or this process's own uid may
  // answer on the socket (anyone can bind an abstract name first).
  static boost::asio::awaitable<hv::Result<std::unique_ptr<HelperConnection>, HelperClientError>>
  connect(std::string path);

  // One request line out, one reply line in. The reply's id must be the request's. With a
  // sink, its member of the reply is handed to it as it is read.
  boost::asio::awaitable<hv::Result<Response, HelperClientError>> call(Request request,
                                                                       std::shared_ptr<ReplySink> sink = nullptr);

  // Whether the connection may serve another call: false after a reply that was followed by
  // more bytes (the exchange is out of step: they would be read as the next call's reply) or
  // that ended with the connection.
  bool reusable() const { return reusable_; }
  // Whether the connection, idle, is still good for a call: nothing came on it since its last
  // reply, not even its end (a helper that ended or was started again closed its side).
  bool still_open() const;

  // Shuts the write direction down, then closes.
  ~HelperConnection();

  explicit HelperConnection(Socket socket) : socket_(std::move(socket)) {}

 private:
  Socket socket_;
  std::uint64_t next_id_ = 1;
  bool reusable_ = true;
};

// The socket address for a path: the platform's rules on NUL bytes and length apply.
hv::Result<boost::asio::local::stream_protocol::endpoint, std::string> unix_endpoint(
    const std::string& path);

struct LocalClientOptions {
  std::size_t max_connections = 4;
  // How many of them long-running calls (long_running) may hold at once, never all of them: the
  // rest stays free for short calls, so a few backups never starve interactive calls into their time-outs.
  std::size_t long_call_connections = 3;
  // The time a call may take (waiting for a connection included); call_deadline by default.
  std::function<std::chrono::steady_clock::duration(const Request&)> deadline;
};

// The local HelperClient. Builds no connection until the first call; keeps up to four
// connections so one long call does not hold up every other local call, of which long calls
// hold at most three. Any failed, unfinished or out-of-step exchange drops its connection.
class UnixHelperClient final : public HelperClient {
 public:
  static std::shared_ptr<UnixHelperClient> create(std::string socket_path,
                                                  LocalClientOptions options = {});

  boost::asio::awaitable<CallResult> call(Request request) override;
  boost::asio::awaitable<CallResult> call_into(Request request, std::shared_ptr<ReplySink> sink) override;
  boost::asio::awaitable<CallResult> call_for(Request request, std::shared_ptr<ReplySink> sink, CallFor who) override;

  std::size_t open_connections() const { return pool_->open_count(); }
  std::size_t idle_connections() const { return pool_->idle_count(); }
  // Calls waiting for a place (tests and diagnostics).
  std::size_t waiting_calls() const { return pool_->waiting_count(); }

 private:
  UnixHelperClient(std::string socket_path, LocalClientOptions options);
  boost::asio::awaitable<CallResult> exchange(Request request, std::shared_ptr<ReplySink> sink, CallFor who);

  std::string socket_path_;
  LocalClientOptions options_;
  std::shared_ptr<ConnPool<HelperConnection>> pool_;
};

}  // namespace helper_client
