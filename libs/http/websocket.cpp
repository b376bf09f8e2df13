// WebSocket sessions on Beast: the server-side handshake and the session object.
#include "http/websocket.hpp"

#include "http/detail/connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

namespace http {

namespace websocket = boost::beast::websocket;
namespace beast = boost::beast;

// Held through a shared_ptr: each read, write or close coroutine has its own copy, so the stream
// outlives an operation still in flight even if the WebSocket that began it is gone.
struct WebSocket::Impl {
  explicit Impl(beast::tcp_stream s) : ws(std::move(s)) {}
  websocket::stream<beast::tcp_stream> ws;
};

namespace {

// With this token an awaited operation hands back its error code in a tuple instead of throwing,
// which is why the calls below unpack `[ec, n]` or `[ec]`.
constexpr auto tok = asio::as_tuple(asio::use_awaitable);

// Sorts a Beast error into the kinds callers can act on. The close code and reason are read from
// the stream, where Beast leaves what the peer's close frame held, so they are filled for `closed`
// alone. An error that matches no case is `io` and keeps its own message.
WsError to_error(const WebSocket::Impl& impl, const boost::system::error_code& ec) {
  WsError e;
  e.message = ec.message();
  if (ec == websocket::error::closed) {
    e.kind = WsError::Kind::closed;
    e.close_code = static_cast<std::uint16_t>(impl.ws.reason().code);
    e.close_reason = std::string(impl.ws.reason().reason.data(), impl.ws.reason().reason.size());
    e.message = "connection closed";
  } else if (ec == beast::error::timeout) {
    e.kind = WsError::Kind::timeout;
    e.message = "timed out";
  } else if (ec == websocket::error::message_too_big || ec == websocket::error::buffer_overflow) {
    e.kind = WsError::Kind::too_big;
  } else {
    e.kind = WsError::Kind::io;
  }
  return e;
}

// `data` is a parameter by value on purpose: asio::buffer only points at it, so the text must live
// in this coroutine's frame until the write ends.
asio::awaitable<hv::Result<void, WsError>> do_write(std::shared_ptr<WebSocket::Impl> impl, std::string data,
                                                     bool binary) {
  // Sets the type of the next message, so it has to come before the write.
  impl->ws.binary(binary);
  auto [ec, n] = co_await impl->ws.async_write(asio::buffer(data), tok);
  if (ec) co_return std::unexpected(to_error(*impl, ec));
  co_return hv::Result<void, WsError>();
}

// Waits for one whole message, however many frames it came in. The buffer is new for each call, so
// no bytes carry over between messages.
asio::awaitable<hv::Result<WsMessage, WsError>> do_read(std::shared_ptr<WebSocket::Impl> impl) {
  beast::flat_buffer buf;
  auto [ec, n] = co_await impl->ws.async_read(buf, tok);
  if (ec) co_return std::unexpected(to_error(*impl, ec));
  co_return WsMessage{beast::buffers_to_string(buf.data()), !impl->ws.got_text()};
}

asio::awaitable<hv::Result<void, WsError>> do_close(std::shared_ptr<WebSocket::Impl> impl, std::uint16_t code,
                                                     std::string reason) {
  websocket::close_reason cr;
  // Code 0 sends a close frame without a code, and `reason` is then dropped, since a close frame
  // can't hold a reason without a code.
  if (code != 0) {
    cr.code = code;
    cr.reason = reason;
  }
  auto [ec] = co_await impl->ws.async_close(cr, tok);
  if (ec) co_return std::unexpected(to_error(*impl, ec));
  co_return hv::Result<void, WsError>();
}

// Fields that belong to the handshake itself, compared without regard to case. The decorator below
// uses `insert`, which adds a second line instead of replacing, so a handler's own copy of one of
// these would go out beside Beast's.
bool handshake_field(std::string_view name) {
  for (std::string_view f : {"connection", "upgrade", "content-length", "transfer-encoding", "sec-websocket-accept",
                             "sec-websocket-extensions", "sec-websocket-protocol", "sec-websocket-version"})
    if (iequals(name, f)) return true;
  return false;
}

}  // namespace

WebSocket::WebSocket(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

asio::awaitable<hv::Result<void, WsError>> WebSocket::send_text(std::string text) {
  return do_write(impl_, std::move(text), false);
}
asio::awaitable<hv::Result<void, WsError>> WebSocket::send_binary(std::string data) {
  return do_write(impl_, std::move(data), true);
}
asio::awaitable<hv::Result<WsMessage, WsError>> WebSocket::receive() { return do_read(impl_); }
asio::awaitable<hv::Result<void, WsError>> WebSocket::close(std::uint16_t code, std::string reason) {
  return do_close(impl_, code, std::move(reason));
}
// Drops the TCP connection with no closing handshake; pending operations then end with an error.
// The result of the close is ignored.
void WebSocket::abort() {
  boost::system::error_code ec;
  beast::get_lowest_layer(impl_->ws).socket().close(ec);
}
asio::any_io_executor WebSocket::executor() const { return impl_->ws.get_executor(); }

namespace detail {

asio::awaitable<void> serve_websocket(std::shared_ptr<Conn> conn, BeastRequest req, Response res) {
  auto upgrade = res.upgrade();
  const auto& opts = upgrade->options;
  // The socket moves from the connection into the WebSocket here, so `conn->stream` must not be
  // used afterwards; `close_upgraded` is the connection's way to reach it.
  auto impl = std::make_shared<WebSocket::Impl>(std::move(conn->stream));
  // A weak reference, so the callback stored in the connection doesn't keep the WebSocket alive,
  // and does nothing once it is gone.
  std::weak_ptr<WebSocket::Impl> weak = impl;
  conn->close_upgraded = [weak] {
    if (auto i = weak.lock()) {
      boost::system::error_code ec;
      beast::get_lowest_layer(i->ws).socket().close(ec);
    }
  };

  beast::get_lowest_layer(impl->ws).expires_never();  // the WebSocket keeps its own time-outs
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = opts.handshake_timeout;
  // Zero or a negative idle time-out means no limit.
  timeouts.idle_timeout = opts.idle_timeout.count() > 0
                              ? websocket::stream_base::duration(opts.idle_timeout)
                              : websocket::stream_base::none();
  timeouts.keep_alive_pings = opts.keep_alive_pings;
  impl->ws.set_option(timeouts);
  impl->ws.read_message_max(opts.max_message_size);
  // Runs while async_accept builds the 101, so it must be installed before that call. It holds its
  // own copy of the handler's headers.
  impl->ws.set_option(websocket::stream_base::decorator([headers = res.headers()](websocket::response_type& r) {
    for (const auto& [name, value] : headers)
      if (!handshake_field(name)) r.insert(name, value);
    // Beast names itself unless a server field is present.
    if (r.count(bhttp::field::server) == 0) r.set(bhttp::field::server, "halvenord");
  }));

  // The HTTP side has already read the request, so it is passed in instead of being read from the
  // socket. If the handshake fails, the session never starts.
  auto [ec] = co_await impl->ws.async_accept(req, tok);
  if (ec) co_return;
  try {
    co_await upgrade->session(WebSocket(impl));
  } catch (...) {
    handler_fault(std::current_exception(), "a WebSocket session");
  }
}

}  // namespace detail
}  // namespace http
