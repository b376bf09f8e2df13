// The shares of the workers: backups beyond theirs wait pending, and other kinds go on; the
// scheduler's periodic jobs get theirs of a steady stream of requested ones.
#include "jobs_fixture.hpp"

namespace jobstest {
namespace {

// The scripted test kind standing in for a backup and for a site's provisioning.
struct BackupStandIn : TestKind {
  static constexpr jobs::JobKind kind = jobs::JobKind::backup_run;
};
struct ProvisionStandIn : TestKind {
  static constexpr jobs::JobKind kind = jobs::JobKind::provision_site;
};
struct DeployStandIn : TestKind {
  static constexpr jobs::JobKind kind = jobs::JobKind::deploy_site;
};
const jobs::KindHandler<BackupStandIn> backup_stand_in;
const jobs::KindHandler<ProvisionStandIn> provision_stand_in;
const jobs::KindHandler<DeployStandIn> deploy_stand_in;

const jobs::JobKindHandler* backup_lookup(jobs::JobKind kind) {
  if (kind == jobs::JobKind::backup_run) return &backup_stand_in;
  if (kind == jobs::JobKind::provision_site) return &provision_stand_in;
  if (kind == jobs::JobKind::deploy_site) return &deploy_stand_in;
  return nullptr;
}

class BackupLimit : public JobsTest {
 protected:
  asio::awaitable<Uuid> enqueue_as(jobs::JobKind kind, TestPayload p,
                                   jobs::queue::Origin origin = jobs::queue::Origin::requested) {
    auto id = co_await jobs::queue::enqueue(*pool, kind, payload_of(p), new_id(), std::nullopt, origin);
    if (!id) ADD_FAILURE() << id.error().to_string();
    co_return id ? *id : Uuid{};
  }
  // How many of the jobs named `stem` followed by a number have run.
  std::size_t runs_of(const std::string& stem, int n) {
    std::size_t runs = 0;
    for (int i = 0; i < n; ++i) runs += recorder.run_count(stem + std::to_string(i));
    return runs;
  }
  std::size_t waiting_backups() {
    std::size_t n = 0;
    for (const auto& line : recorder.lines()) n += line.starts_with("waiting backup") ? 1 : 0;
    return n;
  }
};

// Four workers, six backups that hold until released: two run (half the workers), and a
// provisioning queued after them starts while they still run.
TEST_F(BackupLimit, AProvisioningQueuedBehindBackupsStartsBeforeTheyEnd) {
  auto config = quick_config();
  config.handlers = &backup_lookup;
  start_pool(config);
  std::vector<Uuid> backups;
  run([&]() -> asio::awaitable<void> {
    for (int i = 0; i < 6; ++i) {
      const std::string name = "backup" + std::to_string(i);
      backups.push_back(co_await enqueue_as(jobs::JobKind::backup_run, P(name).gate(name)));
    }
  }());
  ASSERT_TRUE(run_until([&]() -> asio::awaitable<bool> { co_return waiting_backups() == 2; }, 120s));
  run([&]() -> asio::awaitable<void> {
    (void)co_await enqueue_as(jobs::JobKind::provision_site, P("provision").steps(1));
  }());
  ASSERT_TRUE(run_until([&]() -> asio::awaitable<bool> { co_return recorder.run_count("provision") == 1; }, 120s))
      << "the provisioning did not start while the backups held every worker";
  EXPECT_EQ(waiting_backups(), 2u);

  // Released, the others run in turn, never more than two at once.
  for (int i = 0; i < 6; ++i) gates.open("backup" + std::to_string(i));
  ASSERT_TRUE(run_until_succeeded(backups, 120s));
  std::vector<std::pair<std::chrono::steady_clock::time_point, int>> edges;
  for (int i = 0; i < 6; ++i) {
    for (const auto& in : recorder.of("backup" + std::to_string(i))) {
      edges.emplace_back(in.start, 1);
      edges.emplace_back(in.end, -1);
    }
  }
  std::sort(edges.begin(), edges.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first < b.first : a.second < b.second;
  });
  int at_once = 0, most = 0;
  for (const auto& [t, d] : edges) most = std::max(most, at_once += d);
  EXPECT_LE(most, 2);
}

// A backup's success mark that claims the worker's next job counts the backups running after
// the mark: with one backup at a time, the marked backup's place goes to the next one at once.
TEST_F(BackupLimit, ABackupsSuccessMarkClaimsTheNextBackupInItsPlace) {
  run([&]() -> asio::awaitable<void> {
    const Uuid first = co_await enqueue_as(jobs::JobKind::backup_run, P("first"));
    auto running = JOBS_REQUIRE(co_await jobs::worker_pool::claim(*pool, std::nullopt, std::nullopt, 1));
    CO_ASSERT_TRUE(running.job.has_value());
    CO_ASSERT_EQ(running.job->id, first);
    const Uuid second = co_await enqueue_as(jobs::JobKind::backup_run, P("second"));
    // While the first runs, the second waits.
    auto none = JOBS_REQUIRE(co_await jobs::worker_pool::claim(*pool, std::nullopt, std::nullopt, 1));
    EXPECT_FALSE(none.job.has_value());
    auto next = JOBS_REQUIRE(
        co_await jobs::worker_pool::succeed_and_claim(*pool, running.job->job_attempt(), std::nullopt, 1));
    auto claimed = JOBS_REQUIRE(std::move(next));
    CO_ASSERT_TRUE(claimed.job.has_value());
    EXPECT_EQ(claimed.job->id, second);
  }());
}

// A scheduled backup queued behind a steady stream of requested deploys (a backlog that never
// runs dry while the test looks) runs once a worker has taken its share of deploys, not after
// all of them; with no share (0), the deploys all go first.
//
// The order is the one in which the database marked the jobs running: a trigger logs each claim
// with a number from a sequence, drawn inside the claim's own transaction. Two claims at once
// (one per worker) have no order between them, so a bound allows for the other worker's claim
// under way when the backup was taken.
TEST_F(BackupLimit, AScheduledBackupRunsAmidASteadyStreamOfRequestedDeploys) {
  constexpr int deploys = 120;
  constexpr int workers = 2;
  run([&]() -> asio::awaitable<void> {
    co_await exec("CREATE TABLE claim_log (seq bigserial PRIMARY KEY, job uuid NOT NULL, kind text NOT NULL)");
    co_await exec(
        "CREATE FUNCTION log_claim() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
        "INSERT INTO claim_log (job, kind) VALUES (NEW.id, NEW.kind); RETURN NEW; END $$");
    co_await exec(
        "CREATE TRIGGER log_claim AFTER UPDATE OF status ON jobs FOR EACH ROW "
        "WHEN (NEW.status = 'running' AND OLD.status <> 'running') EXECUTE FUNCTION log_claim()");
  }());
  for (const std::uint64_t every : {4, 0}) {
    SCOPED_TRACE(every);
    recorder.reset();
    auto config = quick_config();
    config.workers = workers;
    config.periodic_every = every;
    config.handlers = &backup_lookup;
    Uuid backup{};
    run([&]() -> asio::awaitable<void> {
      co_await exec("DELETE FROM jobs");
      co_await exec("DELETE FROM claim_log");
      backup = co_await enqueue_as(jobs::JobKind::backup_run, P("backup"), jobs::queue::Origin::periodic);
      for (int i = 0; i < deploys; ++i)
        (void)co_await enqueue_as(jobs::JobKind::deploy_site, P("deploy" + std::to_string(i)).steps(1));
    }());
    start_pool(config);
    ASSERT_TRUE(run_until_succeeded({backup}, 60s));
    // Deploys claimed before the backup's claim, and after it.
    std::int64_t before = -1, after = -1;
    run([&]() -> asio::awaitable<void> {
      auto conn = JOBS_REQUIRE(co_await pool->acquire());
      auto row = JOBS_REQUIRE(co_await conn.query_one(
          "WITH b AS (SELECT min(seq) AS seq FROM claim_log WHERE kind = 'backup_run') "
          "SELECT count(*) FILTER (WHERE l.seq < b.seq), count(*) FILTER (WHERE l.seq > b.seq) "
          "FROM claim_log l, b WHERE l.kind = 'deploy_site'"));
      before = JOBS_REQUIRE(row.get<std::int64_t>(0));
      after = JOBS_REQUIRE(row.get<std::int64_t>(1));
    }());
    if (every > 0) {
      // Each of the two workers takes its four deploys, then the backup first.
      EXPECT_LE(before, static_cast<std::int64_t>(workers * every + workers))
          << "the backup waited behind the stream of deploys";
    } else {
      // Taken once no deploy was left to claim but the one the other worker was claiming.
      EXPECT_GE(before, deploys - (workers - 1)) << "the backup went ahead of the deploys";
      EXPECT_LE(after, workers - 1);
    }
    stop_tasks();
    shutdown = hv::ShutdownSignal::create();
    listener_stop = hv::ShutdownSignal::create();
  }
}

// A batch of periodic jobs that hold their workers (long roll-ups, say) takes at most half the
// workers for its share: requested jobs queued with it keep being served by the others and all
// finish while the batch still holds.
TEST_F(BackupLimit, RequestedJobsNeverWaitBehindAWholeBatch) {
  constexpr int batch = 8, requested = 40;
  auto config = quick_config();
  config.periodic_every = 1;
  config.handlers = &backup_lookup;
  std::vector<Uuid> asked;
  run([&]() -> asio::awaitable<void> {
    for (int i = 0; i < batch; ++i) {
      const std::string name = "rollup" + std::to_string(i);
      (void)co_await enqueue_as(jobs::JobKind::provision_site, P(name).gate(name), jobs::queue::Origin::periodic);
    }
    for (int i = 0; i < requested; ++i)
      asked.push_back(co_await enqueue_as(jobs::JobKind::deploy_site, P("deploy" + std::to_string(i)).steps(1)));
  }());
  start_pool(config);
  ASSERT_TRUE(run_until_succeeded(asked, 60s)) << "requested jobs waited behind the batch";
  EXPECT_GE(runs_of("rollup", batch), 2u);
  // Claimed before the last request was (claims' start times): while requests were due, the
  // batch had two workers of four (it takes the others once none is due).
  run([&]() -> asio::awaitable<void> {
    auto conn = JOBS_REQUIRE(co_await pool->acquire());
    auto row = JOBS_REQUIRE(co_await conn.query_one(
        "SELECT count(*) FROM jobs WHERE periodic AND started_at < (SELECT max(started_at) FROM jobs WHERE NOT "
        "periodic)"));
    EXPECT_EQ(JOBS_REQUIRE(row.get<std::int64_t>(0)), 2);
  }());
  for (int i = 0; i < batch; ++i) gates.open("rollup" + std::to_string(i));
}

}  // namespace
}  // namespace jobstest
