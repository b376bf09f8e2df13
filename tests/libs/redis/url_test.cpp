/*
 * Table-driven tests that feed URL texts to parse_url and compare the parsed fields or the error
 * text, plus a test of how RedisClientError values print. Accepted and refused URLs sit in
 * separate tables because a failed parse carries an error in place of the fields. Each row is
 * traced by its URL text, so a failure names the row it came from.
 */
#include "redis/error.hpp"
#include "redis/url.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using redis::parse_url;

TEST(RedisUrl, AcceptedForms) {
  struct Case {
    const char* text;
    const char* host;
    int port;
    std::optional<std::string> user;
    std::optional<std::string> password;
    int db;
    const char* endpoint;
  };
  // The rows pin the defaults and the decoding: without a port the result is 6379, without a path
  // the database is 0, and p%40ss%3Aw%2Frd decodes to p@ss:w/rd. An IPv6 host loses its brackets
  // in host and gets them back in endpoint().
  const Case cases[] = {
      {"redis://127.0.0.1:6380/", "127.0.0.1", 6380, {}, {}, 0, "127.0.0.1:6380"},
      {"redis://localhost", "localhost", 6379, {}, {}, 0, "localhost:6379"},
      {"REDIS://cache.internal:7000/3", "cache.internal", 7000, {}, {}, 3, "cache.internal:7000"},
      {"redis://:s3cret@h/0", "h", 6379, {}, "s3cret", 0, "h:6379"},
      {"redis://app:s3cret@h:1/15", "h", 1, "app", "s3cret", 15, "h:1"},
      {"redis://app:p%40ss%3Aw%2Frd@h", "h", 6379, "app", "p@ss:w/rd", 0, "h:6379"},
      {"redis://[::1]:6390/2", "::1", 6390, {}, {}, 2, "[::1]:6390"},
      // An empty password is no password.
      {"redis://:@h", "h", 6379, {}, {}, 0, "h:6379"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto u = parse_url(c.text);
    // Ends the test at a failed parse, since the lines below dereference u.
    ASSERT_TRUE(u.has_value()) << u.error();
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->port, c.port);
    EXPECT_EQ(u->username, c.user);
    EXPECT_EQ(u->password, c.password);
    EXPECT_EQ(u->db, c.db);
    EXPECT_EQ(u->endpoint(), c.endpoint);
  }
}

TEST(RedisUrl, RefusedFormsNeverEchoThePassword) {
  struct Case {
    const char* text;
    const char* error;  // exact text, or "" for any
  };
  const Case cases[] = {
      {"", ""},
      {"127.0.0.1:6379", ""},
      {"not a url", ""},
      {"http://:s3cret@h:6379/", "unsupported URL scheme \"http\" (expected redis://)"},
      {"rediss://:s3cret@h:6379/", "TLS connections (rediss://) are not supported"},
      {"redis:///0", "the URL names no host"},
      {"redis:h", "the URL names no host"},
      {"redis://:s3cret@h:0/", "invalid port (expected a number from 1 to 65535)"},
      {"redis://:s3cret@h:65536/", "invalid port (expected a number from 1 to 65535)"},
      // An unencoded "/" in the password makes its start look like a port.
      {"redis://app:s3cr/et@h:6379/", "invalid port (expected a number from 1 to 65535)"},
      {"redis://:s3cret@h/abc", "invalid database (expected /<number> after the host)"},
      {"redis://:s3cret@h/1/2", "invalid database (expected /<number> after the host)"},
      {"redis://:s3cret@h/-1", "invalid database (expected /<number> after the host)"},
      {"redis://app@h/", "the URL gives a user name without a password"},
      {"redis://:s3cret@h/?db=2", "URL query parameters are not supported"},
      {"redis://:s3cret@h/#x", "a URL fragment is not supported"},
      {"redis://:s3 cret@h/", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto u = parse_url(c.text);
    ASSERT_FALSE(u.has_value());
    // With an expected text of "", *c.error is the terminating zero and the comparison is skipped.
    if (*c.error) EXPECT_EQ(u.error(), c.error);
    // Looks for the first two characters rather than the whole password, so that a piece such as
    // s3cr, left when s3cr/et is split at the slash, is caught too.
    EXPECT_EQ(u.error().find("s3"), std::string::npos) << u.error();
  }
}


TEST(RedisClientError, DisplayTexts) {
  using redis::RedisClientError;
  EXPECT_EQ(to_string(RedisClientError::connection("manager: bad")), "connection: manager: bad");
  EXPECT_EQ(to_string(RedisClientError::protocol("GETDEL: x")), "protocol: GETDEL: x");
  EXPECT_EQ(to_string(RedisClientError::pool("get conn: y")), "pool: get conn: y");
  EXPECT_EQ(fmt::format("redis: {}", RedisClientError::pool("get conn: y")), "redis: pool: get conn: y");
  // The numeric values are pinned as well, so reordering the enumerators fails here.
  EXPECT_EQ(static_cast<int>(RedisClientError::Kind::Connection), 0);
  EXPECT_EQ(static_cast<int>(RedisClientError::Kind::Protocol), 1);
  EXPECT_EQ(static_cast<int>(RedisClientError::Kind::Pool), 2);
}
