// The MariaDB grant and client-host kinds through the workers: db_grant_apply, db_host_add and
// db_host_remove against the recording helper (verbs, journals, rollbacks, the shared firewall
// openings), on the local and on the enrolled host, and against a real MariaDB server (what the
// server then lets the user do).
#include "daemon/databases/change_keys.hpp"
#include "daemon/databases/passwords.hpp"
#include "daemon/jobs/kinds/account_rows_fixture.hpp"
#include "daemon/jobs/kinds/db_grant_apply.hpp"
#include "daemon/jobs/kinds/db_host_add.hpp"
#include "daemon/jobs/kinds/db_host_remove.hpp"

#include <boost/uuid/string_generator.hpp>

#include <array>
#include <cstdio>
#include <cstdlib>

namespace jobstest {
namespace {

using namespace std::chrono_literals;
using P = hc::MariadbPrivilege;
namespace grant = kinds::db_grant_apply;
namespace host_add = kinds::db_host_add;
namespace host_remove = kinds::db_host_remove;

// A name no other test sharing the MariaDB server uses.
std::string unique(const std::string& stem) { return stem + "_" + text(new_id()).substr(0, 8); }

// Turns the text of an id column back into a Uuid. The generator throws on malformed or empty
// text, so a row that is missing ends the test here rather than passing on a nil id.
Uuid uuid_of(const std::string& s) { return boost::uuids::string_generator()(s); }

// Shared ground for the grant and host tests. Its helpers write the rows and the helper's state
// directly, without a job, so the job under test is the first thing the workers do for an account.
// Tests that check verbs or requests call clear_received() after this setup, which leaves only
// what the job sent.
class DbGrantJobs : public AccountRows {
 protected:
  void SetUp() override {
    AccountRows::SetUp();
    // A fatal failure in the base SetUp() only returns from that function, so without this check
    // the workers would start on a half-built fixture.
    if (HasFatalFailure()) return;
    auto key = std::make_shared<halvenord::Key32>();
    for (std::size_t i = 0; i < key->size(); ++i) (*key)[i] = static_cast<std::uint8_t>(7 * i + 3);
    // The key has to be in the state before the workers start and before add_user() seals a
    // password: the jobs read the sealed password from the row, since no payload carries one.
    state.master_key = key;
    start_workers();
  }

  struct Db {
    Uuid id{};
    std::string name;
  };
  // Makes the database on the account's helper and then its row, so that a job finds both. The
  // EXPECT doesn't stop the test: the Db comes back even when the helper refused.
  Db add_db(const Account& a, const std::string& stem = "data") {
    Db d{new_id(), unique(stem)};
    EXPECT_TRUE(helper_of(a).answer(hc::req::MariadbCreateDb{d.name}).response.has_value());
    sql(fmt::format("INSERT INTO mariadb_dbs (id, account_id, db_name) VALUES ('{}', '{}', '{}')", text(d.id),
                    text(a.id), d.name));
    return d;
  }
  struct User {
    Uuid id{};
    std::string name;
    std::string password;
    std::vector<std::pair<Uuid, std::string>> hosts;  // row id, host
  };
  // A database user with its sealed password, made at each host on the account's server, and
  // its rows.
  User add_user(const Account& a, const std::vector<std::string>& hosts) {
    // The password is "pw-" and the first twelve characters of an id, so just hex digits and
    // hyphens follow the prefix. It needs no escaping in SQL or in the client's option file.
    User u{new_id(), unique("user"), "pw-" + text(new_id()).substr(0, 12), {}};
    auto sealed = halvenord::databases::seal_password(state, u.password);
    EXPECT_TRUE(sealed.has_value());
    std::string hex;
    // PostgreSQL's hex form of bytea needs two digits for each byte, hence the zero padding: byte
    // 10 is written "0a", and a bare "a" would shift everything behind it.
    for (auto b : *sealed) hex += fmt::format("{:02x}", b);
    sql(fmt::format("INSERT INTO mariadb_db_users (id, account_id, db_username, encrypted_password) VALUES "
                    "('{}', '{}', '{}', '\\x{}')",
                    text(u.id), text(a.id), u.name, hex));
    // The list keeps the caller's order, which is not the order the jobs work in: a job takes the
    // rows' hosts in text order. With no hosts the user has just its row and no account on the
    // server.
    for (const auto& h : hosts) {
      hc::Request made = hc::req::MariadbCreateUser{u.name, h, halvenord::databases::native_password_hash(u.password)};
      // The streamed message is evaluated only when the expectation fails, so the second answer()
      // is not a second creation in a passing run.
      EXPECT_TRUE(helper_of(a).answer(made).response.has_value()) << helper_of(a).answer(made).message;
      const Uuid row = new_id();
      sql(fmt::format("INSERT INTO mariadb_db_user_hosts (id, account_id, user_id, host) VALUES ('{}', '{}', '{}', '{}')",
                      text(row), text(a.id), text(u.id), h));
      u.hosts.emplace_back(row, h);
    }
    return u;
  }
  // Writes only the row and sends the helper nothing, so a test can make the row claim privileges
  // the server was not given. `keywords` is a PostgreSQL array literal: an element with a space
  // needs double quotes, as in {SELECT,"LOCK TABLES"}. A second call for the same pair replaces
  // the set and keeps the row's id.
  void set_grant_row(const Account& a, const Db& d, const User& u, const std::string& keywords) {
    sql(fmt::format("INSERT INTO mariadb_db_grants (id, account_id, db_id, user_id, privileges) VALUES "
                    "('{}', '{}', '{}', '{}', '{}') ON CONFLICT (db_id, user_id) DO UPDATE SET privileges = "
                    "EXCLUDED.privileges",
                    text(new_id()), text(a.id), text(d.id), text(u.id), keywords));
  }
  // The hosts are those add_user() recorded in `u`. A host that a db_host_add job adds later is
  // not among them, which is how a test gets a payload that is out of date.
  grant::Payload grant_payload(const Account& a, const Db& d, const User& u, std::vector<P> privileges) {
    std::vector<std::string> hosts;
    for (const auto& h : u.hosts) hosts.push_back(h.second);
    return {halvenord::AccountId(a.id), halvenord::DbUserId(u.id), halvenord::DbId(d.id), u.name, d.name, hosts,
            std::move(privileges)};
  }
  // `grants` may stay empty even for a user who holds privileges, because the job replays the
  // grant rows and not this list.
  host_add::Payload add_payload(const Account& a, const User& u, const std::string& host,
                                std::vector<host_add::GrantSpec> grants = {}) {
    return {halvenord::AccountId(a.id), halvenord::DbUserId(u.id), u.name, host, std::move(grants)};
  }
  // The row id and the host travel separately. `host` has to be the text the row stores, which for
  // a range can differ from the name the server gives the account.
  host_remove::Payload remove_payload(const Account& a, const User& u, const Uuid& row, const std::string& host) {
    return {halvenord::AccountId(a.id), halvenord::DbUserId(u.id), row, u.name, host};
  }
  std::int64_t rows(const std::string& query) { return std::stoll(value(query)); }
  // Gives the array as PostgreSQL prints it, with quotes only where an element needs them, in
  // stored order and with duplicates kept.
  std::string stored_privileges(const Db& d, const User& u) {
    return value(fmt::format("SELECT privileges::text FROM mariadb_db_grants WHERE db_id = '{}' AND user_id = '{}'",
                             text(d.id), text(u.id)));
  }
  std::int64_t host_rows(const User& u, const std::string& host) {
    return rows(fmt::format("SELECT count(*) FROM mariadb_db_user_hosts WHERE user_id = '{}' AND host = '{}'",
                            text(u.id), host));
  }
  // The recording helper's open sources of port 3306.
  bool open_for(const Account& a, const std::string& host) {
    return contains("\n" + slurp(helper_of(a).sandbox() / "firewall" / "open-ports"), "\n3306/tcp from " + host + "\n");
  }
  bool account_at(const Account& a, const User& u, const std::string& host) {
    std::string file = u.name + "@" + host;
    for (std::size_t at = file.find('/'); at != std::string::npos; at = file.find('/')) file.replace(at, 1, "%2F");
    return fs::exists(helper_of(a).sandbox() / "mariadb" / "users" / file);
  }
};

// ---- db_grant_apply ------------------------------------------------------------------------------

TEST_F(DbGrantJobs, AGrantIsRevokedAndGrantedAtEachHostThenStored) {
  for (const bool remote : {false, true}) {
    SCOPED_TRACE(remote ? "enrolled host" : "local host");
    const Account a = add_account({.remote = remote});
    const Db d = add_db(a);
    const User u = add_user(a, {"localhost", "198.51.100.0/24"});
    helper_of(a).clear_received();

    // The hosts are the user's rows, whatever the payload lists; duplicates of a privilege stay.
    auto payload = grant_payload(a, d, u, {P::Select, P::CreateTmpTables, P::Select});
    // One host is listed twice and one has no row. Exactly two grants below, at the two hosts that
    // have rows, show that this list was not followed.
    payload.hosts = {"localhost", "localhost", "192.0.2.99"};
    const auto row = run_job(JobKind::db_grant_apply, payload);
    ASSERT_EQ(row.status, "succeeded") << row.error.value_or("");
    // The row is written last, after both hosts, so a failure at a host leaves the stored set as
    // it was.
    EXPECT_EQ(joined(journal(row)), "host_granted host_granted grant_row_upserted");
    // Each host is revoked before it is granted, because a grant alone only adds: a privilege
    // missing from the new set would otherwise stay.
    EXPECT_EQ(joined(verbs(helper_of(a))), "mariadb_revoke mariadb_grant mariadb_revoke mariadb_grant");
    const auto grants = requests<hc::req::MariadbGrant>(helper_of(a));
    ASSERT_EQ(grants.size(), 2u);
    // The range comes first although add_user() made localhost first: the hosts are taken in text
    // order, and digits sort before letters.
    EXPECT_EQ(grants[0], (hc::req::MariadbGrant{u.name, "198.51.100.0/24", d.name,
                                                {P::Select, P::CreateTmpTables, P::Select}}));
    EXPECT_EQ(grants[1].host, "localhost");
    EXPECT_EQ(stored_privileges(d, u), R"({SELECT,"CREATE TEMPORARY TABLES",SELECT})");
    // The expectations above don't stop the test, so this ends it before the second change and the
    // enrolled pass add failures that only follow from the first.
    if (HasFailure()) return;

    // A second change replaces the set and keeps the row's id and account.
    const std::string id = value(fmt::format("SELECT id FROM mariadb_db_grants WHERE db_id = '{}'", text(d.id)));
    const auto again = run_job(JobKind::db_grant_apply, grant_payload(a, d, u, {P::Insert}));
    ASSERT_EQ(again.status, "succeeded") << again.error.value_or("");
    EXPECT_EQ(stored_privileges(d, u), "{INSERT}");
    // The same id shows an update in place; deleting and inserting the row would have given it a
    // new one.
    EXPECT_EQ(value(fmt::format("SELECT id FROM mariadb_db_grants WHERE db_id = '{}'", text(d.id))), id);
  }
}

// Two edges of the same job: an empty set is refused during validation, with nothing journaled,
// while an empty host list is valid and leaves just the row to write.
TEST_F(DbGrantJobs, NothingIsSentForAnEmptySetAndAUserWithoutHostsGetsItsRow) {
  const Account a = add_account();
  const Db d = add_db(a);
  const User u = add_user(a, {});
  local_->clear_received();
  const auto refused = run_job(JobKind::db_grant_apply, grant_payload(a, d, u, {}));
  EXPECT_EQ(refused.status, "failed");
  EXPECT_EQ(refused.error.value_or(""), "validation: privileges: empty privilege set");
  EXPECT_TRUE(journal(refused).empty());

  const auto row = run_job(JobKind::db_grant_apply, grant_payload(a, d, u, {P::Select}));
  ASSERT_EQ(row.status, "succeeded") << row.error.value_or("");
  EXPECT_EQ(joined(journal(row)), "grant_row_upserted");
  // The received list was cleared before the first of the two jobs, so this covers both the
  // refused one and the one that succeeded.
  EXPECT_TRUE(verbs(*local_).empty());
  EXPECT_EQ(stored_privileges(d, u), "{SELECT}");
}

// The second host's grant fails: that host and the first get back what the row said the user
// held, and the row keeps it.
TEST_F(DbGrantJobs, AFailedHostRollsItselfAndTheEarlierHostsBackToTheirPreviousSet) {
  for (const bool remote : {false, true}) {
    SCOPED_TRACE(remote ? "enrolled host" : "local host");
    const Account a = add_account({.remote = remote});
    const Db d = add_db(a);
    const User u = add_user(a, {"localhost", "198.51.100.7", "198.51.100.8"});
    // The row holds a keyword that is no known privilege. The rollback has to skip it and still
    // give back SELECT and UPDATE, while the stored text must keep it unchanged.
    set_grant_row(a, d, u, "{SELECT,BOGUS,UPDATE}");
    helper_of(a).clear_received();
    // Scripted faults for a verb are used up in order. The zero delay lets the first grant through
    // as normal, the error hits the second, and the rollback's grants find nothing scripted and
    // succeed.
    helper_of(a).script(hc::Verb::MariadbGrant, Fault::delayed(0ms));
    helper_of(a).script(hc::Verb::MariadbGrant, Fault::error(-32000, "grant refused"));

    const auto row = run_job(JobKind::db_grant_apply, grant_payload(a, d, u, {P::Insert}));
    ASSERT_EQ(row.status, "failed");
    EXPECT_TRUE(contains(row.error.value_or(""), "grant refused")) << row.error.value_or("");
    EXPECT_TRUE(rollback_failures(row).empty());
    // Run (hosts in order): revoke+grant at the first, revoke+failed grant at the second;
    // rollback, newest first: the second, then the first, each revoked and given the previous set.
    EXPECT_EQ(joined(journal(row)), "host_granted host_granted");
    EXPECT_EQ(joined(verbs(helper_of(a))),
              "mariadb_revoke mariadb_grant mariadb_revoke mariadb_grant mariadb_revoke mariadb_grant mariadb_revoke "
              "mariadb_grant");
    const auto grants = requests<hc::req::MariadbGrant>(helper_of(a));
    ASSERT_EQ(grants.size(), 4u);
    // The refused grant counts among the requests too: 0 and 1 are the run's attempts at .7 and
    // .8, so 2 and 3 are the rollback's, in reverse order.
    EXPECT_EQ(grants[2], (hc::req::MariadbGrant{u.name, "198.51.100.8", d.name, {P::Select, P::Update}}));
    EXPECT_EQ(grants[3], (hc::req::MariadbGrant{u.name, "198.51.100.7", d.name, {P::Select, P::Update}}));
    EXPECT_EQ(stored_privileges(d, u), "{SELECT,BOGUS,UPDATE}");
  }
}

// ---- db_host_add ---------------------------------------------------------------------------------

TEST_F(DbGrantJobs, AHostIsAddedWithThePasswordGrantsAndOpening) {
  for (const bool remote : {false, true}) {
    SCOPED_TRACE(remote ? "enrolled host" : "local host");
    const Account a = add_account({.remote = remote});
    const User u = add_user(a, {"localhost"});
    const Db shop = add_db(a, "shop"), empty = add_db(a, "empty");
    set_grant_row(a, shop, u, "{SELECT,\"LOCK TABLES\"}");
    // This row holds only an unknown keyword, so no privilege is left to replay and no grant is
    // sent for the database. That is why a single mariadb_grant is expected although the user has
    // two grant rows.
    set_grant_row(a, empty, u, "{BOGUS}");
    helper_of(a).clear_received();
    // Each pass uses its own range because the local helper's opening from the first pass stays.
    // With one range for both, the last check, that the local helper has no opening for the
    // enrolled host's range, would fail.
    const std::string host = remote ? "198.51.100.128/25" : "198.51.100.0/24";
    // The grants replayed are the rows', not the payload's.
    const auto row = run_job(JobKind::db_host_add, add_payload(a, u, host, {{"gone", {P::Select}}}));
    ASSERT_EQ(row.status, "succeeded") << row.error.value_or("");
    // The journal gives the order the rollback depends on: account, password, grants, opening and,
    // last, the row. A host row thus appears only once the server and the firewall are ready for
    // it.
    EXPECT_EQ(joined(journal(row)), "user_created password_set grant_replayed firewall_opened host_row_inserted");
    EXPECT_EQ(joined(verbs(helper_of(a))), "mariadb_create_user mariadb_set_password mariadb_grant firewall_open_port");
    EXPECT_EQ(requests<hc::req::MariadbGrant>(helper_of(a))[0],
              (hc::req::MariadbGrant{u.name, host, shop.name, {P::Select, P::LockTables}}));
    const auto made = requests<hc::req::MariadbCreateUser>(helper_of(a));
    ASSERT_EQ(made.size(), 1u);
    // The payload holds no password, so a matching hash means that the job unsealed the one in the
    // user's row.
    EXPECT_EQ(made[0].password_hash.value, halvenord::databases::native_password_hash(u.password));
    EXPECT_EQ(requests<hc::req::FirewallOpenPort>(helper_of(a))[0],
              (hc::req::FirewallOpenPort{3306, hc::FirewallProto::Tcp, {host}}));
    EXPECT_TRUE(account_at(a, u, host));
    EXPECT_TRUE(open_for(a, host));
    EXPECT_EQ(host_rows(u, host), 1);
    // The local helper never saw the enrolled host's work.
    if (remote) EXPECT_FALSE(open_for(Account{}, host));
  }
}

// A failure at any step leaves no account, no opening and no row.
TEST_F(DbGrantJobs, AFailureAtEachStepLeavesNothingBehind) {
  // One way for the addition to fail. The cases follow the order of the job's steps, so each
  // expected journal is the one before it plus the step that then succeeded.
  struct Case {
    std::optional<hc::Verb> verb;  // none: the row's insert fails
    std::string journal;           // what the run recorded before it failed
  };
  const Case cases[] = {
      {hc::Verb::MariadbCreateUser, ""},
      {hc::Verb::MariadbSetPassword, "user_created"},
      {hc::Verb::MariadbGrant, "user_created password_set"},
      {hc::Verb::FirewallOpenPort, "user_created password_set grant_replayed"},
      {std::nullopt, "user_created password_set grant_replayed firewall_opened"},
  };
  for (const bool remote : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(remote ? "enrolled host, " : "local host, ") +
                   (c.verb ? std::string(hc::verb_wire_name(*c.verb)) : "insert"));
      // Each of the ten runs gets its own account and user, so that nothing an earlier case did
      // can satisfy or spoil the checks for this one.
      const Account a = add_account({.remote = remote});
      const User u = add_user(a, {"localhost"});
      // The grant row is needed for the MariadbGrant case: without a privilege to replay the job
      // sends no grant, the scripted fault is not met and the job succeeds.
      set_grant_row(a, add_db(a, "shop"), u, "{SELECT}");
      const std::string host = "203.0.113.9";
      if (c.verb) {
        helper_of(a).script(*c.verb, Fault::error(-32000, "scripted failure"));
      } else {
        // NOT VALID leaves existing rows unchecked but still applies to new ones. The user already
        // has its localhost row, so the ALTER itself would fail without it; with it, only the
        // job's insert is refused.
        sql(fmt::format("ALTER TABLE mariadb_db_user_hosts ADD CONSTRAINT no_such_host CHECK (user_id <> '{}') NOT VALID",
                        text(u.id)));
      }
      const auto row = run_job(JobKind::db_host_add, add_payload(a, u, host));
      // Dropped before the ASSERT below, which returns from the test when it fails and would leave
      // the constraint on the table. Adding it again for the next pass also needs the name to be
      // free.
      if (!c.verb) sql("ALTER TABLE mariadb_db_user_hosts DROP CONSTRAINT no_such_host");
      ASSERT_EQ(row.status, "failed");
      EXPECT_TRUE(c.verb ? contains(row.error.value_or(""), "scripted failure")
                         : row.error.value_or("").starts_with("db: insert mariadb_db_user_hosts: "))
          << row.error.value_or("");
      EXPECT_EQ(joined(journal(row)), c.journal);
      // A rollback step that fails is recorded apart from the job's own error, so the state checks
      // below are paired with this one: the undo has to have worked and to have reported no
      // trouble.
      EXPECT_TRUE(rollback_failures(row).empty());
      EXPECT_FALSE(account_at(a, u, host));
      EXPECT_FALSE(open_for(a, host));
      EXPECT_EQ(host_rows(u, host), 0);
    }
  }
}

// Validation comes before the first verb. The three host cases belong to an existing user and the
// last case has a valid host, so each job has a single reason to be refused.
TEST_F(DbGrantJobs, TheHostRuleAndTheUserRowAreCheckedBeforeAnythingIsSent) {
  const Account a = add_account();
  const User u = add_user(a, {"localhost"});
  struct Case {
    std::string host;
    std::string error;
  };
  const Case cases[] = {
      {"localhost", "validation: host: localhost is the implicit default host, not a remote host"},
      {"0.0.0.0", "validation: host: unspecified/all-hosts address not allowed: 0.0.0.0"},
      {"10.0.0.%", "validation: host: not an IP: 10.0.0.%"},
  };
  local_->clear_received();
  for (const auto& c : cases) {
    const auto row = run_job(JobKind::db_host_add, add_payload(a, u, c.host));
    EXPECT_EQ(row.status, "failed");
    EXPECT_EQ(row.error.value_or(""), c.error);
  }
  // Only the id is changed; the name still belongs to a real account on the helper. The refusal
  // therefore shows that the job looks the user up by id and doesn't rely on the name in the
  // payload.
  User gone = u;
  gone.id = new_id();
  const auto row = run_job(JobKind::db_host_add, add_payload(a, gone, "203.0.113.9"));
  EXPECT_EQ(row.error.value_or(""), "validation: user_id: no mariadb_db_users row for " + text(gone.id));
  EXPECT_TRUE(verbs(*local_).empty());
}

// The same host asked twice: the second job fails at the account's creation and its rollback
// leaves the first job's account, opening and row alone.
TEST_F(DbGrantJobs, ASecondJobForAHostNeverUndoesTheFirst) {
  const Account a = add_account();
  const User u = add_user(a, {"localhost"});
  const std::string host = "2001:db8::7";
  ASSERT_EQ(run_job(JobKind::db_host_add, add_payload(a, u, host)).status, "succeeded");
  const auto second = run_job(JobKind::db_host_add, add_payload(a, u, host));
  EXPECT_EQ(second.status, "failed");
  // The creation is journaled only once it has succeeded. The second job was refused there, so its
  // rollback has no entry to act on, and dropping the account by name, which would remove the
  // first job's, does not happen.
  EXPECT_TRUE(journal(second).empty());
  EXPECT_TRUE(account_at(a, u, host));
  EXPECT_TRUE(open_for(a, host));
  EXPECT_EQ(host_rows(u, host), 1);
}

// ---- db_host_remove and shared openings ----------------------------------------------------------

TEST_F(DbGrantJobs, RemovingAHostKeepsAnOpeningAnotherUserOnTheServerNeeds) {
  for (const bool remote : {false, true}) {
    SCOPED_TRACE(remote ? "enrolled host" : "local host");
    // The two accounts share one server and so one firewall. The opening belongs to the server and
    // the host text, not to an account or a user.
    const Account a = add_account({.remote = remote});
    const Account b = add_account({.remote = remote});
    const std::string host = "198.51.100.0/24";
    const User ua = add_user(a, {"localhost"});
    const User ub = add_user(b, {"localhost"});
    ASSERT_EQ(run_job(JobKind::db_host_add, add_payload(a, ua, host)).status, "succeeded");
    ASSERT_EQ(run_job(JobKind::db_host_add, add_payload(b, ub, host)).status, "succeeded");
    // The job makes the host row and its id itself, so the id for the removal has to be read back
    // from the table.
    const auto row_of = [&](const User& u) {
      return uuid_of(value(fmt::format("SELECT id FROM mariadb_db_user_hosts WHERE user_id = '{}' AND host = '{}'",
                                       text(u.id), host)));
    };

    // A second tenant's failed add leaves the first one's opening in place.
    const User uc = add_user(a, {"localhost"});
    // The insert is the last step, so the job has already recorded its opening when it fails. Its
    // rollback then has to decide whether the opening is still needed, and two other rows need it.
    sql(fmt::format("ALTER TABLE mariadb_db_user_hosts ADD CONSTRAINT no_such_host CHECK (user_id <> '{}') NOT VALID", text(uc.id)));
    EXPECT_EQ(run_job(JobKind::db_host_add, add_payload(a, uc, host)).status, "failed");
    sql("ALTER TABLE mariadb_db_user_hosts DROP CONSTRAINT no_such_host");
    EXPECT_TRUE(open_for(a, host));

    helper_of(a).clear_received();
    const auto first = run_job(JobKind::db_host_remove, remove_payload(a, ua, row_of(ua), host));
    ASSERT_EQ(first.status, "succeeded") << first.error.value_or("");
    // `firewall_closed` is journaled although no close was sent, as the verbs show: the step is
    // finished once it has found that another user's row still needs the opening.
    EXPECT_EQ(joined(journal(first)), "user_dropped firewall_closed host_row_deleted");
    EXPECT_EQ(joined(verbs(helper_of(a))), "mariadb_drop_user");
    EXPECT_TRUE(open_for(a, host));
    EXPECT_FALSE(account_at(a, ua, host));
    EXPECT_TRUE(account_at(b, ub, host));
    EXPECT_EQ(host_rows(ua, host), 0);

    const auto last = run_job(JobKind::db_host_remove, remove_payload(b, ub, row_of(ub), host));
    ASSERT_EQ(last.status, "succeeded") << last.error.value_or("");
    // The list was not cleared between the removals. The first drop is the earlier job's; the
    // second drop and the close belong to this one, which removes the last row that needs the
    // opening.
    EXPECT_EQ(joined(verbs(helper_of(a))), "mariadb_drop_user mariadb_drop_user firewall_close_scoped_port");
    EXPECT_FALSE(open_for(a, host));
    EXPECT_EQ(host_rows(ub, host), 0);
  }
}

// A failed removal undoes nothing; asked again it finishes (drop and close of what is gone
// succeed), and a row already gone is no error.
TEST_F(DbGrantJobs, AFailedRemovalIsFinishedByAskingAgain) {
  const Account a = add_account();
  const User u = add_user(a, {"localhost"});
  const std::string host = "203.0.113.0/28";
  ASSERT_EQ(run_job(JobKind::db_host_add, add_payload(a, u, host)).status, "succeeded");
  const Uuid row = uuid_of(value(fmt::format(
      "SELECT id FROM mariadb_db_user_hosts WHERE user_id = '{}' AND host = '{}'", text(u.id), host)));
  // The helper answers the close with a response of another kind. The job must take that as a
  // failure rather than assume that the port was closed.
  local_->script(hc::Verb::FirewallCloseScopedPort, Fault::wrong_kind_of(hc::ResponseKind::MariadbUserCreated));
  const auto failed = run_job(JobKind::db_host_remove, remove_payload(a, u, row, host));
  EXPECT_EQ(failed.status, "failed");
  EXPECT_EQ(failed.error.value_or(""), "helper: unexpected response to FirewallCloseScopedPort: MariadbUserCreated");
  EXPECT_EQ(joined(journal(failed)), "user_dropped");
  // The row is deleted last, so after a failure it is still there with the id and host that a
  // second request needs. Were it deleted first, the opening would remain with no row to remove it
  // by.
  EXPECT_EQ(host_rows(u, host), 1);
  EXPECT_TRUE(open_for(a, host));

  const auto again = run_job(JobKind::db_host_remove, remove_payload(a, u, row, host));
  ASSERT_EQ(again.status, "succeeded") << again.error.value_or("");
  EXPECT_FALSE(open_for(a, host));
  EXPECT_EQ(host_rows(u, host), 0);
  // A third request finds no account, no opening and no row, and still succeeds: a removal can be
  // repeated from whatever point an earlier one reached.
  EXPECT_EQ(run_job(JobKind::db_host_remove, remove_payload(a, u, row, host)).status, "succeeded");
}

// While another change of a host's opening runs (here its key is held, as another daemon's
// removal of another user's row would hold it), an addition of that host waits, pending, before
// it creates, opens or inserts anything; then it runs.
TEST_F(DbGrantJobs, AnAdditionWaitsWhileAnotherChangeHoldsItsOpening) {
  const Account a = add_account();
  const User u = add_user(a, {"localhost"});
  const std::string host = "198.51.100.77";
  // The key is derived from the host text, so this is the same one the addition of that host has
  // to obtain. Another host's key would not make the job wait.
  std::vector<std::pair<std::string, bool>> keys{{halvenord::databases::opening_key(host), false}};
  auto other = run(halvenord::databases::hold(*pool, keys));
  // Both layers are checked: the call itself has to succeed and the key has to be obtained.
  // Without a held key the job would simply run and there would be nothing to wait for.
  ASSERT_TRUE(other.has_value() && other->has_value());
  helper_of(a).clear_received();

  // Queued without waiting for its end, since the job can't finish until this test releases the
  // key further down.
  const Uuid id = queue(JobKind::db_host_add, add_payload(a, u, host));
  // `pending` alone would also fit a job no worker has looked at yet. A scheduled time later than
  // the queued time shows that a worker tried it and put it back.
  EXPECT_TRUE(wait_until_value(fmt::format("SELECT 'deferred' FROM jobs WHERE id = '{}' AND status = 'pending' AND "
                                           "scheduled_for > queued_at",
                                           text(id)),
                               "deferred"));
  EXPECT_TRUE(verbs(helper_of(a)).empty());
  EXPECT_EQ(host_rows(u, host), 0);

  run((*other)->release());
  // The deferred job is not queued again: the same id runs to its end once its new time has come
  // and the key is free.
  const auto row = wait_for(id);
  ASSERT_EQ(row.status, "succeeded") << row.error.value_or("");
  EXPECT_TRUE(open_for(a, host));
  EXPECT_EQ(host_rows(u, host), 1);
}

// ---- on a real MariaDB server ------------------------------------------------------------------

class DbGrantJobsOnMariadb : public DbGrantJobs {
 protected:
  void SetUp() override {
    // Checked before the base SetUp(), so a machine without a server skips the test and starts no
    // workers for it. An empty value counts as not set.
    const char* socket = std::getenv("HV_MARIADB_SOCKET");
    if (socket == nullptr || *socket == '\0') GTEST_SKIP() << "HV_MARIADB_SOCKET is not set (scripts/services)";
    // local_options() reads this member, so it has to be filled before the base set-up runs.
    socket_ = socket;
    DbGrantJobs::SetUp();
  }
  dev_helper::DevHelperOptions local_options() const override {
    return {.nginx_check = "nginx", .mariadb_socket = socket_};
  }
  // The client's output for `sql` as `user` ("" and no password: the server's root), "ERROR..."
  // when it refused.
  std::string as(const std::string& user, const std::string& password, const std::string& statement) {
    // The option file keeps the password off the command line, and its random name keeps the calls
    // of one test apart.
    const fs::path cnf = dir_ / ("my-" + text(new_id()).substr(0, 8) + ".cnf");
    {
      std::ofstream out(cnf);
      out << "[client]\nuser=" << (user.empty() ? "root" : user) << "\n";
      if (!password.empty()) out << "password=\"" << password << "\"\n";
    }
    // The client accepts --defaults-extra-file only as its first option. The statement sits in
    // double quotes in a shell command, so callers use single quotes inside it and no backticks or
    // dollar signs. Errors are joined to the output so that a refusal can be compared like a
    // result.
    const std::string cmd = "mariadb --defaults-extra-file=" + cnf.string() + " --socket=" + socket_ +
                            " --batch --skip-column-names -e \"" + statement + "\" 2>&1";
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
      std::array<char, 4096> buf{};
      std::size_t n = 0;
      while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
      ::pclose(p);
    }
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  std::string grants_at(const User& u, const std::string& server_host) {
    return as("", "", "SHOW GRANTS FOR '" + u.name + "'@'" + server_host + "'");
  }
  std::string socket_;
};

TEST_F(DbGrantJobsOnMariadb, TheUserCanDoWhatItWasGrantedAndNoMore) {
  const Account a = add_account();
  const Db d = add_db(a, "a");
  const User u = add_user(a, {"localhost"});
  // The client prints nothing for a statement without a result set, so empty output means success.
  // An error would be in the text.
  ASSERT_EQ(as("", "", "CREATE TABLE " + d.name + ".t (n INT)"), "");
  ASSERT_EQ(run_job(JobKind::db_grant_apply, grant_payload(a, d, u, {P::Select, P::Insert})).status, "succeeded");
  EXPECT_EQ(as(u.name, u.password, "INSERT INTO " + d.name + ".t VALUES (1); SELECT COUNT(*) FROM " + d.name + ".t"),
            "1");

  // The smaller set has to take INSERT away again, which works only because the job revokes before
  // it grants.
  ASSERT_EQ(run_job(JobKind::db_grant_apply, grant_payload(a, d, u, {P::Select})).status, "succeeded");
  const std::string refused = as(u.name, u.password, "INSERT INTO " + d.name + ".t VALUES (2)");
  // Error 1142 is a command denied on a table: the user still reaches the database and lacks just
  // this privilege. The count after it is still 1, so the refused row was not written.
  EXPECT_TRUE(contains(refused, "ERROR 1142")) << refused;
  EXPECT_EQ(as(u.name, u.password, "SELECT COUNT(*) FROM " + d.name + ".t"), "1");

  // A grant on a_b is no grant on aXb.
  const Account other = add_account();
  const std::string stem = unique("w");
  // The two names differ in one character, an underscore against an X. In a GRANT an unescaped
  // underscore in the database name stands for any one character, so a grant on the first would
  // cover the second as well.
  Db ab{new_id(), stem + "_b"}, axb{new_id(), stem + "Xb"};
  for (const auto* db : {&ab, &axb}) {
    ASSERT_TRUE(local_->answer(hc::req::MariadbCreateDb{db->name}).response.has_value());
    sql(fmt::format("INSERT INTO mariadb_dbs (id, account_id, db_name) VALUES ('{}', '{}', '{}')", text(db->id),
                    text(db == &ab ? a.id : other.id), db->name));
  }
  ASSERT_EQ(run_job(JobKind::db_grant_apply, grant_payload(a, ab, u, {P::Select})).status, "succeeded");
  EXPECT_EQ(as(u.name, u.password, "USE " + ab.name + "; SELECT 1"), "1");
  // Error 1044 is access denied to a whole database, which is what the server gives a user with no
  // privilege on it.
  EXPECT_TRUE(as(u.name, u.password, "USE " + axb.name).starts_with("ERROR 1044"));
}

// The grant at the second of three hosts fails: every host, the failed one too, holds what it
// held before.
TEST_F(DbGrantJobsOnMariadb, AFailedGrantLeavesEveryHostWithItsPreviousPrivileges) {
  const Account a = add_account();
  const Db d = add_db(a);
  const User u = add_user(a, {"localhost", "198.51.100.0/24", "203.0.113.7"});
  // A real job sets the starting point, so the row and the server agree. The rollback restores
  // what the row says, and this test compares that with what the server held.
  ASSERT_EQ(run_job(JobKind::db_grant_apply, grant_payload(a, d, u, {P::Select})).status, "succeeded");
  const std::array<std::string, 3> at = {"localhost", "198.51.100.0/255.255.255.0", "203.0.113.7"};
  std::array<std::string, 3> before;
  for (std::size_t i = 0; i < at.size(); ++i) {
    before[i] = grants_at(u, at[i]);
    ASSERT_TRUE(contains(before[i], "GRANT SELECT ON")) << before[i];
  }

  local_->script(hc::Verb::MariadbGrant, Fault::delayed(0ms));
  local_->script(hc::Verb::MariadbGrant, Fault::error(-32000, "grant refused"));
  EXPECT_EQ(run_job(JobKind::db_grant_apply, grant_payload(a, d, u, {P::Insert, P::Delete})).status, "failed");
  // The whole output is compared, not just the SELECT, so a leftover INSERT or DELETE at the first
  // host would show as well.
  for (std::size_t i = 0; i < at.size(); ++i) EXPECT_EQ(grants_at(u, at[i]), before[i]) << at[i];
  EXPECT_EQ(stored_privileges(d, u), "{SELECT}");
}

// A host added and a privilege set changed at about the same time, in either order of their
// jobs: every host ends with the set the grant row holds.
TEST_F(DbGrantJobsOnMariadb, AHostAddedAroundAGrantChangeEndsWithTheNewSet) {
  for (const bool host_first : {true, false}) {
    SCOPED_TRACE(host_first ? "host job first" : "grant job first");
    const Account a = add_account();
    const Db d = add_db(a);
    const User u = add_user(a, {"localhost"});
    ASSERT_EQ(run_job(JobKind::db_grant_apply, grant_payload(a, d, u, {P::Select, P::Insert, P::Delete})).status,
              "succeeded");
    // The two requests as their routes queue them: the host with the grants of that moment,
    // the grant with the hosts of that moment.
    const std::string host = host_first ? "203.0.113.7" : "203.0.113.8";
    // Both payloads are built before either job runs, so each is out of date once the other has
    // run: this one still lists INSERT and DELETE, and the change doesn't know the new host. Only
    // jobs that read the rows end with the right set in both orders.
    const auto add = add_payload(a, u, host, {{d.name, {P::Select, P::Insert, P::Delete}}});
    const auto change = grant_payload(a, d, u, {P::Select});
    if (host_first) {
      ASSERT_EQ(run_job(JobKind::db_host_add, add).status, "succeeded");
      ASSERT_EQ(run_job(JobKind::db_grant_apply, change).status, "succeeded");
    } else {
      ASSERT_EQ(run_job(JobKind::db_grant_apply, change).status, "succeeded");
      ASSERT_EQ(run_job(JobKind::db_host_add, add).status, "succeeded");
    }
    EXPECT_EQ(stored_privileges(d, u), "{SELECT}");
    for (const std::string& at : std::vector<std::string>{"localhost", host}) {
      const std::string shown = grants_at(u, at);
      EXPECT_TRUE(contains(shown, "GRANT SELECT ON")) << at << ": " << shown;
      // If the host job had replayed its payload, the new host would show INSERT and DELETE here
      // in the pass where the grant job runs first.
      EXPECT_FALSE(contains(shown, "INSERT") || contains(shown, "DELETE")) << at << ": " << shown;
    }
  }
}

// A grant job that runs after its database was deleted grants nothing on the name, even when
// the user held privileges on it before: the name may be another account's next.
TEST_F(DbGrantJobsOnMariadb, AGrantOnADeletedDatabaseGrantsNothing) {
  const Account a = add_account();
  const Db d = add_db(a);
  const User u = add_user(a, {"localhost", "203.0.113.7"});
  // Built while the database still exists, so the payload itself is valid and only the lookup of
  // the database's row can stop the job.
  auto change = grant_payload(a, d, u, {P::Select, P::Insert});
  // Deleted as the route deletes it: the drop takes every privilege on the name with it.
  ASSERT_TRUE(local_->answer(hc::req::MariadbDeleteDb{d.name}).response.has_value());
  sql(fmt::format("DELETE FROM mariadb_dbs WHERE id = '{}'", text(d.id)));
  const auto row = run_job(JobKind::db_grant_apply, change);
  EXPECT_EQ(row.status, "failed");
  EXPECT_EQ(row.error.value_or(""), "validation: db_id: database " + d.name + " no longer exists");
  for (const std::string at : {"localhost", "203.0.113.7"}) {
    const std::string shown = grants_at(u, at);
    // Only the part after the underscore is searched for, because the server shows the name with
    // that underscore escaped and the full name would not match even if a grant were there.
    EXPECT_FALSE(contains(shown, d.name.substr(d.name.find('_') + 1))) << at << ": " << shown;
  }
}

TEST_F(DbGrantJobsOnMariadb, AnAddedHostIsAnAccountAtTheRangeWithThePasswordAndGrants) {
  const Account a = add_account();
  const Db d = add_db(a);
  const User u = add_user(a, {"localhost"});
  set_grant_row(a, d, u, "{SELECT,UPDATE}");
  ASSERT_EQ(run_job(JobKind::db_host_add, add_payload(a, u, "198.51.100.7/24")).status, "succeeded");
  const std::string range = "198.51.100.0/255.255.255.0";
  EXPECT_EQ(as("", "", "SELECT authentication_string FROM mysql.user WHERE user = '" + u.name + "' AND host = '" +
                           range + "'"),
            halvenord::databases::native_password_hash(u.password));
  // The database name as the grant holds it: its `_` escaped (the client doubles the backslash).
  std::string escaped;
  // The literal holds two backslashes and an underscore, so a name such as data_1a is expected as
  // data\\_1a in the client's output.
  for (char c : d.name) escaped += c == '_' ? std::string("\\\\_") : std::string(1, c);
  EXPECT_TRUE(contains(grants_at(u, range), "GRANT SELECT, UPDATE ON `" + escaped + "`.* TO `" + u.name + "`@`" + range))
      << grants_at(u, range);

  // A failed add drops what it made.
  local_->script(hc::Verb::FirewallOpenPort, Fault::error(-32000, "scripted failure"));
  // By the firewall step the account, its password and its grants are already on the server, so
  // the count of 0 shows that the rollback dropped a real account.
  EXPECT_EQ(run_job(JobKind::db_host_add, add_payload(a, u, "203.0.113.9")).status, "failed");
  EXPECT_EQ(as("", "", "SELECT COUNT(*) FROM mysql.user WHERE user = '" + u.name + "' AND host = '203.0.113.9'"), "0");

  const Uuid row = uuid_of(value(fmt::format(
      "SELECT id FROM mariadb_db_user_hosts WHERE user_id = '{}' AND host = '198.51.100.7/24'", text(u.id))));
  ASSERT_EQ(run_job(JobKind::db_host_remove, remove_payload(a, u, row, "198.51.100.7/24")).status, "succeeded");
  EXPECT_EQ(as("", "", "SELECT COUNT(*) FROM mysql.user WHERE user = '" + u.name + "' AND host = '" + range + "'"),
            "0");
}

}  // namespace
}  // namespace jobstest
