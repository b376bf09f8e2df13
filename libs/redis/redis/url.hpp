#pragma once
// Redis connection URLs:
//   redis://[[user]:password@]host[:port][/db]
// The port defaults to 6379 and the database to 0. A password (with or without a user
// name) is sent with AUTH once a connection is open, a database other than 0 with SELECT.
// Host names, IPv4 and bracketed IPv6 addresses are accepted; user and password may be
// percent-encoded.
#include "common/result.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace redis {

struct RedisUrl {
  std::string host;  // without brackets for IPv6
  std::uint16_t port = 6379;
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::int64_t db = 0;

  // "host:port" ("[::1]:6379" for IPv6), for messages.
  std::string endpoint() const;
};

// Parses a URL. The error text says what is wrong and never repeats the password.
hv::Result<RedisUrl, std::string> parse_url(std::string_view text);

}  // namespace redis
