// The scheduler's task bodies on PostgreSQL, each run directly with a clock of the test's own,
// against the development helper as the panel's host and a second one over TLS as an enrolled
// host.
#include "daemon/jobs/kinds/account_rows_fixture.hpp"

#include "common/log.hpp"
#include "daemon/jobs/backup_dispatch.hpp"
#include "daemon/jobs/backup_prune.hpp"
#include "daemon/jobs/cert_renew_check.hpp"
#include "daemon/jobs/host_cert_expiry_check.hpp"
#include "daemon/jobs/host_probe.hpp"
#include "daemon/jobs/mail_host_health_tick.hpp"
#include "daemon/jobs/maintenance.hpp"
#include "daemon/jobs/periodic_enqueues.hpp"
#include "daemon/jobs/scheduled_tasks.hpp"
#include "daemon/scheduler.hpp"
#include "support/logged.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <sstream>

namespace jobstest {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using hv::test::has_line;
using hv::test::logged;

// 2026-06-07T10:00:00Z, a Sunday.
const hv::TimePoint run_time = hv::TimePoint(std::chrono::seconds(1780826400));
constexpr std::string_view run_time_sql = "timestamptz '2026-06-07T10:00:00Z'";

// A TCP listener on loopback that completes connections (the kernel's backlog) and never reads
// or writes: a peer that accepts TCP and never answers the TLS handshake.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0)
      throw std::runtime_error("silent listener");
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::fcntl(fd_, F_SETFL, O_NONBLOCK);
  }
  ~SilentListener() {
    for (int c : accepted_) ::close(c);
    ::close(fd_);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // Whether anybody connected so far.
  bool connected() {
    const int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return !accepted_.empty();
    accepted_.push_back(c);
    return true;
  }

 private:
  int fd_ = -1;
  unsigned port_ = 0;
  std::vector<int> accepted_;
};

class ScheduledTasks : public AccountRows {
 protected:
  dev_helper::DevHelperOptions local_options() const override { return {}; }
  dev_helper::DevHelperOptions remote_options() const override { return {}; }

  void at(hv::TimePoint t) { clock_->set(t); }
  void SetUp() override {
    // The tasks' own events at info too: some are what a run reports.
    hv::log::init(*hv::log::parse_filter("warn,halvenord::scheduler=info"));
    AccountRows::SetUp();
    state.clock = clock_;
  }
  // A hosts row of its own (no helper behind it unless `address` names one).
  Uuid add_host(const std::string& status, const std::string& address = "127.0.0.1:9",
                const std::string& extra_columns = "", const std::string& extra_values = "") {
    const Uuid id = new_id();
    sql(fmt::format("INSERT INTO hosts (id, hostname, address, status, cert_fingerprint{}) VALUES ('{}', 'h-{}.test', "
                    "'{}', '{}', 'AA:BB'{})",
                    extra_columns, text(id), text(id).substr(0, 8), address, status, extra_values));
    return id;
  }
  void move_to(const Account& a, const Uuid& host) {
    sql(fmt::format("UPDATE hosting_accounts SET host_id = '{}' WHERE id = '{}'", text(host), text(a.id)));
  }
  // A statement that fails: an insert into `table` (or an update or delete, by `operation`)
  // whose row matches `when` raises.
  void fail_on(const std::string& table, const std::string& operation, const std::string& when) {
    const std::string name = "fail_" + text(new_id()).substr(0, 8);
    const std::string row = operation == "DELETE" ? "OLD" : "NEW";
    sql(fmt::format("CREATE FUNCTION {0}() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN IF {1} THEN RAISE EXCEPTION "
                    "'refused by the test'; END IF; RETURN {2}; END $$",
                    name, when, row));
    sql(fmt::format("CREATE TRIGGER {0} BEFORE {1} ON {2} FOR EACH ROW EXECUTE FUNCTION {0}()", name, operation, table));
  }

  std::shared_ptr<hv::FakeClock> clock_ = std::make_shared<hv::FakeClock>(run_time);
};

// ---- the table and start-up -----------------------------------------------------------------

TEST_F(ScheduledTasks, StartUpGivesEveryTaskABody) {
  const auto tasks = jobs::scheduled_tasks();
  for (const auto& task : tasks) EXPECT_TRUE(task.body) << task.name;
  auto shutdown = hv::ShutdownSignal::create();
  auto started = halvenord::scheduler::start(ioc.get_executor(), state, shutdown, tasks);
  ASSERT_TRUE(started) << started.error().text;
  EXPECT_EQ((*started)->job_count(), 15u);
  shutdown->raise();
  ioc.poll();
}

// ---- the daily enqueues ---------------------------------------------------------------------

TEST_F(ScheduledTasks, EachDailyEnqueueAddsOneJobPerRun) {
  const struct {
    std::function<asio::awaitable<void>(AppState)> body;
    const char* kind;
  } tasks[] = {{jobs::enqueue_disk_usage_rollup, "disk_usage_rollup"},
               {jobs::enqueue_bandwidth_rollup, "bandwidth_rollup"},
               {jobs::enqueue_analytics_rollup, "analytics_rollup"},
               {jobs::enqueue_trash_prune, "trash_prune"}};
  for (const auto& t : tasks) {
    // The second run finds the first run's job pending and adds its own all the same.
    const std::string out = logged([&] {
      run(t.body(state));
      run(t.body(state));
    });
    EXPECT_EQ(out, "") << t.kind;
    EXPECT_EQ(value(fmt::format("SELECT count(*) || ' ' || count(DISTINCT correlation_id) || ' ' || "
                                "bool_and(payload = '{{}}'::jsonb AND status = 'pending' AND scheduled_for <= now()) "
                                "FROM jobs WHERE kind = '{}'",
                                t.kind)),
              "2 2 true")
        << t.kind;
  }
  // Runs of the scheduler: one job per due instant, however many daemons run it.
  sql("DELETE FROM jobs");
  const auto scheduled = [&](hv::TimePoint instant) {
    AppState copy = state;
    copy.scheduled_run =
        std::make_shared<const halvenord::scheduler::ScheduledRun>(halvenord::scheduler::ScheduledRun{"enqueue_trash_prune", instant});
    return copy;
  };
  run(jobs::enqueue_trash_prune(scheduled(run_time)));
  run(jobs::enqueue_trash_prune(scheduled(run_time)));
  run(jobs::enqueue_trash_prune(scheduled(run_time + std::chrono::hours(24))));
  EXPECT_EQ(value("SELECT count(*) FROM jobs WHERE kind = 'trash_prune'"), "2");

  fail_on("jobs", "INSERT", "NEW.kind = 'trash_prune'");
  const std::string out = logged([&] { run(jobs::enqueue_trash_prune(state)); });
  EXPECT_TRUE(has_line(out, "enqueue trash_prune failed")) << out;
  EXPECT_TRUE(contains(out, "db error: enqueue: ") && contains(out, "refused by the test")) << out;
  EXPECT_EQ(value("SELECT count(*) FROM jobs WHERE kind = 'trash_prune'"), "2");
}

// ---- the maintenance statements -------------------------------------------------------------

TEST_F(ScheduledTasks, StuckJobsGoBackToPendingAfterSixtySeconds) {
  const auto job = [&](const std::string& status, const std::string& heartbeat) {
    const Uuid id = new_id();
    sql(fmt::format("INSERT INTO jobs (id, correlation_id, kind, payload, status, heartbeat_at) VALUES ('{}', '{}', "
                    "'trash_prune', '{{}}', '{}', {})",
                    text(id), text(new_id()), status, heartbeat));
    return id;
  };
  const Uuid stale = job("running", "now() - interval '61 seconds'");
  const Uuid fresh = job("running", "now() - interval '50 seconds'");
  const Uuid silent = job("running", "NULL");
  const Uuid done = job("succeeded", "now() - interval '1 hour'");
  EXPECT_EQ(logged([&] { run(jobs::stuck_job_watchdog(state)); }), "");
  const auto status = [&](const Uuid& id) { return value(fmt::format("SELECT status FROM jobs WHERE id = '{}'", text(id))); };
  EXPECT_EQ(status(stale), "pending");
  EXPECT_EQ(status(fresh), "running");
  EXPECT_EQ(status(silent), "running");
  EXPECT_EQ(status(done), "succeeded");
}

TEST_F(ScheduledTasks, ExpiredRowsAndSuspensionsAreCleared) {
  const Account a = add_account(), b = add_account(), c = add_account();
  const Uuid site = add_site(a, "s1");
  sql(fmt::format("INSERT INTO domain_verifications (id, site_id, domain, expected_token, expires_at) VALUES "
                  "('{}', '{}', 'old.example', 't', now() - interval '1 second'), "
                  "('{}', '{}', 'new.example', 't', now() + interval '1 hour')",
                  text(new_id()), text(site), text(new_id()), text(site)));
  for (const int age : {365, 366, 400}) {
    sql(fmt::format("INSERT INTO account_usage (account_id, day) VALUES ('{}', CURRENT_DATE - {})", text(a.id), age));
    sql(fmt::format("INSERT INTO site_analytics (site_id, day) VALUES ('{}', CURRENT_DATE - {})", text(site), age));
  }
  sql(fmt::format("UPDATE hosting_accounts SET suspended_until = now() - interval '1 minute' WHERE id IN ('{}', '{}')",
                  text(a.id), text(b.id)));
  sql(fmt::format("UPDATE hosting_accounts SET suspended_until = now() + interval '1 day' WHERE id = '{}'", text(c.id)));

  std::string out = logged([&] {
    run(jobs::domain_verifications_prune(state));
    run(jobs::retention_prune(state));
    run(jobs::soft_suspend_cleanup(state));
  });
  EXPECT_EQ(value("SELECT string_agg(domain, ',') FROM domain_verifications"), "new.example");
  EXPECT_EQ(value("SELECT string_agg((CURRENT_DATE - day)::text, ',') FROM account_usage"), "365");
  EXPECT_EQ(value("SELECT string_agg((CURRENT_DATE - day)::text, ',') FROM site_analytics"), "365");
  EXPECT_EQ(value("SELECT count(*) FROM hosting_accounts WHERE suspended_until IS NOT NULL"), "1");
  EXPECT_TRUE(has_line(out, "retention prune done", {{"account_usage", "2"}, {"site_analytics", "2"}})) << out;
  EXPECT_TRUE(has_line(out, "cleared expired soft-suspensions", {{"lifted", "2"}})) << out;

  // Nothing left to do: the retention prune reports its zeros, the cleanup says nothing.
  out = logged([&] {
    run(jobs::retention_prune(state));
    run(jobs::soft_suspend_cleanup(state));
  });
  EXPECT_TRUE(has_line(out, "retention prune done", {{"account_usage", "0"}, {"site_analytics", "0"}})) << out;
  EXPECT_FALSE(contains(out, "soft-suspensions")) << out;

  // A failed delete of the usage rows leaves the analytics delete to run; one error holds both.
  sql(fmt::format("INSERT INTO account_usage (account_id, day) VALUES ('{}', CURRENT_DATE - 500)", text(a.id)));
  sql(fmt::format("INSERT INTO site_analytics (site_id, day) VALUES ('{}', CURRENT_DATE - 500)", text(site)));
  fail_on("account_usage", "DELETE", "true");
  out = logged([&] { run(jobs::retention_prune(state)); });
  EXPECT_TRUE(has_line(out, "retention prune failed", {{"e2", "Ok(1)"}})) << out;
  EXPECT_TRUE(contains(out, R"x("e1":"Err()x") && contains(out, "refused by the test")) << out;
  EXPECT_EQ(value("SELECT count(*) FROM site_analytics"), "1");
  EXPECT_EQ(value("SELECT count(*) FROM account_usage"), "2");
}

// ---- failed selections ----------------------------------------------------------------------

TEST_F(ScheduledTasks, AFailedSelectionEndsTheRunWithItsText) {
  const struct {
    std::function<asio::awaitable<void>(AppState)> body;
    const char* table;
    const char* message;
    const char* error;
  } cases[] = {
      {jobs::cert_renew_check_task, "certificates", "cert_renew_check failed", "db error: cert_renew_check: "},
      {jobs::backup_dispatch_task, "backups_config", "backup_dispatch failed", "db error: backup_dispatch select: "},
      {jobs::backup_prune_task, "backups_config", "backup_prune failed", "db error: backup_prune select: "},
      {jobs::host_cert_expiry_check_task, "hosts", "host_cert_expiry_check failed", "db error: cert expiry select: "},
      {jobs::mail_host_health_tick_task, "outgoing_webhooks", "mail_host_health_tick failed",
       "db error: mail_host_health_tick select: "},
  };
  for (const auto& c : cases) {
    sql(fmt::format("ALTER TABLE {0} RENAME TO {0}_away", c.table));
    const std::string out = logged([&] { run(c.body(state)); });
    sql(fmt::format("ALTER TABLE {0}_away RENAME TO {0}", c.table));
    EXPECT_TRUE(contains(out, R"("level":"ERROR")")) << out;
    EXPECT_TRUE(has_line(out, c.message)) << out;
    EXPECT_TRUE(contains(out, fmt::format(R"("error":"{})", c.error))) << out;
  }
}

// ---- host probe -----------------------------------------------------------------------------

TEST_F(ScheduledTasks, HostProbeRecordsWhoAnswered) {
  SilentListener silent, retired;
  sql(fmt::format("UPDATE hosts SET status = 'pending' WHERE id = '{}'", remote_->host_id_text()));
  const Uuid stalled = add_host("reachable", silent.address());
  const Uuid still_down = add_host("unreachable", silent.address());
  const Uuid retiring = add_host("retiring", retired.address());

  const std::string out = logged([&] { run(jobs::host_probe(state), 60s, 2); });
  const auto row = [&](const Uuid& id) {
    return value(fmt::format("SELECT status || ' ' || coalesce(last_seen_at = {}, false) FROM hosts WHERE id = '{}'",
                             run_time_sql, text(id)));
  };
  // The answering host carries the run's clock reading, not the time of its reply.
  EXPECT_EQ(row(remote_->host_id()), "reachable true");
  EXPECT_EQ(row(stalled), "unreachable false");
  EXPECT_EQ(row(still_down), "unreachable false");
  EXPECT_EQ(row(retiring), "retiring false");
  EXPECT_FALSE(retired.connected());
  EXPECT_TRUE(silent.connected());
  // No answer within the bound: the ping's own time-out, or the connection's check-out under it.
  for (const Uuid& id : {stalled, still_down})
    EXPECT_TRUE(has_line(out, "host probe failed", {{"host_id", text(id)}, {"error", "ping: timeout"}}) ||
                has_line(out, "host probe failed", {{"host_id", text(id)}, {"error", "pool get: TimedOut"}}))
        << out;
  EXPECT_FALSE(contains(out, remote_->host_id_text())) << out;
}

TEST_F(ScheduledTasks, AHostBusyWithFourLongCallsAnswersShortCallsAndTheProbe) {
  // Four reads of the host that hold their connections far longer than the test runs.
  remote_->helper().script(hc::Verb::ReadAccessLog, dev_helper::Fault::delayed(10min).repeat(4));
  auto busy = [](std::shared_ptr<hc::HostRouter> router, Uuid host,
                 std::shared_ptr<dev_helper::DevHelper> helper) -> asio::awaitable<hc::CallResult> {
    auto client = co_await router->client_for_host(host);
    if (!client) co_return std::unexpected(hc::CallError::of(hc::CallError::Kind::unreached, client.error().to_string()));
    auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < 4; ++i) {
      hc::Request read = hc::req::ReadAccessLog{20001, "/home/u", "s", "access", 0, 1024, std::nullopt};
      asio::co_spawn(ex, (*client)->call(std::move(read)), asio::detached);
    }
    // Until the long calls hold as many connections as they may.
    asio::steady_timer tick(ex);
    const auto reads = [&] {
      const auto got = helper->received();
      return std::count_if(got.begin(), got.end(), [](const auto& r) { return r.verb == hc::Verb::ReadAccessLog; });
    };
    while (reads() < 3) {
      tick.expires_after(10ms);
      co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    co_return co_await (*client)->call(hc::req::ReloadNginx{});
  };
  auto helper = std::shared_ptr<dev_helper::DevHelper>(std::shared_ptr<void>(), &remote_->helper());
  const auto short_call = run(busy(state.host_router, remote_->host_id(), helper), 60s, 2);
  ASSERT_TRUE(short_call.has_value()) << short_call.error();
  EXPECT_TRUE(short_call->is<hc::resp::NginxReloaded>()) << short_call->fmt();

  const std::string out = logged([&] { run(jobs::host_probe(state), 60s, 2); });
  EXPECT_EQ(value(fmt::format("SELECT status FROM hosts WHERE id = '{}'", remote_->host_id_text())), "reachable");
  EXPECT_FALSE(contains(out, remote_->host_id_text())) << out;
  remote_->helper().drop_connections();
}

// ---- host certificate expiry ----------------------------------------------------------------

TEST_F(ScheduledTasks, HostsWhoseCertificateExpiresSoonAreReportedEveryRun) {
  // The clock reads 2026-06-07T10:00:00Z: the window ends 2026-07-07T10:00:00Z.
  const auto host = [&](const std::string& status, const std::string& expires) {
    return add_host(status, "127.0.0.1:9", ", cert_expires_at", ", " + expires);
  };
  const Uuid expired = host("pending", "timestamptz '2026-06-06T09:05:00Z'");
  const Uuid soon = host("unreachable", "timestamptz '2026-06-30T09:05:00.25Z'");
  const Uuid at_bound = host("reachable", "timestamptz '2026-07-07T10:00:00Z'");
  const Uuid retiring = host("retiring", "timestamptz '2026-06-06T09:05:00Z'");
  const Uuid never = host("reachable", "NULL");

  const auto audit_rows = [&](const Uuid& id) {
    return value(fmt::format("SELECT count(*) FROM audit_log WHERE action = 'host.cert_expiry_warning' AND "
                             "target_kind = 'host' AND target_id = '{}' AND actor_user_id IS NULL",
                             text(id)));
  };
  std::string out;
  for (int day = 0; day < 2; ++day) {
    out = logged([&] {
      auto done = run(jobs::host_cert_expiry_check(state));
      EXPECT_TRUE(done) << done.error().to_string();
    });
  }
  const struct {
    const char* name;
    Uuid id;
    const char* rows;
  } expected[] = {{"expired", expired, "2"}, {"soon", soon, "2"},   {"at the bound", at_bound, "0"},
                  {"retiring", retiring, "0"}, {"never enrolled", never, "0"}};
  for (const auto& e : expected) {
    EXPECT_EQ(audit_rows(e.id), e.rows) << e.name;
    EXPECT_EQ(contains(out, text(e.id)), std::string(e.rows) != "0") << e.name << out;
  }
  EXPECT_EQ(value(fmt::format("SELECT details::text FROM audit_log WHERE target_id = '{}' LIMIT 1", text(soon))),
            fmt::format(R"({{"hostname": "h-{}.test", "expires_at": "2026-06-30 9:05:00.25 +00:00:00"}})",
                        text(soon).substr(0, 8)));
  EXPECT_TRUE(has_line(out, "host cert expires within 30 days; admin should re-enroll",
                       {{"host_id", text(soon)}, {"expires_at", "2026-06-30 9:05:00.25 +00:00:00"}}))
      << out;

  // A refused audit append: the warnings are written, the run ends well, no row is added.
  fail_on("audit_log", "INSERT", "true");
  out = logged([&] {
    auto done = run(jobs::host_cert_expiry_check(state));
    EXPECT_TRUE(done) << done.error().to_string();
  });
  EXPECT_TRUE(contains(out, text(expired)) && contains(out, text(soon))) << out;
  EXPECT_FALSE(contains(out, "failed")) << out;
  EXPECT_EQ(audit_rows(expired), "2");
}

// ---- backup dispatch ------------------------------------------------------------------------

class BackupDispatch : public ScheduledTasks {
 protected:
  Uuid configure(const Account& a, const std::string& schedule, const std::string& next_due) {
    const Uuid id = new_id();
    sql(fmt::format("INSERT INTO backups_config (id, account_id, destination_kind, destination_url, schedule, "
                    "next_due_at) VALUES ('{}', '{}', 'local', '/srv/backups/{}', '{}', {})",
                    text(id), text(a.id), a.name, schedule, next_due));
    return id;
  }
  std::string backups_of(const Account& a) {
    return value(fmt::format("SELECT count(*) FROM jobs WHERE kind = 'backup_run' AND payload->>'account_id' = '{}' "
                             "AND NOT (payload->>'manual')::boolean",
                             text(a.id)));
  }
  std::string next_due(const Uuid& config) {
    return value(fmt::format("SELECT to_char(next_due_at AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS') FROM "
                             "backups_config WHERE id = '{}'",
                             text(config)));
  }
  void job_of(const Account& a, const std::string& kind, const std::string& status) {
    sql(fmt::format("INSERT INTO jobs (id, correlation_id, kind, payload, status) VALUES ('{}', '{}', '{}', "
                    "'{{\"account_id\":\"{}\"}}', '{}')",
                    text(new_id()), text(new_id()), kind, text(a.id), status));
  }
};

TEST_F(BackupDispatch, DueConfigurationsGetAJobAndMoveOnePeriodAhead) {
  const std::string now(run_time_sql);
  const Uuid down = add_host("unreachable"), retiring = add_host("retiring"), pending = add_host("pending");
  struct Case {
    const char* name;
    std::string schedule;
    std::string next_due;
    std::function<void(const Account&)> prepare;
    const char* jobs;
    const char* due_after;
  };
  const std::vector<Case> cases = {
      {"due at the bound, daily", "daily", now, {}, "1", "2026-06-08 10:00:00"},
      {"overdue, twice daily", "twice_daily", now + " - interval '3 days'", {}, "1", "2026-06-07 22:00:00"},
      {"weekly, a minute late", "weekly", now + " - interval '1 minute'", {}, "1", "2026-06-14 09:59:00"},
      {"daily, found overdue a day and an hour", "daily", now + " - interval '25 hours'", {}, "1",
       "2026-06-08 09:00:00"},
      {"capitalised Daily", "Daily", now, {}, "1", "2026-06-08 10:00:00"},
      {"other text", "hourly", now, {}, "1", "2026-06-08 10:00:00"},
      {"not due yet", "daily", now + " + interval '1 second'", {}, "0", "2026-06-07 10:00:01"},
      {"never due", "daily", "NULL", {}, "0", ""},
      {"host unreachable", "daily", now, [&](const Account& a) { move_to(a, down); }, "0", "2026-06-07 10:00:00"},
      {"host retiring", "daily", now, [&](const Account& a) { move_to(a, retiring); }, "1", "2026-06-08 10:00:00"},
      {"host pending", "daily", now, [&](const Account& a) { move_to(a, pending); }, "1", "2026-06-08 10:00:00"},
      {"restore pending", "daily", now, [&](const Account& a) { job_of(a, "restore_run", "pending"); }, "0",
       "2026-06-07 10:00:00"},
      {"backup running", "daily", now, [&](const Account& a) { job_of(a, "backup_run", "running"); }, "0",
       "2026-06-07 10:00:00"},
      {"earlier backup finished", "daily", now, [&](const Account& a) { job_of(a, "backup_run", "failed"); }, "1",
       "2026-06-08 10:00:00"},
  };
  std::vector<std::pair<Account, Uuid>> rows;
  for (const auto& c : cases) {
    const Account a = add_account();
    if (c.prepare) c.prepare(a);
    rows.emplace_back(a, configure(a, c.schedule, c.next_due));
  }
  // A configuration without an account is never dispatched.
  sql(fmt::format("INSERT INTO backups_config (id, destination_kind, destination_url, schedule, next_due_at) VALUES "
                  "('{}', 'local', '/srv/backups/none', 'daily', {})",
                  text(new_id()), now));

  const std::string out = logged([&] {
    auto done = run(jobs::backup_dispatch(state));
    EXPECT_TRUE(done) << done.error().to_string();
  });
  EXPECT_EQ(out, "");
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(backups_of(rows[i].first), cases[i].jobs) << cases[i].name;
    EXPECT_EQ(next_due(rows[i].second), cases[i].due_after) << cases[i].name;
  }
  EXPECT_EQ(value("SELECT count(*) FROM jobs WHERE kind = 'backup_run' AND payload ? 'manual'"),
            value("SELECT count(*) FROM jobs WHERE kind = 'backup_run' AND payload->>'manual' = 'false' AND "
                  "status <> 'running'"));
  EXPECT_EQ(value(fmt::format("SELECT payload::text FROM jobs WHERE kind = 'backup_run' AND payload->>'config_id' = '{}'",
                              text(rows[0].second))),
            fmt::format(R"({{"manual": false, "config_id": "{}", "account_id": "{}"}})", text(rows[0].second),
                        text(rows[0].first.id)));
  EXPECT_EQ(value("SELECT count(DISTINCT correlation_id) = count(*) FROM jobs"), "t");

  // A second run at the same time finds nothing more to do.
  ASSERT_TRUE(run(jobs::backup_dispatch(state)));
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(backups_of(rows[i].first), cases[i].jobs) << cases[i].name;
}

// Day after day the run that finds a daily configuration due reads the clock a little later or
// earlier: the configuration is dispatched every day and stays at its time of day.
TEST_F(BackupDispatch, ADailyConfigurationKeepsItsTimeOfDayOver400Days) {
  const Account a = add_account();
  const Uuid config = configure(a, "daily", "timestamptz '2026-06-07T10:02:30Z'");
  run([&]() -> asio::awaitable<void> {
    for (int day = 0; day < 400; ++day) {
      // The 10:05 run, its clock reading late by up to four minutes.
      const auto late = std::chrono::seconds((day * 37) % 240);
      at(run_time + std::chrono::hours(24) * day + std::chrono::minutes(5) + late);
      auto done = co_await jobs::backup_dispatch(state);
      CO_ASSERT_TRUE(done) << done.error().to_string();
      auto conn = JOBS_REQUIRE(co_await pool->acquire());
      auto ended = co_await conn.execute("UPDATE jobs SET status = 'succeeded' WHERE kind = 'backup_run'");
      CO_ASSERT_TRUE(ended) << ended.error().message();
    }
  }(), 240s);
  EXPECT_EQ(backups_of(a), "400");
  EXPECT_EQ(next_due(config), "2027-07-12 10:02:30");
}

// A run of the scheduler takes the configurations due by its instant, however late it reads
// the clock: the ones due after the instant belong to the next run, so no run takes two runs'
// share, and the next due time keeps the configuration's time of day.
TEST_F(BackupDispatch, AScheduledRunDispatchesUpToItsInstantNotItsLateClockReading) {
  const Account on_time = add_account(), after = add_account();
  const Uuid on_time_config = configure(on_time, "daily", "timestamptz '2026-06-07T10:04:59Z'");
  const Uuid after_config = configure(after, "daily", "timestamptz '2026-06-07T10:05:01Z'");
  const auto scheduled = [&](hv::TimePoint instant) {
    AppState copy = state;
    copy.scheduled_run = std::make_shared<const halvenord::scheduler::ScheduledRun>(
        halvenord::scheduler::ScheduledRun{"backup_dispatch", instant});
    return copy;
  };
  // The 10:05 run reads the clock two minutes late.
  at(run_time + 7min);
  ASSERT_TRUE(run(jobs::backup_dispatch(scheduled(run_time + 5min))));
  EXPECT_EQ(backups_of(on_time), "1");
  EXPECT_EQ(next_due(on_time_config), "2026-06-08 10:04:59");
  EXPECT_EQ(backups_of(after), "0");
  EXPECT_EQ(next_due(after_config), "2026-06-07 10:05:01");
  // The 10:10 run, on time, takes the other.
  at(run_time + 10min);
  ASSERT_TRUE(run(jobs::backup_dispatch(scheduled(run_time + 10min))));
  EXPECT_EQ(backups_of(on_time), "1");
  EXPECT_EQ(backups_of(after), "1");
  EXPECT_EQ(next_due(after_config), "2026-06-08 10:05:01");
}

TEST_F(BackupDispatch, AFailedEnqueueLeavesTheConfigurationDue) {
  const Account refused = add_account(), fine = add_account();
  const Uuid refused_config = configure(refused, "daily", std::string(run_time_sql));
  const Uuid fine_config = configure(fine, "daily", std::string(run_time_sql));
  fail_on("jobs", "INSERT", fmt::format("NEW.payload->>'account_id' = '{}'", text(refused.id)));
  const std::string out = logged([&] { run(jobs::backup_dispatch_task(state)); });
  EXPECT_TRUE(has_line(out, "enqueue backup_run failed",
                       {{"account_id", text(refused.id)}, {"error", "db error: enqueue: refused by the test"}}))
      << out;
  EXPECT_FALSE(contains(out, "backup_dispatch failed")) << out;
  EXPECT_EQ(backups_of(refused), "0");
  EXPECT_EQ(next_due(refused_config), "2026-06-07 10:00:00");
  EXPECT_EQ(backups_of(fine), "1");
  EXPECT_EQ(next_due(fine_config), "2026-06-08 10:00:00");
}

TEST_F(BackupDispatch, OverlappingRunsEnqueueEachConfigurationOnce) {
  std::vector<Account> accounts;
  for (int i = 0; i < 20; ++i) {
    accounts.push_back(add_account());
    configure(accounts.back(), "daily", std::string(run_time_sql));
  }
  const auto both = [&]() -> asio::awaitable<void> {
    auto [first, second] = co_await (jobs::backup_dispatch(state) && jobs::backup_dispatch(state));
    EXPECT_TRUE(first && second);
  };
  run(both(), 60s, 2);
  for (const auto& a : accounts) EXPECT_EQ(backups_of(a), "1") << a.name;
}

// ---- backup prune ---------------------------------------------------------------------------

class BackupPrune : public ScheduledTasks {
 protected:
  void configure(const std::optional<Account>& a, const std::string& url) {
    sql(fmt::format("INSERT INTO backups_config (id, account_id, destination_kind, destination_url, schedule) VALUES "
                    "('{}', {}, 'local', '{}', 'daily')",
                    text(new_id()), a ? "'" + text(a->id) + "'" : std::string("NULL"), url));
  }
  // The repositories of the restic_run requests of `action` that `helper` received, sorted, and
  // the other members of each request as one text.
  static std::vector<std::string> asked(const DevHelper& helper, hc::ResticAction action) {
    std::vector<std::string> out;
    for (const auto& r : helper.received()) {
      const auto* restic = r.request.get_if<hc::req::ResticRun>();
      if (restic == nullptr || restic->args.action != action) continue;
      const auto& a = restic->args;
      out.push_back(fmt::format("{} paths={} tags={} snapshot={} keep={}{}{}", a.repo.expose(), a.paths.size(),
                                a.tags.size(), a.snapshot_id.has_value(), a.keep_daily.has_value(),
                                a.keep_weekly.has_value(), a.keep_monthly.has_value()));
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  static std::vector<std::string> prunes(const DevHelper& helper) { return asked(helper, hc::ResticAction::Prune); }
  static std::vector<std::string> checks(const DevHelper& helper) { return asked(helper, hc::ResticAction::Check); }
};

TEST_F(BackupPrune, EachRepositoryIsPrunedOnceOnTheHostOfItsAccounts) {
  const Account a = add_account(), b = add_account(), far = add_account({.remote = true});
  const std::string secret_url = "rest:https://backup:s3cret@backups.example/repo?token=t0k";
  configure(a, "/srv/backups/shared");
  configure(b, "/srv/backups/shared");
  configure(std::nullopt, "/srv/backups/orphan");
  configure(far, secret_url);
  // The first prune on the local host fails as a call; the run goes on.
  local_->script(hc::Verb::ResticRun, Fault::error(dev_helper::operation_failed, "disk on fire"));
  const Account c = add_account();
  configure(c, "/srv/backups/second");

  std::string out = logged([&] {
    auto done = run(jobs::backup_prune(state), 60s, 2);
    EXPECT_TRUE(done) << done.error().to_string();
  });
  EXPECT_EQ(prunes(*local_), (std::vector<std::string>{
                                 "/srv/backups/second paths=0 tags=0 snapshot=false keep=falsefalsefalse",
                                 "/srv/backups/shared paths=0 tags=0 snapshot=false keep=falsefalsefalse"}));
  EXPECT_EQ(prunes(remote_->helper()),
            (std::vector<std::string>{secret_url + " paths=0 tags=0 snapshot=false keep=falsefalsefalse"}));
  // Each repository restic answered for is checked after its prune, on the same host; the one
  // whose prune call failed is not.
  EXPECT_EQ(checks(*local_),
            (std::vector<std::string>{"/srv/backups/shared paths=0 tags=0 snapshot=false keep=falsefalsefalse"}));
  EXPECT_EQ(checks(remote_->helper()),
            (std::vector<std::string>{secret_url + " paths=0 tags=0 snapshot=false keep=falsefalsefalse"}));
  EXPECT_TRUE(has_line(out, "helper call for prune failed",
                       {{"error", "rpc: server returned error: code=-32000, message=disk on fire"}}))
      << out;
  EXPECT_TRUE(has_line(out, "restic prune ok", {{"repo", "rest:https://***@backups.example/repo"}})) << out;
  EXPECT_FALSE(contains(out, "s3cret") || contains(out, "t0k")) << out;

  // Replies of another kind, and restic's own failure.
  local_->clear_received();
  local_->script(hc::Verb::ResticRun, Fault::wrong_kind_of(hc::ResponseKind::Pong));
  local_->script(hc::Verb::ResticRun, Fault::replying(hc::resp::ResticRan{"", "it broke", -1}));
  out = logged([&] { ASSERT_TRUE(run(jobs::backup_prune(state), 60s, 2)); });
  EXPECT_TRUE(has_line(out, "unexpected response: Pong")) << out;
  EXPECT_TRUE(has_line(out, "restic prune non-zero", {{"exit_code", "-1"}, {"stderr", "it broke"}})) << out;
  EXPECT_EQ(prunes(*local_).size(), 2u);
  EXPECT_EQ(checks(*local_).size(), 1u);
}

class ResticPrune : public BackupPrune {
 protected:
  void SetUp() override {
    BackupPrune::SetUp();
    std::ofstream(dir_ / "restic-password") << "development repository password\n";
  }
  dev_helper::DevHelperOptions local_options() const override {
    return {.nginx_check = std::nullopt,
            .restic = dev_helper::ResticBackend{.binary = "restic", .password_file = (dir_ / "restic-password").string()}};
  }
};

TEST_F(ResticPrune, AUrlThatIsNoRepositoryIsReportedWithResticsError) {
  const Account a = add_account();
  configure(a, "/srv/backups/nothing-here");
  const std::string out = logged([&] { ASSERT_TRUE(run(jobs::backup_prune(state), 120s, 2)); });
  EXPECT_TRUE(has_line(out, "restic prune non-zero", {{"repo", "/srv/backups/nothing-here"}, {"exit_code", "1"}}))
      << out;
  EXPECT_TRUE(contains(out, "repository")) << out;
}

// ---- mail host health -----------------------------------------------------------------------

class MailHealth : public ScheduledTasks {
 protected:
  // `n` failure rows of `host_text` created `age` before the run's clock.
  void failures(const std::string& host_text, int n, const std::string& age = "10 minutes",
                const std::string& event = "mail.mailbox.create.failed") {
    sql(fmt::format("INSERT INTO outgoing_webhooks (id, event_type, payload, target_channel, created_at) SELECT "
                    "gen_random_uuid(), '{}', jsonb_build_object('host_id', '{}'), '{}', {} - interval '{}' FROM "
                    "generate_series(1, {})",
                    event, host_text, text(channel_), run_time_sql, age, n));
  }
  std::string events_of(const Uuid& host) {
    return value(fmt::format("SELECT count(*) FROM outgoing_webhooks WHERE event_type = 'mail.host.unreachable' AND "
                             "payload->>'host_id' = '{}'",
                             text(host)));
  }
};

TEST_F(MailHealth, HostsWithTenFailuresInTheHourAreReportedOnceAnHour) {
  follow("mail.host.unreachable", 2);
  sql(fmt::format("INSERT INTO alerts_config (id, alert_type, channel_ids, enabled) VALUES ('{}', "
                  "'mail.host.unreachable', '{{{}}}', false)",
                  text(new_id()), text(channel_)));
  const Uuid failing = add_host("reachable"), quiet = add_host("reachable"), edge = add_host("reachable"),
             reported = add_host("reachable"), at_start = add_host("reachable"), other = add_host("reachable");
  const Uuid unknown = new_id();
  failures(text(failing), 10);
  failures(text(quiet), 9);
  failures(text(edge), 9);
  failures(text(edge), 1, "3600 seconds");  // exactly at the window's start: not counted
  failures(text(reported), 12);
  failures(text(at_start), 10);
  failures(text(other), 10, "1 minute", "mail.mailbox.created");
  failures(text(unknown), 10);
  failures("not-a-uuid", 10);
  sql(fmt::format("UPDATE hosts SET host_unreachable_emitted_at = {} - interval '3599 seconds' WHERE id = '{}'",
                  run_time_sql, text(reported)));
  sql(fmt::format("UPDATE hosts SET host_unreachable_emitted_at = {} - interval '3600 seconds' WHERE id = '{}'",
                  run_time_sql, text(at_start)));

  std::string out = logged([&] {
    auto done = run(jobs::mail_host_health_tick(state));
    EXPECT_TRUE(done) << done.error().to_string();
  });
  const struct {
    const char* name;
    Uuid id;
    const char* rows;
  } expected[] = {{"ten failures", failing, "2"},     {"nine", quiet, "0"},
                  {"nine in the window", edge, "0"},  {"reported 3599 s ago", reported, "0"},
                  {"reported at the window start", at_start, "2"}, {"other events", other, "0"},
                  {"no hosts row", unknown, "2"}};
  for (const auto& e : expected) EXPECT_EQ(events_of(e.id), e.rows) << e.name;
  EXPECT_EQ(value(fmt::format("SELECT DISTINCT payload::text FROM outgoing_webhooks WHERE event_type = "
                              "'mail.host.unreachable' AND payload->>'host_id' = '{}'",
                              text(failing))),
            fmt::format(R"({{"host_id": "{}", "window_secs": 3600, "failure_count": 10}})", text(failing)));
  EXPECT_EQ(value(fmt::format("SELECT host_unreachable_emitted_at = {} FROM hosts WHERE id = '{}'", run_time_sql,
                              text(failing))),
            "t");
  EXPECT_TRUE(has_line(out, "invalid host_id in webhook payload", {{"host_id", "not-a-uuid"}})) << out;

  // Five minutes on, only the host without a row is reported again; an hour on, all of them.
  at(run_time + 5min);
  ASSERT_TRUE(run(jobs::mail_host_health_tick(state)));
  EXPECT_EQ(events_of(failing), "2");
  EXPECT_EQ(events_of(unknown), "4");
  at(run_time + 3600s);
  failures(text(failing), 10, "-50 minutes");
  ASSERT_TRUE(run(jobs::mail_host_health_tick(state)));
  EXPECT_EQ(events_of(failing), "4");

  // A refused fan-out leaves the host unmarked, to be tried again.
  at(run_time + 7200s);
  failures(text(quiet), 10, "-110 minutes");
  fail_on("outgoing_webhooks", "INSERT",
          fmt::format("NEW.event_type = 'mail.host.unreachable' AND NEW.payload->>'host_id' = '{}'", text(quiet)));
  out = logged([&] { ASSERT_TRUE(run(jobs::mail_host_health_tick(state))); });
  EXPECT_TRUE(has_line(out, "mail.host.unreachable webhook insert failed", {{"host_id", text(quiet)}})) << out;
  EXPECT_EQ(value(fmt::format("SELECT host_unreachable_emitted_at IS NULL FROM hosts WHERE id = '{}'", text(quiet))),
            "t");
}

}  // namespace
}  // namespace jobstest
