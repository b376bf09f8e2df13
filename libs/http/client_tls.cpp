// The HTTP client over TLS (OpenSSL through asio::ssl): trust, names, handshake.
#include "http/client.hpp"

#include "http/detail/client_exchange.hpp"

#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

namespace http::detail {

namespace ssl = asio::ssl;

// Builds the context whose settings each TLS connection starts from. The steps share one ec, and
// the first that fails ends the function with a setup error naming that step.
hv::Result<std::shared_ptr<ssl::context>, ClientError> make_tls_context(const ClientOptions& options) {
  auto fail = [](std::string what, const boost::system::error_code& ec) {
    return std::unexpected(ClientError{ClientError::Kind::setup, std::move(what) + ": " + ec.message()});
  };
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  boost::system::error_code ec;
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_compression, ec);
  if (ec) return fail("TLS options", ec);
  // A given ca_pem replaces the system store, which is then not loaded: a server with a publicly
  // issued certificate is refused unless its CA is in the PEM.
  if (options.ca_pem) {
    ctx->add_certificate_authority(asio::buffer(*options.ca_pem), ec);
    if (ec) return fail("load CA certificate", ec);
  } else {
    ctx->set_default_verify_paths(ec);
    if (ec) return fail("load system trust store", ec);
    if (options.extra_ca_pem) {
      ctx->add_certificate_authority(asio::buffer(*options.extra_ca_pem), ec);
      if (ec) return fail("load CA certificate", ec);
    }
  }
  // On a client this makes a failed certificate check abort the handshake. The name checks that
  // send_tls sets up belong to the same verification and would stop nothing without it.
  ctx->set_verify_mode(ssl::verify_peer, ec);
  if (ec) return fail("TLS verify mode", ec);
  return ctx;
}

asio::awaitable<hv::Result<ClientResponse, ClientError>> send_tls(std::shared_ptr<const ClientState> state,
                                                                  Target t, ClientRequest req,
                                                                  Clock::time_point deadline,
                                                                  Clock::time_point connect_deadline) {
  // Makes each awaited call return its error code as a value instead of throwing, so failures can
  // become ClientError results.
  constexpr auto tok = asio::as_tuple(asio::use_awaitable);
  const auto& opts = state->options;
  auto tcp = co_await connect(t, connect_deadline, opts.connect_timeout);
  if (!tcp) co_return std::unexpected(std::move(tcp).error());

  beast::ssl_stream<beast::tcp_stream> stream(std::move(*tcp), *state->tls);
  SSL* ssl_handle = stream.native_handle();
  // The expected name has to be set before the handshake, because OpenSSL compares it while
  // verifying the chain. It is set on this connection's handle, so the shared context stays
  // unchanged.
  if (t.host_is_ip) {
    // IP literals: no SNI; the certificate must name the address.
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_handle), t.host.c_str()) != 1)
      co_return std::unexpected(ClientError{ClientError::Kind::tls, "TLS: cannot check address " + t.host});
  } else {
    // Both calls are needed: the first only tells the server which name is wanted, the second
    // makes verification compare the certificate with it.
    if (SSL_set_tlsext_host_name(ssl_handle, t.host.c_str()) != 1 || SSL_set1_host(ssl_handle, t.host.c_str()) != 1)
      co_return std::unexpected(ClientError{ClientError::Kind::tls, "TLS: cannot use host name " + t.host});
  }

  // This absolute deadline covers the handshake and the whole exchange, which sets no timer of its
  // own.
  beast::get_lowest_layer(stream).expires_at(deadline);
  {
    auto [ec] = co_await stream.async_handshake(ssl::stream_base::client, tok);
    if (ec == beast::error::timeout)
      co_return std::unexpected(
          ClientError{ClientError::Kind::timeout, "request timed out after " + describe(opts.total_timeout)});
    if (ec) {
      std::string text = "TLS handshake with " + t.host + ": " + ec.message();
      // The handshake's error code says little about a rejected certificate; the verify result
      // adds the reason, such as an expired one. It stays X509_V_OK when the failure lay
      // elsewhere.
      long verify = SSL_get_verify_result(ssl_handle);
      if (verify != X509_V_OK) text += " (" + std::string(X509_verify_cert_error_string(verify)) + ")";
      co_return std::unexpected(ClientError{ClientError::Kind::tls, std::move(text)});
    }
  }

  auto res = co_await exchange(stream, t, std::move(req), opts);

  // close_notify, briefly; the answer is already complete.
  beast::get_lowest_layer(stream).expires_at(std::min(deadline, Clock::now() + std::chrono::seconds(1)));
  // The outcome is ignored, since a peer that closes without answering must not spoil a finished
  // response. With 20 s left the wait is at most 1 s, with 0.3 s left only 0.3 s.
  auto [sec] = co_await stream.async_shutdown(tok);
  (void)sec;
  co_return res;
}

}  // namespace http::detail
