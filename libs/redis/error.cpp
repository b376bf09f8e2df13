/*
 * Turns a client error into display text by putting the name of its kind before its message.
 */
#include "redis/error.hpp"

namespace redis {

std::string to_string(const RedisClientError& e) {
  switch (e.kind) {
    case RedisClientError::Kind::Connection:
      return fmt::format("connection: {}", e.text);
    case RedisClientError::Kind::Protocol:
      return fmt::format("protocol: {}", e.text);
    case RedisClientError::Kind::Pool:
      return fmt::format("pool: {}", e.text);
  }
  // Reached only if kind holds a value outside the three enumerators; the text then goes out
  // without a prefix.
  return e.text;
}

}  // namespace redis
