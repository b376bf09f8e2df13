#include "daemon/middleware/request_id.hpp"

#include "daemon/error.hpp"
#include "daemon/middleware/extensions.hpp"

#include <boost/uuid/random_generator.hpp>

#include <string>

namespace halvenord::middleware {

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// 32 hex digits, with hyphens at the 8-4-4-4-12 places when `hyphens`.
std::optional<boost::uuids::uuid> parse_digits(std::string_view s, bool hyphens) {
  boost::uuids::uuid u{};
  std::size_t pos = 0;
  for (std::size_t i = 0; i < 16; ++i) {
    if (hyphens && (i == 4 || i == 6 || i == 8 || i == 10)) {
      if (pos >= s.size() || s[pos] != '-') return std::nullopt;
      ++pos;
    }
    if (pos + 2 > s.size()) return std::nullopt;
    const int hi = hex_digit(s[pos]), lo = hex_digit(s[pos + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    u.data[i] = static_cast<std::uint8_t>(hi * 16 + lo);
    pos += 2;
  }
  if (pos != s.size()) return std::nullopt;
  return u;
}

// A request id needs uniqueness, not secrecy: a per-thread Mersenne Twister seeded from the
// system's random source once, rather than a system call per request.
boost::uuids::uuid random_uuid() {
  thread_local boost::uuids::random_generator_mt19937 gen;
  return gen();
}

}  // namespace

std::optional<boost::uuids::uuid> parse_request_id(std::string_view v) {
  for (char c : v) {
    const auto b = static_cast<unsigned char>(c);
    if (!(b == '\t' || (b >= 0x20 && b <= 0x7E))) return std::nullopt;
  }
  switch (v.size()) {
    case 32: return parse_digits(v, false);
    case 36: return parse_digits(v, true);
    case 38:
      if (v.front() != '{' || v.back() != '}') return std::nullopt;
      return parse_digits(v.substr(1, 36), true);
    case 45:
      if (!v.starts_with("urn:uuid:")) return std::nullopt;
      return parse_digits(v.substr(9), true);
    default: return std::nullopt;
  }
}

boost::asio::awaitable<http::Response> request_id(http::Request req, http::Handler next) {
  const std::string path(req.path());
  std::optional<boost::uuids::uuid> given;
  if (auto h = req.header("x-request-id")) given = parse_request_id(*h);
  const CorrelationId cid{given ? *given : random_uuid()};
  const std::string id_text = cid.to_string();
  req.extensions().insert(cid);

  http::Response res = co_await next(std::move(req));
  res.headers().set("x-request-id", id_text);
  if (const auto* err = res.extensions().get<ApiError>()) {
    res.body() = err->problem_json(id_text, path);
    res.headers().set("content-type", error::problem_content_type);
    res.headers().remove("content-length");
  }
  co_return res;
}

http::Layer request_id_layer() {
  return [](http::Handler next) -> http::Handler {
    return [next = std::move(next)](http::Request req) { return request_id(std::move(req), next); };
  };
}

}  // namespace halvenord::middleware
