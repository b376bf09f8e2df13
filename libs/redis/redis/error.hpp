#pragma once
// The error of the Redis client: three kinds, each with a text.
//   Connection  "connection: {}"  the pool could not be opened (the URL does not parse)
//   Protocol    "protocol: {}"    a command or its reply failed
//   Pool        "pool: {}"        no connection could be had
#include <fmt/format.h>

#include <string>

namespace redis {

struct RedisClientError {
  enum class Kind { Connection = 0, Protocol = 1, Pool = 2 };
  Kind kind;
  std::string text;

  static RedisClientError connection(std::string text) { return {Kind::Connection, std::move(text)}; }
  static RedisClientError protocol(std::string text) { return {Kind::Protocol, std::move(text)}; }
  static RedisClientError pool(std::string text) { return {Kind::Pool, std::move(text)}; }
};

// The display text: "connection: {}", "protocol: {}" or "pool: {}" filled with the text.
std::string to_string(const RedisClientError& e);

}  // namespace redis

template <>
struct fmt::formatter<redis::RedisClientError> : fmt::formatter<std::string> {
  auto format(const redis::RedisClientError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string>::format(redis::to_string(e), ctx);
  }
};
