/*
 * Calls a remote helper over mutually authenticated TLS, one request line and one reply line per
 * exchange. PEM texts become a TLS context, the connection manager opens and pings connections
 * with it, and the client draws them from two pools, one for calls and one for probes. A call
 * checks out a connection, writes the request, reads and decodes the reply, and hands the
 * connection back only if it is still in step. The certificate pin is shared state: its generation
 * is stamped on a connection when the attempt starts and compared again before reuse, so a new
 * enrolment retires older connections.
 */
#include "helper_client/remote_client.hpp"

#include "common/log.hpp"
#include "helper_client/detail/deadline.hpp"
#include "helper_client/detail/reply_line.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/write.hpp>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <charconv>

namespace helper_client {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto connect_budget = std::chrono::seconds(5);
constexpr auto ping_budget = std::chrono::seconds(5);
constexpr std::string_view log_target = "halvenord::helper_client";

// Reports the oldest queued error and empties the queue, so that a later failure on this thread
// does not pick up leftovers.
std::string openssl_error_text() {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

struct PemSection {
  std::string label;
  std::vector<unsigned char> der;
};

// Every PEM section of a text, in order; an error text when a section is malformed.
hv::Result<std::vector<PemSection>, std::string> read_pem(std::string_view text) {
  std::vector<PemSection> out;
  // The BIO reads the caller's bytes in place without copying them, so `text` must stay alive
  // until it is freed.
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  if (!bio) return std::unexpected(openssl_error_text());
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    // The queue is emptied before each read because the test below has to see this read's error
    // and not an older one.
    ERR_clear_error();
    if (PEM_read_bio(bio, &name, &header, &data, &len) != 1) {
      const unsigned long e = ERR_peek_last_error();
      // Running out of sections shows up as this error. A text with no PEM section at all
      // therefore gives an empty list, not a failure, and callers check for that themselves.
      if (ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE) {
        ERR_clear_error();
        break;  // no further section
      }
      BIO_free(bio);
      return std::unexpected(openssl_error_text());
    }
    // The bytes are copied into the section first; the three buffers belong to this loop and are
    // freed afterwards.
    out.push_back(PemSection{name, std::vector<unsigned char>(data, data + len)});
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  BIO_free(bio);
  return out;
}

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;

// The decoder advances the pointer it is given, hence the local copy. Malformed DER gives a null
// pointer, which callers must test.
X509Ptr parse_cert(const PemSection& s) {
  const unsigned char* p = s.der.data();
  return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(s.der.size())), &X509_free);
}

// A DNS name as TLS server names allow it: labels of letters, digits, '-' and '_', 1 to 63
// bytes, not starting or ending with '-', at most 253 bytes, an optional final dot, and a
// last label that is not all digits (that would be an IPv4 address).
bool valid_dns_name(std::string_view s) {
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);
  if (s.empty() || s.size() > 253) return false;
  std::size_t start = 0;
  bool last_all_digits = false;
  // The bound includes s.size() so that an empty label after a remaining final dot is seen: "a.."
  // loses one dot, and the second round then finds the empty label at position 2 and refuses it.
  while (start <= s.size()) {
    std::size_t end = s.find('.', start);
    if (end == std::string_view::npos) end = s.size();
    const auto label = s.substr(start, end - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    bool digits = true;
    for (char c : label) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_';
      if (!ok) return false;
      if (c < '0' || c > '9') digits = false;
    }
    last_all_digits = digits;
    start = end + 1;
  }
  return !last_all_digits;
}

// Gives 64 lowercase hex digits for the 32 digest bytes, or an empty string when the digest fails.
// Enrolled and presented certificates are compared as text, so both must come in this form.
std::string sha256_hex(X509* cert) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (X509_digest(cert, EVP_sha256(), md, &len) != 1) return {};
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(digits[md[i] >> 4]);
    out.push_back(digits[md[i] & 0x0f]);
  }
  return out;
}

// A peer that drops the TCP connection without the TLS closing message gives stream_truncated;
// that counts as an ordinary end of stream here.
bool is_eof(const boost::system::error_code& ec) {
  return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
}

// Reads one reply line of at most `limit` bytes (detail::read_reply_line), through `member`
// when there is one. Line: the bytes before the line feed in `text` (without the member's
// value), and whether more bytes came after it (the exchange is then out of step and the
// connection must not serve another). Error: the read error's text; Stopped: the member's error.
// The slot of a large reply is kept until the line is decoded.
enum class ReadOutcome { Line, Eof, Error, TooLong, Stopped };
struct ReadLine {
  ReadOutcome outcome = ReadOutcome::Eof;
  std::string text;
  bool more = false;
  LargeReplies::Slot slot;
};
asio::awaitable<ReadLine> read_line(TlsConnection::Stream& stream, std::size_t limit,
                                    detail::MemberStream* member = nullptr) {
  auto read = co_await detail::read_reply_line(stream, limit, std::size_t{2} << 20, member);
  ReadLine out;
  out.slot = std::move(read.slot);
  switch (read.end) {
    case detail::ReplyLine::End::line:
      out.outcome = ReadOutcome::Line;
      out.text = std::move(read.text);
      out.more = read.more;
      break;
    case detail::ReplyLine::End::too_long: out.outcome = ReadOutcome::TooLong; break;
    case detail::ReplyLine::End::stopped:
      out.outcome = ReadOutcome::Stopped;
      // The error text lives in the member, so this end presupposes that the caller passed one.
      out.text = member->error();
      break;
    case detail::ReplyLine::End::closed:
      if (is_eof(read.ec)) {
        out.outcome = ReadOutcome::Eof;
      } else {
        out.outcome = ReadOutcome::Error;
        out.text = read.ec.message();
      }
      break;
  }
  co_return out;
}

}  // namespace

hv::Result<std::shared_ptr<TlsClientConfig>, std::string> build_client_config(
    std::string_view ca_pem, std::string_view client_cert_pem, std::string_view client_key_pem) {
  // The context owns the SSL_CTX, and `c` is a borrowed handle to it. An early return frees
  // everything loaded so far.
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  SSL_CTX* c = ctx.native_handle();

  // Trust anchors: only ours.
  auto ca_sections = read_pem(ca_pem);
  if (!ca_sections) return std::unexpected("parse ca pem: " + ca_sections.error());
  // Until the context takes the store over, each early return has to free it by hand.
  X509_STORE* store = X509_STORE_new();
  std::size_t anchors = 0;
  for (const auto& s : *ca_sections) {
    if (s.label != "CERTIFICATE") continue;
    auto cert = parse_cert(s);
    // The store takes its own reference to the certificate, so the local owner may let go at the
    // end of the round.
    if (!cert || X509_STORE_add_cert(store, cert.get()) != 1) {
      X509_STORE_free(store);
      return std::unexpected("add ca cert: " + openssl_error_text());
    }
    ++anchors;
  }
  // With an empty store no server certificate could be verified, so the mistake is reported here
  // rather than at every handshake.
  if (anchors == 0) {
    X509_STORE_free(store);
    return std::unexpected("ca_pem contains no certificates");
  }
  SSL_CTX_set_cert_store(c, store);  // the context owns it now
  SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);

  // The client chain.
  auto chain_sections = read_pem(client_cert_pem);
  if (!chain_sections) return std::unexpected("parse client cert: " + chain_sections.error());
  // These pointers refer into chain_sections, which must stay unchanged until the certificates are
  // loaded below.
  std::vector<const PemSection*> chain;
  for (const auto& s : *chain_sections) {
    if (s.label == "CERTIFICATE") chain.push_back(&s);
  }
  if (chain.empty()) return std::unexpected("client_cert_pem contains no certificates");

  // The client key: the first section that holds one.
  auto key_sections = read_pem(client_key_pem);
  if (!key_sections) return std::unexpected("parse client key: " + key_sections.error());
  const PemSection* key_section = nullptr;
  for (const auto& s : *key_sections) {
    // A section labelled "ENCRYPTED PRIVATE KEY" does not match, so a text holding just that ends
    // in the "no private key" error.
    if (s.label == "RSA PRIVATE KEY" || s.label == "EC PRIVATE KEY" || s.label == "PRIVATE KEY") {
      key_section = &s;
      break;
    }
  }
  if (!key_section) return std::unexpected("no private key in client_key_pem");
  const unsigned char* kp = key_section->der.data();
  // The key type is detected from the DER itself, so the three labels need no separate handling.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      d2i_AutoPrivateKey(nullptr, &kp, static_cast<long>(key_section->der.size())), &EVP_PKEY_free);
  if (!key) return std::unexpected("parse client key: " + openssl_error_text());

  for (std::size_t i = 0; i < chain.size(); ++i) {
    auto cert = parse_cert(*chain[i]);
    if (!cert) return std::unexpected("client_auth_cert: " + openssl_error_text());
    // The first certificate in the text must be the client's own; the others are sent as its
    // chain. Both calls take their own reference, so `cert` can be released each round.
    const int ok = i == 0 ? SSL_CTX_use_certificate(c, cert.get()) : SSL_CTX_add1_chain_cert(c, cert.get());
    if (ok != 1) return std::unexpected("client_auth_cert: " + openssl_error_text());
  }
  // The key goes in after the client's certificate so that the two can be checked against each
  // other; a mismatched pair fails here and not during a handshake.
  if (SSL_CTX_use_PrivateKey(c, key.get()) != 1 || SSL_CTX_check_private_key(c) != 1) {
    return std::unexpected("client_auth_cert: " + openssl_error_text());
  }
  return std::make_shared<TlsClientConfig>(std::move(ctx));
}

// Hashes the first certificate in the text and ignores those after it. The result has the same
// form as the digest connect() takes of the presented certificate, so the two can be compared
// directly.
hv::Result<std::string, std::string> cert_fingerprint(std::string_view cert_pem) {
  auto sections = read_pem(cert_pem);
  if (!sections) return std::unexpected("parse cert: " + sections.error());
  for (const auto& s : *sections) {
    if (s.label != "CERTIFICATE") continue;
    auto cert = parse_cert(s);
    if (!cert) return std::unexpected("parse cert: " + openssl_error_text());
    auto hex = sha256_hex(cert.get());
    if (hex.empty()) return std::unexpected("digest: " + openssl_error_text());
    return hex;
  }
  return std::unexpected(std::string("no certificate"));
}

// Tries a DNS name first, then IPv4, then IPv6. Addresses are kept in normalised form, so
// "0:0:0:0:0:0:0:1" becomes "::1". The flag decides in connect() whether the certificate is
// checked for a name or for an address.
hv::Result<ServerName, std::string> parse_server_name(const std::string& hostname) {
  if (valid_dns_name(hostname)) return ServerName{hostname, false};
  boost::system::error_code ec;
  auto v4 = asio::ip::make_address_v4(hostname, ec);
  if (!ec) return ServerName{v4.to_string(), true};
  auto v6 = asio::ip::make_address_v6(hostname, ec);
  if (!ec) return ServerName{v6.to_string(), true};
  return std::unexpected("invalid server name " + hostname + ": invalid dns name");
}

// Closes the TCP socket directly, without a TLS closing exchange, which would need further I/O.
// Errors are ignored because the socket may already be closed.
TlsConnection::~TlsConnection() {
  boost::system::error_code ignored;
  stream.lowest_layer().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  stream.lowest_layer().close(ignored);
}

// A bad hostname fails here, so a manager made this way holds a parsed name. The address is not
// examined until connect().
hv::Result<HelperConnectionManager, std::string> HelperConnectionManager::create(
    std::string address, std::string hostname, std::shared_ptr<TlsClientConfig> tls, std::shared_ptr<CertPin> pin) {
  auto name = parse_server_name(hostname);
  if (!name) return std::unexpected(name.error());
  return HelperConnectionManager(std::move(address), std::move(*name), std::move(tls), std::move(pin));
}

asio::awaitable<hv::Result<std::unique_ptr<TlsConnection>, ConnectError>> HelperConnectionManager::connect(
    Clock::time_point deadline) const {
  // Turns off the exception a cancelled coroutine would otherwise throw at its next co_await, so
  // that cancellation arrives as an error code and the function can still return a result.
  co_await asio::this_coro::throw_if_cancelled(false);
  // The connection's strand: the attempt, its deadline and later every exchange run on it.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  // The pin as it stands when the attempt begins: a re-enrolment meanwhile starts a generation
  // that this connection does not belong to.
  const auto pinned = pin_->get();
  // The coroutine takes everything as parameters by value, because those are copied into its
  // frame; captures would stay behind in the lambda object and depend on its lifetime.
  auto attempt = [](detail::Strand ex, std::string address, ServerName name, std::shared_ptr<TlsClientConfig> tls,
                    std::shared_ptr<CertPin> pin, CertPin::Snapshot pinned)
      -> asio::awaitable<hv::Result<std::unique_ptr<TlsConnection>, ConnectError>> {
    co_await asio::this_coro::throw_if_cancelled(false);
    // host:port, the host possibly in brackets (IPv6).
    const auto colon = address.rfind(':');
    if (colon == std::string::npos) co_return std::unexpected(std::string("connect: tcp: invalid socket address"));
    // Splitting at the last colon keeps an IPv6 host whole: "[::1]:7000" gives host "[::1]" and
    // port "7000", and the brackets then come off to leave "::1".
    std::string host = address.substr(0, colon);
    const std::string port = address.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    std::uint16_t port_num = 0;
    // The whole port text must be used up and fit 16 bits, so "", "70x" and "70000" are all
    // refused.
    if (auto [p, e] = std::from_chars(port.data(), port.data() + port.size(), port_num);
        e != std::errc() || p != port.data() + port.size()) {
      co_return std::unexpected(std::string("connect: tcp: invalid port value"));
    }
    std::vector<asio::ip::tcp::endpoint> endpoints;
    boost::system::error_code ec;
    auto ip = asio::ip::make_address(host, ec);
    // A literal address needs no lookup; other hosts go through the resolver, which may return
    // several endpoints to try in order.
    if (!ec) {
      endpoints.emplace_back(ip, port_num);
    } else {
      asio::ip::tcp::resolver resolver(ex);
      auto [rec, results] = co_await resolver.async_resolve(host, port, asio::as_tuple(asio::use_awaitable));
      if (rec) co_return std::unexpected("connect: tcp: " + rec.message());
      for (const auto& r : results) endpoints.push_back(r.endpoint());
      if (endpoints.empty()) co_return std::unexpected(std::string("connect: tcp: could not resolve to any address"));
    }
    TlsConnection::Stream stream(ex, tls->ctx);
    boost::system::error_code last;
    bool connected = false;
    for (const auto& ep : endpoints) {
      boost::system::error_code ignored;
      // A failed attempt leaves the socket open, possibly for the other address family. Closing it
      // lets async_connect open a new one that suits this endpoint; on the first round there is
      // nothing to close.
      stream.lowest_layer().close(ignored);
      auto [cec] = co_await stream.lowest_layer().async_connect(ep, asio::as_tuple(asio::use_awaitable));
      if (!cec) {
        // A request's bytes and its line feed go out as written: waiting to coalesce the line
        // feed with more data would stall every exchange until the peer's delayed ACK.
        stream.lowest_layer().set_option(asio::ip::tcp::no_delay(true), ignored);
        connected = true;
        break;
      }
      last = cec;
      // An aborted connect means the attempt was cancelled, so the remaining endpoints are not
      // tried.
      if (cec == asio::error::operation_aborted) break;
    }
    if (!connected) co_return std::unexpected("connect: tcp: " + last.message());

    SSL* ssl = stream.native_handle();
    // This must be set before the handshake, which does the verification. The server name
    // extension carries DNS names but not addresses, so an address is only matched against the
    // certificate.
    if (name.is_ip) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.text.c_str());
    } else {
      SSL_set_tlsext_host_name(ssl, name.text.c_str());
      SSL_set1_host(ssl, name.text.c_str());
    }
    stream.set_verify_mode(asio::ssl::verify_peer);
    auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
    if (hec) {
      if (is_eof(hec)) co_return std::unexpected(std::string("tls: tls handshake eof"));
      co_return std::unexpected("tls: " + hec.message());
    }

    // The chain and the name are verified: now the certificate itself. Any certificate the
    // internal CA ever signed for this name verifies as far as that; only the one recorded at
    // the host's latest enrolment is its helper.
    std::unique_ptr<X509, decltype(&X509_free)> peer(SSL_get1_peer_certificate(ssl), &X509_free);
    // A missing certificate or a failed digest leaves this empty, and the test below refuses an
    // empty value.
    const std::string presented = peer ? sha256_hex(peer.get()) : std::string();
    if (!pinned.fingerprint || presented.empty() || presented != *pinned.fingerprint) {
      std::string text;
      if (!pinned.fingerprint) {
        text = "tls: host " + name.text + " has no enrolled certificate; enrol it before use";
      } else {
        text = "tls: the certificate of host " + name.text + " is not the one it enrolled (presented sha256 " +
               (presented.empty() ? std::string("none") : presented) + ", enrolled sha256 " + *pinned.fingerprint +
               ")";
      }
      hv::log::warn(log_target, "helper certificate refused",
                    {{"host_id", boost::json::string(pin->host())},
                     {"address", boost::json::string(address)},
                     {"presented", boost::json::string(presented)},
                     {"enrolled", pinned.fingerprint ? boost::json::value(boost::json::string(*pinned.fingerprint))
                                                     : boost::json::value(nullptr)},
                     {"error", boost::json::string(text)}});
      boost::system::error_code ignored;
      stream.lowest_layer().close(ignored);
      // The flag sets this refusal apart from the other errors here, which are built from their
      // text alone.
      co_return std::unexpected(ConnectError(std::move(text), true));
    }
    // The connection carries the generation read before the attempt began. If the pin changes
    // during the handshake, the numbers differ and is_valid() turns the connection away.
    co_return std::make_unique<TlsConnection>(ex, std::move(stream), pinned.generation);
  };
  // One limit covers lookup, all endpoints and the handshake together: with 2 seconds left to the
  // caller it is 2, with 30 left it is 5. An empty result means the time ran out.
  auto r = co_await detail::with_deadline(strand, attempt(strand, address_, server_name_, tls_, pin_, pinned),
                                          std::min(deadline, Clock::now() + connect_budget));
  if (!r) co_return std::unexpected(ConnectError("connect: timeout"));
  co_return std::move(*r);
}

// Checks an open connection with a full ping exchange before it is used again. The ping reads from
// the same stream as calls do, so it must not overlap with one on the same connection.
asio::awaitable<hv::Result<void, std::string>> HelperConnectionManager::is_valid(
    TlsConnection& conn, Clock::time_point deadline) const {
  co_await asio::this_coro::throw_if_cancelled(false);
  // Compared first because it needs no I/O: a connection from an older generation is refused even
  // if it would still answer.
  if (conn.pin_generation != pin_->generation()) co_return std::unexpected(std::string("tls: the host enrolled again"));
  auto test = [](TlsConnection& c) -> asio::awaitable<hv::Result<void, std::string>> {
    co_await asio::this_coro::throw_if_cancelled(false);
    auto encoded = encode_request(RpcRequest{0, req::Ping{}});
    if (!encoded) co_return std::unexpected("serialise ping: " + encoded.error());
    auto [wec, wn] = co_await asio::async_write(c.stream, asio::buffer(*encoded), asio::as_tuple(asio::use_awaitable));
    if (wec) co_return std::unexpected("io: ping write: " + wec.message());
    // The explicit length 1 leaves out the literal's terminating zero byte, which would otherwise
    // be sent as the start of the next line.
    auto [nec, nn] = co_await asio::async_write(c.stream, asio::buffer("\n", 1), asio::as_tuple(asio::use_awaitable));
    if (nec) co_return std::unexpected("io: ping nl: " + nec.message());
    auto read = co_await read_line(c.stream, max_reply_line);
    if (read.outcome == ReadOutcome::Eof) co_return std::unexpected("io: eof during ping");
    if (read.outcome == ReadOutcome::Error) co_return std::unexpected("io: ping read: " + read.text);
    if (read.outcome == ReadOutcome::TooLong) co_return std::unexpected("io: ping read: " + std::string(reply_too_long));
    // Surplus bytes would be taken for the reply to the next request, so a connection in this
    // state fails the test.
    if (read.more) co_return std::unexpected(std::string("parse ping response: bytes after the reply line"));
    auto reply = decode_response(read.text);
    if (!reply) co_return std::unexpected("parse ping response: " + reply.error());
    // An id other than the one sent means this line answers some other request, and the stream is
    // out of step.
    if (reply->id != 0) {
      co_return std::unexpected("parse ping response: reply id " + std::to_string(reply->id) +
                                " does not match request id 0");
    }
    if (auto* e = std::get_if<RpcError>(&reply->outcome)) {
      co_return std::unexpected("ping returned error: code=" + std::to_string(e->code) + ", message=" + e->message);
    }
    const auto& resp = std::get<Response>(reply->outcome);
    if (!resp.is<resp::Pong>()) co_return std::unexpected("unexpected ping response: " + resp.fmt());
    co_return hv::Result<void, std::string>{};
  };
  auto r = co_await detail::with_deadline(conn.strand, test(conn), std::min(deadline, Clock::now() + ping_budget));
  if (!r) co_return std::unexpected("io: ping timeout");
  co_return std::move(*r);
}

// ---------------------------------------------------------------------------------------------

RemoteHelperClient::RemoteHelperClient(HelperConnectionManager manager, RemoteClientOptions options)
    : manager_(std::make_shared<const HelperConnectionManager>(std::move(manager))), options_(std::move(options)) {
  PoolSettings settings;
  // Zero would leave the pool without a single place, so it counts as 1.
  settings.max_size = options_.max_connections == 0 ? 1 : options_.max_connections;
  // Long calls get at least one place and, where there are two or more, leave at least one free:
  // with 8 connections a setting of 10 becomes 7. The inner max keeps the upper bound at 1 for a
  // single connection, since clamp needs its lower bound not to exceed the upper.
  settings.long_max =
      std::clamp<std::size_t>(options_.long_call_connections, 1, std::max<std::size_t>(settings.max_size - 1, 1));
  // One account's calls never hold every connection: another account's call always finds one.
  settings.owner_max = owner_share(settings.max_size);
  settings.test_on_checkout = true;
  settings.retry_connect = true;
  settings.max_lifetime = options_.max_lifetime;
  settings.idle_timeout = options_.idle_timeout;
  settings.reaper_period = options_.reaper_period;
  auto m = manager_;
  // The callbacks hold the manager through its shared pointer and do not capture `this`, so they
  // stay valid independently of the client's lifetime.
  auto connect = [m](Clock::time_point deadline) { return m->connect(deadline); };
  auto test = [m](TlsConnection& c, Clock::time_point deadline) { return m->is_valid(c, deadline); };
  pool_ = ConnPool<TlsConnection>::create(settings, connect, test);
  // The probe's own connection: one, kept between probes.
  settings.max_size = 1;
  settings.long_max = 1;
  probe_pool_ = ConnPool<TlsConnection>::create(settings, connect, test);
}

// The pin is replaced before idle connections are dropped, so one handed back in between already
// fails the generation comparison. Connections in use are not cut off: their exchange may finish,
// and then the comparison in exchange() keeps them from being released for reuse.
void RemoteHelperClient::repin(std::optional<std::string> fingerprint) {
  if (manager_->pin()->replace(std::move(fingerprint))) {
    pool_->drop_idle();
    probe_pool_->drop_idle();
  }
}

std::shared_ptr<RemoteHelperClient> RemoteHelperClient::create(HelperConnectionManager manager,
                                                               RemoteClientOptions options) {
  return std::shared_ptr<RemoteHelperClient>(new RemoteHelperClient(std::move(manager), std::move(options)));
}

asio::awaitable<CallResult> RemoteHelperClient::call(Request request) {
  co_return co_await exchange(pool_, std::move(request), nullptr, CallFor{});
}

asio::awaitable<CallResult> RemoteHelperClient::call_into(Request request, std::shared_ptr<ReplySink> sink) {
  co_return co_await exchange(pool_, std::move(request), std::move(sink), CallFor{});
}

asio::awaitable<CallResult> RemoteHelperClient::call_for(Request request, std::shared_ptr<ReplySink> sink,
                                                         CallFor who) {
  co_return co_await exchange(pool_, std::move(request), std::move(sink), std::move(who));
}

// Goes through the same exchange as a normal call, so success shows that connecting, the
// certificate check and a reply all work.
asio::awaitable<CallResult> RemoteHelperClient::probe() {
  Request ping = req::Ping{};
  co_return co_await exchange(probe_pool_, std::move(ping), nullptr, CallFor{});
}

// Runs one call from check-out to decoded reply. The lease decides the connection's fate:
// release() offers it for reuse, and dropping the lease closes it. The error kinds tell the caller
// how far the call got, in particular whether the helper may have received the request.
asio::awaitable<CallResult> RemoteHelperClient::exchange(std::shared_ptr<ConnPool<TlsConnection>> pool,
                                                         Request request, std::shared_ptr<ReplySink> sink,
                                                         CallFor who) {
  co_await asio::this_coro::throw_if_cancelled(false);
  // Taken before the request is moved into the encoder, as are the long-call test and the reply
  // limit below; they could not be read from it afterwards.
  const Clock::duration budget = options_.deadline ? options_.deadline(request) : call_deadline(request);
  // A long call that finds every long place taken waits in line for one within its own
  // deadline; a short call has the short check-out of a pool whose last place long calls
  // never take.
  ConnPool<TlsConnection>::Checkout what;
  what.long_checkout = long_running(request);
  what.owner = std::move(who.account);
  what.on_wait = std::move(who.on_wait);
  what.open_within = options_.checkout_timeout;
  // The wait for a connection and the exchange are timed separately. With a budget of 60 seconds a
  // long call may wait up to 60 for its place and then has a fresh 60 to talk; a short call waits
  // at most checkout_timeout.
  const auto waits_until = Clock::now() + (what.long_checkout ? budget : options_.checkout_timeout);
  using K = CallError::Kind;
  auto lease = co_await pool->checkout(waits_until, std::move(what));
  if (!lease) {
    // A refused helper certificate is told as it is; any other failure to get a connection
    // within the time-out is the pool's.
    if (!lease.error().timed_out) co_return std::unexpected(CallError::of(K::unreached, std::move(lease.error().connect_error)));
    co_return std::unexpected(
        CallError::of(lease.error().connect_failed ? K::unreached : K::place_timeout, "pool get: TimedOut"));
  }
  // Asked once a connection is in hand and right before encoding, so a call that became pointless
  // while waiting in line can still be withdrawn without the helper seeing it.
  if (who.before_send && !co_await who.before_send()) {
    lease->release();  // nothing was written
    co_return std::unexpected(withdrawn_call());
  }
  // The reply must carry this number. It is drawn from an atomic counter shared by all calls of
  // this client, so concurrent calls get different ids.
  const std::uint64_t id = next_id_.fetch_add(1);
  const std::size_t limit = max_reply_bytes(request);
  auto encoded = encode_request(RpcRequest{id, std::move(request)});
  if (!encoded) {
    lease->release();  // nothing was written
    co_return std::unexpected(CallError::of(K::unsendable, "serialise req: " + encoded.error()));
  }

  // The coroutine owns the request bytes and the sink for as long as it runs: the write refers to
  // the bytes without copying them, and the member stream is built on the sink.
  auto talk = [](TlsConnection& c, std::string bytes, std::size_t limit,
                 std::shared_ptr<ReplySink> sink) -> asio::awaitable<hv::Result<ReadLine, CallError>> {
    co_await asio::this_coro::throw_if_cancelled(false);
    const auto failed = [](K kind, std::string text) { return std::unexpected(CallError::of(kind, std::move(text))); };
    auto [wec, wn] = co_await asio::async_write(c.stream, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
    // A write that failed before its first byte went out sent nothing.
    if (wec) co_return failed(wn > 0 ? K::reply_lost : K::unreached, "io: write: " + wec.message());
    auto [nec, nn] = co_await asio::async_write(c.stream, asio::buffer("\n", 1), asio::as_tuple(asio::use_awaitable));
    if (nec) co_return failed(K::reply_lost, "io: write nl: " + nec.message());
    std::optional<detail::MemberStream> member;
    if (sink) member.emplace(*sink);
    auto read = co_await read_line(c.stream, limit, member ? &*member : nullptr);
    if (read.outcome == ReadOutcome::Eof) co_return failed(K::reply_lost, "io: eof");
    if (read.outcome == ReadOutcome::Error) co_return failed(K::reply_lost, "io: read: " + read.text);
    if (read.outcome == ReadOutcome::TooLong) co_return failed(K::reply_too_long, "io: read: " + reply_too_long_text(limit));
    if (read.outcome == ReadOutcome::Stopped) {
      // A stop has two causes: the sink declined the data, or the reply itself could not be
      // parsed. They get different kinds because only the second speaks against the reply.
      if (member->refused()) co_return failed(K::reply_declined, std::string(sink_refused));
      co_return failed(K::reply_lost, "parse response: " + read.text);
    }
    co_return std::move(read);
  };
  auto& conn = lease->conn();
  // The budget starts anew here, after the check-out. It covers writing the request and reading
  // the whole reply, including what is passed to the sink.
  auto line = co_await detail::with_deadline(conn.strand, talk(conn, std::move(*encoded), limit, std::move(sink)),
                                             Clock::now() + budget);
  // On every failure below the lease is dropped and its connection closed.
  if (!line) co_return std::unexpected(CallError::of(K::reply_timeout, "io: read timeout"));
  // There are two layers of failure: the outer result is empty when time ran out, and the inner
  // one holds the error from the exchange itself.
  if (!*line) co_return std::unexpected(std::move(line->error()));
  auto reply = decode_response((*line)->text);
  if (!reply) co_return std::unexpected(CallError::of(K::reply_lost, "parse response: " + reply.error()));
  if (reply->id != id) {
    co_return std::unexpected(CallError::of(K::reply_lost, "parse response: reply id " + std::to_string(reply->id) +
                                                               " does not match request id " + std::to_string(id)));
  }
  // The exchange finished: the connection may serve the next call, unless more than the reply
  // came back (the rest would be read as the next call's reply), or the host enrolled again
  // since the connection was opened.
  if (!(*line)->more && conn.pin_generation == manager_->pin()->generation()) lease->release();
  // An error reply is still a complete exchange, so the connection has been dealt with above like
  // after any other reply, and the helper's refusal costs no reconnect.
  if (auto* e = std::get_if<RpcError>(&reply->outcome)) {
    co_return std::unexpected(
        CallError::refusal(e->code, e->message, "rpc: " + std::to_string(e->code) + ": " + e->message));
  }
  co_return std::move(std::get<Response>(reply->outcome));
}

}  // namespace helper_client
