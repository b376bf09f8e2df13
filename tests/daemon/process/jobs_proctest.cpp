// Jobs run by real daemon processes.
#include "daemon_process.hpp"

#include "dev_helper/dev_helper.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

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
// because the killed runner's lock went with its sessions and stayed gone for the runner's grace,
// not by the heartbeat's age (the heartbeat is set a day ahead once the runner is dead, so the
// stale sweep cannot requeue it).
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


// A deploy whose post-deploy hook is under way on the development helper (in this process, on
// the daemons' helper socket: its Git commands answered as done, its hook kept running) when its
// daemon is killed. The second daemon on the database takes the deploy over once the killed
// runner's grace has passed, and ends it failed, saying that the hook's outcome is unknown,
// without sending the hook again.
class KilledMidHook : public JobsInTheDaemon {
 protected:
  void SetUp() override {
    JobsInTheDaemon::SetUp();
    namespace hc = helper_client;
    auto helper = dev_helper::DevHelper::create(ioc_.get_executor(), daemon_process::fs::path(dir_) / "sandbox", {});
    ASSERT_TRUE(helper.has_value()) << helper.error();
    helper_ = *helper;
    ASSERT_TRUE(helper_->listen_unix(dir_ + "/helper.sock").has_value());
    // The probe, git init, remote add, fetch, reset and rev-parse; then the hook, which lasts.
    helper_->script(hc::Verb::GitSubprocess, dev_helper::Fault::delayed(0ms).repeat(6));
    helper_->script(hc::Verb::GitSubprocess, dev_helper::Fault::delayed(std::chrono::hours(1)));
    thread_ = std::thread([this] { ioc_.run(); });
    const std::string sql =
        "INSERT INTO packages (id, name, disk_bytes, inode_count, cpu_shares, memory_max_bytes, max_sites, max_dbs, "
        "allowed_php_versions, backup_schedule) VALUES ('" + package_ + "', 'standard', 1073741824, 100000, 100, "
        "1073741824, 10, 10, '{8.3}', 'daily');"
        "INSERT INTO users (id, email, password_hash) VALUES ('" + user_ + "', 'hook@example.test', 'x');"
        "INSERT INTO hosting_accounts (id, user_id, package_id, os_username, os_uid, home_dir, status) VALUES ('" +
        account_ + "', '" + user_ + "', '" + package_ + "', 'hooked', 41001, '/home/hooked', 'active');"
        "INSERT INTO sites (id, account_id, slug, app_type, php_version, document_root, status, git_remote_url) VALUES "
        "('" + site_ + "', '" + account_ + "', 'hooked', 'php', '8.3', '/home/hooked/sites/hooked/public', 'active', "
        "'https://git.example.test/origin.git');"
        "INSERT INTO jobs (id, correlation_id, kind, payload) VALUES ('" + job_ + "', gen_random_uuid(), 'deploy_site', "
        "'{\"site_id\":\"" + site_ + "\",\"branch\":\"main\",\"post_hook\":\"echo ran >> hook-runs\"}')";
    ASSERT_EQ(hv::test::exec_sql(conninfo_, sql), "");
  }
  void TearDown() override {
    if (helper_) helper_->stop();
    work_.reset();
    ioc_.stop();
    if (thread_.joinable()) thread_.join();
    JobsInTheDaemon::TearDown();
  }

  // The hooks the helper was sent.
  std::size_t hooks_sent() const {
    std::size_t n = 0;
    for (const auto& r : helper_->received()) {
      if (const auto* git = r.request.get_if<helper_client::req::GitSubprocess>(); git && git->program == "/bin/bash")
        ++n;
    }
    return n;
  }

  boost::asio::io_context ioc_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ = boost::asio::make_work_guard(ioc_);
  std::thread thread_;
  std::shared_ptr<dev_helper::DevHelper> helper_;
  const std::string package_ = "0b8f5f0e-49a8-4b63-8f4c-3a5e3b1f6d01";
  const std::string user_ = "1c2d3e4f-5a6b-4c7d-8e9f-0a1b2c3d4e02";
  const std::string account_ = "2d3e4f5a-6b7c-4d8e-9f0a-1b2c3d4e5f03";
  const std::string site_ = "3e4f5a6b-7c8d-4e9f-8a1b-2c3d4e5f6a04";
  const std::string job_ = "4f5a6b7c-8d9e-4f0a-9b2c-3d4e5f6a7b05";
};

TEST_F(KilledMidHook, TheOtherDaemonEndsTheDeploySayingTheHooksOutcomeIsUnknown) {
  auto killed = start();
  const auto until = std::chrono::steady_clock::now() + 120s;
  while (hooks_sent() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(hooks_sent(), 1u) << killed.stderr_text();
  ::kill(killed.pid, SIGKILL);
  EXPECT_EQ(killed.wait(30s), 128 + SIGKILL);

  const int admin = daemon_process::free_port(), user = daemon_process::free_port();
  auto survivor = start({{"admin_listen", "\"127.0.0.1:" + std::to_string(admin) + "\""},
                         {"user_listen", "\"127.0.0.1:" + std::to_string(user) + "\""}});
  const std::string state = "SELECT status || ' ' || attempt || ': ' || error FROM jobs WHERE id = '" + job_ + "'";
  const std::string want =
      "failed 2: helper: post_hook: its outcome is unknown: an earlier attempt of this job started it and was cut "
      "off before the host answered; it is not run again";
  EXPECT_EQ(await_answer(state, want, 180s), want) << survivor.stderr_text();
  EXPECT_EQ(hooks_sent(), 1u) << "the hook was sent again";
  ::kill(survivor.pid, SIGTERM);
  EXPECT_EQ(survivor.wait(60s), 0) << survivor.stderr_text();
}

}  // namespace
