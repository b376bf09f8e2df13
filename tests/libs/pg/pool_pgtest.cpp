// The pool and connections: opening, errors with SQLSTATE, waiters and time-outs,
// connections that must not be lent again, transactions, statement deadlines,
// notices and slow-acquire records in the log, and many users on four threads.
#include "pg_test_util.hpp"

#include "common/io_threads.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <future>
#include <thread>
#include <mutex>
#include <string>
#include <random>
#include <regex>
#include <sstream>
#include <vector>

namespace pgtest {
namespace {

using pg::Error;
using PoolTest = PgTest;

// Spawns `task` on `ex` and counts it down in `pending` when it ends.
template <class F>
void spawn_counted(asio::any_io_executor ex, std::atomic<int>& pending, F task) {
  pending.fetch_add(1);
  asio::co_spawn(ex, std::move(task), [&pending](std::exception_ptr e) {
    if (e) ADD_FAILURE() << "task threw";
    pending.fetch_sub(1);
  });
}

// A connection of `pool` under a short time-out: asked for again while the time-out ends before
// a busy machine has opened one (at most 50 times).
asio::awaitable<hv::Result<pg::Conn, Error>> acquire_patiently(const pg::Pool& pool) {
  auto conn = co_await pool.acquire();
  for (int tries = 1; !conn && conn.error().kind() == Error::Kind::pool_timeout && tries < 50; ++tries)
    conn = co_await pool.acquire();
  co_return conn;
}

// Waits until `done` holds (polled); false once `limit` has passed without it.
asio::awaitable<bool> wait_until(std::function<bool()> done, std::chrono::milliseconds limit = 120s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) co_return false;
    co_await sleep_for(5ms);
  }
  co_return true;
}

// True when `pid` no longer shows in pg_stat_activity (polled for a few seconds).
asio::awaitable<bool> backend_gone(pg::Pool& observer, int pid) {
  for (int i = 0; i < 200; ++i) {
    auto conn = co_await observer.acquire();
    if (!conn) co_return false;
    auto row = co_await conn->query_one("SELECT count(*) AS n FROM pg_stat_activity WHERE pid = $1", pid);
    if (row && row->get<std::int64_t>("n").value_or(-1) == 0) co_return true;
    co_await sleep_for(25ms);
  }
  co_return false;
}

// The lease guard of the test build: a task that holds a connection and asks the same pool
// for another is stopped at once, before it waits; one that gave its connection back, or a
// task beside it, is not.
TEST_F(PoolTest, ATaskHoldingAConnectionThatAsksForAnotherIsStopped) {
  if (!pg::Pool::lease_guard_built()) GTEST_SKIP() << "this build has no lease guard";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  pg::PoolSettings settings;
  settings.max_connections = 2;
  auto pool = make_pool(settings);
  run([&]() -> asio::awaitable<void> {
    { auto first = PG_REQUIRE(co_await pool.acquire()); }
    auto again = PG_REQUIRE(co_await pool.acquire());
    bool beside = false;
    co_await asio::co_spawn(
        co_await asio::this_coro::executor,
        [&]() -> asio::awaitable<void> { beside = static_cast<bool>(co_await pool.acquire()); }, asio::use_awaitable);
    EXPECT_TRUE(beside);
  }());
  EXPECT_DEATH(run([&]() -> asio::awaitable<void> {
                 auto first = co_await pool.acquire();
                 auto second = co_await pool.acquire();
               }()),
               "holds a connection of this pool asked for another one");
}

// A share of the pool: its users hold at most its places, the rest of the pool stays free for
// the others, and a place given back goes to the share's next waiter.
TEST_F(PoolTest, AShareLeavesTheRestOfThePoolToOthers) {
  pg::PoolSettings settings;
  settings.max_connections = 3;
  settings.acquire_timeout = 1000ms;
  auto pool = make_pool(settings);
  auto share = pool.share(2);
  run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    std::atomic<int> pending{0}, holding{0};
    std::atomic<bool> done{false};
    for (int i = 0; i < 2; ++i) {
      spawn_counted(ex, pending, [&]() -> asio::awaitable<void> {
        auto conn = co_await acquire_patiently(share);
        EXPECT_TRUE(conn) << (conn ? "" : conn.error().message());
        ++holding;
        while (!done.load()) co_await sleep_for(5ms);
      });
    }
    EXPECT_TRUE(co_await wait_until([&] { return holding.load() == 2; }));
    auto refused = co_await share.acquire();
    EXPECT_FALSE(refused);
    if (!refused) {
      EXPECT_EQ(refused.error().kind(), Error::Kind::pool_timeout);
      EXPECT_EQ(refused.error().message(), "timed out after 1000 ms waiting for a place in a share of 2 connections");
    }
    {
      auto other = PG_REQUIRE(co_await acquire_patiently(pool));
      PG_REQUIRE(co_await other.execute("SELECT 1"));
    }
    // A waiter of the share gets the first place given back.
    bool served = false;
    spawn_counted(ex, pending, [&]() -> asio::awaitable<void> {
      auto conn = co_await share.acquire();
      served = static_cast<bool>(conn);
    });
    done = true;
    EXPECT_TRUE(co_await wait_until([&] { return pending.load() == 0; }));
    EXPECT_TRUE(served);
  }());
}

// The companion of a pool: connections of its own, the same for every handle of the pool, so
// that a task holding one (a job's session locks) still gets a connection of the pool itself
// while the pool's only connection is lent to another task.
TEST_F(PoolTest, ACompanionLendsConnectionsOfItsOwn) {
  pg::PoolSettings settings;
  settings.max_connections = 1;
  settings.acquire_timeout = 1000ms;
  auto pool = make_pool(settings);
  run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    std::atomic<int> pending{0};
    std::atomic<bool> lent{false}, done{false};
    spawn_counted(ex, pending, [&]() -> asio::awaitable<void> {
      auto only = co_await acquire_patiently(pool);
      EXPECT_TRUE(only);
      lent = true;
      while (!done.load()) co_await sleep_for(5ms);
    });
    EXPECT_TRUE(co_await wait_until([&] { return lent.load(); }));
    auto held = PG_REQUIRE(co_await acquire_patiently(pool.companion()));
    PG_REQUIRE(co_await held.execute("SELECT pg_advisory_lock(7)"));
    EXPECT_EQ(pool.stats().open, 1u);
    // Another handle of the same pool has the same companion: its one place is taken.
    EXPECT_EQ(pool.share(1).companion().stats().open, 1u);
    // The pool's own connection, once given back, is had while the companion's is held.
    done = true;
    auto conn = PG_REQUIRE(co_await acquire_patiently(pool));
    EXPECT_NE(conn.backend_pid(), held.backend_pid());
    auto locked = PG_REQUIRE(co_await conn.query_one("SELECT pg_try_advisory_lock(7) AS got"));
    EXPECT_FALSE(locked.get<bool>("got").value_or(true));
    EXPECT_TRUE(co_await wait_until([&] { return pending.load() == 0; }));
  }());
}

TEST_F(PoolTest, OpensFromConninfoAndFromUrl) {
  run([&]() -> asio::awaitable<void> {
    for (const auto& target : {conninfo, hv::test::conninfo_to_url(conninfo)}) {
      auto pool = PG_REQUIRE(co_await pg::Pool::open(ioc, target));
      EXPECT_EQ(pool.stats().open, 1u) << target;  // the first connection stays, idle
      EXPECT_EQ(pool.stats().idle, 1u) << target;
      auto conn = PG_REQUIRE(co_await pool.acquire());
      auto row = PG_REQUIRE(co_await conn.query_one("SELECT current_database() AS db"));
      EXPECT_NE(conninfo.find(PG_REQUIRE(row.get<std::string>("db"))), std::string::npos);
    }
  }());
}

TEST_F(PoolTest, OpenFailsAtOnceOnAnUnparsableConnectionString) {
  // A pool that tried again until its time-out would outlast the test's deadline.
  pg::PoolSettings settings;
  settings.acquire_timeout = std::chrono::hours(1);
  auto r = run(pg::Pool::open(ioc, "postgres://user@host:notaport/db?bogus_option=1", settings));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Error::Kind::connect);
  EXPECT_FALSE(r.error().message().empty());
  EXPECT_EQ(r.error().message().back() == '\n', false);
}

TEST_F(PoolTest, OpenGivesUpAfterTheAcquireTimeoutNamingTheLastError) {
  pg::PoolSettings settings;
  settings.acquire_timeout = 600ms;
  const auto started = std::chrono::steady_clock::now();
  // Port 1 on loopback: refused at once, so the pool keeps retrying until the time-out.
  auto r = run(pg::Pool::open(ioc, "host=127.0.0.1 port=1 user=postgres dbname=x", settings));
  const auto took = elapsed_ms(started);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Error::Kind::pool_timeout);
  EXPECT_TRUE(r.error().message().starts_with("timed out after 600 ms waiting for a connection: ")) << r.error().message();
  EXPECT_NE(r.error().message().find("Connection refused"), std::string::npos) << r.error().message();
  EXPECT_GE(took, 550);
}

TEST_F(PoolTest, UniqueViolationCarriesSqlstateAndKeepsTheConnection) {
  pg::PoolSettings settings;
  settings.max_connections = 1;
  auto pool = make_pool(settings);
  run([&]() -> asio::awaitable<void> {
    int pid = 0;
    {
      auto conn = PG_REQUIRE(co_await pool.acquire());
      pid = conn.backend_pid();
      PG_REQUIRE(co_await conn.execute("CREATE TABLE u (name text CONSTRAINT u_name_key UNIQUE)"));
      PG_REQUIRE(co_await conn.execute("INSERT INTO u VALUES ($1)", "a"));
      auto dup = co_await conn.execute("INSERT INTO u VALUES ($1)", "a");
      if (!dup) {
        const Error& e = dup.error();
        EXPECT_EQ(e.kind(), Error::Kind::server);
        EXPECT_EQ(e.sqlstate(), "23505");
        EXPECT_TRUE(e.is_unique_violation());
        EXPECT_FALSE(e.is_foreign_key_violation());
        EXPECT_EQ(e.message(), "duplicate key value violates unique constraint \"u_name_key\"");
        EXPECT_EQ(fmt::format("{}", e), e.message());
        EXPECT_EQ(e.constraint(), "u_name_key");
        EXPECT_EQ(e.table(), "u");
        EXPECT_EQ(e.detail(), "Key (name)=(a) already exists.");
      } else {
        ADD_FAILURE() << "duplicate insert succeeded";
      }
      EXPECT_FALSE(conn.is_broken());
      auto syntax = co_await conn.query("SELEC 1");
      EXPECT_EQ(syntax ? "" : std::string(syntax.error().sqlstate()), "42601");
      // The connection still works after errors.
      auto n = PG_REQUIRE(co_await conn.query_one("SELECT count(*) AS n FROM u"));
      EXPECT_EQ(PG_REQUIRE(n.get<std::int64_t>("n")), 1);
    }
    // And goes back to the pool: the same backend serves the next user.
    auto again = PG_REQUIRE(co_await pool.acquire());
    EXPECT_EQ(again.backend_pid(), pid);
  }());
}

TEST_F(PoolTest, ExecuteQueryOneAndQueryOpt) {
  auto pool = make_pool();
  run([&]() -> asio::awaitable<void> {
    auto conn = PG_REQUIRE(co_await pool.acquire());
    PG_REQUIRE(co_await conn.execute("CREATE TABLE t (id int PRIMARY KEY, v text)"));
    EXPECT_EQ(PG_REQUIRE(co_await conn.execute("INSERT INTO t SELECT g, 'x' FROM generate_series(1, 3) g")), 3u);
    EXPECT_EQ(PG_REQUIRE(co_await conn.execute("UPDATE t SET v = $1 WHERE id >= $2", "y", 2)), 2u);
    EXPECT_EQ(PG_REQUIRE(co_await conn.execute("DELETE FROM t WHERE id = $1", 42)), 0u);
    auto none = co_await conn.query_one("SELECT v FROM t WHERE id = $1", 42);
    EXPECT_TRUE(!none && none.error().is_no_rows());
    EXPECT_FALSE(PG_REQUIRE(co_await conn.query_opt("SELECT v FROM t WHERE id = $1", 42)).has_value());
    auto some = PG_REQUIRE(co_await conn.query_opt("SELECT v FROM t WHERE id = $1", 3));
    EXPECT_EQ(some ? some->get<std::string>("v").value_or("") : "", "y");
    auto rows = PG_REQUIRE(co_await conn.query("SELECT id, v FROM t ORDER BY id"));
    std::vector<int> ids;
    for (const pg::Row& row : rows) ids.push_back(row.get<int>("id").value_or(-1));
    EXPECT_EQ(ids, (std::vector<int>{1, 2, 3}));
    // A claim-style statement: one row locked and changed, the others skipped.
    auto claimed = PG_REQUIRE(co_await conn.query_opt(
        "UPDATE t SET v = 'taken' WHERE id = (SELECT id FROM t WHERE v = 'y' ORDER BY id "
        "FOR UPDATE SKIP LOCKED LIMIT 1) RETURNING id"));
    EXPECT_EQ(claimed ? claimed->get<int>("id").value_or(-1) : -1, 2);
  }());
}

// An answer of many megabytes arrives in many pieces, read on while more has come: it is read
// whole, rows in order, and so is an error the server sends after thousands of rows; the
// connection then runs the next statement.
TEST_F(PoolTest, ALongAnswerIsReadWholeAndTheConnectionGoesOn) {
  auto pool = make_pool();
  run([&]() -> asio::awaitable<void> {
    auto conn = PG_REQUIRE(co_await pool.acquire());
    auto rows = PG_REQUIRE(co_await conn.query(
        "SELECT g, repeat(md5(g::text), 64) AS v FROM generate_series(1, $1) g ORDER BY g", 4000));
    EXPECT_EQ(rows.size(), 4000u);
    std::int64_t expected = 1;
    std::size_t bytes = 0;
    for (const pg::Row& row : rows) {
      EXPECT_EQ(row.get<std::int64_t>("g").value_or(-1), expected++);
      bytes += row.get<std::string>("v").value_or("").size();
    }
    EXPECT_EQ(bytes, 4000u * 64 * 32);
    auto last = PG_REQUIRE(co_await conn.query_one("SELECT md5('4000') AS m"));
    if (rows.size() > 0) {
      EXPECT_EQ(rows[rows.size() - 1].get<std::string>("v").value_or("").substr(0, 32),
                last.get<std::string>("m").value_or("?"));
    }

    auto failed = co_await conn.query(
        "SELECT g, repeat('x', 2048) AS v, 1 / (3999 - g) AS boom FROM generate_series(1, 4000) g");
    EXPECT_TRUE(!failed && failed.error().sqlstate() == "22012") << (failed ? "answered" : failed.error().message());
    auto after = PG_REQUIRE(co_await conn.query_one("SELECT 7 AS n"));
    EXPECT_EQ(after.get<int>("n").value_or(-1), 7);
  }());
}

// A prepared statement is prepared once per connection and then run by name: with other
// values, after a run-time error, after a statement that could not be prepared, and after the
// transaction it was first prepared in rolled back.
TEST_F(PoolTest, PreparedStatementsRunByNameOnEachConnection) {
  pg::PoolSettings settings;
  settings.max_connections = 2;
  settings.guard_nested_acquire = false;  // holds two connections on purpose
  auto pool = make_pool(settings);
  static constexpr pg::Prepared insert{"INSERT INTO p (v) VALUES ($1)"};
  static constexpr pg::Prepared count{"SELECT count(*) AS n FROM p WHERE v LIKE $1"};
  static constexpr pg::Prepared broken{"SELEC v FROM p WHERE v = $1"};
  run([&]() -> asio::awaitable<void> {
    auto conn = PG_REQUIRE(co_await pool.acquire());
    PG_REQUIRE(co_await conn.execute("CREATE TABLE p (v text UNIQUE)"));
    {
      auto tx = PG_REQUIRE(co_await conn.transaction());
      EXPECT_EQ(PG_REQUIRE(co_await tx.execute(insert, "rolled back")), 1u);
      PG_REQUIRE(co_await tx.rollback());
    }
    EXPECT_EQ(PG_REQUIRE(co_await conn.execute(insert, "a")), 1u);
    EXPECT_EQ(PG_REQUIRE(co_await conn.execute(insert, "b")), 1u);
    auto dup = co_await conn.execute(insert, "a");
    EXPECT_TRUE(!dup && dup.error().is_unique_violation());
    for (int i = 0; i < 2; ++i) {
      auto bad = co_await conn.query(broken, "a");
      EXPECT_TRUE(!bad && bad.error().sqlstate() == "42601") << (bad ? "" : bad.error().message());
    }
    auto row = PG_REQUIRE(co_await conn.query_one(count, "%"));
    EXPECT_EQ(PG_REQUIRE(row.get<std::int64_t>("n")), 2);
    // Another connection prepares it for itself.
    auto other = PG_REQUIRE(co_await pool.acquire());
    EXPECT_NE(other.backend_pid(), conn.backend_pid());
    auto again = PG_REQUIRE(co_await other.query_opt(count, "b"));
    EXPECT_EQ(again ? again->get<std::int64_t>("n").value_or(-1) : -1, 1);
  }());
}

TEST_F(PoolTest, WaitersAreServedInArrivalOrder) {
  // One connection, so each waiter's turn ends before the next one's starts and the order
  // of use is the order of the grants.
  pg::PoolSettings settings;
  settings.max_connections = 1;
  auto pool = make_pool(settings);
  run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    std::optional<pg::Conn> held(PG_REQUIRE(co_await pool.acquire()));
    std::mutex mu;
    std::vector<int> order;
    std::atomic<int> pending{0};
    for (int i = 0; i < 5; ++i) {
      spawn_counted(ex, pending, [&, i]() -> asio::awaitable<void> {
        auto conn = co_await pool.acquire();
        EXPECT_TRUE(conn) << (conn ? "" : conn.error().message());
        {
          std::lock_guard lock(mu);
          order.push_back(i);
        }
        co_await sleep_for(10ms);
      });
      // Each waiter is in line before the next one arrives.
      EXPECT_TRUE(co_await wait_until([&] { return pool.stats().waiting == static_cast<std::size_t>(i + 1); }));
    }
    EXPECT_EQ(pool.stats().open, 1u);
    held.reset();
    EXPECT_TRUE(co_await wait_until([&] { return pending.load() == 0; }));
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(pool.stats().open, 1u);
    EXPECT_EQ(pool.stats().waiting, 0u);
  }());
}

TEST_F(PoolTest, WaitersShareSeveralConnections) {
  pg::PoolSettings settings;
  settings.max_connections = 3;
  auto pool = make_pool(settings);
  run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    std::atomic<int> pending{0}, inside{0}, most{0};
    for (int i = 0; i < 12; ++i) {
      spawn_counted(ex, pending, [&]() -> asio::awaitable<void> {
        auto conn = co_await pool.acquire();
        EXPECT_TRUE(conn) << (conn ? "" : conn.error().message());
        const int now = ++inside;
        for (int m = most.load(); now > m && !most.compare_exchange_weak(m, now);) {
        }
        co_await sleep_for(20ms);
        --inside;
      });
    }
    EXPECT_TRUE(co_await wait_until([&] { return pending.load() == 0; }));
    EXPECT_LE(most.load(), 3);
    EXPECT_LE(pool.stats().open, 3u);
  }());
}

// Loopback connections to the test server, passed through until `hold` is set; after that a
// new connection is accepted and left unanswered, so that opening it never completes.
class GatedForwarder {
 public:
  explicit GatedForwarder(asio::any_io_executor ex)
      : acceptor_(ex, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}
  unsigned short port() const { return acceptor_.local_endpoint().port(); }

  bool hold = false;  // both read and written on the test's one thread
  std::size_t held() const { return held_.size(); }

  asio::awaitable<void> serve(asio::ip::tcp::endpoint server) {
    for (;;) {
      auto [ec, client] = co_await acceptor_.async_accept(use_tuple);
      if (ec) co_return;
      if (hold) {
        held_.push_back(std::move(client));
        continue;
      }
      auto inbound = std::make_shared<asio::ip::tcp::socket>(std::move(client));
      auto outbound = std::make_shared<asio::ip::tcp::socket>(acceptor_.get_executor());
      auto [cec] = co_await outbound->async_connect(server, use_tuple);
      if (cec) co_return;
      auto ex = acceptor_.get_executor();
      asio::co_spawn(ex, pipe(inbound, outbound), asio::detached);
      asio::co_spawn(ex, pipe(outbound, inbound), asio::detached);
    }
  }

 private:
  static constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
  static asio::awaitable<void> pipe(std::shared_ptr<asio::ip::tcp::socket> from,
                                    std::shared_ptr<asio::ip::tcp::socket> to) {
    std::array<char, 16384> buf;
    for (;;) {
      auto [ec, n] = co_await from->async_read_some(asio::buffer(buf), use_tuple);
      if (ec) {
        boost::system::error_code ignored;
        to->shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
        co_return;
      }
      auto [wec, written] = co_await asio::async_write(*to, asio::buffer(buf.data(), n), use_tuple);
      if (wec) co_return;
    }
  }

  asio::ip::tcp::acceptor acceptor_;
  std::vector<asio::ip::tcp::socket> held_;
};

TEST_F(PoolTest, AWaiterTakesAConnectionHandedBackWhileANewOneIsStillBeingOpened) {
  // Opening a connection costs the server a process and can take far longer than a statement:
  // a burst must be served by the connections already open, not each request waiting for a
  // connection of its own to be made.
  GatedForwarder gate(ioc.get_executor());
  const auto dbname = conninfo.substr(conninfo.find("dbname=") + 7);
  const asio::ip::tcp::endpoint server(asio::ip::make_address(std::getenv("HV_PG_HOST")),
                                       static_cast<unsigned short>(std::atoi(std::getenv("HV_PG_PORT"))));
  pg::PoolSettings settings;
  settings.max_connections = 2;
  auto created = pg::Pool::create(
      ioc.get_executor(), "host=127.0.0.1 port=" + std::to_string(gate.port()) + " user=postgres dbname=" + dbname,
      settings);
  ASSERT_TRUE(created) << created.error().message();
  auto pool = *created;
  run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, gate.serve(server), asio::detached);
    std::optional<pg::Conn> first(PG_REQUIRE(co_await pool.acquire()));
    const int pid = first->backend_pid();
    gate.hold = true;

    std::atomic<int> pending{0};
    int served_by = 0;
    spawn_counted(ex, pending, [&]() -> asio::awaitable<void> {
      auto conn = co_await pool.acquire();
      EXPECT_TRUE(conn) << (conn ? "" : conn.error().message());
      if (conn) served_by = conn->backend_pid();
    });
    // The waiter caused a second connection to be opened, which stays unanswered.
    EXPECT_TRUE(co_await wait_until([&] { return gate.held() == 1; }));
    first.reset();
    EXPECT_TRUE(co_await wait_until([&] { return pending.load() == 0; }));
    EXPECT_EQ(served_by, pid);
    EXPECT_EQ(pool.stats().waiting, 0u);
  }());
}

TEST_F(PoolTest, AcquireTimesOutWhenEveryConnectionIsLent) {
  pg::PoolSettings settings;
  settings.max_connections = 1;
  settings.guard_nested_acquire = false;  // holds two connections on purpose
  settings.acquire_timeout = 300ms;
  auto pool = make_pool(settings);
  run([&]() -> asio::awaitable<void> {
    {
      // The first connection is opened under the same short time-out.
      auto held = PG_REQUIRE(co_await acquire_patiently(pool));
      const auto started = std::chrono::steady_clock::now();
      auto second = co_await pool.acquire();
      const auto took = elapsed_ms(started);
      EXPECT_FALSE(second);
      if (!second) {
        EXPECT_EQ(second.error().kind(), Error::Kind::pool_timeout);
        EXPECT_EQ(second.error().message(), "timed out after 300 ms waiting for a connection");
      }
      EXPECT_GE(took, 290);
      EXPECT_EQ(pool.stats().waiting, 0u);
    }
    // Once returned, the connection is available again.
    auto conn = PG_REQUIRE(co_await pool.acquire());
    PG_REQUIRE(co_await conn.execute("SELECT 1"));
  }());
}

// A connection whose backend ended while it sat idle in the pool: either the check before
// hand-out finds it (idle longer than check_after_idle), or the first statement of the lease
// finds it dead before going out and runs on a fresh connection. Either way the caller's
// statement runs once and succeeds.
TEST_F(PoolTest, TerminatedIdleBackendNeverFailsTheNextLease) {
  struct Case {
    const char* name;
    std::chrono::milliseconds check_after_idle;
    bool checked_at_hand_out;
  };
  const Case cases[] = {
      {"checked after idleness", 0ms, true},
      {"used a moment ago", std::chrono::milliseconds(3'600'000), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pg::PoolSettings settings;
    settings.max_connections = 1;
    settings.check_after_idle = c.check_after_idle;
    auto pool = make_pool(settings);
    auto admin = make_pool();
    run([&]() -> asio::awaitable<void> {
      int pid = 0;
      {
        auto conn = PG_REQUIRE(co_await pool.acquire());
        PG_REQUIRE(co_await conn.execute("CREATE TABLE IF NOT EXISTS runs (n int)"));
        pid = conn.backend_pid();
      }
      EXPECT_EQ(pool.stats().idle, 1u) << c.name;
      {
        auto killer = PG_REQUIRE(co_await admin.acquire());
        auto r = PG_REQUIRE(co_await killer.query_one("SELECT pg_terminate_backend($1) AS ok", pid));
        EXPECT_TRUE(PG_REQUIRE(r.get<bool>("ok")));
      }
      EXPECT_TRUE(co_await backend_gone(admin, pid)) << c.name;
      auto conn = PG_REQUIRE(co_await pool.acquire());
      EXPECT_EQ(conn.backend_pid() != pid, c.checked_at_hand_out) << c.name;
      PG_REQUIRE(co_await conn.execute("INSERT INTO runs VALUES (1)"));
      EXPECT_NE(conn.backend_pid(), pid) << c.name;
      auto row = PG_REQUIRE(co_await conn.query_one("SELECT count(*) AS n FROM runs"));
      EXPECT_EQ(PG_REQUIRE(row.get<std::int64_t>("n")), 1) << c.name;
      PG_REQUIRE(co_await conn.execute("DROP TABLE runs"));
    }());
  }
}

// A TCP relay in front of the test's PostgreSQL server. silence() makes the connections relayed
// so far go quiet, as behind a network path that was lost: nothing more passes either way, and
// nothing is closed. Connections made after it are relayed as usual.
class Relay {
 public:
  Relay(asio::any_io_executor ex, std::string conninfo) : acceptor_(ex), conninfo_(std::move(conninfo)) {
    acceptor_.open(asio::ip::tcp::v4());
    acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    asio::co_spawn(ex, accept(), asio::detached);
  }
  ~Relay() {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    for (auto& p : pairs_) p->close();
  }
  // The connection string of the server, reached through the relay.
  std::string conninfo() const {
    return conninfo_ + " host=127.0.0.1 port=" + std::to_string(acceptor_.local_endpoint().port());
  }
  void silence() {
    for (auto& p : pairs_) p->quiet = true;
  }

 private:
  struct Pair {
    explicit Pair(const asio::any_io_executor& ex) : client(ex), server(ex) {}
    void close() {
      boost::system::error_code ignored;
      client.close(ignored);
      server.close(ignored);
    }
    asio::ip::tcp::socket client, server;
    bool quiet = false;
  };
  asio::awaitable<void> accept() {
    const auto port = static_cast<unsigned short>(std::stoi(field("port")));
    for (;;) {
      auto pair = std::make_shared<Pair>(acceptor_.get_executor());
      auto [ec] = co_await acceptor_.async_accept(pair->client, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      auto [cec] = co_await pair->server.async_connect({asio::ip::make_address(field("host")), port},
                                                       asio::as_tuple(asio::use_awaitable));
      if (cec) continue;
      pairs_.push_back(pair);
      asio::co_spawn(acceptor_.get_executor(), pump(pair, pair->client, pair->server), asio::detached);
      asio::co_spawn(acceptor_.get_executor(), pump(pair, pair->server, pair->client), asio::detached);
    }
  }
  // Bytes from `from` to `to` until either end closes, or the pair goes quiet (what comes then
  // is swallowed, and both sockets stay open).
  static asio::awaitable<void> pump(std::shared_ptr<Pair> pair, asio::ip::tcp::socket& from,
                                    asio::ip::tcp::socket& to) {
    std::array<char, 8192> buf{};
    for (;;) {
      auto [ec, n] = co_await from.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (ec || pair->quiet) co_return;
      auto [wec, written] = co_await asio::async_write(to, asio::buffer(buf.data(), n), asio::as_tuple(asio::use_awaitable));
      if (wec) co_return;
    }
  }
  std::string field(const std::string& key) const {
    const auto at = conninfo_.find(key + "=");
    const auto start = at + key.size() + 1;
    return conninfo_.substr(start, conninfo_.find(' ', start) - start);
  }
  asio::ip::tcp::acceptor acceptor_;
  std::string conninfo_;
  std::vector<std::shared_ptr<Pair>> pairs_;
};

// An idle connection whose server went silent (no answer, no close) fails its check within the
// check's own bound, and the caller gets a fresh connection within its own wait: the check never
// takes the whole of it.
TEST_F(PoolTest, ASilentIdleConnectionLeavesTheCallerItsWaitForAFreshOne) {
  Relay relay(ioc.get_executor(), conninfo);
  pg::PoolSettings settings;
  settings.max_connections = 2;
  settings.check_after_idle = 0ms;
  settings.check_timeout = 300ms;
  // Far longer than a connect takes on a busy machine, and than the check's bound.
  settings.acquire_timeout = 60s;
  auto p = pg::Pool::create(ioc.get_executor(), relay.conninfo(), settings);
  ASSERT_TRUE(p.has_value()) << p.error().message();
  auto pool = *p;
  run(
      [&]() -> asio::awaitable<void> {
        int pid = 0;
        {
          auto conn = PG_REQUIRE(co_await pool.acquire());
          PG_REQUIRE(co_await conn.execute("SELECT 1"));
          pid = conn.backend_pid();
        }
        EXPECT_EQ(pool.stats().idle, 1u);
        relay.silence();
        auto conn = co_await pool.acquire();
        if (!conn) {
          ADD_FAILURE() << conn.error().message();
          co_return;
        }
        EXPECT_NE(conn->backend_pid(), pid);
        PG_REQUIRE(co_await conn->execute("SELECT 1"));
      }(),
      std::chrono::seconds(120));
}

// The check before hand-out is a round trip that runs nothing on the server: the session's
// last statement stays the one its last caller ran (an empty statement would show instead, and
// cost the server a transaction on every check of an idle daemon).
TEST_F(PoolTest, TheCheckBeforeHandOutRunsNoStatement) {
  pg::PoolSettings settings;
  settings.max_connections = 1;
  settings.check_after_idle = 0ms;
  auto pool = make_pool(settings);
  auto observer = make_pool();
  run([&]() -> asio::awaitable<void> {
    int pid = 0;
    {
      auto conn = PG_REQUIRE(co_await pool.acquire());
      PG_REQUIRE(co_await conn.execute("SELECT 'the last statement'"));
      pid = conn.backend_pid();
    }
    for (int i = 0; i < 3; ++i) {
      auto conn = PG_REQUIRE(co_await pool.acquire());  // checked: idle longer than 0 ms
      EXPECT_EQ(conn.backend_pid(), pid);
    }
    auto watch = PG_REQUIRE(co_await observer.acquire());
    auto row = PG_REQUIRE(co_await watch.query_one("SELECT query FROM pg_stat_activity WHERE pid = $1", pid));
    EXPECT_EQ(PG_REQUIRE(row.get<std::string>("query")), "SELECT 'the last statement'");
  }());
}

TEST_F(PoolTest, BackendTerminatedWhileLentBreaksOnlyThatConnection) {
  pg::PoolSettings settings;
  settings.max_connections = 1;
  auto pool = make_pool(settings);
  auto admin = make_pool();
  run([&]() -> asio::awaitable<void> {
    int pid = 0;
    {
      auto conn = PG_REQUIRE(co_await pool.acquire());
      // Once a statement has run on the lease, its session may hold the caller's state: a
      // connection that breaks after that is not quietly replaced.
      PG_REQUIRE(co_await conn.execute("SELECT 1"));
      pid = conn.backend_pid();
      {
        auto killer = PG_REQUIRE(co_await admin.acquire());
        PG_REQUIRE(co_await killer.execute("SELECT pg_terminate_backend($1)", pid));
      }
      EXPECT_TRUE(co_await backend_gone(admin, pid));
      auto r = co_await conn.query("SELECT 1");
      EXPECT_FALSE(r);
      EXPECT_TRUE(conn.is_broken());
      // Later calls on the lease fail the same way, without touching the socket.
      auto again = co_await conn.query("SELECT 1");
      EXPECT_TRUE(!again && again.error().kind() == Error::Kind::usage);
    }
    EXPECT_EQ(pool.stats().open, 0u);
    auto fresh = PG_REQUIRE(co_await pool.acquire());
    EXPECT_NE(fresh.backend_pid(), pid);
  }());
}

TEST_F(PoolTest, TransactionsCommitAndRollBack) {
  auto pool = make_pool();
  run([&]() -> asio::awaitable<void> {
    auto conn = PG_REQUIRE(co_await pool.acquire());
    PG_REQUIRE(co_await conn.execute("CREATE TABLE t (v text UNIQUE)"));
    {
      auto tx = PG_REQUIRE(co_await conn.transaction());
      PG_REQUIRE(co_await tx.execute("INSERT INTO t VALUES ($1)", "committed"));
      PG_REQUIRE(co_await tx.commit());
      EXPECT_FALSE(tx.active());
      auto late = co_await tx.execute("INSERT INTO t VALUES ('late')");
      EXPECT_TRUE(!late && late.error().kind() == Error::Kind::usage);
    }
    {
      auto tx = PG_REQUIRE(co_await conn.transaction());
      PG_REQUIRE(co_await tx.execute("INSERT INTO t VALUES ($1)", "rolled back"));
      PG_REQUIRE(co_await tx.rollback());
    }
    {
      // A failed statement spoils the transaction: COMMIT reports the rollback.
      auto tx = PG_REQUIRE(co_await conn.transaction());
      PG_REQUIRE(co_await tx.execute("INSERT INTO t VALUES ('spoiled')"));
      auto dup = co_await tx.execute("INSERT INTO t VALUES ('committed')");
      EXPECT_TRUE(!dup && dup.error().is_unique_violation());
      auto c = co_await tx.commit();
      EXPECT_TRUE(!c && c.error().kind() == Error::Kind::rolled_back);
    }
    {
      auto tx = PG_REQUIRE(co_await conn.transaction());
      auto nested = co_await conn.transaction();
      EXPECT_TRUE(!nested && nested.error().kind() == Error::Kind::usage);
      PG_REQUIRE(co_await tx.rollback());
    }
    auto rows = PG_REQUIRE(co_await conn.query("SELECT v FROM t ORDER BY v"));
    EXPECT_EQ(rows.size(), 1u);
    if (rows.size() == 1) EXPECT_EQ(PG_REQUIRE(rows[0].get<std::string>("v")), "committed");
  }());
}

TEST_F(PoolTest, DroppedTransactionRollsBackBeforeTheNextStatement) {
  auto pool = make_pool();
  run([&]() -> asio::awaitable<void> {
    auto conn = PG_REQUIRE(co_await pool.acquire());
    PG_REQUIRE(co_await conn.execute("CREATE TABLE t (v text)"));
    {
      auto tx = PG_REQUIRE(co_await conn.transaction());
      PG_REQUIRE(co_await tx.execute("INSERT INTO t VALUES ('dropped')"));
    }  // no commit
    // The same lease goes on outside any transaction.
    auto row = PG_REQUIRE(co_await conn.query_one("SELECT count(*) AS n, txid_current_if_assigned() IS NULL AS own FROM t"));
    EXPECT_EQ(PG_REQUIRE(row.get<std::int64_t>("n")), 0);
    EXPECT_TRUE(PG_REQUIRE(row.get<bool>("own")));  // not inside an older transaction
    // A new transaction after a dropped one starts clean.
    {
      auto tx = PG_REQUIRE(co_await conn.transaction());
      PG_REQUIRE(co_await tx.execute("INSERT INTO t VALUES ('first')"));
    }
    auto tx = PG_REQUIRE(co_await conn.transaction());
    PG_REQUIRE(co_await tx.execute("INSERT INTO t VALUES ('second')"));
    PG_REQUIRE(co_await tx.commit());
    auto all = PG_REQUIRE(co_await conn.query("SELECT v FROM t"));
    EXPECT_EQ(all.size(), 1u);
  }());
}

TEST_F(PoolTest, DroppedTransactionOnAReleasedConnectionIsRolledBackAndTheLocksFreed) {
  pg::PoolSettings settings;
  settings.max_connections = 2;
  settings.guard_nested_acquire = false;  // holds two connections on purpose
  auto pool = make_pool(settings);
  run([&]() -> asio::awaitable<void> {
    {
      auto conn = PG_REQUIRE(co_await pool.acquire());
      PG_REQUIRE(co_await conn.execute("CREATE TABLE t (v text)"));
    }
    int pid = 0;
    {
      auto conn = PG_REQUIRE(co_await pool.acquire());
      pid = conn.backend_pid();
      auto tx = PG_REQUIRE(co_await conn.transaction());
      PG_REQUIRE(co_await tx.execute("INSERT INTO t VALUES ('dropped')"));
      PG_REQUIRE(co_await tx.execute("LOCK TABLE t IN ACCESS EXCLUSIVE MODE"));
      // tx and conn go out of scope together, in the middle of the transaction
    }
    {
      // Another connection can read the table soon: the lock is gone.
      pg::Conn a = PG_REQUIRE(co_await pool.acquire());
      pg::Conn b = PG_REQUIRE(co_await pool.acquire());
      pg::Conn& other = a.backend_pid() == pid ? b : a;
      pg::Conn& same = a.backend_pid() == pid ? a : b;
      EXPECT_EQ(same.backend_pid(), pid);  // rolled back and lent again, not closed
      PG_REQUIRE(co_await other.execute("SET lock_timeout = '2s'"));
      auto row = PG_REQUIRE(co_await other.query_one("SELECT count(*) AS n FROM t"));
      EXPECT_EQ(PG_REQUIRE(row.get<std::int64_t>("n")), 0);
      auto state = PG_REQUIRE(co_await same.query_one("SELECT txid_current_if_assigned() IS NULL AS own"));
      EXPECT_TRUE(PG_REQUIRE(state.get<bool>("own")));
    }
  }());
}

TEST_F(PoolTest, StatementPastItsDeadlineClosesTheConnection) {
  pg::PoolSettings settings;
  settings.max_connections = 1;
  settings.query_timeout = 300ms;
  auto pool = make_pool(settings);
  auto observer = make_pool();
  run([&]() -> asio::awaitable<void> {
    int pid = 0;
    {
      auto conn = PG_REQUIRE(co_await pool.acquire());
      pid = conn.backend_pid();
      EXPECT_EQ(conn.timeout(), 300ms);
      const auto started = std::chrono::steady_clock::now();
      auto r = co_await conn.query("SELECT pg_sleep(30)");
      const auto took = elapsed_ms(started);
      EXPECT_TRUE(!r && r.error().kind() == Error::Kind::timeout);
      // The text names the time the statement was given (its budget left when it was sent).
      if (!r) EXPECT_TRUE(r.error().message().starts_with("statement timed out after ")) << r.error().message();
      EXPECT_GE(took, 290);
      EXPECT_TRUE(conn.is_broken());
    }
    EXPECT_EQ(pool.stats().open, 0u);
    // The server stops the statement and the backend goes away.
    EXPECT_TRUE(co_await backend_gone(observer, pid));
    auto conn = PG_REQUIRE(co_await pool.acquire());
    EXPECT_NE(conn.backend_pid(), pid);
    // set_timeout lifts the deadline for this lease.
    conn.set_timeout(5s);
    PG_REQUIRE(co_await conn.execute("SELECT pg_sleep(0.5)"));
  }());
}

TEST_F(PoolTest, CancelledStatementClosesTheConnection) {
  using namespace boost::asio::experimental::awaitable_operators;
  pg::PoolSettings settings;
  settings.max_connections = 1;
  auto pool = make_pool(settings);
  run([&]() -> asio::awaitable<void> {
    int pid = 0;
    {
      auto conn = PG_REQUIRE(co_await pool.acquire());
      pid = conn.backend_pid();
      asio::steady_timer timer(co_await asio::this_coro::executor);
      timer.expires_after(200ms);
      auto r = co_await (conn.query("SELECT pg_sleep(30)") || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
      EXPECT_EQ(r.index(), 1u);
      EXPECT_TRUE(conn.is_broken());
    }
    auto conn = PG_REQUIRE(co_await pool.acquire());
    EXPECT_NE(conn.backend_pid(), pid);
  }());
}

TEST_F(PoolTest, OverlappingStatementsOnOneConnectionAreRefused) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto pool = make_pool();
  run([&]() -> asio::awaitable<void> {
    auto conn = PG_REQUIRE(co_await pool.acquire());
    auto [slow, second] = co_await (conn.query("SELECT pg_sleep(0.3)") && conn.query("SELECT 1"));
    EXPECT_TRUE(slow.has_value());
    EXPECT_TRUE(!second && second.error().message() == "the connection is in use by another statement");
    EXPECT_FALSE(conn.is_broken());
    PG_REQUIRE(co_await conn.execute("SELECT 1"));
  }());
}

TEST_F(PoolTest, CancelledAcquireLeavesTheLine) {
  using namespace boost::asio::experimental::awaitable_operators;
  pg::PoolSettings settings;
  settings.max_connections = 1;
  auto pool = make_pool(settings);
  run([&]() -> asio::awaitable<void> {
    {
      auto held = PG_REQUIRE(co_await pool.acquire());
      asio::steady_timer timer(co_await asio::this_coro::executor);
      timer.expires_after(100ms);
      auto r = co_await (pool.acquire() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
      EXPECT_EQ(r.index(), 1u);
      EXPECT_EQ(pool.stats().waiting, 0u);
    }
    auto conn = PG_REQUIRE(co_await pool.acquire());
    PG_REQUIRE(co_await conn.execute("SELECT 1"));
  }());
}

TEST_F(PoolTest, IdleAndOldConnectionsAreClosed) {
  pg::PoolSettings settings;
  settings.idle_timeout = 200ms;
  auto idle_pool = make_pool(settings);
  settings.idle_timeout = 0ms;
  settings.max_lifetime = 300ms;
  auto old_pool = make_pool(settings);
  run([&]() -> asio::awaitable<void> {
    int pid = 0;
    {
      auto conn = PG_REQUIRE(co_await idle_pool.acquire());
      pid = conn.backend_pid();
    }
    EXPECT_EQ(idle_pool.stats().idle, 1u);
    // Closed by the pool while nobody asks for it.
    EXPECT_TRUE(co_await wait_until([&] { return idle_pool.stats().open == 0; }));
    auto fresh = PG_REQUIRE(co_await idle_pool.acquire());
    EXPECT_NE(fresh.backend_pid(), pid);

    {
      auto conn = PG_REQUIRE(co_await old_pool.acquire());
      co_await sleep_for(400ms);
      PG_REQUIRE(co_await conn.execute("SELECT 1"));  // still usable while lent
    }
    EXPECT_EQ(old_pool.stats().open, 0u);  // past its life: closed on return
  }());
}

TEST_F(PoolTest, ListeningConnectionIsNotLentAgain) {
  pg::PoolSettings settings;
  settings.max_connections = 1;
  auto pool = make_pool(settings);
  run([&]() -> asio::awaitable<void> {
    int pid = 0;
    {
      auto conn = PG_REQUIRE(co_await pool.acquire());
      pid = conn.backend_pid();
      PG_REQUIRE(co_await conn.listen("some channel"));
      PG_REQUIRE(co_await conn.execute("NOTIFY \"some channel\", 'hello'"));
      auto n = PG_REQUIRE(co_await conn.wait_notification(60s));
      EXPECT_EQ(n.channel, "some channel");
      EXPECT_EQ(n.payload, "hello");
      EXPECT_EQ(n.backend_pid, pid);
      // Waiting in vain is a timeout that leaves the connection usable.
      auto none = co_await conn.wait_notification(100ms);
      EXPECT_TRUE(!none && none.error().kind() == Error::Kind::timeout);
      EXPECT_FALSE(conn.is_broken());
      PG_REQUIRE(co_await conn.execute("SELECT 1"));
    }
    auto conn = PG_REQUIRE(co_await pool.acquire());
    EXPECT_NE(conn.backend_pid(), pid);
  }());
}

TEST_F(PoolTest, NoticesGoToTheLogNotToStderr) {
  auto pool = make_pool();
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  run([&]() -> asio::awaitable<void> {
    auto conn = PG_REQUIRE(co_await pool.acquire());
    PG_REQUIRE(co_await conn.execute("DO $$ BEGIN RAISE WARNING 'careful: %', 42; END $$"));
  }());
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find(R"("level":"WARN")"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("notice":"careful: 42")"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("target":"halvenord::pg")"), std::string::npos) << out;
  EXPECT_EQ(err.find("careful"), std::string::npos) << err;
}

TEST_F(PoolTest, SlowAcquisitionIsLoggedAsWarning) {
  pg::PoolSettings settings;
  settings.max_connections = 1;
  settings.guard_nested_acquire = false;  // holds two connections on purpose
  settings.slow_acquire_threshold = 250ms;
  auto pool = make_pool(settings);
  // The connection is opened first (that may be slow on a busy machine), outside the capture.
  run([&]() -> asio::awaitable<void> { PG_REQUIRE(co_await pool.acquire()); }());
  testing::internal::CaptureStdout();
  run([&]() -> asio::awaitable<void> {
    auto held = std::make_shared<pg::Conn>(PG_REQUIRE(co_await pool.acquire()));  // idle one: quick
    asio::co_spawn(
        co_await asio::this_coro::executor,
        [held, &pool]() mutable -> asio::awaitable<void> {
          // The hold lasts 600 ms from the moment the acquisition is seen waiting.
          while (pool.stats().waiting == 0) co_await sleep_for(1ms);
          co_await sleep_for(600ms);
          *held = pg::Conn();
        },
        asio::detached);
    held.reset();
    auto slow = PG_REQUIRE(co_await pool.acquire());
  }());
  const std::string out = testing::internal::GetCapturedStdout();
  // The wait is logged, and only an acquisition that took longer than the threshold (the quick
  // one too, should a busy machine have made it slow).
  std::vector<std::int64_t> logged;
  std::istringstream lines(out);
  const std::regex elapsed(R"re("elapsed_ms":([0-9]+))re");
  for (std::string line; std::getline(lines, line);) {
    if (line.find("slow connection acquisition") == std::string::npos) continue;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(line, m, elapsed)) << line;
    logged.push_back(std::stoll(m[1].str()));
    EXPECT_NE(line.find(R"("level":"WARN")"), std::string::npos) << line;
    EXPECT_NE(line.find(R"("threshold_ms":250)"), std::string::npos) << line;
  }
  EXPECT_LE(logged.size(), 2u) << out;
  EXPECT_TRUE(std::ranges::any_of(logged, [](std::int64_t ms) { return ms >= 600; })) << out;
  EXPECT_TRUE(std::ranges::all_of(logged, [](std::int64_t ms) { return ms > 250; })) << out;
}

TEST_F(PoolTest, ManyConcurrentUsersOnFourThreads) {
  pg::PoolSettings settings;
  settings.max_connections = 6;
  auto pool = make_pool(settings);
  {
    auto setup = run([&]() -> asio::awaitable<bool> {
      auto conn = co_await pool.acquire();
      if (!conn) co_return false;
      auto r = co_await conn->execute("CREATE TABLE counter (id int PRIMARY KEY, n int8 NOT NULL)");
      if (r) r = co_await conn->execute("INSERT INTO counter VALUES (1, 0)");
      co_return r.has_value();
    }());
    ASSERT_TRUE(setup);
  }
  constexpr int tasks = 32, rounds = 16;
  std::atomic<int> committed{0};
  std::mutex mu;
  std::vector<std::string> failures;
  auto fail = [&](std::string what) {
    std::lock_guard lock(mu);
    failures.push_back(std::move(what));
  };
  auto result = run(
      [&]() -> asio::awaitable<int> {
        auto ex = co_await asio::this_coro::executor;
        std::atomic<int> pending{0};
        for (int t = 0; t < tasks; ++t) {
          spawn_counted(ex, pending, [&, t]() -> asio::awaitable<void> {
            std::mt19937 rng(static_cast<unsigned>(t));
            for (int i = 0; i < rounds; ++i) {
              auto conn = co_await pool.acquire();
              if (!conn) {
                fail("acquire: " + conn.error().message());
                continue;
              }
              switch (rng() % 8) {
                case 0: {
                  auto row = co_await conn->query_one("SELECT $1::int8 + $2 AS s", std::int64_t{t}, i);
                  if (!row) fail("select: " + row.error().message());
                  else if (row->get<std::int64_t>("s").value_or(-1) != t + i) fail("select: wrong sum");
                  break;
                }
                case 1: {
                  auto tx = co_await conn->transaction();
                  if (!tx) {
                    fail("begin: " + tx.error().message());
                    break;
                  }
                  auto r = co_await tx->execute("UPDATE counter SET n = n + 1 WHERE id = 1");
                  if (!r) {
                    fail("update: " + r.error().message());
                    break;
                  }
                  auto c = co_await tx->commit();
                  if (c) ++committed;
                  else fail("commit: " + c.error().message());
                  break;
                }
                case 2: {
                  // Dropped without commit: must not count.
                  auto tx = co_await conn->transaction();
                  if (!tx) {
                    fail("begin (dropped): " + tx.error().message());
                    break;
                  }
                  auto r = co_await tx->execute("UPDATE counter SET n = n + 1000000 WHERE id = 1");
                  if (!r) fail("update (dropped): " + r.error().message());
                  break;
                }
                case 3: {
                  // A statement that misses its deadline: the connection is closed. (On an
                  // overloaded machine the answer may come before the timer: that is fine.)
                  conn->set_timeout(1ms);
                  auto r = co_await conn->execute("SELECT pg_sleep(0.2)");
                  if (!r && r.error().kind() != Error::Kind::timeout) fail("sleep: " + r.error().message());
                  break;
                }
                default: {
                  auto rows = co_await conn->query("SELECT g FROM generate_series(1, $1) g", 100 + t);
                  if (!rows) fail("series: " + rows.error().message());
                  else if (rows->size() != static_cast<std::size_t>(100 + t)) fail("series: wrong size");
                  break;
                }
              }
            }
          });
        }
        while (pending.load() > 0) co_await sleep_for(10ms);
        auto conn = co_await pool.acquire();
        if (!conn) co_return -1;
        auto row = co_await conn->query_one("SELECT n FROM counter WHERE id = 1");
        co_return row ? static_cast<int>(row->get<std::int64_t>("n").value_or(-1)) : -1;
      }(),
      std::chrono::seconds(120), 4);
  EXPECT_TRUE(failures.empty()) << failures.size() << " failures, first: " << failures.front();
  EXPECT_GT(committed.load(), 0);
  EXPECT_EQ(result, committed.load());
  EXPECT_LE(pool.stats().open, 6u);
  EXPECT_EQ(pool.stats().waiting, 0u);
}

// A connection of `pool` held by a task on `ex` from construction until open(), which lets it
// go (posted to the holder's executor: it runs once the holder waits at its gate) and tells
// whether the holder got its connection.
class HeldUntilOpened {
 public:
  HeldUntilOpened(pg::Pool& pool, asio::any_io_executor ex) : gate_(ex, asio::steady_timer::time_point::max()) {
    std::promise<void> holding;
    const auto hold = [&]() -> asio::awaitable<bool> {
      auto conn = co_await pool.acquire();
      holding.set_value();
      co_await gate_.async_wait(asio::as_tuple(asio::use_awaitable));
      co_return static_cast<bool>(conn);
    };
    held_ = asio::co_spawn(ex, hold(), asio::use_future);
    holding.get_future().wait();
  }

  bool open() {
    asio::post(gate_.get_executor(), [this] { gate_.cancel(); });
    return held_.get();
  }

 private:
  asio::steady_timer gate_;
  std::future<bool> held_;
};

// Waits (yielding, at most 30 s) until the pool's count of waiters is other than `waiting`.
void wait_for_line_to_change(const pg::Pool& pool, std::size_t waiting) {
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (pool.stats().waiting == waiting && std::chrono::steady_clock::now() < until) std::this_thread::yield();
}

// With one io_context per thread, a connection goes to whichever thread borrows it: a waiter
// on one thread is woken by a connection given back on another, and there its statements,
// their deadline included, run as well as on the thread that opened it. Borrowers run on
// strands of the contexts, or straight on the contexts (as the HTTP server's connections do:
// each context has one thread).
TEST_F(PoolTest, AConnectionServesBorrowersOnEveryIoThread) {
  for (const bool strands : {true, false}) {
    SCOPED_TRACE(strands ? "on strands" : "on the contexts");
    hv::IoThreads io(2);
    std::thread runner([&] { io.run(); });
    {
      pg::PoolSettings settings;
      settings.max_connections = 1;
      auto made = pg::Pool::create(io.executor(0), conninfo, settings);
      ASSERT_TRUE(made);
      pg::Pool pool = *made;
      const auto on = [&](std::size_t thread, auto task) {
        const auto ex = strands ? asio::any_io_executor(asio::make_strand(io.executor(thread))) : io.executor(thread);
        return asio::co_spawn(ex, std::move(task), asio::use_future);
      };
      const auto backend = [&]() -> asio::awaitable<int> {
        auto conn = co_await pool.acquire();
        if (!conn) co_return -1;
        auto row = co_await conn->query_one("SELECT pg_backend_pid() AS pid");
        co_return row ? row->get<int>("pid").value_or(-1) : -1;
      };
      const int first = on(0, backend()).get();
      ASSERT_GT(first, 0);
      EXPECT_EQ(on(1, backend()).get(), first);

      // Held on thread 0 while thread 1 waits; given back, it reaches the waiter. The holder
      // waits on a gate the test opens once the waiter stands in line.
      const auto wait_then_sleep = [&]() -> asio::awaitable<std::pair<int, Error::Kind>> {
        auto conn = co_await pool.acquire();
        if (!conn) co_return std::pair{-1, conn.error().kind()};
        auto row = co_await conn->query_one("SELECT pg_backend_pid() AS pid");
        conn->set_timeout(100ms);
        auto slept = co_await conn->execute("SELECT pg_sleep(30)");
        co_return std::pair{row ? row->get<int>("pid").value_or(-1) : -1,
                            slept ? Error::Kind::usage : slept.error().kind()};
      };
      HeldUntilOpened held(pool, asio::make_strand(io.executor(0)));
      auto waiter = on(1, wait_then_sleep());
      wait_for_line_to_change(pool, 0);
      EXPECT_EQ(pool.stats().waiting, 1u);
      EXPECT_TRUE(held.open());
      const auto [pid, slept] = waiter.get();
      EXPECT_EQ(pid, first);
      EXPECT_EQ(slept, Error::Kind::timeout);
      // The connection that missed its deadline was closed; a fresh one serves thread 0.
      const int fresh = on(0, backend()).get();
      EXPECT_GT(fresh, 0);
      EXPECT_NE(fresh, first);
    }
    io.stop();
    runner.join();
  }
}

// A connection handed back on one thread goes to a waiter on that thread before an earlier
// waiter on another, which would need the connection moved to its thread; but the first in
// line is passed over at most as many times as the pool has connections.
TEST_F(PoolTest, AConnectionHandedBackGoesToAWaiterOnItsOwnThreadFirstForABoundedNumberOfTurns) {
  hv::IoThreads io(2);
  std::thread runner([&] { io.run(); });
  {
    pg::PoolSettings settings;
    settings.max_connections = 1;
    auto made = pg::Pool::create(io.executor(0), conninfo, settings);
    ASSERT_TRUE(made);
    pg::Pool pool = *made;
    std::mutex mu;
    std::vector<std::string> order;

    HeldUntilOpened held(pool, io.executor(0));

    const auto take = [&](std::string name) -> asio::awaitable<bool> {
      auto conn = co_await pool.acquire();
      {
        std::lock_guard lock(mu);
        order.push_back(std::move(name));
      }
      co_return static_cast<bool>(conn);
    };
    std::vector<std::future<bool>> takers;
    // Each waiter stands in line before the next one comes.
    for (const auto& [thread, name] : std::vector<std::pair<std::size_t, std::string>>{
             {1, "first, on thread 1"}, {0, "second, on thread 0"}, {0, "third, on thread 0"}}) {
      const auto before = pool.stats().waiting;
      takers.push_back(asio::co_spawn(io.executor(thread), take(name), asio::use_future));
      wait_for_line_to_change(pool, before);
      ASSERT_EQ(pool.stats().waiting, before + 1);
    }
    EXPECT_TRUE(held.open());
    for (auto& t : takers) EXPECT_TRUE(t.get());
    // Handed back on thread 0: the second (same thread) before the first; handed back on
    // thread 0 again: the first, passed over once already; then the third.
    EXPECT_EQ(order, (std::vector<std::string>{"second, on thread 0", "first, on thread 1", "third, on thread 0"}));
  }
  io.stop();
  runner.join();
}

}  // namespace
}  // namespace pgtest
