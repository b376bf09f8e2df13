// The workers' share between accounts: one account's backlog of jobs, however long, does not
// hold back another account's job.
#include "jobs_fixture.hpp"

#include "support/services.hpp"

#include <fmt/format.h>

#include <iostream>

namespace jobstest {
namespace {

namespace queue = jobs::queue;
namespace worker_pool = jobs::worker_pool;

std::string text(const Uuid& id) { return halvenord::ids::to_string(id); }

class ClaimShareTest : public JobsTest {
 protected:
  void sql(const std::string& statement) { ASSERT_EQ(hv::test::exec_sql(conninfo, statement), "") << statement; }
  std::string value(const std::string& query) { return hv::test::query_text(conninfo, query); }

  // An account with one site; the site's id.
  Uuid account_site(Uuid account) {
    const Uuid site = new_id();
    sql(fmt::format("INSERT INTO hosting_accounts (id, os_username, os_uid, home_dir) VALUES ('{}', 'u{}', {}, '/home/u')",
                    text(account), text(account).substr(0, 8), 20000 + (account.data[0] << 8 | account.data[1])));
    sql(fmt::format("INSERT INTO sites (id, account_id, slug, app_type, document_root, status) VALUES "
                    "('{}', '{}', 's', 'php', '/home/u/s', 'active')",
                    text(site), text(account)));
    return site;
  }

  // `count` due jobs of the test kind whose payload is `member`: `id`, queued before anything
  // queued after (the oldest first).
  static std::string backlog_sql(int count, const std::string& member, const Uuid& id) {
    return fmt::format("INSERT INTO jobs (id, correlation_id, kind, payload, status, scheduled_for) SELECT "
                    "gen_random_uuid(), gen_random_uuid(), 'account_apply_limits', "
                    "jsonb_build_object('name', 'a' || i, '{}', '{}'), 'pending', now() - interval '1 hour' + "
                    "make_interval(secs => i) FROM generate_series(1, {}) i",
                    member, text(id), count);
  }
  void backlog(int count, const std::string& member, const Uuid& id) { sql(backlog_sql(count, member, id)); }

  static asio::awaitable<hv::Result<std::int64_t, pg::Error>> jobs_rows_read(pg::Pool pool) {
    auto conn = co_await pool.acquire();
    if (!conn) co_return std::unexpected(conn.error());
    if (auto flushed = co_await conn->execute("SELECT pg_stat_force_next_flush()"); !flushed)
      co_return std::unexpected(flushed.error());
    auto row = co_await conn->query_one(
        "SELECT COALESCE(seq_tup_read, 0) + COALESCE(idx_tup_fetch, 0) FROM pg_stat_user_tables WHERE relname = 'jobs'");
    if (!row) co_return std::unexpected(row.error());
    co_return row->get<std::int64_t>(0);
  }
};

// Behind 2,000 queued jobs of an account that has one running, another account's job is the
// next claim, which reads a few rows; the two then take turns, the older first. A job names
// its account directly or through its site.
//
// The rows read are the table's counters, which each server process adds its own reads to when
// it flushes them, at a time of its choosing: every statement on the jobs table goes through one
// connection, whose reads are flushed before each look, so no other process's count lands between.
TEST_F(ClaimShareTest, AnotherAccountsJobIsClaimedBeforeOneAccountsBacklog) {
  struct Case {
    const char* names;  // the payload member that names the account
  };
  pg::PoolSettings one_connection;
  one_connection.max_connections = 1;
  pool = std::make_shared<pg::Pool>(make_pool(one_connection));
  const Uuid a = new_id(), b = new_id();
  const Uuid a_site = account_site(a), b_site = account_site(b);
  for (const Case c : {Case{"account_id"}, Case{"site_id"}}) {
    SCOPED_TRACE(c.names);
    const bool by_site = std::string(c.names) == "site_id";
    run([&]() -> asio::awaitable<void> {
      co_await exec("DELETE FROM jobs");
      co_await exec(backlog_sql(2000, c.names, by_site ? a_site : a));
      auto first = JOBS_REQUIRE(co_await worker_pool::claim(*pool));
      CO_ASSERT_TRUE(first.job.has_value());
      TestPayload other = by_site ? P("b").look_up_account(b_site) : P("b").account(b);
      const Uuid b_job = co_await enqueue(other);
      const std::int64_t before = JOBS_REQUIRE(co_await jobs_rows_read(*pool));
      auto next = JOBS_REQUIRE(co_await worker_pool::claim(*pool));
      const std::int64_t read = JOBS_REQUIRE(co_await jobs_rows_read(*pool)) - before;
      CO_ASSERT_TRUE(next.job.has_value());
      EXPECT_EQ(next.job->id, b_job) << "the other account's job waited behind the backlog";
      EXPECT_LT(read, 50) << "the claim read " << read << " rows of a backlog of 2000";
      // One running each: the older job goes first, the backlog's.
      auto then = JOBS_REQUIRE(co_await worker_pool::claim(*pool));
      CO_ASSERT_TRUE(then.job.has_value());
      EXPECT_NE(then.job->id, b_job);
      auto conn = JOBS_REQUIRE(co_await pool->acquire());
      auto running = JOBS_REQUIRE(co_await conn.query_one(
          fmt::format("SELECT count(*) FROM jobs WHERE status = 'running' AND tenant = '{}'", text(a))));
      EXPECT_EQ(JOBS_REQUIRE(running.get<std::int64_t>(0)), 2);
    }());
  }
}

// Workers busy with one account's stream (thousands queued, and more queued while they run,
// one of its jobs holding a worker throughout): another account's job queued meanwhile is
// claimed at once, and so is done while the stream still has thousands waiting. What the
// database recorded is the measure: the jobs of the stream claimed after the other job was
// there to be seen (its queueing committed, which the database's clock marks once the enqueue
// returned) and before its own claim: at most two per worker (a claim already under way, and
// one that found it being taken by the claim that took it).
TEST_F(ClaimShareTest, OneAccountsStreamLeavesAnotherAccountsJobClaimedWithinTwoClaimsPerWorker) {
  constexpr int backlog_size = 3000;
  const Uuid a = new_id(), b = new_id();
  const Uuid a_site = account_site(a), b_site = account_site(b);
  backlog(backlog_size, "site_id", a_site);
  // The oldest of the stream holds its worker until the test ends.
  run([&]() -> asio::awaitable<void> {
    TestPayload held = P("held").gate("held");
    held.site_id = a_site;
    const auto id = co_await enqueue(held);
    co_await exec(fmt::format("UPDATE jobs SET scheduled_for = now() - interval '2 hours' WHERE id = '{}'", text(id)));
  }());
  auto config = quick_config();
  start_pool(config);
  ASSERT_TRUE(run_until([&]() -> asio::awaitable<bool> { return recorded("waiting held"); }, 60s));

  Uuid b_job{};
  std::string visible_at;
  int streamed = 0;
  ASSERT_TRUE(run_until(
      [&]() -> asio::awaitable<bool> {
        if (b_job == Uuid{}) {
          // The stream goes on while the other account's job waits.
          for (int i = 0; i < 20; ++i) {
            TestPayload more = P("more" + std::to_string(streamed++));
            more.site_id = a_site;
            co_await enqueue(more);
          }
          b_job = co_await enqueue(P("b").look_up_account(b_site));
          visible_at = value("SELECT clock_timestamp()");
        }
        TestPayload more = P("more" + std::to_string(streamed++));
        more.site_id = a_site;
        co_await enqueue(more);
        co_return co_await status_of(b_job) == "succeeded";
      },
      120s));
  const std::string ahead = value(fmt::format(
      "SELECT count(*) FROM jobs j, jobs b WHERE b.id = '{}' AND j.tenant = '{}' AND j.started_at > '{}' "
      "AND j.started_at < b.started_at",
      text(b_job), text(a), visible_at));
  const std::string waiting = value(fmt::format(
      "SELECT count(*) FROM jobs WHERE tenant = '{}' AND status = 'pending'", text(a)));
  const std::string waited_ms = value(fmt::format(
      "SELECT round(EXTRACT(EPOCH FROM finished_at - queued_at) * 1000) FROM jobs WHERE id = '{}'", text(b_job)));
  std::cout << "the other account's job: " << ahead << " jobs of the stream claimed before it, done "
            << waited_ms << " ms after it was queued, " << waiting << " of the stream still waiting\n";
  EXPECT_LE(std::stoi(ahead), 2 * static_cast<int>(config.workers)) << "claims of the stream went before it";
  gates.open("held");
}

}  // namespace
}  // namespace jobstest
