// The job table's operations on a real PostgreSQL: enqueue, the fenced running-row updates,
// the claim, the watchdog statement and the listener.
#include "jobs_fixture.hpp"

#include "pg/listener.hpp"

#include <boost/asio/bind_executor.hpp>

#include <fmt/format.h>

#include <atomic>
#include <limits>
#include <set>

namespace jobstest {
namespace {

using jobs::JobAttempt;
using jobs::JobKind;
namespace queue = jobs::queue;
namespace worker_pool = jobs::worker_pool;

std::string id_text(const Uuid& id) { return halvenord::ids::to_string(id); }

class QueueTest : public JobsTest {
 protected:
  // The rows of `jobs` that sessions have read so far (sequential and index fetches), the
  // statistics of the asking session flushed first.
  static asio::awaitable<hv::Result<std::int64_t, pg::Error>> jobs_rows_read(pg::Pool pool) {
    auto conn = co_await pool.acquire();
    if (!conn) co_return std::unexpected(conn.error());
    if (auto flushed = co_await conn->execute("SELECT pg_stat_force_next_flush()"); !flushed)
      co_return std::unexpected(flushed.error());
    auto row = co_await conn->query_one(
        "SELECT COALESCE(seq_tup_read, 0) + COALESCE(idx_tup_fetch, 0) FROM pg_stat_user_tables "
        "WHERE relname = 'jobs'");
    if (!row) co_return std::unexpected(row.error());
    co_return row->get<std::int64_t>(0);
  }
  // Who waits for whom around a job that ends: a parent waiting for `child`, a bystander
  // waiting for another job that ended long ago (both due only in an hour), and a job due now.
  struct Waits {
    hv::TimePoint in_an_hour;
    Uuid parent, bystander, due;
  };

  // Sets up the waits around `child`, taking the notifications of its own enqueues off
  // `listener`.
  asio::awaitable<Waits> wait_for(Uuid child, pg::Conn& listener) {
    Waits w;
    w.in_an_hour = hv::system_clock()->now() + 1h;
    const Uuid other_child = co_await enqueue(P("other child"));
    auto later = [&](const char* name) -> asio::awaitable<Uuid> {
      auto id = co_await queue::enqueue(*pool, TestKind::kind, payload_of(P(name)), new_id(), w.in_an_hour);
      if (!id) ADD_FAILURE() << id.error().to_string();
      co_return id ? *id : Uuid{};
    };
    w.parent = co_await later("parent");
    w.bystander = co_await later("bystander");
    co_await exec(fmt::format("UPDATE jobs SET status = 'succeeded' WHERE id = '{}'", id_text(other_child)));
    co_await exec(fmt::format("INSERT INTO job_waits (child_id, parent_id) VALUES ('{}', '{}'), ('{}', '{}')",
                              id_text(child), id_text(w.parent), id_text(other_child), id_text(w.bystander)));
    w.due = co_await enqueue(P("due"));
    for (int i = 0; i < 4; ++i) {
      if (auto n = co_await listener.wait_notification(5s); !n) ADD_FAILURE() << "the enqueues' notifications";
    }
    co_return w;
  }

  // The parent was woken (due now, marked woken, announced on `listener`) and the bystander
  // left waiting.
  asio::awaitable<void> expect_only_the_parent_woken(const Waits& w, pg::Conn& listener) {
    auto woken = JOBS_REQUIRE(co_await listener.wait_notification(5s));
    EXPECT_EQ(woken.payload, id_text(w.parent));
    auto woken_row = co_await row_of(w.parent);
    CO_ASSERT_TRUE(woken_row.has_value());
    EXPECT_LT(woken_row->scheduled_for, w.in_an_hour - 30min);
    EXPECT_EQ(hv::json::to_string(woken_row->result.value_or(nullptr)), R"({"woken":true})");
    auto waiting_row = co_await row_of(w.bystander);
    CO_ASSERT_TRUE(waiting_row.has_value());
    EXPECT_GT(waiting_row->scheduled_for, w.in_an_hour - 30min);
    EXPECT_FALSE(waiting_row->result.has_value());
  }
};

TEST_F(QueueTest, EnqueueIsIdempotentPerKindAndCorrelationIdAndNotifiesEveryTime) {
  run([&]() -> asio::awaitable<void> {
    auto listener = JOBS_REQUIRE(co_await pool->acquire());
    listener.detach_from_task();  // held while this task enqueues on other connections
    JOBS_REQUIRE(co_await listener.listen("jobs_inserted"));
    const Uuid correlation = new_id();
    const Uuid first =
        JOBS_REQUIRE(co_await queue::enqueue(*pool, JobKind::deploy_site, hv::json::parse(R"({"a":1})").value(),
                                             correlation));
    const hv::TimePoint later = hv::system_clock()->now() + std::chrono::hours(1);
    const Uuid second = JOBS_REQUIRE(co_await queue::enqueue(
        *pool, JobKind::deploy_site, hv::json::parse(R"({"a":2})").value(), correlation, later));
    EXPECT_EQ(first, second);
    const Uuid other_kind = JOBS_REQUIRE(co_await queue::enqueue(*pool, JobKind::delete_site,
                                                                 hv::json::parse("{}").value(), correlation));
    EXPECT_NE(other_kind, first);

    auto row = JOBS_REQUIRE(co_await queue::find(*pool, first));
    CO_ASSERT_TRUE(row.has_value());
    EXPECT_EQ(hv::json::to_string(row->payload), R"({"a":1})");
    EXPECT_EQ(row->status, "pending");
    EXPECT_LT(row->scheduled_for, later - std::chrono::minutes(30));
    EXPECT_EQ(row->kind, "deploy_site");
    EXPECT_EQ(row->attempt, 0);

    // One notification per call, the job's id as lower-case text, on both paths.
    std::vector<std::string> payloads;
    for (int i = 0; i < 3; ++i) {
      auto n = JOBS_REQUIRE(co_await listener.wait_notification(5s));
      payloads.push_back(n.payload);
    }
    EXPECT_EQ(payloads, (std::vector<std::string>{id_text(first), id_text(first), id_text(other_kind)}));
    EXPECT_EQ(payloads[0].size(), 36u);
  }());
}

TEST_F(QueueTest, EnqueueStoresTheScheduledTime) {
  run([&]() -> asio::awaitable<void> {
    const auto before = hv::system_clock()->now();
    const Uuid now_id = co_await enqueue(P("now"));
    const hv::TimePoint at = std::chrono::time_point_cast<std::chrono::microseconds>(
        hv::system_clock()->now() + std::chrono::minutes(10));
    const Uuid later_id = JOBS_REQUIRE(
        co_await queue::enqueue(*pool, TestKind::kind, payload_of(P("later")), new_id(), at));
    auto now_row = JOBS_REQUIRE(co_await queue::find(*pool, now_id));
    auto later_row = JOBS_REQUIRE(co_await queue::find(*pool, later_id));
    EXPECT_GE(now_row->scheduled_for, before - 1s);
    EXPECT_LE(now_row->scheduled_for, hv::system_clock()->now() + 1s);
    EXPECT_EQ(later_row->scheduled_for, at);
  }());
}

// A failed notification does not report a failure: the row exists, and a caller that retried
// would only create a second job.
TEST_F(QueueTest, EnqueueReturnsTheIdWhenTheNotificationFails) {
  const std::string role = "jobs_no_notify_" + std::to_string(::getpid()) + "_" + std::to_string(std::rand());
  run([&]() -> asio::awaitable<void> {
    co_await exec(fmt::format("CREATE ROLE {0} LOGIN PASSWORD '{0}'", role));
    co_await exec(fmt::format("GRANT SELECT, INSERT, UPDATE ON jobs TO {}", role));
    co_await exec("REVOKE EXECUTE ON FUNCTION pg_notify(text, text) FROM PUBLIC");
  }());
  pg::Pool limited = make_pool({});
  {
    auto p = pg::Pool::create(ioc.get_executor(), conninfo + " user=" + role + " password=" + role);
    ASSERT_TRUE(p.has_value());
    limited = *p;
  }
  run([&]() -> asio::awaitable<void> {
    auto id = co_await queue::enqueue(limited, TestKind::kind, payload_of(P("n")), new_id());
    CO_ASSERT_TRUE(id.has_value()) << id.error().to_string();
    EXPECT_EQ(co_await status_of(*id), "pending");
  }());
}

// Inside the caller's transaction the job and its notification exist only once the caller
// commits. Notifications are delivered in commit order, so a marker sent by a transaction that
// commits in between shows whether the job's notification went out early.
TEST_F(QueueTest, EnqueueInATransactionAppearsAndNotifiesAtCommitOnly) {
  run([&]() -> asio::awaitable<void> {
    auto listener = JOBS_REQUIRE(co_await pool->acquire());
    listener.detach_from_task();  // held while this task enqueues on other connections
    JOBS_REQUIRE(co_await listener.listen("jobs_inserted"));
    const auto next_notification = [&]() -> asio::awaitable<std::string> {
      auto n = co_await listener.wait_notification(10s);
      co_return n ? n->payload : "no notification: " + n.error().message();
    };

    // Committed.
    Uuid committed{};
    {
      auto conn = JOBS_REQUIRE(co_await pool->acquire());
      conn.detach_from_task();  // held open while the test looks from other connections
      auto tx = JOBS_REQUIRE(co_await conn.transaction());
      committed = JOBS_REQUIRE(co_await queue::enqueue(tx, TestKind::kind, payload_of(P("tx")), new_id()));
      EXPECT_EQ(co_await status_of(committed), "") << "visible before the commit";
      co_await exec("NOTIFY jobs_inserted, 'marker 1'");
      EXPECT_EQ(co_await next_notification(), "marker 1");
      JOBS_REQUIRE(co_await tx.commit());
    }
    EXPECT_EQ(co_await next_notification(), id_text(committed));
    EXPECT_EQ(co_await status_of(committed), "pending");

    // Rolled back: no row, no notification.
    Uuid rolled_back{};
    {
      auto conn = JOBS_REQUIRE(co_await pool->acquire());
      auto tx = JOBS_REQUIRE(co_await conn.transaction());
      rolled_back = JOBS_REQUIRE(co_await queue::enqueue(tx, TestKind::kind, payload_of(P("gone")), new_id()));
      JOBS_REQUIRE(co_await tx.rollback());
    }
    co_await exec("NOTIFY jobs_inserted, 'marker 2'");
    EXPECT_EQ(co_await next_notification(), "marker 2");
    EXPECT_EQ(co_await status_of(rolled_back), "");

    // The same kind and correlation id inside a transaction: the existing job's id.
    const Uuid correlation = new_id();
    const Uuid first = JOBS_REQUIRE(co_await queue::enqueue(*pool, TestKind::kind, payload_of(P("a")), correlation));
    EXPECT_EQ(co_await next_notification(), id_text(first));
    {
      auto conn = JOBS_REQUIRE(co_await pool->acquire());
      auto tx = JOBS_REQUIRE(co_await conn.transaction());
      const Uuid again = JOBS_REQUIRE(co_await queue::enqueue(tx, TestKind::kind, payload_of(P("b")), correlation));
      EXPECT_EQ(again, first);
      JOBS_REQUIRE(co_await tx.commit());
    }
    EXPECT_EQ(co_await next_notification(), id_text(first));
    auto row = JOBS_REQUIRE(co_await queue::find(*pool, first));
    EXPECT_EQ(row->payload.as_object().at("name"), "a");
  }());
}

// A failing statement leaves the caller's transaction aborted and is reported, not swallowed.
TEST_F(QueueTest, EnqueueInATransactionReportsItsFailure) {
  const std::string role = "jobs_tx_no_notify_" + std::to_string(::getpid()) + "_" + std::to_string(std::rand());
  run([&]() -> asio::awaitable<void> {
    co_await exec("REVOKE EXECUTE ON FUNCTION pg_notify(text, text) FROM PUBLIC");
    co_await exec(fmt::format("CREATE ROLE {0} LOGIN PASSWORD '{0}'", role));
    co_await exec(fmt::format("GRANT SELECT, INSERT ON jobs TO {}", role));
  }());
  auto limited = pg::Pool::create(ioc.get_executor(), conninfo + " user=" + role + " password=" + role);
  ASSERT_TRUE(limited.has_value());
  run([&, limited = *limited]() -> asio::awaitable<void> {
    auto conn = JOBS_REQUIRE(co_await limited.acquire());
    auto tx = JOBS_REQUIRE(co_await conn.transaction());
    auto id = co_await queue::enqueue(tx, TestKind::kind, payload_of(P("n")), new_id());
    CO_ASSERT_FALSE(id.has_value());
    EXPECT_TRUE(id.error().to_string().starts_with("db error: notify: permission denied")) << id.error().to_string();
    auto committed = co_await tx.commit();
    EXPECT_FALSE(committed.has_value());
  }());
  run([&]() -> asio::awaitable<void> {
    auto n = JOBS_REQUIRE(co_await pool->acquire());
    auto rows = JOBS_REQUIRE(co_await n.query("SELECT id FROM jobs"));
    EXPECT_EQ(rows.size(), 0u);
  }());
}

TEST_F(QueueTest, LiveCorrelationFindsTheNewestUnfinishedJobOfTheKindAndSubject) {
  const Uuid site = new_id();
  const Uuid other_site = new_id();
  struct Row {
    std::string kind;
    Uuid subject;
    std::string status;
  };
  // Rows in insertion (queue) order; the newest live match is the answer.
  const std::vector<Row> rows = {
      {"delete_site", site, "pending"},    // 0: live, older
      {"delete_site", site, "running"},    // 1: live, newer
      {"delete_site", site, "failed"},     // 2: finished
      {"delete_site", site, "succeeded"},  // 3: finished
      {"cert_renew", site, "pending"},     // 4: another kind
      {"delete_site", other_site, "running"},  // 5: another site
  };
  std::vector<Uuid> correlations;
  run([&]() -> asio::awaitable<void> {
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const Uuid c = new_id();
      correlations.push_back(c);
      co_await exec(fmt::format(
          "INSERT INTO jobs (id, correlation_id, kind, payload, status, queued_at) VALUES ('{}', '{}', '{}', "
          "'{{\"site_id\": \"{}\"}}', '{}', now() + interval '{} seconds')",
          id_text(new_id()), id_text(c), rows[i].kind, id_text(rows[i].subject), rows[i].status, i));
    }
  }());
  using jobs::LiveStatuses;
  using jobs::PayloadKey;
  const struct {
    JobKind kind;
    PayloadKey key;
    Uuid subject;
    LiveStatuses statuses;
    std::optional<std::size_t> expected;  // index into rows
  } cases[] = {
      {JobKind::delete_site, PayloadKey::site_id, site, LiveStatuses::pending_or_running, 1},
      {JobKind::delete_site, PayloadKey::site_id, site, LiveStatuses::pending, 0},
      {JobKind::delete_site, PayloadKey::site_id, site, LiveStatuses::running, 1},
      {JobKind::cert_renew, PayloadKey::site_id, site, LiveStatuses::running, std::nullopt},
      {JobKind::cert_renew, PayloadKey::site_id, site, LiveStatuses::pending_or_running, 4},
      {JobKind::delete_site, PayloadKey::site_id, other_site, LiveStatuses::pending, std::nullopt},
      {JobKind::delete_site, PayloadKey::site_id, new_id(), LiveStatuses::pending_or_running, std::nullopt},
      // The member is named: the same id under another member is another subject.
      {JobKind::delete_site, PayloadKey::account_id, site, LiveStatuses::pending_or_running, std::nullopt},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(i);
    auto found = run(jobs::live_correlation(*pool, c.kind, c.key, c.subject, c.statuses));
    ASSERT_TRUE(found.has_value()) << found.error().to_string();
    if (c.expected) {
      ASSERT_TRUE(found->has_value());
      EXPECT_EQ(**found, correlations[*c.expected]);
    } else {
      EXPECT_FALSE(found->has_value()) << id_text(**found);
    }
  }

  // Inside a transaction it sees the transaction's own rows; enqueueing under the answer reuses
  // the live job.
  run([&]() -> asio::awaitable<void> {
    auto conn = JOBS_REQUIRE(co_await pool->acquire());
    auto tx = JOBS_REQUIRE(co_await conn.transaction());
    const Uuid fresh_site = new_id();
    boost::json::object payload;
    payload["site_id"] = id_text(fresh_site);
    const Uuid first = JOBS_REQUIRE(
        co_await queue::enqueue(tx, JobKind::delete_site, boost::json::value(payload), new_id()));
    auto live = JOBS_REQUIRE(co_await jobs::live_correlation(tx, JobKind::delete_site, PayloadKey::site_id, fresh_site));
    CO_ASSERT_TRUE(live.has_value());
    const Uuid again = JOBS_REQUIRE(co_await queue::enqueue(tx, JobKind::delete_site, boost::json::value(payload), *live));
    EXPECT_EQ(again, first);
    JOBS_REQUIRE(co_await tx.commit());
  }());
}

TEST_F(QueueTest, ClaimSkipsARowLockedByAnotherClaim) {
  // A claim that waited for the locked row would wait until the holder lets go, after it: it
  // would end in this time-out instead of claiming.
  pg::PoolSettings settings;
  settings.query_timeout = 30s;
  pg::Pool claimer = make_pool(settings);
  run([&]() -> asio::awaitable<void> {
    const Uuid first = co_await enqueue(P("first"));
    co_await sleep_for(5ms);
    const Uuid second = co_await enqueue(P("second"));
    // Another claim in progress holds the first row.
    auto holder = JOBS_REQUIRE(co_await pool->acquire());
    auto tx = JOBS_REQUIRE(co_await holder.transaction());
    JOBS_REQUIRE(co_await tx.query("SELECT id FROM jobs WHERE id = $1 FOR UPDATE", first));
    auto claimed = JOBS_REQUIRE(co_await worker_pool::claim_one(claimer));
    CO_ASSERT_TRUE(claimed.has_value());
    EXPECT_EQ(claimed->id, second);
    JOBS_REQUIRE(co_await tx.rollback());
  }());
}

TEST_F(QueueTest, ManyConcurrentClaimersNeverTakeOneJobTwice) {
  constexpr int job_count = 120;
  run([&]() -> asio::awaitable<void> {
    for (int i = 0; i < job_count; ++i) co_await enqueue(P("j" + std::to_string(i)));
  }());
  std::mutex mutex;
  std::vector<Uuid> claimed;
  std::vector<std::string> errors;
  auto claimer = [&]() -> asio::awaitable<void> {
    for (;;) {
      auto c = co_await worker_pool::claim_one(*pool);
      if (!c) {
        std::lock_guard l(mutex);
        errors.push_back(c.error().to_string());
        co_return;
      }
      if (!*c) co_return;
      std::lock_guard l(mutex);
      claimed.push_back((*c)->id);
    }
  };
  constexpr int claimer_count = 8;
  std::atomic<int> ended{0};
  auto done = jobs::WakeSignal::create();
  run([&]() -> asio::awaitable<void> {
    for (int i = 0; i < claimer_count; ++i) {
      jobs::spawn_task(ioc.get_executor(), "claimer",
                       [](auto& claim_all, std::atomic<int>& count, std::shared_ptr<jobs::WakeSignal> signal)
                           -> asio::awaitable<void> {
                         co_await claim_all();
                         ++count;
                         signal->notify_one();
                       }(claimer, ended, done));
    }
    while (ended < claimer_count) co_await done->wait(asio::use_awaitable);
  }(), 60s, 4);
  EXPECT_TRUE(errors.empty()) << errors.front();
  std::set<Uuid> distinct(claimed.begin(), claimed.end());
  EXPECT_EQ(claimed.size(), static_cast<std::size_t>(job_count));
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(job_count));
}

TEST_F(QueueTest, ClaimTakesDueJobsInOrderAndNeverEarly) {
  run([&]() -> asio::awaitable<void> {
    const hv::TimePoint in_an_hour =
        std::chrono::time_point_cast<std::chrono::microseconds>(hv::system_clock()->now() + 1h);
    const Uuid later = JOBS_REQUIRE(
        co_await queue::enqueue(*pool, TestKind::kind, payload_of(P("later")), new_id(), in_an_hour));
    const hv::TimePoint same = std::chrono::time_point_cast<std::chrono::microseconds>(hv::system_clock()->now() - 1s);
    const Uuid a = JOBS_REQUIRE(
        co_await queue::enqueue(*pool, TestKind::kind, payload_of(P("a")), new_id(), same));
    const Uuid b = JOBS_REQUIRE(
        co_await queue::enqueue(*pool, TestKind::kind, payload_of(P("b")), new_id(), same));
    auto c1 = JOBS_REQUIRE(co_await worker_pool::claim_one(*pool));
    auto c2 = JOBS_REQUIRE(co_await worker_pool::claim_one(*pool));
    auto c3 = JOBS_REQUIRE(co_await worker_pool::claim_one(*pool));
    CO_ASSERT_TRUE(c1 && c2);
    EXPECT_EQ(c1->id, a);
    EXPECT_EQ(c2->id, b);
    EXPECT_FALSE(c3.has_value()) << "claimed a job scheduled for later";
    // Once its time has come, it is claimed.
    const auto due = co_await exec(fmt::format("UPDATE jobs SET scheduled_for = now() WHERE id = '{}'", id_text(later)));
    EXPECT_EQ(due, 1);
    auto c4 = JOBS_REQUIRE(co_await worker_pool::claim_one(*pool));
    CO_ASSERT_TRUE(c4.has_value());
    EXPECT_EQ(c4->id, later);
    EXPECT_EQ(c4->attempt, 1);
    auto row = JOBS_REQUIRE(co_await queue::find(*pool, later));
    EXPECT_EQ(row->status, "running");
    EXPECT_TRUE(row->started_at.has_value());
    EXPECT_TRUE(row->heartbeat_at.has_value());
  }());
}

// A claim that claims nothing tells when the next pending job falls due: nothing at all on an
// empty queue (an idle worker then idles) and the time left for a job scheduled for later. A
// claim that claims a job tells nothing (its worker claims again when the job is over).
TEST_F(QueueTest, ClaimTellsWhenTheNextJobFallsDue) {
  run([&]() -> asio::awaitable<void> {
    auto empty = JOBS_REQUIRE(co_await worker_pool::claim(*pool));
    EXPECT_FALSE(empty.job.has_value());
    EXPECT_FALSE(empty.next_due.has_value()) << "an empty queue reported a job due in "
                                             << empty.next_due.value_or(0ms).count() << " ms";

    const hv::TimePoint in_an_hour = hv::system_clock()->now() + 1h;
    JOBS_REQUIRE(co_await queue::enqueue(*pool, TestKind::kind, payload_of(P("later")), new_id(), in_an_hour));
    auto only_later = JOBS_REQUIRE(co_await worker_pool::claim(*pool));
    EXPECT_FALSE(only_later.job.has_value());
    CO_ASSERT_TRUE(only_later.next_due.has_value());
    EXPECT_GT(*only_later.next_due, 59min);
    EXPECT_LE(*only_later.next_due, 61min);

    JOBS_REQUIRE(co_await queue::enqueue(*pool, TestKind::kind, payload_of(P("a")), new_id()));
    JOBS_REQUIRE(co_await queue::enqueue(*pool, TestKind::kind, payload_of(P("b")), new_id()));
    auto first = JOBS_REQUIRE(co_await worker_pool::claim(*pool));
    EXPECT_TRUE(first.job.has_value());
    EXPECT_FALSE(first.next_due.has_value()) << "a claim of a job told " << first.next_due.value_or(0ms).count() << " ms";
    auto second = JOBS_REQUIRE(co_await worker_pool::claim(*pool));
    EXPECT_TRUE(second.job.has_value());
    EXPECT_FALSE(second.next_due.has_value());
    auto then = JOBS_REQUIRE(co_await worker_pool::claim(*pool));
    EXPECT_FALSE(then.job.has_value());
    CO_ASSERT_TRUE(then.next_due.has_value());
    EXPECT_GT(*then.next_due, 59min) << "only the job for later is left";
  }());
}

// A claim that carries the job a worker has just ended wakes the jobs waiting for it (due now,
// marked woken, announced), leaves the others waiting, and claims another due job instead of a
// woken one (its snapshot still shows that one waiting); the next claim takes the woken one.
TEST_F(QueueTest, AClaimWakesTheJobsWaitingForTheJobThatEnded) {
  run([&]() -> asio::awaitable<void> {
    auto listener = JOBS_REQUIRE(co_await pool->acquire());
    listener.detach_from_task();
    JOBS_REQUIRE(co_await listener.listen("jobs_inserted"));
    const Uuid child = co_await enqueue(P("child"));
    co_await exec(fmt::format("UPDATE jobs SET status = 'succeeded' WHERE id = '{}'", id_text(child)));
    JOBS_REQUIRE(co_await listener.wait_notification(5s));  // the child's enqueue
    const Waits w = co_await wait_for(child, listener);

    auto claimed = JOBS_REQUIRE(co_await worker_pool::claim(*pool, child));
    CO_ASSERT_TRUE(claimed.job.has_value());
    EXPECT_EQ(claimed.job->id, w.due);
    co_await expect_only_the_parent_woken(w, listener);

    auto next = JOBS_REQUIRE(co_await worker_pool::claim(*pool));
    CO_ASSERT_TRUE(next.job.has_value());
    EXPECT_EQ(next.job->id, w.parent);
    EXPECT_FALSE(JOBS_REQUIRE(co_await worker_pool::claim(*pool)).job.has_value());
  }());
}

// A success mark that carries the worker's next claim ends its job (with the completion
// marker), wakes the jobs waiting for that job (due now, marked woken, announced) and leaves the
// others waiting, and claims a due job for the worker's runner, passing over the woken one (its
// snapshot still shows that one waiting); the next claim takes the woken one.
TEST_F(QueueTest, ASuccessMarkClaimsTheWorkersNextJobAndWakesTheJobsWaitingForItsJob) {
  run([&]() -> asio::awaitable<void> {
    auto listener = JOBS_REQUIRE(co_await pool->acquire());
    listener.detach_from_task();
    JOBS_REQUIRE(co_await listener.listen("jobs_inserted"));
    auto child = co_await enqueue_and_claim(P("child"));
    CO_ASSERT_TRUE(child.has_value());
    JOBS_REQUIRE(co_await listener.wait_notification(5s));  // the child's enqueue
    const Waits w = co_await wait_for(child->id, listener);

    constexpr std::int32_t runner = 7;
    auto marked = JOBS_REQUIRE(co_await worker_pool::succeed_and_claim(*pool, child->job_attempt(), runner));
    auto next = JOBS_REQUIRE(std::move(marked));
    CO_ASSERT_TRUE(next.job.has_value());
    EXPECT_EQ(next.job->id, w.due);
    EXPECT_EQ(next.job->attempt, 1);
    EXPECT_EQ(co_await exec(fmt::format("UPDATE jobs SET runner = runner WHERE id = '{}' AND status = 'running' "
                                        "AND runner = {}",
                                        id_text(w.due), runner)),
              1);
    auto ended = co_await row_of(child->id);
    CO_ASSERT_TRUE(ended.has_value());
    EXPECT_EQ(ended->status, "succeeded");
    EXPECT_TRUE(ended->finished_at.has_value());
    EXPECT_EQ(hv::json::to_string(ended->result.value_or(nullptr)), R"({"completed":true})");
    co_await expect_only_the_parent_woken(w, listener);

    auto then = JOBS_REQUIRE(co_await worker_pool::claim(*pool));
    CO_ASSERT_TRUE(then.job.has_value());
    EXPECT_EQ(then.job->id, w.parent);
  }());
}

// A success mark whose row is no longer its attempt's fails with the mark's own error, and
// then claims nothing (the worker would hold a job it never runs) and wakes nobody (the job
// has not ended by this attempt's hand).
TEST_F(QueueTest, ASuccessMarkOfALostRowClaimsNothingAndWakesNobody) {
  struct Case {
    const char* lost;
    const char* sql;  // {} the job's id
  };
  const Case cases[] = {
      {"requeued", "UPDATE jobs SET status = 'pending', scheduled_for = now() + interval '2 hours' WHERE id = '{}'"},
      {"claimed again", "UPDATE jobs SET attempt = attempt + 1 WHERE id = '{}'"},
      {"marked failed", "UPDATE jobs SET status = 'failed' WHERE id = '{}'"},
  };
  run([&]() -> asio::awaitable<void> {
    for (const auto& c : cases) {
      const hv::TimePoint in_an_hour = hv::system_clock()->now() + 1h;
      auto child = co_await enqueue_and_claim(P(c.lost));
      CO_ASSERT_TRUE(child.has_value());
      const Uuid parent = JOBS_REQUIRE(
          co_await queue::enqueue(*pool, TestKind::kind, payload_of(P("parent")), new_id(), in_an_hour));
      co_await exec(fmt::format("INSERT INTO job_waits (child_id, parent_id) VALUES ('{}', '{}')", id_text(child->id),
                                id_text(parent)));
      const Uuid due = co_await enqueue(P("due"));
      co_await exec(fmt::format(fmt::runtime(c.sql), id_text(child->id)));

      auto marked = co_await worker_pool::succeed_and_claim(*pool, child->job_attempt(), 7);
      CO_ASSERT_FALSE(marked.has_value()) << c.lost;
      EXPECT_EQ(marked.error().to_string(),
                "internal error: mark_succeeded: job " + id_text(child->id) + " no longer running (requeued under us)")
          << c.lost;
      auto due_row = co_await row_of(due);
      CO_ASSERT_TRUE(due_row.has_value());
      EXPECT_EQ(due_row->status, "pending") << c.lost;
      EXPECT_EQ(due_row->attempt, 0) << c.lost;
      auto parent_row = co_await row_of(parent);
      CO_ASSERT_TRUE(parent_row.has_value());
      EXPECT_GT(parent_row->scheduled_for, in_an_hour - 30min) << c.lost;
      EXPECT_FALSE(parent_row->result.has_value()) << c.lost;
      // Out of the next case's way.
      co_await exec("DELETE FROM job_waits");
      co_await exec("UPDATE jobs SET status = 'succeeded' WHERE status <> 'succeeded'");
    }
  }());
}

// A job nobody waits for wakes nobody without reading a single job, whatever plan the server
// cached: here the generic plan of a table never analysed, which joins by reading the
// unfinished jobs first (for a backlog, every one of them on each claim). A job somebody waits
// for does read the table (the counters see a wake-up's reads).
TEST_F(QueueTest, WakingNobodyReadsNoJobUnderACachedPlan) {
  run([&]() -> asio::awaitable<void> {
    co_await exec(
        "INSERT INTO jobs (id, correlation_id, kind, payload, status, scheduled_for) SELECT gen_random_uuid(), "
        "gen_random_uuid(), 'account_apply_limits', '{}', 'pending', now() FROM generate_series(1, 1000)");
    const Uuid child = co_await enqueue(P("child")), parent = co_await enqueue(P("parent"));
    co_await exec(fmt::format("INSERT INTO job_waits (child_id, parent_id) VALUES ('{}', '{}')", id_text(child),
                              id_text(parent)));
    auto conn = JOBS_REQUIRE(co_await pool->acquire());
    JOBS_REQUIRE(co_await conn.execute("SET plan_cache_mode = force_generic_plan"));
    // The scans of jobs this session has made so far, its counters flushed first.
    // A count the session reads (-1, and a failure, when it cannot).
    auto count = [&](std::string sql, std::optional<Uuid> arg) -> asio::awaitable<std::int64_t> {
      auto row = arg ? co_await conn.query_one(sql, *arg) : co_await conn.query_one(sql);
      auto n = row ? row->get<std::int64_t>(0) : hv::Result<std::int64_t, pg::Error>(std::unexpected(row.error()));
      if (!n) ADD_FAILURE() << n.error().message();
      co_return n.value_or(-1);
    };
    auto scans = [&]() -> asio::awaitable<std::int64_t> {
      co_await count("SELECT 0::bigint FROM pg_stat_force_next_flush()", std::nullopt);
      co_return co_await count(
          "SELECT COALESCE(seq_scan, 0) + COALESCE(idx_scan, 0) FROM pg_stat_user_tables WHERE relname = 'jobs'",
          std::nullopt);
    };
    auto wake = [&](const Uuid& child) -> asio::awaitable<std::int64_t> {
      co_return co_await count("SELECT count(*) FROM jobs_wake_waiting($1)", child);
    };
    // Several times, so that the session's cached plan is the one used.
    const std::int64_t before = co_await scans();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(co_await wake(new_id()), 0);
    EXPECT_EQ(co_await scans() - before, 0);

    const std::int64_t then = co_await scans();
    EXPECT_EQ(co_await wake(child), 1);
    EXPECT_GT(co_await scans() - then, 0);
    JOBS_REQUIRE(co_await conn.execute("RESET plan_cache_mode"));
  }());
}

// A claim from a backlog reads the earliest due job through the claim index, not the backlog,
// whatever the planner would choose from its statistics: statistics taken while the queue was
// nearly empty make sorting every due job look cheap, and each claim of a drain then reads all
// that remain. The session here turns index scans off, which gives the planner that same
// preference for certain.
TEST_F(QueueTest, AClaimReadsAFewJobsOfABacklogWhateverThePlannerPrefers) {
  constexpr int backlog = 3000;
  pg::PoolSettings settings;
  settings.max_connections = 1;
  auto made = pg::Pool::create(ioc.get_executor(), conninfo + " options='-c enable_indexscan=off'", settings);
  ASSERT_TRUE(made) << made.error().message();
  pg::Pool skewed = *made;
  run([&]() -> asio::awaitable<void> {
    co_await exec(fmt::format(
        "INSERT INTO jobs (id, correlation_id, kind, payload, status, scheduled_for) SELECT gen_random_uuid(), "
        "gen_random_uuid(), 'account_apply_limits', '{{}}', 'pending', now() - make_interval(secs => i) "
        "FROM generate_series(1, {}) i",
        backlog));
    // The rows this session has read from the table so far, its counters flushed first.
    auto rows_read = [&] { return jobs_rows_read(skewed); };
    const std::int64_t before = JOBS_REQUIRE(co_await rows_read());
    auto claimed = JOBS_REQUIRE(co_await worker_pool::claim(skewed));
    CO_ASSERT_TRUE(claimed.job.has_value());
    const std::int64_t read = JOBS_REQUIRE(co_await rows_read()) - before;
    EXPECT_LT(read, 50) << "the claim read " << read << " rows of a backlog of " << backlog;
    // And it took the earliest.
    auto earliest = JOBS_REQUIRE(co_await pool->acquire());
    auto row = JOBS_REQUIRE(co_await earliest.query_one(
        "SELECT min(scheduled_for) = (SELECT scheduled_for FROM jobs WHERE id = $1) FROM jobs", claimed.job->id));
    EXPECT_TRUE(JOBS_REQUIRE(row.get<bool>(0)));
  }());
}

// A job someone asked for is claimed before the scheduler's batches, however many are due and
// however long they have waited: behind 10,000 periodic jobs (the nightly renewals of as many
// sites), the next claim takes it, reading a few rows. The batch goes on once it has gone, in
// its own order, and a job asked for that is not due yet holds nothing back.
TEST_F(QueueTest, AJobAskedForIsClaimedBeforeTheDueBatchesOfTheScheduler) {
  constexpr int backlog = 10000;
  run([&]() -> asio::awaitable<void> {
    co_await exec(fmt::format(
        "INSERT INTO jobs (id, correlation_id, kind, payload, status, scheduled_for, periodic) SELECT "
        "gen_random_uuid(), gen_random_uuid(), 'account_apply_limits', '{{}}', 'pending', now() - make_interval(secs => i), "
        "true FROM generate_series(1, {}) i",
        backlog));
    const Uuid first_of_batch = JOBS_REQUIRE(co_await queue::enqueue(
        *pool, TestKind::kind, payload_of(P("batch")), new_id(), hv::system_clock()->now() - 4h, queue::Origin::periodic));
    const Uuid later = JOBS_REQUIRE(co_await queue::enqueue(*pool, TestKind::kind, payload_of(P("later")), new_id(),
                                                            hv::system_clock()->now() + 1h));
    const Uuid asked = JOBS_REQUIRE(co_await queue::enqueue(*pool, TestKind::kind, payload_of(P("deploy")), new_id()));
    auto rows_read = [&] { return jobs_rows_read(*pool); };
    const std::int64_t before = JOBS_REQUIRE(co_await rows_read());
    auto first = JOBS_REQUIRE(co_await worker_pool::claim(*pool));
    const std::int64_t read = JOBS_REQUIRE(co_await rows_read()) - before;
    CO_ASSERT_TRUE(first.job.has_value());
    EXPECT_EQ(first.job->id, asked) << "a periodic job went before the job asked for";
    EXPECT_LT(read, 50) << "the claim read " << read << " rows of a backlog of " << backlog;
    auto second = JOBS_REQUIRE(co_await worker_pool::claim(*pool));
    CO_ASSERT_TRUE(second.job.has_value());
    EXPECT_EQ(second.job->id, first_of_batch) << "the batch did not go on in its order";
    auto row = JOBS_REQUIRE(co_await queue::find(*pool, later));
    CO_ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->status, "pending");
  }());
}

TEST_F(QueueTest, ClaimReadsPreviousStepsOnlyFromAnArrayAndTheCompletionMarker) {
  struct Case {
    std::string result;  // SQL literal
    std::optional<std::size_t> steps;
    bool completed;
  };
  const std::vector<Case> cases = {
      {"NULL", std::nullopt, false},
      {R"('{"steps": []}')", 0, false},
      {R"('{"steps": [{"kind":"noted"},{"kind":"noted"}]}')", 2, false},
      {R"('{"steps": {}}')", std::nullopt, false},
      {R"('{"steps": "x", "completed": true}')", std::nullopt, true},
      {R"('[1,2]')", std::nullopt, false},
  };
  for (const auto& c : cases) {
    run([&]() -> asio::awaitable<void> {
      const Uuid id = new_id();
      co_await exec(fmt::format(
          "INSERT INTO jobs (id, correlation_id, kind, payload, status, scheduled_for, result) "
          "VALUES ('{}', gen_random_uuid(), 'account_apply_limits', '{{}}', 'pending', now(), {})",
          id_text(id), c.result));
      auto claimed = JOBS_REQUIRE(co_await worker_pool::claim_one(*pool));
      CO_ASSERT_TRUE(claimed.has_value());
      EXPECT_EQ(claimed->id, id);
      EXPECT_EQ(claimed->previous_steps.has_value(), c.steps.has_value()) << c.result;
      if (c.steps && claimed->previous_steps) EXPECT_EQ(claimed->previous_steps->size(), *c.steps) << c.result;
      EXPECT_EQ(claimed->completed, c.completed) << c.result;
    }());
  }
}

// A kind name that is none of the kinds fails the job instead of cycling between pending and
// running forever.
TEST_F(QueueTest, AnUnknownKindIsMarkedFailed) {
  run([&]() -> asio::awaitable<void> {
    const Uuid id = new_id();
    co_await exec(fmt::format(
        "INSERT INTO jobs (id, correlation_id, kind, payload, status, scheduled_for) "
        "VALUES ('{}', gen_random_uuid(), 'Deploy_site', '{{}}', 'pending', now())",
        id_text(id)));
    auto claimed = co_await worker_pool::claim_one(*pool);
    CO_ASSERT_FALSE(claimed.has_value());
    EXPECT_EQ(claimed.error().to_string(), "internal error: claim: unknown job kind: Deploy_site");
    auto row = JOBS_REQUIRE(co_await queue::find(*pool, id));
    EXPECT_EQ(row->status, "failed");
    EXPECT_EQ(row->error, "internal: claim: unknown job kind: Deploy_site");
    auto again = JOBS_REQUIRE(co_await worker_pool::claim_one(*pool));
    EXPECT_FALSE(again.has_value());
  }());
}

TEST_F(QueueTest, RunningRowUpdatesKeepOtherMembersAndReportALostRow) {
  run([&]() -> asio::awaitable<void> {
    auto job = co_await enqueue_and_claim(P("u"));
    CO_ASSERT_TRUE(job.has_value());
    const JobAttempt at = job->job_attempt();
    JOBS_REQUIRE(co_await queue::persist_steps(*pool, at, hv::json::parse(R"([{"kind":"noted"}])").value()));
    JOBS_REQUIRE(co_await queue::persist_steps(*pool, at, hv::json::parse(R"([{"kind":"noted"},{"kind":"noted"}])").value()));
    JOBS_REQUIRE(co_await queue::mark_failed(*pool, at, "helper: x", {"rollback A: e1", "rollback B: e2"}));
    auto row = JOBS_REQUIRE(co_await queue::find(*pool, at.id));
    EXPECT_EQ(row->status, "failed");
    EXPECT_EQ(row->error, "helper: x");
    EXPECT_TRUE(row->finished_at.has_value());
    EXPECT_EQ(hv::json::to_string(*row->result),
              R"({"rollback":{"rollback_failures":["rollback A: e1","rollback B: e2"]},)"
              R"("steps":[{"kind":"noted"},{"kind":"noted"}]})");

    const std::string id = id_text(at.id);
    auto hb = co_await queue::heartbeat(*pool, at);
    CO_ASSERT_FALSE(hb.has_value());
    EXPECT_EQ(hb.error().to_string(), "internal error: heartbeat: job " + id + " no longer running (requeued under us)");
    auto ps = co_await queue::persist_steps(*pool, at, boost::json::value(boost::json::array{}));
    EXPECT_EQ(ps.error().to_string(), "internal error: persist_steps: job " + id + " no longer running (requeued under us)");
    auto ms = co_await queue::mark_succeeded(*pool, at);
    EXPECT_EQ(ms.error().to_string(), "internal error: mark_succeeded: job " + id + " no longer running (requeued under us)");
    auto mf = co_await queue::mark_failed(*pool, at, "x", {});
    EXPECT_EQ(mf.error().to_string(), "internal error: mark_failed: job " + id + " no longer running (requeued under us)");
    auto row2 = JOBS_REQUIRE(co_await queue::find(*pool, at.id));
    EXPECT_EQ(row2->finished_at, row->finished_at);
    EXPECT_EQ(row2->error, row->error);

    // An id without a row: the guard error, not a database error.
    auto none = co_await queue::heartbeat(*pool, JobAttempt{new_id(), 1});
    EXPECT_EQ(none.error().kind, halvenord::DaemonError::Kind::Internal);
  }());
}

TEST_F(QueueTest, MarkFailedWithNoFailuresStoresAnEmptyList) {
  run([&]() -> asio::awaitable<void> {
    auto job = co_await enqueue_and_claim(P("e"));
    CO_ASSERT_TRUE(job.has_value());
    JOBS_REQUIRE(co_await queue::mark_failed(*pool, job->job_attempt(), "internal: y", {}));
    auto row = JOBS_REQUIRE(co_await queue::find(*pool, job->id));
    EXPECT_EQ(hv::json::to_string(*row->result), R"({"rollback":{"rollback_failures":[]}})");
  }());
}

// A final mark tells whether a job waits for the one it ends, so that the waiting jobs are woken
// by a statement of their own only then.
TEST_F(QueueTest, AFinalMarkTellsWhetherAJobWaitsForTheJob) {
  run([&]() -> asio::awaitable<void> {
    for (const bool succeeded : {true, false}) {
      auto alone = co_await enqueue_and_claim(P(succeeded ? "alone-s" : "alone-f"));
      CO_ASSERT_TRUE(alone.has_value());
      auto awaited_one = co_await enqueue_and_claim(P(succeeded ? "awaited-s" : "awaited-f"));
      CO_ASSERT_TRUE(awaited_one.has_value());
      auto parent = co_await enqueue_and_claim(P(succeeded ? "parent-s" : "parent-f"));
      CO_ASSERT_TRUE(parent.has_value());
      co_await exec(fmt::format("INSERT INTO job_waits (child_id, parent_id) VALUES ('{}', '{}')",
                                id_text(awaited_one->id), id_text(parent->id)));
      const auto mark = [&](const jobs::ClaimedJob& job) {
        return succeeded ? queue::mark_succeeded(*pool, job.job_attempt())
                         : queue::mark_failed(*pool, job.job_attempt(), "x", {});
      };
      EXPECT_FALSE(JOBS_REQUIRE(co_await mark(*alone))) << succeeded;
      EXPECT_TRUE(JOBS_REQUIRE(co_await mark(*awaited_one))) << succeeded;
    }
  }());
}

// The attempt fence: once the watchdog requeued a row and another worker claimed it again, the
// earlier attempt can write nothing (status alone would let it through).
TEST_F(QueueTest, AnEarlierAttemptCannotWriteARowClaimedAgain) {
  run([&]() -> asio::awaitable<void> {
    auto first = co_await enqueue_and_claim(P("f"));
    CO_ASSERT_TRUE(first.has_value());
    co_await exec(fmt::format("UPDATE jobs SET heartbeat_at = now() - interval '5 minutes' WHERE id = '{}'",
                              id_text(first->id)));
    const auto requeued = JOBS_REQUIRE(co_await worker_pool::requeue_stale(*pool, 60s));
    EXPECT_EQ(requeued, 1u);
    auto second = JOBS_REQUIRE(co_await worker_pool::claim_one(*pool));
    CO_ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->id, first->id);
    EXPECT_EQ(second->attempt, first->attempt + 1);

    const JobAttempt old = first->job_attempt();
    EXPECT_FALSE((co_await queue::heartbeat(*pool, old)).has_value());
    EXPECT_FALSE((co_await queue::persist_steps(*pool, old, hv::json::parse(R"([{"kind":"noted"}])").value())).has_value());
    EXPECT_FALSE((co_await queue::mark_succeeded(*pool, old)).has_value());
    EXPECT_FALSE((co_await queue::mark_failed(*pool, old, "x", {})).has_value());
    EXPECT_FALSE((co_await queue::defer(*pool, old, 1s)).has_value());
    EXPECT_FALSE((co_await queue::requeue(*pool, old)).has_value());
    EXPECT_FALSE(JOBS_REQUIRE(co_await queue::owns(*pool, old)));

    const JobAttempt now = second->job_attempt();
    EXPECT_TRUE(JOBS_REQUIRE(co_await queue::owns(*pool, now)));
    JOBS_REQUIRE(co_await queue::heartbeat(*pool, now));
    JOBS_REQUIRE(co_await queue::mark_succeeded(*pool, now));
    auto row = JOBS_REQUIRE(co_await queue::find(*pool, now.id));
    EXPECT_EQ(row->status, "succeeded");
    // Only the success mark's own member: nothing the earlier attempt tried landed.
    EXPECT_EQ(hv::json::to_string(row->result.value_or(nullptr)), R"({"completed":true})");
  }());
}

TEST_F(QueueTest, RequeueStaleTakesOnlyRunningRowsWithAnOldHeartbeat) {
  run([&]() -> asio::awaitable<void> {
    auto stale = co_await enqueue_and_claim(P("stale"));
    auto fresh = co_await enqueue_and_claim(P("fresh"));
    const Uuid pending = co_await enqueue(P("pending"));
    CO_ASSERT_TRUE(stale && fresh);
    co_await exec(fmt::format("UPDATE jobs SET heartbeat_at = now() - interval '61 seconds' WHERE id = '{}'",
                              id_text(stale->id)));
    EXPECT_EQ(JOBS_REQUIRE(co_await worker_pool::requeue_stale(*pool, 60s)), 1u);
    EXPECT_EQ(co_await status_of(stale->id), "pending");
    EXPECT_EQ(co_await status_of(fresh->id), "running");
    EXPECT_EQ(co_await status_of(pending), "pending");
    auto row = JOBS_REQUIRE(co_await queue::find(*pool, stale->id));
    EXPECT_TRUE(row->started_at.has_value());  // kept
    EXPECT_EQ(JOBS_REQUIRE(co_await worker_pool::requeue_stale(*pool, 60s)), 0u);
  }());
}

// The watchdog never takes a job whose runner's lock is held, however old its heartbeat (a
// clock that stepped, a pool too full for the heartbeat): a live runner keeps its jobs. The
// job of a runner whose lock nobody holds, and one claimed without a lease, go back.
TEST_F(QueueTest, RequeueStaleLeavesTheJobsOfARunnerWhoseLockIsHeld) {
  pg::Pool other = make_pool({});
  run([&]() -> asio::awaitable<void> {
    const std::int32_t live = 7340033;
    const std::int32_t gone = live + 1;
    for (const char* name : {"live", "gone", "no lease"}) co_await enqueue(P(name));
    auto of_live = JOBS_REQUIRE(co_await worker_pool::claim(*pool, std::nullopt, live)).job;
    auto of_gone = JOBS_REQUIRE(co_await worker_pool::claim(*pool, std::nullopt, gone)).job;
    auto without = JOBS_REQUIRE(co_await worker_pool::claim(*pool)).job;
    CO_ASSERT_TRUE(of_live && of_gone && without);
    auto session = co_await other.acquire();
    CO_ASSERT_TRUE(session.has_value());
    CO_ASSERT_TRUE(co_await session->query(fmt::format("SELECT pg_advisory_lock({}, {})", jobs::runner_lock_class, live)));
    co_await exec("UPDATE jobs SET heartbeat_at = now() - interval '5 minutes' WHERE status = 'running'");

    EXPECT_EQ(JOBS_REQUIRE(co_await worker_pool::requeue_stale(*pool, 60s)), 2u);
    EXPECT_EQ(co_await status_of(of_live->id), "running");
    EXPECT_EQ(co_await status_of(of_gone->id), "pending");
    EXPECT_EQ(co_await status_of(without->id), "pending");

    // Its lock let go: the heartbeat's age decides again.
    CO_ASSERT_TRUE(co_await session->query(fmt::format("SELECT pg_advisory_unlock({}, {})", jobs::runner_lock_class, live)));
    EXPECT_EQ(JOBS_REQUIRE(co_await worker_pool::requeue_stale(*pool, 60s)), 1u);
    EXPECT_EQ(co_await status_of(of_live->id), "pending");
  }());
}

// A claim records its runner's lease. The takeover sweep leaves alone the running jobs of a
// live runner and those claimed without a lease (the heartbeat's age decides for them). A runner
// found without its lock (its session ended: the process died, or only the connection or the
// server) is noted missing, and its jobs go back only once it has been missing for longer than
// the grace: one that takes its lock again meanwhile keeps them. A runner without a row (its
// lease ended) has its jobs taken over at once.
TEST_F(QueueTest, TakeoverWaitsOutTheGraceOfARunnerWithoutItsLock) {
  jobs::RunnerLeaseSettings quick;
  quick.check_period = 100ms;
  auto live = jobs::RunnerLease::create(quick);
  auto taken = jobs::WakeSignal::create();
  tasks.push_back(jobs::spawn_task(ioc.get_executor(), "live lease", jobs::RunnerLease::run(live, *pool, taken)));
  // The session that stands for another runner's: it holds that runner's lock while it lives.
  pg::Pool other = make_pool({});
  const auto sweep = [&](std::chrono::milliseconds grace) -> asio::awaitable<std::uint64_t> {
    auto n = co_await worker_pool::requeue_orphaned(*pool, grace);
    if (!n) ADD_FAILURE() << n.error().to_string();
    co_return n.value_or(99);
  };
  run([&]() -> asio::awaitable<void> {
    while (!live->key()) co_await taken->wait(asio::use_awaitable);
    const std::int32_t mine = *live->key();
    // Keys no other lease takes: this database's only lease holds `mine`.
    const std::int32_t blipped = mine == std::numeric_limits<std::int32_t>::max() ? 1 : mine + 1;
    const std::int32_t rowless = blipped == std::numeric_limits<std::int32_t>::max() ? 1 : blipped + 1;
    co_await exec(fmt::format("INSERT INTO job_runners (runner) VALUES ({})", blipped));
    for (const char* name : {"live", "blipped", "rowless", "no lease"}) co_await enqueue(P(name));
    auto of_live = JOBS_REQUIRE(co_await worker_pool::claim(*pool, std::nullopt, mine)).job;
    auto of_blipped = JOBS_REQUIRE(co_await worker_pool::claim(*pool, std::nullopt, blipped)).job;
    auto of_rowless = JOBS_REQUIRE(co_await worker_pool::claim(*pool, std::nullopt, rowless)).job;
    auto without = JOBS_REQUIRE(co_await worker_pool::claim(*pool)).job;
    CO_ASSERT_TRUE(of_live && of_blipped && of_rowless && without);

    // The runner with a row but without its lock is noted missing, and keeps its job within
    // the grace; the one without a row loses its job at once.
    EXPECT_EQ(co_await sweep(1h), 1u);
    EXPECT_EQ(co_await status_of(of_rowless->id), "pending");
    EXPECT_EQ(co_await sweep(1h), 0u);
    EXPECT_EQ(co_await status_of(of_blipped->id), "running");
    const std::string missing =
        fmt::format("UPDATE job_runners SET runner = runner WHERE runner = {} AND missing_since IS NOT NULL", blipped);
    EXPECT_EQ(co_await exec(missing), 1);

    // It takes its lock again: no longer missing, and no grace runs out for it.
    auto session = co_await other.acquire();
    CO_ASSERT_TRUE(session.has_value());
    CO_ASSERT_TRUE(co_await session->query(fmt::format("SELECT pg_advisory_lock({}, {})", jobs::runner_lock_class, blipped)));
    EXPECT_EQ(co_await sweep(0ms), 0u);
    EXPECT_EQ(co_await exec(missing), 0);
    EXPECT_EQ(co_await status_of(of_blipped->id), "running");

    // Its session ends for good: noted missing, then taken over once the grace has passed.
    CO_ASSERT_TRUE(co_await session->query(fmt::format("SELECT pg_advisory_unlock({}, {})", jobs::runner_lock_class, blipped)));
    EXPECT_EQ(co_await sweep(1h), 0u);
    EXPECT_EQ(co_await sweep(0ms), 1u);
    EXPECT_EQ(co_await status_of(of_blipped->id), "pending");
    EXPECT_EQ(co_await status_of(of_live->id), "running");
    EXPECT_EQ(co_await status_of(without->id), "running");
    EXPECT_EQ(co_await exec(fmt::format("UPDATE job_runners SET runner = runner WHERE runner = {}", blipped)), 0)
        << "the row of a runner missing past the grace, with no job left, stays";

    // Taken up by the next claim, as a new attempt.
    auto again = JOBS_REQUIRE(co_await worker_pool::claim(*pool, std::nullopt, mine)).job;
    CO_ASSERT_TRUE(again.has_value());
    EXPECT_TRUE(again->id == of_blipped->id || again->id == of_rowless->id);
    EXPECT_EQ(again->attempt, 2);

    // A lease that ends drops its row: its jobs go back at the next sweep, whatever the grace.
    live->stop();
    CO_ASSERT_TRUE(co_await poll_until(
        [&]() -> asio::awaitable<bool> {
          co_return co_await exec(fmt::format("UPDATE job_runners SET runner = runner WHERE runner = {}", mine)) == 0;
        },
        20s));
    EXPECT_EQ(co_await sweep(1h), 2u);
    EXPECT_EQ(co_await status_of(of_live->id), "pending");
  }());
  stop_tasks();
}

// A deferred claim never ran: the job is due again after the delay, and the claim does not
// count as an attempt.
TEST_F(QueueTest, DeferPutsTheJobBackForLaterAndGivesItsAttemptBack) {
  run([&]() -> asio::awaitable<void> {
    auto job = co_await enqueue_and_claim(P("d"));
    CO_ASSERT_TRUE(job.has_value());
    EXPECT_EQ(job->attempt, 1);
    const auto before = hv::system_clock()->now();
    JOBS_REQUIRE(co_await queue::defer(*pool, job->job_attempt(), 1h));
    const auto after = hv::system_clock()->now();
    auto row = JOBS_REQUIRE(co_await queue::find(*pool, job->id));
    EXPECT_EQ(row->status, "pending");
    EXPECT_EQ(row->attempt, 0);
    // Not due before the hour is up (the database's clock and ours may differ by a little).
    EXPECT_GT(row->scheduled_for, before + 1h - 5s);
    EXPECT_LT(row->scheduled_for, after + 1h + 5s);
    EXPECT_FALSE(JOBS_REQUIRE(co_await worker_pool::claim_one(*pool)).has_value());
    co_await exec(fmt::format("UPDATE jobs SET scheduled_for = now() WHERE id = '{}'", id_text(job->id)));
    auto again = JOBS_REQUIRE(co_await worker_pool::claim_one(*pool));
    CO_ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->id, job->id);
    EXPECT_EQ(again->attempt, 1);
  }());
}

// ---- the listener ---------------------------------------------------------------------------

asio::awaitable<std::optional<int>> listener_backend(pg::Pool pool) {
  auto conn = co_await pool.acquire();
  if (!conn) co_return std::nullopt;
  auto row = co_await conn->query_opt(
      "SELECT pid FROM pg_stat_activity WHERE datname = current_database() AND query LIKE 'LISTEN%' "
      "AND pid <> pg_backend_pid() ORDER BY backend_start DESC LIMIT 1");
  if (!row || !*row) co_return std::nullopt;
  auto pid = (*row)->get<std::int64_t>(0);
  if (!pid) co_return std::nullopt;
  co_return static_cast<int>(*pid);
}

TEST_F(QueueTest, ListenerWakesOnEveryNotificationAndAfterEachSubscription) {
  pg::ListenerSettings settings;
  settings.receive_retry = 0ms;
  auto [wake, task] = queue::spawn_listener(ioc.get_executor(), *pool, settings, listener_stop);
  tasks.push_back(task);
  run([&]() -> asio::awaitable<void> {
    // The first subscription wakes once.
    // Waits for the listener's `n`th wake (a wake that came first left a permit).
    auto wakes = [&](std::uint64_t n) -> asio::awaitable<void> {
      while (wake->generation() < n) co_await wake->wait(asio::use_awaitable);
    };
    co_await wakes(1);
    EXPECT_EQ(wake->generation(), 1u);
    // Any notification on the channel wakes, whatever its payload.
    co_await exec("NOTIFY jobs_inserted");
    co_await exec("NOTIFY jobs_inserted, 'not a job id'");
    co_await wakes(3);
    EXPECT_EQ(wake->generation(), 3u);
    // Losing the connection: it subscribes again and wakes the workers for the gap.
    auto pid = co_await listener_backend(*pool);
    CO_ASSERT_TRUE(pid.has_value());
    co_await exec(fmt::format("SELECT pg_terminate_backend({})", *pid));
    co_await wakes(4);
    EXPECT_EQ(wake->generation(), 4u);
    auto new_pid = co_await listener_backend(*pool);
    CO_ASSERT_TRUE(new_pid.has_value());
    EXPECT_NE(*new_pid, *pid);
    co_await exec("NOTIFY jobs_inserted");
    co_await wakes(5);
    EXPECT_EQ(wake->generation(), 5u);
  }(), 60s, 2);
}

// The statement the listener's backend ran last ("" when there is no such backend).
asio::awaitable<std::string> listener_statement(pg::Pool pool) {
  auto conn = co_await pool.acquire();
  if (!conn) co_return "";
  auto row = co_await conn->query_opt(
      "SELECT query FROM pg_stat_activity WHERE datname = current_database() AND query LIKE '%LISTEN%' "
      "AND pid <> pg_backend_pid() ORDER BY backend_start DESC LIMIT 1");
  if (!row || !*row) co_return "";
  co_return (*row)->get<std::string>(0).value_or("");
}

// On one thread, so that the listener has taken each notification's next step by the time the
// test sees that notification's wake.
TEST_F(QueueTest, ListenerStopsListeningWhileNoWorkerWaitsAndListensAgainWhenOneDoes) {
  auto [wake, task] = queue::spawn_listener(ioc.get_executor(), *pool, {}, listener_stop);
  tasks.push_back(task);
  run([&]() -> asio::awaitable<void> {
    auto wakes = [&](std::uint64_t n) { return wake->wait_generation(n, asio::use_awaitable); };
    co_await wakes(1);  // subscribed; nobody waits, so it left a permit
    const auto pid = co_await listener_backend(*pool);
    CO_ASSERT_TRUE(pid.has_value());
    // Notifications that find every worker busy: the listener keeps listening up to the limit.
    for (std::size_t i = 1; i < queue::unneeded_before_unlisten; ++i) co_await exec("NOTIFY jobs_inserted");
    co_await wakes(queue::unneeded_before_unlisten);
    EXPECT_EQ(co_await listener_statement(*pool), "LISTEN \"jobs_inserted\"");
    // The last one of the limit: it stops listening (and watches for a worker that waits).
    co_await exec("NOTIFY jobs_inserted");
    co_await wakes(queue::unneeded_before_unlisten + 1);

    // A worker takes the permit a notification left, then waits: the listener listens again on
    // the connection it kept, and wakes it with no notification sent.
    const auto before = wake->generation();
    co_await wake->wait(asio::use_awaitable);
    co_await wake->wait(asio::use_awaitable);
    EXPECT_EQ(wake->generation(), before + 1);
    EXPECT_EQ(co_await listener_backend(*pool), pid);
    EXPECT_EQ(co_await listener_statement(*pool), "LISTEN \"jobs_inserted\"");

    // A notification wakes a waiting worker again.
    co_await wake->wait(asio::use_awaitable);  // the permit the subscription left
    auto released = hv::ShutdownSignal::create();
    wake->wait(asio::bind_executor(ioc, [released](boost::system::error_code) { released->raise(); }));
    EXPECT_EQ(wake->waiting(), 1u);
    co_await exec("NOTIFY jobs_inserted");
    co_await released->wait(asio::use_awaitable);
    EXPECT_EQ(wake->generation(), before + 2);
    EXPECT_EQ(wake->waiting(), 0u);
  }(), 60s, 1);
}

}  // namespace
}  // namespace jobstest
