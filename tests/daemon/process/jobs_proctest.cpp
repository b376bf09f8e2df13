// Jobs run by real daemon processes.
#include "daemon_process.hpp"

#include <optional>
#include <string>

using namespace std::chrono_literals;

namespace {

class JobsInTheDaemon : public daemon_process::DaemonProcess {
 protected:
  std::string query(const std::string& sql) { return hv::test::query_text(conninfo_, sql); }

  // Polls `sql` until it answers `want` or `limit` passes; the last answer.
  std::string await_answer(const std::string& sql, const std::string& want, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    std::string got = query(sql);
    while (got != want && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(50ms);
      got = query(sql);
    }
    return got;
  }
};

// A job whose run kills its process every time: five daemons die in it, one after the other,
// and the sixth claim gives the job up instead of dying a sixth time.
TEST_F(JobsInTheDaemon, AJobThatKillsItsWorkerEveryTimeIsGivenUpAfterFiveAttempts) {
  const std::string id = "3a0c6a4e-5f43-4a39-9d4e-2b8f0a6f7c11";
  ASSERT_EQ(hv::test::exec_sql(conninfo_, "INSERT INTO jobs (id, correlation_id, kind, payload) VALUES ('" + id +
                                              "', gen_random_uuid(), 'service_restart', '{\"service\":\"nginx\"}')"),
            "");
  const std::map<std::string, std::string> aborting = {{"test_only_aborting_job_kind", "\"service_restart\""}};
  const std::string state = "SELECT status || ' ' || attempt FROM jobs WHERE id = '" + id + "'";
  for (int attempt = 1; attempt <= 5; ++attempt) {
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    auto p = start(aborting);
    ASSERT_EQ(p.wait(120s), 128 + SIGABRT) << p.stderr_text();
    ASSERT_EQ(query(state), "running " + std::to_string(attempt));
    // The watchdog of another daemon finds the heartbeat stale and puts the job back.
    ASSERT_EQ(hv::test::exec_sql(conninfo_, "UPDATE jobs SET status = 'pending' WHERE id = '" + id + "'"), "");
  }
  auto p = start(aborting);
  EXPECT_EQ(await_answer(state, "failed 6", 60s), "failed 6") << p.stderr_text();
  EXPECT_EQ(query("SELECT error FROM jobs WHERE id = '" + id + "'"),
            "internal: gave up after 5 attempts: the worker was lost every time");
  ::kill(p.pid, SIGTERM);
  EXPECT_EQ(p.wait(120s), 0) << p.stderr_text();
}

// A job whose helper call hangs (the helper never answers): it stays running in its daemon for
// as long as the test wants.
class HangingJob : public JobsInTheDaemon {
 protected:
  void SetUp() override {
    JobsInTheDaemon::SetUp();
    helper_.emplace(daemon_process::fs::path(dir_) / "helper.sock");
    ASSERT_EQ(hv::test::exec_sql(conninfo_, "INSERT INTO jobs (id, correlation_id, kind, payload) VALUES ('" + id_ +
                                                "', gen_random_uuid(), 'service_restart', '{\"service\":\"nginx\"}')"),
              "");
  }
  void TearDown() override {
    helper_.reset();
    JobsInTheDaemon::TearDown();
  }

  const std::string id_ = "6f1d3c2a-8b4e-4c1f-9a7d-0e5b2c8d4f61";
  const std::string state_ = "SELECT status || ' ' || attempt FROM jobs WHERE id = '" + id_ + "'";
  std::optional<daemon_process::SilentHelper> helper_;
};

// SIGTERM closes the listeners at once and gives the addresses back: a replacement starts and
// serves on them while the old daemon still drains its running job (which stays the old
// daemon's: the replacement sees its runner alive).
TEST_F(HangingJob, AReplacementStartsWhileTheOldDaemonDrainsItsJob) {
  auto old = start();
  ASSERT_EQ(await_answer(state_, "running 1", 60s), "running 1") << old.stderr_text();
  ASSERT_TRUE(daemon_process::serving(admin_port_, user_port_, 120s)) << old.stderr_text();

  // Both addresses stop accepting while the old daemon still has its job to drain. How long
  // that took is recorded, not asserted: it depends on the machine's load.
  const auto sent = std::chrono::steady_clock::now();
  ::kill(old.pid, SIGTERM);
  EXPECT_TRUE(daemon_process::refusing(admin_port_, user_port_, 120s));
  const auto handed_over = std::chrono::steady_clock::now() - sent;
  RecordProperty("handover_ms",
                 static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(handed_over).count()));
  EXPECT_TRUE(old.running());

  auto replacement = start();
  EXPECT_TRUE(daemon_process::serving(admin_port_, user_port_, 120s)) << replacement.stderr_text();
  EXPECT_TRUE(old.running());
  EXPECT_EQ(query(state_), "running 1");

  // The helper goes away: the old daemon's job ends and the old daemon with it.
  helper_->release();
  EXPECT_EQ(old.wait(120s), 0) << old.stderr_text();
  EXPECT_TRUE(replacement.running()) << replacement.stderr_text();
  ::kill(replacement.pid, SIGTERM);
  EXPECT_EQ(replacement.wait(120s), 0) << replacement.stderr_text();
}

// A daemon killed while it runs a job: the next daemon on the database takes the job over
// because the killed runner's lock went with its sessions, not by the heartbeat's age (the
// heartbeat is set a day ahead once the runner is dead, so the stale sweep cannot requeue it).
TEST_F(HangingJob, AJobOfAKilledDaemonIsRedoneOnceItsLockIsGone) {
  auto killed = start();
  ASSERT_EQ(await_answer(state_, "running 1", 60s), "running 1") << killed.stderr_text();
  const auto sent = std::chrono::steady_clock::now();
  ::kill(killed.pid, SIGKILL);
  EXPECT_EQ(killed.wait(120s), 128 + SIGKILL);
  ASSERT_EQ(hv::test::exec_sql(conninfo_, "UPDATE jobs SET heartbeat_at = now() + interval '1 day' WHERE id = '" + id_ + "'"), "");

  auto next = start();
  EXPECT_EQ(await_answer(state_, "running 2", 120s), "running 2") << next.stderr_text();
  // Recorded, not asserted: it depends on the machine's load.
  const auto taken_over = std::chrono::steady_clock::now() - sent;
  RecordProperty("takeover_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(taken_over).count()));
  helper_->release();
  ::kill(next.pid, SIGTERM);
  EXPECT_EQ(next.wait(120s), 0) << next.stderr_text();
}

}  // namespace
