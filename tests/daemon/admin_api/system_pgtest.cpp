// The panel's own server: the status document and its cache, service restarts, the reboot
// exchange, and the panel settings.
#include "platform_fixture.hpp"

#include "helper_client/protocol.hpp"
#include "helper_client/unix_client.hpp"
#include "pg/pool.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <sys/statvfs.h>

#include <cmath>
#include <vector>

namespace admintest {
namespace {

using dev_helper::Fault;
using http::Method;
namespace hc = helper_client;
namespace status = halvenord::system_status;

// Drives the status, restart, reboot and settings routes as a signed-in administrator and compares
// each reply with what the development helper received and what the database holds. The meminfo
// and loadavg readers are called directly, without a server. Time moves by hand on two clocks:
// advance_monotonic() ages the status snapshot, clock->advance() ages reboot tokens. A status test
// that needs a new reading must therefore let five seconds pass, rebuild with use_status(), or
// follow a failed call, since a good reading is served again until then.
class SystemTest : public PlatformFixture {
 protected:
  As root;
  void SetUp() override {
    PlatformFixture::SetUp();
    root = admin();
  }
  // Counts over everything the helper has received since the test began, so a cached reply shows
  // as an unchanged number. Tests with several rounds compare against an earlier count.
  std::size_t status_calls() const {
    std::size_t n = 0;
    for (const auto& r : helper->received()) n += r.verb == hc::Verb::ServiceStatus;
    return n;
  }
  Reply get_status() { return send(root, Method::get, "/system/status"); }
  Reply reboot(const As& who, const std::string& body) { return send(who, Method::post, "/system/reboot", body); }
  // The first half of the exchange: an empty body yields a token and reboots nothing. Pair it with
  // confirm() for the second call.
  std::string mint_reboot(const As& who) {
    const Reply r = reboot(who, "{}");
    EXPECT_EQ(r.status, 200) << r.body;
    return std::string(body_of(r).at("confirm_token").as_string());
  }
  // The token is pasted in without JSON escaping, so it must hold no quotes or backslashes.
  static std::string confirm(const std::string& token) { return R"({"confirm_token":")" + token + "\"}"; }
};

// ---- status ----

TEST(SystemStatusReaders, Meminfo) {
  // The expected values are percentages in use, not free.
  struct Case {
    std::string text;
    double mem;
    double swap;
  };
  // Used is (total - available) / total: 8000000 kB with 2000000 available gives 75, and swap of
  // 400 with 100 free gives 75. A missing available line counts as 0, hence 100. A total that is
  // absent, negative, zero or too large to hold gives 0 instead of a division by zero. The unit
  // may be missing and a plus sign is read. In the repeated MemTotal case 1000 of 2000 is 50; the
  // first line would have given 0.
  const std::vector<Case> cases{
      {"MemTotal: 8000000 kB\nMemAvailable: 2000000 kB\nSwapTotal: 0 kB\nSwapFree: 0 kB\n", 75, 0},
      {"MemTotal:       1000 kB\nSwapTotal:      400 kB\nSwapFree:       100 kB\n", 100, 75},  // no MemAvailable
      {"MemTotal: 1000 kB\r\nMemAvailable: 250 kB\r\n", 75, 0},
      {"MemTotal: 1000 kB\nMemAvailable: 5000 kB\n", 0, 0},  // more available than the total
      {"MemTotal: +1000 kB\nMemAvailable: 500\n", 50, 0},
      {"MemTotal: -1000 kB\nMemAvailable: 5\n", 0, 0},
      {"MemTotal: 99999999999999999999999 kB\n", 0, 0},
      {"MemTotal: 1000 kB\nMemTotal: 2000 kB\nMemAvailable: 1000 kB\n", 50, 0},  // the later line wins
      {"MemTotal:\nMemAvailable: 1 kB\n", 0, 0},
      {"", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The pair is memory first, swap second.
    const auto [mem, swap] = status::parse_meminfo(c.text);
    EXPECT_DOUBLE_EQ(mem, c.mem);
    EXPECT_DOUBLE_EQ(swap, c.swap);
  }
}

TEST(SystemStatusReaders, Loadavg) {
  // The loads are those of 1, 5 and 15 minutes, in the order of the file.
  struct Case {
    std::string text;
    std::array<double, 3> loads;
  };
  // Each of the first three words is read for its own place. One that is not wholly a number gives
  // 0 there without shifting the others, so "1.5abc 2 3" is 0, 2, 3; a missing word gives 0 too,
  // and what follows the third is ignored.
  const std::vector<Case> cases{{"0.50 1.25 2.00 3/456 7890\n", {0.5, 1.25, 2.0}},
                                {"", {0, 0, 0}},
                                {"x 1.5 2", {0, 1.5, 2}},
                                {"0.1 0.2", {0.1, 0.2, 0}},
                                {"1.5abc 2 3", {0, 2, 3}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(status::parse_loadavg(c.text), c.loads);
  }
}

TEST_F(SystemTest, StatusDocument) {
  // The helper answers by position, not by name. Down in first place must come out as nginx and
  // Unknown in third as mariadb. It gives four states for the document's five services: postgres
  // is judged by the panel itself.
  helper->set_service_status({hc::ServiceState::Down, hc::ServiceState::Up, hc::ServiceState::Unknown,
                              hc::ServiceState::Up});
  const Reply r = get_status();
  ASSERT_EQ(r.status, 200) << r.body;
  const auto b = body_of(r);
  EXPECT_EQ(b.at("mem_pct_used").to_number<double>(), 75);
  EXPECT_EQ(b.at("swap_pct_used").to_number<double>(), 75);
  EXPECT_EQ(b.at("load_1").to_number<double>(), 0.5);
  EXPECT_EQ(b.at("load_5").to_number<double>(), 1.25);
  EXPECT_EQ(b.at("load_15").to_number<double>(), 2.0);
  struct statvfs st {};
  // The free share is measured again on the same directory, from the blocks open to unprivileged
  // users (f_bavail). Other programs may write between the two measurements, hence the tolerance
  // of one percentage point.
  ASSERT_EQ(statvfs(dir.c_str(), &st), 0);
  EXPECT_NEAR(b.at("disk_pct_free").to_number<double>(), double(st.f_bavail) * 100 / double(st.f_blocks), 1.0);
  // Comparing the serialised text fixes the set of services and the order of their keys as well as
  // the states.
  EXPECT_EQ(hv::json::to_string(b.at("services")),
            R"({"mariadb":"unknown","nginx":"down","php_fpm":"up","postgres":"up","powerdns":"up"})");

  // Unreadable files and a path that is no file system give zeros, not errors.
  std::filesystem::remove(dir / "proc" / "meminfo");
  std::filesystem::remove(dir / "proc" / "loadavg");
  // A good reading was taken just before and no time has passed, so the zeros below also depend on
  // use_status() starting without the earlier snapshot.
  use_status({.root = dir / "missing"});
  const auto empty = body_of(get_status());
  // at() throws for an absent key, so each figure must be present as 0 and not merely left out.
  for (const char* k : {"mem_pct_used", "swap_pct_used", "load_1", "load_5", "load_15", "disk_pct_free"})
    EXPECT_EQ(empty.at(k).to_number<double>(), 0) << k;

  // The token lists admin.read and is refused for lack of that very scope: naming it when the
  // token is made does not grant it.
  const As reader = token(admin_id, {"accounts.read", "admin.read"});
  const Reply denied = send(reader, Method::get, "/system/status");
  EXPECT_EQ(denied.status, 403);
  EXPECT_EQ(problem_detail(denied), "scope denied: admin.read");
}

TEST_F(SystemTest, StatusIsCachedForFiveSeconds) {
  // Takes the snapshot whose age the rest of the test counts from.
  ASSERT_EQ(get_status().status, 200);
  EXPECT_EQ(status_calls(), 1u);
  // A second later the snapshot is served as it is: neither the helper nor the files are read.
  advance_monotonic(std::chrono::seconds(1));
  // repeat(-1) keeps the fault in force for every later call until clear_faults(). Together with
  // the changed load file it makes a reading that bypasses the cache visible, as an error or as a
  // load of 9.
  helper->script(hc::Verb::ServiceStatus, Fault::error(-32000, "helper busy").repeat(-1));
  write_proc("loadavg", "9 9 9\n");
  Reply r = get_status();
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(body_of(r).at("load_1").to_number<double>(), 0.5);
  EXPECT_EQ(status_calls(), 1u);
  // Five seconds after it was taken it is stale: asked again (and the failure is seen).
  advance_monotonic(std::chrono::seconds(4));
  // One second and four make exactly five, so a snapshot whose age equals the limit is already
  // stale.
  r = get_status();
  EXPECT_EQ(r.status, 500);
  // The failed call counts as the second one. Its error reaches the caller; the old snapshot is
  // not served in its place.
  EXPECT_EQ(status_calls(), 2u);
  helper->clear_faults();
  // No time has passed since the failure, so this success shows that an error is not kept for five
  // seconds as a reading is.
  r = get_status();
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(body_of(r).at("load_1").to_number<double>(), 9);
  EXPECT_EQ(status_calls(), 3u);
}

TEST_F(SystemTest, HelperFaultsAreNotCached) {
  // arrange runs inside the loop, just before the request it is meant to disturb. Only the start
  // of the detail is compared.
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string detail_prefix;
  };
  // Without repeat() a scripted fault is used up by one request, which lets the retry below
  // succeed. The stopped helper has to stay last because nothing starts it again, and its prefix
  // ends before the wording of the connection error.
  const std::vector<Case> cases{
      {"error object", [&] { helper->script(hc::Verb::ServiceStatus, Fault::error(-32000, "status failed")); },
       "internal: helper service_status: rpc: server returned error: code=-32000, message=status failed"},
      {"another reply kind", [&] { helper->script(hc::Verb::ServiceStatus, Fault::wrong_kind_of(hc::ResponseKind::Pong)); },
       "internal: unexpected response: Pong"},
      {"too slow", [&] { helper->script(hc::Verb::ServiceStatus, Fault::delayed(std::chrono::seconds(30))); },
       "internal: helper service_status: no reply within 3000 ms"},
      {"down", [&] { helper->stop(); }, "internal: helper service_status: "},
  };
  // The deadline only has to tell a stalled helper from one that answers: long enough for an
  // answer on a loaded machine, short enough to keep the stalled case quick.
  use_status({.helper_deadline = std::chrono::milliseconds(3000)});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Earlier rounds have left their calls in the helper's record, so each round counts from here.
    const std::size_t before = status_calls();
    c.arrange();
    Reply r = get_status();
    EXPECT_EQ(r.status, 500) << r.body;
    EXPECT_TRUE(problem_detail(r).starts_with(c.detail_prefix)) << problem_detail(r);
    // With the helper stopped a retry could not succeed, so the recovery check is left out.
    if (c.name == "down") break;
    // Nothing was cached: the next request asks again and succeeds.
    r = get_status();
    EXPECT_EQ(r.status, 200) << r.body;
    // One call for the failure and one for the retry.
    EXPECT_EQ(status_calls(), before + 2);
    // The successful retry is now cached. Without this step the next case would be served that
    // snapshot and never meet its fault.
    advance_monotonic(std::chrono::seconds(5));
  }
}

TEST_F(SystemTest, PostgresDownIsReportedNotFailed) {
  // Nothing is expected to answer on port 1. Creating the pool still succeeds, and the short
  // timeouts keep the wait for a connection brief once the status route wants one.
  pg::PoolSettings settings;
  settings.acquire_timeout = std::chrono::milliseconds(500);
  auto dead = pg::Pool::create(ioc.get_executor(), "host=127.0.0.1 port=1 dbname=none connect_timeout=1", settings);
  ASSERT_TRUE(dead.has_value());
  const auto live = state.db;
  // The pool is swapped before serve(), so that the application is set up over the dead one.
  state.db = std::make_shared<pg::Pool>(std::move(*dead));
  serve();
  const Reply r = get_status();
  ASSERT_EQ(r.status, 200) << r.body;
  const auto b = body_of(r);
  EXPECT_EQ(b.at("services").at("postgres"), boost::json::value("down"));
  // One unreachable service must not blank the rest: the helper's states and the memory figure are
  // still filled in.
  EXPECT_EQ(b.at("services").at("nginx"), boost::json::value("up"));
  EXPECT_EQ(b.at("mem_pct_used").to_number<double>(), 75);
  // Gives the fixture its working pool back before it is torn down.
  state.db = live;
}

// ---- restart ----

TEST_F(SystemTest, RestartQueuesAJobPerRequest) {
  // Two equal requests must give two jobs; the second is not folded into the first while that one
  // is waiting.
  std::vector<std::string> jobs;
  for (int i = 0; i < 2; ++i) {
    const Reply r = send(root, Method::post, "/system/services/nginx/restart");
    ASSERT_EQ(r.status, 202) << r.body;
    jobs.emplace_back(body_of(r).at("job_id").as_string());
  }
  EXPECT_NE(jobs[0], jobs[1]);
  // This is the text as PostgreSQL prints it, with a blank after the colon. The audit details
  // below are parsed and written again by hv::json, which puts none.
  EXPECT_EQ(value("SELECT kind || ' ' || payload::text FROM jobs WHERE id = '" + jobs[0] + "'"),
            R"(service_restart {"service": "nginx"})");
  const auto rows = audit_rows("system.service.restart.enqueue");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].at("target_kind"), boost::json::value("service"));
  EXPECT_EQ(rows[0].at("target_id"), boost::json::value("nginx"));
  EXPECT_EQ(hv::json::to_string(rows[0].at("details")), R"({"service":"nginx"})");
  // The row leads to its job.
  EXPECT_EQ(rows[0].at("correlation_id"),
            boost::json::value(value("SELECT correlation_id FROM jobs WHERE id = '" + jobs[0] + "'")));

  // Names are matched exactly, case included. php_fpm is the key in the status document, but the
  // restart route knows the service as php-fpm, as the accepted request below shows.
  for (const std::string name : {"php_fpm", "NGINX", "sshd"}) {
    const Reply r = send(root, Method::post, "/system/services/" + name + "/restart");
    EXPECT_EQ(r.status, 422) << name;
    EXPECT_EQ(problem_detail(r),
              "input validation: name: service not restartable; allowed: nginx, php-fpm, mariadb, powerdns");
  }
  EXPECT_EQ(send(root, Method::post, "/system/services/php-fpm/restart").status, 202);
  // Two for nginx and one for php-fpm: the three refused names left no job behind.
  EXPECT_EQ(count("SELECT COUNT(*) FROM jobs"), 3);
  const Reply denied = send(token(admin_id, {"admin.read"}), Method::post, "/system/services/nginx/restart");
  EXPECT_EQ(problem_detail(denied), "scope denied: admin.write");
}

// ---- reboot ----

TEST_F(SystemTest, RebootNeedsTheSecondCallOfTheSameUser) {
  // A null token means the same as none: both start the exchange and neither counts as a failed
  // confirmation.
  for (const std::string body : {"{}", R"({"confirm_token":null})"}) {
    const Reply r = reboot(root, body);
    ASSERT_EQ(r.status, 200) << r.body;
    const auto b = body_of(r);
    EXPECT_EQ(b.at("confirm_token").as_string().size(), 43u);
    EXPECT_EQ(b.at("warning"), boost::json::value("This reboots the ENTIRE server. The panel and ALL hosted sites go "
                                                  "offline for 1-3 minutes. Active jobs may be interrupted."));
  }
  // Two tokens have been issued by now. Asking for one is neither audited nor passed to the
  // helper; only a confirmed request is.
  EXPECT_EQ(audit_rows("system.reboot.requested").size(), 0u);
  EXPECT_EQ(helper->reboots_requested(), 0u);

  const std::string token = mint_reboot(root);
  Reply r = reboot(root, confirm(token));
  ASSERT_EQ(r.status, 202) << r.body;
  EXPECT_EQ(r.body, R"({"rebooting":true})");
  EXPECT_EQ(helper->reboots_requested(), 1u);
  const auto rows = audit_rows("system.reboot.requested");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].at("actor_user_id"), boost::json::value(text(admin_id)));
  EXPECT_EQ(rows[0].at("target_kind"), boost::json::value("system"));
  // The whole server is the target, so there is no id to record.
  EXPECT_TRUE(rows[0].at("target_id").is_null());

  // The first use spent the token. A repeated confirmation is refused, and the helper's count
  // stays at one.
  r = reboot(root, confirm(token));
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(problem_detail(r), "input validation: confirm_token: missing or expired");
  EXPECT_EQ(helper->reboots_requested(), 1u);
}

TEST_F(SystemTest, RebootTokenRefusals) {
  const As other = admin_session(add_user("other@example.test", "admin"));
  const auto host = random_id();
  exec("INSERT INTO hosts (id, hostname, address) VALUES ('" + text(host) + "', 'h.test', 'h.test:1')");
  // An enrolment token is a genuine one-time token made for another purpose. The reboot route
  // recognises it and answers "wrong intent", not "missing".
  const Reply minted = send(root, Method::post, "/hosts/" + text(host) + "/enrollment-token");
  ASSERT_EQ(minted.status, 200);

  struct Case {
    std::string name;
    // A function and not a string, so that each token is minted when its turn comes. The expiry
    // case moves the clock, which would age tokens minted beforehand.
    std::function<std::string()> token;  // minted as the case needs
    As presenter;
    std::string detail;
  };
  // A live token of another user or purpose is told apart from the rest. An expired one and one
  // never issued get the same answer, so the reply does not say whether a token ever existed.
  const std::vector<Case> cases{
      {"another user's", [&] { return mint_reboot(other); }, root,
       "input validation: confirm_token: wrong intent or wrong user"},
      {"an enrolment token", [&] { return std::string(body_of(minted).at("enrollment_token").as_string()); }, root,
       "input validation: confirm_token: wrong intent or wrong user"},
      {"older than 60 s",
       [&] {
         auto t = mint_reboot(root);
         // One second past the 60 s lifetime. This is the clock that token expiry follows, not the
         // monotonic one of the status cache.
         clock->advance(std::chrono::seconds(61));
         return t;
       },
       root, "input validation: confirm_token: missing or expired"},
      {"never issued", [&] { return std::string("nope"); }, root, "input validation: confirm_token: missing or expired"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string token = c.token();
    const Reply r = reboot(c.presenter, confirm(token));
    EXPECT_EQ(r.status, 422) << r.body;
    EXPECT_EQ(problem_detail(r), c.detail);
    // Spent whatever the refusal: not even its owner can use it now.
    EXPECT_EQ(problem_detail(reboot(other, confirm(token))), "input validation: confirm_token: missing or expired");
  }
  // Every refusal above stopped before the audit row and before the helper.
  EXPECT_EQ(helper->reboots_requested(), 0u);
  EXPECT_EQ(audit_rows("system.reboot.requested").size(), 0u);
}

TEST_F(SystemTest, RebootHelperFailures) {
  struct Case {
    std::string name;
    Fault fault;
    std::string detail_prefix;
  };
  const std::vector<Case> cases{
      {"error", Fault::error(-32000, "reboot refused"), "internal: helper system_reboot: rpc: server returned error: code=-32000, message=reboot refused"},
      {"other kind", Fault::wrong_kind_of(hc::ResponseKind::Pong), "internal: unexpected response to SystemReboot: Pong"},
  };
  std::size_t audited = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A token serves once, so each case needs its own.
    const std::string token = mint_reboot(root);
    helper->script(hc::Verb::SystemReboot, c.fault);
    const Reply r = reboot(root, confirm(token));
    EXPECT_EQ(r.status, 500);
    EXPECT_TRUE(problem_detail(r).starts_with(c.detail_prefix)) << problem_detail(r);
    // The request was recorded before the helper was asked.
    EXPECT_EQ(audit_rows("system.reboot.requested").size(), ++audited);
  }
  // Minted while the helper still runs, so that the failure can only belong to the confirming
  // call.
  const std::string token = mint_reboot(root);
  helper->stop();
  const Reply r = reboot(root, confirm(token));
  EXPECT_EQ(r.status, 500);
  EXPECT_TRUE(problem_detail(r).starts_with("internal: helper system_reboot: ")) << r.body;
  // The rows pile up over the test: one for each of the two cases, and this third one although the
  // helper could not be reached.
  EXPECT_EQ(audit_rows("system.reboot.requested").size(), ++audited);
}

// ---- settings ----

TEST_F(SystemTest, SettingsReadIsFixed) {
  // The body is compared as a whole, so the order of the keys counts too.
  const std::string expected =
      R"({"note":"Full config read-back is post-MVP. Edit /etc/halvenore/halvenore.toml and restart.","panel_version":"0.4.0"})";
  EXPECT_EQ(send(root, Method::get, "/settings").body, expected);
  exec("INSERT INTO panel_settings (id, panel_hostname) VALUES (1, 'panel.test')");
  // A stored hostname does not show up: the answer does not depend on the settings row.
  EXPECT_EQ(send(root, Method::get, "/settings").body, expected);
}

TEST_F(SystemTest, SettingsWrites) {
  // A dash stands for a null column, which keeps "never set" apart from an empty string.
  auto row = [&] {
    return value("SELECT COALESCE(default_acme_provider, '-') || ' ' || COALESCE(panel_hostname, '-') FROM "
                 "panel_settings WHERE id = 1");
  };
  // Even an empty change creates the single row, with both columns null.
  EXPECT_EQ(send(root, Method::patch, "/settings", "{}").status, 204);
  EXPECT_EQ(row(), "- -");
  // The unknown field x is ignored, and the hostname is stored as typed, capitals included.
  EXPECT_EQ(send(root, Method::patch, "/settings", R"({"default_acme_provider":"letsencrypt","panel_hostname":"Panel.Example.test","x":1})").status, 204);
  EXPECT_EQ(row(), "letsencrypt Panel.Example.test");
  // Null leaves a setting as it was; it does not clear it. The hostname written before is still
  // there.
  EXPECT_EQ(send(root, Method::patch, "/settings", R"({"panel_hostname":null,"default_acme_provider":"zerossl"})").status, 204);
  EXPECT_EQ(row(), "zerossl Panel.Example.test");
  // 249 letters and the 4 of ".com" make 253, the longest name accepted.
  const std::string name253 = std::string(249, 'p') + ".com";
  EXPECT_EQ(send(root, Method::patch, "/settings", R"({"panel_hostname":")" + name253 + "\"}").status, 204);

  // 127 characters of two bytes each, 254 bytes in all. It is refused for its length, so the limit
  // counts bytes.
  std::string two_byte;
  for (int i = 0; i < 127; ++i) two_byte += "\xc3\xa9";
  struct Case {
    std::string body;
    std::string detail;
  };
  // The provider is checked before the hostname: where both are wrong, only the provider is
  // reported. The name with one x added is 254 long, just past the limit.
  const std::vector<Case> cases{
      {R"({"default_acme_provider":"LetsEncrypt"})",
       "input validation: default_acme_provider: must be 'letsencrypt' or 'zerossl'"},
      {R"({"default_acme_provider":"x","panel_hostname":""})",
       "input validation: default_acme_provider: must be 'letsencrypt' or 'zerossl'"},
      {R"({"panel_hostname":""})", "input validation: panel_hostname: 1..=253 characters"},
      {R"({"panel_hostname":")" + name253 + "x\"}", "input validation: panel_hostname: 1..=253 characters"},
      {R"({"panel_hostname":")" + two_byte + "\"}", "input validation: panel_hostname: 1..=253 characters"},
      {R"({"panel_hostname":"panel_1.test"})", "input validation: panel_hostname: forbidden char '_'"},
      {R"({"panel_hostname":"panel.test\"><script>"})", "input validation: panel_hostname: forbidden char '\"'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const Reply r = send(root, Method::patch, "/settings", c.body);
    EXPECT_EQ(r.status, 422) << r.body;
    EXPECT_EQ(problem_detail(r), c.detail);
  }
  // The row still holds the last accepted values, so no refused change was written in part.
  EXPECT_EQ(row(), "zerossl " + name253);

  // No token can hold the settings scopes; a malformed body is still reported first.
  const As holder = token(admin_id, {"settings.read", "settings.write"});
  EXPECT_EQ(problem_detail(send(holder, Method::get, "/settings")), "scope denied: settings.read");
  EXPECT_EQ(send(holder, Method::patch, "/settings", "{").status, 400) << "the body before the scope";
  EXPECT_EQ(problem_detail(send(holder, Method::patch, "/settings", "{}")), "scope denied: settings.write");
}

}  // namespace
}  // namespace admintest
