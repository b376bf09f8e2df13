/*
 * Turns the text of a TOML document into a Config, and holds the address, network and URL helpers
 * that go with it. load parses the text, walks the root keys in file order and looks each one up
 * in the fields table, whose row names the reader that checks the value and writes it to its
 * Config member. A reader returns nullopt on success; the first Failure ends the load and is
 * reported with its key and position. Required keys are looked for only after the keys that are
 * there have been read, so a bad value is reported before a missing one.
 */
#include "daemon/config.hpp"

// Debian's toml++ is a compiled library built with exceptions: parse() throws
// toml::parse_error, which is caught right here.
#include <toml++/toml.h>

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bitset>
#include <utility>
#include <variant>

namespace halvenord::config {

// ---- small value types ----------------------------------------------------------

std::string SocketAddr::to_string() const {
  // The brackets keep the port's colon apart from those of an IPv6 address, as in "[::1]:8080";
  // parse reads both forms back.
  return v6 ? fmt::format("[{}]:{}", ip, port) : fmt::format("{}:{}", ip, port);
}

namespace {

// Accepts decimal digits only, so a sign or a blank fails. Port 0 passes; a caller that cannot use
// it has to refuse it, as read_name_servers does.
std::optional<std::uint16_t> parse_port(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked after each digit, so v is at most 65535 before the next multiplication and cannot
    // overflow however long the text is.
    if (v > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(v);
}

}  // namespace

std::optional<SocketAddr> SocketAddr::parse(std::string_view text) {
  SocketAddr out;
  std::string_view host;
  std::string_view port;
  if (text.starts_with('[')) {
    // In "[::1]:8080" the "]:" is found at 4, so the host is the three characters from 1, "::1",
    // and the port starts at 6.
    const auto close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    out.v6 = true;
  } else {
    // The last colon parts host and port. An IPv6 address without brackets, such as "::1:8080",
    // leaves the host "::1", which the IPv4 parser below refuses; host names fail there too.
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  auto p = parse_port(port);
  if (!p) return std::nullopt;
  out.port = *p;

  // inet_pton needs a terminated string, which a string_view does not promise.
  const std::string host_z(host);
  if (out.v6) {
    in6_addr a{};
    if (inet_pton(AF_INET6, host_z.c_str(), &a) != 1) return std::nullopt;
    char buf[INET6_ADDRSTRLEN] = {};
    // The address is written back from its binary form, so different spellings end up alike:
    // "2001:DB8:0:0::1" is stored as "2001:db8::1".
    if (inet_ntop(AF_INET6, &a, buf, sizeof buf) == nullptr) return std::nullopt;
    out.ip = buf;
  } else {
    in_addr a{};
    if (inet_pton(AF_INET, host_z.c_str(), &a) != 1) return std::nullopt;
    char buf[INET_ADDRSTRLEN] = {};
    if (inet_ntop(AF_INET, &a, buf, sizeof buf) == nullptr) return std::nullopt;
    out.ip = buf;
  }
  return out;
}

// Reads an address with an optional "/prefix". Without one the network is that single address: /32
// for IPv4, /128 for IPv6.
std::optional<IpNetwork> IpNetwork::parse(std::string_view text) {
  IpNetwork out;
  std::string_view addr = text;
  std::optional<unsigned> prefix;
  if (const auto slash = text.find('/'); slash != std::string_view::npos) {
    addr = text.substr(0, slash);
    const std::string_view digits = text.substr(slash + 1);
    // Three digits are enough for 128 and keep v at 999 or less, so the sum cannot overflow.
    // Whether the prefix fits is tested once the family is known.
    if (digits.empty() || digits.size() > 3) return std::nullopt;
    unsigned v = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + static_cast<unsigned>(c - '0');
    }
    prefix = v;
  }
  const std::string addr_z(addr);
  if (addr_z.find(':') != std::string::npos) {
    in6_addr a{};
    if (inet_pton(AF_INET6, addr_z.c_str(), &a) != 1) return std::nullopt;
    std::copy(std::begin(a.s6_addr), std::end(a.s6_addr), out.bytes.begin());
    out.v6 = true;
  } else {
    in_addr a{};
    if (inet_pton(AF_INET, addr_z.c_str(), &a) != 1) return std::nullopt;
    const auto* b = reinterpret_cast<const std::uint8_t*>(&a.s_addr);
    std::copy(b, b + 4, out.bytes.begin());
  }
  const unsigned max = out.v6 ? 128 : 32;
  const unsigned bits = prefix.value_or(max);
  if (bits > max) return std::nullopt;
  out.prefix = static_cast<std::uint8_t>(bits);
  for (unsigned i = 0; i < 16; ++i) {  // clear the host bits
    const unsigned first_bit = i * 8;
    if (first_bit >= bits) {
      out.bytes[i] = 0;
    } else if (bits - first_bit < 8) {
      out.bytes[i] &= static_cast<std::uint8_t>(0xFF00u >> (bits - first_bit));
    }
  }
  return out;
}

// Takes an address as raw bytes in network order, 4 for IPv4 or 16 for IPv6. A mapped IPv6 address
// is cut down to its last four bytes and so is tested against IPv4 networks only.
bool IpNetwork::contains(std::span<const std::uint8_t> address) const noexcept {
  static constexpr std::array<std::uint8_t, 12> mapped_prefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (address.size() == 16 && std::equal(mapped_prefix.begin(), mapped_prefix.end(), address.begin())) {
    address = address.subspan(12);
  }
  // An address of the other family, or of any other length, is outside the network. This also
  // bounds the loop, since parse keeps the prefix within the family's width.
  if (address.size() != (v6 ? 16u : 4u)) return false;
  unsigned bits = prefix;
  // Each round compares one byte and uses up to 8 prefix bits: a /12 takes mask 0xFF, then 0xF0,
  // then stops. The conditional keeps the unsigned count from wrapping below zero. With /0 no
  // round runs and each address of the family matches.
  for (std::size_t i = 0; bits > 0; ++i, bits = bits > 8 ? bits - 8 : 0) {
    const auto mask = static_cast<std::uint8_t>(bits >= 8 ? 0xFFu : (0xFF00u >> bits) & 0xFFu);
    if ((address[i] & mask) != bytes[i]) return false;
  }
  return true;
}

std::string IpNetwork::to_string() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (v6) {
    in6_addr a{};
    std::copy(bytes.begin(), bytes.end(), std::begin(a.s6_addr));
    inet_ntop(AF_INET6, &a, buf, sizeof buf);
  } else {
    in_addr a{};
    std::copy(bytes.begin(), bytes.begin() + 4, reinterpret_cast<std::uint8_t*>(&a.s_addr));
    inet_ntop(AF_INET, &a, buf, sizeof buf);
  }
  return fmt::format("{}/{}", buf, prefix);
}

// Spelled as SocketAddr::to_string writes them, the same form read_name_servers stores.
std::vector<std::string> default_dns_verify_name_servers() {
  return {"1.1.1.1:53", "1.0.0.1:53", "[2606:4700:4700::1111]:53", "[2606:4700:4700::1001]:53"};
}

// The literals are valid, so the parsed values are dereferenced without a test; a replacement has
// to parse as well.
std::vector<IpNetwork> default_trusted_proxies() {
  return {*IpNetwork::parse("127.0.0.0/8"), *IpNetwork::parse("::1/128")};
}

// These words are the spellings read_update_channel accepts; keep the two in step so that a
// printed value can be read again.
std::string_view to_string(UpdateChannel c) noexcept {
  return c == UpdateChannel::Beta ? "beta" : "stable";
}

// Matches the spellings in read_dns_verify_backend.
std::string_view to_string(DnsVerifyBackend b) noexcept {
  return b == DnsVerifyBackend::Stub ? "stub" : "resolver";
}

// ---- the loader --------------------------------------------------------------------

namespace {

// What a value is, for "invalid type" reports.
std::string describe(const toml::node& n) {
  // Each case asks for exactly the type it has just matched, so the optional it dereferences is
  // filled.
  switch (n.type()) {
    case toml::node_type::string:
      return fmt::format("string \"{}\"", *n.value<std::string_view>());
    case toml::node_type::integer: return fmt::format("integer `{}`", *n.value<std::int64_t>());
    case toml::node_type::floating_point: return fmt::format("floating point `{}`", *n.value<double>());
    case toml::node_type::boolean: return fmt::format("boolean `{}`", *n.value<bool>());
    case toml::node_type::table: return "table";
    case toml::node_type::array: return "array";
    case toml::node_type::date: return "date";
    case toml::node_type::time: return "time";
    case toml::node_type::date_time: return "date-time";
    case toml::node_type::none: break;
  }
  return "value";
}

// A failure inside the document: where, which key, what.
struct Failure {
  // A default position means that none is known; report then leaves out line and column.
  toml::source_position where{};
  std::string key;
  std::string message;
};

using Check = std::optional<Failure>;

// The position is that of the offending value, not of its key.
Failure fail_at(const toml::node& n, std::string key, std::string message) {
  return Failure{n.source().begin, std::move(key), std::move(message)};
}

std::string report(const Failure& f) {
  if (f.where) {
    return fmt::format("TOML parse error at line {}, column {}: key `{}`: {}", f.where.line,
                       f.where.column, f.key, f.message);
  }
  return fmt::format("TOML parse error: key `{}`: {}", f.key, f.message);
}

// The node's string, or the "invalid type" failure.
std::variant<std::string, Failure> string_of(const toml::node& n, const std::string& key) {
  // value_exact does not convert, so a number or a boolean is refused rather than turned into
  // text.
  if (auto s = n.value_exact<std::string>()) return std::move(*s);
  return fail_at(n, key, fmt::format("invalid type: {}, expected a string", describe(n)));
}

// Entries of a table in the order in which their keys stand in the file.
std::vector<std::pair<const toml::key*, const toml::node*>> in_file_order(const toml::table& t) {
  // A toml::table iterates by sorted key, which would make the reported failure depend on
  // spelling; sorting by position reports the first one in the file. The pointers refer into t,
  // which must outlive the result.
  std::vector<std::pair<const toml::key*, const toml::node*>> out;
  out.reserve(t.size());
  for (auto&& [k, v] : t) out.emplace_back(&k, &v);
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    const auto& pa = a.first->source().begin;
    const auto& pb = b.first->source().begin;
    return pa.line != pb.line ? pa.line < pb.line : pa.column < pb.column;
  });
  return out;
}

// ---- field readers ----

using Reader = Check (*)(const toml::node&, const std::string& key, Config&);

// A positive integer.
template <auto Member>
Check read_count(const toml::node& n, const std::string& key, Config& c) {
  // value_exact takes integers only, so 5.0 and "5" are type failures and not 5.
  auto v = n.value_exact<std::int64_t>();
  if (!v) return fail_at(n, key, fmt::format("invalid type: {}, expected a positive integer", describe(n)));
  // Has to come before the cast below, which would turn -1 into a huge unsigned count.
  if (*v <= 0) return fail_at(n, key, fmt::format("invalid value: integer `{}`, expected a positive integer", *v));
  c.*Member = static_cast<std::uint64_t>(*v);
  return std::nullopt;
}

// A non-negative integer.
template <auto Member>
Check read_count_or_zero(const toml::node& n, const std::string& key, Config& c) {
  auto v = n.value_exact<std::int64_t>();
  if (!v) return fail_at(n, key, fmt::format("invalid type: {}, expected a non-negative integer", describe(n)));
  // Differs from read_count only in letting 0 through.
  if (*v < 0) return fail_at(n, key, fmt::format("invalid value: integer `{}`, expected a non-negative integer", *v));
  c.*Member = static_cast<std::uint64_t>(*v);
  return std::nullopt;
}

// The member pointer is a template argument, so each instantiation is a plain function that fits
// Reader and can stand in the fields table. The text is stored as given, the empty string
// included.
template <auto Member>
Check read_text(const toml::node& n, const std::string& key, Config& c) {
  auto s = string_of(n, key);
  if (auto* f = std::get_if<Failure>(&s)) return std::move(*f);
  c.*Member = std::move(std::get<std::string>(s));
  return std::nullopt;
}

template <auto Member>
Check read_path(const toml::node& n, const std::string& key, Config& c) {
  auto s = string_of(n, key);
  if (auto* f = std::get_if<Failure>(&s)) return std::move(*f);
  // The path is taken as written; whether it exists is not looked at here.
  c.*Member = std::filesystem::path(std::move(std::get<std::string>(s)));
  return std::nullopt;
}

// Stores the parsed address, so the member holds the normalised spelling. Port 0 is accepted.
template <auto Member>
Check read_socket(const toml::node& n, const std::string& key, Config& c) {
  auto s = string_of(n, key);
  if (auto* f = std::get_if<Failure>(&s)) return std::move(*f);
  const std::string& text = std::get<std::string>(s);
  auto addr = SocketAddr::parse(text);
  if (!addr) {
    return fail_at(n, key,
                   fmt::format("invalid socket address syntax \"{}\": expected an IP address and a "
                               "port, such as 127.0.0.1:8080 or [::1]:8080",
                               text));
  }
  c.*Member = std::move(*addr);
  return std::nullopt;
}

// Compares exactly, with case: "Beta" is no match for "beta". The out value is written only on a
// match, and the failure lists every accepted spelling.
template <class E, std::size_t N>
Check read_enum_into(const toml::node& n, const std::string& key, E& out,
                     const std::array<std::pair<std::string_view, E>, N>& spellings) {
  auto s = string_of(n, key);
  if (auto* f = std::get_if<Failure>(&s)) return std::move(*f);
  const std::string& text = std::get<std::string>(s);
  for (const auto& [spelling, value] : spellings) {
    if (text == spelling) {
      out = value;
      return std::nullopt;
    }
  }
  std::string expected;
  for (std::size_t i = 0; i < N; ++i) {
    // Only the last spelling is preceded by " or ": two give "`stable` or `beta`", while three
    // would give "`a`, `b` or `c`".
    if (i != 0) expected += i + 1 == N ? " or " : ", ";
    expected += fmt::format("`{}`", spellings[i].first);
  }
  return fail_at(n, key, fmt::format("unknown variant `{}`, expected {}", text, expected));
}

Check read_update_channel(const toml::node& n, const std::string& key, Config& c) {
  static constexpr std::array<std::pair<std::string_view, UpdateChannel>, 2> spellings{{
      {"stable", UpdateChannel::Stable},
      {"beta", UpdateChannel::Beta},
  }};
  return read_enum_into(n, key, c.update_channel, spellings);
}

Check read_dns_verify_backend(const toml::node& n, const std::string& key, Config& c) {
  static constexpr std::array<std::pair<std::string_view, DnsVerifyBackend>, 2> spellings{{
      {"resolver", DnsVerifyBackend::Resolver},
      {"stub", DnsVerifyBackend::Stub},
  }};
  return read_enum_into(n, key, c.dns_verify_backend, spellings);
}

// One entry of `hosts`: a table with id, hostname and address (other keys are
// skipped), or an array whose first three values are those, in order.
std::variant<HostEntry, Failure> read_host(const toml::node& n, const std::string& key) {
  HostEntry h;
  // Both lambdas take the key of the value they read, so a failure names the exact element, such
  // as "hosts[2].address" or "hosts[2][1]", and not just the entry.
  const auto read_id = [&](const toml::node& v, const std::string& k) -> Check {
    auto s = string_of(v, k);
    if (auto* f = std::get_if<Failure>(&s)) return std::move(*f);
    const std::string& text = std::get<std::string>(s);
    auto u = ids::parse_uuid(text);
    if (!u) return fail_at(v, k, fmt::format("invalid UUID \"{}\"", text));
    h.id = *u;
    return std::nullopt;
  };
  const auto read_string = [&](const toml::node& v, const std::string& k, std::string& out) -> Check {
    auto s = string_of(v, k);
    if (auto* f = std::get_if<Failure>(&s)) return std::move(*f);
    out = std::move(std::get<std::string>(s));
    return std::nullopt;
  };

  if (const auto* arr = n.as_array()) {
    // Only a short array is refused; values after the third are ignored.
    if (arr->size() < 3) {
      return fail_at(n, key,
                     fmt::format("invalid length {}, expected 3 values (id, hostname, address)",
                                 arr->size()));
    }
    if (auto f = read_id((*arr)[0], key + "[0]")) return std::move(*f);
    if (auto f = read_string((*arr)[1], key + "[1]", h.hostname)) return std::move(*f);
    if (auto f = read_string((*arr)[2], key + "[2]", h.address)) return std::move(*f);
    return h;
  }
  const auto* tbl = n.as_table();
  if (tbl == nullptr) {
    return fail_at(n, key,
                   fmt::format("invalid type: {}, expected a host entry (a table with id, hostname "
                               "and address)",
                               describe(n)));
  }
  // Bits 0, 1 and 2 stand for id, hostname and address, in the order of the names array below,
  // which turns an unset bit into its field name.
  std::bitset<3> seen;
  for (auto [k, v] : in_file_order(*tbl)) {
    const std::string_view name = k->str();
    const std::string field_key = fmt::format("{}.{}", key, name);
    if (name == "id") {
      if (auto f = read_id(*v, field_key)) return std::move(*f);
      seen.set(0);
    } else if (name == "hostname") {
      if (auto f = read_string(*v, field_key, h.hostname)) return std::move(*f);
      seen.set(1);
    } else if (name == "address") {
      if (auto f = read_string(*v, field_key, h.address)) return std::move(*f);
      seen.set(2);
    }
  }
  static constexpr std::array<std::string_view, 3> names{"id", "hostname", "address"};
  // Runs after the loop, so a bad field is reported before a missing one. An empty string counts
  // as present.
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (!seen.test(i)) return fail_at(n, key, fmt::format("missing field `{}`", names[i]));
  }
  return h;
}

Check read_hosts(const toml::node& n, const std::string& key, Config& c) {
  const auto* arr = n.as_array();
  if (arr == nullptr) {
    return fail_at(n, key,
                   fmt::format("invalid type: {}, expected an array of host entries", describe(n)));
  }
  // Entries are gathered in a local list and moved into the Config only when all have been read.
  // An empty array is valid and leaves no hosts.
  std::vector<HostEntry> hosts;
  hosts.reserve(arr->size());
  for (std::size_t i = 0; i < arr->size(); ++i) {
    auto h = read_host((*arr)[i], fmt::format("{}[{}]", key, i));
    if (auto* f = std::get_if<Failure>(&h)) return std::move(*f);
    hosts.push_back(std::move(std::get<HostEntry>(h)));
  }
  c.hosts = std::move(hosts);
  return std::nullopt;
}

// Reads addresses and CIDR blocks, a bare address counting as a network of one.
Check read_trusted_proxies(const toml::node& n, const std::string& key, Config& c) {
  const auto* arr = n.as_array();
  if (arr == nullptr) {
    return fail_at(n, key,
                   fmt::format("invalid type: {}, expected an array of addresses or CIDR blocks", describe(n)));
  }
  std::vector<IpNetwork> nets;
  nets.reserve(arr->size());
  for (std::size_t i = 0; i < arr->size(); ++i) {
    const std::string entry_key = fmt::format("{}[{}]", key, i);
    auto s = string_of((*arr)[i], entry_key);
    if (auto* f = std::get_if<Failure>(&s)) return std::move(*f);
    const std::string& text = std::get<std::string>(s);
    auto net = IpNetwork::parse(text);
    if (!net) {
      return fail_at((*arr)[i], entry_key,
                     fmt::format("invalid address or CIDR block \"{}\": expected an IP address with an "
                                 "optional prefix length, such as 10.0.0.1 or 10.0.0.0/8",
                                 text));
    }
    nets.push_back(*net);
  }
  // The list replaces what was there and is not added to it: a file that sets this key must name
  // loopback itself if it is to stay trusted, and an empty array trusts no proxy.
  c.trusted_proxies = std::move(nets);
  return std::nullopt;
}

Check read_name_servers(const toml::node& n, const std::string& key, Config& c) {
  const auto* arr = n.as_array();
  if (arr == nullptr) return fail_at(n, key, fmt::format("invalid type: {}, expected an array of name servers", describe(n)));
  std::vector<std::string> servers;
  for (std::size_t i = 0; i < arr->size(); ++i) {
    const std::string entry_key = fmt::format("{}[{}]", key, i);
    auto s = string_of((*arr)[i], entry_key);
    if (auto* f = std::get_if<Failure>(&s)) return std::move(*f);
    const std::string& text = std::get<std::string>(s);
    auto addr = SocketAddr::parse(text);
    // Port 0 parses as a socket address but cannot be queried, so it is refused here.
    if (!addr || addr->port == 0) {
      return fail_at((*arr)[i], entry_key,
                     fmt::format("invalid name server \"{}\": expected address:port, such as 192.0.2.53:53 or "
                                 "[2001:db8::53]:53",
                                 text));
    }
    // The normalised form is stored, not the text from the file.
    servers.push_back(addr->to_string());
  }
  // The key replaces the list that c held, so an empty array would leave no server to ask. Leaving
  // the key out keeps that list.
  if (servers.empty()) return fail_at(n, key, "no name servers: at least one is needed");
  c.dns_verify_name_servers = std::move(servers);
  return std::nullopt;
}

// One row of the table: what keys() tells callers about the key, and the function that reads it.
struct Field {
  KeyInfo info;
  Reader read;
};

// The keys, in the order of Config's fields; this is also the order in which
// missing required keys are looked for.
constexpr std::array<Field, 39> fields{{
    {{"panel_host", true}, &read_text<&Config::panel_host>},
    {{"admin_listen", true}, &read_socket<&Config::admin_listen>},
    {{"user_listen", true}, &read_socket<&Config::user_listen>},
    {{"helper_socket", true}, &read_path<&Config::helper_socket>},
    {{"postgres_url", true}, &read_text<&Config::postgres_url>},
    {{"mariadb_admin_url", true}, &read_text<&Config::mariadb_admin_url>},
    {{"powerdns_api_url", true}, &read_text<&Config::powerdns_api_url>},
    {{"powerdns_api_key_path", true}, &read_path<&Config::powerdns_api_key_path>},
    {{"master_key_path", true}, &read_path<&Config::master_key_path>},
    {{"internal_ca_cert_path", true}, &read_path<&Config::internal_ca_cert_path>},
    {{"internal_ca_key_path", true}, &read_path<&Config::internal_ca_key_path>},
    {{"panel_cert_path", true}, &read_path<&Config::panel_cert_path>},
    {{"panel_key_path", true}, &read_path<&Config::panel_key_path>},
    {{"hosts", false}, &read_hosts},
    {{"internal_ca_algorithm", false}, &read_text<&Config::internal_ca_algorithm>},
    {{"redis_url", true}, &read_text<&Config::redis_url>},
    {{"data_dir", true}, &read_path<&Config::data_dir>},
    {{"log_dir", true}, &read_path<&Config::log_dir>},
    {{"update_channel", true}, &read_update_channel},
    {{"acme_account_email", true}, &read_text<&Config::acme_account_email>},
    {{"acme_directory_url", true}, &read_text<&Config::acme_directory_url>},
    {{"acme_ca_path", false}, &read_text<&Config::acme_ca_path>},
    {{"dns_verify_backend", true}, &read_dns_verify_backend},
    {{"dns_verify_stub_token", false}, &read_text<&Config::dns_verify_stub_token>},
    {{"dns_verify_name_servers", false}, &read_name_servers},
    {{"wordpress_pinned_version", true}, &read_text<&Config::wordpress_pinned_version>},
    {{"wordpress_sha256", true}, &read_text<&Config::wordpress_sha256>},
    {{"pma_signon_key_path", true}, &read_path<&Config::pma_signon_key_path>},
    {{"mailcow_default_api_url", false}, &read_text<&Config::mailcow_default_api_url>},
    {{"deploy_webhook_key_path", true}, &read_path<&Config::deploy_webhook_key_path>},
    {{"jail_skeleton_path", true}, &read_path<&Config::jail_skeleton_path>},
    {{"jail_node_skeleton_path", true}, &read_path<&Config::jail_node_skeleton_path>},
    {{"jail_log_dir", true}, &read_path<&Config::jail_log_dir>},
    {{"zerossl_directory_url", false}, &read_text<&Config::zerossl_directory_url>},
    {{"trusted_proxies", false}, &read_trusted_proxies},
    {{"backup_jobs_at_once", false}, &read_count<&Config::backup_jobs_at_once>},
    {{"periodic_job_every", false}, &read_count_or_zero<&Config::periodic_job_every>},
    {{"cert_renew_again_after_secs", false}, &read_count<&Config::cert_renew_again_after_secs>},
    {{"cert_orders_per_account_per_day", false}, &read_count<&Config::cert_orders_per_account_per_day>},
}};

// Built from fields at compile time, so the public list cannot drift from the table the loader
// uses.
constexpr std::array<KeyInfo, fields.size()> key_infos = [] {
  std::array<KeyInfo, fields.size()> out{};
  for (std::size_t i = 0; i < fields.size(); ++i) out[i] = fields[i].info;
  return out;
}();

// The test-only acquisition time-out: taken when it is a positive integer,
// skipped like an unknown key otherwise.
void read_test_only_timeout(const toml::node& n, Config& c) {
  // The integer counts milliseconds.
  if (auto v = n.value_exact<std::int64_t>(); v && *v > 0) {
    c.test_only_postgres_acquire_timeout = std::chrono::milliseconds(*v);
  }
}

}  // namespace

// The span views an array with static storage, so it stays valid for the whole run.
std::span<const KeyInfo> keys() noexcept { return key_infos; }

// Returns either a complete Config or the first error as text; a partly filled c is dropped on
// failure.
hv::Result<Config, DaemonError> load(std::string_view text) {
  toml::table root;
  try {
    // Syntax errors, a key defined twice among them, surface here as an exception and become the
    // same kind of result as a bad value.
    root = toml::parse(text);
  } catch (const toml::parse_error& e) {
    const auto& at = e.source().begin;
    return std::unexpected(DaemonError::config(
        fmt::format("TOML parse error at line {}, column {}: {}", at.line, at.column, e.description())));
  }

  // Starts with Config's own defaults; an optional key that is absent keeps its default, because
  // no reader runs for it.
  Config c;
  std::bitset<fields.size()> present;
  for (auto [k, v] : in_file_order(root)) {
    const std::string_view name = k->str();
    // The test-only keys are handled ahead of the table and set no bit in present. A value of the
    // wrong type leaves the default and is not an error.
    if (name == test_only_postgres_acquire_timeout_key) {
      read_test_only_timeout(*v, c);
      continue;
    }
    if (name == test_only_aborting_job_kind_key) {
      if (auto kind = v->value_exact<std::string>()) c.test_only_aborting_job_kind = std::move(*kind);
      continue;
    }
    const auto it = std::find_if(fields.begin(), fields.end(),
                                 [name](const Field& f) { return f.info.key == name; });
    if (it == fields.end()) continue;  // unknown keys are skipped, whatever their value
    if (auto failure = it->read(*v, std::string(name), c)) {
      return std::unexpected(DaemonError::config(report(*failure)));
    }
    // The bit number is the row's index in fields, the same index the check for required keys
    // uses.
    present.set(static_cast<std::size_t>(it - fields.begin()));
  }
  // Names the first required key missing in table order. There is no node to point at, so the
  // message has no line or column.
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].info.required && !present.test(i)) {
      return std::unexpected(
          DaemonError::config(fmt::format("missing field `{}`", fields[i].info.key)));
    }
  }
  return c;
}

std::string redact_url(std::string_view url) {
  const auto scheme_end = url.find("://");
  // Text without "://" is searched for user information from its first character.
  const std::size_t start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  // The last "@" after the scheme ends the user information; taking the last one also hides
  // a password that holds an unescaped "@", "/", "?" or "#" (and, should the "@" belong to
  // the query, everything before it).
  std::string out(url.substr(0, start));
  std::string_view rest = url.substr(start);
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) {
    out += "***";
    // Removes up to the "@" but keeps the sign itself, so it follows the stars.
    rest.remove_prefix(at);
  }
  // Drops the query and fragment, which can carry credentials too. This runs after the user
  // information is gone, so a "?" in a password does not cut off the host.
  out += rest.substr(0, rest.find_first_of("?#"));
  return out;
}

}  // namespace halvenord::config
