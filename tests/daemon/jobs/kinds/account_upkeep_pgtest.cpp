// The account kinds that keep an account in shape (its quota, its suspension) and the service
// restart, through the real worker pool and dispatcher on PostgreSQL, against the development
// helper as the local host (its nginx -t check on) and a second one over TLS as an enrolled host.
#include "daemon/jobs/kinds/account_rows_fixture.hpp"

#include "daemon/jobs/kinds/account_apply_limits.hpp"
#include "daemon/jobs/kinds/account_suspend.hpp"
#include "daemon/jobs/kinds/nginx_vhost_update.hpp"
#include "daemon/jobs/kinds/service_restart.hpp"
#include "daemon/vhost/vhost.hpp"
#include "support/config_check.hpp"

#include <fmt/format.h>

#include <map>

namespace jobstest {
namespace {

using halvenord::AccountId;
using halvenord::SiteId;
namespace suspend = kinds::account_suspend;

// Makes the local helper answer a call with its operation_failed error and the given message.
// rpc_error() below builds the text a job's error then carries, after the "helper: " prefix the
// cases add; the code -32000 written there has to stay the number of operation_failed, or every
// case using the pair fails.
const auto rpc = [](const char* message) { return Fault::error(dev_helper::operation_failed, message); };
std::string rpc_error(std::string_view message) {
  return fmt::format("rpc: server returned error: code=-32000, message={}", message);
}

// The certificate and key files a current certificate row may name (nginx -t loads them).
hv::test::NginxCheck& tls_files() {
  // Built on first use and kept until the process ends, so the paths stored in certificate rows
  // stay loadable for every nginx -t run, whichever test comes first.
  static hv::test::NginxCheck check;
  return check;
}

// Adds running workers to the account rows, and readers that flatten database rows into short
// strings, so that one comparison checks several columns at once.
class UpkeepJobs : public AccountRows {
 protected:
  // A fatal assertion in the base SetUp only leaves that function, hence the check before going
  // on. The workers start last, when the package and the channel rows already exist.
  void SetUp() override {
    AccountRows::SetUp();
    if (HasFatalFailure()) return;
    start_workers();
  }

  // One entry per audit row in id order, joined by " | ", and "" when there is none. concat_ws
  // drops NULL arguments, so a missing actor is turned into "-" to keep its place, as in: -
  // service nginx {"service": "nginx"}.
  std::string audit_of(const std::string& action) {
    return value(fmt::format("SELECT coalesce(string_agg(concat_ws(' ', coalesce(actor_user_id::text, '-'), "
                             "target_kind, target_id, details::text), ' | ' ORDER BY id), '') FROM audit_log "
                             "WHERE action = '{}'",
                             action));
  }

  // The token hash is the first 8 characters of a new id's text, which lie before its first hyphen
  // and so are plain hex: four bytes, different for each session in practice. The session is valid
  // for a day, so it does not vanish by expiry during a test.
  void add_session(const Uuid& user) {
    sql(fmt::format("INSERT INTO sessions (id, user_id, token_hash, origin, created_at, last_seen_at, expires_at) "
                    "VALUES ('{}', '{}', '\\x{}', 'user', now(), now(), now() + interval '1 day')",
                    text(new_id()), text(user), text(new_id()).substr(0, 8)));
  }
  std::string sessions_of(const Uuid& user) {
    return value(fmt::format("SELECT count(*) FROM sessions WHERE user_id = '{}'", text(user)));
  }
  // Four parts: the status, the reason or "-", then t or f for suspended_at being set and t or f
  // for suspended_until being set. A suspended account without a reason or an end reads "suspended
  // - t f".
  std::string status_of(const Account& a) {
    return value(fmt::format("SELECT concat_ws(' ', status, coalesce(suspend_reason, '-'), suspended_at IS NOT NULL, "
                             "suspended_until IS NOT NULL) FROM hosting_accounts WHERE id = '{}'",
                             text(a.id)));
  }
  // Looks in the sandbox of the helper that serves the account's host, so the same check works for
  // local and enrolled accounts. The file is named after the site's id, not its slug or domain.
  fs::path vhost_file(const Account& a, const Uuid& site) {
    return helper_of(a).sandbox() / "nginx" / (text(site) + ".conf");
  }

  // Queues the job and returns its row once it has ended; on is true to suspend and false to lift.
  // Without a reason the payload carries none, and status_of() shows "-".
  JobRow suspension(const Account& a, bool on, std::optional<std::string> reason = std::nullopt) {
    return run_job(JobKind::account_suspend, suspend::Payload{AccountId(a.id), on, std::move(reason)});
  }
  // Collects the ids from the nginx_rewritten steps of the stored journal. The row must have a
  // result with steps, so use it on runs that got that far. A journal without such a step and one
  // whose step lists no site both give an empty vector.
  static std::vector<std::string> site_ids_of(const JobRow& row) {
    std::vector<std::string> out;
    for (const auto& s : row.result->as_object().at("steps").as_array()) {
      if (s.as_object().at("kind") != "nginx_rewritten") continue;
      for (const auto& id : s.as_object().at("site_ids").as_array()) out.emplace_back(id.as_string());
    }
    return out;
  }
};

// ---- limits ------------------------------------------------------------------------------------

TEST_F(UpkeepJobs, LimitsApplyTheOverridesOrElseThePackageOnTheAccountsHost) {
  // Each limit falls back to the package by itself: a disk override of 5000 with no inode override
  // gives {5000, 500}. Only SQL NULL means "no override", so 0 is passed on as 0 and not replaced
  // by the package's 500.
  const struct {
    const char* name;
    AccountSpec spec;
    hc::QuotaSpec quota;
  } cases[] = {
      {"the package's limits", {}, {10000, 500}},
      {"a disk override only", {.disk_override_sql = "5000"}, {5000, 500}},
      {"an override of 0 is a value", {.inode_override_sql = "0"}, {10000, 0}},
      {"both overrides, on the enrolled host", {.remote = true, .disk_override_sql = "7", .inode_override_sql = "8"},
       {7, 8}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both logs are emptied for each case, because the checks below count what this one job sent
    // to either host.
    local_->clear_received();
    remote_->helper().clear_received();
    const auto account = add_account(c.spec);
    const auto row = run_job(JobKind::account_apply_limits, kinds::account_apply_limits::Payload{AccountId(account.id)});
    ASSERT_EQ(row.status, "succeeded") << row.error.value_or("");
    EXPECT_EQ(joined(journal(row)), "quota_applied");
    // Comparing with a one-element vector checks three things: the helper was asked exactly once,
    // for this account's uid, and with both limits in the same request.
    EXPECT_EQ(requests<hc::req::SetUserQuota>(helper_of(account)),
              std::vector<hc::req::SetUserQuota>{(hc::req::SetUserQuota{account.uid, c.quota})});
    EXPECT_TRUE(verbs(c.spec.remote ? *local_ : remote_->helper()).empty());
    // The details are compared as text, so key order and spacing count. For the first case they
    // read {"disk_bytes": 10000, "inode_count": 500}. Each case has its own account, so filtering
    // by target_id finds just its row.
    EXPECT_EQ(value(fmt::format("SELECT details::text FROM audit_log WHERE action = 'account.limits.applied' AND "
                                "target_kind = 'hosting_account' AND target_id = '{}' AND actor_user_id IS NULL",
                                text(account.id))),
              fmt::format(R"({{"disk_bytes": {}, "inode_count": {}}})", c.quota.disk_bytes, c.quota.inode_count));
  }
}

// Two refusals come before the helper is asked and two failures come from its answer; the asked
// member tells them apart. The id called nobody is never inserted.
TEST_F(UpkeepJobs, LimitsThatCannotBeAppliedFailWithoutAnAuditRow) {
  const auto negative = add_account({.disk_override_sql = "-1"});
  const auto answered = add_account();
  const Uuid nobody = new_id();
  const struct {
    const char* name;
    Uuid account;
    std::optional<Fault> fault;
    std::string error;
    bool asked;
  } cases[] = {
      // A negative limit would reach the helper as an unlimited quota.
      {"a negative override", negative.id, std::nullopt, "validation: disk_bytes: limit -1 is negative", false},
      {"no such account", nobody, std::nullopt, "validation: account_id: no hosting_account row for " + text(nobody),
       false},
      {"the helper fails", answered.id, rpc("quota tools missing"), "helper: " + rpc_error("quota tools missing"), true},
      {"another reply", answered.id, Fault::wrong_kind_of(hc::ResponseKind::Pong),
       "helper: unexpected response to SetUserQuota: Pong", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    local_->clear_received();
    if (c.fault) local_->script(hc::Verb::SetUserQuota, *c.fault);
    const auto row = run_job(JobKind::account_apply_limits, kinds::account_apply_limits::Payload{AccountId(c.account)});
    EXPECT_EQ(row.status, "failed");
    EXPECT_EQ(row.error.value_or(""), c.error);
    // The step is journaled only after the expected reply, so even the two cases that reached the
    // helper leave an empty journal.
    EXPECT_TRUE(journal(row).empty());
    // Exactly one call where the helper was asked: a failed request is not sent a second time.
    EXPECT_EQ(verbs(*local_).size(), c.asked ? 1u : 0u);
  }
  // One look after the loop covers all four cases, since nothing clears the audit log between
  // them.
  EXPECT_EQ(audit_of("account.limits.applied"), "");
}

// ---- service restart ---------------------------------------------------------------------------

TEST_F(UpkeepJobs, OnlyRestartableServicesReachTheLocalHelper) {
  // The name is matched as a whole: "nginx; reboot" is refused although it starts with an allowed
  // name. php-fpm and mariadb are allowed and fail only through the helper's scripted answers.
  const struct {
    std::string service;
    std::optional<Fault> fault;
    std::string error;  // empty: succeeds
    bool asked;
  } cases[] = {
      {"nginx", std::nullopt, "", true},
      {"powerdns", std::nullopt, "", true},
      {"sshd", std::nullopt, "validation: service: service not restartable; allowed: nginx, php-fpm, mariadb, powerdns",
       false},
      {"nginx; reboot", std::nullopt,
       "validation: service: service not restartable; allowed: nginx, php-fpm, mariadb, powerdns", false},
      {"php-fpm", rpc("no such unit"), "helper: " + rpc_error("no such unit"), true},
      {"mariadb", Fault::wrong_kind_of(hc::ResponseKind::Pong), "helper: unexpected response to RestartService: Pong",
       true},
  };
  // Grows by one entry per successful case in the format of audit_of(), here nginx and then
  // powerdns. The final comparison therefore also shows that refused and failed restarts left no
  // audit row.
  std::string audited;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.service);
    local_->clear_received();
    if (c.fault) local_->script(hc::Verb::RestartService, *c.fault);
    const auto row = run_job(JobKind::service_restart, kinds::service_restart::Payload{c.service});
    EXPECT_EQ(row.error.value_or(""), c.error);
    EXPECT_EQ(joined(journal(row)), c.error.empty() ? "restarted" : "");
    EXPECT_EQ(requests<hc::req::RestartService>(*local_).size(), c.asked ? 1u : 0u);
    if (c.error.empty()) {
      audited += (audited.empty() ? "" : " | ") +
                 fmt::format(R"(- service {0} {{"service": "{0}"}})", c.service);
    }
  }
  // The enrolled host's log is not cleared in this test, so this covers the whole loop.
  EXPECT_TRUE(remote_->helper().received().empty());
  EXPECT_EQ(audit_of("system.service.restarted"), audited);
}

// ---- suspension --------------------------------------------------------------------------------

// An account with a PHP site (certificate, redirect, address rule, protected location, error
// page, hot-link check, directory listing) and a Node site, locally and on the enrolled host:
// suspended, every vhost is the 503 page for all the site's names (and stays so when a site's
// vhost is rendered again meanwhile), the owner's sessions end; lifted, every vhost is what a
// rewrite of the site gives, as before. Every file written passed nginx -t.
TEST_F(UpkeepJobs, SuspendThenLiftLeavesEachVhostAsBefore) {
  // The channels must be configured before the first job, as each run fans out to those it finds.
  // Three for suspending and one for lifting give different totals over the two rounds: 2 x 3 = 6
  // and 2 x 1 = 2.
  follow("account.suspended", 3);
  follow("account.unsuspended");
  for (const bool remote : {false, true}) {
    SCOPED_TRACE(remote ? "enrolled host" : "local host");
    local_->clear_received();
    remote_->helper().clear_received();
    const auto account = add_account({.remote = remote});
    // Both rounds share one database; the tag keeps their slugs and domain names apart.
    const std::string tag = remote ? "far" : "near";
    const Uuid php = add_site(account, tag + "-shop");
    const Uuid node = add_site(account, tag + "-app", "node", "NULL", remote ? "20601" : "20600");
    // The primary name is also the older one, so the 503 page expected below lists it first and
    // the www name second.
    add_domain(php, tag + "-shop.example", true, 90);
    add_domain(php, "www." + tag + "-shop.example", false, 30);
    add_domain(node, tag + "-app.example", true);
    sql(fmt::format("UPDATE sites SET autoindex = true WHERE id = '{}'", text(php)));
    // The certificate has to be unexpired for the vhost to serve TLS, and its paths have to name
    // real files because nginx -t opens them.
    sql(fmt::format("INSERT INTO certificates (id, site_id, domain, cert_path, key_path, expires_at) VALUES "
                    "('{}', '{}', '{}-shop.example', '{}', '{}', now() + interval '30 days')",
                    text(new_id()), text(php), tag, tls_files().cert_path(), tls_files().key_path()));
    // The redirect's source name is not a row in domains, so the expected 503 page does not list
    // it.
    sql(fmt::format("INSERT INTO site_redirects (id, site_id, source_domain, target_url, kind) VALUES "
                    "('{}', '{}', 'old-{}.example', 'https://{}-shop.example/', 'permanent_301')",
                    text(new_id()), text(php), tag, tag));
    sql(fmt::format("INSERT INTO site_ip_rules (id, site_id, action, cidr, sort_order) VALUES "
                    "('{}', '{}', 'deny', '203.0.113.0/24', 0)",
                    text(new_id()), text(php)));
    sql(fmt::format("INSERT INTO site_protected_dirs (id, site_id, location, username, password_hash, realm) VALUES "
                    "('{}', '{}', '/private', 'alice', '$2b$12$abcdefghijklmnopqrstuuABCDEFGHIJKLMNOPQRSTUVWXYZ01234', "
                    "'Members')",
                    text(new_id()), text(php)));
    sql(fmt::format("INSERT INTO site_error_pages (site_id, http_code, page_path) VALUES ('{}', 404, '/404.html')",
                    text(php)));
    // Doubled braces are fmt's escape for one literal brace: the arrays reach PostgreSQL as
    // {near-shop.example} and {jpg,png} in the local round.
    sql(fmt::format("INSERT INTO site_hotlink_protection (site_id, enabled, allowed_domains, file_extensions) "
                    "VALUES ('{}', true, '{{{}-shop.example}}', '{{jpg,png}}')",
                    text(php), tag));
    sql(fmt::format("INSERT INTO site_ip_rules (id, site_id, action, cidr, sort_order) VALUES "
                    "('{}', '{}', 'allow', '198.51.100.7', 0)",
                    text(new_id()), text(node)));

    // The vhosts as a rewrite of each site gives them.
    std::map<Uuid, std::string> before;
    // The reference is taken from the real rewrite job and not written out here, so the comparison
    // after lifting holds whatever the templates produce. Setup failures are fatal, as the rest
    // would compare against nothing useful.
    for (const auto& site : {php, node}) {
      const auto row = run_job(JobKind::nginx_vhost_update, kinds::nginx_vhost_update::Payload{SiteId(site)});
      ASSERT_EQ(row.status, "succeeded") << row.error.value_or("");
      before[site] = slurp(vhost_file(account, site));
    }
    // Makes sure the reference vhosts carry what suspension must replace, TLS for one and the
    // proxy for the other. The port is matched as the prefix 2060, which fits both 20600 and
    // 20601.
    ASSERT_TRUE(contains(before[php], "listen 443"));
    ASSERT_TRUE(contains(before[node], "proxy_pass http://127.0.0.1:2060"));

    // Two sessions, so that ending just one of them would show.
    add_session(account.user);
    add_session(account.user);
    // Drops the calls of the two rewrites above; what follows is the suspension's alone.
    helper_of(account).clear_received();
    const auto suspended = suspension(account, true, "abuse report #7");
    ASSERT_EQ(suspended.status, "succeeded") << suspended.error.value_or("");
    // The status is stored before the vhosts are written, so a rewrite of a site that runs in
    // between already reads a suspended account and renders the 503 page too.
    EXPECT_EQ(joined(journal(suspended)), "db_updated nginx_rewritten sessions_killed audited");
    // One write for each of the two sites, then a single reload for both.
    EXPECT_EQ(joined(verbs(helper_of(account))), "write_nginx_vhost write_nginx_vhost reload_nginx");
    EXPECT_EQ(status_of(account), "suspended abuse report #7 t f");
    EXPECT_EQ(sessions_of(account.user), "0");
    // Ids are new on each run and the order of the sites is not part of what is tested, so both
    // lists are sorted first.
    auto listed = site_ids_of(suspended);
    std::sort(listed.begin(), listed.end());
    auto both = std::vector<std::string>{text(php), text(node)};
    std::sort(both.begin(), both.end());
    EXPECT_EQ(listed, both);
    // The site with a certificate answers HTTPS with its own certificate (not another site's).
    const auto php_page = halvenord::vhost::suspended_vhost(
        {tag + "-shop.example", "www." + tag + "-shop.example"},
        halvenord::templates::NginxTls{tls_files().cert_path(), tls_files().key_path()});
    // The expected page comes from suspended_vhost() itself, so comparing it with the file would
    // not show whether TLS is in it. These two checks pin the IPv4 and IPv6 listeners and the
    // certificate path.
    EXPECT_TRUE(contains(php_page, "    listen 443 ssl http2;\n    listen [::]:443 ssl http2;\n")) << php_page;
    EXPECT_TRUE(contains(php_page, "ssl_certificate " + tls_files().cert_path() + ";")) << php_page;
    EXPECT_EQ(slurp(vhost_file(account, php)), php_page);
    // The Node site has no certificate, so its page is built without the TLS argument.
    EXPECT_EQ(slurp(vhost_file(account, node)), halvenord::vhost::suspended_vhost({tag + "-app.example"}));

    // A rewrite of a site of a suspended account keeps the 503 page.
    ASSERT_EQ(run_job(JobKind::nginx_vhost_update, kinds::nginx_vhost_update::Payload{SiteId(php)}).status,
              "succeeded");
    EXPECT_EQ(slurp(vhost_file(account, php)), php_page);

    // Added while the account is suspended, to tell ending sessions apart from leaving them alone
    // when lifting.
    add_session(account.user);
    const auto lifted = suspension(account, false);
    ASSERT_EQ(lifted.status, "succeeded") << lifted.error.value_or("");
    // Lifting journals the same four steps as suspending. sessions_killed is among them even
    // though the session added above survives.
    EXPECT_EQ(joined(journal(lifted)), "db_updated nginx_rewritten sessions_killed audited");
    EXPECT_EQ(status_of(account), "active - f f");
    EXPECT_EQ(sessions_of(account.user), "1");  // lifting ends no session
    for (const auto& site : {php, node}) EXPECT_EQ(slurp(vhost_file(account, site)), before[site]);
    // Nothing went to the other host.
    EXPECT_TRUE(verbs(remote ? *local_ : remote_->helper()).empty());
  }

  // Audit rows without an actor and the same object as every webhook of the event.
  const auto suspended = webhooks("account.suspended");
  // Fatal because the lines below index the first element. Both suspensions use the same reason,
  // so it does not matter which account comes first.
  ASSERT_EQ(suspended.size(), 6u);  // two suspensions, three channels each
  EXPECT_EQ(suspended[0].as_object().at("reason"), "abuse report #7");
  EXPECT_EQ(suspended[0].as_object().at("suspend"), true);
  EXPECT_EQ(suspended[0].as_object().size(), 3u);
  const auto lifted = webhooks("account.unsuspended");
  ASSERT_EQ(lifted.size(), 2u);
  // The reason member is present and null when none was given, not left out: at() would throw if
  // it were missing.
  EXPECT_EQ(lifted[0].as_object().at("reason"), nullptr);
  EXPECT_EQ(lifted[0].as_object().at("suspend"), false);
  // One row per run however many channels follow the event: two rounds, each with one suspension
  // and one lift.
  EXPECT_EQ(value("SELECT count(*) FROM audit_log WHERE action IN ('account.suspended', 'account.unsuspended') "
                  "AND target_kind = 'hosting_account' AND actor_user_id IS NULL"),
            "4");
}

// Only an active or suspended account is suspended or lifted; lifting an active account ends its
// soft suspension. Refusals change nothing.
TEST_F(UpkeepJobs, SuspensionStateGuards) {
  // An account inserted as suspended has no suspended_at, so the t in the second case shows that
  // suspending it again succeeds and sets the time. The case with soft set is active with an end
  // time in the future, which lifting clears.
  const struct {
    std::string status;
    bool soft = false;
    bool suspend;
    std::string error;  // empty: succeeds
    std::string after;  // status_of() after the run
  } cases[] = {
      {"active", false, true, "", "suspended - t f"},
      {"suspended", false, true, "", "suspended - t f"},
      {"suspended", false, false, "", "active - f f"},
      {"active", true, false, "", "active - f f"},
      {"provisioning", false, true, "validation: status: account is provisioning", "provisioning - f f"},
      {"terminating", false, true, "validation: status: account is terminating", "terminating - f f"},
      {"terminated", false, true, "validation: status: account is terminated", "terminated - f f"},
      {"terminated", false, false, "validation: status: account is terminated", "terminated - f f"},
      {"provisioning", false, false, "validation: status: account is provisioning", "provisioning - f f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status + (c.suspend ? " suspend" : " lift"));
    const auto account = add_account({.status = c.status});
    if (c.soft) sql(fmt::format("UPDATE hosting_accounts SET suspended_until = now() + interval '5 hours' WHERE id = '{}'", text(account.id)));
    const Uuid site = add_site(account, account.name + "-site");
    add_domain(site, account.name + ".example", true);
    add_session(account.user);
    local_->clear_received();
    const auto row = suspension(account, c.suspend);
    EXPECT_EQ(row.error.value_or(""), c.error);
    EXPECT_EQ(status_of(account), c.after);
    // A refusal comes before the first step: nothing is journaled, no helper is called and the
    // session lives on. The accepted cases rewrite the one site even where the status was already
    // the wanted one.
    if (!c.error.empty()) {
      EXPECT_TRUE(journal(row).empty());
      EXPECT_TRUE(local_->received().empty());
      EXPECT_EQ(sessions_of(account.user), "1");
    } else {
      EXPECT_EQ(joined(verbs(*local_)), "write_nginx_vhost reload_nginx");
    }
  }

  // An account whose row is gone: the status step changes nothing, the host cannot be found.
  const Uuid gone = new_id();
  // The update that matches no row is not an error and is journaled as done; the run ends at the
  // next step, when the host is looked up. That is why db_updated stands beside a failed job.
  const auto row = run_job(JobKind::account_suspend, suspend::Payload{AccountId(gone), true, std::nullopt});
  EXPECT_EQ(row.error.value_or(""), "internal: host router: account not found: " + text(gone));
  EXPECT_EQ(joined(journal(row)), "db_updated");
}

// A site whose provisioning never finished serves nothing: neither suspending nor lifting writes
// a vhost for it (lifting would give it one that nothing behind answers).
TEST_F(UpkeepJobs, SitesThatNeverServedGetNoVhost) {
  const auto account = add_account();
  const Uuid served = add_site(account, "served");
  add_domain(served, "served.example", true);
  // This site has a name as well, so its missing vhost can only come from its status. The status
  // is changed before the first run, as add_site() inserts sites as active.
  const Uuid failed = add_site(account, "failed");
  add_domain(failed, "failed.example", true);
  sql(fmt::format("UPDATE sites SET status = 'provisioning' WHERE id = '{}'", text(failed)));
  // The order matters: the second pass lifts the suspension that the first one made.
  for (const bool on : {true, false}) {
    SCOPED_TRACE(on ? "suspend" : "lift");
    const auto row = suspension(account, on);
    ASSERT_EQ(row.status, "succeeded") << row.error.value_or("");
    EXPECT_EQ(site_ids_of(row), std::vector<std::string>{text(served)});
    EXPECT_TRUE(fs::exists(vhost_file(account, served)));
    EXPECT_FALSE(fs::exists(vhost_file(account, failed)));
  }
}

// Sites without a name: nothing is written for them, and nginx reloads only when something was.
TEST_F(UpkeepJobs, SitesWithoutANameAreLeftAsTheyAre) {
  const auto account = add_account();
  const Uuid bare = add_site(account, "bare");
  for (const bool on : {true, false}) {
    SCOPED_TRACE(on ? "suspend" : "lift");
    local_->clear_received();
    const auto row = suspension(account, on);
    ASSERT_EQ(row.status, "succeeded") << row.error.value_or("");
    // The job still succeeds with nothing to write. The empty log below shows that the reload is
    // skipped as well as the write.
    EXPECT_TRUE(site_ids_of(row).empty());
    EXPECT_TRUE(local_->received().empty());
  }
  // The account is active again after the loop. Now one site has a name and one has none, so the
  // run must write the first, reload once and pass over the other.
  const Uuid named = add_site(account, "named");
  add_domain(named, "named.example", true);
  local_->clear_received();
  const auto row = suspension(account, true);
  EXPECT_EQ(site_ids_of(row), std::vector<std::string>{text(named)});
  EXPECT_EQ(joined(verbs(*local_)), "write_nginx_vhost reload_nginx");
  EXPECT_FALSE(fs::exists(vhost_file(account, bare)));
}

}  // namespace
}  // namespace jobstest
