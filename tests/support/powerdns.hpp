#pragma once
// Reading the throwaway PowerDNS server back in tests: what a zone holds, through its HTTP API,
// and what it answers over DNS. Header-only; the test needs hv_http (and Boost.JSON).
#include "http/client.hpp"
#include "support/services.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace hv::test {

// One RRset as the server holds it.
struct ServedRRset {
  std::uint32_t ttl = 0;
  std::vector<std::string> contents;  // in the server's order
  friend bool operator==(const ServedRRset&, const ServedRRset&) = default;
};
// (owner name, type) -> RRset.
using ServedZone = std::map<std::pair<std::string, std::string>, ServedRRset>;

// A zone name of its own for one test: "z<32 hex digits>.test" (no trailing dot).
inline std::string unique_zone() {
  static thread_local boost::uuids::random_generator gen;
  std::string hex;
  for (char c : boost::uuids::to_string(gen())) {
    if (c != '-') hex.push_back(c);
  }
  return "z" + hex + ".test";
}

// The RRsets of `zone` ("name." form), or nullopt with `error` set when it cannot be read
// (status 404 for an unknown zone).
struct ZoneRead {
  std::optional<ServedZone> zone;
  int status = 0;
  std::string error;
};

inline boost::asio::awaitable<ZoneRead> read_zone(std::string zone) {
  ZoneRead out;
  const auto pdns = powerdns();
  auto client = http::Client::make();
  if (!client) {
    out.error = client.error().to_string();
    co_return out;
  }
  http::ClientRequest request;
  request.url = pdns.api_url + "/api/v1/servers/localhost/zones/" + zone;
  request.headers.set("X-API-Key", pdns.api_key);
  auto response = co_await client->send(std::move(request));
  if (!response) {
    out.error = response.error().to_string();
    co_return out;
  }
  out.status = response->status;
  if (response->status != 200) {
    out.error = response->body;
    co_return out;
  }
  boost::system::error_code ec;
  auto doc = boost::json::parse(response->body, ec);
  if (ec || !doc.is_object() || !doc.as_object().contains("rrsets")) {
    out.error = "unreadable zone: " + response->body;
    co_return out;
  }
  ServedZone served;
  for (const auto& r : doc.at("rrsets").as_array()) {
    ServedRRset set;
    set.ttl = static_cast<std::uint32_t>(r.at("ttl").to_number<std::int64_t>());
    for (const auto& rec : r.at("records").as_array()) set.contents.emplace_back(rec.at("content").as_string());
    served[{std::string(r.at("name").as_string()), std::string(r.at("type").as_string())}] = std::move(set);
  }
  out.zone = std::move(served);
  co_return out;
}

// What the server answers over DNS (TCP, with an EDNS record as resolvers send) to one
// question: the response code (-1 when no response came) and the data of the records of the
// name and type asked for, from the answer and the authority sections (a delegation's NS records
// come in the latter); `error` says why there is no response.
struct DnsAnswer {
  int rcode = -1;
  std::vector<std::string> rdata;
  std::string error;
};

namespace dns_wire {

inline std::uint16_t type_code(const std::string& type) {
  static const std::map<std::string, std::uint16_t> codes{{"A", 1},    {"NS", 2},     {"CNAME", 5},
                                                          {"PTR", 12}, {"MX", 15},    {"TXT", 16},
                                                          {"AAAA", 28}, {"SRV", 33}, {"CAA", 257}};
  const auto it = codes.find(type);
  return it == codes.end() ? 0 : it->second;
}

// The name at `at` (which it moves past the name), in lower case with a final '.', following
// compression pointers; nullopt when the message is cut short or loops.
inline std::optional<std::string> read_name(const std::string& m, std::size_t& at) {
  std::string out;
  std::size_t pos = at;
  bool jumped = false;
  for (int hops = 0; hops < 128; ++hops) {
    if (pos >= m.size()) return std::nullopt;
    const auto len = static_cast<unsigned char>(m[pos]);
    if ((len & 0xC0) == 0xC0) {
      if (pos + 1 >= m.size()) return std::nullopt;
      if (!jumped) at = pos + 2;
      jumped = true;
      pos = ((len & 0x3Fu) << 8u) | static_cast<unsigned char>(m[pos + 1]);
      continue;
    }
    if (len == 0) {
      if (!jumped) at = pos + 1;
      return out.empty() ? std::string(".") : out;
    }
    if (pos + 1 + len > m.size()) return std::nullopt;
    for (std::size_t i = 0; i < len; ++i) out += static_cast<char>(std::tolower(static_cast<unsigned char>(m[pos + 1 + i])));
    out += '.';
    pos += 1 + len;
  }
  return std::nullopt;
}

inline std::uint16_t u16(const std::string& m, std::size_t at) {
  return static_cast<std::uint16_t>((static_cast<unsigned char>(m[at]) << 8u) | static_cast<unsigned char>(m[at + 1]));
}

// Sends all of `data`, or reads exactly `size` bytes into `out`; false on an error or a closed
// connection.
inline bool send_all(int fd, const std::string& data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}
inline bool read_exactly(int fd, std::size_t size, std::string& out) {
  out.resize(size);
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::recv(fd, out.data() + got, size - got, 0);
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace dns_wire

// Asks the stack's PowerDNS for `name` (absolute, "www.zone.test."; labels without escapes) and
// `type` ("A", "TXT", ...). Each read and write waits at most 30 s (a busy machine's server may
// be slow; the answer is not).
inline DnsAnswer ask_dns(const std::string& name, const std::string& type) {
  DnsAnswer out;
  const auto pdns = powerdns();
  const std::uint16_t code = dns_wire::type_code(type);
  std::string query{'\x12', '\x34', 0, 0, 0, 1, 0, 0, 0, 0, 0, 1};
  std::string qname;
  std::size_t at = 0;
  while (at < name.size() && name != ".") {
    const auto dot = name.find('.', at);
    const std::string label = name.substr(at, dot - at);
    qname += static_cast<char>(label.size());
    qname += label;
    if (dot == std::string::npos) break;
    at = dot + 1;
  }
  qname += '\0';
  query += qname;
  query += {static_cast<char>(code >> 8u), static_cast<char>(code & 0xFFu), 0, 1};
  // EDNS: the root, type OPT, a 65535-byte payload, no extended flags, no options.
  query += {0, 0, 41, '\xFF', '\xFF', 0, 0, 0, 0, 0, 0};

  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) {
    out.error = "socket failed";
    return out;
  }
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } closer{fd};
  timeval limit{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(pdns.dns_port);
  ::inet_pton(AF_INET, pdns.dns_addr.c_str(), &addr.sin_addr);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    out.error = "connect failed";
    return out;
  }
  const std::string framed = std::string{static_cast<char>(query.size() >> 8u), static_cast<char>(query.size() & 0xFFu)} + query;
  std::string length, m;
  if (!dns_wire::send_all(fd, framed) || !dns_wire::read_exactly(fd, 2, length) ||
      !dns_wire::read_exactly(fd, dns_wire::u16(length, 0), m) || m.size() < 12) {
    out.error = "no response";
    return out;
  }
  out.rcode = static_cast<unsigned char>(m[3]) & 0x0F;
  const std::size_t questions = dns_wire::u16(m, 4);
  const std::size_t records = std::size_t{dns_wire::u16(m, 6)} + dns_wire::u16(m, 8);
  std::size_t pos = 12;
  for (std::size_t i = 0; i < questions; ++i) {
    if (!dns_wire::read_name(m, pos) || pos + 4 > m.size()) {
      out.error = "unreadable question";
      return out;
    }
    pos += 4;
  }
  std::string wanted;
  for (char c : name) wanted += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (std::size_t i = 0; i < records; ++i) {
    const auto owner = dns_wire::read_name(m, pos);
    if (!owner || pos + 10 > m.size()) {
      out.error = "unreadable record";
      return out;
    }
    const std::uint16_t rtype = dns_wire::u16(m, pos);
    const std::size_t size = dns_wire::u16(m, pos + 8);
    pos += 10;
    if (pos + size > m.size()) {
      out.error = "unreadable record";
      return out;
    }
    if (*owner == wanted && rtype == code) out.rdata.push_back(m.substr(pos, size));
    pos += size;
  }
  return out;
}

}  // namespace hv::test
