#pragma once
// The client hosts of a database user besides `localhost`: one IPv4 or IPv6 address, or a
// network written as an address and a prefix length. Each becomes a MariaDB account (the user
// name at that host) and an opening of port 3306/tcp for that source, so a host is stored, sent
// and compared in one canonical form: a prefix in plain decimal, IPv6 as RFC 5952 writes it
// (lower case, zeros compressed), IPv4 as four plain decimals.
#include "common/result.hpp"

#include <string>
#include <string_view>

namespace halvenord::databases {

inline constexpr std::string_view default_host = "localhost";

// The rule, first failure wins, each message naming the host exactly as given:
//   "invalid host: {}"      empty, or a blank (any Unicode White_Space) first or last
//   (the literal "localhost" passes here; the callers refuse it with their own message)
//   "not an IP: {}"         the part before the first '/' is no IPv4 or IPv6 address, or is
//                           an IPv4-mapped IPv6 address (::ffff:a.b.c.d: the IPv4 form is the one)
//   "unspecified/all-hosts address not allowed: {}"   0.0.0.0 or ::
//   "bad CIDR prefix: {}"   the part after it is not an optional '+' and decimal digits 0..255
//   "CIDR prefix out of range: {}"                     above 32 (IPv4) or 128 (IPv6)
//   "all-hosts CIDR (/0) not allowed: {}"
// Bits below the prefix are kept (10.1.2.3/8 stays). Gives the canonical form.
hv::Result<std::string, std::string> validate_remote_host(std::string_view host);

}  // namespace halvenord::databases
