// The HTTP client: URLs, resolving and connecting, and plain-text exchanges.
#include "http/client.hpp"

#include "http/detail/client_exchange.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/url/parse.hpp>

#include <memory>
#include <optional>
#include <utility>

namespace http {

namespace detail {

namespace {
constexpr auto tok = asio::as_tuple(asio::use_awaitable);
using tcp = asio::ip::tcp;

ClientError bad_url(std::string_view url, std::string why) {
  return ClientError{ClientError::Kind::invalid_url, "invalid URL '" + std::string(url) + "': " + std::move(why)};
}
}  // namespace

// Prints 2000 ms as "2s" and 1500 ms as "1500ms".
std::string describe(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

// Splits an absolute URL into what connecting and the request line need. An https URL for host h
// with port 8443, path /a and query b=1 gives tls on, port "8443", Host value "h:8443" and target
// "/a?b=1".
hv::Result<Target, ClientError> parse_url(std::string_view url) {
  auto parsed = boost::urls::parse_uri(boost::urls::string_view(url.data(), url.size()));  // a fragment is dropped
  if (!parsed) return std::unexpected(bad_url(url, parsed.error().message()));
  Target t;
  auto scheme = parsed->scheme();
  if (iequals(std::string_view(scheme.data(), scheme.size()), "https")) {
    t.tls = true;
  } else if (!iequals(std::string_view(scheme.data(), scheme.size()), "http")) {
    return std::unexpected(bad_url(url, "scheme must be http or https"));
  }
  if (!parsed->has_authority() || parsed->encoded_host().empty())
    return std::unexpected(bad_url(url, "no host"));
  // Refused and not dropped, so a caller who put credentials in the URL gets an error instead of a
  // request sent without them.
  if (parsed->has_userinfo()) return std::unexpected(bad_url(url, "user information is not supported"));
  switch (parsed->host_type()) {
    case boost::urls::host_type::ipv4:
      t.host = std::string(parsed->encoded_host());
      t.host_is_ip = true;
      break;
    case boost::urls::host_type::ipv6:
      // Stored without the URL's square brackets because connect hands it to make_address, which
      // takes the bare form. The Host value below is taken from the encoded host and keeps them.
      t.host = parsed->host_ipv6_address().to_string();
      t.host_is_ip = true;
      break;
    case boost::urls::host_type::name:
      t.host = parsed->host();
      break;
    default:
      return std::unexpected(bad_url(url, "unsupported host"));
  }
  if (parsed->has_port()) {
    // A colon with no digits is refused, and so is a number too large for a port, because
    // port_number gives 0 for it.
    if (parsed->port().empty() || parsed->port_number() == 0) return std::unexpected(bad_url(url, "bad port"));
    // Going through the number drops leading zeros, so "0443" becomes "443" and is recognised as
    // the https default.
    t.port = std::to_string(parsed->port_number());
  } else {
    t.port = t.tls ? "443" : "80";
  }
  const bool default_port = t.port == (t.tls ? "443" : "80");
  t.host_header = std::string(parsed->encoded_host_and_port());
  // The scheme's default port is left out of the Host value: https with 443 sends just the host,
  // while http with 443 keeps the port.
  if (!parsed->has_port() || default_port) t.host_header = std::string(parsed->encoded_host());
  t.target = std::string(parsed->encoded_path());
  // A request target must begin with a slash, so a URL with only a query x=1 after the host yields
  // "/?x=1".
  if (t.target.empty()) t.target = "/";
  if (parsed->has_query()) {
    t.target += '?';
    t.target += parsed->encoded_query();
  }
  return t;
}

// Resolves the host if needed, then connects, all within connect_deadline; connect_timeout serves
// only the wording of the error. The target is taken by value so that the coroutine owns it across
// its waits.
asio::awaitable<hv::Result<beast::tcp_stream, ClientError>> connect(Target t, Clock::time_point connect_deadline,
                                                                    std::chrono::milliseconds connect_timeout) {
  auto ex = co_await asio::this_coro::executor;
  auto timed_out = [&] {
    return ClientError{ClientError::Kind::connect_timeout,
                       "connect to " + t.host + ":" + t.port + " timed out after " + describe(connect_timeout)};
  };
  tcp::resolver::results_type endpoints;
  if (t.host_is_ip) {
    boost::system::error_code ec;
    auto addr = asio::ip::make_address(t.host, ec);
    if (ec) co_return std::unexpected(ClientError{ClientError::Kind::invalid_url, "bad address " + t.host});
    // A literal address skips the lookup and becomes a one-entry result list, so both cases share
    // the connect step below. The port text came from a valid port number, so stoi can convert it.
    endpoints = tcp::resolver::results_type::create(tcp::endpoint(addr, static_cast<unsigned short>(std::stoi(t.port))),
                                                    t.host, t.port);
  } else {
    // The system's lookup cannot be interrupted once it runs, so the deadline does not wait
    // for it: the lookup reports into shared state and wakes the timer; a late answer after
    // the deadline is dropped.
    struct Lookup {
      explicit Lookup(const asio::any_io_executor& e) : resolver(e), timer(e) {}
      tcp::resolver resolver;
      asio::steady_timer timer;
      // Stays empty until the lookup answers, which is how the waiting side tells an answer from
      // an expired timer.
      std::optional<std::pair<boost::system::error_code, tcp::resolver::results_type>> outcome;
    };
    // The completion handler holds its own reference, so an answer that comes after this coroutine
    // has returned still has a live object to write into.
    auto lookup = std::make_shared<Lookup>(ex);
    lookup->timer.expires_at(connect_deadline);
    lookup->resolver.async_resolve(t.host, t.port,
                                   [lookup](boost::system::error_code ec, tcp::resolver::results_type results) {
                                     lookup->outcome.emplace(ec, std::move(results));
                                     lookup->timer.cancel();
                                   });
    co_await lookup->timer.async_wait(tok);
    // The timer wait ends the same way for this code whether it expired or was cancelled, so its
    // result is ignored and the outcome alone decides.
    if (!lookup->outcome) co_return std::unexpected(timed_out());
    auto [ec, results] = std::move(*lookup->outcome);
    if (ec)
      co_return std::unexpected(ClientError{ClientError::Kind::resolve, "resolve " + t.host + ": " + ec.message()});
    endpoints = std::move(results);
  }
  beast::tcp_stream stream(ex);
  // The same point in time as for the lookup, not a fresh allowance: with 5 s in all and a 3 s
  // lookup, 2 s remain for trying the endpoints.
  stream.expires_at(connect_deadline);
  auto [ec, ep] = co_await stream.async_connect(endpoints, tok);
  if (ec == beast::error::timeout) co_return std::unexpected(timed_out());
  if (ec)
    co_return std::unexpected(
        ClientError{ClientError::Kind::connect, "connect to " + t.host + ":" + t.port + ": " + ec.message()});
  boost::system::error_code nd;
  // This only affects latency, so a failure to set it does not fail the connection.
  stream.socket().set_option(tcp::no_delay(true), nd);
  co_return std::move(stream);
}

// Moves the body out of req, leaving its other members as they were.
bhttp::request<bhttp::string_body> to_beast(const Target& t, ClientRequest& req) {
  bhttp::request<bhttp::string_body> out;
  out.method_string(to_string(req.method));
  out.target(t.target);
  out.version(11);
  for (const auto& [name, value] : req.headers) {
    // These fields are set below from the target and the actual body. A caller's copy could
    // contradict them and make the server misjudge where the request ends.
    if (iequals(name, "host") || iequals(name, "content-length") || iequals(name, "transfer-encoding") ||
        iequals(name, "connection"))
      continue;
    // insert keeps repeated names as separate fields, where set would leave only the last value.
    out.insert(name, value);
  }
  out.set(bhttp::field::host, t.host_header);
  if (!req.headers.contains("user-agent")) out.set(bhttp::field::user_agent, "halvenord");
  out.set(bhttp::field::connection, "close");
  const bool no_body_method = req.method == Method::get || req.method == Method::head ||
                              req.method == Method::delete_ || req.method == Method::options;
  // An empty POST says Content-Length: 0, while an empty GET carries no length at all; a GET with
  // a body does state it. The size has to be read before the body is moved out.
  if (!req.body.empty() || !no_body_method) out.content_length(req.body.size());
  out.body() = std::move(req.body);
  return out;
}

// The order of the tests matters: the body limit and early-end errors belong to the same category
// as the parser's other errors, so they must be picked out before the category test.
ClientError read_error(const boost::system::error_code& ec, const ClientOptions& opts) {
  if (ec == beast::error::timeout)
    return ClientError{ClientError::Kind::timeout, "request timed out after " + describe(opts.total_timeout)};
  if (ec == bhttp::error::body_limit)
    return ClientError{ClientError::Kind::protocol,
                       "response body larger than " + std::to_string(opts.max_body) + " bytes"};
  if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message ||
      ec == asio::ssl::error::stream_truncated)
    return ClientError{ClientError::Kind::io, "connection closed before the response was complete"};
  // bad_target stands in for its whole category here; any other error from the HTTP parser matches
  // too.
  if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category())
    return ClientError{ClientError::Kind::protocol, "invalid response: " + ec.message()};
  return ClientError{ClientError::Kind::io, "read response: " + ec.message()};
}

namespace {

asio::awaitable<hv::Result<ClientResponse, ClientError>> send_plain(std::shared_ptr<const ClientState> state,
                                                                    Target t, ClientRequest req,
                                                                    Clock::time_point deadline,
                                                                    Clock::time_point connect_deadline) {
  auto stream = co_await connect(t, connect_deadline, state->options.connect_timeout);
  if (!stream) co_return std::unexpected(std::move(stream).error());
  // Replaces the connect deadline still set on the stream, which would otherwise cut off a slow
  // response.
  stream->expires_at(deadline);
  auto res = co_await exchange(*stream, t, std::move(req), state->options);
  boost::system::error_code ec;
  // The response is already settled and the server may have closed first, so an error here is
  // ignored.
  stream->socket().shutdown(tcp::socket::shutdown_both, ec);
  co_return res;
}

// Holds the shared state by value, so the options outlive the Client if it is destroyed while a
// request is running.
asio::awaitable<hv::Result<ClientResponse, ClientError>> send(std::shared_ptr<const ClientState> state,
                                                              ClientRequest req) {
  const auto start = Clock::now();
  const auto deadline = start + state->options.total_timeout;
  // Connecting never gets more than the whole request: a total of 5 s with a connect timeout of 10
  // s gives 5 s for both.
  const auto connect_deadline = std::min(deadline, start + state->options.connect_timeout);
  auto target = parse_url(req.url);
  if (!target) co_return std::unexpected(std::move(target).error());
  if (req.method == Method::other)
    co_return std::unexpected(ClientError{ClientError::Kind::invalid_url, "unsupported request method"});
  if (target->tls) co_return co_await send_tls(state, std::move(*target), std::move(req), deadline, connect_deadline);
  co_return co_await send_plain(state, std::move(*target), std::move(req), deadline, connect_deadline);
}

}  // namespace
}  // namespace detail

// The TLS context is built first because it reads the options that are then moved into the state.
// A failure there surfaces here and not at the first request.
hv::Result<Client, ClientError> Client::make(ClientOptions options) {
  auto tls = detail::make_tls_context(options);
  if (!tls) return std::unexpected(std::move(tls).error());
  auto state = std::make_shared<detail::ClientState>();
  state->options = std::move(options);
  state->tls = std::move(*tls);
  return Client(std::move(state));
}

Client::Client(std::shared_ptr<const detail::ClientState> state) : state_(std::move(state)) {}

// Not a coroutine itself: it copies the shared state into the inner one, so the returned awaitable
// does not refer back to this Client.
asio::awaitable<hv::Result<ClientResponse, ClientError>> Client::send(ClientRequest request) const {
  return detail::send(state_, std::move(request));
}

}  // namespace http
