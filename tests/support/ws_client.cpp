/*
 * Speaks the client side of a WebSocket over a plain TCP socket: it sends the upgrade request,
 * then decodes the server's frames by hand. Handshake and frames share one stream buffer, because
 * a read may bring in bytes beyond the headers that already belong to the body or the first frame.
 * A connection that fails or ends early yields the result gathered so far, with status 0 if no
 * complete handshake answer came.
 */
#include "support/ws_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffers_iterator.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include <cctype>

namespace hv::test {

namespace {
namespace asio = boost::asio;
using asio::ip::tcp;
// Makes each operation return its error code as a value instead of throwing, so a closed
// connection is an ordinary end here.
constexpr auto use = asio::as_tuple(asio::use_awaitable);
}  // namespace

boost::asio::awaitable<WsResult> ws_get(std::uint16_t port, std::string target, std::size_t stop_after,
                                 std::function<void()> on_open) {
  WsResult out;
  tcp::socket sock(co_await asio::this_coro::executor);
  auto [ec] = co_await sock.async_connect({asio::ip::make_address("127.0.0.1"), port}, use);
  if (ec) co_return out;
  const std::string req = fmt::format(
      "GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
      target);
  co_await asio::async_write(sock, asio::buffer(req), use);
  asio::streambuf buf;
  auto [ec2, n] = co_await asio::async_read_until(sock, buf, "\r\n\r\n", use);
  if (ec2) co_return out;
  std::string head(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + static_cast<std::ptrdiff_t>(n));
  buf.consume(n);
  out.status = std::stoi(head.substr(9, 3));
  if (out.status != 101) {
    std::string lower = head;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::size_t length = 0;
    if (auto p = lower.find("content-length: "); p != std::string::npos) length = std::stoul(lower.substr(p + 16));
    // Part of the body may have arrived with the headers; only the remainder is waited for.
    if (buf.size() < length) co_await asio::async_read(sock, buf, asio::transfer_exactly(length - buf.size()), use);
    out.body.assign(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + static_cast<std::ptrdiff_t>(length));
    co_return out;
  }
  if (on_open) on_open();
  // Sees to it that `buf` holds at least `k` bytes without consuming them; false when the
  // connection ends first. Surplus bytes stay for the next frame.
  auto need = [&](std::size_t k) -> asio::awaitable<bool> {
    if (buf.size() >= k) co_return true;
    auto [e, got] = co_await asio::async_read(sock, buf, asio::transfer_at_least(k - buf.size()), use);
    co_return !e && buf.size() >= k;
  };
  for (;;) {
    if (!co_await need(2)) break;
    std::string h(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + 2);
    const auto opcode = static_cast<unsigned char>(h[0]) & 0x0F;
    // The top bit is the mask flag. Servers send unmasked frames, so the payload directly follows
    // the length.
    std::uint64_t len = static_cast<unsigned char>(h[1]) & 0x7F;
    std::size_t header = 2;
    // 126 and 127 announce a big-endian length in the next 2 or 8 bytes: 0x81 0x7E 0x01 0x00 gives
    // ext 2, len 1 << 8 = 256 and header 4.
    if (len == 126 || len == 127) {
      const std::size_t ext = len == 126 ? 2 : 8;
      if (!co_await need(2 + ext)) break;
      std::string e(asio::buffers_begin(buf.data()) + 2, asio::buffers_begin(buf.data()) + 2 + static_cast<std::ptrdiff_t>(ext));
      len = 0;
      for (char c : e) len = (len << 8) | static_cast<unsigned char>(c);
      header += ext;
    }
    if (!co_await need(header + len)) break;
    std::string payload(asio::buffers_begin(buf.data()) + static_cast<std::ptrdiff_t>(header),
                        asio::buffers_begin(buf.data()) + static_cast<std::ptrdiff_t>(header + len));
    buf.consume(header + len);
    if (opcode == 0x8) {
      out.close_frame = true;
      // Answer the close (masked, no status) so that the server's close completes.
      const unsigned char reply[] = {0x88, 0x80, 0, 0, 0, 0};
      co_await asio::async_write(sock, asio::buffer(reply), use);
      break;
    }
    // Other frames, such as pings, are consumed without being kept or counted. The limit is
    // checked after a frame, so a `stop_after` of 0 still reads one.
    if (opcode == 0x1) out.frames.push_back(payload);
    if (out.frames.size() >= stop_after) break;
  }
  co_return out;
}

}  // namespace hv::test
