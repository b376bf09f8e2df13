#pragma once
// The outgoing HTTP/1.1 client, plain and over TLS.
//
// One connection per request (sent with "connection: close"); redirects are returned as
// they are, never followed. TLS verifies the server's certificate chain against the system
// trust store (only against the CA given as PEM, or the store and further CAs) and the
// certificate's name against the URL's host: DNS names are checked as names (and sent as SNI), IP literals as IP
// addresses. Every failure comes back as a ClientError value.
#include "common/result.hpp"
#include "http/headers.hpp"
#include "http/method.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace http {

namespace asio = boost::asio;

struct ClientOptions {
  // Resolving the host and opening the TCP connection.
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
  // The whole exchange, connection included.
  std::chrono::milliseconds total_timeout{std::chrono::seconds(30)};
  // PEM text of the CA certificate(s) to trust instead of the system trust store.
  std::optional<std::string> ca_pem;
  // PEM text of CA certificate(s) trusted besides the system trust store (ignored with ca_pem).
  std::optional<std::string> extra_ca_pem;
  // Longest response body accepted.
  std::uint64_t max_body = 64 * 1024 * 1024;
};

// Takes an answer's body piece by piece as it arrives; an error text ends the exchange.
using BodySink = std::function<hv::Result<void, std::string>(std::string_view piece)>;

struct ClientRequest {
  Method method = Method::get;
  std::string url;  // http:// or https://
  Headers headers;  // host, content-length and connection are set by the client
  std::string body;
  // When set and `stream_status` accepts the answer's status (or is unset), the answer's body
  // goes to the sink as it arrives instead of into ClientResponse::body, and max_body does not
  // apply (the total time-out still does). A refusal of the sink is a protocol error carrying
  // its text.
  BodySink body_sink;
  std::function<bool(int status)> stream_status;
};

struct ClientResponse {
  int status = 0;
  std::string reason;
  Headers headers;
  std::string body;
};

struct ClientError {
  enum class Kind {
    setup,            // building the client (a CA PEM that does not load)
    invalid_url,      // the URL does not parse or has no usable scheme or host
    resolve,          // the host name does not resolve
    connect,          // the TCP connection failed
    connect_timeout,  // no connection within connect_timeout
    timeout,          // the exchange did not finish within total_timeout
    tls,              // TLS handshake or certificate verification failed
    io,               // sending or receiving failed, or the peer closed early
    protocol,         // the answer is not valid HTTP, or its body is too long
  };
  Kind kind = Kind::io;
  std::string message;  // complete display text, e.g. "connect to 127.0.0.1:9: Connection refused"
  // The answer's head had arrived: the failure came while its body was read.
  bool in_body = false;

  bool is_timeout() const { return kind == Kind::timeout || kind == Kind::connect_timeout; }
  std::string to_string() const { return message; }
};

namespace detail {
struct ClientState;
}

class Client {
 public:
  // Builds the client and its TLS settings.
  static hv::Result<Client, ClientError> make(ClientOptions options = {});

  // Sends one request on the calling coroutine's executor.
  asio::awaitable<hv::Result<ClientResponse, ClientError>> send(ClientRequest request) const;

 private:
  explicit Client(std::shared_ptr<const detail::ClientState> state);
  std::shared_ptr<const detail::ClientState> state_;
};

}  // namespace http
