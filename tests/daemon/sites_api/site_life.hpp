#pragma once
// The site routes with the real workers behind them and the development helper (which installs
// a vhost only when nginx -t accepts it, with every other vhost of its sandbox): what a user
// asks through the API, followed to the files on the host.
#include "../jobs/local_host.hpp"
#include "sites_fixture.hpp"

#include "daemon/ws/ticket.hpp"
#include "pg/listener.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

namespace sitestest {

namespace fs = std::filesystem;

inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class SiteLife : public SitesFixture {
 protected:
  std::shared_ptr<halvenord::JobEventHub> hub = std::make_shared<halvenord::JobEventHub>();
  jobstest::LocalHost host;
  std::shared_ptr<dev_helper::DevHelper> helper;
  fs::path dir;
  // What the helper is started with (a fixture changes them before this SetUp runs).
  dev_helper::DevHelperOptions helper_options{.nginx_check = "nginx"};

  void SetUp() override {
    SitesFixture::SetUp();
    dir = fs::path(hv::test::temp_dir()) / ("site-life-" + text(random_id()).substr(0, 8));
    ASSERT_EQ(host.start(ioc, conninfo, dir, state, helper_options), "");
    helper = host.helper;
    state.events = hub;
    state.tickets = std::make_shared<halvenord::RedisTicketStore>(state.redis);
    announce_job_ends();
    // Proofs expire by the database's clock, which the route compares with its own.
    state.clock = hv::system_clock();
    serve();
  }
  void TearDown() override {
    host.stop_workers(ioc, *state.db);
    SitesFixture::TearDown();
    host.stop(ioc);
  }

  // The trigger wait_for listens to: each job that reaches a final status is announced on
  // "test_job_ended" with its id.
  void announce_job_ends() {
    hv::test::run_co(ioc, [](pg::Pool pool) -> asio::awaitable<void> {
      auto conn = co_await pool.acquire();
      EXPECT_TRUE(conn.has_value());
      if (!conn) co_return;
      for (const char* sql : {
               "CREATE OR REPLACE FUNCTION test_announce_job_end() RETURNS trigger LANGUAGE plpgsql AS "
               "$$ BEGIN PERFORM pg_notify('test_job_ended', NEW.id::text); RETURN NEW; END $$",
               "CREATE OR REPLACE TRIGGER test_job_ended AFTER UPDATE ON jobs FOR EACH ROW "
               "WHEN (NEW.status IN ('succeeded', 'failed')) EXECUTE FUNCTION test_announce_job_end()"}) {
        auto done = co_await conn->execute(sql);
        EXPECT_TRUE(done.has_value()) << (done ? "" : pg::to_string(done.error()));
      }
    }(*state.db));
  }

  void start_workers() { host.start_workers(ioc, state); }

  // The job's final status, once it has one. A trigger of this test's database announces every
  // job that ends; the wait listens first, then reads the row, and reads it again on each
  // announcement of this job (or after the listener had to reconnect).
  std::string wait_for(const std::string& job) {
    auto wait = [](pg::Pool pool, std::string id) -> asio::awaitable<std::string> {
      pg::Listener listener(pool, {"test_job_ended"});
      auto final_status = [&]() -> asio::awaitable<std::optional<std::string>> {
        auto conn = co_await pool.acquire();
        if (!conn) co_return std::nullopt;
        auto row = co_await conn->query_opt("SELECT status::text FROM jobs WHERE id = $1::uuid", id);
        if (!row || !*row) co_return std::nullopt;
        auto status = (*row)->get<std::string>(0);
        if (status && (*status == "succeeded" || *status == "failed")) co_return *status;
        co_return std::nullopt;
      };
      for (;;) {
        auto event = co_await listener.next();
        const auto* note = std::get_if<pg::Notification>(&event);
        const bool look = std::holds_alternative<pg::Listener::Subscribed>(event) || (note && note->payload == id);
        if (!look) continue;
        if (auto status = co_await final_status()) co_return *status;
      }
    };
    return hv::test::run_co(ioc, wait(*state.db, job), std::chrono::seconds(90), 4);
  }
  std::string job_error(const std::string& job) {
    return value("SELECT coalesce(error, '') FROM jobs WHERE id = '" + job + "'");
  }
  // A PHP site "shop" of `who` for `domain`, made through the route: its id once its provisioning
  // has succeeded, else "" (and the test fails).
  std::string provisioned_site(const As& who, const std::string& domain) {
    const Reply created = send(who, http::Method::post, "/sites",
                               R"({"slug":"shop","app_type":"php","php_version":"8.2","initial_domain":")" + domain +
                                   "\"}");
    EXPECT_EQ(created.status, 202) << created.body;
    if (created.status != 202) return "";
    const std::string job = member(created, "job_id");
    const std::string status = wait_for(job);
    EXPECT_EQ(status, "succeeded") << job_error(job);
    return status == "succeeded" ? member(created, "site_id") : "";
  }
  fs::path vhost(const std::string& site) const { return helper->sandbox() / "nginx" / (site + ".conf"); }
  std::string member(const Reply& r, std::string_view name) {
    const auto doc = body_of(r);
    const auto* v = doc.is_object() ? doc.as_object().if_contains(name) : nullptr;
    return v && v->is_string() ? std::string(v->as_string()) : std::string();
  }
};

}  // namespace sitestest
