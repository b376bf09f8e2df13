// One hosting account from its creation to its termination through the admin listener, the
// real workers and the development helper as the panel's own host: created on a package made
// through the API, followed through the job lookup until it is active, limited, suspended and
// lifted in the order asked, and terminated.
#include "admin_fixture.hpp"

#include "../jobs/local_host.hpp"

#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <filesystem>

namespace admintest {
namespace {

namespace fs = std::filesystem;
using http::Method;
using namespace std::chrono_literals;

class AccountLife : public AdminFixture {
 protected:
  jobstest::LocalHost host;

  void SetUp() override {
    AdminFixture::SetUp();
    const fs::path dir = fs::path(hv::test::temp_dir()) / ("account-life-" + text(random_id()).substr(0, 8));
    ASSERT_EQ(host.start(ioc, conninfo, dir, state), "");
    state.events = std::make_shared<halvenord::JobEventHub>();
    serve();
    host.start_workers(ioc, state);
  }
  void TearDown() override {
    host.stop_workers(ioc, *state.db);
    AdminFixture::TearDown();
    host.stop(ioc);
  }

  // The job as the lookup answers it once it has a final status (the workers run meanwhile).
  boost::json::value finished(const As& who, const std::string& job) {
    return run([](AccountLife* self, As who, std::string job) -> asio::awaitable<boost::json::value> {
      const auto until = std::chrono::steady_clock::now() + 90s;
      for (;;) {
        const Reply r = co_await hv::test::web::send(self->admin_port(),
                                                     self->request(who, Method::get, "/jobs/" + job));
        auto doc = body_of(r);
        if (r.status == 200) {
          const auto& status = doc.at("status");
          if (status == "succeeded" || status == "failed") co_return doc;
        }
        if (std::chrono::steady_clock::now() > until) co_return doc;
        asio::steady_timer pause(co_await asio::this_coro::executor, 50ms);
        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      }
    }(this, who, job));
  }
  static std::string member(const Reply& r, std::string_view name) {
    return std::string(body_of(r).at(name).as_string());
  }
};

TEST_F(AccountLife, CreatedLimitedSuspendedLiftedAndTerminated) {
  const As root = admin();
  const Reply package = send(root, Method::post, "/packages",
                             R"({"name":"basic","disk_bytes":1073741824,"inode_count":100000,"cpu_shares":100,)"
                             R"("memory_max_bytes":536870912,"max_sites":1,"max_dbs":1,"allowed_php_versions":["8.3"],)"
                             R"("backup_schedule":"daily"})");
  ASSERT_EQ(package.status, 201) << package.body;

  const Reply created = send(root, Method::post, "/accounts",
                             R"({"email":"ada@example.test","password":"Correct-Horse-9","package_id":")" +
                                 member(package, "id") + R"("})");
  ASSERT_EQ(created.status, 202) << created.body;
  const std::string user = member(created, "user_id");
  const auto provision = finished(root, member(created, "job_id"));
  EXPECT_EQ(provision.at("kind"), "provision_account");
  ASSERT_EQ(provision.at("status"), "succeeded") << provision.at("error");

  auto account = body_of(send(root, Method::get, "/accounts/" + user));
  EXPECT_EQ(account.at("account_status"), "active");
  EXPECT_EQ(account.at("user_status"), "provisioning_failed");
  const std::string account_id(account.at("account_id").as_string());

  // A limit: the job applies the override on the host.
  ASSERT_EQ(send(root, Method::patch, "/accounts/" + user, R"({"disk_bytes_override":2147483648})").status, 204);
  const std::string limits_job =
      value("SELECT id FROM jobs WHERE kind = 'account_apply_limits' AND payload->>'account_id' = '" + account_id + "'");
  ASSERT_FALSE(limits_job.empty());
  EXPECT_EQ(finished(root, limits_job).at("status"), "succeeded");

  // A suspension and its lift asked at once run one after the other, in that order.
  const Reply suspended = send(root, Method::post, "/accounts/" + user + "/suspend", R"({"reason":"unpaid"})");
  const Reply lifted = send(root, Method::post, "/accounts/" + user + "/unsuspend");
  ASSERT_EQ(suspended.status, 202) << suspended.body;
  ASSERT_EQ(lifted.status, 202) << lifted.body;
  const auto first = finished(root, member(suspended, "job_id"));
  const auto second = finished(root, member(lifted, "job_id"));
  ASSERT_EQ(first.at("status"), "succeeded") << first.at("error");
  ASSERT_EQ(second.at("status"), "succeeded") << second.at("error");
  // Each job records its outcome in the audit log after its work.
  EXPECT_EQ(value("SELECT string_agg(action, ' ' ORDER BY id) FROM audit_log WHERE target_kind = 'hosting_account' "
                  "AND action IN ('account.suspended', 'account.unsuspended') AND target_id = '" + account_id + "'"),
            "account.suspended account.unsuspended");
  account = body_of(send(root, Method::get, "/accounts/" + user));
  EXPECT_EQ(account.at("account_status"), "active");

  // Terminated.
  const Reply deleted = send(root, Method::delete_, "/accounts/" + user);
  ASSERT_EQ(deleted.status, 202) << deleted.body;
  const auto termination = finished(root, member(deleted, "job_id"));
  ASSERT_EQ(termination.at("status"), "succeeded") << termination.at("error");
  EXPECT_EQ(body_of(send(root, Method::get, "/accounts/" + user)).at("account_status"), "terminated");
}

}  // namespace
}  // namespace admintest
