/*
 * Runs single Redis commands on connections taken from a shared pool. Each function gets a
 * connection, sends one command as a list of strings and turns the reply into a Result. Failing to
 * get a connection gives a pool error; a failed exchange and an error reply from the server both
 * give a protocol error, prefixed with the command's name.
 */
#include "redis/client.hpp"

#include <fmt/format.h>

namespace redis::client {

namespace asio = boost::asio;

asio::awaitable<hv::Result<void, RedisClientError>> set_ex(std::shared_ptr<RedisPool> pool, std::string key,
                                                           std::string value, std::uint64_t ttl_seconds) {
  using R = hv::Result<void, RedisClientError>;
  auto conn = co_await pool->get();
  if (!conn) co_return R(std::unexpect, RedisClientError::pool(fmt::format("get conn: {}", conn.error())));
  // Value and expiry travel in one command, so the key cannot be left without a time limit between
  // two steps. Redis refuses a ttl of 0, which comes back as an error reply.
  std::vector<std::string> args{"SET", std::move(key), std::move(value), "EX", std::to_string(ttl_seconds)};
  auto reply = co_await conn->command(std::move(args));
  if (!reply) co_return R(std::unexpect, RedisClientError::protocol(fmt::format("SET EX: {}", reply.error())));
  // The exchange can succeed and still carry the server's refusal, so the reply itself needs a
  // second check.
  if (reply->is_error()) co_return R(std::unexpect, RedisClientError::protocol(fmt::format("SET EX: {}", reply->text)));
  co_return R();
}

asio::awaitable<hv::Result<std::optional<std::string>, RedisClientError>> get_del(std::shared_ptr<RedisPool> pool,
                                                                                  std::string key) {
  using R = hv::Result<std::optional<std::string>, RedisClientError>;
  auto conn = co_await pool->get();
  if (!conn) co_return R(std::unexpect, RedisClientError::pool(fmt::format("get conn: {}", conn.error())));
  // GETDEL reads and removes in one step on the server: of two callers asking for the same key,
  // one gets the value and the other gets nullopt.
  std::vector<std::string> args{"GETDEL", std::move(key)};
  auto reply = co_await conn->command(std::move(args));
  if (!reply) co_return R(std::unexpect, RedisClientError::protocol(fmt::format("GETDEL: {}", reply.error())));
  switch (reply->type) {
    case Reply::Type::Nil:
      // A missing or expired key is a success without a value, not an error.
      co_return R(std::in_place, std::nullopt);
    case Reply::Type::String:
      co_return R(std::in_place, std::move(reply->text));
    case Reply::Type::Error:
      co_return R(std::unexpect, RedisClientError::protocol(fmt::format("GETDEL: {}", reply->text)));
    default:
      co_return R(std::unexpect, RedisClientError::protocol(
                                     fmt::format("GETDEL: unexpected {} reply", reply->type_name())));
  }
}

asio::awaitable<hv::Result<Reply, RedisClientError>> eval(std::shared_ptr<RedisPool> pool, std::string script,
                                                          std::vector<std::string> keys, std::vector<std::string> args) {
  using R = hv::Result<Reply, RedisClientError>;
  auto conn = co_await pool->get();
  if (!conn) co_return R(std::unexpect, RedisClientError::pool(fmt::format("get conn: {}", conn.error())));
  // The count tells Redis where the keys end and the arguments begin: keys a and b with argument x
  // are sent as the script, 2, a, b, x.
  std::vector<std::string> command{"EVAL", std::move(script), std::to_string(keys.size())};
  for (auto& k : keys) command.push_back(std::move(k));
  for (auto& a : args) command.push_back(std::move(a));
  auto reply = co_await conn->command(std::move(command));
  if (!reply) co_return R(std::unexpect, RedisClientError::protocol(fmt::format("EVAL: {}", reply.error())));
  if (reply->is_error()) co_return R(std::unexpect, RedisClientError::protocol(fmt::format("EVAL: {}", reply->text)));
  co_return std::move(*reply);
}

asio::awaitable<hv::Result<void, RedisClientError>> ping(std::shared_ptr<RedisPool> pool) {
  using R = hv::Result<void, RedisClientError>;
  auto conn = co_await pool->get();
  if (!conn) co_return R(std::unexpect, RedisClientError::pool(fmt::format("get: {}", conn.error())));
  std::vector<std::string> args{"PING"};
  auto reply = co_await conn->command(std::move(args));
  if (!reply) co_return R(std::unexpect, RedisClientError::protocol(fmt::format("ping: {}", reply.error())));
  // Any reply that is not an error counts as alive; the text is not compared.
  if (reply->is_error()) co_return R(std::unexpect, RedisClientError::protocol(fmt::format("ping: {}", reply->text)));
  co_return R();
}

}  // namespace redis::client
