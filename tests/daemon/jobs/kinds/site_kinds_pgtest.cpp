// The five site job kinds through the real worker pool and dispatcher, on PostgreSQL, with the
// development helper in process (its nginx -t check on, so every vhost it accepted passed
// nginx -t together with the others), and a second helper over TLS as an enrolled host.
// Rows are seeded directly; the routes that normally queue these jobs are tested elsewhere.
#include "daemon/jobs/kinds/helper_jobs_fixture.hpp"

#include "daemon/jobs/kinds/attach_domain.hpp"
#include "daemon/jobs/kinds/cert_renew.hpp"
#include "daemon/jobs/kinds/change_php_version.hpp"
#include "daemon/jobs/kinds/delete_site.hpp"
#include "daemon/jobs/kinds/nginx_vhost_update.hpp"
#include "daemon/jobs/kinds/provision_site.hpp"
#include "daemon/vhost/vhost.hpp"
#include "helper_client/refusal.hpp"
#include "support/config_check.hpp"
#include "support/logged.hpp"

#include <boost/json/array.hpp>
#include <fmt/format.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace jobstest {
namespace {

using halvenord::SiteId;

// The certificate and key files a current certificate row may name (nginx -t loads them).
hv::test::NginxCheck& tls_files() {
  // Built on the first call and kept until the process ends, so the paths written into certificate
  // rows do not hang on the lifetime of one test's fixture.
  static hv::test::NginxCheck check;
  return check;
}

// The home directory of the seeded accounts. Document roots are built below it, and the helper's
// sandbox holds it under its own root directory, as root/home/acct1.
constexpr std::string_view home = "/home/acct1";

// A site row as a route would insert it (SQL literals).
struct SiteSpec {
  // The fields ending in _sql are pasted into the INSERT as they stand, so a text value brings its
  // own quotes ('8.2') and NULL goes bare. app_type and status get their quotes from add_site. The
  // defaults describe a PHP 8.2 site that has not been provisioned yet.
  std::string app_type = "php";
  std::string php_version_sql = "'8.2'";
  std::string status = "provisioning";
  std::string runtime_version_sql = "NULL";
  std::string app_startup_sql = "NULL";
  std::string app_server_sql = "NULL";
};

// Adds to HelperJobs what the site kinds read from the database: registered runtimes, and
// functions that seed accounts, sites and domains straight into the tables. The workers already
// run when a test body begins, so a row a job needs must be in place before the job is queued.
class SiteJobs : public HelperJobs {
 protected:
  void SetUp() override {
    HelperJobs::SetUp();
    // A fatal assertion in the base class returns from its SetUp only. Without this check the code
    // below would go on with a half-built fixture.
    if (HasFatalFailure()) return;
    // A registered runtime of each kind, below a root of the test's own.
    const auto runtimes = dir_ / "runtimes";
    fs::create_directories(runtimes / "node-22/bin");
    fs::create_directories(runtimes / "python-3.12/bin");
    // Empty files at the two paths that the rows below give as bin_path.
    std::ofstream(runtimes / "node-22/bin/node") << "";
    std::ofstream(runtimes / "python-3.12/bin/python3") << "";
    sql(
        fmt::format("INSERT INTO runtime_versions (id, runtime, version, bin_path, enabled) VALUES "
                    "(gen_random_uuid(), 'node', '22', '{0}/node-22/bin/node', true), "
                    "(gen_random_uuid(), 'python', '3.12', '{0}/python-3.12/bin/python3', true)",
                    runtimes.string()));
    // Both bin_path values lie below this root. It is set before start_workers() because the jobs
    // read the same state; a worker started earlier could see it without the root.
    state.runtimes_root = std::make_shared<const std::string>(runtimes.string() + "/");
    start_workers();
  }

  // A hosting account on the local host, or on the remote one.
  Uuid add_account(bool remote = false) {
    // A NULL host_id means the local host, otherwise the enrolled host's id is stored. The user
    // name, uid 10001 and home are fixed, which lets the tests expect those values outright.
    const Uuid id = new_id();
    sql(
        fmt::format("INSERT INTO hosting_accounts (id, os_username, os_uid, home_dir, host_id) "
                    "VALUES ('{}', 'acct1', 10001, '{}', {})",
                    text(id), home, remote ? "'" + remote_->host_id_text() + "'" : std::string("NULL")));
    return id;
  }

  // The document root follows from the slug: "blog" gives /home/acct1/sites/blog/public. The slug
  // is also what the provisioning test expects in the path of the directory request, so the two
  // must stay in step.
  Uuid add_site(const Uuid& account, const std::string& slug, const SiteSpec& s = SiteSpec{}) {
    const Uuid id = new_id();
    sql(
        fmt::format("INSERT INTO sites (id, account_id, slug, app_type, php_version, document_root, status, "
                    "runtime_version, app_startup, app_server) VALUES ('{}', '{}', '{}', '{}', {}, "
                    "'{}/sites/{}/public', '{}', {}, {}, {})",
                    text(id), text(account), slug, s.app_type, s.php_version_sql, home, slug, s.status,
                    s.runtime_version_sql, s.app_startup_sql, s.app_server_sql));
    return id;
  }
  void add_domain(const Uuid& site, const std::string& name, bool primary) {
    sql(
        fmt::format("INSERT INTO domains (id, site_id, domain, is_primary, created_at) "
                    "VALUES ('{}', '{}', '{}', {}, now() - interval '1 hour')",
                    text(new_id()), text(site), name, primary));
  }

  // Both paths are in the local helper's sandbox. A test of the remote host has to build its path
  // from remote_->helper().sandbox() instead.
  fs::path vhost_file(const Uuid& site) const { return sandbox() / "nginx" / (text(site) + ".conf"); }
  fs::path pool_file(const std::string& version, const Uuid& site) const {
    return sandbox() / "php-fpm" / version / (text(site) + ".conf");
  }

  // Makes the site's activation (or any status change to `status`) fail in the database.
  void fail_status_change(const std::string& column, const std::string& value) {
    // The trigger fires only when the column changes to exactly `value`, and IS DISTINCT FROM lets
    // a NULL count as a change. With ("status", "active") the activation fails, while the later
    // change to 'provisioning_failed' still goes through. The function and trigger have fixed
    // names, so a caller must drop both before calling this again; otherwise the CREATE fails.
    sql(
        fmt::format("CREATE FUNCTION scripted_failure() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
                    "RAISE EXCEPTION 'scripted failure'; END $$; "
                    "CREATE TRIGGER scripted_failure BEFORE UPDATE ON sites FOR EACH ROW "
                    "WHEN (NEW.{0} IS DISTINCT FROM OLD.{0} AND NEW.{0} = '{1}') EXECUTE FUNCTION scripted_failure()",
                    column, value));
  }
};

// ---- provisioning ------------------------------------------------------------------------------

TEST_F(SiteJobs, PhpSiteIsProvisionedWithItsPoolVhostPlaceholderCertificateAndRenewal) {
  const Uuid account = add_account();
  // The row says "static", yet the steps expected below are those of a PHP site: pool, reload,
  // vhost, reload.
  const Uuid site = add_site(account, "blog", {.app_type = "static"});
  // The name is given with capitals on purpose. The vhost and the certificate row are expected to
  // hold blog.example, so the job must lower-case it before using it.
  const auto row =
      run_job(JobKind::provision_site, kinds::provision_site::Payload{SiteId(site), new_id(), "8.2", "Blog.Example"});
  ASSERT_EQ(row.status, "succeeded") << row.error.value_or("");
  // There are five steps and five requests, but they do not pair up: fs_mkdir is sent without
  // being journalled, so nothing undoes it, and site_activated is a change in the database that
  // sends no request.
  EXPECT_EQ(joined(journal(row)),
            "php_fpm_pool_written php_fpm_reloaded nginx_vhost_written nginx_reloaded site_activated");
  EXPECT_EQ(joined(verbs(*local_)), "fs_mkdir write_php_fpm_pool reload_php_fpm write_nginx_vhost reload_nginx");
  EXPECT_TRUE(remote_->helper().received().empty());
  // The document root is there before anything serves it, the account's own, mode as its home's.
  const auto mkdirs = requests<hc::req::FsMkdir>(*local_);
  ASSERT_EQ(mkdirs.size(), 1u);
  EXPECT_EQ(mkdirs[0].account_uid, 10001u);
  EXPECT_EQ(mkdirs[0].account_home, hc::Path(home));
  EXPECT_EQ(mkdirs[0].rel_path, "sites/blog/public");
  // relative_path() drops the leading slash of the home. Appending an absolute path with the /
  // operator would throw away the sandbox prefix and leave /home/acct1 of the real machine.
  const auto docroot = sandbox() / "root" / fs::path(home).relative_path() / "sites/blog/public";
  struct stat st {};
  ASSERT_EQ(::stat(docroot.c_str(), &st), 0) << docroot;
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The mask 07777 keeps the setuid, setgid and sticky bits in the comparison, so the mode must be
  // 0750 and nothing more.
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  // Giving a directory to another uid takes root, so the owner is checked only when the test runs
  // as root. The uid that was asked for is checked above in either case.
  if (::geteuid() == 0) EXPECT_EQ(st.st_uid, 10001u);
  EXPECT_EQ(value(fmt::format("SELECT status FROM sites WHERE id = '{}'", text(site))), "active");

  // The pool of the payload's version, with its hardening drop-in; the vhost names its socket.
  const auto pools = requests<hc::req::WritePhpFpmPool>(*local_);
  ASSERT_EQ(pools.size(), 1u);
  // The row and the payload both say 8.2 here. The version shows up in three places that must
  // agree: the request, the pool's socket path and the fastcgi_pass line of the vhost.
  EXPECT_EQ(pools[0].php_version, "8.2");
  EXPECT_TRUE(contains(slurp(pool_file("8.2", site)), fmt::format("listen = /run/php/php8.2-fpm-{}.sock", text(site))));
  EXPECT_TRUE(contains(
      std::string(pools[0].rendered_unit_overrides_bytes.begin(), pools[0].rendered_unit_overrides_bytes.end()),
      "NoNewPrivileges=yes"));
  const auto vhost = slurp(vhost_file(site));
  EXPECT_TRUE(contains(vhost, "server_name blog.example;")) << vhost;
  EXPECT_TRUE(contains(vhost, fmt::format("fastcgi_pass unix:/run/php/php8.2-fpm-{}.sock;", text(site))));
  // The certificate row is a placeholder at this point, so the vhost must not listen for TLS yet;
  // the renewal queued below is what is to bring a real certificate.
  EXPECT_FALSE(contains(vhost, "listen 443"));

  // One placeholder row that never counts as current, and one renewal naming it.
  const auto cert_id = value(fmt::format("SELECT id FROM certificates WHERE site_id = '{}'", text(site)));
  ASSERT_FALSE(cert_id.empty());
  EXPECT_EQ(value(fmt::format("SELECT count(*) FROM certificates WHERE site_id = '{}' AND issued_at = expires_at "
                              "AND domain = 'blog.example' AND cert_path = '/var/lib/halvenore/certs/{}/cert.pem' "
                              "AND key_path = '/var/lib/halvenore/certs/{}/key.pem'",
                              text(site), text(site), text(site))),
            "1");
  // The payload is compared as a whole, so the renewal must name this site and this certificate
  // and hold no other field. The doubled braces are fmt's escape for single ones.
  const auto renewal = value(fmt::format(
      "SELECT id FROM jobs WHERE kind = 'cert_renew' AND payload = '{{\"site_id\": \"{}\", \"cert_id\": \"{}\"}}'",
      text(site), cert_id));
  ASSERT_FALSE(renewal.empty());
  // This fixture has no ACME client: the renewal (tested with its own) ends failed at once.
  const auto renew_row = wait_for(*halvenord::ids::parse_uuid(renewal));
  EXPECT_EQ(renew_row.error.value_or(""), "internal: no database pool or ACME client");
}

TEST_F(SiteJobs, ApplicationSitesGetAPortProxyVhostEmptyEnvironmentAndUnitAndStayStopped) {
  // Values for the SQL literals of SiteSpec, hence the inner quotes and the bare NULL. Only the
  // python row names an application server.
  const struct {
    const char* app_type;
    const char* runtime;
    const char* startup;
    const char* server;
  } cases[] = {{"node", "'22'", "'npm:start'", "NULL"}, {"python", "'3.12'", "'app:create_app'", "'gunicorn'"}};
  const Uuid account = add_account();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.app_type);
    // Both cases share one helper. Without this the second case would see the requests of the
    // first in front of its own.
    local_->clear_received();
    const Uuid site = add_site(account, std::string(c.app_type) + "-app",
                               {.app_type = c.app_type,
                                .php_version_sql = "NULL",
                                .runtime_version_sql = c.runtime,
                                .app_startup_sql = c.startup,
                                .app_server_sql = c.server});
    // The payload carries a PHP version even for an application site, but no pool step or pool
    // request follows from it: the app_type in the row decides which steps run.
    const auto row =
        run_job(JobKind::provision_site,
                kinds::provision_site::Payload{SiteId(site), new_id(), "8.3", std::string(c.app_type) + ".example"});
    ASSERT_EQ(row.status, "succeeded") << row.error.value_or("");
    EXPECT_EQ(joined(journal(row)),
              "app_port_allocated app_proxy_vhost_written app_env_seeded app_unit_written app_marked_stopped");
    EXPECT_EQ(joined(verbs(*local_)), "fs_mkdir write_nginx_vhost reload_nginx write_app_env write_app_unit");
    // Two separate states: the site itself is active, its vhost being in place, while its
    // application has not been started.
    EXPECT_EQ(value(fmt::format("SELECT status || ' ' || app_status FROM sites WHERE id = '{}'", text(site))),
              "active stopped");
    // The port is picked by the job, so the test reads it back and then requires the same number
    // in the vhost. A vhost with a port other than the row's would proxy to the wrong place.
    const auto port = value(fmt::format("SELECT app_port FROM sites WHERE id = '{}'", text(site)));
    ASSERT_FALSE(port.empty());
    const auto vhost = slurp(vhost_file(site));
    EXPECT_TRUE(contains(vhost, "proxy_pass http://127.0.0.1:" + port + ";")) << vhost;
    EXPECT_TRUE(contains(vhost, std::string("server_name ") + c.app_type + ".example;"));
    // The environment file must exist with a size of zero. file_size() throws for a missing file,
    // so a seeding that was skipped fails the test as well.
    EXPECT_EQ(fs::file_size(sandbox() / "apps" / (text(site) + ".env")), 0u);
    const auto unit = slurp(sandbox() / "systemd" / ("app-" + text(site) + ".service.d") / "override.conf");
    EXPECT_TRUE(contains(unit, "User=acct1")) << unit;
    const auto env = requests<hc::req::WriteAppEnv>(*local_);
    ASSERT_EQ(env.size(), 1u);
    EXPECT_EQ(env[0].account_uid, 10001u);
    // Unlike the PHP sites, an application site gets no placeholder certificate from provisioning,
    // and so no renewal is queued for it either.
    EXPECT_EQ(value(fmt::format("SELECT count(*) FROM certificates WHERE site_id = '{}'", text(site))), "0");
    EXPECT_EQ(value(fmt::format("SELECT count(*) FROM jobs WHERE kind = 'cert_renew' AND payload->>'site_id' = '{}'",
                                text(site))),
              "0");

    // Undoing the last step leaves the site as its creation wrote it: provisioning, stopped.
    const auto undone = run(kinds::provision_site::Kind::rollback(
        state, kinds::provision_site::Step{kinds::provision_site::AppMarkedStopped{SiteId(site)}}));
    // The rollback is called directly with a step made by hand, outside a job. It puts status back
    // to provisioning; app_status reads stopped before and after.
    ASSERT_TRUE(undone.has_value()) << undone.error().to_string();
    EXPECT_EQ(value(fmt::format("SELECT status || ' ' || app_status FROM sites WHERE id = '{}'", text(site))),
              "provisioning stopped");
  }
}

// A fault at each position: the run's error, the steps it had journalled undone newest first
// (each undo of a removal followed by its reload), and the site marked 'provisioning_failed'
// (not left 'provisioning', as if a job were still at it). One row also fails a compensation: it
// is reported and the older ones still run.
TEST_F(SiteJobs, ProvisioningFaultsAreUndoneNewestFirst) {
  struct Case {
    const char* name;
    // Selects the seeded row: a node application when true, otherwise the default PHP site. The
    // steps, and with them the possible places for a fault, depend on it.
    bool app;
    std::optional<hc::Verb> fault_verb;  // none: the activation fails in the database
    Fault fault;
    std::optional<hc::Verb> undo_fault_verb;  // a compensation's request answered by `undo_fault`
    std::string error;                        // with {site} for the site id
    // The steps recorded before the fault. The step that failed is not among them, so the undoing
    // does not cover it.
    std::string journal;
    // The list runs through both phases: the run's requests, including the one that was answered
    // with the fault, then those of the compensations.
    std::string verbs;  // everything the helper received
    // One entry for each compensation that ended in an error. A reply of another kind leaves this
    // empty, since it does not fail the compensation.
    std::vector<std::string> rollback_failures;
    // The default suits the row where deleting the pool fails outright; the row that tests a reply
    // of another kind overrides it.
    Fault undo_fault = Fault::error(dev_helper::operation_failed, "scripted failure");
  };
  // An error reply from the helper. The local helper's client puts it into the job's error with
  // its code, seen as code=-32000 in the expected texts.
  const auto rpc = [](const char* message) { return Fault::error(dev_helper::operation_failed, message); };
  // To read a row, take "php-fpm reload fails". The requests are mkdir, pool write and the failing
  // reload; the journal holds just php_fpm_pool_written. Undoing that one step deletes the pool
  // and reloads, which gives the last two verbs. A scripted fault answers one request, so the
  // reload in the undoing succeeds and no rollback failure is listed.
  const std::vector<Case> cases = {
      {"pool write answered by another kind",
       false,
       hc::Verb::WritePhpFpmPool,
       Fault::wrong_kind_of(hc::ResponseKind::Pong),
       std::nullopt,
       "helper: unexpected response to WritePhpFpmPool: Pong",
       "",
       "fs_mkdir write_php_fpm_pool",
       {}},
      {"php-fpm reload fails",
       false,
       hc::Verb::ReloadPhpFpm,
       rpc("reload failed"),
       std::nullopt,
       "helper: rpc: server returned error: code=-32000, message=reload failed",
       "php_fpm_pool_written",
       "fs_mkdir write_php_fpm_pool reload_php_fpm delete_php_fpm_pool reload_php_fpm",
       {}},
      {"vhost write answered by another kind",
       false,
       hc::Verb::WriteNginxVhost,
       Fault::wrong_kind_of(hc::ResponseKind::NginxReloaded),
       std::nullopt,
       "helper: unexpected response to WriteNginxVhost (HTTP): NginxReloaded",
       "php_fpm_pool_written php_fpm_reloaded",
       "fs_mkdir write_php_fpm_pool reload_php_fpm write_nginx_vhost reload_php_fpm delete_php_fpm_pool reload_php_fpm",
       {}},
      {"nginx reload fails, and so does deleting the pool",
       false,
       hc::Verb::ReloadNginx,
       rpc("nginx down"),
       hc::Verb::DeletePhpFpmPool,
       "helper: rpc: server returned error: code=-32000, message=nginx down",
       "php_fpm_pool_written php_fpm_reloaded nginx_vhost_written",
       "fs_mkdir write_php_fpm_pool reload_php_fpm write_nginx_vhost reload_nginx delete_nginx_vhost reload_nginx "
       "reload_php_fpm delete_php_fpm_pool",
       {R"(rollback PhpFpmPoolWritten { site_id: SiteId({site}), php_version: "8.2" }: helper: rpc: server returned error: code=-32000, message=scripted failure)"}},
      // Another kind of reply to a compensation's request is only logged: the undoing goes on.
      {"vhost write fails, and deleting the pool is answered by another kind",
       false,
       hc::Verb::WriteNginxVhost,
       rpc("disk full"),
       hc::Verb::DeletePhpFpmPool,
       "helper: rpc: server returned error: code=-32000, message=disk full",
       "php_fpm_pool_written php_fpm_reloaded",
       "fs_mkdir write_php_fpm_pool reload_php_fpm write_nginx_vhost reload_php_fpm delete_php_fpm_pool reload_php_fpm",
       {},
       Fault::wrong_kind_of(hc::ResponseKind::PhpFpmReloaded)},
      {"activation fails",
       false,
       std::nullopt,
       Fault{},
       std::nullopt,
       "db: activate site: scripted failure",
       "php_fpm_pool_written php_fpm_reloaded nginx_vhost_written nginx_reloaded",
       "fs_mkdir write_php_fpm_pool reload_php_fpm write_nginx_vhost reload_nginx reload_nginx delete_nginx_vhost reload_nginx "
       "reload_php_fpm delete_php_fpm_pool reload_php_fpm",
       {}},
      {"proxy vhost write fails",
       true,
       hc::Verb::WriteNginxVhost,
       rpc("disk full"),
       std::nullopt,
       "helper: rpc: server returned error: code=-32000, message=disk full",
       "app_port_allocated",
       "fs_mkdir write_nginx_vhost",
       {}},
      {"unit write fails",
       true,
       hc::Verb::WriteAppUnit,
       rpc("no systemd"),
       std::nullopt,
       "helper: rpc: server returned error: code=-32000, message=no systemd",
       "app_port_allocated app_proxy_vhost_written app_env_seeded",
       "fs_mkdir write_nginx_vhost reload_nginx write_app_env write_app_unit delete_nginx_vhost reload_nginx",
       {}},
      {"marking the application fails",
       true,
       std::nullopt,
       Fault{},
       std::nullopt,
       "db: mark app site stopped: scripted failure",
       "app_port_allocated app_proxy_vhost_written app_env_seeded app_unit_written",
       "fs_mkdir write_nginx_vhost reload_nginx write_app_env write_app_unit delete_app_unit delete_nginx_vhost reload_nginx",
       {}},
  };
  // One account serves all the cases. The rows of failed sites stay in the database, so each case
  // adds a site of its own and asks only for that site's id.
  const Uuid account = add_account();
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    local_->clear_received();
    local_->clear_faults();
    // A case without a verb has its fault in the database: a trigger refuses the final change of
    // status. That is the one fault that strikes after the last request of the run.
    if (c.fault_verb) {
      local_->script(c.fault_verb, c.fault);
    } else {
      fail_status_change("status", "active");
    }
    // Scripted beside the first fault, for the verb that the undoing will send. When the pool's
    // deletion fails with an error, the reload that would follow it is not sent, so that row's
    // verbs end in delete_php_fpm_pool. After a reply of another kind the reload is still sent.
    if (c.undo_fault_verb) local_->script(c.undo_fault_verb, c.undo_fault);
    const SiteSpec spec = c.app ? SiteSpec{.app_type = "node",
                                           .php_version_sql = "NULL",
                                           .runtime_version_sql = "'22'",
                                           .app_startup_sql = "'server.js'"}
                                : SiteSpec{};
    const Uuid site = add_site(account, "site" + std::to_string(++n), spec);
    const auto row =
        run_job(JobKind::provision_site, kinds::provision_site::Payload{SiteId(site), new_id(), "8.2", "f.example"});
    // Left in place, the trigger would refuse the activation of later sites too, and the next
    // fail_status_change would fail on names already taken. By now run_job has returned the ended
    // job, so the trigger has done its work.
    if (!c.fault_verb) sql("DROP TRIGGER scripted_failure ON sites; DROP FUNCTION scripted_failure()");

    const auto fill = [&](std::string s) {
      // Puts the id in for each "{site}", which is six characters long. The search starts from the
      // beginning each time and comes to an end because a site id does not contain the marker.
      for (auto at = s.find("{site}"); at != std::string::npos; at = s.find("{site}")) s.replace(at, 6, text(site));
      return s;
    };
    EXPECT_EQ(row.status, "failed");
    EXPECT_EQ(row.error.value_or(""), fill(c.error));
    EXPECT_EQ(joined(journal(row)), c.journal);
    EXPECT_EQ(joined(verbs(*local_)), c.verbs);
    std::vector<std::string> failures;
    for (const auto& f : c.rollback_failures) failures.push_back(fill(f));
    // Compared as a whole vector, so an extra failure is caught as well as a missing one.
    EXPECT_EQ(rollback_failures(row), failures);
    // The coalesce is needed because || with a NULL gives NULL for the whole text. The dash shows
    // that the application cases gave their port back: app_port_allocated was journalled, and
    // undoing it sends no request but clears the column.
    EXPECT_EQ(value(fmt::format("SELECT status || ' ' || app_status || ' ' || coalesce(app_port::text, '-') "
                                "FROM sites WHERE id = '{}'",
                                text(site))),
              "provisioning_failed none -");
    EXPECT_FALSE(fs::exists(vhost_file(site)));
    // The pool file outlives the run just in the two cases that fault its deletion. In the others
    // it was deleted again or, for an application, never written.
    EXPECT_EQ(fs::exists(pool_file("8.2", site)), c.undo_fault_verb.has_value());
    // No certificate row or renewal comes of a failed run.
    EXPECT_EQ(value(fmt::format("SELECT count(*) FROM certificates WHERE site_id = '{}'", text(site))), "0");
  }
}

// The host's helper is out of reach: each attempt fails for now and the job is put off. While
// an attempt is to follow, the site stays 'provisioning' (a job is still at it); only the last
// attempt's failure marks it 'provisioning_failed'.
TEST_F(SiteJobs, OnlyTheLastAttemptsFailureMarksTheSiteFailed) {
  const Uuid site = add_site(add_account(), "later");
  // With the local helper stopped, requests to it cannot get through at all. That differs from the
  // scripted faults, where the helper answers and the job fails at once.
  local_->stop();
  // Queued rather than run to its end, because the test has to look at the site between two
  // attempts.
  const Uuid job = queue(JobKind::provision_site,
                         kinds::provision_site::Payload{SiteId(site), new_id(), "8.2", "later.example"});
  // The job and the site in one reading, once the job has been put off.
  const std::string put_off = fmt::format(
      "SELECT s.status FROM jobs j, sites s WHERE j.id = '{}' AND s.id = '{}' AND j.status = 'pending' AND "
      "(j.result->'waiting'->>'deferrals')::int >= 1",
      text(job), text(site));
  std::string while_put_off;
  // Asks again until the query returns a row, for up to 60 seconds. A connection or query that
  // fails counts as "not yet" and is simply tried again. The status is kept in while_put_off by
  // the reading that also saw the job pending, so it cannot come from a later moment.
  ASSERT_TRUE(run_until(
      [&]() -> asio::awaitable<bool> {
        auto conn = co_await pool->acquire();
        if (!conn) co_return false;
        auto row = co_await conn->query_opt(put_off);
        if (!row || !*row) co_return false;
        while_put_off = (*row)->get<std::string>(0).value_or("");
        co_return true;
      },
      60s));
  EXPECT_EQ(while_put_off, "provisioning");

  // The helper stays stopped, so the remaining attempts fail as well and the job ends here.
  const auto row = wait_for(job);
  EXPECT_EQ(row.status, "failed");
  EXPECT_EQ(value(fmt::format("SELECT status FROM sites WHERE id = '{}'", text(site))), "provisioning_failed");
}

// The site is marked failed in the transaction that marks its job: a reader never sees the one
// without the other. Should the site's mark fail, the job still ends failed (its site left as
// it was), never stays running for want of its kind's change.
TEST_F(SiteJobs, TheSitesMarkGoesWithItsJobsAndNeverKeepsTheJobRunning) {
  const Uuid account = add_account();
  const Uuid marked = add_site(account, "marked");
  // The fault is the same in both halves of the test; what differs is whether the database accepts
  // the change to 'provisioning_failed'.
  local_->script(hc::Verb::WriteNginxVhost, Fault::error(dev_helper::operation_failed, "disk full"));
  auto row =
      run_job(JobKind::provision_site, kinds::provision_site::Payload{SiteId(marked), new_id(), "8.2", "m.example"});
  EXPECT_EQ(row.status, "failed");
  EXPECT_EQ(value(fmt::format("SELECT status FROM sites WHERE id = '{}'", text(marked))), "provisioning_failed");

  // From here on, setting a site to 'provisioning_failed' raises an error. The site must not be
  // marked, but the job's own end must still be stored.
  fail_status_change("status", "provisioning_failed");
  const Uuid unmarked = add_site(account, "unmarked");
  local_->clear_faults();
  local_->script(hc::Verb::WriteNginxVhost, Fault::error(dev_helper::operation_failed, "disk full"));
  row =
      run_job(JobKind::provision_site, kinds::provision_site::Payload{SiteId(unmarked), new_id(), "8.2", "u.example"});
  sql("DROP TRIGGER scripted_failure ON sites; DROP FUNCTION scripted_failure()");
  EXPECT_EQ(row.status, "failed");
  // The error is that of the run, the full disk, and not the trigger's "scripted failure": a mark
  // that fails must not hide why the job failed.
  EXPECT_EQ(row.error.value_or(""), "helper: rpc: server returned error: code=-32000, message=disk full");
  EXPECT_EQ(value(fmt::format("SELECT status FROM sites WHERE id = '{}'", text(unmarked))), "provisioning");
}

// A worker that stopped after the last step (before the job was marked) left a journal; the
// job claimed again undoes it on the host the run used and provisions again without losing the
// site, its placeholder certificate or its queued renewal.
TEST_F(SiteJobs, AResumedProvisioningKeepsItsSiteAndQueuesNoSecondRenewal) {
  const Uuid account = add_account(/*remote=*/true);
  // Already active, because the earlier attempt had got through its last step, site_activated,
  // before it stopped.
  const Uuid site = add_site(account, "resumed", {.status = "active"});
  const Uuid cert = new_id();
  const auto site_text = text(site);
  // now() has one value within a statement, so issued_at and expires_at are equal. That is the
  // mark of a placeholder, the same one the provisioning test looks for.
  sql(
      fmt::format("INSERT INTO certificates (id, site_id, domain, cert_path, key_path, issued_at, expires_at) VALUES "
                  "('{0}', '{1}', 'resumed.example', '/var/lib/halvenore/certs/{1}/cert.pem', "
                  "'/var/lib/halvenore/certs/{1}/key.pem', now(), now())",
                  text(cert), site_text));
  // The renewal the earlier attempt queued is under way.
  sql(
      fmt::format("INSERT INTO jobs (id, correlation_id, kind, payload, status, heartbeat_at, attempt) VALUES "
                  "('{}', '{}', 'cert_renew', '{{\"site_id\": \"{}\", \"cert_id\": \"{}\"}}', 'running', "
                  "now() + interval '1 hour', 1)",
                  text(new_id()), text(new_id()), site_text, text(cert)));
  // The id is made here because the job is written by hand: it needs a journal and an attempt
  // count that a freshly queued job would not have.
  const Uuid job = new_id();
  // The steps that name their site but not their account are written as before steps carried
  // it: their host is found through the site.
  const std::string steps =
      fmt::format(R"([{{"kind":"php_fpm_pool_written","site_id":"{0}","php_version":"8.2"}},)"
                  R"({{"kind":"php_fpm_reloaded","php_version":"8.2","account_id":"{1}"}},)"
                  R"({{"kind":"nginx_vhost_written","site_id":"{0}"}},{{"kind":"nginx_reloaded","account_id":"{1}"}},)"
                  R"({{"kind":"site_activated","site_id":"{0}"}}])",
                  site_text, text(account));
  // The journal goes into result as {"steps": [...]}, with status pending and attempt 1, so that
  // the worker that claims the row finds steps to undo before it starts. The quadruple look of the
  // braces is fmt's escaping; the JSON holds single ones.
  sql(fmt::format(
      "INSERT INTO jobs (id, correlation_id, kind, payload, status, result, attempt) VALUES "
      "('{}', '{}', 'provision_site', '{}', 'pending', '{{\"steps\": {}}}', 1)",
      text(job), site_text,
      hv::json::to_string(
          hv::json::to_value(kinds::provision_site::Payload{SiteId(site), new_id(), "8.2", "resumed.example"})),
      steps));
  // The row came in by plain SQL, so the notification is sent here to tell the workers that there
  // is a job to look for.
  run([&]() -> asio::awaitable<void> { co_await exec("NOTIFY jobs_inserted"); }());
  const auto row = wait_for(job);
  ASSERT_EQ(row.status, "succeeded") << row.error.value_or("");
  // Five steps and not ten: the old ones were undone and left the journal, and the new run wrote
  // its own.
  EXPECT_EQ(joined(journal(row)),
            "php_fpm_pool_written php_fpm_reloaded nginx_vhost_written nginx_reloaded site_activated");
  // Undoing site_activated moves the site out of active for a while; the second run has to bring
  // it back.
  EXPECT_EQ(value(fmt::format("SELECT status FROM sites WHERE id = '{}'", site_text)), "active");
  // Collecting the ids, rather than counting rows, shows that it is the same certificate. A new
  // placeholder would leave the running renewal naming a row that is not the site's.
  EXPECT_EQ(value(fmt::format("SELECT string_agg(id::text, ',') FROM certificates WHERE site_id = '{}'", site_text)),
            text(cert));
  // The one renewal is the running row inserted above. The new run must find it and not queue
  // another beside it.
  EXPECT_EQ(value(fmt::format("SELECT count(*) FROM jobs WHERE kind = 'cert_renew' AND payload->>'site_id' = '{}'",
                              site_text)),
            "1");
  // The undoing and the new run both reached the account's host, never the local one.
  EXPECT_EQ(joined(verbs(remote_->helper())),
            "reload_nginx delete_nginx_vhost reload_nginx reload_php_fpm delete_php_fpm_pool reload_php_fpm "
            "fs_mkdir write_php_fpm_pool reload_php_fpm write_nginx_vhost reload_nginx");
  // The account's host_id decides where requests go, for the undoing as well as for the run, so
  // the local helper must have received nothing.
  EXPECT_TRUE(local_->received().empty());
}

// Runs and compensations of an account on an enrolled host reach that host only.
TEST_F(SiteJobs, ARemoteAccountsRunsAndCompensationsReachItsHostOnly) {
  const Uuid account = add_account(/*remote=*/true);
  const Uuid site = add_site(account, "far");
  remote_->helper().script(hc::Verb::ReloadNginx, Fault::error(dev_helper::operation_failed, "remote nginx down"));
  const auto failed =
      run_job(JobKind::provision_site, kinds::provision_site::Payload{SiteId(site), new_id(), "8.2", "far.example"});
  // The message has another form than in the local tests: the TLS client writes "rpc: -32000: ..."
  // where the local one writes "rpc: server returned error: code=-32000, message=...".
  EXPECT_EQ(failed.error.value_or(""), "helper: rpc: -32000: remote nginx down");
  EXPECT_EQ(joined(verbs(remote_->helper())),
            "fs_mkdir write_php_fpm_pool reload_php_fpm write_nginx_vhost reload_nginx delete_nginx_vhost reload_nginx "
            "reload_php_fpm delete_php_fpm_pool reload_php_fpm");
  EXPECT_TRUE(rollback_failures(failed).empty());

  // The fault was used up by the first run. The same site, now 'provisioning_failed', is
  // provisioned again, which shows that a failed site can be taken up by a new job.
  remote_->helper().clear_received();
  const auto done =
      run_job(JobKind::provision_site, kinds::provision_site::Payload{SiteId(site), new_id(), "8.2", "far.example"});
  ASSERT_EQ(done.status, "succeeded") << done.error.value_or("");
  // Provisioning takes the name from its payload, but a version change builds the vhost from the
  // site's domains rows, so the site needs one from here on.
  add_domain(site, "far.example", true);
  remote_->helper().script(hc::Verb::ReloadNginx, Fault::error(dev_helper::operation_failed, "remote nginx down"));
  const auto moved = run_job(JobKind::change_php_version, kinds::change_php_version::Payload{SiteId(site), "8.3"});
  EXPECT_EQ(moved.status, "failed");
  // The received list is not cleared between the two jobs, so it starts with the requests of the
  // successful provisioning.
  EXPECT_EQ(joined(verbs(remote_->helper())),
            "fs_mkdir write_php_fpm_pool reload_php_fpm write_nginx_vhost reload_nginx "  // provisioned
            "write_php_fpm_pool reload_php_fpm write_nginx_vhost reload_nginx "  // moved, then undone:
            "write_nginx_vhost reload_nginx reload_php_fpm delete_php_fpm_pool reload_php_fpm");
  EXPECT_TRUE(local_->received().empty());
  // After the undoing, the vhost on the remote host must name the 8.2 socket again and not the 8.3
  // one whose pool was deleted.
  const auto vhost = slurp(remote_->helper().sandbox() / "nginx" / (text(site) + ".conf"));
  EXPECT_TRUE(contains(vhost, fmt::format("php8.2-fpm-{}.sock", text(site)))) << vhost;
}

// ---- PHP version change -------------------------------------------------------------------------

TEST_F(SiteJobs, VersionChangeMovesPoolVhostAndRowKeepingNamesCertificateAndRules) {
  const Uuid account = add_account();
  // The row has no version of its own, so the job must work out which pool is the old one before
  // it can remove it.
  const Uuid site = add_site(account, "shop", {.php_version_sql = "NULL", .status = "active"});
  add_domain(site, "shop.example", true);
  add_domain(site, "www.shop.example", false);
  // Valid for another 30 days and with files that exist, so this is a current certificate. The
  // vhost must then listen on 443, and nginx -t can load the files.
  sql(
      fmt::format("INSERT INTO certificates (id, site_id, domain, cert_path, key_path, expires_at) VALUES "
                  "('{}', '{}', 'shop.example', '{}', '{}', now() + interval '30 days')",
                  text(new_id()), text(site), tls_files().cert_path(), tls_files().key_path()));
  // An address rule lives in a table of its own. It is here to show that the rewritten vhost is
  // built from everything stored for the site and not just from the new version.
  sql(
      fmt::format("INSERT INTO site_ip_rules (id, site_id, action, cidr, sort_order) VALUES ('{}', '{}', 'deny', "
                  "'198.51.100.0/24', 0)",
                  text(new_id()), text(site)));
  const auto row = run_job(JobKind::change_php_version, kinds::change_php_version::Payload{SiteId(site), "7.4"});
  ASSERT_EQ(row.status, "succeeded") << row.error.value_or("");
  // The order matters. The old pool goes only after nginx has been reloaded with the vhost of the
  // new one, so nginx is not left passing requests to a socket that is gone. The row changes last.
  EXPECT_EQ(joined(journal(row)),
            "new_pool_written new_pool_reloaded vhost_updated nginx_reloaded old_pool_deleted old_pool_reloaded "
            "site_updated");
  // NULL stood for 8.3: that pool is the one removed.
  EXPECT_EQ(joined(verbs(*local_)),
            "write_php_fpm_pool reload_php_fpm write_nginx_vhost reload_nginx "
            "delete_php_fpm_pool reload_php_fpm");
  const auto deleted = requests<hc::req::DeletePhpFpmPool>(*local_);
  ASSERT_EQ(deleted.size(), 1u);
  EXPECT_EQ(deleted[0].php_version, "8.3");
  EXPECT_EQ(value(fmt::format("SELECT php_version FROM sites WHERE id = '{}'", text(site))), "7.4");
  EXPECT_TRUE(fs::exists(pool_file("7.4", site)));
  const auto vhost = slurp(vhost_file(site));
  EXPECT_TRUE(contains(vhost, fmt::format("fastcgi_pass unix:/run/php/php7.4-fpm-{}.sock;", text(site))));
  EXPECT_TRUE(contains(vhost, "server_name shop.example www.shop.example;"));
  EXPECT_TRUE(contains(vhost, "listen 443 ssl http2;"));
  EXPECT_TRUE(contains(vhost, "deny 198.51.100.0/24;"));
}

TEST_F(SiteJobs, VersionChangeRefusalsComeBeforeAnyHelperRequest) {
  const Uuid account = add_account();
  // An application site, which has no PHP pool to move. The job must refuse it on its app_type
  // even though 8.2 is a supported version.
  const Uuid app = add_site(account, "api",
                            {.app_type = "node",
                             .php_version_sql = "NULL",
                             .status = "active",
                             .runtime_version_sql = "'22'",
                             .app_startup_sql = "'npm:start'"});
  add_domain(app, "api.example", true);
  const Uuid php = add_site(account, "old", {.status = "active"});
  add_domain(php, "old.example", true);
  // An empty error stands for the case whose site id is made up on the spot: its message contains
  // the id, so the loop builds it.
  const struct {
    Uuid site;
    std::string version;
    std::string error;
  } cases[] = {
      {app, "8.2", "validation: app_type: a node site has no PHP version"},
      {php, "9.9", "validation: php_version: unsupported version 9.9; supported: 74, 80, 81, 82, 83"},
      {new_id(), "8.2", ""},
  };
  for (const auto& c : cases) {
    const auto row =
        run_job(JobKind::change_php_version, kinds::change_php_version::Payload{SiteId(c.site), c.version});
    EXPECT_EQ(row.status, "failed");
    EXPECT_EQ(row.error.value_or(""),
              c.error.empty() ? fmt::format("validation: site_id: no site row for {}", text(c.site)) : c.error);
    // No step was journalled, so a refused change has nothing to undo.
    EXPECT_TRUE(journal(row).empty());
  }
  EXPECT_TRUE(local_->received().empty());
}

// A fault at each position, undone newest first. Each file put back is loaded again; the pool of
// the version the site runs is never removed, also when the job moves it to the same version.
TEST_F(SiteJobs, VersionChangeFaultsAreUndoneNewestFirst) {
  struct Case {
    const char* name;
    std::string to;
    std::optional<hc::Verb> fault_verb;  // none: the row's update fails in the database
    std::string error;
    std::string journal;
    std::string undo_verbs;  // after the run's own requests
    // Says whether the pool of the target version is still there after the undoing. It is true
    // just for the change from 8.2 to 8.2, where that pool is also the one the site runs.
    bool new_pool_left;
  };
  const auto fault = [](hc::Verb v) { return std::optional<hc::Verb>(v); };
  // Take "vhost write fails": two steps are journalled. Undoing new_pool_reloaded sends
  // reload_php_fpm, then undoing new_pool_written sends delete_php_fpm_pool and reload_php_fpm,
  // which gives the three verbs of the row. With the same version the deletion and its reload drop
  // out, and one reload remains.
  const std::vector<Case> cases = {
      {"new pool write fails", "8.3", fault(hc::Verb::WritePhpFpmPool),
       "helper: rpc: server returned error: code=-32000, message=scripted failure", "", "", false},
      {"new pool reload fails", "8.3", fault(hc::Verb::ReloadPhpFpm),
       "helper: rpc: server returned error: code=-32000, message=scripted failure", "new_pool_written",
       "delete_php_fpm_pool reload_php_fpm", false},
      {"vhost write fails", "8.3", fault(hc::Verb::WriteNginxVhost),
       "helper: rpc: server returned error: code=-32000, message=scripted failure",
       "new_pool_written new_pool_reloaded", "reload_php_fpm delete_php_fpm_pool reload_php_fpm", false},
      {"nginx reload fails", "8.3", fault(hc::Verb::ReloadNginx),
       "helper: rpc: server returned error: code=-32000, message=scripted failure",
       "new_pool_written new_pool_reloaded vhost_updated",
       "write_nginx_vhost reload_nginx reload_php_fpm delete_php_fpm_pool reload_php_fpm", false},
      {"old pool delete fails", "8.3", fault(hc::Verb::DeletePhpFpmPool),
       "helper: rpc: server returned error: code=-32000, message=scripted failure",
       "new_pool_written new_pool_reloaded vhost_updated nginx_reloaded",
       "reload_nginx write_nginx_vhost reload_nginx reload_php_fpm delete_php_fpm_pool reload_php_fpm", false},
      {"row update fails", "8.3", std::nullopt, "db: update sites.php_version: scripted failure",
       "new_pool_written new_pool_reloaded vhost_updated nginx_reloaded old_pool_deleted old_pool_reloaded",
       "reload_php_fpm write_php_fpm_pool reload_php_fpm reload_nginx write_nginx_vhost reload_nginx reload_php_fpm "
       "delete_php_fpm_pool reload_php_fpm",
       false},
      // The same version: its pool was rewritten in place and stays.
      {"same version, vhost write fails", "8.2", fault(hc::Verb::WriteNginxVhost),
       "helper: rpc: server returned error: code=-32000, message=scripted failure",
       "new_pool_written new_pool_reloaded", "reload_php_fpm", true},
  };
  const Uuid account = add_account();
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Uuid site = add_site(account, "v" + std::to_string(++n), {.status = "active"});
    add_domain(site, "v" + std::to_string(n) + ".example", true);
    // The site as provisioned: its 8.2 pool and vhost are installed.
    local_->clear_faults();
    // A real provisioning run, not just seeded rows, because the undoing has to bring back files
    // that must first exist. The site's name in the payload is the same as in its domains row, so
    // both jobs render the same vhost.
    const auto provisioned =
        run_job(JobKind::provision_site,
                kinds::provision_site::Payload{SiteId(site), new_id(), "8.2", "v" + std::to_string(n) + ".example"});
    ASSERT_EQ(provisioned.status, "succeeded") << provisioned.error.value_or("");
    // Kept to be compared in full at the end: the vhost written by the undoing must match the
    // installed one to the last character.
    const auto vhost_before = slurp(vhost_file(site));
    local_->clear_received();
    if (c.fault_verb) {
      local_->script(c.fault_verb, Fault::error(dev_helper::operation_failed, "scripted failure"));
    } else {
      // Despite its name the function takes a column; here the trigger refuses the change of
      // php_version to the target.
      fail_status_change("php_version", c.to);
    }
    const auto row = run_job(JobKind::change_php_version, kinds::change_php_version::Payload{SiteId(site), c.to});
    if (!c.fault_verb) sql("DROP TRIGGER scripted_failure ON sites; DROP FUNCTION scripted_failure()");

    EXPECT_EQ(row.status, "failed");
    EXPECT_EQ(row.error.value_or(""), c.error);
    EXPECT_EQ(joined(journal(row)), c.journal);
    EXPECT_TRUE(rollback_failures(row).empty()) << joined(rollback_failures(row));
    auto all = verbs(*local_);
    // Works out how many requests belong to the run itself. Each journalled step sent one request,
    // and the failing request comes on top. A journal of two words has one space, so 1 + 2 = 3:
    // pool write, reload and the vhost write that failed. An empty journal has no space to count
    // and stands for the one failing request.
    const std::size_t run_requests = c.journal.empty() ? 1 : std::count(c.journal.begin(), c.journal.end(), ' ') + 2;
    // When the database refuses the update, the failure is not a request. Six journalled steps
    // give 5 + 2 = 7, less one is 6.
    const std::size_t ran = c.fault_verb ? run_requests : run_requests - 1;
    // Has to be fatal: with fewer requests than that, begin() + ran would point past the end of
    // the vector.
    ASSERT_GE(all.size(), ran);
    EXPECT_EQ(joined(std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(ran), all.end())),
              c.undo_verbs);
    EXPECT_EQ(value(fmt::format("SELECT php_version FROM sites WHERE id = '{}'", text(site))), "8.2");
    EXPECT_TRUE(fs::exists(pool_file("8.2", site)));
    // For the move to 8.3 the new pool must be gone. For the same version it is the file checked
    // on the line above, so it must be there.
    EXPECT_EQ(fs::exists(pool_file(c.to, site)), c.to == "8.2" || c.new_pool_left);
    EXPECT_EQ(slurp(vhost_file(site)), vhost_before);
  }
}

TEST_F(SiteJobs, VersionChangeToTheSameVersionLeavesAWorkingPool) {
  const Uuid account = add_account();
  const Uuid site = add_site(account, "same", {.status = "active"});
  add_domain(site, "same.example", true);
  const auto row = run_job(JobKind::change_php_version, kinds::change_php_version::Payload{SiteId(site), "8.2"});
  ASSERT_EQ(row.status, "succeeded") << row.error.value_or("");
  // The old_pool steps are missing from the journal on purpose. Old and new pool are the same file
  // here, and deleting the "old" one would take away the pool just written.
  EXPECT_EQ(joined(journal(row)), "new_pool_written new_pool_reloaded vhost_updated nginx_reloaded site_updated");
  EXPECT_EQ(joined(verbs(*local_)), "write_php_fpm_pool reload_php_fpm write_nginx_vhost reload_nginx");
  EXPECT_TRUE(fs::exists(pool_file("8.2", site)));
}

// ---- domain attachment ----------------------------------------------------------------------------

TEST_F(SiteJobs, AttachingADomainServesItAndAFailureTakesItBackOut) {
  const Uuid account = add_account();
  const Uuid site = add_site(account, "news", {.status = "active"});
  add_domain(site, "news.example", true);
  sql(
      fmt::format("INSERT INTO site_redirects (id, site_id, source_domain, target_url, kind) VALUES "
                  "('{}', '{}', 'old-news.example', 'https://news.example/', 'temporary_302')",
                  text(new_id()), text(site)));

  // Mixed case in the payload, lower case in the row and the vhost. The third field becomes
  // verified_at, which the query below turns back into seconds to compare.
  const auto attached =
      run_job(JobKind::attach_domain, kinds::attach_domain::Payload{SiteId(site), "WWW.News.Example", 1700000000});
  ASSERT_EQ(attached.status, "succeeded") << attached.error.value_or("");
  EXPECT_EQ(joined(journal(attached)), "domains_table_inserted nginx_vhost_updated nginx_reloaded");
  EXPECT_EQ(value(fmt::format("SELECT domain || ' ' || is_primary || ' ' || extract(epoch FROM verified_at)::bigint "
                              "FROM domains WHERE site_id = '{}' AND NOT is_primary",
                              text(site))),
            "www.news.example false 1700000000");
  auto vhost = slurp(vhost_file(site));
  EXPECT_TRUE(contains(vhost, "server_name news.example www.news.example;")) << vhost;
  EXPECT_TRUE(contains(vhost, "return 302 https://news.example/;"));

  // Attaching it again (a duplicate job, with nginx failing from now on) changes nothing: the
  // name is not the duplicate's to take back.
  local_->script(hc::Verb::ReloadNginx, Fault::error(dev_helper::operation_failed, "scripted failure"));
  local_->clear_received();
  const auto again =
      run_job(JobKind::attach_domain, kinds::attach_domain::Payload{SiteId(site), "www.news.example", 1700000001});
  ASSERT_EQ(again.status, "succeeded") << again.error.value_or("");
  // An empty journal means there is nothing to undo. As no request was sent, the nginx fault
  // scripted above is not used up; it strikes the next job, which relies on it.
  EXPECT_TRUE(journal(again).empty());
  EXPECT_TRUE(local_->received().empty());
  EXPECT_EQ(value(fmt::format("SELECT string_agg(domain, ' ' ORDER BY created_at) FROM domains WHERE site_id = '{}'",
                              text(site))),
            "news.example www.news.example");
  EXPECT_TRUE(contains(slurp(vhost_file(site)), "server_name news.example www.news.example;"));

  // A failure after the vhost was written: it is written again without the name, loaded, and
  // the row this run inserted goes.
  const auto failed =
      run_job(JobKind::attach_domain, kinds::attach_domain::Payload{SiteId(site), "shop.news.example", 1700000002});
  EXPECT_EQ(failed.error.value_or(""), "helper: rpc: server returned error: code=-32000, message=scripted failure");
  EXPECT_EQ(joined(journal(failed)), "domains_table_inserted nginx_vhost_updated");
  // The second pair is the undoing: the vhost without the new name, then a reload. The fault hit
  // the first reload, so this one succeeds.
  EXPECT_EQ(joined(verbs(*local_)), "write_nginx_vhost reload_nginx write_nginx_vhost reload_nginx");
  EXPECT_TRUE(rollback_failures(failed).empty());
  vhost = slurp(vhost_file(site));
  EXPECT_TRUE(contains(vhost, "server_name news.example www.news.example;")) << vhost;
  EXPECT_EQ(value(fmt::format("SELECT count(*) FROM domains WHERE domain = 'shop.news.example'")), "0");

  // Refused before anything is touched.
  local_->clear_received();
  // The first case is a time one second past the end of the year 9999, the second a name with a
  // space in it. Each has its other field valid, so the error can come only from the field it
  // names.
  const struct {
    std::string domain;
    std::int64_t at;
    std::string error;
  } refused[] = {
      {"late.example", 253402300800, "validation: verified_at_unix_secs: unix timestamp 253402300800 is out of range"},
      {"bad name.example", 1700000000,
       "validation: domain: must be a plausible hostname (alnum, dot, dash; no leading/trailing dash, no '..')"},
  };
  for (const auto& r : refused) {
    const auto row = run_job(JobKind::attach_domain, kinds::attach_domain::Payload{SiteId(site), r.domain, r.at});
    EXPECT_EQ(row.error.value_or(""), r.error);
    EXPECT_TRUE(journal(row).empty());
  }
  EXPECT_TRUE(local_->received().empty());
}

// ---- vhost rewrite --------------------------------------------------------------------------------

TEST_F(SiteJobs, VhostRewriteInstallsPasswordFilesThenTheWholeSiteForPhpAndProxiedSites) {
  const Uuid account = add_account();
  const Uuid php = add_site(account, "members", {.status = "active"});
  const Uuid app = add_site(account, "portal",
                            {.app_type = "python",
                             .php_version_sql = "NULL",
                             .status = "active",
                             .runtime_version_sql = "'3.12'",
                             .app_startup_sql = "'app:app'",
                             .app_server_sql = "'gunicorn'"});
  // Set for the PHP site alone, so that the checks below can tell a setting read from the right
  // row from one that is written into each vhost.
  sql(fmt::format("UPDATE sites SET autoindex = true WHERE id = '{}'", text(php)));
  // The application was never provisioned here, so its port is set by hand. The rewrite takes it
  // from the row to build the proxy_pass line.
  sql(fmt::format("UPDATE sites SET app_port = 20500 WHERE id = '{}'", text(app)));
  const std::string hash = "$2b$12$abcdefghijklmnopqrstuuABCDEFGHIJKLMNOPQRSTUVWXYZ01234";
  for (const auto& [site, name] :
       {std::pair{php, std::string("members.example")}, std::pair{app, std::string("portal.example")}}) {
    add_domain(site, name, true);
    sql(
        fmt::format("INSERT INTO site_protected_dirs (id, site_id, location, username, password_hash, realm) VALUES "
                    "('{}', '{}', '/private', 'alice', '{}', 'Members')",
                    text(new_id()), text(site), hash));
    sql(
        fmt::format("INSERT INTO site_ip_rules (id, site_id, action, cidr, sort_order) VALUES "
                    "('{}', '{}', 'deny', '203.0.113.9', 0)",
                    text(new_id()), text(site)));
  }
  // The same checks run for both kinds of site: the password file and the address rule do not
  // depend on how the site is served.
  for (const auto& site : {php, app}) {
    SCOPED_TRACE(text(site));
    local_->clear_received();
    const auto row = run_job(JobKind::nginx_vhost_update, kinds::nginx_vhost_update::Payload{SiteId(site)});
    ASSERT_EQ(row.status, "succeeded") << row.error.value_or("");
    EXPECT_EQ(joined(journal(row)), "nginx_vhost_rewritten nginx_reloaded");
    // The password file is written before the vhost that names it, so nginx does not load a vhost
    // pointing at a missing file. The closing fs_read_dir lists the stored files to find those no
    // longer wanted; here there are none, so no deletion follows. Neither the write nor the
    // listing is in the journal.
    EXPECT_EQ(joined(verbs(*local_)), "fs_write_file write_nginx_vhost reload_nginx fs_read_dir");
    const auto files = requests<hc::req::FsWriteFile>(*local_);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].mode, 0644);
    EXPECT_EQ(files[0].account_uid, 10001u);
    const auto rel = halvenord::vhost::htpasswd_rel_path(SiteId(site), "/private");
    EXPECT_EQ(files[0].rel_path, rel);
    // substr(1) cuts the leading slash of the home, as an absolute path would replace the sandbox
    // prefix when appended.
    const auto stored = sandbox() / "root" / std::string(home).substr(1) / rel;
    EXPECT_EQ(slurp(stored), "alice:" + hash + "\n");
    struct stat st {};
    ::stat(stored.c_str(), &st);
    // Checked on the file as well as in the request, because a umask at creation could take bits
    // away: 0644 under a umask of 077 would end as 0600.
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    const auto vhost = slurp(vhost_file(site));
    EXPECT_TRUE(contains(vhost, fmt::format("auth_basic_user_file {}/{};", home, rel))) << vhost;
    EXPECT_TRUE(contains(vhost, "deny 203.0.113.9;"));
    // Comparing with == checks both ways at once: the PHP site must have the line and the
    // application must not. The next line does the reverse for proxy_pass.
    EXPECT_EQ(contains(vhost, "autoindex on;"), site == php);
    EXPECT_EQ(contains(vhost, "proxy_pass http://127.0.0.1:20500;"), site == app);
  }

  // A stored line that would open the password file to a second user is never written.
  sql(fmt::format("UPDATE site_protected_dirs SET password_hash = 'x:y' WHERE site_id = '{}'", text(php)));
  local_->clear_received();
  const auto refused = run_job(JobKind::nginx_vhost_update, kinds::nginx_vhost_update::Payload{SiteId(php)});
  // The stored line would have read alice:x:y. The message names the password file, and the
  // refusal comes before the first request.
  EXPECT_EQ(refused.error.value_or(""),
            fmt::format("validation: protected_dirs: password file {} must hold one user:hash line (no ':', CR or "
                        "LF in either)",
                        halvenord::vhost::htpasswd_rel_path(SiteId(php), "/private")));
  EXPECT_TRUE(local_->received().empty());

  // A deleted location's password file goes, once nginx runs the vhost that no longer names it.
  sql(fmt::format("DELETE FROM site_protected_dirs WHERE site_id = '{}'", text(php)));
  local_->clear_received();
  const auto pruned = run_job(JobKind::nginx_vhost_update, kinds::nginx_vhost_update::Payload{SiteId(php)});
  ASSERT_EQ(pruned.status, "succeeded") << pruned.error.value_or("");
  // With no protected location left, no password file is written. The listing still finds the
  // earlier file, and fs_delete removes it.
  EXPECT_EQ(joined(verbs(*local_)), "write_nginx_vhost reload_nginx fs_read_dir fs_delete");
  const auto rel = halvenord::vhost::htpasswd_rel_path(SiteId(php), "/private");
  EXPECT_FALSE(fs::exists(sandbox() / "root" / std::string(home).substr(1) / rel));
  EXPECT_FALSE(contains(slurp(vhost_file(php)), "auth_basic"));
}

// A vhost nginx refuses (here: a current certificate whose files are gone) is never installed:
// the job fails and the file nginx runs stays as it was.
TEST_F(SiteJobs, AVhostNginxRefusesFailsTheJobAndLeavesTheInstalledOne) {
  const Uuid account = add_account();
  const Uuid site = add_site(account, "tls", {.status = "active"});
  add_domain(site, "tls.example", true);
  // Installs a vhost that nginx accepts, so there is something for the refused one to leave
  // untouched. The site has no certificate yet.
  ASSERT_EQ(run_job(JobKind::nginx_vhost_update, kinds::nginx_vhost_update::Payload{SiteId(site)}).status, "succeeded");
  const auto installed = slurp(vhost_file(site));
  // By its dates the certificate is current, so the job puts its paths in the vhost. That the
  // files do not exist is noticed only by nginx -t in the helper.
  sql(fmt::format(
      "INSERT INTO certificates (id, site_id, domain, cert_path, key_path, expires_at) VALUES "
      "('{}', '{}', 'tls.example', '/nonexistent/cert.pem', '/nonexistent/key.pem', now() + interval '1 day')",
      text(new_id()), text(site)));
  const auto row = run_job(JobKind::nginx_vhost_update, kinds::nginx_vhost_update::Payload{SiteId(site)});
  EXPECT_EQ(row.status, "failed");
  // Only the beginning is compared, because nginx's own output follows it; the next check looks
  // for the missing path in that part.
  EXPECT_TRUE(row.error.value_or("").starts_with(
      "helper: rpc: server returned error: code=-32000, message=nginx -t refused the vhost of site " + text(site)))
      << row.error.value_or("");
  EXPECT_TRUE(contains(row.error.value_or(""), "/nonexistent/cert.pem")) << row.error.value_or("");
  // The vhost write is the first step of this job and it was refused, so nothing was journalled
  // and nothing needs undoing.
  EXPECT_TRUE(journal(row).empty());
  EXPECT_EQ(slurp(vhost_file(site)), installed);
}

// A helper that refuses a step because another site's file fails the host's configuration did
// nothing, and says which site: the job waits and tries again, and goes through once that site is
// mended (here: after two refusals). A refusal of the step itself fails the job at once.
TEST_F(SiteJobs, AStepRefusedForAnotherSitesFaultWaitsAndOneRefusedForItsOwnFails) {
  const Uuid account = add_account();
  const Uuid site = add_site(account, "waits", {.status = "active"});
  add_domain(site, "waits.example", true);
  const struct {
    const char* what;
    // The error code decides whether the job waits or fails. The message is the same in all three
    // cases, so the text cannot be what the job goes by.
    std::int32_t code;
    std::string status;
    std::int64_t deferrals;
  } cases[] = {
      {"another site is broken", hc::another_site_broken, "succeeded", 2},
      {"the web server is busy", hc::refusal::service_unreachable, "succeeded", 2},
      {"the step's own fault", dev_helper::operation_failed, "failed", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Two refusals in a row. For the first two codes the job is put off twice and the third
    // attempt goes through, hence two deferrals. For a fault of its own the job ends on the first
    // refusal and leaves the second unused, which is why the faults are cleared after the run.
    local_->script(hc::Verb::WriteNginxVhost, Fault::error(c.code, "site x is broken: nginx -t refuses its vhost").repeat(2));
    const auto row = run_job(JobKind::nginx_vhost_update, kinds::nginx_vhost_update::Payload{SiteId(site)});
    local_->clear_faults();
    EXPECT_EQ(row.status, c.status) << row.error.value_or("");
    // A job that was never put off has no "waiting" entry, and its result may be missing or not an
    // object. Such cases count as zero deferrals.
    const auto* waiting = row.result && row.result->is_object() ? row.result->as_object().if_contains("waiting") : nullptr;
    const std::int64_t deferrals =
        waiting ? waiting->as_object().at("deferrals").to_number<std::int64_t>() : std::int64_t{0};
    EXPECT_EQ(deferrals, c.deferrals);
  }
}

// ---- deletion -------------------------------------------------------------------------------------

TEST_F(SiteJobs, DeletionTakesTheSiteOffItsHostAndARepeatedDeletionSucceeds) {
  const Uuid account = add_account();
  // The pool expected to go depends on the row: NULL stands for 8.3 in the first case, and the
  // second names 7.4. The node case has no pool and starts with stopping the application and
  // removing its unit.
  const struct {
    const char* name;
    SiteSpec spec;
    std::string journal;
    std::string verbs;
  } cases[] = {
      {"php",
       {.php_version_sql = "NULL", .status = "active"},
       "nginx_vhost_deleted nginx_reloaded cert_deleted php_fpm_pool_deleted php_fpm_reloaded site_row_deleted",
       "delete_nginx_vhost reload_nginx delete_cert delete_php_fpm_pool reload_php_fpm"},
      // "Node" is not "node": a PHP-FPM site.
      {"Node",
       {.app_type = "Node", .php_version_sql = "'7.4'", .status = "active"},
       "nginx_vhost_deleted nginx_reloaded cert_deleted php_fpm_pool_deleted php_fpm_reloaded site_row_deleted",
       "delete_nginx_vhost reload_nginx delete_cert delete_php_fpm_pool reload_php_fpm"},
      // The stop is answered with an error, which does not stop the deletion.
      {"node",
       {.app_type = "node", .php_version_sql = "NULL", .status = "active"},
       "app_torn_down nginx_vhost_deleted nginx_reloaded cert_deleted site_row_deleted",
       "app_control delete_app_unit delete_nginx_vhost reload_nginx delete_cert"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Uuid site = add_site(account, "gone" + std::to_string(++n), c.spec);
    add_domain(site, "gone" + std::to_string(n) + ".example", true);
    local_->clear_received();
    // Scripted in each round, though only the node case sends app_control. In the other two the
    // fault stays unused and has to be cleared after the run.
    local_->script(hc::Verb::AppControl, Fault::error(dev_helper::operation_failed, "unit not loaded"));
    const auto row = run_job(JobKind::delete_site, kinds::delete_site::Payload{SiteId(site)});
    local_->clear_faults();
    ASSERT_EQ(row.status, "succeeded") << row.error.value_or("");
    EXPECT_EQ(joined(journal(row)), c.journal);
    EXPECT_EQ(joined(verbs(*local_)), c.verbs);
    EXPECT_EQ(value(fmt::format("SELECT count(*) FROM sites WHERE id = '{}'", text(site))), "0");
    // The site's domains must go along with its row, or their names would stay taken.
    EXPECT_EQ(value(fmt::format("SELECT count(*) FROM domains WHERE site_id = '{}'", text(site))), "0");
    const auto pools = requests<hc::req::DeletePhpFpmPool>(*local_);
    // n is 1 for the row with a NULL version and 2 for the one with 7.4. The node case sends no
    // pool deletion, so the vector is empty and the check is skipped.
    if (!pools.empty()) EXPECT_EQ(pools[0].php_version, n == 1 ? "8.3" : "7.4");

    local_->clear_received();
    // The row is gone by now, so the job no longer knows the account or its host. It has to end as
    // succeeded without a step or a request.
    const auto again = run_job(JobKind::delete_site, kinds::delete_site::Payload{SiteId(site)});
    EXPECT_EQ(again.status, "succeeded") << again.error.value_or("");
    EXPECT_TRUE(journal(again).empty());
    EXPECT_TRUE(local_->received().empty());
  }
}

TEST_F(SiteJobs, AFailedDeletionKeepsTheRowAndIsNotUndone) {
  const Uuid account = add_account();
  const Uuid site = add_site(account, "half", {.status = "active"});
  // A reply of another kind counts as a failure in the run itself, although it is only logged when
  // a compensation gets it.
  local_->script(hc::Verb::DeleteCert, Fault::wrong_kind_of(hc::ResponseKind::Pong));
  const auto row = run_job(JobKind::delete_site, kinds::delete_site::Payload{SiteId(site)});
  EXPECT_EQ(row.error.value_or(""), "helper: unexpected response to DeleteCert: Pong");
  // Two steps were done and stay done. The site's row is kept, and with it what a later run needs
  // to find the host and finish the work.
  EXPECT_EQ(joined(journal(row)), "nginx_vhost_deleted nginx_reloaded");
  EXPECT_TRUE(rollback_failures(row).empty());
  EXPECT_EQ(joined(verbs(*local_)), "delete_nginx_vhost reload_nginx delete_cert");
  EXPECT_EQ(value(fmt::format("SELECT count(*) FROM sites WHERE id = '{}'", text(site))), "1");
  // Running it again finishes the deletion.
  EXPECT_EQ(run_job(JobKind::delete_site, kinds::delete_site::Payload{SiteId(site)}).status, "succeeded");
  EXPECT_EQ(value(fmt::format("SELECT count(*) FROM sites WHERE id = '{}'", text(site))), "0");
}

// A compensation whose helper answers with a reply of another kind counts as done, and warns in
// its own kind's words with the reply's debug form beside them.
TEST_F(SiteJobs, ACompensationAnsweredOtherwiseWarnsInItsKindsWords) {
  namespace ps = kinds::provision_site;
  namespace cp = kinds::change_php_version;
  namespace steps = kinds::site_steps;
  const Uuid account = add_account();
  const SiteId site(add_site(account, "undone"));
  // The account the steps carry, from which a compensation finds its host. It is optional in the
  // step types because older journals may lack it.
  const std::optional<halvenord::AccountId> on(halvenord::AccountId{account});
  // The version is part of the step, since the file to delete and the service to reload both
  // depend on it.
  const steps::SitePool pool{site, "8.2", on};
  // The new pool of a change, which the site (on 8.2) does not run yet.
  const steps::SitePool new_pool{site, "8.3", on};
  const steps::PhpFpmReload fpm{"8.2", on};
  const steps::SiteFile file{site, on};
  const steps::NginxReloaded nginx{on};
  using Undo = std::function<asio::awaitable<jobs::JobResult>()>;
  // The step is captured by value: it is a parameter of this outer lambda and would be gone by the
  // time the loop below calls the inner one. The rest is captured by reference and outlives the
  // loop.
  const auto provision = [&](ps::Step step) -> Undo { return [&, step] { return ps::Kind::rollback(state, step); }; };
  const auto change = [&](cp::Step step) -> Undo { return [&, step] { return cp::Kind::rollback(state, step); }; };
  // The verb is the request that gets the odd reply. A compensation that deletes a file also
  // reloads the service, but the case is about the deletion; that is why the two vhost rows name
  // DeleteNginxVhost and not ReloadNginx.
  const struct {
    const char* message;
    hc::Verb verb;  // answered with another kind
    Undo undo;
  } cases[] = {
      {"rollback PhpFpmPoolWritten: unexpected response", hc::Verb::DeletePhpFpmPool,
       provision(ps::PhpFpmPoolWritten{pool})},
      {"rollback PhpFpmReloaded: unexpected response", hc::Verb::ReloadPhpFpm, provision(ps::PhpFpmReloaded{fpm})},
      {"rollback nginx vhost: unexpected response", hc::Verb::DeleteNginxVhost, provision(ps::NginxVhostWritten{file})},
      {"rollback nginx reload: unexpected response", hc::Verb::ReloadNginx, provision(nginx)},
      {"rollback app proxy vhost: unexpected response", hc::Verb::DeleteNginxVhost,
       provision(ps::AppProxyVhostWritten{file})},
      {"rollback app unit: unexpected response", hc::Verb::DeleteAppUnit, provision(ps::AppUnitWritten{file})},
      {"rollback NewPoolWritten: unexpected response", hc::Verb::DeletePhpFpmPool, change(cp::NewPoolWritten{new_pool})},
      {"rollback NewPoolReloaded: unexpected response", hc::Verb::ReloadPhpFpm, change(cp::NewPoolReloaded{fpm})},
      {"rollback NginxReloaded: unexpected response", hc::Verb::ReloadNginx, change(nginx)},
      {"rollback OldPoolReloaded: unexpected response", hc::Verb::ReloadPhpFpm, change(cp::OldPoolReloaded{fpm})},
      {"rollback NginxReloaded: unexpected response", hc::Verb::ReloadNginx,
       [&] { return kinds::attach_domain::Kind::rollback(state, kinds::attach_domain::Step{nginx}); }},
      {"rollback NginxReloaded: unexpected response", hc::Verb::ReloadNginx,
       [&] {
         // The renewal's step carries the site beside the account, so it cannot share the `nginx`
         // value used by the other kinds.
         return kinds::cert_renew::Kind::rollback(state, kinds::cert_renew::NginxReloaded{on, site});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // Removes what an earlier case may have left, so a fault meant for one compensation cannot
    // answer another.
    local_->clear_faults();
    local_->script(c.verb, Fault::wrong_kind_of(hc::ResponseKind::Pong));
    // Filled inside the callback, because logged() returns the captured log and not the callback's
    // result. If it is still empty afterwards, the rollback did not run.
    std::optional<jobs::JobResult> undone;
    const auto out = hv::test::logged([&] { undone = run(c.undo()); });
    ASSERT_TRUE(undone.has_value());
    EXPECT_TRUE(undone->has_value()) << undone->error().to_string();
    // Both parts are needed: the message tells which compensation it was, and the response field
    // holds the reply that came instead of the expected one.
    EXPECT_TRUE(hv::test::has_line(out, c.message, {{"response", "Pong"}})) << out;
  }
}

}  // namespace
}  // namespace jobstest
