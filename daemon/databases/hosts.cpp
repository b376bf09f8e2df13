#include "daemon/databases/hosts.hpp"

#include "daemon/validate/validate.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>

namespace halvenord::databases {

namespace {

// The code point a UTF-8 sequence starting at `s[i]` holds (nullopt when malformed), and its
// length.
std::optional<char32_t> decode_at(std::string_view s, std::size_t i, std::size_t& length) {
  const auto b = static_cast<unsigned char>(s[i]);
  std::size_t n = 0;
  char32_t cp = 0;
  if (b < 0x80) return length = 1, char32_t(b);
  if ((b & 0xE0) == 0xC0) n = 2, cp = b & 0x1F;
  else if ((b & 0xF0) == 0xE0) n = 3, cp = b & 0x0F;
  else if ((b & 0xF8) == 0xF0) n = 4, cp = b & 0x07;
  else return std::nullopt;
  if (i + n > s.size()) return std::nullopt;
  for (std::size_t k = 1; k < n; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (c & 0x3F);
  }
  length = n;
  return cp;
}

bool white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool starts_blank(std::string_view s) {
  std::size_t n = 0;
  auto c = decode_at(s, 0, n);
  return c && white_space(*c);
}

bool ends_blank(std::string_view s) {
  // The last sequence starts at the last byte that is not a continuation byte.
  std::size_t i = s.size() - 1;
  while (i > 0 && s.size() - i < 4 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  std::size_t n = 0;
  auto c = decode_at(s, i, n);
  return c && i + n == s.size() && white_space(*c);
}

struct Address {
  bool v6 = false;
  std::array<unsigned char, 16> bytes{};
};

// Dotted quads without leading zeros, or RFC 4291 text (a trailing dotted quad included)
// without brackets or zone: inet_pton reads exactly these, and the whole text.
std::optional<Address> read_address(std::string_view text) {
  const std::string s(text);
  if (s.find('\0') != std::string::npos) return std::nullopt;
  Address a;
  if (inet_pton(AF_INET, s.c_str(), a.bytes.data()) == 1) return a;
  if (inet_pton(AF_INET6, s.c_str(), a.bytes.data()) == 1) {
    a.v6 = true;
    return a;
  }
  return std::nullopt;
}

bool v4_mapped(const Address& a) {
  return a.v6 && std::all_of(a.bytes.begin(), a.bytes.begin() + 10, [](unsigned char b) { return b == 0; }) &&
         a.bytes[10] == 0xff && a.bytes[11] == 0xff;
}

bool unspecified(const Address& a) {
  const auto end = a.bytes.begin() + (a.v6 ? 16 : 4);
  return std::all_of(a.bytes.begin(), end, [](unsigned char b) { return b == 0; });
}

// An optional '+' and decimal digits whose value is at most 255 (leading zeros allowed).
std::optional<unsigned> read_prefix(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + unsigned(c - '0');
    if (value > 255) return std::nullopt;
  }
  return value;
}

// The canonical text through the web rules' address reader, fed the groups written out in
// full (within its length bound whatever form the host used).
std::string canonical(const Address& a, std::optional<unsigned> prefix) {
  std::string text;
  if (a.v6) {
    for (std::size_t i = 0; i < 8; ++i) {
      if (i > 0) text += ':';
      text += fmt::format("{:x}", unsigned(a.bytes[2 * i]) << 8 | a.bytes[2 * i + 1]);
    }
  } else {
    text = fmt::format("{}.{}.{}.{}", a.bytes[0], a.bytes[1], a.bytes[2], a.bytes[3]);
  }
  if (prefix) text += fmt::format("/{}", *prefix);
  auto read = validate::cidr(text);
  return read ? std::move(*read) : text;
}

}  // namespace

hv::Result<std::string, std::string> validate_remote_host(std::string_view host) {
  const auto refuse = [&](std::string_view message) {
    return std::unexpected(fmt::format("{}: {}", message, host));
  };
  if (host.empty()) return refuse("invalid host");
  if (host == default_host) return std::string(host);
  if (starts_blank(host) || ends_blank(host)) return refuse("invalid host");
  const auto slash = host.find('/');
  const auto address = read_address(host.substr(0, slash));
  if (!address || v4_mapped(*address)) return refuse("not an IP");
  if (unspecified(*address)) return refuse("unspecified/all-hosts address not allowed");
  if (slash == std::string_view::npos) return canonical(*address, std::nullopt);
  const auto prefix = read_prefix(host.substr(slash + 1));
  if (!prefix) return refuse("bad CIDR prefix");
  if (*prefix > (address->v6 ? 128U : 32U)) return refuse("CIDR prefix out of range");
  if (*prefix == 0) return refuse("all-hosts CIDR (/0) not allowed");
  return canonical(*address, prefix);
}

}  // namespace halvenord::databases
