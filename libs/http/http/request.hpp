#pragma once
// An HTTP request as handlers and middleware see it. No Beast types: handler files stay
// quick to compile.
#include "http/cookie.hpp"
#include "http/extensions.hpp"
#include "http/headers.hpp"
#include "http/method.hpp"

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http {

namespace asio = boost::asio;

// Percent-decodes `s` where the escapes are well formed and keeps anything else as it is;
// "+" becomes a space when `plus_as_space` (form and query encoding).
std::string lenient_percent_decode(std::string_view s, bool plus_as_space);

// The TCP peer of a request's connection.
struct Peer {
  asio::ip::address address;
  std::uint16_t port = 0;
};

using Params = std::vector<std::pair<std::string, std::string>>;

class Request {
 public:
  Request() = default;
  // `target` is the request target as sent: the path with an optional "?query".
  Request(Method method, std::string target);

  Method method() const { return method_; }
  // The method token as sent ("GET", or an extension method's own token).
  std::string_view method_name() const;
  void set_method(Method m, std::string_view token = {});

  const std::string& target() const { return target_; }
  // The path of the target without the query, still percent-encoded ("/" when empty).
  std::string_view path() const;
  // The query without the leading "?", still encoded ("" when absent).
  std::string_view query() const;
  void set_target(std::string target);

  // 11 for HTTP/1.1, 10 for HTTP/1.0.
  unsigned version() const { return version_; }
  void set_version(unsigned v) { version_ = v; }

  Headers& headers() { return headers_; }
  const Headers& headers() const { return headers_; }
  std::optional<std::string_view> header(std::string_view name) const { return headers_.get(name); }

  // The body as received. Empty when it was larger than the server's body limit (see
  // body_too_large()).
  std::string& body() { return body_; }
  const std::string& body() const { return body_; }

  // Body limit. The server refuses to buffer a body longer than its own limit and marks the
  // request; a layer may attach a lower limit. Every reader of the body checks
  // body_too_large() first and answers 413 when it is true; a handler that reads no body is
  // unaffected.
  void set_body_limit(std::uint64_t limit) { body_limit_ = limit; }
  std::optional<std::uint64_t> body_limit() const { return body_limit_; }
  void mark_body_too_large() { body_overflow_ = true; }
  bool body_too_large() const {
    return body_overflow_ || (body_limit_ && body_.size() > *body_limit_);
  }

  // True when the content type is application/json or a "+json" type.
  bool has_json_content_type() const;

  // The TCP peer the server took the request from (absent for requests made in code).
  const std::optional<Peer>& peer() const { return peer_; }
  void set_peer(Peer p) { peer_ = std::move(p); }

  Extensions& extensions() { return extensions_; }
  const Extensions& extensions() const { return extensions_; }

  // Path parameters, set by the router: the `{name}` segments of the matched pattern, each
  // percent-decoded, in pattern order.
  std::optional<std::string_view> param(std::string_view name) const;
  const Params& params() const { return params_; }
  void set_params(Params p) { params_ = std::move(p); }

  // The query as name/value pairs in order, percent-decoded, with "+" read as a space
  // (an escape that is not one is kept as written).
  Params query_params() const;
  // The first value of the query parameter `name`.
  std::optional<std::string> query_param(std::string_view name) const;

  // Cookies of every Cookie header, in order.
  std::vector<Cookie> cookies() const;
  // The first cookie named `name`.
  std::optional<std::string> cookie(std::string_view name) const;

  // Whether the client asked to keep the connection open (HTTP/1.1 default).
  bool keep_alive() const;

 private:
  Method method_ = Method::get;
  std::string method_token_;  // only for Method::other
  std::string target_ = "/";
  unsigned version_ = 11;
  Headers headers_;
  std::string body_;
  std::optional<std::uint64_t> body_limit_;
  bool body_overflow_ = false;
  std::optional<Peer> peer_;
  Extensions extensions_;
  Params params_;
};

}  // namespace http
