// The backup and restore jobs through the workers, against the development helper with its
// real restic and MariaDB backends (a repository made with `restic init` in the test's sandbox,
// databases on the test MariaDB server): what a snapshot holds and what a restore brings back,
// the accounts a snapshot belongs to, the dumps a restore refuses, and the run rows and events
// of failures and of a resumed job. restic's output is read by the parsers checked on their own.
#include "daemon/jobs/kinds/account_rows_fixture.hpp"

#include "daemon/jobs/kinds/backup_run.hpp"
#include "daemon/jobs/kinds/backups.hpp"
#include "daemon/jobs/kinds/restore_run.hpp"
#include "daemon/jobs/backup_prune.hpp"
#include "daemon/jobs/restic_check.hpp"
#include "daemon/jobs/restic_lock.hpp"
#include "daemon/jobs/silent_proxy.hpp"
#include "dev_helper/runner.hpp"
#include "support/dir_wait.hpp"
#include "support/services.hpp"

#include <boost/asio/detached.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>

namespace jobstest {
namespace {

namespace backup_run = kinds::backup_run;
namespace restore_run = kinds::restore_run;
namespace restic_check = jobs::restic_check;
using halvenord::AccountId;

TEST(BackupOutput, SummaryLinesGiveTheSnapshotAndTheBytes) {
  const struct {
    std::string out;
    std::optional<std::string> snapshot;
    std::optional<std::int64_t> bytes;
  } cases[] = {
      {"{\"message_type\":\"status\",\"percent_done\":0.5}\n{\"message_type\":\"summary\",\"snapshot_id\":\"4f2a9c1d\","
       "\"data_added\":512}\n",
       "4f2a9c1d", 512},
      {"not json\nFatal: nothing\n", std::nullopt, std::nullopt},
      {"{\"message_type\":\"summary\",\"snapshot_id\":\"aa\"}\r\n{\"message_type\":\"summary\",\"snapshot_id\":\"bb\","
       "\"data_added\":7}\r\n",
       "aa", 7},
      {"{\"message_type\":\"summary\",\"snapshot_id\":5,\"data_added\":12.5}\n", std::nullopt, std::nullopt},
      {"{\"message_type\":\"summary\",\"data_added\":18446744073709551615}\n[1]\n", std::nullopt, std::nullopt},
      {"{\"snapshot_id\":\"cc\",\"data_added\":3}\n", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(backup_run::parse_snapshot_id(c.out), c.snapshot);
    EXPECT_EQ(backup_run::parse_bytes_added(c.out), c.bytes);
  }
}

// The owner of the lock restic met, as its refusal names it.
TEST(ResticLocks, TheOwnerIsTakenFromResticsRefusal) {
  EXPECT_EQ(jobs::restic_lock::lock_owner("unable to create lock in backend: repository is already locked by PID 18860 on "
                                          "web2 by root (UID 0, GID 0)\nlock was created at 2026-12-17 06:33:03 "
                                          "(2.87s ago)\nstorage ID b362937d\n"),
            "PID 18860 on web2 by root (UID 0, GID 0), created at 2026-12-17 06:33:03 (2.87s ago)");
  EXPECT_EQ(jobs::restic_lock::lock_owner("repository is already locked exclusively by PID 7 on h by u (UID 1, GID 1)"),
            "PID 7 on h by u (UID 1, GID 1)");
  EXPECT_EQ(jobs::restic_lock::lock_owner("Fatal: unable to open config file"), "unknown");
}

// Which of restic's failures may mean a damaged repository (and so call for its check).
TEST(ResticFailures, OnlyThoseThatMayMeanDamageCallForACheck) {
  using hc::ResticAction;
  struct Case {
    ResticAction action;
    int exit_code;
    std::string stderr_text;
    bool damage;
  };
  const std::vector<Case> cases = {
      {ResticAction::Backup, 0, "", false},
      {ResticAction::Backup, 3, "error: open /home/x/secret: permission denied", false},
      {ResticAction::Backup, 1, "unable to create lock in backend: repository is already locked by PID 7 on h", false},
      {ResticAction::Forget, 1, "repository is already locked exclusively by PID 7 on h", false},
      {ResticAction::Backup, 1, "Fatal: unable to open config file", true},
      {ResticAction::Forget, 3, "Fatal: load index: unexpected EOF", true},
      {ResticAction::Restore, 1, "Load(<data/2f1e8a>, 0, 0) returned error: unexpected EOF", true},
      {ResticAction::Snapshots, 1, "ciphertext verification failed", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(restic_check::may_mean_damage(c.action, hc::resp::ResticRan{"", c.stderr_text, c.exit_code}), c.damage)
        << c.exit_code << " " << c.stderr_text;
  }
}

// An exclusive lock on a repository, held by another restic command (a key change waiting for
// its new password on a pipe) until the test lets it go.
class ResticLockHolder {
 public:
  ResticLockHolder(const fs::path& repo, const fs::path& password_file) : locks_(repo / "locks") {
    const std::string repo_arg = repo.string(), password_arg = password_file.string();
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[0], 0);
      ::close(fds[0]);
      ::close(fds[1]);
      const int devnull = ::open("/dev/null", O_WRONLY);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
      ::execlp("restic", "restic", "key", "passwd", "--no-cache", "--repo", repo_arg.c_str(), "--password-file",
               password_arg.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[0]);
    stdin_ = fds[1];
  }
  ~ResticLockHolder() { release(); }
  // Whether restic holds the repository's lock (within the deadline): its lock file is in place.
  // restic writes a lock under a temporary name ("<id>-tmp-<n>") and renames it when written
  // whole; restic 0.14 passes over a lock cut short, so only the renamed file is a lock that a
  // killed command leaves behind.
  bool wait_locked() const {
    const auto in_place = [&] {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(locks_, ec))
        if (e.path().filename().string().find("-tmp-") == std::string::npos) return true;
      return false;
    };
    return hv::test::wait_in_dir(locks_, in_place, std::chrono::seconds(60), pid_) == hv::test::Waited::held;
  }
  // The command is killed where it stands: its lock stays, the lock of a process that died.
  void die() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }
  // The command reads no password, gives up and lets the lock go.
  void release() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  fs::path locks_;
  pid_t pid_ = -1;
  int stdin_ = -1;
};

class BackupJobs : public AccountRows {
 protected:
  void SetUp() override {
    const char* socket = std::getenv("HV_MARIADB_SOCKET");
    if (socket == nullptr || *socket == '\0') GTEST_SKIP() << "HV_MARIADB_SOCKET is not set (scripts/services)";
    socket_ = socket;
    AccountRows::SetUp();
    if (HasFatalFailure()) return;
    std::ofstream(dir_ / "restic-password") << "development repository password\n";
    // A command that meets the repository locked tries again soon.
    state.restic_lock_retry = std::make_shared<const std::chrono::milliseconds>(100);
    before_workers();
    start_workers();
  }
  dev_helper::DevHelperOptions local_options() const override {
    return {.nginx_check = std::nullopt,
            .mariadb_socket = socket_,
            .restic = dev_helper::ResticBackend{.binary = "restic", .password_file = (dir_ / "restic-password").string()}};
  }

  // A repository at `url` (a host path, kept in the sandbox) named by the account's configuration.
  Uuid configure(const Account& a, const std::string& url, bool init = true) {
    // The account's home, its own, as a provisioned account's is.
    fs::create_directories(home_of(a));
    hv::test::give_to_account(home_of(a).string(), a.uid);
    if (init) {
      const fs::path repo = sandbox() / "root" / fs::path(url).relative_path();
      auto made = dev_helper::runner::Runner{}.run(
          {.path = "restic",
           .argv = {"restic", "init", "--repo", repo.string(), "--password-file", (dir_ / "restic-password").string()},
           .env = {"PATH=/usr/bin:/bin", "HOME=" + dir_.string()}},
          {.deadline = std::chrono::seconds(120)});
      EXPECT_TRUE(made && made->exit_code == 0) << (made ? made->err : made.error());
    }
    const Uuid id = new_id();
    sql(fmt::format("INSERT INTO backups_config (id, account_id, destination_kind, destination_url, schedule) VALUES "
                    "('{}', '{}', 'local', '{}', 'daily')",
                    text(id), text(a.id), url));
    return id;
  }
  fs::path home_of(const Account& a) { return sandbox() / "root" / fs::path(a.home).relative_path(); }
  // A file the account's own, as if its tenant had written it: the helper acts as the account
  // in its home.
  void write(const Account& a, const fs::path& p, const std::string& content) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << content;
    hv::test::give_to_account(home_of(a).string(), a.uid);
  }
  // Runs SQL as the server's administrator; what it printed.
  std::string maria(const std::string& statements) {
    std::string out;
    auto ran = dev_helper::runner::Runner{}.run(
        {.path = "mariadb",
         .argv = {"mariadb", "--no-defaults", "--protocol=socket", "--socket=" + socket_, "--user=root", "--batch",
                  "--skip-column-names", "-e", statements},
         .env = {"PATH=/usr/bin:/bin"}},
        {.deadline = std::chrono::seconds(120), .max_output = std::size_t{16} << 20});
    EXPECT_TRUE(ran && ran->exit_code == 0) << statements << ": " << (ran ? ran->err : ran.error());
    return ran ? ran->out : "";
  }
  // A database of the account on the server with one row, and its row in mariadb_dbs.
  std::string add_db(const Account& a, const std::string& stem, const std::string& value) {
    const std::string name = stem + "_" + text(new_id()).substr(0, 8);
    maria(fmt::format("CREATE DATABASE `{0}`; CREATE TABLE `{0}`.t (v text); INSERT INTO `{0}`.t VALUES ('{1}');",
                      name, value));
    sql(fmt::format("INSERT INTO mariadb_dbs (id, account_id, db_name) VALUES ('{}', '{}', '{}')", text(new_id()),
                    text(a.id), name));
    return name;
  }
  std::string row_of(const std::string& db) { return maria(fmt::format("SELECT v FROM `{}`.t", db)); }

  JobRow backup(const Account& a, const Uuid& config) {
    return run_job(JobKind::backup_run, backup_run::Payload{AccountId(a.id), config, true});
  }
  JobRow restore(const Account& a, const std::string& snapshot, restore_run::Mode mode) {
    return run_job(JobKind::restore_run, restore_run::Payload{AccountId(a.id), snapshot, std::move(mode), a.user});
  }
  std::string snapshot_of(const Account& a) {
    return value(fmt::format("SELECT snapshot_id FROM backups_runs WHERE account_id = '{}' AND status = 'succeeded' "
                             "ORDER BY started_at DESC LIMIT 1",
                             text(a.id)));
  }

  // What a fixture sets up before the workers start (the pool they use, ...).
  virtual void before_workers() {}

  std::string socket_;
};

// The workers reach the database through a relay that can put it out of reach.
class BackupsThroughARelay : public BackupJobs {
 protected:
  void before_workers() override {
    relay_ = std::make_unique<SilentProxy>(
        SilentProxy::Endpoint{std::getenv("HV_PG_HOST"), static_cast<std::uint16_t>(std::atoi(std::getenv("HV_PG_PORT")))});
    std::string through = conninfo;
    const auto at = through.find(" port=");
    through.replace(at, through.find(' ', at + 1) - at, fmt::format(" port={}", relay_->port()));
    auto made = pg::Pool::create(ioc.get_executor(), through, {});
    ASSERT_TRUE(made.has_value()) << made.error().message();
    state.db = std::make_shared<pg::Pool>(std::move(*made));
  }
  std::unique_ptr<SilentProxy> relay_;
};

TEST_F(BackupJobs, ABackupRestoresTheWholeAccountOrOneDatabase) {
  const Account a = add_account();
  const Uuid config = configure(a, "/srv/backups/one");
  const std::string shop = add_db(a, "shop", "v1");
  const std::string blog = add_db(a, "blog", "b1");
  write(a, home_of(a) / "site" / "index.html", "v1");

  const auto done = backup(a, config);
  ASSERT_EQ(done.status, "succeeded") << done.error.value_or("");
  EXPECT_EQ(joined(journal(done)),
            "backups_run_row_inserted dbs_dumped restic_backed_up retention_applied dumps_cleaned_up "
            "backups_run_row_finalised");
  const std::string snapshot = snapshot_of(a);
  EXPECT_TRUE(kinds::backups::snapshot_id_shape(snapshot)) << snapshot;
  EXPECT_NE(value(fmt::format("SELECT bytes_written FROM backups_runs WHERE snapshot_id = '{}'", snapshot)), "0");
  EXPECT_NE(value(fmt::format("SELECT last_succeeded_at FROM backups_config WHERE id = '{}'", text(config))), "");
  EXPECT_FALSE(fs::exists(home_of(a) / ".halvenore-backup-tmp"));
  // Listed on the host with the account's tag and its home as the host sees it.
  hc::ResticArgs list;
  list.repo = std::string("/srv/backups/one");
  list.action = hc::ResticAction::Snapshots;
  list.tags = {text(a.id)};
  const auto listed = local_->answer(hc::req::ResticRun{list});
  ASSERT_TRUE(listed.response) << listed.message;
  const std::string listing = listed.response->get_if<hc::resp::ResticRan>()->stdout;
  EXPECT_TRUE(contains(listing, snapshot)) << listing;
  EXPECT_TRUE(contains(listing, "\"paths\":[\"" + a.home + "\"]")) << listing;

  // Both changed; the whole account comes back.
  write(a, home_of(a) / "site" / "index.html", "v2");
  write(a, home_of(a) / "site" / "new.html", "new");
  maria(fmt::format("UPDATE `{}`.t SET v = 'v2'; UPDATE `{}`.t SET v = 'b2'", shop, blog));
  const auto whole = restore(a, snapshot, restore_run::FullAccount{});
  ASSERT_EQ(whole.status, "succeeded") << whole.error.value_or("");
  EXPECT_EQ(slurp(home_of(a) / "site" / "index.html"), "v1");
  EXPECT_FALSE(fs::exists(home_of(a) / "site" / "new.html"));
  EXPECT_EQ(row_of(shop), "v1\n");
  EXPECT_EQ(row_of(blog), "b1\n");
  EXPECT_EQ(value(fmt::format("SELECT status || ' ' || mode || ' ' || coalesce(db_name, '-') FROM restore_runs WHERE "
                              "account_id = '{}'",
                              text(a.id))),
            "succeeded full_account -");
  EXPECT_TRUE(fs::is_empty(sandbox() / "root" / "var/lib/halvenore/restore-staging"));

  // One database: only it comes back, the home stays as it is.
  write(a, home_of(a) / "site" / "index.html", "v3");
  maria(fmt::format("UPDATE `{}`.t SET v = 'v3'; UPDATE `{}`.t SET v = 'b3'", shop, blog));
  const auto one = restore(a, snapshot.substr(0, 8), restore_run::SingleDb{shop});
  ASSERT_EQ(one.status, "succeeded") << one.error.value_or("");
  EXPECT_EQ(joined(journal(one)),
            "restore_run_row_inserted restic_restored db_imported staging_cleaned_up restore_run_row_finalised");
  EXPECT_EQ(row_of(shop), "v1\n");
  EXPECT_EQ(row_of(blog), "b3\n");
  EXPECT_EQ(slurp(home_of(a) / "site" / "index.html"), "v3");
}

TEST_F(BackupJobs, ARestoreTakesOnlyTheAccountsOwnSnapshotsAndDatabases) {
  const Account a = add_account();
  const Account b = add_account();
  configure(a, "/srv/backups/shared");
  configure(b, "/srv/backups/shared", /*init=*/false);
  const std::string mine = add_db(b, "mine", "m1");
  // A snapshot of b's home holding a dump of the server's own database beside b's.
  write(b, home_of(b) / ".halvenore-backup-tmp" / "mysql.sql", "CREATE TABLE mysql.hv_planted (x int);\n");
  write(b, home_of(b) / ".halvenore-backup-tmp" / (mine + ".sql"),
        "DROP TABLE IF EXISTS t; CREATE TABLE t (v text); INSERT INTO t VALUES ('from-dump');\n");
  hc::ResticArgs take;
  take.repo = std::string("/srv/backups/shared");
  take.action = hc::ResticAction::Backup;
  take.paths = {b.home};
  take.tags = {text(b.id)};
  const auto taken = local_->answer(hc::req::ResticRun{take});
  ASSERT_TRUE(taken.response && taken.response->get_if<hc::resp::ResticRan>()->exit_code == 0) << taken.message;
  const auto snapshot = backup_run::parse_snapshot_id(taken.response->get_if<hc::resp::ResticRan>()->stdout);
  ASSERT_TRUE(snapshot);

  // a cannot restore b's snapshot: nothing is restored or imported.
  local_->clear_received();
  const auto stolen = restore(a, *snapshot, restore_run::FullAccount{});
  EXPECT_EQ(stolen.status, "failed");
  EXPECT_EQ(stolen.error.value_or(""),
            fmt::format("validation: snapshot_id: snapshot {} does not belong to this account", *snapshot));
  EXPECT_EQ(joined(verbs(*local_)), "restic_run");
  EXPECT_EQ(value(fmt::format("SELECT status FROM restore_runs WHERE account_id = '{}'", text(a.id))), "failed");

  // b's own restore imports b's database and skips the planted dump.
  const auto own = restore(b, *snapshot, restore_run::FullAccount{});
  ASSERT_EQ(own.status, "succeeded") << own.error.value_or("");
  EXPECT_EQ(row_of(mine), "from-dump\n");
  EXPECT_EQ(maria("SELECT count(*) FROM information_schema.tables WHERE table_schema = 'mysql' AND table_name = "
                  "'hv_planted'"),
            "0\n");
  for (const auto& r : requests<hc::req::MariadbImportDump>(*local_)) EXPECT_EQ(r.db_name, mine);

  // Ids that are no snapshot ids never reach restic.
  local_->clear_received();
  for (const std::string bad : {"--target=/", "4F2A9C1D", "abc"}) {
    const auto refused = restore(b, bad, restore_run::FullAccount{});
    EXPECT_EQ(refused.error.value_or(""), "validation: snapshot_id: must be a restic snapshot id");
  }
  const auto other_db = restore(b, *snapshot, restore_run::SingleDb{"mysql"});
  EXPECT_EQ(other_db.error.value_or(""), "validation: db_name: no such database in this account");
  EXPECT_TRUE(verbs(*local_).empty());
}

TEST_F(BackupJobs, AFailedBackupEndsItsRowAndAnnouncesIt) {
  follow("backup.failed");
  const Account a = add_account();
  // No repository there: restic's own error.
  const Uuid config = configure(a, "/srv/backups/missing", /*init=*/false);
  add_db(a, "shop", "v1");
  const auto failed = backup(a, config);
  EXPECT_EQ(failed.status, "failed");
  EXPECT_TRUE(failed.error.value_or("").starts_with("helper: restic backup exit ")) << failed.error.value_or("");
  const std::string stderr_text =
      value(fmt::format("SELECT restic_stderr FROM backups_runs WHERE account_id = '{}' AND status = 'failed' AND "
                        "finished_at IS NOT NULL",
                        text(a.id)));
  EXPECT_TRUE(contains(stderr_text, "repository")) << stderr_text;
  EXPECT_TRUE(contains(failed.error.value_or(""), stderr_text));
  EXPECT_EQ(value("SELECT payload->>'restic_stderr_excerpt' FROM outgoing_webhooks WHERE event_type = 'backup.failed'"),
            stderr_text);
  // The dumps did not stay in the home.
  EXPECT_FALSE(fs::exists(home_of(a) / ".halvenore-backup-tmp"));
  // restic's failure may mean a damaged repository: it was checked at once, and failed.
  EXPECT_TRUE(contains(value("SELECT damage FROM backup_repositories"), "repository")) << stderr_text;
  // The replies below are restic's own, on a repository that passed its check.
  sql("DELETE FROM backup_repositories");

  // 700 characters of error output: all kept on the row, the first 500 in the event.
  const std::string long_error = std::string(499, 'x') + "é" + std::string(200, 'y');
  local_->script(hc::Verb::ResticRun, Fault::replying(hc::resp::ResticRan{"", long_error, 3}));
  const auto three = backup(a, config);
  EXPECT_EQ(three.error.value_or(""), "helper: restic backup exit 3: " + long_error);
  EXPECT_EQ(value(fmt::format("SELECT count(*) FROM backups_runs WHERE restic_stderr = '{}'", long_error)), "1");
  EXPECT_EQ(value("SELECT payload->>'restic_stderr_excerpt' || '|' || (payload->>'error') FROM outgoing_webhooks "
                  "WHERE payload->>'error' = 'restic backup exit 3'"),
            std::string(499, 'x') + "é|restic backup exit 3");

  // No configuration row: failed with its text, announced without an excerpt.
  const Uuid nowhere = new_id();
  const auto unconfigured = backup(a, nowhere);
  const std::string why = fmt::format("no backups_config row for {}", text(nowhere));
  EXPECT_EQ(unconfigured.error.value_or(""), "validation: config_id: " + why);
  // The row and the event carry the failure's own text, not the job error's.
  EXPECT_EQ(value(fmt::format("SELECT count(*) FROM backups_runs WHERE status = 'failed' AND restic_stderr = '{}'",
                              why)),
            "1");
  EXPECT_EQ(value("SELECT payload->>'error' FROM outgoing_webhooks WHERE payload->'restic_stderr_excerpt' = "
                  "'null'::jsonb"),
            why);
}

// A worker that stopped after the dumps left its row running and the dumps in the home: the
// job claimed again ends that row, clears the dumps and takes a new backup.
TEST_F(BackupJobs, AResumedBackupEndsTheEarlierRowAndRunsAgain) {
  const Account a = add_account();
  const Uuid config = configure(a, "/srv/backups/resumed");
  const std::string shop = add_db(a, "shop", "v1");
  const Uuid earlier = new_id();
  sql(fmt::format("INSERT INTO backups_runs (id, account_id, config_id, started_at, status) VALUES ('{}', '{}', '{}', "
                  "now(), 'running')",
                  text(earlier), text(a.id), text(config)));
  write(a, home_of(a) / ".halvenore-backup-tmp" / (shop + ".sql"), "-- an earlier attempt's dump\n");
  const Uuid job = new_id();
  const std::string steps = fmt::format(
      R"([{{"kind":"backups_run_row_inserted","run_id":"{0}"}},)"
      R"({{"kind":"dbs_dumped","run_id":"{0}","dump_dir":"{1}/.halvenore-backup-tmp","dbs":["{2}"],"account_id":"{3}"}}])",
      text(earlier), a.home, shop, text(a.id));
  sql(fmt::format("INSERT INTO jobs (id, correlation_id, kind, payload, status, result, attempt) VALUES "
                  "('{}', '{}', 'backup_run', '{}', 'pending', '{{\"steps\": {}}}', 1)",
                  text(job), text(new_id()),
                  hv::json::to_string(hv::json::to_value(backup_run::Payload{AccountId(a.id), config, false})), steps));
  run([&]() -> asio::awaitable<void> { co_await exec("NOTIFY jobs_inserted"); }());
  const auto row = wait_for(job);
  ASSERT_EQ(row.status, "succeeded") << row.error.value_or("");
  EXPECT_EQ(value(fmt::format("SELECT status || ' ' || (finished_at IS NOT NULL) FROM backups_runs WHERE id = '{}'",
                              text(earlier))),
            "failed true");
  EXPECT_EQ(value(fmt::format("SELECT string_agg(status, ',') FROM backups_runs WHERE account_id = '{}' AND id <> '{}'",
                              text(a.id), text(earlier))),
            "succeeded");
  EXPECT_FALSE(fs::exists(home_of(a) / ".halvenore-backup-tmp"));
  // The first verb on the host is the clearing of the earlier dumps.
  const auto v = verbs(*local_);
  ASSERT_FALSE(v.empty());
  EXPECT_EQ(v.front(), "cleanup_backup_temp");
}

// A backup taken over after its attempt had begun the snapshot never takes a second one: cut off
// before the snapshot's end was journalled (the row says it is under way), the run fails saying
// that its outcome is unknown; cut off after, the run goes on with its row and that snapshot.
TEST_F(BackupJobs, ABackupTakenOverAfterItsSnapshotBeganNeverTakesASecond) {
  const struct {
    const char* name;
    bool journalled;  // the snapshot's end is in the journal
    const char* status;
    const char* error;
  } cases[] = {
      {"snapshot under way", false, "failed",
       "helper: restic backup: its outcome is unknown: an earlier attempt of this job started it and was cut off "
       "before the host answered; it is not run again"},
      {"snapshot taken", true, "succeeded", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Account a = add_account();
    const Uuid config = configure(a, "/srv/backups/taken-over-" + text(a.id).substr(0, 8));
    const Uuid earlier = new_id();
    sql(fmt::format("INSERT INTO backups_runs (id, account_id, config_id, started_at, status) VALUES ('{}', '{}', "
                    "'{}', now(), 'running')",
                    text(earlier), text(a.id), text(config)));
    std::string steps = fmt::format(
        R"([{{"kind":"backups_run_row_inserted","run_id":"{0}"}},)"
        R"({{"kind":"dbs_dumped","run_id":"{0}","dump_dir":"{1}/.halvenore-backup-tmp","dbs":[],"account_id":"{2}"}})",
        text(earlier), a.home, text(a.id));
    if (c.journalled) {
      steps += fmt::format(R"(,{{"kind":"restic_backed_up","run_id":"{}","snapshot_id":"0a1b2c3d","bytes_added":7}})",
                           text(earlier));
    }
    steps += "]";
    const std::string in_flight = c.journalled ? "" : R"(, "in_flight": {"step": "restic backup"})";
    const Uuid job = new_id();
    sql(fmt::format("INSERT INTO jobs (id, correlation_id, kind, payload, status, result, attempt) VALUES "
                    "('{}', '{}', 'backup_run', '{}', 'pending', '{{\"steps\": {}, \"unrepeatable\": true{}}}', 1)",
                    text(job), text(new_id()),
                    hv::json::to_string(hv::json::to_value(backup_run::Payload{AccountId(a.id), config, false})), steps,
                    in_flight));
    local_->clear_received();
    run([&]() -> asio::awaitable<void> { co_await exec("NOTIFY jobs_inserted"); }());
    const auto row = wait_for(job);
    EXPECT_EQ(row.status, c.status);
    EXPECT_EQ(row.error.value_or(""), c.error);
    for (const auto& r : requests<hc::req::ResticRun>(*local_))
      EXPECT_NE(r.args.action, hc::ResticAction::Backup) << "a second snapshot was taken";
    if (!c.journalled) {
      // The cut-off snapshot may still be reading the dumps: the failure leaves them.
      EXPECT_TRUE(requests<hc::req::CleanupBackupTemp>(*local_).empty()) << "the dumps were removed";
    }
    if (c.journalled) {
      EXPECT_EQ(value(fmt::format("SELECT status || ' ' || snapshot_id FROM backups_runs WHERE id = '{}'", text(earlier))),
                "succeeded 0a1b2c3d");
    } else {
      EXPECT_EQ(value(fmt::format("SELECT status || ': ' || restic_stderr FROM backups_runs WHERE id = '{}'",
                                  text(earlier))),
                std::string("failed: ") + std::string(c.error).substr(std::string("helper: ").size()));
    }
  }
}

// A snapshot whose end nobody learnt may still be reading its run's dumps: its reply lost on the
// way, or its run taken over (the earlier attempt cut off with the request out, its dumps held
// as it left them). The failed run leaves them, the account's next run dumps beside them and
// leaves them too, and its snapshot restores its own dumps; once the host's deadline for that
// snapshot has passed, the run after removes them.
TEST_F(BackupJobs, DumpsASnapshotMayStillReadAreKeptUntilItCannot) {
  const struct {
    const char* name;
    bool taken_over;
  } cases[] = {{"reply lost", false}, {"taken over", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Account a = add_account();
    const Uuid config = configure(a, "/srv/backups/kept-" + text(a.id).substr(0, 8));
    const std::string shop = add_db(a, "shop", "v1");
    std::string earlier;
    if (c.taken_over) {
      earlier = text(new_id());
      sql(fmt::format("INSERT INTO backups_runs (id, account_id, config_id, started_at, status, dumps_kept_until) "
                      "VALUES ('{}', '{}', '{}', now(), 'running', now() + interval '6 hours')",
                      earlier, text(a.id), text(config)));
      write(a, home_of(a) / ".halvenore-backup-tmp" / earlier / (shop + ".sql"), "-- the cut-off run's dump\n");
      const std::string steps = fmt::format(
          R"([{{"kind":"backups_run_row_inserted","run_id":"{0}"}},)"
          R"({{"kind":"dbs_dumped","run_id":"{0}","dump_dir":"{1}/.halvenore-backup-tmp/{0}","dbs":["{2}"],"account_id":"{3}"}}])",
          earlier, a.home, shop, text(a.id));
      const Uuid job = new_id();
      sql(fmt::format("INSERT INTO jobs (id, correlation_id, kind, payload, status, result, attempt) VALUES "
                      "('{}', '{}', 'backup_run', '{}', 'pending', '{{\"steps\": {}, \"unrepeatable\": true, "
                      "\"in_flight\": {{\"step\": \"restic backup\"}}}}', 1)",
                      text(job), text(new_id()),
                      hv::json::to_string(hv::json::to_value(backup_run::Payload{AccountId(a.id), config, false})),
                      steps));
      run([&]() -> asio::awaitable<void> { co_await exec("NOTIFY jobs_inserted"); }());
      EXPECT_EQ(wait_for(job).status, "failed");
    } else {
      local_->script(hc::Verb::ResticRun, Fault::lost());  // the snapshot is taken; its answer never comes
      const auto cut = backup(a, config);
      local_->clear_faults();
      EXPECT_EQ(cut.status, "failed");
      earlier = value(fmt::format("SELECT id FROM backups_runs WHERE account_id = '{}'", text(a.id)));
    }
    const fs::path kept = home_of(a) / ".halvenore-backup-tmp" / earlier / (shop + ".sql");
    EXPECT_TRUE(fs::exists(kept)) << "the failed run removed dumps its snapshot may be reading";

    maria(fmt::format("UPDATE `{}`.t SET v = 'v2'", shop));
    const auto next = backup(a, config);
    ASSERT_EQ(next.status, "succeeded") << next.error.value_or("");
    EXPECT_TRUE(fs::exists(kept)) << "the next run removed dumps a snapshot may be reading";
    const std::string next_run = value(fmt::format(
        "SELECT id FROM backups_runs WHERE account_id = '{}' AND status = 'succeeded'", text(a.id)));
    EXPECT_FALSE(fs::exists(home_of(a) / ".halvenore-backup-tmp" / next_run)) << "the next run left its own dumps";
    // Its snapshot holds both runs' dumps: a restore imports its own.
    maria(fmt::format("UPDATE `{}`.t SET v = 'v3'", shop));
    const auto restored = restore(a, snapshot_of(a), restore_run::SingleDb{shop});
    ASSERT_EQ(restored.status, "succeeded") << restored.error.value_or("");
    EXPECT_EQ(row_of(shop), "v2\n");

    // The host has stopped that snapshot by its deadline: nothing reads the dumps any more.
    sql(fmt::format("UPDATE backups_runs SET dumps_kept_until = now() - interval '1 second' WHERE id = '{}'", earlier));
    const auto after = backup(a, config);
    ASSERT_EQ(after.status, "succeeded") << after.error.value_or("");
    EXPECT_FALSE(fs::exists(home_of(a) / ".halvenore-backup-tmp"));
  }
}

// The database goes out of reach the moment a snapshot ends, for longer than a connection is
// waited for: the snapshot's id in hand is written once it is back, and the backup succeeds with
// that one snapshot.
TEST_F(BackupsThroughARelay, ASnapshotEndingWhileTheDatabaseIsOutOfReachIsRecorded) {
  const Account a = add_account();
  const Uuid config = configure(a, "/srv/backups/outage");
  add_db(a, "shop", "v1");
  local_->script(hc::Verb::ResticRun, Fault::held());
  const Uuid job = queue(JobKind::backup_run, backup_run::Payload{AccountId(a.id), config, true});
  const auto snapshots = [&] {
    int n = 0;
    for (const auto& r : requests<hc::req::ResticRun>(*local_)) n += r.args.action == hc::ResticAction::Backup;
    return n;
  };
  ASSERT_TRUE(run_until([&]() -> asio::awaitable<bool> { co_return snapshots() == 1; }, 60s));
  relay_->refuse();
  local_->release_held();
  // Out of reach for 35 s (longer than a connection is waited for).
  const auto from = std::chrono::steady_clock::now();
  ASSERT_TRUE(run_until(
      [&]() -> asio::awaitable<bool> { co_return std::chrono::steady_clock::now() - from >= 35s; }, 120s));
  relay_->serve();
  const auto row = wait_for(job);
  EXPECT_EQ(row.status, "succeeded") << row.error.value_or("");
  EXPECT_EQ(snapshots(), 1);
  EXPECT_EQ(value(fmt::format("SELECT string_agg(status || ' ' || (snapshot_id IS NOT NULL), ',') FROM backups_runs "
                              "WHERE account_id = '{}'",
                              text(a.id))),
            "succeeded true");
}

// The helper goes away during a backup's retention (the connection cut after the forget was
// done, or before it every time the run sends it): a retention ends the same however often it
// is sent, so it is sent again, or left to the next run; the backup succeeds, and its row names
// the snapshot the repository holds.
TEST_F(BackupJobs, TheHelperGoingAwayDuringTheRetentionLeavesTheRowAndTheRepositoryAgreeing) {
  const struct {
    const char* name;
    Fault fault;
  } cases[] = {
      {"cut after forgetting", Fault::lost()},
      {"cut every time it is sent", Fault::close().repeat(5)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Account a = add_account();
    const std::string url = "/srv/backups/retention-" + text(a.id).substr(0, 8);
    const Uuid config = configure(a, url);
    write(a, home_of(a) / "index.html", "kept\n");
    local_->script(hc::Verb::ResticRun, Fault::delayed(0ms));  // the snapshot
    local_->script(hc::Verb::ResticRun, c.fault);             // the retention
    const auto row = backup(a, config);
    local_->clear_faults();
    ASSERT_EQ(row.status, "succeeded") << row.error.value_or("");
    auto listed = dev_helper::runner::Runner{}.run(
        {.path = "restic",
         .argv = {"restic", "snapshots", "--json", "--repo",
                  (sandbox() / "root" / fs::path(url).relative_path()).string(), "--password-file",
                  (dir_ / "restic-password").string()},
         .env = {"PATH=/usr/bin:/bin", "HOME=" + dir_.string()}},
        {.deadline = std::chrono::seconds(120)});
    ASSERT_TRUE(listed && listed->exit_code == 0) << (listed ? listed->err : listed.error());
    const auto snapshots = boost::json::parse(listed->out).as_array();
    ASSERT_EQ(snapshots.size(), 1u);
    EXPECT_EQ(value(fmt::format("SELECT snapshot_id FROM backups_runs WHERE account_id = '{}'", text(a.id))),
              std::string(snapshots.at(0).at("short_id").as_string()));
  }
}

// A snapshot of an account without databases has no dumps directory: the restore brings the
// files back and succeeds.
TEST_F(BackupJobs, AWholeAccountWithoutDatabasesIsRestored) {
  const Account a = add_account();
  const Uuid config = configure(a, "/srv/backups/files-only");
  write(a, home_of(a) / "site" / "index.html", "kept");
  const auto done = backup(a, config);
  ASSERT_EQ(done.status, "succeeded") << done.error.value_or("");
  fs::remove(home_of(a) / "site" / "index.html");
  const auto whole = restore(a, snapshot_of(a), restore_run::FullAccount{});
  ASSERT_EQ(whole.status, "succeeded") << whole.error.value_or("");
  EXPECT_EQ(slurp(home_of(a) / "site" / "index.html"), "kept");
  EXPECT_TRUE(requests<hc::req::MariadbImportDump>(*local_).empty());
}

// A dump is the tenant's file: a client command in it does not run.
TEST_F(BackupJobs, AClientCommandInADumpDoesNotRun) {
  const Account a = add_account();
  const std::string shop = add_db(a, "shop", "v1");
  const fs::path marker = dir_ / ("ran-" + text(new_id()).substr(0, 8));
  write(a, home_of(a) / ".halvenore-backup-tmp" / (shop + ".sql"),
        "CREATE TABLE IF NOT EXISTS t (v text);\n\\! touch " + marker.string() + "\nSELECT 1;\n");
  const auto imported = local_->answer(hc::req::MariadbImportDump{
      shop, (fs::path(a.home) / ".halvenore-backup-tmp" / (shop + ".sql")).string(), false});
  EXPECT_FALSE(fs::exists(marker)) << (imported.response ? "imported" : imported.message);
}

// The account frees a name while its restore runs, and another account of the host makes a
// database of that name: the restore imports the account's other dumps and leaves that
// database alone. The restore is held at its first import by a lock on that database's table.
TEST_F(BackupJobs, ARestoreLeavesANameFreedDuringItsRunToItsNewOwner) {
  const Account a = add_account();
  const Account b = add_account();
  const Uuid config = configure(a, "/srv/backups/freed");
  const std::string first = add_db(a, "aa", "a1");
  const std::string shop = add_db(a, "shop", "v1");
  ASSERT_EQ(backup(a, config).status, "succeeded");
  const std::string snapshot = snapshot_of(a);

  // A session of its own holds the first database's table: the import's drop waits for it.
  // (The names are letters, digits and underscores: nothing the shell reads.)
  const std::string tag = "hv_hold_" + text(new_id()).substr(0, 8);
  const std::string hold_cmd = "mariadb --no-defaults --protocol=socket --socket=" + socket_ +
                               " --user=root --batch -e \"LOCK TABLES " + first + ".t READ; SELECT SLEEP(300) AS " +
                               tag + "\" >/dev/null 2>&1";
  FILE* holder = ::popen(hold_cmd.c_str(), "r");
  ASSERT_NE(holder, nullptr);
  const auto waiting = [&](const std::string& info_like) {
    return [this, info_like]() -> asio::awaitable<bool> {
      co_return maria("SELECT COUNT(*) FROM information_schema.processlist WHERE id <> CONNECTION_ID() AND info LIKE '" +
                      info_like + "'") != "0\n";
    };
  };
  ASSERT_TRUE(run_until(waiting("%SLEEP(300) AS " + tag + "%"), 60s));

  const Uuid job = queue(JobKind::restore_run, restore_run::Payload{AccountId(a.id), snapshot, restore_run::FullAccount{},
                                                                    a.user});
  ASSERT_TRUE(run_until(waiting("DROP DATABASE IF EXISTS `" + first + "`%"), 60s));
  // Freed and made again by b, with b's data.
  sql(fmt::format("DELETE FROM mariadb_dbs WHERE db_name = '{}'", shop));
  maria(fmt::format("DROP DATABASE `{0}`; CREATE DATABASE `{0}`; CREATE TABLE `{0}`.t (v text); INSERT INTO `{0}`.t "
                    "VALUES ('b1');",
                    shop));
  sql(fmt::format("INSERT INTO mariadb_dbs (id, account_id, db_name) VALUES ('{}', '{}', '{}')", text(new_id()),
                  text(b.id), shop));
  const std::string holder_id = maria("SELECT id FROM information_schema.processlist WHERE info LIKE '%SLEEP(300) AS " +
                                      tag + "%' AND id <> CONNECTION_ID()");
  maria("KILL " + holder_id.substr(0, holder_id.find('\n')));
  ::pclose(holder);

  const auto row = wait_for(job);
  ASSERT_EQ(row.status, "succeeded") << row.error.value_or("");
  EXPECT_EQ(row_of(first), "a1\n");
  EXPECT_EQ(row_of(shop), "b1\n");
  const auto& steps = row.result->as_object().at("steps").as_array();
  for (const auto& st : steps) {
    if (st.as_object().at("kind").as_string() != "dbs_imported") continue;
    EXPECT_EQ(boost::json::serialize(st.as_object().at("skipped")), "[\"" + shop + "\"]");
  }
}

TEST_F(BackupJobs, RunsOfOneAccountNeverOverlap) {
  const Account a = add_account();
  const Uuid config = configure(a, "/srv/backups/serial");
  add_db(a, "shop", "v1");
  const Uuid first = queue(JobKind::backup_run, backup_run::Payload{AccountId(a.id), config, true});
  const Uuid second = queue(JobKind::backup_run, backup_run::Payload{AccountId(a.id), config, true});
  EXPECT_EQ(wait_for(first).status, "succeeded");
  EXPECT_EQ(wait_for(second).status, "succeeded");
  EXPECT_EQ(value(fmt::format("SELECT count(*) FROM backups_runs a JOIN backups_runs b ON a.id <> b.id AND "
                              "a.account_id = b.account_id WHERE a.account_id = '{}' AND a.started_at < b.started_at "
                              "AND b.started_at < a.finished_at",
                              text(a.id))),
            "0");
  EXPECT_EQ(value(fmt::format("SELECT count(*) FROM backups_runs WHERE account_id = '{}' AND status = 'succeeded'",
                              text(a.id))),
            "2");
}

// Whether the backups of the restic commands sent took turns on their repository: each one's
// retention came before any other account's backup began (a backup met locked is sent again
// within its turn). An account is told by its tag, the first of each command's.
bool took_turns(const std::vector<hc::req::ResticRun>& sent) {
  std::optional<std::string> in_turn;  // the account whose turn it is
  const auto account = [](const hc::req::ResticRun& r) { return r.args.tags.empty() ? std::string() : r.args.tags.front(); };
  for (const auto& r : sent) {
    if (r.args.action == hc::ResticAction::Backup) {
      if (in_turn && *in_turn != account(r)) return false;
      in_turn = account(r);
    } else if (r.args.action == hc::ResticAction::Forget) {
      if (!in_turn || *in_turn != account(r)) return false;
      in_turn.reset();
    }
  }
  return !in_turn;
}

// Two accounts back up into one repository while another command holds it and the weekly prune
// starts: the backups take turns, wait for the lock instead of failing, and apply their
// retention; the prune waits for its turn and prunes.
TEST_F(BackupJobs, TwoAccountsOnOneRepositoryBackedUpAndPrunedAtOnceBothSucceed) {
  const Account a = add_account(), b = add_account();
  const Uuid config_a = configure(a, "/srv/backups/shared");
  const Uuid config_b = configure(b, "/srv/backups/shared", false);
  write(a, home_of(a) / "a.txt", "a");
  write(b, home_of(b) / "b.txt", "b");
  ResticLockHolder holder(sandbox() / "root/srv/backups/shared", dir_ / "restic-password");
  ASSERT_TRUE(holder.wait_locked());

  const Uuid first = queue(JobKind::backup_run, backup_run::Payload{AccountId(a.id), config_a, false});
  const Uuid second = queue(JobKind::backup_run, backup_run::Payload{AccountId(b.id), config_b, false});
  auto pruned = std::make_shared<std::optional<bool>>();
  asio::co_spawn(
      ioc,
      [](AppState s, std::shared_ptr<std::optional<bool>> out) -> asio::awaitable<void> {
        auto done = co_await jobs::backup_prune(std::move(s));
        *out = done.has_value();
      }(state, pruned),
      asio::detached);
  // A backup met the lock: restic has answered it and it asked again (or, failing at once, its
  // job has ended).
  ASSERT_TRUE(run_until(
      [&]() -> asio::awaitable<bool> {
        if (requests<hc::req::ResticRun>(*local_).size() >= 2) co_return true;
        const auto s1 = co_await status_of(first), s2 = co_await status_of(second);
        co_return s1 == "failed" || s2 == "failed";
      },
      60s));
  holder.release();

  EXPECT_EQ(wait_for(first).status, "succeeded") << wait_for(first).error.value_or("");
  EXPECT_EQ(wait_for(second).status, "succeeded") << wait_for(second).error.value_or("");
  ASSERT_TRUE(run_until([&]() -> asio::awaitable<bool> { co_return pruned->has_value(); }, 60s));
  EXPECT_EQ(*pruned, std::optional<bool>(true));
  // Each backup applied its retention once, and the two never overlapped on the repository.
  std::size_t forgets = 0, prunes = 0;
  for (const auto& r : requests<hc::req::ResticRun>(*local_)) {
    forgets += r.args.action == hc::ResticAction::Forget ? 1 : 0;
    prunes += r.args.action == hc::ResticAction::Prune ? 1 : 0;
  }
  EXPECT_GE(forgets, 2u);
  EXPECT_GE(prunes, 1u);
  EXPECT_TRUE(took_turns(requests<hc::req::ResticRun>(*local_)));
  EXPECT_EQ(value("SELECT count(*) FROM backups_runs WHERE status = 'succeeded'"), "2");
}

// A live lock of another command that stays: each backup of the repository waits on it no
// longer than the bound of a run that holds the repository's turn (forty first pauses: four
// seconds here), then gives the turn back and goes back in line: the job is put off (its row
// still running, nothing announced, its dumps cleared; its wait record says why), and once the
// lock is gone both accounts' backups succeed.
TEST_F(BackupJobs, ABackupAtTheLockBoundGoesBackInLineAndSucceedsOnceTheTurnIsFree) {
  follow("backup.failed");
  const Account a = add_account(), b = add_account();
  const Uuid config_a = configure(a, "/srv/backups/held");
  const Uuid config_b = configure(b, "/srv/backups/held", /*init=*/false);
  write(a, home_of(a) / "a.txt", "a");
  write(b, home_of(b) / "b.txt", "b");
  add_db(a, "shop", "v1");
  ResticLockHolder holder(sandbox() / "root/srv/backups/held", dir_ / "restic-password");
  ASSERT_TRUE(holder.wait_locked());

  const Uuid first = queue(JobKind::backup_run, backup_run::Payload{AccountId(a.id), config_a, false});
  const Uuid second = queue(JobKind::backup_run, backup_run::Payload{AccountId(b.id), config_b, false});
  ASSERT_TRUE(wait_until_value(
      fmt::format("SELECT (status = 'pending' AND result->'waiting'->>'deferred_for' LIKE "
                  "'%the repository stayed locked by PID % on %')::text FROM jobs WHERE id = '{}'",
                  text(first)),
      "true"));
  EXPECT_EQ(value(fmt::format("SELECT string_agg(status, ',') FROM backups_runs WHERE account_id = '{}'", text(a.id))),
            "running");
  EXPECT_FALSE(fs::exists(home_of(a) / ".halvenore-backup-tmp"));
  EXPECT_TRUE(webhooks("backup.failed").empty());
  // A lock is no damage.
  EXPECT_EQ(value("SELECT count(*) FROM backup_repositories WHERE damage IS NOT NULL"), "0");

  holder.release();
  for (const Uuid& job : {first, second}) {
    const auto row = wait_for(job);
    EXPECT_EQ(row.status, "succeeded") << row.error.value_or("");
  }
  // The first job went on with its run: one row, which succeeded.
  EXPECT_EQ(value(fmt::format("SELECT string_agg(status, ',') FROM backups_runs WHERE account_id = '{}'", text(a.id))),
            "succeeded");
  EXPECT_TRUE(webhooks("backup.failed").empty());
}

// Locks left by restic commands that died (killed where they stood) stop nothing: the weekly
// prune and the next backups of two accounts of the repository have restic remove them and go
// on at once, without waiting and without a person.
TEST_F(BackupJobs, AStaleLockOfADeadProcessIsRemovedAndBackupsGoOn) {
  const Account a = add_account(), b = add_account();
  const Uuid config_a = configure(a, "/srv/backups/stale");
  const Uuid config_b = configure(b, "/srv/backups/stale", /*init=*/false);
  write(a, home_of(a) / "a.txt", "a");
  write(b, home_of(b) / "b.txt", "b");
  const fs::path repo = sandbox() / "root/srv/backups/stale";
  const auto leave_stale_lock = [&] {
    ResticLockHolder holder(repo, dir_ / "restic-password");
    ASSERT_TRUE(holder.wait_locked());
    holder.die();
    ASSERT_FALSE(fs::is_empty(repo / "locks"));
  };
  const auto unlocks = [&] {
    std::size_t n = 0;
    for (const auto& r : requests<hc::req::ResticRun>(*local_)) n += r.args.action == hc::ResticAction::Unlock ? 1 : 0;
    return n;
  };

  leave_stale_lock();
  ASSERT_TRUE(run(jobs::backup_prune(state), 120s, 2));
  EXPECT_EQ(unlocks(), 1u);
  EXPECT_EQ(value("SELECT coalesce(damage, 'none') FROM backup_repositories"), "none");

  leave_stale_lock();
  local_->clear_received();
  const Uuid first = queue(JobKind::backup_run, backup_run::Payload{AccountId(a.id), config_a, false});
  const Uuid second = queue(JobKind::backup_run, backup_run::Payload{AccountId(b.id), config_b, false});
  EXPECT_EQ(wait_for(first).status, "succeeded") << wait_for(first).error.value_or("");
  EXPECT_EQ(wait_for(second).status, "succeeded") << wait_for(second).error.value_or("");
  // The first backup to meet the lock had it removed; neither waited on it.
  EXPECT_EQ(unlocks(), 1u);
  EXPECT_TRUE(fs::is_empty(repo / "locks"));
  std::size_t backups = 0;
  for (const auto& r : requests<hc::req::ResticRun>(*local_)) backups += r.args.action == hc::ResticAction::Backup ? 1 : 0;
  EXPECT_EQ(backups, 3u);  // one met the lock, then each account's
}

// Bytes that do not compress, so that the data's pack is the repository's largest.
std::string incompressible(std::size_t n) {
  std::mt19937_64 bits(n);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(bits() & 0xff);
  return out;
}

// The pack that holds the backed-up data, found as the largest file below data/ of the
// repository, made writable (restic makes its files read-only).
fs::path largest_pack(const fs::path& repo) {
  fs::path pack;
  std::uintmax_t largest = 0;
  for (const auto& e : fs::recursive_directory_iterator(repo / "data")) {
    if (e.is_regular_file() && e.file_size() > largest) {
      largest = e.file_size();
      pack = e.path();
    }
  }
  if (!pack.empty()) fs::permissions(pack, fs::perms::owner_write, fs::perm_options::add);
  return pack;
}

// A pack of a shared repository cut in half after a good backup: restic's next backup still
// succeeds into it, but the check after it finds the damage: the backup of any account of the
// repository is not reported succeeded (its text names the check), the administrator is told
// once, and once the pack is back the next backups succeed.
TEST_F(BackupJobs, ABackupIntoADamagedRepositoryIsNeverReportedSucceeded) {
  follow("backup.repository.damaged");
  follow("backup.succeeded");
  const Account a = add_account(), b = add_account();
  const Uuid config_a = configure(a, "/srv/backups/damaged");
  const Uuid config_b = configure(b, "/srv/backups/damaged", /*init=*/false);
  write(a, home_of(a) / "data.bin", incompressible(300'000));
  ASSERT_EQ(backup(a, config_a).status, "succeeded");
  const fs::path pack = largest_pack(sandbox() / "root/srv/backups/damaged");
  ASSERT_FALSE(pack.empty());
  const std::string whole = slurp(pack);
  fs::resize_file(pack, whole.size() / 2);

  const std::string alerts = "SELECT count(*) FROM alerts_fired WHERE alert_type = 'backup.repository.damaged' AND "
                             "severity = 'critical' AND payload->>'repository' = '/srv/backups/damaged'";
  const std::string events = "SELECT count(*) FROM outgoing_webhooks WHERE event_type = 'backup.repository.damaged' "
                             "AND payload->>'error' <> ''";
  const auto succeeded_events = webhooks("backup.succeeded").size();
  for (const auto& [account, config] : {std::pair{a, config_a}, std::pair{b, config_b}}) {
    SCOPED_TRACE(account.name);
    local_->clear_received();
    const auto refused = backup(account, config);
    EXPECT_EQ(refused.status, "failed");
    const std::string damage = value("SELECT damage FROM backup_repositories");
    EXPECT_FALSE(damage.empty());
    EXPECT_EQ(refused.error.value_or(""), "helper: repository /srv/backups/damaged failed its check: " + damage);
    EXPECT_EQ(value(fmt::format("SELECT restic_stderr FROM backups_runs WHERE account_id = '{}' AND status = 'failed'",
                                text(account.id))),
              "repository /srv/backups/damaged failed its check: " + damage);
    // Backed up, then checked.
    std::vector<hc::ResticAction> actions;
    for (const auto& r : requests<hc::req::ResticRun>(*local_)) actions.push_back(r.args.action);
    EXPECT_EQ(actions, (std::vector<hc::ResticAction>{hc::ResticAction::Backup, hc::ResticAction::Forget,
                                                      hc::ResticAction::Check}));
    // Told once.
    EXPECT_EQ(value(alerts), "1");
    EXPECT_EQ(value(events), "1");
  }
  EXPECT_EQ(webhooks("backup.succeeded").size(), succeeded_events);

  // Repaired: the next backup's check passes, and it succeeds.
  std::ofstream(pack, std::ios::binary | std::ios::trunc) << whole;
  const auto after = backup(b, config_b);
  ASSERT_EQ(after.status, "succeeded") << after.error.value_or("");
  EXPECT_EQ(value("SELECT coalesce(damage, 'none') FROM backup_repositories"), "none");
  EXPECT_EQ(value(alerts), "1");
}

// Backups of three accounts of one repository queued together share one check, after the last
// of them: the first two wait for it (their rows running) and all three succeed once it passed.
TEST_F(BackupJobs, TheBackupsOfARepositoryQueuedTogetherShareOneCheck) {
  std::vector<Account> accounts;
  std::vector<Uuid> configs;
  for (int i = 0; i < 3; ++i) {
    accounts.push_back(add_account());
    configs.push_back(configure(accounts.back(), "/srv/backups/batch", /*init=*/i == 0));
    write(accounts.back(), home_of(accounts.back()) / "f.txt", "file " + std::to_string(i));
  }
  // Queued in one statement: each finds the others queued.
  std::string rows;
  for (int i = 0; i < 3; ++i) {
    rows += fmt::format("{}(gen_random_uuid(), gen_random_uuid(), 'backup_run', '{}', 'pending')", i ? ", " : "",
                        hv::json::to_string(hv::json::to_value(
                            backup_run::Payload{AccountId(accounts[i].id), configs[i], false})));
  }
  sql("WITH queued AS (INSERT INTO jobs (id, correlation_id, kind, payload, status) VALUES " + rows +
      " RETURNING id) SELECT count(pg_notify('jobs_inserted', id::text)) FROM queued");
  ASSERT_TRUE(wait_until_value("SELECT count(*) FROM jobs WHERE kind = 'backup_run' AND status = 'succeeded'", "3"));
  std::size_t checks = 0, backups = 0;
  for (const auto& r : requests<hc::req::ResticRun>(*local_)) {
    checks += r.args.action == hc::ResticAction::Check ? 1 : 0;
    backups += r.args.action == hc::ResticAction::Backup ? 1 : 0;
  }
  EXPECT_EQ(backups, 3u);
  EXPECT_EQ(checks, 1u);
  EXPECT_EQ(value("SELECT backups || ' ' || checked_through FROM backup_repositories"), "3 3");
  EXPECT_EQ(value("SELECT count(*) FROM backups_runs WHERE status = 'succeeded'"), "3");
}

// A restore that meets the damaged pack fails with restic's error; the next backup of the
// repository is checked after it, fails with the check's text, and the administrator is told.
// (restic's reading of the cut pack, retried for most of a minute, is stood in for by its final
// answer.)
TEST_F(BackupJobs, ARestoreThatMeetsDamageIsFollowedByABackupThatFindsIt) {
  follow("backup.repository.damaged");
  const Account a = add_account();
  const Uuid config = configure(a, "/srv/backups/restored-from-damage");
  write(a, home_of(a) / "data.bin", incompressible(300'000));
  ASSERT_EQ(backup(a, config).status, "succeeded");
  const std::string snapshot = snapshot_of(a);
  const fs::path pack = largest_pack(sandbox() / "root/srv/backups/restored-from-damage");
  ASSERT_FALSE(pack.empty());
  fs::resize_file(pack, fs::file_size(pack) / 2);

  local_->script(hc::Verb::ResticRun, Fault::delayed(std::chrono::milliseconds(0)));  // the listing of snapshots
  local_->script(hc::Verb::ResticRun,
                 Fault::replying(hc::resp::ResticRan{"", "Load(<data/2f1e8a>, 0, 0) returned error: unexpected EOF", 1}));
  const auto restored = restore(a, snapshot, restore_run::FullAccount{});
  EXPECT_EQ(restored.status, "failed");
  EXPECT_TRUE(restored.error.value_or("").starts_with("helper: restic restore exit ")) << restored.error.value_or("");

  const auto refused = backup(a, config);
  EXPECT_EQ(refused.status, "failed");
  EXPECT_TRUE(refused.error.value_or("").starts_with(
      "helper: repository /srv/backups/restored-from-damage failed its check: "))
      << refused.error.value_or("");
  EXPECT_EQ(value("SELECT count(*) FROM outgoing_webhooks WHERE event_type = 'backup.repository.damaged'"), "1");
}

}  // namespace
}  // namespace jobstest
