// Jobs run by real daemon processes.
#include "daemon_process.hpp"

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
  EXPECT_EQ(p.wait(30s), 0) << p.stderr_text();
}

}  // namespace
