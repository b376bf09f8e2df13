/*
 * Lets a test talk to a real HTTP server over loopback and look at the exact bytes on both sides.
 * ServerFixture binds a server to a port the system picks and spawns its run loop; a RawConn
 * opened on that port writes literal requests and parses each answer into a RawResponse. The
 * fixture's server advances only while something runs the fixture's io_context, so client
 * coroutines belong on that context or the test has to run it in between. Call start before port,
 * and let TearDown stop the server.
 */
#pragma once
// Helpers of the HTTP tests: a server fixture and a raw HTTP/1.1 connection that sends
// exactly the bytes it is given.
#include "http/server.hpp"
#include "support/run_co.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

namespace hv::test::http_support {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
// Errors arrive as the first element of the result tuple instead of as exceptions, which is how
// the helpers below turn a failed operation into false or nullopt.
constexpr auto tok = asio::as_tuple(asio::use_awaitable);

inline asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_after(d);
  co_await t.async_wait(tok);
}

struct RawResponse {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names; repeated fields joined by "\n"
  std::string body;
  // The lookup is exact, so pass the name in lower case. A missing field and an empty one both
  // give ""; has() tells them apart.
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
  bool has(const std::string& name) const { return headers.count(name) != 0; }
};

class RawConn {
 public:
  explicit RawConn(tcp::socket s) : sock_(std::move(s)) {}

  static asio::awaitable<std::optional<RawConn>> open(std::uint16_t port) {
    tcp::socket s(co_await asio::this_coro::executor);
    auto [ec] = co_await s.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), tok);
    if (ec) co_return std::nullopt;
    co_return RawConn(std::move(s));
  }

  // The bytes are taken by value so that they live in the coroutine frame until the whole write
  // has completed.
  asio::awaitable<bool> write(std::string bytes) {
    auto [ec, n] = co_await asio::async_write(sock_, asio::buffer(bytes), tok);
    co_return !ec;
  }

  // Reads one response (content-length bodies, or none for HEAD/204/304 when told).
  asio::awaitable<std::optional<RawResponse>> read_response(bool head = false) {
    std::size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!co_await fill()) co_return std::nullopt;
    }
    RawResponse r;
    std::string head_text = buf_.substr(0, end);
    // Drops the head and its four terminating bytes. What is left is the start of the body, or of
    // the next response when several arrived together.
    buf_.erase(0, end + 4);
    auto line_end = head_text.find("\r\n");
    std::string status_line = head_text.substr(0, line_end);
    // "HTTP/1.1 200" is 12 characters, with the status code at offset 9.
    if (status_line.size() < 12) co_return std::nullopt;
    r.status = std::stoi(status_line.substr(9, 3));
    std::size_t pos = line_end == std::string::npos ? head_text.size() : line_end + 2;
    while (pos < head_text.size()) {
      auto e = head_text.find("\r\n", pos);
      if (e == std::string::npos) e = head_text.size();
      std::string line = head_text.substr(pos, e - pos);
      // On the last line e is the size of the text, so pos ends up past it and the loop stops.
      pos = e + 2;
      auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      // Values "a" and "b" of one field become "a\nb"; an empty slot is simply overwritten.
      auto& slot = r.headers[name];
      slot = slot.empty() ? value : slot + "\n" + value;
    }
    std::size_t len = r.has("content-length") ? std::stoul(r.header("content-length")) : 0;
    // An answer to HEAD may announce a length without sending a body, and waiting for those bytes
    // would hang.
    if (head) len = 0;
    while (buf_.size() < len) {
      if (!co_await fill()) co_return std::nullopt;
    }
    r.body = buf_.substr(0, len);
    buf_.erase(0, len);
    co_return r;
  }

  // True when the server closes the connection (EOF or reset) within `within`.
  asio::awaitable<bool> closed_by_peer(std::chrono::milliseconds within) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(within);
    bool timed_out = false;
    // Cancelling the socket makes the read below fail and so ends the loop; timed_out tells that
    // error from one the peer caused.
    timer.async_wait([&](boost::system::error_code ec) {
      if (!ec) {
        timed_out = true;
        sock_.cancel();
      }
    });
    for (;;) {
      // Whatever still arrives is thrown away and never reaches buf_, so read the expected
      // responses before calling this.
      char tmp[4096];
      auto [ec, n] = co_await sock_.async_read_some(asio::buffer(tmp), tok);
      if (ec) {
        timer.cancel();
        co_return !timed_out;
      }
    }
  }

  tcp::socket& socket() { return sock_; }

 private:
  asio::awaitable<bool> fill() {
    char tmp[16384];
    auto [ec, n] = co_await sock_.async_read_some(asio::buffer(tmp), tok);
    if (ec) co_return false;
    buf_.append(tmp, n);
    co_return true;
  }

  tcp::socket sock_;
  std::string buf_;
};

// Each line in extra must bring its own "\r\n"; the last one added here is the blank line that
// ends the head.
inline std::string get_request(const std::string& target, const std::string& extra = "") {
  return "GET " + target + " HTTP/1.1\r\nhost: test\r\n" + extra + "\r\n";
}

// Serves an application on 127.0.0.1, port 0, on the fixture's io_context.
class ServerFixture : public ::testing::Test {
 protected:
  // Declared before the server so that it is destroyed after it.
  asio::io_context ioc;
  std::optional<::http::Server> server;
  bool finished = false;
  hv::Result<void, ::http::IoError> run_result;

  void start(::http::Handler app, ::http::ServerOptions options = {}) {
    auto s = ::http::Server::bind(ioc.get_executor(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0),
                                  std::move(app), options);
    ASSERT_TRUE(s.has_value()) << s.error().to_string();
    server.emplace(std::move(*s));
    asio::co_spawn(ioc, server->run(), [this](std::exception_ptr e, hv::Result<void, ::http::IoError> r) {
      // An exception out of run() surfaces in whichever call is running the context at that
      // moment.
      if (e) std::rethrow_exception(e);
      run_result = r;
      finished = true;
    });
  }

  std::uint16_t port() const { return server->port(); }

  // Runs the context until run() has returned (or the time is up); true if it returned.
  bool wait_finished(std::chrono::milliseconds within) {
    // Waits in slices of at most 20 ms so that the deadline is checked even when no handler
    // becomes ready.
    auto until = std::chrono::steady_clock::now() + within;
    while (!finished && std::chrono::steady_clock::now() < until) ioc.run_one_for(std::chrono::milliseconds(20));
    return finished;
  }

  void TearDown() override {
    if (server && !finished) {
      server->stop();
      EXPECT_TRUE(wait_finished(std::chrono::seconds(15)));
    }
  }
};

}  // namespace hv::test::http_support
