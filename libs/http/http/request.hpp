#pragma once
// An HTTP request as handlers and middleware see it. No Beast types: handler files stay
// quick to compile.
#include "common/result.hpp"
#include "http/body.hpp"
#include "http/cookie.hpp"
#include "http/extensions.hpp"
#include "http/headers.hpp"
#include "http/method.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <memory>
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

namespace detail {
// The server's side of a body still on the connection.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Reads the whole body into `out`, refusing one longer than `limit`, its bytes charged as
  // they arrive to `lease`, a lease on the share of `client`. Called at most once.
  virtual asio::awaitable<hv::Result<void, BodyError>> read(std::uint64_t limit,
                                                            std::optional<asio::ip::address> client,
                                                            std::string& out,
                                                            std::optional<BodyBudget::Lease>& lease) = 0;
};
struct BodyState;
}  // namespace detail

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

  // The body. A request taken from a connection arrives with its body unread: read_body()
  // reads it the first time it is called and answers the same text (or the same error)
  // afterwards. It honours the body limit (too_large), the server's budget of body bytes and
  // the share of it the request's client may hold (busy), and the server's read time-outs
  // (failed). The text stays valid while the request,
  // or a copy of it, lives. Read the body inside the request's handler, before answering:
  // once the answer is given, the connection has moved on and the read fails.
  asio::awaitable<hv::Result<std::string_view, BodyError>> read_body() const;
  // Reads the body as read_body() does and hands it over with its share of the budget: the
  // request keeps nothing of it (a later read fails), so its memory goes back as soon as the
  // caller drops it. For readers that turn the body into something else at once.
  asio::awaitable<hv::Result<OwnedBody, BodyError>> take_body() const;
  // Sets the body of a request made in code.
  void set_body(std::string body);
  // The length of the body the client announced (content-length); nullopt for a chunked
  // body, and for a request made in code.
  std::optional<std::uint64_t> announced_length() const;

  // Body limit: the server attaches its own, a layer may attach a lower one.
  void set_body_limit(std::uint64_t limit) { body_limit_ = limit; }
  std::optional<std::uint64_t> body_limit() const { return body_limit_; }
  // True when the body is known to be over the limit without reading it: its announced
  // length, or the length of a body set in code, is.
  bool body_too_large() const;

  // The client whose share of the body budget the body is charged to: the one a layer names
  // (the client a trusted proxy forwards for), else the TCP peer's address.
  void set_body_client(asio::ip::address client) { body_client_ = std::move(client); }
  std::optional<asio::ip::address> body_client() const;

  // Used by the server: the body waits on the connection.
  void attach_body(std::shared_ptr<detail::BodySource> source, std::optional<std::uint64_t> announced);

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
  std::shared_ptr<detail::BodyState> body_;
  std::optional<std::uint64_t> body_limit_;
  std::optional<asio::ip::address> body_client_;
  std::optional<Peer> peer_;
  Extensions extensions_;
  Params params_;
};

}  // namespace http
