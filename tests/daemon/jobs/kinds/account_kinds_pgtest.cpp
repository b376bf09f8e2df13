// The hosting-account job kinds (provisioning with its rollback, deletion, the SFTP jail)
// through the real worker pool and dispatcher, on PostgreSQL, against the development helper as
// the local host and a second one over TLS as an enrolled host.
#include "daemon/jobs/kinds/helper_jobs_fixture.hpp"

#include "daemon/jobs/kinds/account_apply_limits.hpp"
#include "daemon/accounts/jail.hpp"
#include "daemon/databases/change_keys.hpp"
#include "daemon/jobs/kinds/delete_account.hpp"
#include "daemon/jobs/kinds/delete_site.hpp"
#include "daemon/jobs/kinds/jail_provision_run.hpp"
#include "daemon/jobs/kinds/provision_account.hpp"
#include "support/logged.hpp"

#include <boost/json/parse.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <set>

namespace jobstest {
namespace {

namespace provision_account = kinds::provision_account;
using halvenord::AccountId;

// The package's figures, kept in one place because SetUp writes them to the packages row and the
// provisioning test then expects them in the quota and limit requests the host receives.
// 10737418240 is 10 * 1024^3 and 1073741824 is 1024^3, so the two byte values are whole binary
// gigabytes.
constexpr std::int64_t disk_bytes = 10737418240;
constexpr std::int64_t inode_count = 500000;
constexpr std::int32_t cpu_shares = 200;
constexpr std::int64_t memory_max_bytes = 1073741824;

// Makes the helper answer a request with an error carrying this message. rpc_error() gives the
// text the same fault has once it reaches the job's error column, so the two are used as a pair:
// one scripts the failure, the other predicts it.
const auto rpc = [](const char* message) { return Fault::error(dev_helper::operation_failed, message); };
// The code in this text goes with the dev_helper::operation_failed that rpc() sends. For example
// rpc_error("no space") gives "rpc: server returned error: code=-32000, message=no space"; the
// tests put "helper: ", and for jails the verb too, in front of it.
std::string rpc_error(std::string_view message) {
  return fmt::format("rpc: server returned error: code=-32000, message={}", message);
}

// Base for the tests that run account jobs. Each test starts with one package, one notification
// channel subscribed to four event types and a running worker pool. A derived fixture changes the
// state or the worker count by overriding configure(), not SetUp(), so that the change lands
// before the workers start.
class AccountJobs : public HelperJobs {
 protected:
  void SetUp() override {
    HelperJobs::SetUp();
    // A failed ASSERT in the base SetUp() returns from that function alone, so without this check
    // the SQL below would run on a half-built fixture and hide the first error.
    if (HasFatalFailure()) return;
    package_ = new_id();
    // The doubled braces are fmt escapes: PostgreSQL receives '{8.2,8.1}', a two-element array.
    // The first site of a provisioned account is later expected to run PHP 8.2, so changing this
    // list changes that expectation too.
    sql(
        fmt::format("INSERT INTO packages (id, name, disk_bytes, inode_count, cpu_shares, memory_max_bytes, max_sites, "
                    "max_dbs, allowed_php_versions, backup_schedule) VALUES ('{}', 'standard', {}, {}, {}, {}, 10, 10, "
                    "'{{8.2,8.1}}', 'daily')",
                    text(package_), disk_bytes, inode_count, cpu_shares, memory_max_bytes));
    // The administrator follows every event of these kinds on one channel.
    const Uuid channel = new_id();
    sql(fmt::format("INSERT INTO notifications_channels (id) VALUES ('{}')", text(channel)));
    // The triple braces give one literal brace on each side of the inserted id, so channel_ids
    // becomes an array with the single channel. The tests read the announcements of these events
    // back from outgoing_webhooks through webhook().
    for (const char* event : {"account.created", "account.terminated", "jail.provisioned", "jail.provision.failed"}) {
      sql(fmt::format("INSERT INTO alerts_config (id, alert_type, channel_ids) VALUES ('{}', '{}', '{{{}}}')",
                      text(new_id()), event, text(channel)));
    }
    // The order matters: the overrides set the child wait and the worker count, and
    // start_workers() comes after them.
    configure();
    start_workers();
  }
  // Changes to the state before the workers start.
  virtual void configure() {}

  // The address matters beyond identity, since provisioning derives the OS user name from its
  // local part. Tests that expect an unnumbered name therefore need a local part no other account
  // in the same test has.
  Uuid add_user(const std::string& email) {
    const Uuid id = new_id();
    sql(fmt::format("INSERT INTO users (id, email, password_hash) VALUES ('{}', '{}', 'x')", text(id), email));
    return id;
  }

  // An absent host id means the local host, and `remote` puts in the enrolled host's id. An absent
  // domain means no first site, which differs from an empty string: that one counts as a domain
  // and is refused by validation.
  provision_account::Payload payload(const Uuid& user, std::optional<std::string> domain = std::nullopt,
                                     bool remote = false) const {
    return {user, package_, std::move(domain), remote ? std::optional<Uuid>(remote_->host_id()) : std::nullopt};
  }

  // Relies on the user having one hosting_accounts row. An account with a NULL user_id, like those
  // inserted directly in some tests, can't be found this way.
  std::string account_of(const Uuid& user) {
    return value(fmt::format("SELECT id FROM hosting_accounts WHERE user_id = '{}'", text(user)));
  }

  // The newest job of `kind` whose payload names `subject` under `member`, once it has ended.
  JobRow follow_up(const std::string& kind, const std::string& member, const std::string& subject) {
    // A subject can have several jobs of one kind, for instance a failed site deletion and its
    // retry, so the latest queued one is taken.
    const auto id =
        value(fmt::format("SELECT id FROM jobs WHERE kind = '{}' AND payload->>'{}' = '{}' "
                          "ORDER BY queued_at DESC LIMIT 1",
                          kind, member, subject));
    // The lookup happens once and doesn't wait for the job to appear. Callers therefore let the
    // parent job end first, and a follow-up that was not queued shows up here as an exception
    // instead of a timeout.
    if (id.empty()) throw std::runtime_error("no " + kind + " job for " + subject);
    return wait_for(*halvenord::ids::parse_uuid(id));
  }

  // The payload of the webhook row of `event` that names `subject` under `member`.
  boost::json::value webhook(const std::string& event, const std::string& member, const std::string& subject) {
    // A missing row comes back as JSON null, which lets a test check that an event was not
    // announced as easily as it checks the content of one that was.
    const auto payload =
        value(fmt::format("SELECT payload::text FROM outgoing_webhooks WHERE event_type = '{}' AND "
                          "payload->>'{}' = '{}'",
                          event, member, subject));
    if (payload.empty()) return nullptr;
    return boost::json::parse(payload);
  }

  // Makes changes of `column` to `value` on hosting_accounts fail in the database.
  void fail_account_change(const std::string& column, const std::string& value) {
    // The trigger fires on a real change to the given value and nothing else. With column status
    // and value active, an update from provisioning to active raises the error, while inserting
    // the row as provisioning, or updating another column, goes through. The function and trigger
    // names are fixed, so one such failure can be installed at a time and clear_account_failure()
    // has to run before the next.
    sql(
        fmt::format("CREATE FUNCTION scripted_failure() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
                    "RAISE EXCEPTION 'scripted failure'; END $$; "
                    "CREATE TRIGGER scripted_failure BEFORE UPDATE ON hosting_accounts FOR EACH ROW "
                    "WHEN (NEW.{0} IS DISTINCT FROM OLD.{0} AND NEW.{0} = '{1}') EXECUTE FUNCTION scripted_failure()",
                    column, value));
  }
  void clear_account_failure() {
    // The trigger goes first because it depends on the function; PostgreSQL refuses to drop a
    // function a trigger still uses.
    sql("DROP TRIGGER scripted_failure ON hosting_accounts; DROP FUNCTION scripted_failure()");
  }

  DevHelper& helper_of(bool remote) { return remote ? remote_->helper() : *local_; }
  // Looks at the development helper's sandbox, not at the database, so it tells whether the host
  // has the user regardless of what the account row says.
  bool user_exists(bool remote, const std::string& name) {
    return fs::exists(helper_of(remote).sandbox() / "users" / name);
  }

  Uuid package_{};
};

// ---- the OS user name ----------------------------------------------------------------------------

TEST(AccountNames, OsUserNamesComeFromTheLocalPartOfTheAddress) {
  const std::string forty(40, 'a');
  // The limit of 31 bytes covers the prefix: "hv-" takes 3, which leaves 28 for the local part, so
  // forty letters are cut to 28. Empty local parts give the bare prefix, and several addresses can
  // share one name; making names unique is left to numbered_username().
  const struct {
    std::string email;
    std::string name;
  } cases[] = {
      {"John.Doe+shop@example.test", "hv-John_Doe_shop"},        // case kept, the rest one '_' each
      {forty + "@example.test", "hv-" + forty.substr(0, 28)},    // 31 bytes at most
      {"\xC3\xA4\xC3\xB6\xC3\xBC@example.test", "hv-___"},       // one '_' per character, not per byte
      {"\xE6\x97\xA5\xF0\x9F\x98\x80x@example.test", "hv-__x"},  // three- and four-byte characters
      {"no-at-sign", "hv-no_at_sign"},                           // the whole address
      {"a@b@example.test", "hv-a"},                              // up to the first '@'
      {"@example.test", "hv-"},
      {"", "hv-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.email);
    EXPECT_EQ(provision_account::os_username(c.email), c.name);
  }
  // Without the prefix step: the two-byte character becomes one '_', the dash becomes another, and
  // the letter and digit stay, hence "__Z9".
  EXPECT_EQ(provision_account::sanitise_username("\xC3\xA4-Z9"), "__Z9");
}

TEST(AccountNames, TakenNamesAreNumberedWithinThirtyOneBytes) {
  // Exactly 31 bytes long, so any suffix has to displace characters of the name. "-2" takes two
  // bytes and keeps 29 of the name, "-10" takes three and keeps 28. Number 1 stands for the plain
  // name, which is why the first visible number is 2.
  const std::string full = "hv-" + std::string(28, 'x');
  const struct {
    std::string name;
    std::uint32_t n;
    std::string numbered;
  } cases[] = {
      {"hv-info", 1, "hv-info"},
      {"hv-info", 2, "hv-info-2"},
      {full, 2, full.substr(0, 29) + "-2"},
      {full, 10, full.substr(0, 28) + "-10"},
      {"hv-", 3, "hv--3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.numbered);
    EXPECT_EQ(provision_account::numbered_username(c.name, c.n), c.numbered);
    EXPECT_LE(provision_account::numbered_username(c.name, c.n).size(), 31u);
  }
}

// ---- provisioning ------------------------------------------------------------------------------

// An account, with or without a first site, locally or on the enrolled host: the row, the
// Unix user with the package's quota and limits on the account's host only, the site with its
// domain, and the follow-ups (the site's provisioning and the jail) run to the end.
TEST_F(AccountJobs, ProvisioningMakesAnActiveAccountWhoseFollowUpsRun) {
  const struct {
    const char* name;
    std::string email;
    std::optional<std::string> domain;
    bool remote;
    std::string os_username;
  } cases[] = {
      {"local, no site", "Jane.Doe+shop@example.test", std::nullopt, false, "hv-Jane_Doe_shop"},
      {"local, a first site", "shop@example.test", "Shop.Example", false, "hv-shop"},
      {"enrolled host, a first site", "far@example.test", "far.example", true, "hv-far"},
  };
  // The first uid expected on an empty database. The accounts of earlier cases stay, so the
  // expectation goes up by one per case, across hosts as well: the third case is on the enrolled
  // host and still gets 9002, not a fresh 9000.
  std::int32_t uid = 9000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both hosts are cleared, because each case checks the full request list of one host and the
    // emptiness of the other's.
    local_->clear_received();
    remote_->helper().clear_received();
    const Uuid user = add_user(c.email);
    const auto row = run_job(JobKind::provision_account, payload(user, c.domain, c.remote));
    ASSERT_EQ(row.status, "succeeded") << row.error.value_or("");
    // The journal holds one entry per finished step in the order they ran. The step for the first
    // site appears only when a domain was asked for.
    EXPECT_EQ(joined(journal(row)),
              std::string("account_row_created user_provisioned quota_set resource_limits_applied") +
                  (c.domain ? " initial_site_provisioned" : ""));
    const auto account = account_of(user);
    // concat_ws leaves out NULLs, so a column that was not filled in shortens the string and the
    // comparison fails. host_id is the exception: NULL is the right value for a local account, so
    // coalesce turns it into a word.
    EXPECT_EQ(value(fmt::format("SELECT concat_ws(' ', os_username, os_uid, home_dir, status, package_id, "
                                "coalesce(host_id::text, 'local'), over_quota_action) "
                                "FROM hosting_accounts WHERE id = '{}'",
                                account)),
              fmt::format("{0} {1} /home/{0} active {2} {3} webhook_only", c.os_username, uid, text(package_),
                          c.remote ? remote_->host_id_text() : "local"));

    // Everything went to the account's host, and the user exists there only.
    auto& host = helper_of(c.remote);
    const auto sent = verbs(host);
    // A lower bound, since the follow-up jobs may already have sent requests of their own to the
    // same host by now. The provisioning's three come first because the follow-ups belong to an
    // account it has to make first.
    ASSERT_GE(sent.size(), 3u);
    EXPECT_EQ(joined({sent[0], sent[1], sent[2]}), "provision_user set_user_quota apply_systemd_resource_limits");
    EXPECT_TRUE(verbs(helper_of(!c.remote)).empty());
    EXPECT_TRUE(user_exists(c.remote, c.os_username));
    const auto users = requests<hc::req::ProvisionUser>(host);
    ASSERT_EQ(users.size(), 1u);
    // The uid and home the host is told to use must be the ones stored in the row; the host does
    // not choose them.
    EXPECT_EQ(users[0],
              (hc::req::ProvisionUser{c.os_username, static_cast<std::uint32_t>(uid), "/home/" + c.os_username}));
    const auto quota = requests<hc::req::SetUserQuota>(host);
    ASSERT_EQ(quota.size(), 1u);
    EXPECT_EQ(quota[0].quota, (hc::QuotaSpec{disk_bytes, inode_count}));
    const auto limits = requests<hc::req::ApplySystemdResourceLimits>(host);
    ASSERT_EQ(limits.size(), 1u);
    // The first two limits come from the package. The 512 and 100 are not among the values SetUp
    // inserts, so this line also pins what is sent for the remaining two limits when the package
    // row says nothing about them.
    EXPECT_EQ(limits[0].limits, (hc::ResourceLimits{cpu_shares, memory_max_bytes, 512, 100}));

    // The jail follows, on the same host.
    EXPECT_EQ(follow_up("jail_provision_run", "account_id", account).status, "succeeded");
    EXPECT_EQ(value(fmt::format("SELECT jail_state FROM hosting_accounts WHERE id = '{}'", account)), "ready");
    EXPECT_TRUE(contains(slurp(host.sandbox() / "sshd" / "halvenord.conf"), c.os_username));

    if (c.domain) {
      const auto site = value(fmt::format("SELECT id FROM sites WHERE account_id = '{}'", account));
      ASSERT_FALSE(site.empty());
      // The payload's "Shop.Example" is stored in lower case, both as the site's slug and in the
      // domains row.
      const auto name = *c.domain == "Shop.Example" ? std::string("shop.example") : *c.domain;
      // The document root is built from the site's id, not its slug: /home/hv-shop/sites/<site
      // id>/public for the second case.
      EXPECT_EQ(value(fmt::format("SELECT concat_ws(' ', slug, app_type, php_version, document_root) FROM sites "
                                  "WHERE id = '{}'",
                                  site)),
                fmt::format("{} php 8.2 /home/{}/sites/{}/public", name, c.os_username, site));
      EXPECT_EQ(value(fmt::format("SELECT domain || ' ' || is_primary FROM domains WHERE site_id = '{}'", site)),
                name + " true");
      const auto site_job = follow_up("provision_site", "site_id", site);
      EXPECT_EQ(site_job.status, "succeeded") << site_job.error.value_or("");
      EXPECT_EQ(value(fmt::format("SELECT status FROM sites WHERE id = '{}'", site)), "active");
      EXPECT_TRUE(fs::exists(host.sandbox() / "nginx" / (site + ".conf")));
    } else {
      EXPECT_EQ(value(fmt::format("SELECT count(*) FROM sites WHERE account_id = '{}'", account)), "0");
    }

    const auto created = webhook("account.created", "account_id", account);
    // A local account is announced with host_id present and null. The jail event differs: it
    // leaves the member out for a local host, so the two payloads can't share one expectation.
    EXPECT_EQ(created, boost::json::parse(fmt::format(
                           R"({{"user_id":"{}","package_id":"{}","account_id":"{}","host_id":{}}})", text(user),
                           text(package_), account, c.remote ? "\"" + remote_->host_id_text() + "\"" : "null")));
    ++uid;
  }
}

// The account stands whether or not its notice can be queued; the refusal is logged with the
// job error the queueing gave.
TEST_F(AccountJobs, AnAccountWhoseNoticeCannotBeQueuedStandsAndTheRefusalIsLogged) {
  // A statement-level trigger raises as soon as an INSERT on outgoing_webhooks is attempted,
  // however many rows it would add. The account's own row is in another table and is not touched
  // by it.
  sql("CREATE FUNCTION refuse_notices() RETURNS trigger LANGUAGE plpgsql AS "
      "$$ BEGIN RAISE EXCEPTION 'notices refused'; END $$");
  sql("CREATE TRIGGER refuse_notices BEFORE INSERT ON outgoing_webhooks FOR EACH STATEMENT "
      "EXECUTE FUNCTION refuse_notices()");
  const Uuid user = add_user("quiet@example.test");
  JobRow row;
  const std::string out =
      hv::test::logged([&] { row = run_job(JobKind::provision_account, payload(user, std::nullopt, false)); });
  ASSERT_EQ(row.status, "succeeded") << row.error.value_or("");
  EXPECT_EQ(value(fmt::format("SELECT status FROM hosting_accounts WHERE user_id = '{}'", text(user))), "active");
  // The "error" field is checked in two parts: the prefix tells which operation failed, and the
  // database's own message has to survive behind it.
  const auto logged_error = hv::test::logged_field(out, "account.created: webhook insert failed", "error");
  ASSERT_TRUE(logged_error) << out;
  EXPECT_TRUE(logged_error->starts_with("db: fan out webhooks: ")) << *logged_error;
  EXPECT_TRUE(contains(*logged_error, "notices refused")) << *logged_error;
}

// Provisionings at the same time: distinct uids, and names made unique by numbering.
TEST_F(AccountJobs, ConcurrentProvisioningsGetDistinctUidsAndNames) {
  // Two owners share this forty-character local part, so both names are cut to the same 31 bytes
  // and collide after truncation, not just before it.
  const std::string long_local(40, 'q');
  const std::vector<std::string> emails = {"info@a.example", "info@b.example", "info@c.example",
                                           long_local + "@a.example", long_local + "@b.example"};
  std::vector<Uuid> users, jobs_queued;
  for (const auto& e : emails) users.push_back(add_user(e));
  // Everything is queued before the first wait; running the jobs one by one would not let them
  // compete for the same uid or name.
  for (const auto& u : users) jobs_queued.push_back(queue(JobKind::provision_account, payload(u)));
  for (const auto& j : jobs_queued) {
    const auto row = wait_for(j);
    EXPECT_EQ(row.status, "succeeded") << row.error.value_or("");
  }
  // The colliding pair ends up as "hv-" plus 28 letters, and as the first 29 bytes of that plus
  // "-2". Both are 31 bytes long.
  const std::string q28 = "hv-" + long_local.substr(0, 28);
  std::set<std::string> names;
  std::set<std::string> uids;
  // Which owner gets which number depends on timing, so the results are compared as sets. A
  // duplicate would collapse in the set and leave it one element short.
  for (const auto& u : users) {
    names.insert(value(fmt::format("SELECT os_username FROM hosting_accounts WHERE user_id = '{}'", text(u))));
    uids.insert(value(fmt::format("SELECT os_uid FROM hosting_accounts WHERE user_id = '{}'", text(u))));
  }
  EXPECT_EQ(names, (std::set<std::string>{"hv-info", "hv-info-2", "hv-info-3", q28, q28.substr(0, 29) + "-2"}));
  EXPECT_EQ(uids, (std::set<std::string>{"9000", "9001", "9002", "9003", "9004"}));
  for (const auto& n : names) EXPECT_TRUE(user_exists(false, n)) << n;
}

// Refusals before anything is made: no row, no helper request.
TEST_F(AccountJobs, BadRequestsAreRefusedBeforeAnythingIsMade) {
  // A site elsewhere already carries taken.example.
  const Uuid other = new_id(), site = new_id();
  // This account has no user_id and is the single row the final count expects. It exists to own
  // the site that carries the domain.
  sql(
      fmt::format("INSERT INTO hosting_accounts (id, os_username, os_uid, home_dir) VALUES ('{}', 'other', 20000, "
                  "'/home/other')",
                  text(other)));
  sql(
      fmt::format("INSERT INTO sites (id, account_id, slug, app_type, document_root, status) VALUES ('{}', '{}', 't', "
                  "'php', '/home/other/sites/t/public', 'active')",
                  text(site), text(other)));
  sql(fmt::format("INSERT INTO domains (id, site_id, domain) VALUES ('{}', '{}', 'taken.example')", text(new_id()),
                  text(site)));
  const Uuid user = add_user("refused@example.test");
  const Uuid nobody = new_id(), no_package = new_id();
  // The errors show the order of normalising and checking: "Taken.Example" is reported as
  // taken.example, so the name is lowered before it is looked up. The empty name gets its own
  // length message, which proves that it was not treated as an absent domain.
  const struct {
    const char* name;
    provision_account::Payload payload;
    std::string error;
  } cases[] = {
      {"no user", payload(nobody), "validation: user_id: no user row for " + text(nobody)},
      {"no package",
       {user, no_package, std::nullopt, std::nullopt},
       "validation: package_id: no package row for " + text(no_package)},
      {"a name another site carries", payload(user, "Taken.Example"),
       "validation: initial_domain: domain taken.example already attached"},
      {"not a host name", payload(user, "bad name.example"),
       "validation: initial_domain: must be a plausible hostname (alnum, dot, dash; no leading/trailing dash, no "
       "'..')"},
      {"an empty name", payload(user, ""), "validation: initial_domain: must be 1-253 characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto row = run_job(JobKind::provision_account, c.payload);
    EXPECT_EQ(row.status, "failed");
    EXPECT_EQ(row.error.value_or(""), c.error);
    // The empty journal matters as much as the error: a recorded step would mean something was
    // made and then had to be undone.
    EXPECT_EQ(joined(journal(row)), "");
  }
  EXPECT_EQ(value("SELECT count(*) FROM hosting_accounts"), "1");
  EXPECT_TRUE(verbs(*local_).empty());
}

// A fault at each step: the journalled steps are undone newest first, on the account's host.
TEST_F(AccountJobs, ProvisioningFaultsAreUndoneNewestFirstOnTheAccountsHost) {
  struct Case {
    const char* name;
    bool remote;
    std::optional<hc::Verb> fault_verb;  // none: the activation fails in the database
    Fault fault;
    std::optional<std::string> domain;
    std::string error;
    std::string journal;
    // For a case with a domain this holds just the last three requests, because the number sent by
    // the site's own jobs in between is not fixed here.
    std::string verbs;  // what the account's host received (the undoing: its last ones)
  };
  // A failing step is not journalled and so not undone itself. In the third case the limits fail,
  // so the undoing starts at quota_set: a second set_user_quota, then delete_user for
  // user_provisioned and again for account_row_created. In the second case the quota's answer was
  // wrong, so no second set_user_quota follows. Where the host refused to create the user, no
  // delete_user is expected.
  const std::vector<Case> cases = {
      {"creating the user fails", false, hc::Verb::ProvisionUser, rpc("useradd failed"), std::nullopt,
       "helper: " + rpc_error("useradd failed"), "account_row_created", "provision_user"},
      {"the quota is answered by another kind", true, hc::Verb::SetUserQuota,
       Fault::wrong_kind_of(hc::ResponseKind::Pong), std::nullopt, "helper: unexpected response to SetUserQuota: Pong",
       "account_row_created user_provisioned", "provision_user set_user_quota delete_user delete_user"},
      {"the limits fail", false, hc::Verb::ApplySystemdResourceLimits, rpc("no cgroups"), std::nullopt,
       "helper: " + rpc_error("no cgroups"), "account_row_created user_provisioned quota_set",
       "provision_user set_user_quota apply_systemd_resource_limits set_user_quota delete_user delete_user"},
      {"the activation fails after the first site", true, std::nullopt, Fault{}, "undone.example",
       "db: activate account: scripted failure",
       "account_row_created user_provisioned quota_set resource_limits_applied initial_site_provisioned",
       "set_user_quota delete_user delete_user"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    local_->clear_received();
    remote_->helper().clear_received();
    auto& host = helper_of(c.remote);
    if (c.fault_verb) {
      // One scripted fault covers one request of that verb. This is why the set_user_quota sent
      // while undoing is answered normally in the cases where it follows.
      host.script(c.fault_verb, c.fault);
    } else {
      // With no verb to fail, the update to 'active' at the very end is made to fail, so that the
      // steps before it, the first site included, are all in the journal and have to be undone.
      fail_account_change("status", "active");
    }
    const Uuid user = add_user("fault" + std::to_string(++n) + "@example.test");
    const std::string name = "hv-fault" + std::to_string(n);
    const auto row = run_job(JobKind::provision_account, payload(user, c.domain, c.remote));
    // Dropped as soon as the job has ended, because the trigger belongs to the table and not to
    // this case's account.
    if (!c.fault_verb) clear_account_failure();

    EXPECT_EQ(row.status, "failed");
    EXPECT_EQ(row.error.value_or(""), c.error);
    EXPECT_EQ(joined(journal(row)), c.journal);
    // Empty means that every undoing step worked, which is a separate matter from the job's own
    // error above.
    EXPECT_EQ(rollback_failures(row), std::vector<std::string>{});
    const auto sent = verbs(host);
    if (c.domain) {
      // The site's jobs ran between the run and the undoing of the limits.
      ASSERT_GE(sent.size(), 3u);
      EXPECT_EQ(joined(std::vector<std::string>(sent.end() - 3, sent.end())), c.verbs);
    } else {
      EXPECT_EQ(joined(sent), c.verbs);
    }
    EXPECT_TRUE(verbs(helper_of(!c.remote)).empty());
    EXPECT_FALSE(user_exists(c.remote, name));
    // The undoing zeroes what the run set.
    const auto quotas = requests<hc::req::SetUserQuota>(host);
    // Index 0 is the request of the run itself, with the package's values; those after it come
    // from the undoing and must carry zeros. When the run got no further than the first request,
    // or not that far, the loop has nothing to check.
    for (std::size_t i = 1; i < quotas.size(); ++i) EXPECT_EQ(quotas[i].quota, hc::QuotaSpec{});
    const auto limits = requests<hc::req::ApplySystemdResourceLimits>(host);
    for (std::size_t i = 1; i < limits.size(); ++i) EXPECT_EQ(limits[i].limits, hc::ResourceLimits{});
    EXPECT_EQ(value(fmt::format("SELECT count(*) FROM hosting_accounts WHERE user_id = '{}'", text(user))), "0");
    EXPECT_EQ(value(fmt::format("SELECT count(*) FROM outgoing_webhooks WHERE event_type = 'account.created' AND "
                                "payload->>'user_id' = '{}'",
                                text(user))),
              "0");
    if (c.domain) {
      // The first site was deleted (and awaited) before the row went.
      EXPECT_EQ(value("SELECT count(*) FROM sites WHERE slug = 'undone.example'"), "0");
      // The aggregate has no DISTINCT, so the single word also proves that one delete_site job was
      // queued and not several.
      EXPECT_EQ(value("SELECT string_agg(status, ',') FROM jobs WHERE kind = 'delete_site'"), "succeeded");
    }
    host.clear_faults();
  }
}

// A worker stopped in the middle: the job claimed again undoes the earlier attempt on the
// account's host and provisions again, ending in one active account.
TEST_F(AccountJobs, AResumedProvisioningEndsInOneActiveAccount) {
  const Uuid user = add_user("resume@example.test");
  const Uuid earlier = new_id();
  // The row, the host's user and the job's journal are set up by hand to match what a worker
  // leaves when it stops after the second step. The row is still 'provisioning' and holds uid
  // 9000.
  sql(
      fmt::format("INSERT INTO hosting_accounts (id, user_id, package_id, os_username, os_uid, home_dir, status, "
                  "host_id) VALUES ('{}', '{}', '{}', 'hv-resume', 9000, '/home/hv-resume', 'provisioning', '{}')",
                  text(earlier), text(user), text(package_), remote_->host_id_text()));
  // Asks the helper directly, without a job, so the user really exists there. Its record of
  // received requests is cleared afterwards, so the list checked at the end holds the job's
  // requests alone.
  ASSERT_TRUE(remote_->helper().answer(hc::req::ProvisionUser{"hv-resume", 9000, "/home/hv-resume"}).response);
  remote_->helper().clear_received();
  const Uuid job = new_id();
  // The account_row_created entry has no os_user here, so its undoing sends no delete_user; the
  // single one expected below comes from user_provisioned. With os_user present, as in the
  // take-over test further down, that step asks for the user's removal as well.
  const std::string steps = fmt::format(
      R"([{{"kind":"account_row_created","account_id":"{0}"}},)"
      R"({{"kind":"user_provisioned","name":"hv-resume","uid":9000,"home":"/home/hv-resume","account_id":"{0}"}}])",
      text(earlier));
  sql(fmt::format(
      "INSERT INTO jobs (id, correlation_id, kind, payload, status, result, attempt) VALUES "
      "('{}', '{}', 'provision_account', '{}', 'pending', '{{\"steps\": {}}}', 1)",
      text(job), text(new_id()), hv::json::to_string(hv::json::to_value(payload(user, std::nullopt, true))), steps));
  // The job row was inserted with plain SQL, so the workers are told about it by hand.
  run([&]() -> asio::awaitable<void> { co_await exec("NOTIFY jobs_inserted"); }());
  const auto row = wait_for(job);
  ASSERT_EQ(row.status, "succeeded") << row.error.value_or("");
  EXPECT_EQ(joined(journal(row)), "account_row_created user_provisioned quota_set resource_limits_applied");
  EXPECT_EQ(value(fmt::format("SELECT count(*) || ' ' || string_agg(os_username || ' ' || os_uid || ' ' || status, "
                              "',') FROM hosting_accounts WHERE user_id = '{}'",
                              text(user))),
            "1 hv-resume 9000 active");
  // A different id proves that the earlier row was removed and a new one made. Name and uid are
  // the same as before because both became free with it.
  EXPECT_NE(account_of(user), text(earlier));
  const auto sent = verbs(remote_->helper());
  ASSERT_GE(sent.size(), 4u);
  EXPECT_EQ(joined({sent[0], sent[1], sent[2], sent[3]}),
            "delete_user provision_user set_user_quota apply_systemd_resource_limits");
  EXPECT_TRUE(verbs(*local_).empty());
}

// The host created the user but its reply was lost: the run's undoing still removes the user
// (and only then the row), so the same owner can be provisioned again under the same name and
// uid.
TEST_F(AccountJobs, AUserWhoseReplyWasLostIsRemovedAndTheOwnerProvisionedAgain) {
  int n = 0;
  for (const bool remote : {false, true}) {
    SCOPED_TRACE(remote ? "enrolled host" : "local host");
    const std::string name = "hv-lost" + std::to_string(++n);
    const Uuid user = add_user("lost" + std::to_string(n) + "@example.test");
    // Unlike a scripted error, the host does the work here and just the answer goes missing, so
    // the job can't tell whether the user exists.
    helper_of(remote).script(hc::Verb::ProvisionUser, Fault::lost());
    const auto row = run_job(JobKind::provision_account, payload(user, std::nullopt, remote));
    EXPECT_EQ(row.status, "failed");
    // user_provisioned is missing from the journal because no answer arrived. The removal of the
    // user therefore has to come from undoing account_row_created, and that step may drop the row
    // only after the user is gone.
    EXPECT_EQ(joined(journal(row)), "account_row_created");
    EXPECT_EQ(rollback_failures(row), std::vector<std::string>{});
    EXPECT_FALSE(user_exists(remote, name));
    EXPECT_EQ(value(fmt::format("SELECT count(*) FROM hosting_accounts WHERE user_id = '{}'", text(user))), "0");

    const auto again = run_job(JobKind::provision_account, payload(user, std::nullopt, remote));
    ASSERT_EQ(again.status, "succeeded") << again.error.value_or("");
    // The name carries no "-2", which it would if the first attempt's row still held it.
    EXPECT_EQ(value(fmt::format("SELECT os_username || ' ' || status FROM hosting_accounts WHERE user_id = '{}'",
                                text(user))),
              name + " active");
    EXPECT_TRUE(user_exists(remote, name));
  }
}

// A host that cannot delete the user: the account row stays with its uid and name (no later
// account gets them), and the account's deletion finishes the clean-up.
TEST_F(AccountJobs, AUserTheHostCannotDeleteKeepsItsAccountRow) {
  const Uuid user = add_user("stuck@example.test");
  // The quota failure starts the undoing. By then two steps are journalled, user_provisioned and
  // account_row_created, and both ask the host to delete the user, so the fault is repeated twice
  // to defeat both. One fault would let the second request remove the user.
  local_->script(hc::Verb::SetUserQuota, rpc("no quota"));
  local_->script(hc::Verb::DeleteUser, rpc("userdel: user is busy").repeat(2));
  const auto row = run_job(JobKind::provision_account, payload(user));
  EXPECT_EQ(row.status, "failed");
  EXPECT_EQ(row.error.value_or(""), "helper: " + rpc_error("no quota"));
  EXPECT_EQ(rollback_failures(row).size(), 2u) << joined(rollback_failures(row));
  // The row is kept on purpose in this state: as long as the host has a user with uid 9000, the
  // row is what stops the next account from getting that uid. The account made below gets 9001.
  EXPECT_EQ(value(fmt::format("SELECT os_username || ' ' || os_uid || ' ' || status FROM hosting_accounts "
                              "WHERE user_id = '{}'",
                              text(user))),
            "hv-stuck 9000 provisioning");
  EXPECT_TRUE(user_exists(false, "hv-stuck"));

  const Uuid next = add_user("next@example.test");
  ASSERT_EQ(run_job(JobKind::provision_account, payload(next)).status, "succeeded");
  EXPECT_EQ(value(fmt::format("SELECT os_uid FROM hosting_accounts WHERE user_id = '{}'", text(next))), "9001");

  // Both scripted faults are used up, so the host now deletes the user. The deletion has to accept
  // an account that never became active.
  const auto deleted = run_job(JobKind::delete_account, kinds::delete_account::Payload{user});
  ASSERT_EQ(deleted.status, "succeeded") << deleted.error.value_or("");
  EXPECT_FALSE(user_exists(false, "hv-stuck"));
  EXPECT_EQ(value(fmt::format("SELECT status FROM hosting_accounts WHERE user_id = '{}'", text(user))), "terminated");
}

// A resumed provisioning whose undoing cannot remove the user: the row stays, and the run takes
// it over (the host already has that user, with that uid and home) instead of making a second.
TEST_F(AccountJobs, AResumedProvisioningTakesOverTheRowItCouldNotUndo) {
  const Uuid user = add_user("kept@example.test");
  const Uuid earlier = new_id();
  sql(fmt::format("INSERT INTO hosting_accounts (id, user_id, package_id, os_username, os_uid, home_dir, status) "
                  "VALUES ('{}', '{}', '{}', 'hv-kept', 9000, '/home/hv-kept', 'provisioning')",
                  text(earlier), text(user), text(package_)));
  ASSERT_TRUE(local_->answer(hc::req::ProvisionUser{"hv-kept", 9000, "/home/hv-kept"}).response);
  // The journal below has one step, whose os_user makes the undoing ask for the user's deletion
  // once. This one fault is enough to make it fail.
  local_->script(hc::Verb::DeleteUser, rpc("userdel: user is busy"));
  const Uuid job = new_id();
  sql(fmt::format("INSERT INTO jobs (id, correlation_id, kind, payload, status, result, attempt) VALUES "
                  "('{}', '{}', 'provision_account', '{}', 'pending', "
                  "'{{\"steps\": [{{\"kind\":\"account_row_created\",\"account_id\":\"{}\",\"os_user\":\"hv-kept\"}}]}}', 1)",
                  text(job), text(new_id()), hv::json::to_string(hv::json::to_value(payload(user))), text(earlier)));
  run([&]() -> asio::awaitable<void> { co_await exec("NOTIFY jobs_inserted"); }());
  const auto row = wait_for(job);
  ASSERT_EQ(row.status, "succeeded") << row.error.value_or("");
  // The id is part of the comparison: it must be the earlier row's, which shows that the run went
  // on with that row. In the resume test above the undoing worked, and there the id has to differ.
  EXPECT_EQ(value(fmt::format("SELECT count(*) || ' ' || string_agg(id || ' ' || os_username || ' ' || os_uid || ' ' || "
                              "status, ',') FROM hosting_accounts WHERE user_id = '{}'",
                              text(user))),
            "1 " + text(earlier) + " hv-kept 9000 active");
  EXPECT_TRUE(user_exists(false, "hv-kept"));
}

// ---- deletion ----------------------------------------------------------------------------------

// An account with sites, database users and a session on the enrolled host ends terminated:
// its sites deleted first (awaited), its MariaDB users dropped at each client host, its Unix
// user purged, its owner's sessions ended. A second deletion finds it done.
TEST_F(AccountJobs, DeletionTerminatesTheAccountAfterItsSites) {
  const Uuid user = add_user("leaving@example.test");
  ASSERT_EQ(run_job(JobKind::provision_account, payload(user, "leaving.example", true)).status, "succeeded");
  const auto account = account_of(user);
  const auto first_site = value(fmt::format("SELECT id FROM sites WHERE account_id = '{}'", account));
  // The first site's provisioning has to be over before the deletion begins, or its requests and
  // the deletion's would mix in the record that is checked later.
  ASSERT_EQ(follow_up("provision_site", "site_id", first_site).status, "succeeded");
  const Uuid second_site = new_id();
  sql(
      fmt::format("INSERT INTO sites (id, account_id, slug, app_type, document_root, status) VALUES ('{}', '{}', "
                  "'second', 'static', '/home/hv-leaving/sites/second/public', 'active')",
                  text(second_site), account));
  // 'shop' gets two client hosts in the next statement and 'reports' gets none, to cover both ways
  // the deletion finds the hosts to drop a user at.
  const Uuid db_user = new_id(), local_only = new_id();
  sql(
      fmt::format("INSERT INTO mariadb_db_users (id, account_id, db_username, encrypted_password) VALUES "
                  "('{}', '{}', 'shop', '\\x00'), ('{}', '{}', 'reports', '\\x00')",
                  text(db_user), account, text(local_only), account));
  // Numbered fields let the account and user ids be written once and used in both rows.
  sql(
      fmt::format("INSERT INTO mariadb_db_user_hosts (id, account_id, user_id, host) VALUES "
                  "('{0}', '{2}', '{3}', 'localhost'), ('{1}', '{2}', '{3}', '10.0.0.5')",
                  text(new_id()), text(new_id()), account, text(db_user)));
  // The session is valid for another day, so its absence afterwards is the deletion's work and not
  // an expiry.
  sql(
      fmt::format("INSERT INTO sessions (id, user_id, token_hash, origin, created_at, last_seen_at, expires_at) "
                  "VALUES ('{}', '{}', '\\x01', 'user', now(), now(), now() + interval '1 day')",
                  text(new_id()), text(user)));
  sql(fmt::format("UPDATE hosting_accounts SET jail_state = 'ready' WHERE id = '{}'", account));
  remote_->helper().clear_received();

  const auto row = run_job(JobKind::delete_account, kinds::delete_account::Payload{user});
  ASSERT_EQ(row.status, "succeeded") << row.error.value_or("");
  EXPECT_EQ(joined(journal(row)), "sites_deleted dbs_deleted db_users_dropped user_deleted account_terminated");
  // The journal's first step names the sites it covers. Two ids prove that the site inserted by
  // hand was picked up along with the one provisioned by a job.
  const auto& sites_step = row.result->as_object().at("steps").as_array()[0].as_object().at("site_ids").as_array();
  EXPECT_EQ(sites_step.size(), 2u);
  // The account row outlives the deletion as a record in status terminated, unlike the sites,
  // database users and sessions, whose rows are gone.
  EXPECT_EQ(value(fmt::format("SELECT status || ' ' || jail_state FROM hosting_accounts WHERE id = '{}'", account)),
            "terminated disabled");
  EXPECT_EQ(value(fmt::format("SELECT count(*) FROM sites WHERE account_id = '{}'", account)), "0");
  EXPECT_EQ(value("SELECT string_agg(DISTINCT status, ',') FROM jobs WHERE kind = 'delete_site'"), "succeeded");
  EXPECT_EQ(value(fmt::format("SELECT count(*) FROM mariadb_db_users WHERE account_id = '{}'", account)), "0");
  EXPECT_EQ(value(fmt::format("SELECT count(*) FROM mariadb_db_user_hosts WHERE account_id = '{}'", account)), "0");
  EXPECT_EQ(value(fmt::format("SELECT count(*) FROM sessions WHERE user_id = '{}'", text(user))), "0");
  EXPECT_FALSE(user_exists(true, "hv-leaving"));

  // The MariaDB users at each of their hosts ("localhost" for one without any), the Unix user,
  // then the host's sshd configuration without it, all on the account's host.
  std::vector<std::string> drops;
  for (const auto& d : requests<hc::req::MariadbDropUser>(remote_->helper()))
    drops.push_back(d.username + "@" + d.host);
  // Sorted because the order in which the users are dropped is not part of what is promised.
  std::sort(drops.begin(), drops.end());
  EXPECT_EQ(joined(drops), "reports@localhost shop@10.0.0.5 shop@localhost");
  const auto sent = verbs(remote_->helper());
  ASSERT_GE(sent.size(), 2u);
  // The order of the last two requests matters: the sshd configuration is written after the user
  // is gone, and the list it carries must no longer name hv-leaving.
  EXPECT_EQ(sent[sent.size() - 2], "delete_user");
  EXPECT_EQ(sent.back(), hc::verb_wire_name(hc::Verb::SshdConfigRender));
  EXPECT_EQ(requests<hc::req::DeleteUser>(remote_->helper()).back(), (hc::req::DeleteUser{"hv-leaving", true}));
  const auto renders = requests<hc::req::SshdConfigRender>(remote_->helper());
  ASSERT_FALSE(renders.empty());
  for (const auto& listed : renders.back().accounts) EXPECT_NE(listed.username, "hv-leaving");
  EXPECT_TRUE(verbs(*local_).empty());
  EXPECT_EQ(webhook("account.terminated", "account_id", account),
            boost::json::parse(
                fmt::format(R"({{"user_id":"{}","account_id":"{}","os_username":"hv-leaving","host_id":"{}"}})",
                            text(user), account, remote_->host_id_text())));

  // Again: already terminated, nothing more to do.
  remote_->helper().clear_received();
  // The repeat succeeds instead of failing, so a caller can queue a deletion again without harm:
  // no steps, no helper requests and no second announcement.
  const auto again = run_job(JobKind::delete_account, kinds::delete_account::Payload{user});
  EXPECT_EQ(again.status, "succeeded") << again.error.value_or("");
  EXPECT_EQ(joined(journal(again)), "");
  EXPECT_TRUE(verbs(remote_->helper()).empty());
  EXPECT_EQ(value("SELECT count(*) FROM outgoing_webhooks WHERE event_type = 'account.terminated'"), "1");

  // A user without an account.
  const Uuid stranger = add_user("stranger@example.test");
  const auto none = run_job(JobKind::delete_account, kinds::delete_account::Payload{stranger});
  EXPECT_EQ(none.error.value_or(""), "validation: user_id: no hosting_accounts row for user " + text(stranger));
}

// A site deletion that fails fails the account's deletion before its user is touched; the
// account stays terminating, and running the deletion again queues a new site deletion and
// finishes.
TEST_F(AccountJobs, AFailedChildFailsTheDeletionAndARetryFinishesIt) {
  const Uuid user = add_user("retry@example.test");
  ASSERT_EQ(run_job(JobKind::provision_account, payload(user, "retry.example")).status, "succeeded");
  const auto account = account_of(user);
  const auto site = value(fmt::format("SELECT id FROM sites WHERE account_id = '{}'", account));
  ASSERT_EQ(follow_up("provision_site", "site_id", site).status, "succeeded");
  // The fault hits the site's deletion, a child job, and not the account's job. It is used up by
  // the first attempt, which is why the retry can succeed with nothing cleared in between.
  local_->script(hc::Verb::DeleteCert, rpc("cert store locked"));
  local_->clear_received();

  const auto failed = run_job(JobKind::delete_account, kinds::delete_account::Payload{user});
  const auto child =
      value(fmt::format("SELECT id FROM jobs WHERE kind = 'delete_site' AND payload->>'site_id' = '{}'", site));
  EXPECT_EQ(failed.status, "failed");
  EXPECT_EQ(failed.error.value_or(""),
            fmt::format("internal: delete_site {} failed: helper: {}", child, rpc_error("cert store locked")));
  // The steps are journalled although the child failed, so sites_deleted does not by itself mean
  // that the sites are gone. The steps that touch the database users and the Unix user come later
  // and must be missing.
  EXPECT_EQ(joined(journal(failed)), "sites_deleted dbs_deleted");
  // No rollback to active: the deletion leaves the account terminating, and running it again takes
  // it from there.
  EXPECT_EQ(value(fmt::format("SELECT status FROM hosting_accounts WHERE id = '{}'", account)), "terminating");
  EXPECT_TRUE(user_exists(false, "hv-retry"));
  const auto sent = verbs(*local_);
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "delete_user"), 0);

  const auto retried = run_job(JobKind::delete_account, kinds::delete_account::Payload{user});
  ASSERT_EQ(retried.status, "succeeded") << retried.error.value_or("");
  EXPECT_EQ(value(fmt::format("SELECT status FROM hosting_accounts WHERE id = '{}'", account)), "terminated");
  // Ordered by queueing time, so the text shows that the failed child was left as it was and a new
  // one queued. A child that is still pending is treated differently, see
  // ARetryWaitsForTheLiveChildAgain.
  EXPECT_EQ(value(fmt::format("SELECT string_agg(status, ',' ORDER BY queued_at) FROM jobs WHERE kind = 'delete_site' "
                              "AND payload->>'site_id' = '{}'",
                              site)),
            "failed,succeeded");
  EXPECT_EQ(value(fmt::format("SELECT count(*) FROM sites WHERE id = '{}'", site)), "0");
  EXPECT_FALSE(user_exists(false, "hv-retry"));
}

// With a short wait: a child that does not end fails the deletion, and a retry waits for the
// same child instead of queueing another.
class AccountJobsShortWait : public AccountJobs {
 protected:
  // One second keeps the test short; it also appears in the expected error text as "after 1 s", so
  // the two have to change together.
  void configure() override { state.child_job_wait = std::make_shared<const std::chrono::milliseconds>(1s); }
};

TEST_F(AccountJobsShortWait, ARetryWaitsForTheLiveChildAgain) {
  const Uuid account = new_id(), user = add_user("slow@example.test"), site = new_id(), child = new_id();
  sql(
      fmt::format("INSERT INTO hosting_accounts (id, user_id, package_id, os_username, os_uid, home_dir) VALUES "
                  "('{}', '{}', '{}', 'hv-slow', 9500, '/home/hv-slow')",
                  text(account), text(user), text(package_)));
  sql(
      fmt::format("INSERT INTO sites (id, account_id, slug, app_type, document_root, status) VALUES ('{}', '{}', "
                  "'slow', 'php', '/home/hv-slow/sites/slow/public', 'active')",
                  text(site), text(account)));
  // Its deletion is queued already, but not due for a day.
  sql(
      fmt::format("INSERT INTO jobs (id, correlation_id, kind, payload, status, scheduled_for) VALUES "
                  "('{}', '{}', 'delete_site', '{{\"site_id\": \"{}\"}}', 'pending', now() + interval '1 day')",
                  text(child), text(new_id()), text(site)));
  // The second round is the point of the test: the job count stays at 1 because the retry finds
  // the pending child and waits for that one. A failed child would have been replaced by a new
  // job.
  for (int attempt = 1; attempt <= 2; ++attempt) {
    SCOPED_TRACE(attempt);
    const auto row = run_job(JobKind::delete_account, kinds::delete_account::Payload{user});
    EXPECT_EQ(row.status, "failed");
    EXPECT_EQ(row.error.value_or(""), fmt::format("internal: delete_site {} still pending after 1 s", text(child)));
    EXPECT_EQ(value("SELECT count(*) FROM jobs WHERE kind = 'delete_site'"), "1");
    EXPECT_EQ(value(fmt::format("SELECT status FROM hosting_accounts WHERE id = '{}'", text(account))), "terminating");
  }
  // The deletion stops at the wait for the site, so the host never hears of the account.
  EXPECT_TRUE(verbs(*local_).empty());
}

// A deletion waits for its sites' deletions without holding a worker: more deletions at once
// than there are workers all finish (each parks while its children run, and is taken up again
// when they end), and another tenant's job runs meanwhile.
class AccountJobsTwoWorkers : public AccountJobs {
 protected:
  // Must be smaller than the three deletions queued in the test below, otherwise a deletion that
  // holds its worker would go unnoticed.
  void configure() override { workers = 2; }
};

TEST_F(AccountJobsTwoWorkers, MoreDeletionsThanWorkersAllFinish) {
  std::vector<Uuid> users;
  // The accounts and their sites are finished one at a time first, so that the deletions are the
  // jobs competing for the two workers later.
  for (int i = 0; i < 3; ++i) {
    const Uuid user = add_user(fmt::format("many{}@example.test", i));
    ASSERT_EQ(run_job(JobKind::provision_account, payload(user, fmt::format("many{}.example", i))).status, "succeeded");
    const auto site = value(fmt::format("SELECT id FROM sites WHERE account_id = '{}'", account_of(user)));
    ASSERT_EQ(follow_up("provision_site", "site_id", site).status, "succeeded");
    users.push_back(user);
  }
  std::vector<Uuid> deletions;
  // If a waiting deletion kept its worker, two of them would take both workers and the delete_site
  // jobs they wait for could not start. The provisioning is queued behind them to show that
  // unrelated work gets through as well.
  for (const auto& user : users) deletions.push_back(queue(JobKind::delete_account, kinds::delete_account::Payload{user}));
  const Uuid other = add_user("other@example.test");
  const Uuid provisioning = queue(JobKind::provision_account, payload(other));
  for (std::size_t i = 0; i < deletions.size(); ++i) {
    const auto row = wait_for(deletions[i]);
    EXPECT_EQ(row.status, "succeeded") << row.error.value_or("");
    EXPECT_EQ(joined(journal(row)), "sites_deleted dbs_deleted db_users_dropped user_deleted account_terminated");
    EXPECT_EQ(value(fmt::format("SELECT status FROM hosting_accounts WHERE user_id = '{}'", text(users[i]))),
              "terminated");
  }
  EXPECT_EQ(wait_for(provisioning).status, "succeeded");
  EXPECT_EQ(value("SELECT string_agg(DISTINCT status, ',') FROM jobs WHERE kind = 'delete_site'"), "succeeded");
}

// ---- the SFTP jail -----------------------------------------------------------------------------

// Accounts as rows: name, uid, jail state, on the enrolled host or not.
struct JailRow {
  std::string name;
  int uid;
  // Used as a column value, so it has to be one of the states the jobs work with here: pending,
  // ready, failed or disabled.
  std::string jail_state;
  bool remote = false;
};

class JailJobs : public AccountJobs {
 protected:
  // The rows have no owner and no package, which is enough for the jail job; a test that also
  // applies limits has to set package_id itself. The Unix user is not made on the host either.
  Uuid add(const JailRow& r) {
    const Uuid id = new_id();
    sql(
        fmt::format("INSERT INTO hosting_accounts (id, os_username, os_uid, home_dir, jail_state, host_id) VALUES "
                    "('{}', '{}', {}, '/home/{}', '{}', {})",
                    text(id), r.name, r.uid, r.name, r.jail_state,
                    r.remote ? "'" + remote_->host_id_text() + "'" : std::string("NULL")));
    return id;
  }
};

// The jail is built for the account's uid, and the host's sshd configuration lists the jailed
// accounts of that host only, this one now ready.
TEST_F(JailJobs, TheJailIsBuiltAndTheHostsSshdListsItsJailedAccounts) {
  // One account per jail state plus a ready one on the enrolled host. The rendered list should
  // hold hv-a, hv-p and the target: failed and disabled jails are left out, and hv-r belongs to
  // another host.
  const Uuid target = add({"hv-t", 9100, "pending"});
  add({"hv-a", 9101, "ready"});
  add({"hv-p", 9102, "pending"});
  add({"hv-f", 9103, "failed"});
  add({"hv-d", 9104, "disabled"});
  add({"hv-r", 9105, "ready", true});
  const auto row = run_job(JobKind::jail_provision_run, kinds::jail_provision_run::Payload{AccountId(target)});
  ASSERT_EQ(row.status, "succeeded") << row.error.value_or("");
  EXPECT_EQ(joined(journal(row)), "jail_provisioned state_marked_ready sshd_config_rerendered webhook_fanned_out");
  EXPECT_EQ(joined(verbs(*local_)), "jail_provision sshd_config_render");
  EXPECT_TRUE(verbs(remote_->helper()).empty());
  EXPECT_EQ(requests<hc::req::JailProvision>(*local_).at(0), (hc::req::JailProvision{9100, std::nullopt}));
  // The target was pending when the job began and is listed as ready, so its state is changed
  // before the list is read.
  EXPECT_EQ(requests<hc::req::SshdConfigRender>(*local_).at(0).accounts,
            (std::vector<hc::SshdAccount>{{"hv-a", "ready"}, {"hv-p", "pending"}, {"hv-t", "ready"}}));
  EXPECT_EQ(value(fmt::format("SELECT jail_state || ' ' || (jail_provisioned_at IS NOT NULL) FROM hosting_accounts "
                              "WHERE id = '{}'",
                              text(target))),
            "ready true");
  const auto conf = slurp(sandbox() / "sshd" / "halvenord.conf");
  // The listed states lead to two blocks: ready accounts are named in the first, and the second
  // matches the remaining hv- users by excluding them. The pending hv-p thus falls under the
  // second block until its own jail is ready.
  EXPECT_TRUE(contains(conf, "Match User hv-a,hv-t\n")) << conf;
  EXPECT_TRUE(contains(conf, "Match User hv-*,!hv-a,!hv-t\n")) << conf;
  const auto announced = webhook("jail.provisioned", "account_id", text(target));
  ASSERT_TRUE(announced.is_object());
  EXPECT_FALSE(announced.as_object().contains("host_id"));
  EXPECT_TRUE(announced.as_object().contains("provisioned_at"));
}

// Another daemon renders the host's sshd configuration (it holds the host's render key): the
// jail job builds the jail, then waits for that render, deferred with its journal, and renders
// the list once the other is over, without building the jail again or failing the account.
TEST_F(JailJobs, AJobRendersAfterAnotherDaemonsRenderOfTheHost) {
  const Uuid target = add({"hv-t", 9100, "pending"});
  add({"hv-a", 9101, "ready"});
  // The key is made from the absent host id, which stands for the local host, so it is the one the
  // jail job of a local account needs.
  std::vector<std::pair<std::string, bool>> key{{halvenord::accounts::render_key(std::nullopt), false}};
  // A pool of its own keeps the key on a connection the workers don't share, as it would be with a
  // separate process.
  pg::Pool elsewhere = make_pool({});  // the other daemon's
  auto other = run(halvenord::databases::hold(elsewhere, key));
  // Two layers to check: the call has to work, and it has to have obtained the key. Without the
  // second check the job would meet no obstacle and the test would prove nothing.
  ASSERT_TRUE(other.has_value() && other->has_value());
  const Uuid id = queue(JobKind::jail_provision_run, kinds::jail_provision_run::Payload{AccountId(target)});
  // A deferred job goes back to pending with the reason in its result, so the wait is for that
  // text to appear; the job's end can't come before the key is released.
  EXPECT_TRUE(wait_until_value(fmt::format("SELECT result->'waiting'->>'deferred_for' FROM jobs WHERE id = '{}' "
                                           "AND status = 'pending'",
                                           text(id)),
                               "internal: sshd render: another render of the host is under way"));
  // The jail is built and marked ready before the render is attempted. The deferral has to
  // remember this, since the final list of requests may show jail_provision once.
  EXPECT_EQ(joined(verbs(*local_)), "jail_provision");
  EXPECT_EQ(value(fmt::format("SELECT jail_state FROM hosting_accounts WHERE id = '{}'", text(target))), "ready");
  run((*other)->release());
  const auto row = wait_for(id);
  ASSERT_EQ(row.status, "succeeded") << row.error.value_or("");
  EXPECT_EQ(joined(verbs(*local_)), "jail_provision sshd_config_render");
  EXPECT_EQ(requests<hc::req::SshdConfigRender>(*local_).at(0).accounts,
            (std::vector<hc::SshdAccount>{{"hv-a", "ready"}, {"hv-t", "ready"}}));
  EXPECT_TRUE(webhook("jail.provision.failed", "account_id", text(target)).is_null());
}

// Jobs queued before an account's termination end without a helper call, and the host's sshd
// stops listing the account.
TEST_F(JailJobs, TerminatedAccountsGetNoJailNoLimitsAndLeaveTheSshdList) {
  const Uuid target = add({"hv-t", 9100, "pending"});
  const Uuid gone = add({"hv-g", 9101, "disabled"});
  const Uuid going = add({"hv-h", 9102, "ready"});
  // The accounts from add() have no package. With one set, the refusal of account_apply_limits
  // comes from the account's status and not from a missing package.
  sql(fmt::format("UPDATE hosting_accounts SET package_id = '{}'", text(package_)));
  sql(fmt::format("UPDATE hosting_accounts SET status = 'terminated' WHERE id = '{}'", text(gone)));
  sql(fmt::format("UPDATE hosting_accounts SET status = 'terminating' WHERE id = '{}'", text(going)));
  for (const auto& [account, status] : {std::pair{gone, "terminated"}, std::pair{going, "terminating"}}) {
    // Both kinds of job are run for each of the two statuses and must give the same text, for
    // example "validation: account_id: account is terminating".
    SCOPED_TRACE(status);
    local_->clear_received();
    const std::string error = fmt::format("validation: account_id: account is {}", status);
    const auto jail = run_job(JobKind::jail_provision_run, kinds::jail_provision_run::Payload{AccountId(account)});
    EXPECT_EQ(jail.status, "failed");
    EXPECT_EQ(jail.error.value_or(""), error);
    const auto limits =
        run_job(JobKind::account_apply_limits, kinds::account_apply_limits::Payload{AccountId(account)});
    EXPECT_EQ(limits.status, "failed");
    EXPECT_EQ(limits.error.value_or(""), error);
    EXPECT_TRUE(verbs(*local_).empty());
  }
  // The refusals leave the jails as they were: no 'failed' jail on an account that is going.
  EXPECT_EQ(value(fmt::format("SELECT string_agg(os_username || ' ' || jail_state, ',' ORDER BY os_username) FROM "
                              "hosting_accounts WHERE id IN ('{}', '{}')",
                              text(gone), text(going))),
            "hv-g disabled,hv-h ready");
  local_->clear_received();
  ASSERT_EQ(run_job(JobKind::jail_provision_run, kinds::jail_provision_run::Payload{AccountId(target)}).status,
            "succeeded");
  // hv-h still has a ready jail but is missing from the list, so the account's status counts here
  // as well as its jail_state.
  EXPECT_EQ(requests<hc::req::SshdConfigRender>(*local_).at(0).accounts,
            (std::vector<hc::SshdAccount>{{"hv-t", "ready"}}));
}

// Any failure marks the jail failed, is announced with the job's error, and fails the job.
TEST_F(JailJobs, JailFailuresMarkTheAccountFailedAndAreAnnounced) {
  struct Case {
    const char* name;
    bool remote;
    std::optional<hc::Verb> fault_verb;  // none: the account has no row
    Fault fault;
    // The account's id is made inside the loop, so the expected text has a marker that is replaced
    // there.
    std::string error;  // {id}: the account id
    std::string journal;
    std::string provisioned_at;  // whether jail_provisioned_at is set
  };
  // The jail counts as built from state_marked_ready on. A failing sshd rewrite comes after that,
  // so those cases expect two journalled steps and jail_provisioned_at set, though the state ends
  // as failed. When the jail itself fails, the journal is empty and the time stays NULL.
  const std::vector<Case> cases = {
      {"the jail is not built", false, hc::Verb::JailProvision, rpc("no space"),
       "helper: JailProvision: " + rpc_error("no space"), "", "false"},
      {"the jail is answered by another kind", true, hc::Verb::JailProvision,
       Fault::wrong_kind_of(hc::ResponseKind::Pong), "helper: unexpected response to JailProvision: Pong", "", "false"},
      {"sshd is not rewritten after the jail was built", false, hc::Verb::SshdConfigRender, rpc("sshd -t failed"),
       "helper: SshdConfigRender: " + rpc_error("sshd -t failed"), "jail_provisioned state_marked_ready", "true"},
      {"sshd is answered by another kind", true, hc::Verb::SshdConfigRender,
       Fault::wrong_kind_of(hc::ResponseKind::JailProvisioned),
       "helper: unexpected response to SshdConfigRender: JailProvisioned", "jail_provisioned state_marked_ready",
       "true"},
      {"no account row", false, std::nullopt, Fault{}, "validation: account_id: no hosting_accounts row for {id}", "",
       ""},
  };
  int uid = 9200;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // For the case without a row a fresh id is used, so the job is given an account the database
    // does not know.
    const Uuid account = c.fault_verb ? add({"hv-j" + std::to_string(uid), uid, "pending", c.remote}) : new_id();
    ++uid;
    if (c.fault_verb) helper_of(c.remote).script(c.fault_verb, c.fault);
    const auto row = run_job(JobKind::jail_provision_run, kinds::jail_provision_run::Payload{AccountId(account)});
    std::string error = c.error;
    if (const auto at = error.find("{id}"); at != std::string::npos) error.replace(at, 4, text(account));
    EXPECT_EQ(row.status, "failed");
    EXPECT_EQ(row.error.value_or(""), error);
    EXPECT_EQ(joined(journal(row)), c.journal);
    if (c.fault_verb) {
      EXPECT_EQ(value(fmt::format("SELECT jail_state || ' ' || (jail_provisioned_at IS NOT NULL) FROM "
                                  "hosting_accounts WHERE id = '{}'",
                                  text(account))),
                "failed " + c.provisioned_at);
    }
    // The failure is announced even when the account has no row, with just the id from the payload
    // and the error. host_id is added for the enrolled host and left out otherwise.
    auto expected = boost::json::object{{"account_id", text(account)}, {"error", error}};
    if (c.remote) expected["host_id"] = remote_->host_id_text();
    EXPECT_EQ(webhook("jail.provision.failed", "account_id", text(account)), boost::json::value(expected));
    EXPECT_EQ(webhook("jail.provisioned", "account_id", text(account)), boost::json::value(nullptr));
    helper_of(c.remote).clear_faults();
  }
}

}  // namespace
}  // namespace jobstest
