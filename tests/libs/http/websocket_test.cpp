// WebSocket upgrade through the router, with Beast's WebSocket client on the other end.
#include "http/router.hpp"
#include "http/websocket.hpp"
#include "http_support.hpp"

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>

#include <gtest/gtest.h>

namespace {

using namespace hv::test::http_support;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using http::Request;
using http::Response;
using WsClient = websocket::stream<beast::tcp_stream>;

// What the server side saw, written from the sessions.
struct Seen {
  int sessions = 0;  // echo sessions begun
  std::vector<std::string> messages;
  // Stays empty until receive() in an echo session returns an error, so a test can tell a session
  // that is still open from one that has ended.
  std::optional<http::WsError> end;
};

// Gives each test a running server with three WebSocket routes behind one layer, and a Beast
// client through connect(). The server's sessions and the test share `seen`: the echo route writes
// it, the tests read it.
class WebSocketTest : public ServerFixture {
 protected:
  // Held by shared_ptr because the echo route and its sessions keep their own copies, so the
  // record stays valid for whichever of them lives longest.
  std::shared_ptr<Seen> seen = std::make_shared<Seen>();

  void SetUp() override {
    http::Router r;
    // A lambda cannot capture a member by name without capturing `this`; the local copy gives the
    // route its own share of the record instead.
    auto seen_ = seen;
    // Echoes until the client closes.
    r.get("/ws/echo", [seen_](Request req) -> asio::awaitable<Response> {
      auto up = http::websocket_upgrade(req);
      // The error of a failed upgrade is itself a Response, so a request that is no proper
      // handshake gets an ordinary HTTP answer and no session begins.
      if (!up) co_return std::move(up).error();
      co_return up->accept([seen_](http::WebSocket ws) -> asio::awaitable<void> {
        ++seen_->sessions;
        for (;;) {
          auto msg = co_await ws.receive();
          // A client's close arrives here as an error too, not as a message. This is the loop's
          // one exit, and the stored error's kind later tells a close frame from a broken
          // connection.
          if (!msg) {
            seen_->end = msg.error();
            co_return;
          }
          seen_->messages.push_back(msg->data);
          // The reply keeps the kind of the message. Text gains a prefix, "hello" becoming "echo:
          // hello", while binary data goes back unchanged, so the client can tell which branch
          // answered.
          if (msg->binary) {
            co_await ws.send_binary(msg->data);
          } else {
            co_await ws.send_text("echo: " + msg->data);
          }
        }
      });
    });
    // Refuses without a ticket; otherwise sends two frames and closes with a code.
    r.get("/ws/jobs/{id}", [](Request req) -> asio::awaitable<Response> {
      auto up = http::websocket_upgrade(req);
      if (!up) co_return std::move(up).error();
      // Sits between the handshake check and accept(): a request that is no handshake gets that
      // rejection first, and one without a ticket never becomes a session. Only the parameter's
      // presence counts, so `ticket=t` passes.
      if (!req.query_param("ticket")) co_return Response::json(401, R"({"detail":"unauthenticated"})");
      // Copied into a string of its own because the session needs the id after the handler has
      // returned and its `req` is gone. For "/ws/jobs/j-1" it is "j-1".
      std::string id(*req.param("id"));
      co_return up->accept([id](http::WebSocket ws) -> asio::awaitable<void> {
        co_await ws.send_text(R"({"job":")" + id + R"("})");
        co_await ws.send_text(R"({"kind":"done"})");
        // Codes from 4000 to 4999 are left to applications by the WebSocket protocol, so the
        // client cannot confuse 4000 with a standard code such as 1000.
        co_await ws.close(4000, "finished");
      });
    });
    // Sends one frame and drops the connection without a close frame.
    r.get("/ws/drop", [](Request req) -> asio::awaitable<Response> {
      auto up = http::websocket_upgrade(req);
      if (!up) co_return std::move(up).error();
      co_return up->accept([](http::WebSocket ws) -> asio::awaitable<void> {
        co_await ws.send_text(R"({"kind":"done","status":"unknown"})");
        // Comes after the awaited send, so the client can still read the frame before its next
        // read fails.
        ws.abort();
      });
    });
    // A layer that stamps every answer, the 101 included.
    r.layer([](http::Handler next) -> http::Handler {
      return [next](Request req) -> asio::awaitable<Response> {
        // The inner handler runs to its end first and the header goes on whatever it returned,
        // which is why a refused handshake carries the id just as an accepted one does.
        auto res = co_await next(std::move(req));
        res.headers().set("x-request-id", "0123");
        co_return res;
      };
    });
    // Comes last because the handler is taken from the router once the routes and the layer are
    // registered.
    start(r.handler());
  }

  // Connects and runs the client handshake; the handshake answer goes to `res`.
  asio::awaitable<std::optional<WsClient>> connect(std::string target, websocket::response_type& res,
                                                   boost::system::error_code& ec) {
    WsClient ws(co_await asio::this_coro::executor);
    // With `tok` the error code comes back as a value to unpack, so a failed connect is reported
    // through `ec` and an empty optional.
    auto [cec] = co_await beast::get_lowest_layer(ws).async_connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), port()), tok);
    if (cec) {
      ec = cec;
      co_return std::nullopt;
    }
    // The WebSocket stream keeps its own timers. Beast requires the timeout of the TCP stream
    // beneath to be off, or the two would interfere.
    beast::get_lowest_layer(ws).expires_never();
    // Beast's suggested client settings limit the handshake but set no idle timeout, so a later
    // read may wait as long as the server stays quiet.
    ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
    // `res` is filled even when the server declines the upgrade, so a caller that gets no stream
    // can still read the status and headers.
    auto [hec] = co_await ws.async_handshake(res, "127.0.0.1", target, tok);
    ec = hec;
    if (hec) co_return std::nullopt;
    co_return std::move(ws);
  }
};

TEST_F(WebSocketTest, EchoesTextAndBinaryAndSeesTheClientsClose) {
  struct Out {
    std::vector<std::string> replies;
    std::string request_id, server;
    bool pong = false;
    std::string error;
  };
  auto out = hv::test::run_co(ioc, [this]() -> asio::awaitable<Out> {
    Out o;
    websocket::response_type hs;
    boost::system::error_code ec;
    auto ws = co_await connect("/ws/echo", hs, ec);
    if (!ws) {
      o.error = ec.message();
      co_return o;
    }
    o.request_id = std::string(hs["x-request-id"]);
    o.server = std::string(hs[beast::http::field::server]);
    // Set before the ping goes out. Beast handles control frames only while a read is in progress,
    // so the pong is noticed during the reads of the replies below.
    ws->control_callback([&o](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong) o.pong = true;
    });
    co_await ws->async_ping({}, tok);
    for (std::string text : {"hello", "world"}) {
      ws->text(true);
      co_await ws->async_write(asio::buffer(text), tok);
      beast::flat_buffer buf;
      auto [rec, n] = co_await ws->async_read(buf, tok);
      if (rec) co_return o;
      o.replies.push_back(beast::buffers_to_string(buf.data()));
    }
    // The mode holds for the writes that follow, until it is changed again.
    ws->binary(true);
    // The length is given because the bytes begin with a zero; without it the string would end
    // there and be empty.
    std::string bin("\x00\x01\x02", 3);
    co_await ws->async_write(asio::buffer(bin), tok);
    beast::flat_buffer buf;
    co_await ws->async_read(buf, tok);
    // Puts frame kind and size into one value: three bytes echoed as binary give "binary:3".
    o.replies.push_back(ws->got_binary() ? "binary:" + std::to_string(buf.size()) : "text");
    // Sends the close frame and waits for the server's answer to it. Code 1000 and "bye" are what
    // the echo session must report below.
    co_await ws->async_close(websocket::close_reason(websocket::close_code::normal, "bye"), tok);
    co_return o;
  }());
  EXPECT_EQ(out.error, "");
  EXPECT_EQ(out.replies, (std::vector<std::string>{"echo: hello", "echo: world", "binary:3"}));
  EXPECT_EQ(out.request_id, "0123");
  EXPECT_EQ(out.server, "halvenord");
  EXPECT_TRUE(out.pong);
  // The session's receive() reported the client's close frame.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (!seen->end && std::chrono::steady_clock::now() < give_up) ioc.run_one_for(std::chrono::milliseconds(20));
  // The client may finish before the server's session has resumed and stored its error, so the
  // loop above keeps running `ioc` in slices of 20 ms. The check is an ASSERT because the next
  // lines dereference `end`.
  ASSERT_TRUE(seen->end.has_value());
  EXPECT_EQ(seen->end->kind, http::WsError::Kind::closed);
  EXPECT_EQ(seen->end->close_code, 1000);
  EXPECT_EQ(seen->end->close_reason, "bye");
}

TEST_F(WebSocketTest, ServerSendsFramesThenClosesWithCodeAndReason) {
  struct Out {
    std::vector<std::string> frames;
    int code = 0;
    std::string reason, error;
  };
  auto out = hv::test::run_co(ioc, [this]() -> asio::awaitable<Out> {
    Out o;
    websocket::response_type hs;
    boost::system::error_code ec;
    auto ws = co_await connect("/ws/jobs/j-1?ticket=t", hs, ec);
    if (!ws) {
      o.error = ec.message();
      co_return o;
    }
    for (;;) {
      // A new buffer for each message, since async_read appends to what the buffer already holds.
      beast::flat_buffer buf;
      auto [rec, n] = co_await ws->async_read(buf, tok);
      // Tested before the general error because Beast reports an orderly close as an error code
      // too. Only after it does reason() hold the code and text of the server's close frame.
      if (rec == websocket::error::closed) {
        o.code = ws->reason().code;
        o.reason = std::string(ws->reason().reason.data(), ws->reason().reason.size());
        break;
      }
      if (rec) {
        o.error = rec.message();
        break;
      }
      o.frames.push_back(beast::buffers_to_string(buf.data()));
    }
    co_return o;
  }());
  EXPECT_EQ(out.error, "");
  EXPECT_EQ(out.frames, (std::vector<std::string>{R"({"job":"j-1"})", R"({"kind":"done"})"}));
  EXPECT_EQ(out.code, 4000);
  EXPECT_EQ(out.reason, "finished");
}

TEST_F(WebSocketTest, ARouteRefusesWithAnOrdinaryAnswer) {
  struct Out {
    int status = 0;
    std::string body, request_id;
    bool failed = false;
  };
  auto out = hv::test::run_co(ioc, [this]() -> asio::awaitable<Out> {
    Out o;
    websocket::response_type hs;
    boost::system::error_code ec;
    auto ws = co_await connect("/ws/jobs/j-1", hs, ec);
    // Beast gives upgrade_declined when an HTTP answer other than 101 arrived. A failed connection
    // would bring another error and leave this false.
    o.failed = !ws && ec == websocket::error::upgrade_declined;
    o.status = static_cast<int>(hs.result_int());
    o.request_id = std::string(hs["x-request-id"]);
    co_return o;
  }());
  EXPECT_TRUE(out.failed);
  EXPECT_EQ(out.status, 401);
  EXPECT_EQ(out.request_id, "0123");
}

TEST_F(WebSocketTest, PlainRequestsToAWebSocketRouteGetTheRejection) {
  auto r = hv::test::run_co(ioc, [this]() -> asio::awaitable<std::optional<RawResponse>> {
    auto conn = co_await RawConn::open(port());
    if (!conn) co_return std::nullopt;
    // Written by hand on a raw connection because Beast's client adds the key header itself.
    // Everything else a handshake needs is present, so the missing key alone causes the 400.
    co_await conn->write(get_request("/ws/echo", "connection: upgrade\r\nupgrade: websocket\r\n"
                                                 "sec-websocket-version: 13\r\n"));
    co_return co_await conn->read_response();
  }());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(r->body, "`Sec-WebSocket-Key` header missing");
}

TEST_F(WebSocketTest, DroppedConnectionEndsWithoutCloseFrame) {
  auto out = hv::test::run_co(ioc, [this]() -> asio::awaitable<std::pair<std::string, bool>> {
    websocket::response_type hs;
    boost::system::error_code ec;
    auto ws = co_await connect("/ws/drop", hs, ec);
    if (!ws) co_return std::pair{ec.message(), false};
    beast::flat_buffer buf;
    auto [rec, n] = co_await ws->async_read(buf, tok);
    // Holds the error text if the read failed, so a mismatch below shows the cause.
    std::string first = rec ? rec.message() : beast::buffers_to_string(buf.data());
    beast::flat_buffer buf2;
    auto [rec2, n2] = co_await ws->async_read(buf2, tok);
    // The second read has to fail, but not with `closed`, which would mean that a close frame had
    // arrived.
    co_return std::pair{first, rec2 && rec2 != websocket::error::closed};
  }());
  EXPECT_EQ(out.first, R"({"kind":"done","status":"unknown"})");
  EXPECT_TRUE(out.second);
}

TEST_F(WebSocketTest, StopCutsOpenSessionsAfterTheDrainDeadline) {
  // The echo session waits in receive(); stop() must not wait for it forever.
  auto out = hv::test::run_co(ioc, [this]() -> asio::awaitable<bool> {
    websocket::response_type hs;
    boost::system::error_code ec;
    auto ws = co_await connect("/ws/echo", hs, ec);
    if (!ws) co_return false;
    // The session has begun: on this one thread, it now waits in receive().
    while (seen->sessions == 0) co_await sleep_for(std::chrono::milliseconds(5));
    co_return true;
  }());
  ASSERT_TRUE(out);
  server->stop();
  EXPECT_TRUE(wait_finished(std::chrono::seconds(60)));
  ASSERT_TRUE(seen->end.has_value());
  // The client sends no close frame here, so the session ends with `io` and not with the `closed`
  // of the echo test.
  EXPECT_EQ(seen->end->kind, http::WsError::Kind::io);
}

}  // namespace
