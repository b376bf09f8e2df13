// The database kinds through the workers: delete_db on its own, and the deletion of an account
// that has databases, database users and grants, on the local and on the enrolled host (and,
// when a MariaDB server is at hand, with the local databases made on it for real).
#include "daemon/databases/change_keys.hpp"
#include "daemon/jobs/kinds/account_rows_fixture.hpp"
#include "daemon/jobs/kinds/delete_account.hpp"
#include "daemon/jobs/kinds/delete_db.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>

namespace jobstest {
namespace {

using namespace std::chrono_literals;

// A name no other test sharing the MariaDB server uses.
std::string unique(const std::string& stem) { return stem + "_" + text(new_id()).substr(0, 8); }

class DbJobs : public AccountRows {
 protected:
  void SetUp() override {
    AccountRows::SetUp();
    if (HasFatalFailure()) return;
    start_workers();
  }

  struct Db {
    Uuid id{};
    std::string name;
  };
  // A database made on the account's host, and its row.
  Db add_db(const Account& a) {
    Db d{new_id(), unique("data")};
    hc::Request made = hc::req::MariadbCreateDb{d.name};
    EXPECT_TRUE(helper_of(a).answer(made).response.has_value()) << helper_of(a).answer(made).message;
    sql(fmt::format("INSERT INTO mariadb_dbs (id, account_id, db_name) VALUES ('{}', '{}', '{}')", text(d.id),
                    text(a.id), d.name));
    return d;
  }
  struct DbUser {
    Uuid id{};
    std::string name;
  };
  // A database user at each of `hosts` on the account's host, with its rows, granted `grants`.
  DbUser add_db_user(const Account& a, const std::vector<std::string>& hosts, const std::vector<Db>& grants) {
    DbUser u{new_id(), unique("user")};
    sql(fmt::format("INSERT INTO mariadb_db_users (id, account_id, db_username, encrypted_password) VALUES "
                    "('{}', '{}', '{}', '\\x00')",
                    text(u.id), text(a.id), u.name));
    for (const auto& h : hosts) {
      hc::Request made = hc::req::MariadbCreateUser{u.name, h, std::string("*2470C0C06DEE42FD1618BB99005ADCA2EC9D1E19")};
      EXPECT_TRUE(helper_of(a).answer(made).response.has_value());
      sql(fmt::format("INSERT INTO mariadb_db_user_hosts (id, account_id, user_id, host) VALUES ('{}', '{}', '{}', '{}')",
                      text(new_id()), text(a.id), text(u.id), h));
    }
    for (const auto& d : grants) {
      for (const auto& h : hosts) {
        hc::Request granted = hc::req::MariadbGrant{u.name, h, d.name, {hc::MariadbPrivilege::Select}};
        EXPECT_TRUE(helper_of(a).answer(granted).response.has_value());
      }
      sql(fmt::format("INSERT INTO mariadb_db_grants (id, account_id, db_id, user_id, privileges) VALUES "
                      "('{}', '{}', '{}', '{}', '{{SELECT}}')",
                      text(new_id()), text(a.id), text(d.id), text(u.id)));
    }
    return u;
  }
  // Whether the database exists on the account's host.
  virtual bool exists_on_host(const Account& a, const Db& d) {
    return fs::exists(helper_of(a).sandbox() / "mariadb" / "databases" / d.name);
  }
  std::int64_t rows(const std::string& query) { return std::stoll(value(query)); }
};

TEST_F(DbJobs, ADatabaseIsRevokedAtEachHostDroppedAndItsRowDeleted) {
  for (const bool remote : {false, true}) {
    SCOPED_TRACE(remote ? "enrolled host" : "local host");
    const Account a = add_account({.remote = remote});
    const Db d = add_db(a);
    const Db other = add_db(a);
    const DbUser u = add_db_user(a, {"localhost", "198.51.100.4"}, {d, other});
    helper_of(a).clear_received();

    const auto row = run_job(JobKind::delete_db, kinds::delete_db::Payload{halvenord::DbId(d.id)});
    ASSERT_EQ(row.status, "succeeded") << row.error.value_or("");
    EXPECT_EQ(joined(journal(row)), "grant_revoked grant_revoked helper_db_deleted dbs_row_deleted");
    EXPECT_EQ(joined(verbs(helper_of(a))), "mariadb_revoke mariadb_revoke mariadb_delete_db");
    for (const auto& r : requests<hc::req::MariadbRevoke>(helper_of(a))) {
      EXPECT_EQ(r.username, u.name);
      EXPECT_EQ(r.db_name, d.name);
    }
    EXPECT_FALSE(exists_on_host(a, d));
    EXPECT_TRUE(exists_on_host(a, other));
    EXPECT_EQ(rows(fmt::format("SELECT count(*) FROM mariadb_dbs WHERE id = '{}'", text(d.id))), 0);
    // Its grants go with it; the user and its other grant stay.
    EXPECT_EQ(rows(fmt::format("SELECT count(*) FROM mariadb_db_grants WHERE db_id = '{}'", text(d.id))), 0);
    EXPECT_EQ(rows(fmt::format("SELECT count(*) FROM mariadb_db_grants WHERE user_id = '{}'", text(u.id))), 1);
  }
}

// Run again after its row went (a resumed job, or the user's own deletion first): done, nothing
// sent. A failed drop keeps the row.
TEST_F(DbJobs, AMissingRowIsDoneAndAFailedDropKeepsTheRow) {
  const auto gone = run_job(JobKind::delete_db, kinds::delete_db::Payload{halvenord::DbId(new_id())});
  EXPECT_EQ(gone.status, "succeeded") << gone.error.value_or("");
  EXPECT_EQ(joined(journal(gone)), "");
  EXPECT_TRUE(verbs(*local_).empty());

  const Account a = add_account();
  const Db d = add_db(a);
  local_->script(hc::Verb::MariadbDeleteDb, Fault::wrong_kind_of(hc::ResponseKind::MariadbRevoked));
  const auto failed = run_job(JobKind::delete_db, kinds::delete_db::Payload{halvenord::DbId(d.id)});
  EXPECT_EQ(failed.status, "failed");
  EXPECT_EQ(failed.error.value_or(""), "helper: unexpected response to MariadbDeleteDb: MariadbRevoked");
  EXPECT_EQ(rows(fmt::format("SELECT count(*) FROM mariadb_dbs WHERE id = '{}'", text(d.id))), 1);

  const auto again = run_job(JobKind::delete_db, kinds::delete_db::Payload{halvenord::DbId(d.id)});
  EXPECT_EQ(again.status, "succeeded") << again.error.value_or("");
  EXPECT_EQ(joined(journal(again)), "helper_db_deleted dbs_row_deleted");
  EXPECT_EQ(rows(fmt::format("SELECT count(*) FROM mariadb_dbs WHERE id = '{}'", text(d.id))), 0);
}

// A database is deleted only while no grant or host job of its account runs (they hold the
// account shared, as held here): until then the deletion waits, pending, and revokes or drops
// nothing, so no grant lands on the name between its revocations and its row's delete.
TEST_F(DbJobs, ADeletionWaitsWhileAJobOfTheAccountHoldsIt) {
  const Account a = add_account();
  const Db d = add_db(a);
  add_db_user(a, {"localhost"}, {d});
  helper_of(a).clear_received();
  std::vector<std::pair<std::string, bool>> keys{{"account:" + text(a.id), true}};
  auto held = run(halvenord::databases::hold(*pool, keys));
  ASSERT_TRUE(held.has_value() && held->has_value());

  const Uuid id = queue(JobKind::delete_db, kinds::delete_db::Payload{halvenord::DbId(d.id)});
  // Claimed and put back for later: its key was busy.
  EXPECT_TRUE(wait_until_value(fmt::format("SELECT 'deferred' FROM jobs WHERE id = '{}' AND status = 'pending' AND "
                                           "scheduled_for > queued_at",
                                           text(id)),
                               "deferred"));
  EXPECT_TRUE(verbs(helper_of(a)).empty());
  EXPECT_TRUE(exists_on_host(a, d));
  EXPECT_EQ(rows(fmt::format("SELECT count(*) FROM mariadb_dbs WHERE id = '{}'", text(d.id))), 1);

  run((*held)->release());
  const auto row = wait_for(id);
  ASSERT_EQ(row.status, "succeeded") << row.error.value_or("");
  EXPECT_EQ(joined(verbs(helper_of(a))), "mariadb_revoke mariadb_delete_db");
  EXPECT_FALSE(exists_on_host(a, d));
}

// An account with a database, a user and a grant is terminated: its database deleted by its
// own job, the user's remote opening closed (unless another account on the server still has that
// host), the user dropped at each host.
TEST_F(DbJobs, AnAccountWithDatabasesIsTerminated) {
  for (const bool remote : {false, true}) {
    SCOPED_TRACE(remote ? "enrolled host" : "local host");
    const Account a = add_account({.remote = remote});
    const Account neighbour = add_account({.remote = remote});
    const Db d = add_db(a);
    const DbUser u = add_db_user(a, {"localhost", "198.51.100.7", "198.51.100.8"}, {d});
    add_db_user(neighbour, {"localhost", "198.51.100.8"}, {});
    helper_of(a).clear_received();

    const auto row = run_job(JobKind::delete_account, kinds::delete_account::Payload{a.user});
    ASSERT_EQ(row.status, "succeeded") << row.error.value_or("");
    EXPECT_EQ(value(fmt::format("SELECT status FROM hosting_accounts WHERE id = '{}'", text(a.id))), "terminated");
    EXPECT_EQ(value(fmt::format("SELECT string_agg(status, ',') FROM jobs WHERE kind = 'delete_db' AND "
                                "payload->>'db_id' = '{}'",
                                text(d.id))),
              "succeeded");
    EXPECT_FALSE(exists_on_host(a, d));
    EXPECT_EQ(rows(fmt::format("SELECT count(*) FROM mariadb_dbs WHERE account_id = '{}'", text(a.id))), 0);
    EXPECT_EQ(rows(fmt::format("SELECT count(*) FROM mariadb_db_users WHERE account_id = '{}'", text(a.id))), 0);
    const auto closed = requests<hc::req::FirewallCloseScopedPort>(helper_of(a));
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(closed[0], (hc::req::FirewallCloseScopedPort{3306, hc::FirewallProto::Tcp, {"198.51.100.7"}}));
    std::vector<std::string> drops;
    for (const auto& r : requests<hc::req::MariadbDropUser>(helper_of(a))) drops.push_back(r.username + "@" + r.host);
    std::sort(drops.begin(), drops.end());
    EXPECT_EQ(joined(drops), fmt::format("{0}@198.51.100.7 {0}@198.51.100.8 {0}@localhost", u.name));
    // The neighbour's user and its host rows are untouched.
    EXPECT_EQ(rows(fmt::format("SELECT count(*) FROM mariadb_db_user_hosts WHERE account_id = '{}'",
                               text(neighbour.id))),
              2);
  }
}

// Another account's addition of a client host runs while the account's deletion comes to close
// that host's opening (here the addition holds the opening's key, as its job holds it, and adds
// its row before it lets go): the deletion waits, closing and dropping nothing, then finds the
// opening needed and leaves it open.
TEST_F(DbJobs, ADeletionLeavesTheOpeningAnotherAccountsAdditionNeeds) {
  const Account a = add_account();
  const Account other = add_account();
  const std::string host = "198.51.100.9";
  const DbUser u = add_db_user(a, {"localhost", host}, {});
  const DbUser theirs = add_db_user(other, {"localhost"}, {});
  std::vector<std::pair<std::string, bool>> keys{{halvenord::databases::opening_key(host), false}};
  auto addition = run(halvenord::databases::hold(*pool, keys));
  ASSERT_TRUE(addition.has_value() && addition->has_value());
  helper_of(a).clear_received();

  const Uuid id = queue(JobKind::delete_account, kinds::delete_account::Payload{a.user});
  EXPECT_TRUE(wait_until_value(fmt::format("SELECT result->'waiting'->>'deferred_for' FROM jobs WHERE id = '{}' "
                                           "AND status = 'pending'",
                                           text(id)),
                               "internal: a change of a client host's opening is in progress"));
  EXPECT_TRUE(requests<hc::req::FirewallCloseScopedPort>(helper_of(a)).empty());
  EXPECT_TRUE(requests<hc::req::MariadbDropUser>(helper_of(a)).empty());

  sql(fmt::format("INSERT INTO mariadb_db_user_hosts (id, account_id, user_id, host) VALUES ('{}', '{}', '{}', '{}')",
                  text(new_id()), text(other.id), text(theirs.id), host));
  run((*addition)->release());
  const auto row = wait_for(id);
  ASSERT_EQ(row.status, "succeeded") << row.error.value_or("");
  EXPECT_TRUE(requests<hc::req::FirewallCloseScopedPort>(helper_of(a)).empty()) << "the needed opening was closed";
  EXPECT_EQ(requests<hc::req::MariadbDropUser>(helper_of(a)).size(), 2u);
  EXPECT_EQ(rows(fmt::format("SELECT count(*) FROM mariadb_db_users WHERE id = '{}'", text(u.id))), 0);
}

// The same with the local databases on a real MariaDB server.
class DbJobsOnMariadb : public DbJobs {
 protected:
  void SetUp() override {
    const char* socket = std::getenv("HV_MARIADB_SOCKET");
    if (socket == nullptr || *socket == '\0') GTEST_SKIP() << "HV_MARIADB_SOCKET is not set (scripts/services)";
    socket_ = socket;
    DbJobs::SetUp();
  }
  dev_helper::DevHelperOptions local_options() const override {
    return {.nginx_check = "nginx", .mariadb_socket = socket_};
  }
  bool exists_on_host(const Account& a, const Db& d) override {
    if (a.remote) return DbJobs::exists_on_host(a, d);
    const std::string cmd = "mariadb --no-defaults --socket=" + socket_ +
                            " --user=root --batch --skip-column-names -e \"SHOW DATABASES LIKE '" + d.name + "'\"";
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
      std::array<char, 512> buf{};
      std::size_t n = 0;
      while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
      ::pclose(p);
    }
    return out.find(d.name) != std::string::npos;
  }
  std::string socket_;
};

TEST_F(DbJobsOnMariadb, TheAccountsDatabaseIsGoneFromTheServer) {
  const Account a = add_account();
  const Db d = add_db(a);
  ASSERT_TRUE(exists_on_host(a, d));
  add_db_user(a, {"localhost"}, {d});
  const auto row = run_job(JobKind::delete_account, kinds::delete_account::Payload{a.user});
  ASSERT_EQ(row.status, "succeeded") << row.error.value_or("");
  EXPECT_FALSE(exists_on_host(a, d));
}

}  // namespace
}  // namespace jobstest
