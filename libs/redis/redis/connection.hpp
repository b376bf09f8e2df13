#pragma once
// One connection to a Redis server: an Asio TCP socket, commands encoded and replies
// decoded with hiredis. One command at a time; every exchange has a deadline.
#include "common/result.hpp"
#include "redis/url.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct redisReader;

namespace redis {

// A decoded reply (RESP2).
struct Reply {
  enum class Type { Nil, Status, Error, Integer, String, Array };
  Type type = Type::Nil;
  std::string text;            // Status, Error, String
  std::int64_t integer = 0;    // Integer
  std::vector<Reply> elements; // Array

  bool is_error() const { return type == Type::Error; }
  // "nil", "status", "error", "integer", "bulk string" or "array".
  const char* type_name() const;
};

class Connection {
 public:
  using Duration = std::chrono::steady_clock::duration;

  // Connects to the URL's server, then sends AUTH and SELECT as the URL asks, all
  // within `timeout`. The error text names the step ("connect to host:port: ...",
  // "AUTH: <server's error>", "SELECT 3: ...") and never the password.
  static boost::asio::awaitable<hv::Result<std::unique_ptr<Connection>, std::string>> open(
      boost::asio::any_io_executor ex, RedisUrl url, Duration timeout);

  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Sends one command and awaits its reply. An error reply of the server is a Reply of
  // type Error (the connection stays usable); a failed exchange (I/O error, time-out,
  // malformed reply, cancellation) is an error text and leaves the connection broken.
  boost::asio::awaitable<hv::Result<Reply, std::string>> command(std::vector<std::string> args, Duration timeout);

  // True once an exchange did not finish cleanly: the connection must not be reused.
  bool broken() const { return broken_; }

 private:
  Connection(boost::asio::strand<boost::asio::any_io_executor> strand, boost::asio::ip::tcp::socket socket);
  static boost::asio::awaitable<hv::Result<std::unique_ptr<Connection>, std::string>> open_on_strand(
      boost::asio::strand<boost::asio::any_io_executor> strand, RedisUrl url, Duration timeout);
  boost::asio::awaitable<hv::Result<Reply, std::string>> command_on_strand(std::vector<std::string> args,
                                                                           Duration timeout);

  boost::asio::strand<boost::asio::any_io_executor> strand_;
  boost::asio::ip::tcp::socket socket_;
  redisReader* reader_;
  bool broken_ = false;
};

}  // namespace redis
