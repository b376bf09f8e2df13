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
  // From here on, the database logs each job's entry into running and its leaving it, numbered
  // from a sequence inside the transaction that makes the change: the order the claims and ends
  // took, as the database saw them.
  asio::awaitable<void> log_status_changes() {
    co_await exec(
        "CREATE TABLE status_log (seq bigserial PRIMARY KEY, job uuid NOT NULL, kind text NOT NULL, "
        "periodic boolean NOT NULL, claimed boolean NOT NULL, status text NOT NULL)");
    co_await exec(
        "CREATE FUNCTION log_status() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
        "INSERT INTO status_log (job, kind, periodic, claimed, status) VALUES (NEW.id, NEW.kind, NEW.periodic, "
        "NEW.status = 'running', NEW.status); RETURN NEW; END $$");
    co_await exec(
        "CREATE TRIGGER log_status AFTER UPDATE OF status ON jobs FOR EACH ROW "
        "WHEN ((NEW.status = 'running') <> (OLD.status = 'running')) EXECUTE FUNCTION log_status()");
  }
  // One number from the database.
  std::int64_t count(const std::string& query) {
    std::int64_t n = -1;
    run([&]() -> asio::awaitable<void> {
      auto conn = JOBS_REQUIRE(co_await pool->acquire());
      auto row = JOBS_REQUIRE(co_await conn.query_one(query));
      n = JOBS_REQUIRE(row.get<std::int64_t>(0));
    }());
    return n;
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
  run(log_status_changes());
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
  // The runs, from each claim to the job's next change, leaving out the claims put back to
  // pending at once (two claims side by side may both take a place; the one over the share
  // gives it back without running); at each run's start, the runs then under way.
  const std::string runs =
      "WITH ev AS (SELECT seq, claimed, lead(seq) OVER (PARTITION BY job ORDER BY seq) AS next_seq, "
      "lead(status) OVER (PARTITION BY job ORDER BY seq) AS next_status FROM status_log WHERE kind = 'backup_run'), "
      "runs AS (SELECT seq AS s, next_seq AS e FROM ev WHERE claimed AND next_status IS DISTINCT FROM 'pending') ";
  EXPECT_EQ(count(runs + "SELECT count(*) FROM runs"), 6);
  EXPECT_LE(count(runs + "SELECT max((SELECT count(*) FROM runs o WHERE o.s <= r.s AND (o.e IS NULL OR o.e > r.s))) "
                         "FROM runs r"),
            2);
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
// The order is the one in which the database marked the jobs running. One worker makes every
// claim, so the claims have one order whatever the machine's speed (with two, the other worker
// claims on while the first is on its way to the backup, for as long as that takes).
TEST_F(BackupLimit, AScheduledBackupRunsAmidASteadyStreamOfRequestedDeploys) {
  constexpr int deploys = 120;
  constexpr int workers = 1;
  run(log_status_changes());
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
      co_await exec("DELETE FROM status_log");
      backup = co_await enqueue_as(jobs::JobKind::backup_run, P("backup"), jobs::queue::Origin::periodic);
      for (int i = 0; i < deploys; ++i)
        (void)co_await enqueue_as(jobs::JobKind::deploy_site, P("deploy" + std::to_string(i)).steps(1));
    }());
    start_pool(config);
    ASSERT_TRUE(run_until_succeeded({backup}, 60s));
    // Deploys claimed before the backup's claim, and after it.
    const auto deploys_claimed = [&](const char* side) {
      return count(std::string("SELECT count(*) FROM status_log l WHERE l.kind = 'deploy_site' AND l.claimed AND l.seq ") +
                   side + " (SELECT min(seq) FROM status_log WHERE kind = 'backup_run' AND claimed)");
    };
    const std::int64_t before = deploys_claimed("<"), after = deploys_claimed(">");
    if (every > 0) {
      // The worker takes its four deploys, then the backup first.
      EXPECT_EQ(before, static_cast<std::int64_t>(every)) << "the backup waited behind the stream of deploys";
    } else {
      // Taken once no deploy was left to claim.
      EXPECT_EQ(before, deploys) << "the backup went ahead of the deploys";
      EXPECT_EQ(after, 0);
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
  run(log_status_changes());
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
  // Claimed before the last request was (in the order of the claims): while requests were due,
  // the batch had two workers of four (it takes the others once none is due). The two workers
  // left claim side by side at the end: while one takes the last request, the other finds none
  // left to take and may take the batch's third, with no order between the two claims.
  const std::int64_t batch_early = count(
      "SELECT count(*) FROM status_log WHERE periodic AND claimed AND seq < (SELECT max(seq) FROM status_log WHERE "
      "NOT periodic AND claimed)");
  EXPECT_GE(batch_early, 2);
  EXPECT_LE(batch_early, 3) << "the batch took more than its share while requests were due";
  for (int i = 0; i < batch; ++i) gates.open("rollup" + std::to_string(i));
}

}  // namespace
}  // namespace jobstest
