/*
 * Turns the text of a connection URL into a RedisUrl, leaving the URL grammar to Boost.URL and
 * then narrowing what it accepts. The parts are checked in a fixed order: scheme, host, port, user
 * information, database, query and fragment, and the first one that fails decides the error text.
 * Fields the URL leaves out keep the defaults of RedisUrl. Nothing is connected to here, and no
 * state outlives a call.
 */
#include "redis/url.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>

namespace redis {
namespace {

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Digits only: from_chars would take a minus sign for a signed T. The empty check is needed
// because all_of is true of an empty range; a number too large for T comes back as an error in ec.
template <class T>
bool parse_decimal(std::string_view s, T& out) {
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

}  // namespace

std::string RedisUrl::endpoint() const {
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

hv::Result<RedisUrl, std::string> parse_url(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return std::unexpected(fmt::format("not a valid URL ({})", parsed.error().message()));
  const boost::urls::url_view u = *parsed;

  const std::string_view scheme = u.scheme();
  if (iequals(scheme, "rediss")) return std::unexpected(std::string("TLS connections (rediss://) are not supported"));
  if (!iequals(scheme, "redis")) {
    return std::unexpected(fmt::format("unsupported URL scheme \"{}\" (expected redis://)", scheme));
  }
  if (!u.has_authority()) return std::unexpected(std::string("the URL names no host"));

  RedisUrl out;
  out.host = u.host_address();
  if (out.host.empty()) return std::unexpected(std::string("the URL names no host"));

  if (u.has_port()) {
    unsigned port = 0;
    if (!parse_decimal(std::string_view(u.port()), port) || port == 0 || port > 65535) {
      // Not repeated: with an unencoded "/" in a password, the "port" may be part of it.
      return std::unexpected(std::string("invalid port (expected a number from 1 to 65535)"));
    }
    out.port = static_cast<std::uint16_t>(port);
  }

  if (u.has_userinfo()) {
    std::string user = u.user();
    std::string password = u.has_password() ? u.password() : std::string();
    if (!password.empty()) {
      out.password = std::move(password);
      if (!user.empty()) out.username = std::move(user);
    } else if (!user.empty()) {
      return std::unexpected(std::string("the URL gives a user name without a password"));
    }
  }

  const std::string path = u.path();
  // "/3" selects database 3 and "/" keeps 0, while "/3/" is refused for its second slash.
  if (!path.empty() && path != "/") {
    std::string_view db = path;
    if (db.front() == '/') db.remove_prefix(1);
    if (!parse_decimal(db, out.db)) {
      return std::unexpected(std::string("invalid database (expected /<number> after the host)"));
    }
  }
  if (u.has_query()) return std::unexpected(std::string("URL query parameters are not supported"));
  if (u.has_fragment()) return std::unexpected(std::string("a URL fragment is not supported"));
  return out;
}

}  // namespace redis
