// The backups' share of the workers: backups beyond it wait pending, and other kinds go on.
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
const jobs::KindHandler<BackupStandIn> backup_stand_in;
const jobs::KindHandler<ProvisionStandIn> provision_stand_in;

const jobs::JobKindHandler* backup_lookup(jobs::JobKind kind) {
  if (kind == jobs::JobKind::backup_run) return &backup_stand_in;
  if (kind == jobs::JobKind::provision_site) return &provision_stand_in;
  return nullptr;
}

class BackupLimit : public JobsTest {
 protected:
  asio::awaitable<Uuid> enqueue_as(jobs::JobKind kind, TestPayload p) {
    auto id = co_await jobs::queue::enqueue(*pool, kind, payload_of(p), new_id());
    if (!id) ADD_FAILURE() << id.error().to_string();
    co_return id ? *id : Uuid{};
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

}  // namespace
}  // namespace jobstest
