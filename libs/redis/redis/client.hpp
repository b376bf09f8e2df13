#pragma once
// The two operations of the short-lived token pattern (write with an expiry, take
// exactly once) and the reachability check of start-up. Each takes one connection from
// the pool for its one command and gives it back afterwards.
#include "common/result.hpp"
#include "redis/error.hpp"
#include "redis/pool.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace redis::client {

// SET key value EX ttl_seconds. Any reply other than an error is success.
// Errors: Pool "get conn: {}", Protocol "SET EX: {}".
boost::asio::awaitable<hv::Result<void, RedisClientError>> set_ex(std::shared_ptr<RedisPool> pool, std::string key,
                                                                  std::string value, std::uint64_t ttl_seconds);

// GETDEL key: the stored bytes, or no value when the key does not exist (never written,
// expired or already taken). An empty stored value is a present, empty value.
// Errors: Pool "get conn: {}", Protocol "GETDEL: {}" (an error reply, a reply of another
// kind, or a failed exchange).
boost::asio::awaitable<hv::Result<std::optional<std::string>, RedisClientError>> get_del(
    std::shared_ptr<RedisPool> pool, std::string key);

// EVAL script numkeys keys... args...: a Lua script run by the server as one step (several
// keys changed together). The script's reply; an error reply is an error.
// Errors: Pool "get conn: {}", Protocol "EVAL: {}".
boost::asio::awaitable<hv::Result<Reply, RedisClientError>> eval(std::shared_ptr<RedisPool> pool, std::string script,
                                                                 std::vector<std::string> keys,
                                                                 std::vector<std::string> args);

// Takes one connection and sends PING, requiring a non-error reply (start-up's proof
// that the server is reachable). Errors: Pool "get: {}", Protocol "ping: {}".
boost::asio::awaitable<hv::Result<void, RedisClientError>> ping(std::shared_ptr<RedisPool> pool);

}  // namespace redis::client
