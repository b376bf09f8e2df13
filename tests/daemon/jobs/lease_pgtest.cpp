// A live runner keeps its jobs, and an attempt that cannot show it still holds its job sends no
// step that is not safe to repeat: through a relay to the database that goes silent, or holds
// the server's replies on the way.
#include "jobs_fixture.hpp"
#include "silent_proxy.hpp"

#include "daemon/ids.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <cstdlib>
#include <stdexcept>

namespace jobstest {
namespace {

std::string id_text(const Uuid& id) { return halvenord::ids::to_string(id); }

class Lease : public JobsTest {
 protected:
  // A pool on the test's database through `proxy`.
  std::shared_ptr<pg::Pool> pool_through(const SilentProxy& proxy, pg::PoolSettings settings = {}) {
    std::string through = conninfo;
    const auto at = through.find(" port=");
    through.replace(at, through.find(' ', at + 1) - at, fmt::format(" port={}", proxy.port()));
    auto made = pg::Pool::create(ioc.get_executor(), through, settings);
    if (!made) throw std::runtime_error(made.error().message());
    return std::make_shared<pg::Pool>(std::move(*made));
  }
  static SilentProxy::Endpoint server() {
    return {std::getenv("HV_PG_HOST"), static_cast<std::uint16_t>(std::atoi(std::getenv("HV_PG_PORT")))};
  }
};

// Two daemons on one database: the first reaches it through a path that goes silent while its
// job waits in its hook (the server ends the first daemon's sessions, and no word of it reaches
// that daemon); the second sweeps for the jobs of runners that are gone. The first notices its
// lost lease within its check's bound, takes the same key again within the second's grace, and
// its deploy succeeds at its first attempt, its hook run once.
TEST_F(Lease, ARunnerWhoseSessionsGoSilentKeepsItsRunningJob) {
  SilentProxy proxy(server());
  // The first daemon's statements wait for their reply well past the second daemon's grace.
  pg::PoolSettings first_settings;
  first_settings.query_timeout = 12s;
  auto first_pool = pool_through(proxy, first_settings);
  AppState first = state;
  first.db = first_pool;

  jobs::RunnerLeaseSettings quick;
  quick.check_period = 200ms;
  quick.check_timeout = 1s;
  quick.retry = 200ms;
  quick.takeover_grace = 6s;
  auto config = quick_config();
  config.workers = 1;
  config.stale_after = 60s;  // the takeover's to decide, not the heartbeat's
  config.listener.keepalive = 500ms;  // its silent session noticed, for the test's end
  const auto first_lease = jobs::RunnerLease::create(quick);
  config.lease = first_lease;
  auto started = jobs::worker_pool::launch(ioc.get_executor(), first, config, shutdown);
  tasks.insert(tasks.end(), started.begin(), started.end());

  Uuid id{};
  std::int32_t key = 0;
  std::int64_t old_pid = 0;
  run([&]() -> asio::awaitable<void> {
    id = co_await enqueue(P("deploy").steps(1).gate("deploy"));
    CO_ASSERT_TRUE(co_await poll_until([&]() -> asio::awaitable<bool> { co_return co_await recorded("waiting deploy"); },
                                       120s));
    key = *first_lease->key();
    auto conn = JOBS_REQUIRE(co_await pool->acquire());
    auto row = JOBS_REQUIRE(co_await conn.query_one(fmt::format(
        "SELECT pid::bigint FROM pg_locks WHERE locktype = 'advisory' AND objsubid = 2 AND granted AND objid = {}", key)));
    old_pid = JOBS_REQUIRE(row.get<std::int64_t>(0));
  }(), 180s, 4);

  // The second daemon, straight to the server.
  auto second_config = quick_config();
  second_config.workers = 1;
  second_config.stale_after = 60s;
  const auto second_lease = jobs::RunnerLease::create(quick);
  second_config.lease = second_lease;
  start_pool(second_config);

  proxy.cut();
  // The first daemon's lock is held again, by a session of its own other than the lost one.
  EXPECT_TRUE(run_until(
      [&]() -> asio::awaitable<bool> {
        auto conn = co_await pool->acquire();
        if (!conn) co_return false;
        auto held = co_await conn->query_opt(fmt::format(
            "SELECT 1 FROM pg_locks WHERE locktype = 'advisory' AND objsubid = 2 AND granted AND objid = {} AND pid <> {}",
            key, old_pid));
        co_return held && *held;
      },
      60s));
  gates.open("deploy");
  EXPECT_TRUE(run_until([&]() -> asio::awaitable<bool> { co_return co_await status_of(id) == "succeeded"; }, 120s));
  run([&]() -> asio::awaitable<void> {
    auto row = co_await row_of(id);
    CO_ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->attempt, 1) << "the job was taken over from its live runner";
  }());
  EXPECT_EQ(recorder.run_count("deploy"), 1);
  first_lease->stop();
  second_lease->stop();
}

// An attempt whose mark of a step not safe to repeat is confirmed only after its fence (the
// mark done, its reply held on the way as a stopped process or a frozen machine would hold it),
// by which time another attempt failed its job, sends nothing.
TEST_F(Lease, AStepWhoseMarkIsConfirmedLateIsNotSent) {
  SilentProxy proxy(server());
  // The attempt's one connection, opened (its statements prepared) before the replies are held
  // and lent without a round trip: the mark's write goes out and is done on the server, only its
  // reply waits. No heartbeat shares it.
  pg::PoolSettings one;
  one.max_connections = 1;
  one.test_before_acquire = false;
  AppState through = state;
  through.db = pool_through(proxy, one);
  auto config = quick_runner();
  config.fence = 300ms;
  config.heartbeat_period = 1h;
  Uuid id{};
  auto done = std::make_shared<bool>(false);
  run([&]() -> asio::awaitable<void> {
    id = co_await enqueue(P("hook").once().gate("hook"));
    auto claimed = JOBS_REQUIRE(co_await jobs::worker_pool::claim_one(*pool));
    CO_ASSERT_TRUE(claimed.has_value());
    asio::co_spawn(
        co_await asio::this_coro::executor,
        [job = std::move(*claimed), through, config, done]() mutable -> asio::awaitable<void> {
          (void)co_await jobs::runner::execute(std::move(job), through, config);
          *done = true;
        },
        asio::detached);
    CO_ASSERT_TRUE(co_await poll_until([&]() -> asio::awaitable<bool> { co_return co_await recorded("waiting hook"); },
                                       120s));
    // Prepared on that connection by a mark of an attempt that is not the job's (it changes nothing).
    (void)co_await jobs::queue::begin_in_flight(*through.db, jobs::JobAttempt{id, 1000}, "warm");
    proxy.hold_replies();
    gates.open("hook");
    // Marked under way on the server; the attempt has not heard so yet.
    CO_ASSERT_TRUE(co_await poll_until(
        [&]() -> asio::awaitable<bool> {
          auto row = co_await row_of(id);
          co_return row && row->result && row->result->is_object() && row->result->as_object().contains("in_flight");
        },
        120s));
    const auto marked = std::chrono::steady_clock::now();
    // Another attempt took the job over and failed it, its outcome unknown.
    EXPECT_EQ(co_await exec(fmt::format("UPDATE jobs SET status = 'failed', attempt = attempt + 1, error = 'once hook: "
                                        "its outcome is unknown' WHERE id = '{}'",
                                        id_text(id))),
              1);
    // The stall outlasts the fence.
    CO_ASSERT_TRUE(co_await poll_until(
        [&]() -> asio::awaitable<bool> { co_return std::chrono::steady_clock::now() - marked > 2 * config.fence; }, 60s));
    proxy.release_replies();
    CO_ASSERT_TRUE(co_await poll_until(
        [&]() -> asio::awaitable<bool> { co_return *done || co_await recorded("once hook"); }, 120s));
    EXPECT_FALSE(co_await recorded("once hook")) << "the step went out after its job was failed";
  }(), 240s, 4);
}

}  // namespace
}  // namespace jobstest
