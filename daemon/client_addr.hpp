#pragma once
// The client address of a request, as the rate limiter and the login lockout count it.
//
// Forwarding headers are believed only from a trusted proxy: when the TCP peer lies in one
// of the configured networks (`trusted_proxies`, loopback by default, since the TLS front
// runs on the same host). Otherwise the peer itself is the client, whatever the headers say.
//
// From a trusted peer the first of these that yields an address wins:
//   1. "x-forwarded-for": its entries (of every such header, in order) are walked from the
//      right, the end the proxies append to; trusted proxies are skipped and the first other
//      address is the client. When every entry is a trusted proxy, the leftmost is taken. An
//      entry that is not an address ends the walk (what lies left of it cannot be checked).
//   2. "x-real-ip", when it holds one address.
//   3. "forwarded" (RFC 7239): its "for" parameters, walked the same way; quotes, brackets
//      and a port are dropped; "unknown" and obfuscated names are not addresses.
//   4. the peer.
// IPv4-mapped IPv6 addresses are taken as IPv4 throughout.
#include "daemon/config.hpp"
#include "http/request.hpp"

#include <boost/asio/ip/address.hpp>

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace halvenord::client_addr {

// Request extension set by the rate-limit layer: the client address of the request.
struct ClientAddr {
  boost::asio::ip::address ip;
};

// ::ffff:a.b.c.d as a.b.c.d; any other address unchanged.
boost::asio::ip::address normalize(const boost::asio::ip::address& a);

// Whether `a` lies in one of `trusted`.
bool is_trusted(const boost::asio::ip::address& a, std::span<const config::IpNetwork> trusted);

// One address written alone (surrounding blanks allowed): "192.0.2.1", "2001:db8::1".
std::optional<boost::asio::ip::address> parse_ip(std::string_view text);

// The client address of `req` by the rules above; nullopt only for a request without a
// peer (one made in code), since headers are then never believed.
std::optional<boost::asio::ip::address> resolve(const http::Request& req,
                                                std::span<const config::IpNetwork> trusted);

// The bytes of the address (4 for IPv4, 16 for IPv6): the rate limiter's key.
std::string key_bytes(const boost::asio::ip::address& a);

}  // namespace halvenord::client_addr

namespace halvenord {
using client_addr::ClientAddr;
}  // namespace halvenord
