/*
 * Exercises the Redis connection pool and the client commands built on it, mostly against a live
 * test server. Where a test needs a refusal, a silence or a failed handshake, it points the pool
 * at a loopback socket of its own instead. The fixture owns one io_context that pools, timers and
 * these small servers share, and each test drives it through run(), usually on one thread and on
 * four where races matter. Pool state carries over from one run() to the next, so tests check the
 * open, idle and waiting counts between calls.
 */
#include "redis/client.hpp"
#include "redis/pool.hpp"

#include "support/run_co.hpp"
#include "support/services.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using asio::ip::tcp;
using redis::PoolSettings;
using redis::RedisClientError;
using redis::RedisPool;
using redis::Reply;
namespace client = redis::client;

namespace {

// Completes with the error code as part of the result instead of throwing, so a cancelled timer or
// a closed socket does not unwind the coroutine that waits on it.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
using Steady = std::chrono::steady_clock;

// One generator per thread, so callers need no lock. The result is always 16 digits, padded with
// zeros.
std::string random_hex() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  return fmt::format("{:016x}", rng());
}

// The wait's error code is dropped: a cancelled timer just ends the sleep early.
asio::awaitable<void> sleep_for(Steady::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(use_tuple);
}

// One raw command on a pooled connection.
asio::awaitable<hv::Result<Reply, std::string>> raw(std::shared_ptr<RedisPool> pool, std::vector<std::string> args) {
  // The connection is a local of this coroutine, so it is given up when the coroutine ends and a
  // later call can get the same one. A failed checkout and a failed exchange both come back as the
  // error string; an error reply from the server is still a Reply, which callers test with
  // is_error().
  auto conn = co_await pool->get();
  if (!conn) co_return std::unexpected(conn.error());
  co_return co_await conn->command(std::move(args));
}

// A port on loopback that refuses connections: a socket is bound to it but never
// listens, so no other process can take the port while a test points a pool at it.
struct RefusingPort {
  // Must stay above the acceptor, which is built on it and has to be destroyed before it. Nothing
  // runs this context: only the bound socket matters.
  asio::io_context ioc;
  tcp::acceptor socket{ioc};
  std::uint16_t port = 0;
  RefusingPort() {
    socket.open(tcp::v4());
    // Port 0 lets the system choose a free port, which is then read back from the socket.
    socket.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port = socket.local_endpoint().port();
  }
};

// Resumes once `done` holds. Between two looks every other ready handler of the executor runs
// (the pool's waiters, its sweep when its timer is due), so the condition is seen as soon as the
// task that brings it about has made its step; no clock decides.
template <class Done>
asio::awaitable<void> until(Done done) {
  // Posting puts this coroutine behind the handlers that are already queued, where a plain loop
  // would keep the thread to itself. It spins without pause while the condition is false, so
  // another task or a timer on the same context has to make it true.
  auto ex = co_await asio::this_coro::executor;
  while (!done()) co_await asio::post(ex, asio::use_awaitable);
}

// Runs the awaitables at once, each as a task of its own on the (multi-threaded)
// executor, and returns their results in order.
template <class T>
asio::awaitable<std::vector<T>> all(std::vector<asio::awaitable<T>> tasks) {
  // An awaitable does nothing until it is awaited or spawned, so the tasks passed in have not
  // started yet. The first loop starts them all before the second waits for any of them.
  auto ex = co_await asio::this_coro::executor;
  std::vector<std::future<T>> futures;
  for (auto& t : tasks) futures.push_back(asio::co_spawn(ex, std::move(t), asio::use_future));
  std::vector<T> out;
  // Polls with a zero timeout and sleeps in between, because a blocking get() would hold an
  // executor thread; with a single thread the tasks could then never finish. Once a future is
  // ready, get() returns at once and rethrows whatever its task threw.
  for (auto& f : futures) {
    while (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) co_await sleep_for(std::chrono::milliseconds(2));
    out.push_back(f.get());
  }
  co_return out;
}

template <class T>
struct Timed {
  T value;
  Steady::duration took;
};

template <class T>
asio::awaitable<Timed<T>> timed(asio::awaitable<T> aw) {
  // The awaitable is lazy, so its work begins at the co_await below and the measured time covers
  // all of it, including any wait for a connection.
  const auto start = Steady::now();
  T v = co_await std::move(aw);
  co_return Timed<T>{std::move(v), Steady::now() - start};
}

// GoogleTest builds a new fixture for each test, so each has its own io_context and its own key
// prefix.
class Redis : public ::testing::Test {
 protected:
  // Declared first so it outlives the pools and their sockets.
  asio::io_context ioc;

  // Throws instead of using ASSERT, which cannot be used in a function that returns a value. With
  // default settings a pool holds up to 16 connections and a caller waits up to 2 s for one,
  // figures several tests below rely on.
  std::shared_ptr<RedisPool> pool(PoolSettings s = {}, std::string url = hv::test::redis_url()) {
    auto p = RedisPool::open(ioc.get_executor(), url, s);
    if (!p) throw std::runtime_error("open pool: " + to_string(p.error()));
    return *p;
  }

  template <class T>
  T run(asio::awaitable<T> aw, unsigned threads = 1) {
    // Sockets and timers of the pools belong to ioc, so they make progress only while something
    // runs it. Pass more than one thread only when everything the coroutine shares with its tasks
    // can stand it.
    return hv::test::run_co(ioc, std::move(aw), std::chrono::seconds(60), threads);
  }

  // Gives keys such as hvtest:<16 hex digits>:once. The random part keeps tests, and separate runs
  // against the same server, from touching each other's keys.
  std::string key(std::string_view name) { return fmt::format("hvtest:{}:{}", prefix_, name); }

  // "127.0.0.1:PORT" of the test server, without credentials or path.
  std::string server_base() {
    auto u = redis::parse_url(hv::test::redis_url());
    return fmt::format("{}:{}", u->host, u->port);
  }
  // The same with the test server's own credentials (it asks for a password).
  std::string server_with_credentials() {
    auto u = redis::parse_url(hv::test::redis_url());
    if (!u->password) return server_base();
    // Without a user name this gives ":password@host:port", the URL form that authenticates the
    // default user.
    return fmt::format("{}:{}@{}", u->username.value_or(""), *u->password, server_base());
  }

 private:
  // Set once per fixture object, so key() returns the same key for the same name throughout a
  // test.
  std::string prefix_ = random_hex();
};

}  // namespace

TEST_F(Redis, SetExThenGetDelTakesTheValueOnce) {
  auto p = pool();
  const std::string k = key("once");
  // The length is given because the literal contains a NUL, at which the string would otherwise
  // end. The tail "$-1\r\n" is how the protocol spells a null reply: a reader that looked for line
  // ends instead of counting bytes would take part of the value for a reply.
  const std::string value("bin\0ary\r\n$-1\r\n", 14);
  auto [first, second] = run([](auto p, std::string k, std::string value) -> asio::awaitable<
                                 std::pair<hv::Result<std::optional<std::string>, RedisClientError>,
                                           hv::Result<std::optional<std::string>, RedisClientError>>> {
    auto set = co_await client::set_ex(p, k, value, 60);
    EXPECT_TRUE(set.has_value()) << to_string(set.error());
    // The outer Result tells whether the command worked, the inner optional whether the key
    // existed. The second take must therefore succeed and hold nothing.
    auto a = co_await client::get_del(p, k);
    auto b = co_await client::get_del(p, k);
    co_return std::pair(std::move(a), std::move(b));
  }(p, k, value));
  ASSERT_TRUE(first.has_value()) << to_string(first.error());
  ASSERT_TRUE(first->has_value());
  EXPECT_EQ(**first, value);
  ASSERT_TRUE(second.has_value()) << to_string(second.error());
  EXPECT_FALSE(second->has_value());
}

TEST_F(Redis, NeverWrittenKeyIsAbsent) {
  auto p = pool();
  auto r = run(client::get_del(p, key("never")));
  ASSERT_TRUE(r.has_value()) << to_string(r.error());
  EXPECT_FALSE(r->has_value());
}

TEST_F(Redis, EmptyValueIsPresentAndEmpty) {
  auto p = pool();
  const std::string k = key("empty");
  // A stored empty string comes back as a bulk string of length 0, a missing key as a null reply.
  // The client has to keep the two apart.
  ASSERT_TRUE(run(client::set_ex(p, k, "", 60)).has_value());
  auto r = run(client::get_del(p, k));
  ASSERT_TRUE(r.has_value()) << to_string(r.error());
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ(**r, "");
}

TEST_F(Redis, LargeValueRoundTrips) {
  auto p = pool();
  const std::string k = key("large");
  // 3145735 bytes, too many to count on one socket read. The 7 extra bytes keep the size off a
  // round block boundary, and the pattern repeats every 251 bytes, so a lost or shifted
  // power-of-two block changes the content.
  std::string value(3 * 1024 * 1024 + 7, '\0');
  for (std::size_t i = 0; i < value.size(); ++i) value[i] = static_cast<char>(i * 31 % 251);
  ASSERT_TRUE(run(client::set_ex(p, k, value, 60)).has_value());
  auto r = run(client::get_del(p, k));
  ASSERT_TRUE(r.has_value() && r->has_value());
  // Compared inside EXPECT_TRUE so that a mismatch does not print two values of 3 MB each.
  EXPECT_TRUE(**r == value);
}

TEST_F(Redis, ExpiredKeyIsAbsent) {
  auto p = pool();
  const std::string k = key("expiring");
  // Taken before the SET is sent, so the time measured from here is never shorter than the key's
  // age.
  const auto stored = Steady::now();
  ASSERT_TRUE(run(client::set_ex(p, k, "v", 1)).has_value());
  // The expiry is the one asked for: 1000 ms less what has passed since (a busy machine may have
  // let it pass already: -2, no such key).
  auto ttl = run(raw(p, {"PTTL", k}));
  const auto passed = std::chrono::ceil<std::chrono::milliseconds>(Steady::now() - stored).count();
  ASSERT_TRUE(ttl.has_value()) << ttl.error();
  EXPECT_EQ(ttl->type, Reply::Type::Integer);
  // If 5 ms have passed, at least 994 must be left; the extra 1 allows for rounding. After 1001 ms
  // the bound is -2, which is also the reply for a key that is already gone.
  EXPECT_GE(ttl->integer, 1000 - passed - 1);
  EXPECT_LE(ttl->integer, 1000);
  EXPECT_NE(ttl->integer, -1);  // an expiry is set
  // Longer than the 1 s expiry, counted from a moment after the key was stored.
  run(sleep_for(1200ms));
  auto r = run(client::get_del(p, k));
  ASSERT_TRUE(r.has_value()) << to_string(r.error());
  EXPECT_FALSE(r->has_value());
}

TEST_F(Redis, KeyOfAnotherTypeIsProtocolError) {
  auto p = pool();
  const std::string k = key("list");
  // RPUSH creates a list, and GETDEL works only on strings, so the server answers with an error
  // reply.
  auto pushed = run(raw(p, {"RPUSH", k, "x"}));
  ASSERT_TRUE(pushed.has_value()) << pushed.error();
  auto r = run(client::get_del(p, k));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, RedisClientError::Kind::Protocol);
  // The text is the command's name followed by the server's message without its leading dash;
  // to_string puts the kind in front.
  EXPECT_EQ(r.error().text, "GETDEL: WRONGTYPE Operation against a key holding the wrong kind of value");
  EXPECT_EQ(to_string(r.error()), "protocol: GETDEL: WRONGTYPE Operation against a key holding the wrong kind of value");
  // An error reply leaves the connection usable.
  auto again = run(client::get_del(p, key("after-error")));
  EXPECT_TRUE(again.has_value());
}

TEST_F(Redis, SetExErrorReplyIsProtocolError) {
  auto p = pool();
  // The client passes a zero expiry on instead of rejecting it: the message after "SET EX: " is
  // the server's own.
  auto r = run(client::set_ex(p, key("zero-ttl"), "v", 0));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, RedisClientError::Kind::Protocol);
  EXPECT_EQ(r.error().text, "SET EX: ERR invalid expire time in 'set' command");
}

// GETDEL is atomic: of two concurrent takes of one key exactly one gets the value.
TEST_F(Redis, ConcurrentTakesOfOneKeyExactlyOneWins) {
  auto p = pool();
  std::vector<std::string> keys;
  // A lost race may not show in a single try, so it is repeated on 100 separate keys.
  for (int i = 0; i < 100; ++i) keys.push_back(key("race-" + std::to_string(i)));
  auto outcome = run(
      [](auto p, std::vector<std::string> keys) -> asio::awaitable<std::vector<int>> {
        std::vector<int> winners;
        for (const auto& k : keys) {
          auto set = co_await client::set_ex(p, k, "token", 60);
          EXPECT_TRUE(set.has_value());
          std::vector<asio::awaitable<hv::Result<std::optional<std::string>, RedisClientError>>> takes;
          takes.push_back(client::get_del(p, k));
          takes.push_back(client::get_del(p, k));
          // Both takes are spawned together on a context with four threads, so they can be under
          // way at the same time on two connections.
          auto results = co_await all(std::move(takes));
          // Counts the takes that got the value. A count of 0 would mean the token was lost, 2
          // that it was handed out twice.
          int won = 0;
          for (const auto& r : results) {
            EXPECT_TRUE(r.has_value());
            if (r && r->has_value()) {
              EXPECT_EQ(**r, "token");
              ++won;
            }
          }
          winners.push_back(won);
        }
        co_return winners;
      }(p, keys),
      4);
  ASSERT_EQ(outcome.size(), 100u);
  for (int w : outcome) EXPECT_EQ(w, 1);
}

// Many tasks on many threads share at most sixteen connections. (The wait is longer than
// the daemon's: under the sanitizers the last of 300 queued callers can need over 2 s.)
TEST_F(Redis, ManyConcurrentCallersShareTheConnections) {
  PoolSettings s;
  s.wait_timeout = 20s;
  auto p = pool(s);
  // Atomic because the tasks update them from four threads. They are passed by reference, which
  // works because run() returns only after all() has collected every task.
  std::atomic<int> ok{0};
  std::atomic<std::size_t> most_open{0};
  run(
      [](auto p, std::string prefix, std::atomic<int>& ok, std::atomic<std::size_t>& most_open)
          -> asio::awaitable<int> {
        std::vector<asio::awaitable<int>> tasks;
        for (int i = 0; i < 300; ++i) {
          tasks.push_back([](auto p, std::string k, std::atomic<int>& ok, std::atomic<std::size_t>& most_open)
                              -> asio::awaitable<int> {
            // The key doubles as the value, so a reply delivered to the wrong caller shows up as a
            // wrong value.
            auto set = co_await client::set_ex(p, k, k, 60);
            auto got = co_await client::get_del(p, k);
            const auto open = p->status().open;
            // Raises the maximum without a lock. A failed exchange loads the current value into
            // seen: with open 12 and seen 9, if another task stores 14 first, seen becomes 14, 12
            // > 14 is false and the loop ends.
            for (auto seen = most_open.load(); open > seen && !most_open.compare_exchange_weak(seen, open);) {
            }
            if (set && got && got->has_value() && **got == k) {
              ++ok;
            } else {
              ADD_FAILURE() << (set ? (got ? "wrong value" : to_string(got.error())) : to_string(set.error()));
            }
            co_return 0;
          }(p, prefix + std::to_string(i), ok, most_open));
        }
        co_await all(std::move(tasks));
        co_return 0;
      }(p, key("many-"), ok, most_open),
      4);
  EXPECT_EQ(ok.load(), 300);
  EXPECT_LE(most_open.load(), 16u);
  EXPECT_LE(p->status().open, 16u);
  EXPECT_EQ(p->status().waiting, 0u);
}

TEST_F(Redis, ExhaustedPoolFailsWithPoolAfterTheWait) {
  auto p = pool();
  auto [result, took] = run([](auto p) -> asio::awaitable<Timed<hv::Result<std::optional<std::string>, RedisClientError>>> {
    // Holds the pool's full 16 connections, so the GETDEL below has to queue. The vector is
    // destroyed with the coroutine, after the result is ready, and that returns them.
    std::vector<redis::PooledConnection> held;
    for (int i = 0; i < 16; ++i) {
      auto c = co_await p->get();
      EXPECT_TRUE(c.has_value());
      if (c) held.push_back(std::move(*c));
    }
    EXPECT_EQ(p->status().open, 16u);
    co_return co_await timed(client::get_del(p, "hvtest:exhausted"));
  }(p));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, RedisClientError::Kind::Pool);
  EXPECT_EQ(result.error().text, "get conn: timed out after 2s waiting for a connection (16 of 16 in use)");
  // Only a lower bound, a little under 2 s to leave room for timer precision; a busy machine may
  // take longer.
  EXPECT_GE(took, 1900ms);
  // The held connections went back; the pool serves again without a wait.
  EXPECT_EQ(p->status().idle, 16u);
  EXPECT_EQ(p->status().waiting, 0u);
  auto after = run(client::get_del(p, key("after")));
  EXPECT_TRUE(after.has_value()) << to_string(after.error());
}

TEST_F(Redis, WaiterGetsAConnectionFreedDuringItsWait) {
  PoolSettings s;
  s.max_size = 2;
  // Long enough that the release below, not the timeout, ends the wait.
  s.wait_timeout = 60s;
  auto p = pool(s);
  auto result = run([](auto p) -> asio::awaitable<hv::Result<std::optional<std::string>, RedisClientError>> {
    auto a = co_await p->get();
    auto b = co_await p->get();
    auto ex = co_await asio::this_coro::executor;
    // The lambda captures nothing on purpose: the closure is a temporary that is gone before the
    // detached coroutine finishes, while parameters live in the coroutine's own frame. Moving the
    // connection in as a parameter also ties its release to the end of that coroutine.
    asio::co_spawn(ex, [](auto p, auto a) -> asio::awaitable<void> {
      co_await until([&] { return p->status().waiting == 1; });
      // `a` goes back to the pool here, while the command waits for it.
    }(p, std::move(*a)), asio::detached);
    co_return co_await client::get_del(p, "hvtest:waiter");
  }(p));
  ASSERT_TRUE(result.has_value()) << to_string(result.error());
  // Still two: the waiter was served with the returned connection, not with a third one.
  EXPECT_EQ(p->status().open, 2u);
}

TEST_F(Redis, WaitersAreServedInArrivalOrder) {
  PoolSettings s;
  // With one connection that is already taken, each task has to queue, and each release can serve
  // just one of them.
  s.max_size = 1;
  auto p = pool(s);
  auto order = run([](auto p) -> asio::awaitable<std::vector<int>> {
    auto ex = co_await asio::this_coro::executor;
    auto order = std::make_shared<std::vector<int>>();
    auto first = co_await p->get();
    std::vector<std::future<void>> done;
    for (int i = 0; i < 4; ++i) {
      done.push_back(asio::co_spawn(ex, [](auto p, int i, auto order) -> asio::awaitable<void> {
        auto c = co_await p->get();
        EXPECT_TRUE(c.has_value()) << c.error();
        order->push_back(i);
        // Keeps the connection for a moment while the others are still queued, so they are served
        // one after another.
        co_await sleep_for(20ms);
      }(p, i, order), asio::use_future));
      // Spawning alone does not fix the order in which tasks reach get(). Waiting until the count
      // is i + 1, so 3 after task 2, makes the arrival order certain.
      co_await until([&] { return p->status().waiting == static_cast<std::size_t>(i) + 1; });  // queued before the next
    }
    EXPECT_EQ(p->status().waiting, 4u);
    { auto release = std::move(*first); }
    // Polled with short sleeps, since blocking on a future would stop the one thread that runs
    // these tasks.
    for (auto& f : done) {
      while (f.wait_for(0s) != std::future_status::ready) co_await sleep_for(5ms);
    }
    co_return *order;
  }(p));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}

TEST_F(Redis, ServerDownIsPoolErrorAfterTheWait) {
  // Has to live to the end of the test: once it is destroyed, another process could take the port.
  RefusingPort refusing;
  const auto port = refusing.port;
  auto p = pool({}, fmt::format("redis://127.0.0.1:{}/", port));
  auto [r, took] = run(timed(client::get_del(p, "k")));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, RedisClientError::Kind::Pool);
  // The text carries the cause of the failed connection, not a bare timeout. Commands put "get
  // conn: " in front, ping only "get: ".
  EXPECT_EQ(r.error().text, fmt::format("get conn: connect to 127.0.0.1:{}: Connection refused", port));
  EXPECT_GE(took, 1900ms);
  // Failed attempts must not stay in the count, or they would use up places in the pool.
  EXPECT_EQ(p->status().open, 0u);

  PoolSettings quick;
  quick.wait_timeout = 1s;
  auto q = pool(quick, fmt::format("redis://127.0.0.1:{}/", port));
  auto s = run(client::set_ex(q, "k", "v", 5));
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().kind, RedisClientError::Kind::Pool);
  auto ping = run(client::ping(q));
  ASSERT_FALSE(ping.has_value());
  EXPECT_EQ(ping.error().kind, RedisClientError::Kind::Pool);
  EXPECT_EQ(ping.error().text, fmt::format("get: connect to 127.0.0.1:{}: Connection refused", port));
}

// A failed connection attempt is tried again within the same wait: the first attempt's
// SELECT is refused, the second connection serves the command.
TEST_F(Redis, FailedConnectionAttemptsAreRetriedWithinTheWait) {
  tcp::acceptor acc(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto port = acc.local_endpoint().port();
  PoolSettings s;
  s.wait_timeout = 60s;
  // The /3 makes the pool send SELECT on a new connection before any command, which gives the fake
  // server a handshake to refuse.
  auto p = pool(s, fmt::format("redis://127.0.0.1:{}/3", port));
  auto accepted = std::make_shared<int>(0);
  auto r = run([](auto p, tcp::acceptor& acc, std::shared_ptr<int> accepted)
                   -> asio::awaitable<hv::Result<std::optional<std::string>, RedisClientError>> {
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, [](tcp::acceptor& acc, std::shared_ptr<int> accepted) -> asio::awaitable<void> {
      char buf[256];
      {
        // The inner block closes this first socket at its end, after the error reply has been
        // written.
        auto [ec, sock] = co_await acc.async_accept(use_tuple);
        if (ec) co_return;
        ++*accepted;
        co_await sock.async_read_some(asio::buffer(buf), use_tuple);
        co_await asio::async_write(sock, asio::buffer(std::string_view("-ERR not ready\r\n")), use_tuple);
      }
      // The replies must follow the order of the requests: the first read takes the SELECT,
      // answered with +OK, the second the GETDEL, answered with a null reply that the client
      // reports as an absent key.
      auto [ec, sock] = co_await acc.async_accept(use_tuple);
      if (ec) co_return;
      ++*accepted;
      co_await sock.async_read_some(asio::buffer(buf), use_tuple);
      co_await asio::async_write(sock, asio::buffer(std::string_view("+OK\r\n")), use_tuple);
      co_await sock.async_read_some(asio::buffer(buf), use_tuple);
      co_await asio::async_write(sock, asio::buffer(std::string_view("$-1\r\n")), use_tuple);
      // Without this read the coroutine would end and close the socket while the pool may still be
      // using it.
      co_await sock.async_read_some(asio::buffer(buf), use_tuple);  // until the pool lets go
    }(acc, accepted), asio::detached);
    co_return co_await client::get_del(p, "k");
  }(p, acc, accepted));
  ASSERT_TRUE(r.has_value()) << to_string(r.error());
  EXPECT_FALSE(r->has_value());
  // Exactly one refused attempt and one that served the command.
  EXPECT_EQ(*accepted, 2);
}

// A server that accepts but never answers: the exchange times out, the connection is
// closed rather than reused.
TEST_F(Redis, CommandTimeoutIsProtocolErrorAndDropsTheConnection) {
  tcp::acceptor acc(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto port = acc.local_endpoint().port();
  // Keeps the accepted sockets open. If they were dropped, the client would see a closed
  // connection instead of a silent one and would not run into its timeout.
  std::vector<tcp::socket> accepted;
  // Arms itself again after each accept, because the ping further down needs a connection of its
  // own. It captures locals by reference, so they must exist whenever the handler runs.
  std::function<void()> accept_next = [&] {
    acc.async_accept([&](boost::system::error_code ec, tcp::socket s) {
      if (ec) return;
      accepted.push_back(std::move(s));
      accept_next();
    });
  };
  accept_next();
  PoolSettings s;
  s.command_timeout = 300ms;
  auto p = pool(s, fmt::format("redis://127.0.0.1:{}/", port));
  auto r = run(client::get_del(p, "k"));
  ASSERT_FALSE(r.has_value());
  // Protocol, not Pool: a connection was obtained, and it was the exchange on it that failed.
  EXPECT_EQ(r.error().kind, RedisClientError::Kind::Protocol);
  EXPECT_EQ(r.error().text, "GETDEL: timed out waiting for the reply");
  // A connection with an unanswered command cannot go back: a late reply would be read as the
  // answer to the next caller's command.
  EXPECT_EQ(p->status().open, 0u);
  auto ping = run(client::ping(p));
  ASSERT_FALSE(ping.has_value());
  EXPECT_EQ(ping.error().kind, RedisClientError::Kind::Protocol);
  EXPECT_EQ(ping.error().text, "ping: timed out waiting for the reply");
  // Ends the pending accept with an error, on which the handler returns without arming another.
  acc.close();
}

TEST_F(Redis, PingProvesTheServerReachable) {
  auto p = pool();
  auto r = run(client::ping(p));
  EXPECT_TRUE(r.has_value()) << to_string(r.error());
}

TEST_F(Redis, OpeningConnectsNothing) {
  RefusingPort refusing;
  // pool() throws when opening fails, so a server that refuses connections does not stop a pool
  // from being opened; the failure appears at the first checkout.
  auto p = pool({}, fmt::format("redis://127.0.0.1:{}/", refusing.port));
  EXPECT_EQ(p->status().open, 0u);
}

TEST_F(Redis, BadUrlIsConnectionError) {
  // In turn: an empty URL, a scheme other than redis, a port above 65535, a database that is not a
  // number, and a user without a password.
  for (const char* url : {"", "http://:s3cret@127.0.0.1:6379/", "redis://:s3cret@127.0.0.1:99999/",
                          "redis://:s3cret@127.0.0.1/x", "redis://app@127.0.0.1/"}) {
    SCOPED_TRACE(url);
    auto p = RedisPool::open(ioc.get_executor(), url);
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error().kind, RedisClientError::Kind::Connection);
    EXPECT_TRUE(to_string(p.error()).starts_with("connection: manager: ")) << to_string(p.error());
    // The password must not reach the error text, even when the URL that holds it is the thing
    // being reported.
    EXPECT_EQ(to_string(p.error()).find("s3cret"), std::string::npos);
  }
  PoolSettings none;
  // A pool without room for a connection could never serve anyone. This is reported as a Pool
  // error, unlike a bad URL, which is a Connection error.
  none.max_size = 0;
  auto p = RedisPool::open(ioc.get_executor(), hv::test::redis_url(), none);
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().kind, RedisClientError::Kind::Pool);
  EXPECT_TRUE(p.error().text.starts_with("build: "));
}

TEST_F(Redis, UserAndPasswordAreSentWithAuth) {
  auto admin = pool();
  const std::string user = "hvtest_" + random_hex();
  const std::string password = "pw-" + random_hex();
  // Creates a user who is enabled (on), has this password (>), and may use all keys (~*) and all
  // commands (+@all). The random name keeps runs on the same server apart.
  auto created = run(raw(admin, {"ACL", "SETUSER", user, "on", ">" + password, "~*", "+@all"}));
  ASSERT_TRUE(created.has_value() && !created->is_error()) << (created ? created->text : created.error());

  auto good = pool({}, fmt::format("redis://{}:{}@{}/", user, password, server_base()));
  // Asks the server who is logged in, which proves the user name was sent; a working command alone
  // could also come from the default user.
  auto who = run(raw(good, {"ACL", "WHOAMI"}));
  ASSERT_TRUE(who.has_value()) << who.error();
  EXPECT_EQ(who->text, user);
  ASSERT_TRUE(run(client::set_ex(good, key("authed"), "v", 60)).has_value());
  auto got = run(client::get_del(good, key("authed")));
  ASSERT_TRUE(got.has_value() && got->has_value());

  // A wrong password: every attempt is refused until the wait ends; the text names
  // the server's refusal but never the password.
  PoolSettings quick;
  // A refused login is retried until the wait runs out, so a shorter wait shortens the test.
  quick.wait_timeout = 1s;
  const std::string wrong = "wrong-" + random_hex();
  auto bad = pool(quick, fmt::format("redis://{}:{}@{}/", user, wrong, server_base()));
  auto r = run(client::get_del(bad, "k"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, RedisClientError::Kind::Pool);
  // A refused AUTH means no connection was ever ready, so it counts as a Pool error although the
  // server did answer.
  EXPECT_TRUE(r.error().text.starts_with("get conn: AUTH: WRONGPASS")) << r.error().text;
  EXPECT_EQ(r.error().text.find(wrong), std::string::npos);
  // A password alone authenticates the default user, whose password it is not.
  auto alone = pool(quick, fmt::format("redis://:{}@{}/", wrong, server_base()));
  auto r2 = run(client::ping(alone));
  ASSERT_FALSE(r2.has_value());
  EXPECT_TRUE(r2.error().text.starts_with("get: AUTH: ")) << r2.error().text;
  EXPECT_EQ(r2.error().text.find(wrong), std::string::npos);

  // Users outlive the connections that made them, so the test removes its own.
  run(raw(admin, {"ACL", "DELUSER", user}));
}

TEST_F(Redis, DatabaseIsSelected) {
  auto db7 = pool({}, fmt::format("redis://{}/7", server_with_credentials()));
  auto db0 = pool({}, fmt::format("redis://{}/0", server_with_credentials()));
  const std::string k = key("db7");
  ASSERT_TRUE(run(client::set_ex(db7, k, "seven", 60)).has_value());
  // Database 0 is tried first, with a command that would also remove the key: if both pools used
  // the same database, this take would find the value and the next would not.
  auto in0 = run(client::get_del(db0, k));
  ASSERT_TRUE(in0.has_value());
  EXPECT_FALSE(in0->has_value());
  auto in7 = run(client::get_del(db7, k));
  ASSERT_TRUE(in7.has_value() && in7->has_value());
  EXPECT_EQ(**in7, "seven");

  PoolSettings quick;
  quick.wait_timeout = 1s;
  // SELECT belongs to setting up a connection, so its refusal is a Pool error that names the
  // failed step.
  auto huge = pool(quick, fmt::format("redis://{}/100000", server_with_credentials()));
  auto r = run(client::get_del(huge, k));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, RedisClientError::Kind::Pool);
  EXPECT_TRUE(r.error().text.starts_with("get conn: SELECT 100000: ERR DB index is out of range")) << r.error().text;
}

// A pooled connection that died while idle fails its PING and is replaced.
TEST_F(Redis, DeadIdleConnectionIsReplacedOnCheckout) {
  PoolSettings s;
  // With one connection, both CLIENT ID calls must report the same one unless it was replaced.
  s.max_size = 1;
  auto p = pool(s);
  // The kill comes from a second pool, because the only connection of p is the one to be cut off.
  auto admin = pool();
  auto id = run(raw(p, {"CLIENT", "ID"}));
  ASSERT_TRUE(id.has_value() && id->type == Reply::Type::Integer);
  EXPECT_EQ(p->status().idle, 1u);
  auto killed = run(raw(admin, {"CLIENT", "KILL", "ID", std::to_string(id->integer)}));
  ASSERT_TRUE(killed.has_value() && killed->integer == 1);

  // The caller sees no error: the dead connection is found at checkout, before the command is
  // sent.
  auto r = run(client::set_ex(p, key("after-kill"), "v", 60));
  EXPECT_TRUE(r.has_value()) << to_string(r.error());
  auto id2 = run(raw(p, {"CLIENT", "ID"}));
  ASSERT_TRUE(id2.has_value());
  // The server gives every connection a new id, so a different one proves a reconnect.
  EXPECT_NE(id2->integer, id->integer);
  EXPECT_EQ(p->status().open, 1u);
}

TEST_F(Redis, IdleConnectionsAreSweptAway) {
  PoolSettings s;
  // The connection may be closed once it has been idle for 300 ms, but that happens at a sweep,
  // which comes every 100 ms.
  s.idle_timeout = 300ms;
  s.sweep_interval = 100ms;
  auto p = pool(s);
  ASSERT_TRUE(run(client::ping(p)).has_value());
  EXPECT_EQ(p->status().open, 1u);
  EXPECT_EQ(p->status().idle, 1u);
  // Waits inside run() because the sweep timer fires only while the context runs. Waiting for the
  // count itself avoids guessing how long the sweep takes.
  run(until([&] { return p->status().open == 0; }));
  EXPECT_EQ(p->status().idle, 0u);
  // An emptied pool opens a new connection on demand.
  EXPECT_TRUE(run(client::ping(p)).has_value());
}

TEST_F(Redis, OldConnectionsAreNotReused) {
  PoolSettings s;
  s.max_lifetime = 1s;
  auto p = pool(s);
  // Taken before the first connection is made, so the time since then is at least the connection's
  // age. If it is below the lifetime, the connection was certainly young enough to be reused.
  const auto opened = Steady::now();
  auto a = run(raw(p, {"CLIENT", "ID"}));
  auto b = run(raw(p, {"CLIENT", "ID"}));
  ASSERT_TRUE(a.has_value() && b.has_value());
  // Reused while it is young; a busy machine may have let it grow old already.
  if (Steady::now() - opened < s.max_lifetime) EXPECT_EQ(a->integer, b->integer);
  // Age counts from when the connection was opened, so having just been used does not save it:
  // after 1.1 s it is past its 1 s lifetime.
  run(sleep_for(1100ms));
  auto c = run(raw(p, {"CLIENT", "ID"}));
  ASSERT_TRUE(c.has_value());
  EXPECT_NE(c->integer, a->integer);
  // The old connection was closed, not left open beside its replacement.
  EXPECT_EQ(p->status().open, 1u);
}
