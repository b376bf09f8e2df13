#pragma once
// RedisPool: connections to the one Redis server of a URL, shared by every task.
//
// Up to max_size connections are open at once; they are opened on demand, checked
// with PING each time one is taken from the pool (and replaced when the check fails),
// closed after max_lifetime of life or idle_timeout of idleness by a sweep every
// sweep_interval, and never kept open for their own sake. A task that finds every
// connection busy waits, in arrival order, for at most wait_timeout; a failed
// connection attempt within that wait is retried until the wait ends. Safe to use from
// any number of threads of a multi-threaded io_context.
#include "common/result.hpp"
#include "redis/connection.hpp"
#include "redis/error.hpp"
#include "redis/url.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace redis {

struct PoolSettings {
  std::size_t max_size = 16;
  std::chrono::steady_clock::duration wait_timeout = std::chrono::seconds(2);
  std::chrono::steady_clock::duration max_lifetime = std::chrono::seconds(1800);
  std::chrono::steady_clock::duration idle_timeout = std::chrono::seconds(600);
  std::chrono::steady_clock::duration sweep_interval = std::chrono::seconds(30);
  // Deadline of one command's exchange (and of the PING check).
  std::chrono::steady_clock::duration command_timeout = std::chrono::seconds(5);
};

class RedisPool;

// A connection taken from the pool; it goes back when this object is destroyed, unless
// its last exchange failed, in which case it is closed and its place freed.
class PooledConnection {
 public:
  PooledConnection(PooledConnection&&) noexcept = default;
  PooledConnection& operator=(PooledConnection&&) noexcept;
  ~PooledConnection();

  // One command with the pool's command deadline (see Connection::command). Await it
  // before the PooledConnection goes away.
  boost::asio::awaitable<hv::Result<Reply, std::string>> command(std::vector<std::string> args);

  Connection& connection() { return *slot_.conn; }

  // Closes the connection instead of giving it back (its place in the pool is freed).
  void discard();

 private:
  friend class RedisPool;
  struct Slot {
    std::unique_ptr<Connection> conn;
    std::chrono::steady_clock::time_point created;
    std::chrono::steady_clock::time_point last_used;
  };
  PooledConnection(std::shared_ptr<RedisPool> pool, Slot slot);
  void give_back();

  std::shared_ptr<RedisPool> pool_;
  Slot slot_;
};

class RedisPool : public std::enable_shared_from_this<RedisPool> {
 public:
  // Opens the pool; connects nothing yet. Fails with Connection "manager: {}" when the
  // URL does not parse, and with Pool "build: {}" when the settings are unusable.
  static hv::Result<std::shared_ptr<RedisPool>, RedisClientError> open(boost::asio::any_io_executor ex,
                                                                       std::string_view url,
                                                                       PoolSettings settings = {});
  ~RedisPool();

  // Takes a connection, waiting at most wait_timeout. The error is the pool's reason:
  // the last connection attempt's error, or that the wait ran out.
  boost::asio::awaitable<hv::Result<PooledConnection, std::string>> get();

  struct Status {
    std::size_t open = 0;     // connections open or being opened, idle ones included
    std::size_t idle = 0;
    std::size_t waiting = 0;  // tasks waiting for a connection
  };
  Status status() const;
  const PoolSettings& settings() const { return settings_; }
  // "host:port" of the server (no credentials).
  std::string endpoint() const { return url_.endpoint(); }

 private:
  friend class PooledConnection;
  using Slot = PooledConnection::Slot;
  struct Waiter;

  RedisPool(boost::asio::any_io_executor ex, RedisUrl url, PoolSettings settings);
  void give_back(Slot slot);
  void discard(Slot slot);
  void free_place_locked();
  bool expired(const Slot& s, std::chrono::steady_clock::time_point now) const;
  static boost::asio::awaitable<void> sweep_loop(std::weak_ptr<RedisPool> weak, boost::asio::any_io_executor ex,
                                                 std::chrono::steady_clock::duration interval);
  void sweep();
  static boost::asio::awaitable<void> wait_for(std::shared_ptr<Waiter> waiter,
                                               std::chrono::steady_clock::time_point deadline);

  boost::asio::any_io_executor ex_;
  RedisUrl url_;
  PoolSettings settings_;
  mutable std::mutex mutex_;
  std::deque<Slot> idle_;  // most recently used at the back
  std::deque<std::shared_ptr<Waiter>> waiters_;
  std::size_t open_ = 0;
};

}  // namespace redis
