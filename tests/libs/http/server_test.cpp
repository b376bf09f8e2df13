// The server over real sockets: keep-alive, body limits, time-outs, graceful stop.
#include "common/io_threads.hpp"
#include "common/shutdown.hpp"
#include "http/client.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "http_support.hpp"

#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <optional>
#include <stdexcept>
#include <vector>

namespace {

using namespace hv::test::http_support;
using http::Method;
using http::Request;
using http::Response;

// Sends the body back, or turns the read error into a status: 413 over a size limit, 503 when the
// body budget has no room, 400 with the error's own text otherwise. The tests tell these causes
// apart by status alone. The body is asked for at `read_body`, so this handler is also what sets
// off "100 Continue" and the limits.
asio::awaitable<Response> echo(Request req) {
  auto body = co_await req.read_body();
  if (!body) {
    switch (body.error().kind) {
      case http::BodyError::Kind::too_large: co_return Response::text(413, "too large");
      case http::BodyError::Kind::busy: co_return Response::text(503, "busy");
      case http::BodyError::Kind::failed: co_return Response::text(400, body.error().message);
    }
  }
  co_return Response::text(200, std::string(*body));
}

// The requests to /held and /stuck: `entered` is raised once one runs; /held answers once
// `release` is raised, /stuck an hour later.
struct Held {
  // One signal for each direction: handler to test, then test to handler. A test that waits for
  // `entered` before it calls stop() knows that the request is in flight, not still unread in a
  // socket.
  std::shared_ptr<hv::ShutdownSignal> entered = hv::ShutdownSignal::create();
  std::shared_ptr<hv::ShutdownSignal> release = hv::ShutdownSignal::create();
};

// Builds the routes for several fixtures and tests. `count` is shared with the caller, which reads
// it to learn how many /count requests ran. The default `held` suits tests that leave /held and
// /stuck alone: nobody outside could raise its `release`, so /held would not answer.
http::Handler counting_app(std::shared_ptr<std::atomic<int>> count, std::shared_ptr<Held> held = std::make_shared<Held>()) {
  http::Router r;
  r.get("/count", [count](Request) -> asio::awaitable<Response> {
    // The body is the counter after this request, so the first one gets "1". The expected bodies
    // in the tests therefore also show that no other /count request ran before.
    co_return Response::text(200, std::to_string(++*count));
  });
  r.post("/echo", echo);
  r.post("/ignore", [](Request) -> asio::awaitable<Response> { co_return Response::text(200, "ignored"); });
  r.get("/peer", [](Request req) -> asio::awaitable<Response> {
    co_return Response::text(200, req.peer() ? req.peer()->address.to_string() : "none");
  });
  r.get("/held", [held](Request) -> asio::awaitable<Response> {
    held->entered->raise();
    // `as_tuple` hands a failed wait back as a value instead of throwing it, so the handler goes
    // on to its answer however the wait ends.
    co_await held->release->wait(asio::as_tuple(asio::use_awaitable));
    co_return Response::text(200, "held done");
  });
  r.get("/stuck", [held](Request) -> asio::awaitable<Response> {
    held->entered->raise();
    co_await sleep_for(std::chrono::hours(1));
    co_return Response(200);
  });
  // 16 MiB, far more than the one read of at most 1024 bytes that the leaving client does before
  // it resets the connection.
  r.get("/big", [](Request) -> asio::awaitable<Response> { co_return Response::text(200, std::string(16 << 20, 'x')); });
  r.get("/lent", [count](Request) -> asio::awaitable<Response> {
    Response res = Response::text(200, std::string(4 << 20, 'y'));
    // Writes the size of the returned body over the counter: 4 << 20 is 4194304, which fits an
    // int. Until then the counter is 0, and that is what the test polls for.
    res.on_body_done([count](std::string&& body) { *count = static_cast<int>(body.size()); });
    co_return res;
  });
  r.get("/json", [](Request) -> asio::awaitable<Response> {
    Response res = Response::json(201, R"({"ok":true})");
    res.headers().set("content-length", "999");  // ignored: the server counts
    co_return res;
  });
  return r.handler();
}

class Server : public ServerFixture {
 protected:
  // GoogleTest makes a new fixture object for each test, so the counter starts from 0 every time.
  // Both members exist before SetUp passes them on, and the handlers share them with the test
  // body.
  std::shared_ptr<std::atomic<int>> count = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<Held> held = std::make_shared<Held>();
  void SetUp() override { start(counting_app(count, held)); }
};

// The counter belongs to the app, not to a connection, so bodies that count up without a gap show
// that each request ran once and in order. The connection header is recorded from the pipelined
// pair onwards.
TEST_F(Server, KeepAliveServesSeveralRequestsOnOneConnection) {
  struct Out {
    std::vector<std::string> bodies;
    std::vector<std::string> connection;
    bool closed_after_close_request = false;
  };
  // The closure is a temporary that lives until the full expression ends, thus until run_co has
  // returned. The coroutine reaches `this` through that closure, so its awaitable must not be
  // stored and run after this statement.
  auto out = hv::test::run_co(ioc, [this]() -> asio::awaitable<Out> {
    Out o;
    auto conn = co_await RawConn::open(port());
    if (!conn) co_return o;
    // One after the other, then two pipelined in one write.
    for (int i = 0; i < 3; ++i) {
      co_await conn->write(get_request("/count"));
      auto r = co_await conn->read_response();
      if (!r) co_return o;
      o.bodies.push_back(r->body);
    }
    // Both requests go out before either answer is read. The answers must come back in request
    // order: "4" from /count, then the peer address.
    co_await conn->write(get_request("/count") + get_request("/peer"));
    for (int i = 0; i < 2; ++i) {
      auto r = co_await conn->read_response();
      if (!r) co_return o;
      o.bodies.push_back(r->body);
      o.connection.push_back(r->header("connection"));
    }
    // This request takes the counter to 5, but only its connection header is kept, so no "5" shows
    // up among the expected bodies.
    co_await conn->write(get_request("/count", "connection: close\r\n"));
    auto last = co_await conn->read_response();
    if (last) o.connection.push_back(last->header("connection"));
    o.closed_after_close_request = co_await conn->closed_by_peer(std::chrono::seconds(60));
    co_return o;
  }());
  EXPECT_EQ(out.bodies, (std::vector<std::string>{"1", "2", "3", "4", "127.0.0.1"}));
  // The empty strings stand for the two pipelined answers, which carry no connection header while
  // the connection stays open. Only the request that asked for close gets "close" back.
  EXPECT_EQ(out.connection, (std::vector<std::string>{"", "", "close"}));
  EXPECT_TRUE(out.closed_after_close_request);
}

// A body lent by its handler comes back to it whole once the server has written it.
TEST_F(Server, ALentBodyComesBackOnceWritten) {
  // Returns the size the client received and the size the handler got back. Both start from 0, so
  // a failed connection fails the two checks below.
  auto got = hv::test::run_co(ioc, [this]() -> asio::awaitable<std::pair<std::size_t, int>> {
    auto conn = co_await RawConn::open(port());
    if (!conn) co_return std::pair<std::size_t, int>{0, 0};
    co_await conn->write(get_request("/lent"));
    auto r = co_await conn->read_response();
    // The server's write ends before the client has read the last byte; what follows it runs
    // on the server's next steps.
    for (int i = 0; i < 100000 && count->load() == 0; ++i)
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    // The polling above is bounded by turns, not by time. If the body had not come back after
    // 100000 of them, `count` is still 0 here and the second check fails instead of the test
    // hanging.
    co_return std::pair<std::size_t, int>{r ? r->body.size() : 0, count->load()};
  }());
  EXPECT_EQ(got.first, std::size_t{4} << 20);
  EXPECT_EQ(got.second, 4 << 20);
}

// The three requests share one connection, so a wrongly framed answer would also spoil the ones
// read after it.
TEST_F(Server, AnswersCarryLengthDateAndNoBodyForHead) {
  auto out = hv::test::run_co(ioc, [this]() -> asio::awaitable<std::vector<RawResponse>> {
    std::vector<RawResponse> got;
    auto conn = co_await RawConn::open(port());
    if (!conn) co_return got;
    co_await conn->write(get_request("/json"));
    if (auto r = co_await conn->read_response()) got.push_back(*r);
    // /json is registered with `get` alone, yet HEAD must reach it and give the same status and
    // length.
    co_await conn->write("HEAD /json HTTP/1.1\r\nhost: t\r\n\r\n");
    // An answer to HEAD announces 11 bytes and sends none, so the reader has to be told; the same
    // call without `true` is for answers whose body follows.
    if (auto r = co_await conn->read_response(true)) got.push_back(*r);
    co_await conn->write(get_request("/count"));  // the HEAD left nothing behind
    if (auto r = co_await conn->read_response()) got.push_back(*r);
    co_return got;
  }());
  // A failed read leaves its entry out, which would shift the later ones. The size is therefore
  // asserted before any indexing.
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].status, 201);
  EXPECT_EQ(out[0].body, R"({"ok":true})");
  // {"ok":true} is 11 characters long. The 999 that the handler set must not reach the client.
  EXPECT_EQ(out[0].header("content-length"), "11");
  EXPECT_EQ(out[0].header("content-type"), "application/json");
  EXPECT_TRUE(out[0].has("date"));
  EXPECT_FALSE(out[0].has("server"));
  EXPECT_EQ(out[1].status, 201);
  EXPECT_EQ(out[1].header("content-length"), "11");
  EXPECT_EQ(out[2].body, "1");
}

// The cases are a line that is no request, a target with a space in it, a target with a fragment
// and a target without its leading slash. Each one opens its own connection, because the server
// closes it after the 400.
TEST_F(Server, MalformedRequestsGet400AndTheConnectionCloses) {
  for (std::string bytes : {std::string("NOT A REQUEST\r\n\r\n"), std::string("GET /a b HTTP/1.1\r\nhost: t\r\n\r\n"),
                            std::string("GET /count#frag HTTP/1.1\r\nhost: t\r\n\r\n"),
                            std::string("GET nothing HTTP/1.1\r\nhost: t\r\n\r\n")}) {
    SCOPED_TRACE(bytes);
    auto status = hv::test::run_co(ioc, [this, bytes]() -> asio::awaitable<std::pair<int, bool>> {
      auto conn = co_await RawConn::open(port());
      if (!conn) co_return std::pair{0, false};
      co_await conn->write(bytes);
      auto r = co_await conn->read_response();
      // Waits for the server to close by itself; the client has not closed its side, so a
      // connection left open would show as false.
      bool closed = co_await conn->closed_by_peer(std::chrono::seconds(60));
      // -1 means connected but not answered, while 0 above means not connected, so a failure
      // message tells the two apart.
      co_return std::pair{r ? r->status : -1, closed};
    }());
    EXPECT_EQ(status.first, 400);
    EXPECT_TRUE(status.second);
  }
}

TEST_F(Server, FramingAFrontCouldReadOtherwiseIsRefused) {
  // Each request carries a second one after its head: were the first framed as having no
  // body, the second (GET /count) would run. Every one is refused with 400 and the
  // connection closed, and /count never runs.
  const std::string smuggled = "GET /count HTTP/1.1\r\nhost: t\r\n\r\n";
  struct Case {
    const char* name;
    std::string head;
  };
  // The first seven cases concern transfer-encoding, the other six the host field. The handler
  // behind /ignore answers 200 and nothing else, so a 400 cannot have come from it.
  const std::vector<Case> cases{
      {"coding other than chunked", "POST /ignore HTTP/1.1\r\nhost: t\r\ntransfer-encoding: xchunked\r\n\r\n"},
      {"identity", "POST /ignore HTTP/1.1\r\nhost: t\r\ntransfer-encoding: identity\r\n\r\n"},
      {"chunked, then identity", "POST /ignore HTTP/1.1\r\nhost: t\r\ntransfer-encoding: chunked, identity\r\n\r\n"},
      {"identity, then chunked", "POST /ignore HTTP/1.1\r\nhost: t\r\ntransfer-encoding: identity, chunked\r\n\r\n"},
      {"two fields", "POST /ignore HTTP/1.1\r\nhost: t\r\ntransfer-encoding: gzip\r\ntransfer-encoding: chunked\r\n\r\n"},
      {"chunked in HTTP/1.0", "POST /ignore HTTP/1.0\r\nhost: t\r\ntransfer-encoding: chunked\r\n\r\n"},
      {"identity with a length", "POST /ignore HTTP/1.1\r\nhost: t\r\ntransfer-encoding: identity\r\ncontent-length: 0\r\n\r\n"},
      {"no host", "GET /ignore HTTP/1.1\r\n\r\n"},
      {"two hosts", "GET /ignore HTTP/1.1\r\nhost: a.test\r\nhost: b.test\r\n\r\n"},
      {"host with user information", "GET /ignore HTTP/1.1\r\nhost: user@a.test\r\n\r\n"},
      {"host with a path", "GET /ignore HTTP/1.1\r\nhost: a.test/x\r\n\r\n"},
      {"host with a bad port", "GET /ignore HTTP/1.1\r\nhost: a.test:80x\r\n\r\n"},
      {"unclosed bracket", "GET /ignore HTTP/1.1\r\nhost: [::1\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The second request is joined to the head in a single write, so its bytes can already be
    // waiting at the server when it decides about the first.
    auto got = hv::test::run_co(ioc, [this, bytes = c.head + smuggled]() -> asio::awaitable<std::pair<int, bool>> {
      auto conn = co_await RawConn::open(port());
      if (!conn) co_return std::pair{0, false};
      co_await conn->write(bytes);
      auto r = co_await conn->read_response();
      bool closed = co_await conn->closed_by_peer(std::chrono::seconds(60));
      co_return std::pair{r ? r->status : -1, closed};
    }());
    EXPECT_EQ(got.first, 400);
    EXPECT_TRUE(got.second);
  }
  // Has to stand before the loop below, whose valid requests do raise the counter.
  EXPECT_EQ(count->load(), 0);
  // What stays valid: an empty host, a port, an IPv6 literal, HTTP/1.0 without a host.
  for (std::string head : {std::string("GET /count HTTP/1.1\r\nhost:\r\n\r\n"),
                           std::string("GET /count HTTP/1.1\r\nhost: a.test:8080\r\n\r\n"),
                           std::string("GET /count HTTP/1.1\r\nhost: [2001:db8::1]:443\r\n\r\n"),
                           std::string("GET /count HTTP/1.0\r\n\r\n")}) {
    SCOPED_TRACE(head);
    auto r = hv::test::run_co(ioc, [this, head]() -> asio::awaitable<std::optional<RawResponse>> {
      auto conn = co_await RawConn::open(port());
      if (!conn) co_return std::nullopt;
      co_await conn->write(head);
      co_return co_await conn->read_response();
    }());
    // An empty optional covers both a failed connection and a missing answer. The assertion also
    // guards the dereference on the next line.
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
}

TEST_F(Server, ABodyStaysOnTheConnectionUntilTheHandlerAsks) {
  struct Out {
    std::optional<RawResponse> unread, continued;
    bool unread_closed = false;
    bool continue_first = false;
  };
  // The time limit given at the end of this call is 180 seconds, since the coroutine may spend up
  // to 60 of them waiting for the first connection to close.
  auto out = hv::test::run_co(ioc, [this]() -> asio::awaitable<Out> {
    Out o;
    // A handler that answers without reading: the answer comes while most of the announced
    // megabyte has not been sent, and the connection then closes.
    auto a = co_await RawConn::open(port());
    if (!a) co_return o;
    // Announces 1048576 bytes and sends 100. The other 1048476 never come, so a server that waited
    // for the whole body before answering would leave the next read without an answer.
    co_await a->write("POST /ignore HTTP/1.1\r\nhost: t\r\ncontent-length: 1048576\r\n\r\n" + std::string(100, 'x'));
    o.unread = co_await a->read_response();
    o.unread_closed = co_await a->closed_by_peer(std::chrono::seconds(60));
    // "100 Continue" is sent only when the handler reads: here first, then the answer.
    auto b = co_await RawConn::open(port());
    if (!b) co_return o;
    // The five body bytes are held back until the interim answer has been read. /echo does ask for
    // its body, so the server has to send 100 before it can get any further.
    co_await b->write("POST /echo HTTP/1.1\r\nhost: t\r\nexpect: 100-continue\r\ncontent-length: 5\r\n\r\n");
    auto interim = co_await b->read_response();
    // Stays false if the first thing to arrive is a final status, or nothing at all.
    o.continue_first = interim && interim->status == 100;
    co_await b->write("hello");
    o.continued = co_await b->read_response();
    co_return o;
  }(), std::chrono::seconds(180));
  ASSERT_TRUE(out.unread);
  EXPECT_EQ(out.unread->status, 200);
  EXPECT_EQ(out.unread->body, "ignored");
  EXPECT_TRUE(out.unread_closed);
  EXPECT_TRUE(out.continue_first);
  ASSERT_TRUE(out.continued);
  EXPECT_EQ(out.continued->body, "hello");
}

TEST_F(Server, AbsoluteFormAndLooselyEscapedTargetsAreRouted) {
  // All four must end up at /count: from the absolute form only the path is matched, %75 is the
  // escape for "u", and the query may hold raw braces, quotes or a broken escape such as %zz
  // without the request being refused.
  for (std::string target : {"http://example.test/count?x=1", "/count?q={\"a\":[1]}|^", "/co%75nt", "/count?%zz"}) {
    SCOPED_TRACE(target);
    auto r = hv::test::run_co(ioc, [this, target]() -> asio::awaitable<std::optional<RawResponse>> {
      auto conn = co_await RawConn::open(port());
      if (!conn) co_return std::nullopt;
      co_await conn->write("GET " + target + " HTTP/1.1\r\nhost: example.test\r\n\r\n");
      co_return co_await conn->read_response();
    }());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
}

TEST_F(Server, ClientLeavingMidResponseHurtsNoOneElse) {
  // The returned text names the step that failed, so the comparison at the end shows where it
  // broke off.
  auto ok = hv::test::run_co(ioc, [this]() -> asio::awaitable<std::string> {
    for (int i = 0; i < 3; ++i) {
      auto conn = co_await RawConn::open(port());
      if (!conn) co_return "connect";
      co_await conn->write(get_request("/big"));
      char tmp[1024];
      // A single read proves that the answer has begun. At most 1024 bytes of it are taken, the
      // rest is abandoned.
      auto [ec, n] = co_await conn->socket().async_read_some(asio::buffer(tmp), tok);
      if (ec) co_return "read";
      boost::system::error_code ignored;
      // Lingering with a zero time-out makes close() drop unsent data and send a reset. The server
      // then meets an error on that connection in place of an orderly end.
      conn->socket().set_option(asio::socket_base::linger(true, 0), ignored);  // reset, not FIN
      conn->socket().close(ignored);
    }
    auto conn = co_await RawConn::open(port());
    if (!conn) co_return "connect after";
    co_await conn->write(get_request("/count"));
    auto r = co_await conn->read_response();
    co_return r ? r->body : "no answer";
  }());
  // /big does not touch the counter, so the first /count after the three resets gives "1".
  EXPECT_EQ(ok, "1");
}

// Body limits: the server's own (1 KiB here) and a lower one attached by a layer.
class BodyLimit : public ServerFixture {
 protected:
  // Sets up three limits to tell apart: 1024 bytes for the whole server, 10 from a layer on
  // /low/echo, and 10 declared with the route /declared/echo.
  void SetUp() override {
    http::Router r;
    r.post("/echo", echo);
    r.post("/ignore", [](Request) -> asio::awaitable<Response> { co_return Response::text(200, "ignored"); });
    http::Router low;
    low.post("/low/echo", echo);
    // The layer goes on `low` before the merge, so the routes of `r` keep the server's 1024 bytes.
    // Put on `r` instead, it would make the 1024-byte case on /echo fail.
    low.layer(http::limit_body(10));
    r.merge(std::move(low));
    r.post("/declared/echo", echo, http::BodyLimit{10});
    http::ServerOptions o;
    o.body_limit = 1024;
    start(r.handler(), o);
  }
  // Builds a complete request. With `expect` set the body still follows at once, without a wait
  // for the interim answer; the test has to skip a 100 if one comes.
  std::string post(const std::string& target, const std::string& body, bool chunked = false, bool expect = false) {
    std::string req = "POST " + target + " HTTP/1.1\r\nhost: t\r\n";
    if (expect) req += "expect: 100-continue\r\n";
    if (chunked) {
      req += "transfer-encoding: chunked\r\n\r\n";
      // Cuts the body into chunks of up to 500 bytes; `substr` shortens the last one. A body of
      // 900 gives chunks of 500 and 400. An empty body skips the loop and leaves just the closing
      // zero chunk.
      for (std::size_t i = 0; i < body.size(); i += 500) {
        auto part = body.substr(i, 500);
        char size[16];
        // Chunk sizes are written in hexadecimal: 500 becomes "1f4" and 400 becomes "190".
        std::snprintf(size, sizeof size, "%zx", part.size());
        req += std::string(size) + "\r\n" + part + "\r\n";
      }
      req += "0\r\n\r\n";
    } else {
      req += "content-length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    }
    return req;
  }
};

TEST_F(BodyLimit, OverLimitBodiesAnswer413WhereTheyAreRead) {
  // `closes` says whether the connection must be gone after the answer. That depends on what is
  // left unread, not on the status: a 413 may keep the connection and a 200 may end it.
  struct Case {
    std::string name, target;
    std::size_t size;
    bool chunked, expect;
    int status;
    std::string body;  // expected; "=" means the echo
    bool closes;
  };
  // The pairs around each limit fix it as inclusive: 1024 passes and 1025 does not, 10 passes and
  // 11 does not. For unread bodies, 50000 announced bytes are dropped and the connection kept,
  // while 70000 close it. An unread chunked body closes it even at 900, and so does a refused one
  // announced with 100-continue.
  std::vector<Case> cases = {
      {"within limit", "/echo", 1024, false, false, 200, "=", false},
      {"within, 100-continue", "/echo", 1000, false, true, 200, "=", false},
      {"announced over limit, small: dropped", "/echo", 1025, false, false, 413, "too large", false},
      {"announced over limit", "/echo", 70000, false, false, 413, "too large", true},
      {"chunked over limit", "/echo", 3000, true, false, 413, "too large", true},
      {"chunked within", "/echo", 900, true, false, 200, "=", false},
      {"over limit, 100-continue", "/echo", 5000, false, true, 413, "too large", true},
      {"small body not read: dropped", "/ignore", 50000, false, false, 200, "ignored", false},
      {"larger body not read", "/ignore", 70000, false, false, 200, "ignored", true},
      {"chunked body not read", "/ignore", 900, true, false, 200, "ignored", true},
      {"layer's lower limit", "/low/echo", 11, false, false, 413, "too large", false},
      {"layer's limit met", "/low/echo", 10, false, false, 200, "=", false},
      {"route's declared limit", "/declared/echo", 11, false, false, 413, "too large", false},
      {"route's declared limit met", "/declared/echo", 10, false, false, 200, "=", false},
      {"chunked past the route's limit", "/declared/echo", 600, true, false, 413, "too large", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string body(c.size, 'b');
    std::string bytes = post(c.target, body, c.chunked, c.expect);
    // `next` is a bodiless POST to /ignore, a route that answers without reading. It serves as the
    // probe for whether the connection still works.
    auto got = hv::test::run_co(ioc, [this, bytes, next = post("/ignore", "")]()
                                         -> asio::awaitable<std::pair<std::optional<RawResponse>, bool>> {
      auto conn = co_await RawConn::open(port());
      if (!conn) co_return std::pair{std::optional<RawResponse>(), false};
      co_await conn->write(bytes);
      auto r = co_await conn->read_response();
      // The interim answer comes just in the cases where the handler was allowed to read. Where
      // the limit refuses the body beforehand, the first answer is already the final one.
      if (r && r->status == 100) r = co_await conn->read_response();
      // A connection kept open answers the next request on it; a closed one does not.
      co_await conn->write(next);
      const bool closed = !co_await conn->read_response();
      co_return std::pair{r, closed};
    }());
    ASSERT_TRUE(got.first.has_value());
    EXPECT_EQ(got.first->status, c.status);
    EXPECT_EQ(got.first->body, c.body == "=" ? body : c.body);
    EXPECT_EQ(got.second, c.closes);
  }
}

// Runs `ioc` (from a coroutine on it) until `ready()` holds; false when it did not within 2 min.
asio::awaitable<bool> until(std::function<bool()> ready) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (!ready()) {
    if (std::chrono::steady_clock::now() > give_up) co_return false;
    // The sleep is also what gives the context back to the server. A loop without it would keep
    // the thread, and the awaited state could not come about.
    co_await sleep_for(std::chrono::milliseconds(5));
  }
  co_return true;
}

// Opens connections to 127.0.0.1:port until one is refused; false when none was within 2 min.
asio::awaitable<bool> until_refused(std::uint16_t port) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  // An opened connection is a temporary that goes away at the end of the condition, so the
  // attempts do not pile up. Any failure to open counts as refused.
  while (co_await RawConn::open(port)) {
    if (std::chrono::steady_clock::now() > give_up) co_return false;
    co_await sleep_for(std::chrono::milliseconds(5));
  }
  co_return true;
}

// The body budget, with the client a request names in "x-client" (as a trusted proxy names
// it to the daemon); requests without one are charged to their peer.
class BodyBudget : public ServerFixture {
 protected:
  // Shared with the server's options, so a test can read the bytes in use while requests are
  // running.
  std::shared_ptr<http::BodyBudget> budget;
  // There is no SetUp here: each test calls this first, with its own budget and, if need be, its
  // own options. `b` is copied into the fixture before it is moved into the options; the other
  // order would leave `budget` null.
  void serve(std::shared_ptr<http::BodyBudget> b, http::ServerOptions o = {}) {
    budget = b;
    o.body_budget = std::move(b);
    http::Router r;
    r.post("/echo", echo);
    r.layer([](http::Handler next) -> http::Handler {
      // The client has to be set before `next` runs, because the handler behind it reads the body
      // and the bytes are charged from then on. `make_address` throws on text that is no address.
      return [next](Request req) {
        if (auto client = req.header("x-client")) req.set_body_client(asio::ip::make_address(*client));
        return next(std::move(req));
      };
    });
    start(r.handler(), o);
  }
  // Returns the head alone. `length` is what gets announced, and the caller appends as many bytes
  // as it wants to arrive: post(800) with 700 bytes after it leaves a body 100 short.
  static std::string post(std::size_t length, std::string_view client = {}, bool expect = false) {
    std::string head = "POST /echo HTTP/1.1\r\nhost: t\r\n";
    if (!client.empty()) head += "x-client: " + std::string(client) + "\r\n";
    if (expect) head += "expect: 100-continue\r\n";
    return head + "content-length: " + std::to_string(length) + "\r\n\r\n";
  }
  void TearDown() override {
    ServerFixture::TearDown();
    // Looked at after the base class has torn down. Whatever way a test's bodies ended (read,
    // refused or cut off), their bytes must have been given back. The pointer is null if `serve`
    // was not called.
    if (budget) EXPECT_EQ(budget->in_use(), 0u);
  }
};

TEST_F(BodyBudget, AnnouncedBodiesHoldOnlyTheBytesThatArrived) {
  // Three bodies announced at 800 bytes of a 1000-byte budget, each with 50 bytes sent and the
  // rest withheld: they hold 150 bytes, and a fourth client's whole body passes.
  serve(std::make_shared<http::BodyBudget>(1000));
  struct Out {
    int interims = 0;
    bool arrived = false;
    std::uint64_t in_use_while_held = 0;
    int other = 0;
    std::string other_body;
  };
  auto out = hv::test::run_co(ioc, [this]() -> asio::awaitable<Out> {
    Out x;
    // Keeps the three connections open beyond the loop. If they closed at the end of each turn,
    // their unfinished bodies would fail and no longer hold any bytes.
    std::vector<RawConn> holds;
    for (int i = 0; i < 3; ++i) {
      auto c = co_await RawConn::open(port());
      if (!c) co_return x;
      co_await c->write(post(800, {}, true));
      // Waiting for the 100 makes sure that the handler is reading before the 50 bytes are sent.
      auto interim = co_await c->read_response();  // the handler asked for the body
      if (interim && interim->status == 100) ++x.interims;
      co_await c->write(std::string(50, 'h'));
      holds.push_back(std::move(*c));
    }
    // 3 x 50 = 150. The wait accepts more than that, so a charge that is too high ends it quickly
    // and is then caught by the exact comparison below.
    x.arrived = co_await until([this] { return budget->in_use() >= 150; });
    x.in_use_while_held = budget->in_use();
    auto d = co_await RawConn::open(port());
    if (!d) co_return x;
    // 150 + 800 = 950 fits into 1000. Had the announced lengths been charged, 3 x 800 = 2400 would
    // have left no room for this body.
    co_await d->write(post(800) + std::string(800, 'd'));
    auto r = co_await d->read_response();
    if (r) {
      x.other = r->status;
      x.other_body = r->body;
    }
    co_return x;
  }());
  EXPECT_EQ(out.interims, 3);
  EXPECT_TRUE(out.arrived);
  EXPECT_EQ(out.in_use_while_held, 150u);
  EXPECT_EQ(out.other, 200);
  EXPECT_EQ(out.other_body, std::string(800, 'd'));
}

TEST_F(BodyBudget, BytesPastTheBudgetAreRefusedUntilTheyComeBack) {
  serve(std::make_shared<http::BodyBudget>(1000));
  struct Out {
    bool charged = false;
    int refused = 0, held = 0, after = 0;
    bool refused_closes = false;
  };
  auto out = hv::test::run_co(ioc, [this]() -> asio::awaitable<Out> {
    Out x;
    // A holds the 700 bytes of its 800 that have arrived.
    auto a = co_await RawConn::open(port());
    if (!a) co_return x;
    co_await a->write(post(800) + std::string(700, 'a'));
    // B must not start before A's bytes are charged; otherwise B might be the one that fits, and A
    // the one refused.
    x.charged = co_await until([this] { return budget->in_use() >= 700; });
    // B's 800 do not fit beside them: refused as they arrive, and its connection closes.
    auto b = co_await RawConn::open(port());
    if (!b) co_return x;
    // 700 + 800 = 1500 is over the budget of 1000, although B alone would fit.
    co_await b->write(post(800) + std::string(800, 'b'));
    if (auto r = co_await b->read_response()) x.refused = r->status;
    x.refused_closes = co_await b->closed_by_peer(std::chrono::seconds(60));
    // The missing 100 bytes complete A's body. B's connection has been seen to close by now, and
    // A's 800 fit, so A is answered as if B had not come.
    co_await a->write(std::string(100, 'a'));
    if (auto r = co_await a->read_response()) x.held = r->status;
    // A's bytes are back: the same request now passes.
    auto c = co_await RawConn::open(port());
    if (!c) co_return x;
    co_await c->write(post(800) + std::string(800, 'c'));
    if (auto r = co_await c->read_response()) x.after = r->status;
    co_return x;
  }());
  EXPECT_TRUE(out.charged);
  EXPECT_EQ(out.refused, 503);
  EXPECT_TRUE(out.refused_closes);
  EXPECT_EQ(out.held, 200);
  EXPECT_EQ(out.after, 200);
}

TEST_F(BodyBudget, OneClientHoldsNoMoreThanItsShare) {
  // A 1000-byte budget of which one client may hold 500: client X's 400 arrived bytes leave
  // it room for no 200-byte body, while client Y's passes.
  serve(std::make_shared<http::BodyBudget>(1000, 500));
  struct Out {
    bool charged = false;
    std::uint64_t x_holds = 0;
    int same = 0, other = 0, held = 0;
  };
  auto out = hv::test::run_co(ioc, [this]() -> asio::awaitable<Out> {
    Out o;
    // The same address as A sends in "x-client", needed here as a key to ask the budget what this
    // client holds.
    const auto x = asio::ip::make_address("192.0.2.10");
    auto a = co_await RawConn::open(port());
    if (!a) co_return o;
    co_await a->write(post(450, "192.0.2.10") + std::string(400, 'a'));
    // Waits for the share of this one client, not for the total, since that is what the next
    // request is measured against.
    o.charged = co_await until([&] { return budget->in_use_by(x) >= 400; });
    o.x_holds = budget->in_use_by(x);
    auto b = co_await RawConn::open(port());
    auto c = co_await RawConn::open(port());
    if (!b || !c) co_return o;
    // 400 + 200 = 600 is over the client's share of 500, while the budget of 1000 still has room.
    // The 503 can thus be due to the share alone.
    co_await b->write(post(200, "192.0.2.10") + std::string(200, 'b'));
    if (auto r = co_await b->read_response()) o.same = r->status;
    // The same size under another address: its 200 bytes are within its own share, and the total
    // stays under 1000.
    co_await c->write(post(200, "192.0.2.11") + std::string(200, 'c'));
    if (auto r = co_await c->read_response()) o.other = r->status;
    // Brings A to its announced 450, still under 500. The refusal of B must not have harmed the
    // body that was already being read.
    co_await a->write(std::string(50, 'a'));
    if (auto r = co_await a->read_response()) o.held = r->status;
    co_return o;
  }());
  EXPECT_TRUE(out.charged);
  // Together with the wait for at least 400, this bounds the charge between what was sent and the
  // 450 that were announced.
  EXPECT_LE(out.x_holds, 450u);
  EXPECT_EQ(out.same, 503);
  EXPECT_EQ(out.other, 200);
  EXPECT_EQ(out.held, 200);
}

TEST_F(BodyBudget, AStalledBodyIsCutByTheIdleDeadline) {
  // The request deadline is a minute; the idle deadline 300 ms. A body that stops arriving
  // has its connection closed by the idle deadline (a time-out ends the connection without an
  // answer), its bytes given back.
  // The request's deadline lies past the test's: only the idle deadline can end it in time.
  http::ServerOptions o;
  o.read_timeout = std::chrono::hours(1);
  // The time allowed without new body bytes. It is short so that the test ends soon after the
  // client stops sending.
  o.body_idle_timeout = std::chrono::milliseconds(300);
  serve(std::make_shared<http::BodyBudget>(1000), o);
  struct Out {
    bool opened = false;
    std::optional<RawResponse> answer;
  };
  auto out = hv::test::run_co(ioc, [this]() -> asio::awaitable<Out> {
    Out x;
    auto a = co_await RawConn::open(port());
    if (!a) co_return x;
    x.opened = true;
    // 40 of 100 bytes arrive and the connection stays open, so from the server's side the body
    // merely stops. TearDown then checks that the 40 bytes were given back.
    co_await a->write(post(100) + std::string(40, 'a'));
    x.answer = co_await a->read_response();  // none: the connection ends
    co_return x;
  }());
  // Without this flag a failed connection would pass as the expected missing answer, since both
  // leave `answer` empty.
  ASSERT_TRUE(out.opened);
  // The streamed part is evaluated only when the check fails, which is when `answer` does hold a
  // value.
  EXPECT_FALSE(out.answer.has_value()) << out.answer->status;
}

// Connection caps. The context runs on this thread only, so `settle` lets the server do all
// it can with what has arrived: whatever it would answer is then in the client's socket.
class ConnectionCaps : public ::testing::Test {
 protected:
  // Declared before `server` and thus destroyed after it, because the server was bound to this
  // context's executor.
  asio::io_context ioc;
  std::optional<http::Server> server;
  bool done = false;
  std::shared_ptr<std::atomic<int>> count = std::make_shared<std::atomic<int>>(0);

  // Port 0 lets the system choose a free port, which the helpers then ask the server for. A failed
  // assertion here leaves just this function, with `server` still empty.
  void start(http::ServerOptions o) {
    auto s = http::Server::bind(ioc.get_executor(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0),
                                counting_app(count), o);
    ASSERT_TRUE(s.has_value());
    server.emplace(std::move(*s));
    // The server is put in its final place before run() starts on it. `done` is set once run() has
    // ended, which can happen only while somebody runs the context.
    asio::co_spawn(ioc, server->run(), [this](std::exception_ptr, hv::Result<void, http::IoError>) { done = true; });
  }
  // Nothing runs the context in the background, so the server cannot finish by itself after
  // stop(). The loop drives it for up to 15 seconds. When bind failed there is no server and
  // nothing to wait for.
  void TearDown() override {
    if (!server) return;
    server->stop();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (!done && std::chrono::steady_clock::now() < until) ioc.run_one_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(done);
  }
  void settle() {
    // poll() runs what is ready without blocking and returns how many handlers it ran. Those may
    // have made others ready, so it is repeated until a pass finds none.
    while (ioc.poll() > 0) {
    }
  }
  // A connection that has been served one request (so the server has accepted it).
  RawConn served() {
    auto c = hv::test::run_co(ioc, [port = server->port()]() -> asio::awaitable<std::optional<RawConn>> {
      auto conn = co_await RawConn::open(port);
      if (!conn) co_return std::nullopt;
      co_await conn->write(get_request("/count"));
      // The answer is the proof that the server took this connection, so it counts against the
      // caps from here on. `asking` gives no such proof.
      auto r = co_await conn->read_response();
      if (!r || r->status != 200) co_return std::nullopt;
      co_return conn;
    }());
    // Thrown because the GoogleTest assertions that end a function cannot be used in one that
    // returns a value.
    if (!c) throw std::runtime_error("no connection");
    return std::move(*c);
  }
  // A connection that has sent one request, answered or not.
  RawConn asking() {
    auto c = hv::test::run_co(ioc, [port = server->port()]() -> asio::awaitable<std::optional<RawConn>> {
      auto conn = co_await RawConn::open(port);
      if (!conn) co_return std::nullopt;
      // The answer is left unread on purpose: under a cap it may come late or not at all, and
      // waiting for it here would block the test.
      co_await conn->write(get_request("/count"));
      co_return conn;
    }());
    if (!c) throw std::runtime_error("no connection");
    return std::move(*c);
  }
  // Empty when the connection ends without an answer. The connection is taken by reference, which
  // holds since run_co returns only after the coroutine is done with it.
  std::optional<RawResponse> answer(RawConn& c) {
    return hv::test::run_co(ioc, [&c]() -> asio::awaitable<std::optional<RawResponse>> {
      co_return co_await c.read_response();
    }());
  }
};

TEST_F(ConnectionCaps, AtTheListenersCapANewConnectionWaitsForOneToEnd) {
  http::ServerOptions o;
  o.max_connections = 2;
  start(o);
  RawConn first = served();
  RawConn second = served();
  // Connecting succeeds at the cap too, because the kernel completes the handshake for a listening
  // socket before the program accepts it. The request then waits in the socket.
  RawConn third = asking();
  settle();
  EXPECT_EQ(third.socket().available(), 0u);  // accepted by the kernel, not served
  // Frees one of the two places. The waiting connection should be taken up without having to send
  // anything again.
  first.socket().close();
  auto r = answer(third);
  ASSERT_TRUE(r);
  // The two served connections took 1 and 2, so the waiting request ran exactly once, and after
  // them.
  EXPECT_EQ(r->body, "3");
}

TEST_F(ConnectionCaps, OneAddressHoldsOnlyItsShareUnlessExempt) {
  http::ServerOptions o;
  o.max_connections_per_address = 2;
  start(o);
  RawConn first = served();
  RawConn second = served();
  RawConn third = asking();
  // In contrast to the cap of the whole listener, nothing waits here: the connection is ended
  // without an answer.
  EXPECT_FALSE(answer(third));  // closed at once
  first.socket().close();
  // Once the server has seen the first one end, a new connection is served.
  std::optional<RawResponse> r;
  // The server may notice the closed connection a little later than the client closes it, so
  // refusals are retried up to 200 times. Each attempt is dropped at the end of its turn.
  for (int i = 0; i < 200 && !r; ++i) {
    settle();
    RawConn fourth = asking();
    r = answer(fourth);
  }
  ASSERT_TRUE(r);
  // Still 3 after any number of refused attempts: their requests did not reach the handler.
  EXPECT_EQ(r->body, "3");

  // A peer exempt from the cap (a trusted proxy) is not counted.
  server->stop();
  while (!done) ioc.run_one_for(std::chrono::milliseconds(20));
  ioc.restart();  // it may have run out of work
  // Without the reset, the `true` left by the first server would make TearDown believe that the
  // second one has already finished.
  done = false;
  // `o` keeps its cap of 2 per address. The four connections held open below can thus be served
  // only because loopback is exempt.
  o.exempt_from_address_cap = [](const asio::ip::address& a) { return a.is_loopback(); };
  // Replaces the server object, so the first one's run() must have ended, as the loop above makes
  // sure.
  start(o);
  std::vector<RawConn> many;
  for (int i = 0; i < 4; ++i) many.push_back(served());
  // 3 from the first server plus 4 from the second: `start` passes the same counter to both.
  EXPECT_EQ(count->load(), 7);
}

TEST(ServerBind, ErrorsAreValuesWithTheSystemText) {
  asio::io_context ioc;
  auto first = http::Server::bind(ioc.get_executor(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0),
                                  http::respond_with(Response(200)));
  ASSERT_TRUE(first.has_value());
  EXPECT_NE(first->port(), 0);
  // `first` is still listening on the port the system gave it, so binding to that very endpoint
  // must fail, and must do so with a value instead of an exception.
  auto second = http::Server::bind(ioc.get_executor(), first->local_endpoint(), http::respond_with(Response(200)));
  ASSERT_FALSE(second.has_value());
  // 98 is Linux's number for an address in use and the text is the system's own, so this line ties
  // the test to that platform.
  EXPECT_EQ(second.error().to_string(), "Address already in use (os error 98)");
}

TEST(ServerTimeouts, IdleAndSlowClientsAreDisconnected) {
  asio::io_context ioc;
  http::ServerOptions o;
  o.idle_timeout = std::chrono::milliseconds(200);
  o.read_timeout = std::chrono::milliseconds(300);
  auto s = http::Server::bind(ioc.get_executor(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0),
                              http::respond_with(Response(204)), o);
  ASSERT_TRUE(s.has_value());
  bool done = false;
  asio::co_spawn(ioc, s->run(), [&](std::exception_ptr, hv::Result<void, http::IoError>) { done = true; });
  auto port = s->port();
  // Covers a client that sends nothing, one that stops in the middle of its head, and one that
  // falls idle after an answer. The vector starts with whether that answer came, followed by the
  // three closes in this order. It stays empty if a connection fails, which the comparison also
  // catches.
  auto out = hv::test::run_co(ioc, [port]() -> asio::awaitable<std::vector<bool>> {
    std::vector<bool> closed;
    auto idle = co_await RawConn::open(port);
    auto partial = co_await RawConn::open(port);
    auto used = co_await RawConn::open(port);
    if (!idle || !partial || !used) co_return closed;
    co_await partial->write("GET / HTTP/1.1\r\nhost:");  // never finished
    co_await used->write(get_request("/"));
    auto r = co_await used->read_response();
    closed.push_back(r && r->status == 204);
    // The waits come one after another, but the server's deadlines run side by side; a connection
    // that was closed in the meantime is simply found closed.
    closed.push_back(co_await idle->closed_by_peer(std::chrono::seconds(60)));
    closed.push_back(co_await partial->closed_by_peer(std::chrono::seconds(60)));
    closed.push_back(co_await used->closed_by_peer(std::chrono::seconds(60)));
    co_return closed;
  }());
  EXPECT_EQ(out, (std::vector<bool>{true, true, true, true}));
  // `s` and `done` are locals that the spawned run() and its completion handler refer to. The
  // context is therefore driven until run() has ended, before the function returns.
  s->stop();
  while (!done) ioc.run_one_for(std::chrono::milliseconds(20));
}

TEST_F(Server, GracefulStopDrainsInFlightRequestsAndRefusesNewConnections) {
  struct Out {
    int slow_status = 0;
    std::string slow_body, slow_connection;
    // The flags start with the values that fail the checks, so leaving early because of a failed
    // connection cannot pass.
    bool idle_closed = false, refused = false, finished_before_answer = true;
  };
  auto out = hv::test::run_co(ioc, [this]() -> asio::awaitable<Out> {
    Out o;
    auto idle = co_await RawConn::open(port());
    auto slow = co_await RawConn::open(port());
    if (!idle || !slow) co_return o;
    co_await idle->write(get_request("/count"));
    co_await idle->read_response();  // now an idle kept-alive connection
    co_await slow->write(get_request("/held"));
    // Stopping before the handler runs could meet a request not yet read, which is another case
    // than the one tested here.
    co_await held->entered->wait(asio::as_tuple(asio::use_awaitable));  // its handler runs
    server->stop();
    // The listener closes (a connection opened before it did may still have been taken).
    o.refused = co_await until_refused(port());
    o.idle_closed = co_await idle->closed_by_peer(std::chrono::seconds(60));
    // Read before `release` is raised: while /held has not answered, the server must not have
    // finished. Taken later, the value would prove nothing.
    o.finished_before_answer = finished;
    held->release->raise();
    auto r = co_await slow->read_response();
    if (r) {
      o.slow_status = r->status;
      o.slow_body = r->body;
      o.slow_connection = r->header("connection");
    }
    co_return o;
  }());
  EXPECT_TRUE(out.refused);
  EXPECT_TRUE(out.idle_closed);
  EXPECT_FALSE(out.finished_before_answer);
  EXPECT_EQ(out.slow_status, 200);
  EXPECT_EQ(out.slow_body, "held done");
  // The client did not ask for close. The server says so itself, since the connection will not
  // take another request while it is stopping.
  EXPECT_EQ(out.slow_connection, "close");
  EXPECT_TRUE(wait_finished(std::chrono::seconds(60)));
  EXPECT_TRUE(run_result.has_value());
}

TEST(ServerStop, RequestsPastTheDrainDeadlineAreCutOff) {
  auto count = std::make_shared<std::atomic<int>>(0);
  auto held = std::make_shared<Held>();
  asio::io_context ioc;
  http::ServerOptions o;
  // Short against the hour that /stuck sleeps, so an early close can only be the deadline's doing.
  o.drain_timeout = std::chrono::milliseconds(200);
  auto s = http::Server::bind(ioc.get_executor(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0),
                              counting_app(count, held), o);
  ASSERT_TRUE(s.has_value());
  bool done = false;
  asio::co_spawn(ioc, s->run(), [&](std::exception_ptr, hv::Result<void, http::IoError>) { done = true; });
  auto port = s->port();
  auto& server = *s;
  // Returns whether the connection was closed and whether run() ended. The limit of five minutes
  // leaves room for the two minutes that the close may take.
  auto closed = hv::test::run_co(ioc, [port, &server, &done, held]() -> asio::awaitable<std::pair<bool, bool>> {
    auto conn = co_await RawConn::open(port);
    if (!conn) co_return std::pair{false, false};
    co_await conn->write(get_request("/stuck"));
    co_await held->entered->wait(asio::as_tuple(asio::use_awaitable));  // its handler runs
    server.stop();
    // Cut off at the drain deadline: the handler would answer an hour on.
    bool c = co_await conn->closed_by_peer(std::chrono::minutes(2));
    while (!done) co_await sleep_for(std::chrono::milliseconds(20));
    co_return std::pair{c, done};
  }(), std::chrono::minutes(5));
  EXPECT_TRUE(closed.first);
  EXPECT_TRUE(closed.second);
}

TEST_F(Server, ManyConcurrentClientsOnSeveralThreads) {
  auto results = hv::test::run_co(
      ioc,
      [this]() -> asio::awaitable<int> {
        auto client = http::Client::make();
        if (!client) co_return -1;
        auto ex = co_await asio::this_coro::executor;
        auto ok = std::make_shared<std::atomic<int>>(0);
        // Counts the requests still running. Both counters are atomic because the completions may
        // come on different threads.
        auto pending = std::make_shared<std::atomic<int>>(50);
        for (int i = 0; i < 50; ++i) {
          // The lambda itself is handed to co_spawn, which keeps it alive for as long as its
          // coroutine runs. Calling it here and passing the awaitable would leave the captures
          // dangling after this statement.
          asio::co_spawn(
              ex,
              [client = *client, port = port(), ok, i]() -> asio::awaitable<void> {
                http::ClientRequest req;
                req.method = Method::post;
                req.url = "http://127.0.0.1:" + std::to_string(port) + "/echo";
                req.body = "body " + std::to_string(i);
                auto r = co_await client.send(req);
                // Every request has its own text, so an answer delivered to the wrong one of the
                // 50 does not count.
                if (r && r->status == 200 && r->body == "body " + std::to_string(i)) ++*ok;
              },
              [pending](std::exception_ptr) { --*pending; });
        }
        while (*pending > 0) co_await sleep_for(std::chrono::milliseconds(10));
        co_return ok->load();
      }(),
      std::chrono::seconds(60), 4);
  EXPECT_EQ(results, 50);
}

// Bound on several io_contexts, one thread each, the server listens once per context on one
// port; the contexts take turns at serving the connections, whichever listener accepted them,
// and stop() ends every listener.
TEST(ServerOnIoThreads, ListenersOnEveryThreadShareOnePortAndStopTogether) {
  hv::IoThreads io(3);
  // The set of thread ids and the mutex that guards it travel together, since handlers on three
  // threads write to it.
  auto threads = std::make_shared<std::pair<std::mutex, std::set<std::thread::id>>>();
  http::Router r;
  r.get("/thread", [threads](Request) -> asio::awaitable<Response> {
    // There is no co_await while the lock is held, so the coroutine cannot be suspended with it or
    // resume on another thread.
    std::lock_guard lock(threads->first);
    threads->second.insert(std::this_thread::get_id());
    co_return Response::text(200, "ok");
  });
  // Port 0 is resolved once for all the listeners: the single port read below has to serve every
  // context.
  auto s = http::Server::bind(io.executors(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0), r.handler());
  ASSERT_TRUE(s.has_value()) << s.error().to_string();
  const auto port = s->port();
  // The future brings the result of run() to the test thread, which does not run these contexts
  // itself.
  auto ended = asio::co_spawn(io.executor(), s->run(), asio::use_future);
  std::thread runner([&] { io.run(); });

  // The clients have a context of their own, run on the test's thread. This keeps that thread out
  // of the server's work and lets the check on thread ids mean something.
  asio::io_context clients;
  auto answered = hv::test::run_co(clients, [port]() -> asio::awaitable<int> {
    std::vector<RawConn> conns;
    // All 24 connections are open before the first request, so they are spread over the contexts
    // while none has ended. The two rounds then give 24 x 2 = 48 answers.
    for (int i = 0; i < 24; ++i) {
      auto c = co_await RawConn::open(port);
      if (!c) co_return -1;
      conns.push_back(std::move(*c));
    }
    int ok = 0;
    for (int round = 0; round < 2; ++round) {
      for (auto& c : conns) {
        co_await c.write(get_request("/thread"));
        auto res = co_await c.read_response();
        if (res && res->status == 200 && res->body == "ok") ++ok;
      }
    }
    co_return ok;
  }());
  EXPECT_EQ(answered, 48);
  {
    std::lock_guard lock(threads->first);
    EXPECT_EQ(threads->second.size(), 3u);  // the contexts take turns at the connections
    EXPECT_FALSE(threads->second.contains(std::this_thread::get_id()));
  }

  s->stop();
  // Waits with a limit before get(), which would block for good if a listener did not end.
  ASSERT_EQ(ended.wait_for(std::chrono::seconds(15)), std::future_status::ready);
  EXPECT_TRUE(ended.get().has_value());
  // `clients` is not part of the stopped server, so it can still be used to find out whether the
  // port is closed.
  const bool refused = hv::test::run_co(clients, [port]() -> asio::awaitable<bool> {
    co_return !(co_await RawConn::open(port));
  }());
  EXPECT_TRUE(refused);
  // Makes io.run() return in the other thread; without it the join would not end. The join in turn
  // has to come before `runner` and `io` are destroyed.
  io.stop();
  runner.join();
}

}  // namespace
