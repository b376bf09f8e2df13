// The exclusive claim of a listen address, and its hand-back by a server that stops.
#include "common/io_threads.hpp"
#include "common/shutdown.hpp"
#include "http/listen_claim.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "http_support.hpp"
#include "support/ports.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace hv::test::http_support;
using http::ListenClaim;
using http::Request;
using http::Response;

// A listening TCP socket of the test's own.
struct Sock {
  // -1 means that there is nothing to close.
  int fd = -1;
  Sock(const char* ip, std::uint16_t port, bool reuse_port) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Has to be set before bind, since the kernel compares the option on both sockets when the
    // second one binds.
    if (reuse_port) ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    ::inet_pton(AF_INET, ip, &addr.sin_addr);
    // A constructor cannot return early through ASSERT, so a failed bind is recorded as a
    // non-fatal failure and the case goes on.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ADD_FAILURE() << "bind " << ip;
    ::listen(fd, 8);
  }
  // Takes over a descriptor that is already open; the destructor closes it.
  explicit Sock(int f) : fd(f) {}
  // Leaves -1 behind so that the descriptor is closed once. Growing a std::vector of these depends
  // on this move, as the type cannot be copied.
  Sock(Sock&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  ~Sock() {
    if (fd >= 0) ::close(fd);
  }
  // Asks the kernel for the bound port, so it would also be right for a socket bound to port 0.
  std::uint16_t port() const {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin_port);
  }
};

// A socket connected to 127.0.0.1:port.
int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ADD_FAILURE() << "connect " << port;
  // The caller owns the descriptor and has to close it, here by wrapping it in a Sock.
  return fd;
}

tcp::endpoint loopback(std::uint16_t port) { return {asio::ip::make_address("127.0.0.1"), port}; }

using hv::test::free_port;

TEST(ListenClaim, AnAddressServedByAnyoneElseCannotBeClaimed) {
  struct Case {
    const char* name;
    // Makes something hold 127.0.0.1:port; gives the port.
    std::function<std::uint16_t(std::vector<Sock>&, std::vector<ListenClaim>&)> hold;
    // Whether the first attempt has to fail with address_in_use.
    bool in_use;
  };
  const std::vector<Case> cases = {
      {"a claim of the same address",
       [](std::vector<Sock>&, std::vector<ListenClaim>& claims) {
         const auto port = free_port();
         // Moved into the caller's vector, because a claim left local to the lambda would be gone
         // before the test tries its own.
         claims.push_back(ListenClaim::take("hv-test", loopback(port)).value());
         return port;
       },
       true},
      {"a plain listener",
       [](std::vector<Sock>& socks, std::vector<ListenClaim>&) {
         socks.emplace_back("127.0.0.1", free_port(), false);
         return socks.back().port();
       },
       true},
      // The fault the claim is for: a socket like the server's own, which SO_REUSEPORT would
      // let the server join without a word.
      {"a listener that shares its port",
       [](std::vector<Sock>& socks, std::vector<ListenClaim>&) {
         socks.emplace_back("127.0.0.1", free_port(), true);
         return socks.back().port();
       },
       true},
      {"a listener on the wildcard address",
       [](std::vector<Sock>& socks, std::vector<ListenClaim>&) {
         socks.emplace_back("0.0.0.0", free_port(), true);
         return socks.back().port();
       },
       true},
      // A server that stopped listening but still drains its connections: a replacement may
      // claim the address.
      {"connections left open by a closed listener",
       [](std::vector<Sock>& socks, std::vector<ListenClaim>&) {
         Sock listener("127.0.0.1", free_port(), true);
         const auto port = listener.port();
         // Connecting before accept does not block: the kernel completes the handshake from the
         // listen backlog. Both ends go into socks, so the connection outlives the listener.
         socks.emplace_back(connect_to(port));
         socks.emplace_back(::accept(listener.fd, nullptr, nullptr));
         return port;  // the listener closes here
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both vectors belong to one round of the loop, so whatever a case holds is let go before the
    // next case starts.
    std::vector<Sock> socks;
    std::vector<ListenClaim> claims;
    const auto port = c.hold(socks, claims);
    auto claim = ListenClaim::take("hv-test", loopback(port));
    if (c.in_use) {
      ASSERT_FALSE(claim.has_value());
      EXPECT_EQ(claim.error().code, boost::system::errc::address_in_use) << claim.error().to_string();
      // Once the holder is gone the address can be claimed.
      socks.clear();
      claims.clear();
      claim = ListenClaim::take("hv-test", loopback(port));
    }
    ASSERT_TRUE(claim.has_value()) << claim.error().to_string();
    EXPECT_TRUE(claim->held());
  }
}

TEST(ListenClaim, ClaimsOfOtherAddressesAndNamesDoNotCollide) {
  const auto port = free_port();
  auto first = ListenClaim::take("hv-test", loopback(port));
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  auto other_port = ListenClaim::take("hv-test", loopback(free_port()));
  EXPECT_TRUE(other_port.has_value());
  // Port 0 claims nothing: the system picks a port nobody holds.
  auto any_port = ListenClaim::take("hv-test", loopback(0));
  // The call succeeds yet yields a claim that holds nothing, so success alone does not prove that
  // an address is held; held() does.
  ASSERT_TRUE(any_port.has_value());
  EXPECT_FALSE(any_port->held());
  // An explicit release frees the address while the object itself lives on, as the next claim of
  // the same port shows.
  first->release();
  EXPECT_TRUE(ListenClaim::take("hv-test", loopback(port)).has_value());
}

// A stopped server gives its address back as soon as its listening sockets are closed, while a
// request it took before is still being answered: a replacement claims and binds the address
// and serves, and the old one still answers its request.
TEST(ListenClaim, AStoppedServerGivesItsAddressBackWhileItDrains) {
  const auto port = free_port();
  // The old server's handler waits on gate until the test lets it answer; entered tells the client
  // that the request has reached the handler.
  auto gate = hv::ShutdownSignal::create();
  auto entered = hv::ShutdownSignal::create();
  http::Router old_routes;
  old_routes.get("/held", [gate, entered](Request) -> asio::awaitable<Response> {
    entered->raise();
    co_await gate->wait(asio::as_tuple(asio::use_awaitable));
    co_return Response::text(200, "old");
  });
  hv::IoThreads io(2);
  auto claim = ListenClaim::take("hv-test", loopback(port));
  ASSERT_TRUE(claim.has_value()) << claim.error().to_string();
  http::ServerOptions options;
  // The options object keeps its own reference to the claim until the test ends. The address can
  // therefore not come back by the last owner going away; the claim itself has to be given up when
  // the server stops.
  options.claim = std::make_shared<ListenClaim>(std::move(*claim));
  auto old_server = http::Server::bind(io.executors(), loopback(port), old_routes.handler(), options);
  ASSERT_TRUE(old_server.has_value()) << old_server.error().to_string();
  auto old_ended = asio::co_spawn(io.executor(), old_server->run(), asio::use_future);
  // The servers run on this thread while the client coroutine has a context of its own. From here
  // on the test uses EXPECT only: an ASSERT would return past the join, and destroying a joinable
  // thread terminates the process.
  std::thread runner([&] { io.run(); });

  asio::io_context clients;
  // ASSERT macros return from the function, which a coroutine cannot do, so results are collected
  // here and checked afterwards. The defaults show how far the coroutine got.
  struct Out {
    bool claimed = false, bound = false;
    int new_status = 0, old_status = 0;
    std::string old_body;
  };
  // Declared outside the coroutine, since the replacement's run() is still going when the
  // coroutine returns.
  std::optional<http::Server> new_server;
  std::future<hv::Result<void, http::IoError>> new_ended;
  auto out = hv::test::run_co(clients, [&]() -> asio::awaitable<Out> {
    Out o;
    auto held = co_await RawConn::open(port);
    if (!held) co_return o;
    co_await held->write(get_request("/held"));
    // Without this wait the stop below could come before the server has taken the request, and
    // there would be nothing to drain.
    co_await entered->wait(asio::as_tuple(asio::use_awaitable));
    // Still held by the running server.
    if (ListenClaim::take("hv-test", loopback(port)).has_value()) co_return o;

    old_server->stop();
    std::optional<ListenClaim> again;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // stop() does not promise that the listening sockets are closed when it returns, so the claim
    // is retried every 5 ms for up to 30 seconds.
    while (!again && std::chrono::steady_clock::now() < until) {
      if (auto c = ListenClaim::take("hv-test", loopback(port))) again.emplace(std::move(*c));
      else co_await sleep_for(std::chrono::milliseconds(5));
    }
    o.claimed = again.has_value();
    if (!again) co_return o;
    http::ServerOptions replacement;
    replacement.claim = std::make_shared<ListenClaim>(std::move(*again));
    auto bound = http::Server::bind(io.executors(), loopback(port), http::respond_with(Response::text(200, "new")),
                                    replacement);
    o.bound = bound.has_value();
    if (!bound) co_return o;
    new_server.emplace(std::move(*bound));
    new_ended = asio::co_spawn(io.executor(), new_server->run(), asio::use_future);
    auto fresh = co_await RawConn::open(port);
    if (fresh) {
      co_await fresh->write(get_request("/"));
      if (auto r = co_await fresh->read_response()) o.new_status = r->status;
    }
    // Raised only after the replacement has been tried, so the old request is still open while the
    // new server claims, binds and answers.
    gate->raise();
    if (auto r = co_await held->read_response()) {
      o.old_status = r->status;
      o.old_body = r->body;
    }
    co_return o;
  }());
  EXPECT_TRUE(out.claimed);
  EXPECT_TRUE(out.bound);
  EXPECT_EQ(out.new_status, 200);
  EXPECT_EQ(out.old_status, 200);
  EXPECT_EQ(out.old_body, "old");
  // Needed when the coroutine returned early: the old handler would otherwise wait forever and its
  // server could not finish draining.
  gate->raise();
  EXPECT_EQ(old_ended.wait_for(std::chrono::seconds(15)), std::future_status::ready);
  if (new_server) {
    new_server->stop();
    EXPECT_EQ(new_ended.wait_for(std::chrono::seconds(15)), std::future_status::ready);
  }
  io.stop();
  runner.join();
}

}  // namespace
