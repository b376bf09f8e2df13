/*
 * Checks the hash-chained audit log against a real PostgreSQL database, by writing rows with
 * audit::record and reading them back with verify_chain, so the writer's hashing and the
 * verifier's must agree. The fixture gives each test a fresh database and an io_context, and run
 * drives one coroutine at a time on it to its result. The tests cover an intact chain, forty
 * writers at once, rows changed behind the log's back with plain SQL, and a write refused for lack
 * of privilege.
 */
#include "daemon/audit.hpp"

#include "common/json.hpp"
#include "recover/verify.hpp"
#include "support/run_co.hpp"
#include "support/services.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/uuid/random_generator.hpp>
#include <gtest/gtest.h>

#include <atomic>

namespace asio = boost::asio;
using halvenord::audit::Entry;

namespace {

class AuditLog : public ::testing::Test {
 protected:
  void SetUp() override { conninfo_ = hv::test::fresh_database(); }

  // Turns a failed open into an exception, so a caller gets either a usable pool or no return
  // value at all. The coroutine takes the connection string by value and so owns it while it is
  // suspended.
  pg::Pool open_pool(std::string conninfo) {
    return hv::test::run_co(ioc_, [](asio::io_context& ioc, std::string ci) -> asio::awaitable<pg::Pool> {
      auto p = co_await pg::Pool::open(ioc, ci);
      if (!p) throw std::runtime_error(pg::to_string(p.error()));
      co_return std::move(*p);
    }(ioc_, std::move(conninfo)));
  }

  template <class T>
  T run(asio::awaitable<T> aw) {
    return hv::test::run_co(ioc_, std::move(aw));
  }

  // A fixture member, so it outlives the pools that the tests hold as locals.
  asio::io_context ioc_;
  std::string conninfo_;
};

// Takes its arguments by value because an awaitable may start after the caller's expression has
// ended: in the concurrent test the details object is a temporary of a loop iteration that is over
// before the context runs.
asio::awaitable<hv::Result<void, halvenord::DaemonError>> record_one(pg::Pool pool, std::string action,
                                                                     boost::json::value details) {
  Entry e;
  e.action = std::move(action);
  e.details = std::move(details);
  co_return co_await halvenord::audit::record(pool, hv::system_clock(), std::move(e));
}

// Runs one statement on a pooled connection and returns its row count. A failed acquire and a
// failed statement both throw, so setup SQL cannot fail unnoticed.
asio::awaitable<std::int64_t> exec(pg::Pool pool, std::string sql) {
  auto c = co_await pool.acquire();
  if (!c) throw std::runtime_error(pg::to_string(c.error()));
  auto n = co_await c->execute(sql);
  if (!n) throw std::runtime_error(pg::to_string(n.error()));
  co_return static_cast<std::int64_t>(*n);
}

}  // namespace

TEST_F(AuditLog, FirstRowChainsFromZeroAndVerifies) {
  auto pool = open_pool(conninfo_);
  // The keys are unsorted at both levels, so the row verifies only if the hash taken at writing
  // matches the one recomputed from the stored details, whatever order the keys come back in.
  auto details = hv::json::parse(R"({"b":1,"a":{"d":2,"c":3}})").value();
  ASSERT_TRUE(run(record_one(pool, "site.create_requested", details)));
  ASSERT_TRUE(run(record_one(pool, "site.deleted", boost::json::object{})));

  auto outcome = run(recover::verify::verify_chain(pool));
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  EXPECT_TRUE(outcome->verified);
  EXPECT_EQ(outcome->rows_verified, 2u);
  ASSERT_TRUE(outcome->head_id);

  auto first = run([](pg::Pool p) -> asio::awaitable<pg::Bytes> {
    auto c = co_await p.acquire();
    auto row = co_await c->query_one("SELECT prev_hash FROM audit_log ORDER BY id LIMIT 1");
    co_return row->get<pg::Bytes>("prev_hash").value();
  }(pool));
  // The first row has no predecessor, and 32 zero bytes take the place of its hash.
  EXPECT_EQ(first, pg::Bytes(32, 0));
}

TEST_F(AuditLog, ConcurrentWritersBuildOneValidChain) {
  auto pool = open_pool(conninfo_);
  constexpr int writers = 40;
  std::atomic<int> ok{0};
  for (int i = 0; i < writers; ++i) {
    // A strand for each writer keeps that writer's own steps in sequence, while different writers
    // still run in parallel on the four threads.
    asio::co_spawn(asio::make_strand(ioc_),
                   record_one(pool, "test.concurrent", boost::json::object{{"i", i}}),
                   [&](std::exception_ptr e, hv::Result<void, halvenord::DaemonError> r) {
                     // Counts only writes that neither threw nor returned an error. Handlers run
                     // on several threads, hence the atomic.
                     if (!e && r) ++ok;
                   });
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back([&] { ioc_.run_for(std::chrono::seconds(60)); });
  while (ok.load() < writers && !ioc_.stopped()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ioc_.stop();
  for (auto& t : threads) t.join();
  // A stopped context runs nothing more until it is restarted, and verify_chain below needs it.
  // The restart must come after the joins, since it may not overlap a thread still inside run_for.
  ioc_.restart();
  ASSERT_EQ(ok.load(), writers);

  auto outcome = run(recover::verify::verify_chain(pool));
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(outcome->verified) << outcome->broken_reason.value_or("");
  // Forty verified rows mean one row for each writer, with no two chained to the same predecessor.
  EXPECT_EQ(outcome->rows_verified, static_cast<std::uint64_t>(writers));
}

TEST_F(AuditLog, TamperingIsFoundAtTheRowItHappened) {
  // An edited second row no longer matches its own row_hash, so it is reported itself (offset 1).
  // A deleted second row leaves no trace of its own: the third row's prev_hash fails to match the
  // first row's hash, so the third is reported (offset 2).
  struct Case {
    const char* name;
    const char* sql;  // applied to the second of three rows
    const char* reason_prefix;
    int broken_offset;  // which row is reported: 1 = the second, 2 = the third
  };
  const Case cases[] = {
      {"action", "UPDATE audit_log SET action = 'x' WHERE id = (SELECT min(id) + 1 FROM audit_log)", "row_hash mismatch at row ", 1},
      {"details", "UPDATE audit_log SET details = '{\"n\":2}' WHERE id = (SELECT min(id) + 1 FROM audit_log)", "row_hash mismatch at row ", 1},
      {"target", "UPDATE audit_log SET target_id = 'other' WHERE id = (SELECT min(id) + 1 FROM audit_log)", "row_hash mismatch at row ", 1},
      {"time", "UPDATE audit_log SET created_at = created_at + interval '1 microsecond' WHERE id = (SELECT min(id) + 1 FROM audit_log)", "row_hash mismatch at row ", 1},
      {"deleted", "DELETE FROM audit_log WHERE id = (SELECT min(id) + 1 FROM audit_log)", "prev_hash mismatch at row ", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs its own database, because the tampering leaves the chain broken for good.
    auto pool = open_pool(hv::test::fresh_database());
    for (int i = 0; i < 3; ++i) {
      Entry e;
      e.action = "test.row";
      e.target_kind = "thing";
      e.target_id = std::to_string(i);
      e.details = boost::json::object{{"n", i}};
      ASSERT_TRUE(run(halvenord::audit::record(pool, hv::system_clock(), std::move(e))));
    }
    const auto first_id = run([](pg::Pool p) -> asio::awaitable<std::int64_t> {
      auto c = co_await p.acquire();
      auto row = co_await c->query_one("SELECT min(id) AS id FROM audit_log");
      co_return row->get<std::int64_t>("id").value();
    }(pool));
    // The row count is ignored here: a statement that matched no row would leave the chain whole
    // and fail the verified check below.
    run(exec(pool, c.sql));
    auto outcome = run(recover::verify::verify_chain(pool));
    ASSERT_TRUE(outcome);
    EXPECT_FALSE(outcome->verified);
    EXPECT_EQ(outcome->rows_verified, 1u);
    // The head is the last row that verified, here the first row in each case, even when the
    // reported break is two ids further on.
    EXPECT_EQ(outcome->head_id, first_id);
    EXPECT_EQ(outcome->broken_at_id, first_id + c.broken_offset);
    ASSERT_TRUE(outcome->broken_reason);
    EXPECT_TRUE(outcome->broken_reason->starts_with(c.reason_prefix)) << *outcome->broken_reason;
  }
}

TEST_F(AuditLog, FailedLockLeavesNoRowAndSaysWhere) {
  auto admin = open_pool(conninfo_);
  // A role that may insert but not lock the table in EXCLUSIVE mode.
  run(exec(admin, "DO $$ BEGIN IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = 'audit_reader') THEN "
                  "CREATE ROLE audit_reader LOGIN; END IF; END $$"));
  // The server asks for a password over TCP.
  run(exec(admin, "ALTER ROLE audit_reader PASSWORD 'audit_reader'"));
  run(exec(admin, "GRANT SELECT, INSERT ON audit_log TO audit_reader"));
  // An insert that draws its id from the sequence needs this too. With it granted, the table lock
  // is the step left to be refused.
  run(exec(admin, "GRANT USAGE ON SEQUENCE audit_log_id_seq TO audit_reader"));
  std::string limited = conninfo_;
  // The count 13 is the length of "user=postgres". If the string lacks that text, find returns
  // npos and replace throws.
  limited.replace(limited.find("user=postgres"), 13, "user=audit_reader password=audit_reader");
  auto pool = open_pool(limited);
  auto r = run(record_one(pool, "test.denied", boost::json::object{}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, halvenord::DaemonError::Kind::Db);
  EXPECT_TRUE(r.error().message.starts_with("lock audit_log: permission denied")) << r.error().message;
  // Counted through the admin pool; zero rows returned means the refused write left nothing
  // behind.
  EXPECT_EQ(run(exec(admin, "SELECT 1 FROM audit_log")), 0);
}
