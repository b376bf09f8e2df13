#pragma once
// A minimal RFC 6455 client for tests of the job stream.
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace hv::test {

// What a WebSocket client got: the HTTP status of the handshake, the body of a refusal, the
// text frames, and whether the server closed with a close frame.
struct WsResult {
  int status = 0;
  std::string body;
  std::vector<std::string> frames;
  bool close_frame = false;
};

// Opens the handshake on 127.0.0.1:port, then reads frames until a close frame, the end of the
// connection, or `stop_after` text frames; `on_open` runs once the 101 arrived.
boost::asio::awaitable<WsResult> ws_get(std::uint16_t port, std::string target, std::size_t stop_after,
                                        std::function<void()> on_open);

}  // namespace hv::test
