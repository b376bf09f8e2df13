// The grant routes (/db-grants) and the client-host routes (/db-users/{id}/hosts) of the user
// tree: what they check, the job each queues (its payload, its own id, the audit row carrying
// the job's correlation id), the synchronous revoke against the recording helper, and other
// tenants' ids answered 404 with nothing sent or written. The jobs' own work is tested in
// tests/daemon/jobs/kinds/db_grant_kinds_pgtest.cpp.
#include "user_fixture.hpp"

#include "daemon/ids.hpp"
#include "support/lock_holder.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include <algorithm>

namespace usertest {
namespace {

namespace hc = helper_client;
using http::Method;

// Drives the grant and client-host routes with real requests and compares what each leaves behind:
// the reply, the rows in the database, and the calls the recording helper received. A test first
// makes a tenant, whose session signs its requests, then puts databases, users, hosts and grants
// in place by plain SQL. That setup goes round the routes, so the jobs, audit rows and helper
// calls found afterwards come from the request under test. Queued jobs are read from their table
// as stored, and their effect is not waited for.
std::vector<std::string> verbs(const dev_helper::DevHelper& h) {
  std::vector<std::string> out;
  for (const auto& r : h.received()) out.emplace_back(hc::verb_wire_name(r.verb));
  return out;
}

// Turns a list into one string, so that an order or a set of calls is checked by a single
// comparison and a failure prints it whole. The blank goes before a word once something is there:
// two revokes give "mariadb_revoke mariadb_revoke", an empty list gives "".
std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : " ") + s;
  return out;
}

class DbGrants : public UserFixture {
 protected:
  void SetUp() override {
    UserFixture::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so it has to be looked
    // for here, or the server would start on a half-built fixture.
    if (HasFatalFailure()) return;
    serve();
  }

  struct Tenant {
    uuid user{}, account{};
    As as;
  };
  // The account must exist before it can be marked remote, as the router is told its id. With
  // remote set, the tests expect the account's calls at remote_helper instead of local_helper.
  Tenant tenant(bool remote = false) {
    Tenant t;
    t.user = add_user();
    t.account = make_account(t.user);
    if (remote) router->mark_remote(t.account);
    t.as = user_session(t.user);
    return t;
  }
  // Returns the id as text, the form in which paths, bodies and payloads carry it. The name goes
  // into the statement as it stands, so it must hold no quote.
  std::string add_db(const uuid& account, const std::string& name) {
    const std::string id = text(random_id());
    exec(fmt::format("INSERT INTO mariadb_dbs (id, account_id, db_name) VALUES ('{}', '{}', '{}')", id, text(account),
                     name));
    return id;
  }
  // A database user with its host rows (localhost first).
  std::string add_db_user(const uuid& account, const std::string& name, const std::vector<std::string>& hosts) {
    const std::string id = text(random_id());
    // The password is one zero byte in bytea's hex notation, enough to fill the column: no test
    // here reads it back.
    exec(fmt::format("INSERT INTO mariadb_db_users (id, account_id, db_username, encrypted_password) VALUES "
                     "('{}', '{}', '{}', '\\x00')",
                     id, text(account), name));
    // An empty list leaves the user with no host at all; a caller that needs the ids of the host
    // rows passes one and calls add_host_row itself.
    for (const auto& h : hosts) add_host_row(account, id, h);
    return id;
  }
  std::string add_host_row(const uuid& account, const std::string& user, const std::string& host) {
    const std::string id = text(random_id());
    exec(fmt::format("INSERT INTO mariadb_db_user_hosts (id, account_id, user_id, host) VALUES ('{}', '{}', '{}', '{}')",
                     id, text(account), user, host));
    return id;
  }
  // The keywords are a PostgreSQL array literal, braces included, and an element with a blank
  // needs its own double quotes: {SELECT,"LOCK TABLES"}.
  void grant_row(const uuid& account, const std::string& db, const std::string& user, const std::string& keywords) {
    exec(fmt::format("INSERT INTO mariadb_db_grants (id, account_id, db_id, user_id, privileges) VALUES "
                     "('{}', '{}', '{}', '{}', '{}')",
                     text(random_id()), text(account), db, user, keywords));
  }
  // The queued job's payload (JSON text as stored) by its id.
  boost::json::value payload_of(const std::string& job) {
    return boost::json::parse(value("SELECT payload::text FROM jobs WHERE id = '" + job + "'"));
  }
  static std::string job_of(const Reply& r) {
    // at() throws when the reply has no job_id, as a problem answer has not, so check the status
    // with ASSERT before calling this.
    return std::string(body_of(r).as_object().at("job_id").as_string());
  }
  // The job's correlation id is the audit row's.
  void expect_audited(const std::string& action, const std::string& job) {
    // The join makes one count check both things: 0 means the audit row is missing or carries
    // another correlation id, 2 that the request was audited twice.
    EXPECT_EQ(count(fmt::format("SELECT count(*) FROM audit_log a JOIN jobs j ON j.correlation_id = a.correlation_id "
                                "WHERE a.action = '{}' AND j.id = '{}'",
                                action, job)),
              1);
  }
  // The privileges are pasted in as raw JSON, not as a string, so the caller passes a whole array
  // such as ["SELECT"] or []. The doubled braces are how fmt writes a single one.
  std::string grant_body(const std::string& user, const std::string& db, const std::string& privileges) {
    return fmt::format(R"({{"user_id":"{}","db_id":"{}","privileges":{}}})", user, db, privileges);
  }
  // Counts the jobs of the whole table, whatever their kind or account, so it tells "nothing
  // queued" only in a test that has had no request accepted yet.
  std::int64_t jobs() { return count("SELECT count(*) FROM jobs"); }
};

// ---- PUT /db-grants ----

TEST_F(DbGrants, EachGrantRequestQueuesItsOwnJobWithTheUsersHosts) {
  const Tenant t = tenant();
  const std::string db = add_db(t.account, "shop");
  const std::string user = add_db_user(t.account, "app", {"localhost", "198.51.100.0/24"});

  const Reply first = send(t.as, Method::put, "/db-grants", grant_body(user, db, R"(["SELECT","INSERT","SELECT"])"));
  ASSERT_EQ(first.status, 202) << first.body;
  const std::string job = job_of(first);
  const auto p = payload_of(job).as_object();
  EXPECT_EQ(p.at("account_id").as_string(), text(t.account));
  EXPECT_EQ(p.at("user_id").as_string(), user);
  EXPECT_EQ(p.at("db_id").as_string(), db);
  EXPECT_EQ(p.at("db_username").as_string(), "app");
  EXPECT_EQ(p.at("db_name").as_string(), "shop");
  std::vector<std::string> hosts;
  for (const auto& h : p.at("hosts").as_array()) hosts.emplace_back(h.as_string());
  // Sorted so that the check does not depend on the order in which the hosts were read; digits
  // sort before letters, which puts the network before localhost.
  std::sort(hosts.begin(), hosts.end());
  EXPECT_EQ(joined(hosts), "198.51.100.0/24 localhost");
  // The payload holds the lower-case names the job works with, while the audit row below keeps the
  // words as requested. Order and the repeated SELECT survive in both.
  EXPECT_EQ(boost::json::serialize(p.at("privileges")), R"(["select","insert","select"])");
  expect_audited("db.grant.set", job);
  // The text is compared as PostgreSQL prints jsonb, shorter keys first (7, 10, then 11
  // characters) and a blank after each colon. The query picks the row by action alone, so it must
  // run before the second PUT adds another.
  EXPECT_EQ(value("SELECT details::text FROM audit_log WHERE action = 'db.grant.set'"),
            R"({"db_name": "shop", "privileges": ["SELECT", "INSERT", "SELECT"], "db_username": "app"})");

  // The next change is a job of its own, never the first one's answer.
  const Reply second = send(t.as, Method::put, "/db-grants", grant_body(user, db, R"(["SELECT"])"));
  ASSERT_EQ(second.status, 202) << second.body;
  EXPECT_NE(job_of(second), job);
  EXPECT_EQ(boost::json::serialize(payload_of(job_of(second)).at("privileges")), R"(["select"])");
  // The route itself changes nothing on the host nor in the grant table.
  EXPECT_TRUE(local_helper->received().empty());
  EXPECT_EQ(count("SELECT count(*) FROM mariadb_db_grants"), 0);
}

TEST_F(DbGrants, PrivilegeListsAreCheckedBeforeAnythingIsWritten) {
  const Tenant t = tenant();
  const std::string db = add_db(t.account, "shop");
  const std::string user = add_db_user(t.account, "app", {"localhost"});
  // The match is case-sensitive: "select" is refused although payloads use that spelling. In the
  // last list SELECT passes and the detail names the first word refused, GRANT OPTION, not BOGUS
  // after it.
  const struct {
    std::string privileges;
    std::string detail;
  } cases[] = {
      {"[]", "input validation: privileges: privilege list is empty"},
      {R"(["select"])", "input validation: privileges: unknown/forbidden privilege: select"},
      {R"(["SELECT","GRANT OPTION","BOGUS"])", "input validation: privileges: unknown/forbidden privilege: GRANT OPTION"},
  };
  for (const auto& c : cases) {
    const Reply r = send(t.as, Method::put, "/db-grants", grant_body(user, db, c.privileges));
    EXPECT_EQ(r.status, 422) << r.body;
    EXPECT_EQ(problem_detail(r), c.detail);
  }
  EXPECT_EQ(jobs(), 0);
  EXPECT_EQ(audit_rows("db.grant.set"), 0);
}

// ---- DELETE /db-grants ----

TEST_F(DbGrants, RevokingGoesToEveryHostThenDeletesTheRow) {
  for (const bool remote : {false, true}) {
    SCOPED_TRACE(remote ? "second host" : "local host");
    const Tenant t = tenant(remote);
    // The first round's database and user are still there in the second, so the names differ:
    // shopl and appl, then shopr and appr.
    const std::string suffix = remote ? "r" : "l";
    const std::string db = add_db(t.account, "shop" + suffix);
    const std::string user = add_db_user(t.account, "app" + suffix, {"localhost", "203.0.113.7"});
    grant_row(t.account, db, user, "{SELECT}");
    auto& helper = remote ? *remote_helper : *local_helper;
    // Without this the verbs compared below could include calls from before the request. Two host
    // rows must then give exactly two revokes.
    helper.clear_received();
    const std::string body = fmt::format(R"({{"user_id":"{}","db_id":"{}"}})", user, db);
    const Reply r = send(t.as, Method::delete_, "/db-grants", body);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, R"({"ok":true})");
    EXPECT_EQ(joined(verbs(helper)), "mariadb_revoke mariadb_revoke");
    EXPECT_EQ(count("SELECT count(*) FROM mariadb_db_grants WHERE db_id = '" + db + "'"), 0);
    EXPECT_EQ(count("SELECT count(*) FROM audit_log WHERE action = 'db.grant.revoked' AND target_id = '" + db + "'"), 1);
  }
}

TEST_F(DbGrants, RevokingWaitsForAPendingGrantChangeAndStopsAtAFailingHost) {
  const Tenant t = tenant();
  const std::string db = add_db(t.account, "shop");
  const std::string user = add_db_user(t.account, "app", {"localhost", "203.0.113.7", "203.0.113.8"});
  grant_row(t.account, db, user, "{SELECT}");
  const std::string body = fmt::format(R"({{"user_id":"{}","db_id":"{}"}})", user, db);

  // A change still to run would grant again after the revoke.
  const Reply put = send(t.as, Method::put, "/db-grants", grant_body(user, db, R"(["INSERT"])"));
  ASSERT_EQ(put.status, 202) << put.body;
  const Reply busy = send(t.as, Method::delete_, "/db-grants", body);
  EXPECT_EQ(busy.status, 409) << busy.body;
  EXPECT_EQ(problem_detail(busy), "conflict: a grant change for this user and database is in progress");
  EXPECT_TRUE(local_helper->received().empty());
  // Ends the job by hand, as no worker does it here: a succeeded job no longer holds the revoke
  // back, so the next DELETE gets as far as the helper.
  exec("UPDATE jobs SET status = 'succeeded' WHERE id = '" + job_of(put) + "'");

  // Scripted faults are used up in order, one a call. The delay of 0 ms lets the first host's
  // revoke succeed, so that the error meets the second.
  local_helper->script(hc::Verb::MariadbRevoke, dev_helper::Fault::delayed(std::chrono::milliseconds(0)));
  local_helper->script(hc::Verb::MariadbRevoke, dev_helper::Fault::error(-32000, "revoke refused"));
  const Reply failed = send(t.as, Method::delete_, "/db-grants", body);
  EXPECT_EQ(failed.status, 500) << failed.body;
  EXPECT_TRUE(problem_detail(failed).starts_with("internal: helper revoke: ")) << failed.body;
  // Two calls for three hosts: the third is not asked after the second refused. The grant row
  // stays, since the privilege may still stand on those two.
  EXPECT_EQ(joined(verbs(*local_helper)), "mariadb_revoke mariadb_revoke");
  EXPECT_EQ(count("SELECT count(*) FROM mariadb_db_grants"), 1);
  EXPECT_EQ(audit_rows("db.grant.revoked"), 0);
}

// A grant change asked for while the revocations run is decided on with the row's delete, in
// one transaction with the pair locked: the DELETE is refused and the row stays for the change.
// The change lands while the DELETE waits for the pair's lock, held here.
TEST_F(DbGrants, AGrantChangeAskedDuringTheRevocationsKeepsTheRow) {
  const Tenant t = tenant();
  const std::string db = add_db(t.account, "shop");
  const std::string user = add_db_user(t.account, "app", {"localhost"});
  grant_row(t.account, db, user, "{SELECT}");
  // A pending job of this kind with the pair's two ids in its payload is all the route needs to
  // see a change in progress; the other payload fields are left out.
  const std::string landed = fmt::format(
      "INSERT INTO jobs (id, correlation_id, kind, payload, status) VALUES ('{}', '{}', 'db_grant_apply', "
      "'{{\"db_id\": \"{}\", \"user_id\": \"{}\"}}', 'pending')",
      text(random_id()), text(random_id()), db, user);
  // The key text must be the one the route hashes, database before user, or the DELETE would not
  // wait here. An xact lock is held until its transaction ends.
  hv::test::LockHolder pair(
      conninfo, fmt::format("SELECT pg_advisory_xact_lock(hashtextextended('db_grant:' || '{}' || ':' || '{}', 0))", db, user),
      1, landed);
  // The lock must be held before the DELETE is sent; otherwise the route could take it first and
  // delete the row before the job lands.
  ASSERT_EQ(pair.wait_locked(), "");
  const Reply refused = send(t.as, Method::delete_, "/db-grants", fmt::format(R"({{"user_id":"{}","db_id":"{}"}})", user, db));
  ASSERT_EQ(pair.finish(), "");
  EXPECT_EQ(refused.status, 409) << refused.body;
  EXPECT_EQ(problem_detail(refused), "conflict: a grant change for this user and database is in progress");
  EXPECT_EQ(count("SELECT count(*) FROM mariadb_db_grants WHERE db_id = '" + db + "'"), 1);
  EXPECT_EQ(audit_rows("db.grant.revoked"), 0);
}

// ---- POST /db-users/{id}/hosts ----

TEST_F(DbGrants, AHostIsQueuedInItsCanonicalFormWithTheUsersGrants) {
  const Tenant t = tenant();
  const std::string shop = add_db(t.account, "shop"), blog = add_db(t.account, "blog");
  const std::string user = add_db_user(t.account, "app", {"localhost"});
  // BOGUS is no known privilege and is dropped from the payload, and "LOCK TABLES" becomes
  // lock_tables. The blog grant holds nothing else, yet its database is still listed, with an
  // empty privilege list.
  grant_row(t.account, shop, user, "{SELECT,BOGUS,\"LOCK TABLES\"}");
  grant_row(t.account, blog, user, "{BOGUS}");

  // Canonical form lowers the letters, folds the zero group into "::" and strips the prefix's
  // leading zero, 064 to 64. The address bits past the prefix stay: it is ::1/64, not the bare
  // network.
  const Reply r = send(t.as, Method::post, "/db-users/" + user + "/hosts", R"({"host":"2001:DB8:0::1/064"})");
  ASSERT_EQ(r.status, 202) << r.body;
  EXPECT_EQ(body_of(r).as_object().at("host").as_string(), "2001:db8::1/64");
  const std::string job = job_of(r);
  const auto p = payload_of(job).as_object();
  EXPECT_EQ(p.at("host").as_string(), "2001:db8::1/64");
  EXPECT_EQ(p.at("db_username").as_string(), "app");
  EXPECT_EQ(p.at("user_id").as_string(), user);
  std::vector<std::string> grants;
  for (const auto& g : p.at("grants").as_array()) grants.push_back(boost::json::serialize(g));
  std::sort(grants.begin(), grants.end());
  EXPECT_EQ(joined(grants), R"({"db_name":"blog","privileges":[]} {"db_name":"shop","privileges":["select","lock_tables"]})");
  expect_audited("db.host.add_requested", job);
  // Listed once the job has run, not before.
  EXPECT_EQ(count("SELECT count(*) FROM mariadb_db_user_hosts WHERE user_id = '" + user + "'"), 1);

  // Another job for the next host.
  const Reply next = send(t.as, Method::post, "/db-users/" + user + "/hosts", R"({"host":"203.0.113.7"})");
  ASSERT_EQ(next.status, 202) << next.body;
  EXPECT_NE(job_of(next), job);
  EXPECT_TRUE(local_helper->received().empty());
}

TEST_F(DbGrants, HostsAreRefusedByTheRuleLocalhostAndTheirOtherSpellings) {
  const Tenant t = tenant();
  const std::string user = add_db_user(t.account, "app", {"localhost", "2001:db8::1"});
  // A trailing blank is not trimmed but refused. The last two cases are one address: the spelling
  // is made canonical before it is compared with the stored rows, so both details name
  // 2001:db8::1.
  const struct {
    std::string host;
    int status;
    std::string detail;
  } cases[] = {
      {"localhost", 422, "input validation: host: localhost is the default host and cannot be added as a remote host"},
      {"203.0.113.7 ", 422, "input validation: host: invalid host: 203.0.113.7 "},
      {"0.0.0.0/0", 422, "input validation: host: unspecified/all-hosts address not allowed: 0.0.0.0/0"},
      {"::ffff:203.0.113.7", 422, "input validation: host: not an IP: ::ffff:203.0.113.7"},
      {"2001:db8::1", 409, "conflict: host 2001:db8::1 already added"},
      {"2001:DB8:0000::0001", 409, "conflict: host 2001:db8::1 already added"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    const Reply r = send(t.as, Method::post, "/db-users/" + user + "/hosts",
                         boost::json::serialize(boost::json::object{{"host", c.host}}));
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(problem_detail(r), c.detail);
  }
  EXPECT_EQ(jobs(), 0);
  EXPECT_EQ(audit_rows("db.host.add_requested"), 0);
}

// ---- DELETE /db-users/{id}/hosts/{host_id} ----

TEST_F(DbGrants, AHostRemovalIsQueuedAndTheRowStaysUntilItsJobRuns) {
  const Tenant t = tenant();
  const std::string user = add_db_user(t.account, "app", {});
  const std::string local = add_host_row(t.account, user, "localhost");
  const std::string remote = add_host_row(t.account, user, "198.51.100.0/24");
  // A second user of the same account: its host row belongs to the tenant, yet under the first
  // user's path it must be 404, so the row is looked up by user as well.
  const std::string sibling = add_db_user(t.account, "other", {"203.0.113.9"});
  const std::string siblings_row =
      value("SELECT id FROM mariadb_db_user_hosts WHERE user_id = '" + sibling + "'");

  const Reply refused = send(t.as, Method::delete_, "/db-users/" + user + "/hosts/" + local);
  EXPECT_EQ(refused.status, 409) << refused.body;
  EXPECT_EQ(problem_detail(refused), "conflict: localhost is the default host and cannot be removed");
  EXPECT_EQ(send(t.as, Method::delete_, "/db-users/" + user + "/hosts/" + siblings_row).status, 404);
  // Checked before the accepted removal below, which queues a job of its own.
  EXPECT_EQ(jobs(), 0);

  const Reply r = send(t.as, Method::delete_, "/db-users/" + user + "/hosts/" + remote);
  ASSERT_EQ(r.status, 202) << r.body;
  const auto p = payload_of(job_of(r)).as_object();
  EXPECT_EQ(p.at("host_row_id").as_string(), remote);
  EXPECT_EQ(p.at("host").as_string(), "198.51.100.0/24");
  EXPECT_EQ(p.at("db_username").as_string(), "app");
  expect_audited("db.host.remove_requested", job_of(r));
  EXPECT_EQ(count("SELECT count(*) FROM mariadb_db_user_hosts WHERE id = '" + remote + "'"), 1);
  EXPECT_TRUE(local_helper->received().empty());
}

// ---- other tenants ----

TEST_F(DbGrants, AnotherTenantsIdsAreNotFoundOnEveryRouteWithNothingSentOrWritten) {
  const Tenant owner = tenant(), intruder = tenant();
  const std::string db = add_db(owner.account, "shop");
  const std::string user = add_db_user(owner.account, "app", {"localhost"});
  const std::string row = add_host_row(owner.account, user, "203.0.113.7");
  grant_row(owner.account, db, user, "{SELECT}");
  const std::string own_db = add_db(intruder.account, "mine");
  const std::string own_user = add_db_user(intruder.account, "me", {"localhost"});

  // Pairs of an own id with a foreign one show that each id is checked for itself. The POST asks
  // for localhost, which an owner would get 422 for: the 404 shows that ownership is decided
  // before the host is looked at.
  const struct {
    Method method;
    std::string path, body;
  } cases[] = {
      {Method::put, "/db-grants", grant_body(user, own_db, R"(["SELECT"])")},
      {Method::put, "/db-grants", grant_body(own_user, db, R"(["SELECT"])")},
      {Method::delete_, "/db-grants", fmt::format(R"({{"user_id":"{}","db_id":"{}"}})", user, db)},
      {Method::delete_, "/db-grants", fmt::format(R"({{"user_id":"{}","db_id":"{}"}})", own_user, db)},
      {Method::post, "/db-users/" + user + "/hosts", R"({"host":"localhost"})"},
      {Method::delete_, "/db-users/" + user + "/hosts/" + row, ""},
      {Method::delete_, "/db-users/" + own_user + "/hosts/" + row, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(http::to_string(c.method)) + " " + c.path + " " + c.body);
    const Reply r = send(intruder.as, c.method, c.path, c.body);
    EXPECT_EQ(r.status, 404) << r.body;
  }
  EXPECT_TRUE(local_helper->received().empty());
  EXPECT_EQ(jobs(), 0);
  EXPECT_EQ(count("SELECT count(*) FROM audit_log WHERE action LIKE 'db.%'"), 0);
  // The one row is the owner's grant from the setup, still there after both DELETE attempts on its
  // database.
  EXPECT_EQ(count("SELECT count(*) FROM mariadb_db_grants"), 1);
}

}  // namespace
}  // namespace usertest
