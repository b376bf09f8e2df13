/*
 * Works out which address a request counts as coming from. resolve starts at the TCP peer and,
 * when that is a trusted proxy, turns the forwarding headers into lists of addresses from which
 * walk picks one. Addresses pass through normalize, so a mapped IPv6 form and its IPv4 form match
 * the same networks and give the same key. No state is kept between calls.
 */
#include "daemon/client_addr.hpp"

#include "http/headers.hpp"

#include <boost/system/error_code.hpp>

#include <vector>

namespace halvenord::client_addr {

namespace asio = boost::asio;

namespace {

// The result is a view into the caller's text and lives no longer than that text.
std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Splits at `sep`, each piece trimmed of blanks.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  // Empty pieces are kept: "a,,b" gives "a", "" and "b", and an empty text gives one empty piece.
  // In an address list such a piece becomes nullopt and stops the walk.
  for (;;) {
    const auto at = s.find(sep);
    out.push_back(trim_blanks(s.substr(0, at)));
    if (at == std::string_view::npos) break;
    s.remove_prefix(at + 1);
  }
  return out;
}

// The address named by a Forwarded "for" value: "192.0.2.1", "192.0.2.1:80",
// "[2001:db8::1]", "[2001:db8::1]:80", each possibly in double quotes.
std::optional<asio::ip::address> forwarded_node(std::string_view v) {
  // The size test keeps a lone quote mark from counting as both the opening and the closing one.
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
  if (v.starts_with('[')) {
    const auto close = v.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    const auto rest = v.substr(close + 1);
    if (!rest.empty() && !rest.starts_with(':')) return std::nullopt;
    // Brackets hold an IPv6 literal, IPv4-mapped ones ("::ffff:192.0.2.1") included, which
    // parse_ip then gives as IPv4; a bracketed IPv4 address is no node.
    const auto inside = v.substr(1, close - 1);
    if (inside.find(':') == std::string_view::npos) return std::nullopt;
    return parse_ip(inside);
  }
  if (const auto colon = v.find(':'); colon != std::string_view::npos) {
    if (v.find(':', colon + 1) != std::string_view::npos) return std::nullopt;  // bare IPv6 is not allowed
    v = v.substr(0, colon);
  }
  auto a = parse_ip(v);
  if (!a || !a->is_v4()) return std::nullopt;
  return a;
}

// Walks `entries` (nullopt: not an address) from the right, as described in the header.
std::optional<asio::ip::address> walk(const std::vector<std::optional<asio::ip::address>>& entries,
                                      std::span<const config::IpNetwork> trusted) {
  std::optional<asio::ip::address> leftmost_trusted;
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    if (!*it) break;
    if (!is_trusted(**it, trusted)) return *it;
    leftmost_trusted = *it;
  }
  return leftmost_trusted;
}

}  // namespace

asio::ip::address normalize(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
  return a;
}

bool is_trusted(const asio::ip::address& a, std::span<const config::IpNetwork> trusted) {
  const auto n = normalize(a);
  // The family decides how many bytes are passed, 4 or 16, and a network of the other family does
  // not match. An empty list trusts nobody.
  if (n.is_v4()) {
    const auto b = n.to_v4().to_bytes();
    for (const auto& net : trusted)
      if (net.contains(b)) return true;
  } else {
    const auto b = n.to_v6().to_bytes();
    for (const auto& net : trusted)
      if (net.contains(b)) return true;
  }
  return false;
}

std::optional<asio::ip::address> parse_ip(std::string_view text) {
  text = trim_blanks(text);
  if (text.empty()) return std::nullopt;
  // The error_code overload reports bad text here instead of throwing.
  boost::system::error_code ec;
  auto a = asio::ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return normalize(a);
}

std::optional<asio::ip::address> resolve(const http::Request& req, std::span<const config::IpNetwork> trusted) {
  if (!req.peer()) return std::nullopt;
  const auto peer = normalize(req.peer()->address);
  if (!is_trusted(peer, trusted)) return peer;

  const auto& headers = req.headers();
  if (headers.contains("x-forwarded-for")) {
    std::vector<std::optional<asio::ip::address>> entries;
    for (auto value : headers.get_all("x-forwarded-for"))
      for (auto piece : split(value, ',')) entries.push_back(parse_ip(piece));
    if (auto a = walk(entries, trusted)) return a;
  }
  if (auto real = headers.get("x-real-ip")) {
    if (auto a = parse_ip(*real)) return a;
  }
  if (headers.contains("forwarded")) {
    std::vector<std::optional<asio::ip::address>> entries;
    for (auto value : headers.get_all("forwarded")) {
      for (auto element : split(value, ',')) {
        for (auto pair : split(element, ';')) {
          const auto eq = pair.find('=');
          if (eq == std::string_view::npos) continue;
          if (!http::iequals(trim_blanks(pair.substr(0, eq)), "for")) continue;
          entries.push_back(forwarded_node(trim_blanks(pair.substr(eq + 1))));
        }
      }
    }
    if (auto a = walk(entries, trusted)) return a;
  }
  return peer;
}

std::string key_bytes(const asio::ip::address& a) {
  const auto n = normalize(a);
  if (n.is_v4()) {
    const auto b = n.to_v4().to_bytes();
    return std::string(reinterpret_cast<const char*>(b.data()), b.size());
  }
  const auto b = n.to_v6().to_bytes();
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

}  // namespace halvenord::client_addr
