// Hosting accounts through the admin listener: creation with its host choice and refusals, the
// listing's pages and the detail, every member of a change, suspension, lifting and
// termination with the jobs they queue and the audit rows that name those jobs, and the job
// lookup.
#include "admin_fixture.hpp"

#include "pg/listener.hpp"
#include "support/run_co.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <set>

namespace admintest {
namespace {

using http::Method;

// Fixture for driving the account routes over HTTP and then reading the effect straight from the
// database. Nothing in this class starts workers, as AccountLife does with host.start_workers, so
// a queued job keeps the state its handler gave it until a test changes the row by SQL. Users,
// hosts and accounts are likewise put in place by direct inserts, which lets a test begin from
// states such as terminating.
class AccountsTest : public AdminFixture {
 protected:
  // The administrator's credentials, sent with the requests of these tests unless a test makes a
  // token of its own.
  As root;
  // The package that create_body and hosting_user refer to, so SetUp has to insert it before a
  // test calls either of them.
  uuid package{};

  void SetUp() override {
    AdminFixture::SetUp();
    // Set before serve() so that the name is in place for the first request. The refusal of
    // PANEL.example as an initial domain depends on it.
    state.panel_host = std::make_shared<const std::string>("panel.example");
    serve();
    root = admin();
    package = add_package("standard");
  }

  // Inserts a package by SQL, bypassing the API and its checks, so that no audit row arises that
  // would upset the tests that count them.
  uuid add_package(const std::string& name) {
    const uuid id = random_id();
    // The doubled braces are fmt's escape: the statement receives '{8.3}', a PostgreSQL array with
    // one element.
    exec(fmt::format("INSERT INTO packages (id, name, disk_bytes, inode_count, cpu_shares, memory_max_bytes, max_sites, "
                     "max_dbs, allowed_php_versions, backup_schedule) VALUES ('{}', '{}', 1000, 100, 100, 1000, 1, 0, "
                     "'{{8.3}}', 'daily')",
                     text(id), name));
    return id;
  }
  uuid add_host(const std::string& status) {
    const uuid id = random_id();
    // Argument {0} is used twice, so the hostname is the letter h followed by the row's own id and
    // two hosts never share a name.
    exec(fmt::format("INSERT INTO hosts (id, hostname, address, status) VALUES ('{0}', 'h{0}', '10.0.0.1:7443', '{1}')",
                     text(id), status));
    return id;
  }
  // A hosting user with an account (on `host`, NULL for the panel's own host); the user's id.
  uuid hosting_user(const std::string& status = "active", const std::string& host = "NULL") {
    static int n = 0;
    const uuid user = add_user(fmt::format("owner{}@example.test", ++n), "hosting_user");
    // `host` goes into the statement as raw SQL, so a caller passes either NULL or a UUID that
    // already carries its single quotes. The over-quota action and the overrides are not set here
    // and take the table's defaults.
    exec(fmt::format("INSERT INTO hosting_accounts (id, user_id, package_id, os_username, os_uid, home_dir, status, "
                     "host_id) VALUES (gen_random_uuid(), '{}', '{}', 'hv-o{}', {}, '/home/o{}', '{}', {})",
                     text(user), text(package), n, 20000 + n, n, status, host));
    return user;
  }
  // The routes are addressed by the user's id, while limit and suspension jobs and their audit
  // rows carry the account's id. This lookup leads from one to the other.
  std::string account_of(const uuid& user) {
    return value("SELECT id FROM hosting_accounts WHERE user_id = '" + text(user) + "'");
  }

  // `extra` is placed directly before the closing brace, so it must be empty or begin with a
  // comma, such as ,"host_id":null. Neither argument is escaped for JSON.
  std::string create_body(const std::string& email, const std::string& extra = "") {
    return fmt::format(R"({{"email":"{}","password":"Correct-Horse-9","package_id":"{}"{}}})", email, text(package),
                       extra);
  }
  // The payload of the one job of `kind` with this correlation id, parsed.
  boost::json::value payload_of(const std::string& kind, const std::string& correlation) {
    // The parse result is dereferenced unchecked, so this is for use after a request was accepted.
    // For provisioning the correlation id is the new user's id.
    return *hv::json::parse(
        value("SELECT payload::text FROM jobs WHERE kind = '" + kind + "' AND correlation_id = '" + correlation + "'"));
  }
  // The kinds of the jobs naming the account, oldest first (those of one request by name).
  std::string jobs_of(const std::string& account) {
    // string_agg over no rows is NULL, which coalesce turns into an empty string, so "no jobs"
    // compares as "". Termination jobs do not show up here, because their payload holds only a
    // user_id.
    return value("SELECT coalesce(string_agg(kind, ' ' ORDER BY queued_at, kind), '') FROM jobs WHERE "
                 "payload->>'account_id' = '" + account + "'");
  }
  // Audit rows of the target whose correlation id is not that of a job of the same request.
  std::int64_t audit_rows_without_their_job(const std::string& target) {
    // A row whose correlation id is NULL counts too, since the equality in the subquery is then
    // never true. The target is an account id for limits and suspensions and a user id for
    // terminations.
    return count("SELECT count(*) FROM audit_log a WHERE a.target_id = '" + target +
                 "' AND NOT EXISTS (SELECT 1 FROM jobs j WHERE j.correlation_id = a.correlation_id)");
  }
};

// ---- creation ----

TEST_F(AccountsTest, CreationStoresTheUserAndQueuesItsProvisioningTogether) {
  // Follows the queue's notifications from before the request.
  struct Seen {
    Reply reply;
    std::string notified;
  };
  // The listener and the request share one coroutine, so their order is fixed: subscribe, send,
  // then wait for the notification.
  const Seen seen = run([&]() -> asio::awaitable<Seen> {
    pg::Listener listener(*state.db, {"jobs_inserted"});
    Seen out;
    // PostgreSQL delivers a notification only to sessions already listening when it is sent.
    // Posting before the Subscribed event could miss the one for this job, and the loop below
    // would then wait for nothing.
    while (!std::holds_alternative<pg::Listener::Subscribed>(co_await listener.next())) {
    }
    out.reply = co_await hv::test::web::send(
        admin_port(), request(root, Method::post, "/accounts", create_body("New@Example.test", R"(,"initial_domain":"Shop.Example","host_id":null)")));
    // Events of other kinds are skipped; the first notification ends the wait, and its payload is
    // compared with the job id of the answer below.
    for (;;) {
      auto event = co_await listener.next();
      if (auto* n = std::get_if<pg::Notification>(&event)) {
        out.notified = n->payload;
        break;
      }
    }
    co_return out;
  }());
  const Reply& r = seen.reply;
  ASSERT_EQ(r.status, 202) << r.body;
  const auto answer = body_of(r).as_object();
  // The exact size guards against additional members slipping into the answer.
  ASSERT_EQ(answer.size(), 2u) << r.body;
  const std::string user(answer.at("user_id").as_string()), job(answer.at("job_id").as_string());
  EXPECT_EQ(seen.notified, job);

  // The e-mail as given; the user cannot sign in, has no role and must change its password.
  EXPECT_EQ(value("SELECT email || ' ' || status || ' ' || must_change_password || ' ' || must_enroll_2fa FROM users "
                  "WHERE id = '" + user + "'"),
            "New@Example.test provisioning_failed true true");
  // Matches only the start of the stored string, which names the Argon2id scheme; the salt makes
  // the rest differ from run to run. The cast to text gives "true" rather than PostgreSQL's short
  // "t".
  EXPECT_EQ(value("SELECT (password_hash LIKE '$argon2id$%')::text FROM users WHERE id = '" + user + "'"), "true");
  EXPECT_EQ(count("SELECT count(*) FROM user_roles WHERE user_id = '" + user + "'"), 0);

  // The correlation id equals the user's id, which is what lets payload_of find this job by user.
  EXPECT_EQ(value("SELECT kind || ' ' || correlation_id || ' ' || status FROM jobs WHERE id = '" + job + "'"),
            "provision_account " + user + " pending");
  // The domain is lower-cased on its way into the payload (Shop.Example becomes shop.example),
  // whereas the e-mail keeps its capitals. Boost.JSON compares objects without regard to member
  // order, so the order of these assignments does not matter.
  boost::json::object expected;
  expected["user_id"] = user;
  expected["package_id"] = text(package);
  expected["initial_domain"] = "shop.example";
  expected["host_id"] = nullptr;
  EXPECT_EQ(payload_of("provision_account", user), boost::json::value(expected));

  // Compares the details as the database prints them, so spacing and member order count here,
  // unlike in the payload comparison above.
  EXPECT_EQ(value("SELECT action || ' ' || target_kind || ' ' || correlation_id || ' ' || details::text FROM audit_log "
                  "WHERE target_id = '" + user + "'"),
            "account.create_requested user " + user + R"( {"email": "New@Example.test", "package_id": ")" +
                text(package) + R"("})");

  // The job lookup reads it back.
  const Reply read = send(root, Method::get, "/jobs/" + job);
  ASSERT_EQ(read.status, 200) << read.body;
  EXPECT_EQ(body_of(read).at("kind"), "provision_account");
  EXPECT_EQ(body_of(read).at("payload"), boost::json::value(expected));
}

TEST_F(AccountsTest, CreationRefusalsWriteNothing) {
  // The address that the last case tries to register again. Together with the administrator it
  // makes the two users counted at the end.
  add_user("taken@example.test", "hosting_user");
  // Exactly twelve characters, so it gets past the length rule that stops Short-1 and has to be
  // refused on other grounds. Only the start of that message is compared.
  const std::string weak = R"({"email":"weak@example.test","password":"abcdefghijkl","package_id":")" + text(package) + R"("})";
  struct Case {
    std::string body;
    int status;
    std::string detail;  // the problem's detail; a prefix when it ends in "*"
  };
  // Apart from the fault under test each body is meant to be valid, so the detail shows which
  // check refused it. The unknown package is made by overwriting the 36 characters of the
  // package's UUID; the two create_body calls give the same text, so a position found in one fits
  // the other. PANEL.example shows that the comparison with the panel's host ignores case.
  const std::vector<Case> cases = {
      {create_body(""), 422, "input validation: email: must not be empty"},
      {create_body("nobody"), 422, "input validation: email: must contain @"},
      {R"({"email":"a@b","password":"Short-1","package_id":")" + text(package) + R"("})", 422,
       "input validation: password: must be at least 12 characters"},
      {weak, 422, "input validation: password: *"},
      {create_body("a@example.test").replace(create_body("a@example.test").find(text(package)), 36, text(random_id())),
       422, "input validation: package_id: package not found"},
      {create_body("a@example.test", R"(,"initial_domain":"")"), 422, "input validation: initial_domain: must not be empty"},
      {create_body("a@example.test", R"(,"initial_domain":"shop..example")"), 422,
       "input validation: initial_domain: must be a plausible hostname (alnum, dot, dash; no leading/trailing dash, no "
       "'..')"},
      {create_body("a@example.test", R"(,"initial_domain":"x;y.example")"), 422,
       "input validation: initial_domain: *"},
      {create_body("a@example.test", R"(,"initial_domain":"PANEL.example")"), 409,
       "conflict: domain panel.example already attached"},
      {create_body("taken@example.test"), 422, "input validation: email: email already registered"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const Reply r = send(root, Method::post, "/accounts", c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.detail.ends_with("*"))
      EXPECT_TRUE(problem_detail(r).starts_with(c.detail.substr(0, c.detail.size() - 1))) << problem_detail(r);
    else
      EXPECT_EQ(problem_detail(r), c.detail);
  }
  EXPECT_EQ(count("SELECT count(*) FROM users"), 2);
  EXPECT_EQ(count("SELECT count(*) FROM jobs"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM audit_log"), 0);
}

TEST_F(AccountsTest, TheHostIsTheGivenOneOrTheLeastLoadedReachableOne) {
  // An id that is never inserted as a host. It is used twice: ignored while the hosts table is
  // empty, and refused in case h5 once hosts exist.
  const std::string pending_host = text(random_id());
  // No host registered: the panel's own host, whatever the body names.
  const Reply none =
      send(root, Method::post, "/accounts", create_body("h0@example.test", R"(,"host_id":")" + pending_host + "\""));
  ASSERT_EQ(none.status, 202) << none.body;
  // The null shows that the named id was dropped rather than passed on to the worker.
  EXPECT_TRUE(payload_of("provision_account", std::string(body_of(none).at("user_id").as_string())).at("host_id").is_null());

  // Two reachable hosts carrying 3 accounts (one terminated) and 1; others not reachable.
  const uuid busy = add_host("reachable"), light = add_host("reachable"), away = add_host("unreachable"),
             retiring = add_host("retiring"), fresh = add_host("pending");
  // The busy host leads by three accounts to one, or by two to one if the terminated account is
  // left out, so the light one is the choice under either way of counting.
  for (const char* status : {"active", "suspended", "terminated"}) hosting_user(status, "'" + text(busy) + "'");
  hosting_user("active", "'" + text(light) + "'");

  struct Case {
    std::string email, extra;
    std::string host;  // the payload's host_id; empty: refused with `detail`
    int status;
    std::string detail;
  };
  // Only h1 leaves the choice to the daemon. A host named in the body need not be reachable:
  // pending and unreachable ones are taken as given, and of the registered ones here only the
  // retiring host is refused, with the same message as an unknown id.
  const std::vector<Case> cases = {
      {"h1@example.test", "", text(light), 202, ""},
      {"h2@example.test", R"(,"host_id":")" + text(fresh) + "\"", text(fresh), 202, ""},
      {"h3@example.test", R"(,"host_id":")" + text(away) + "\"", text(away), 202, ""},
      {"h4@example.test", R"(,"host_id":")" + text(retiring) + "\"", "", 422,
       "input validation: host_id: host not found or retiring"},
      {"h5@example.test", R"(,"host_id":")" + pending_host + "\"", "", 422,
       "input validation: host_id: host not found or retiring"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.email);
    const Reply r = send(root, Method::post, "/accounts", create_body(c.email, c.extra));
    ASSERT_EQ(r.status, c.status) << r.body;
    // A refused case has no user_id in its answer and no job to look up, so it ends after the
    // comparison of the detail.
    if (c.host.empty()) {
      EXPECT_EQ(problem_detail(r), c.detail);
      continue;
    }
    EXPECT_EQ(payload_of("provision_account", std::string(body_of(r).at("user_id").as_string())).at("host_id"), boost::json::value(c.host));
  }

  // No reachable host left and none named: refused, nothing written.
  exec("UPDATE hosts SET status = 'unreachable' WHERE status = 'reachable'");
  // The accepted cases above have already written users and audit rows, so the refusal is measured
  // against the counts just before it and not against zero.
  const auto users = count("SELECT count(*) FROM users"), audits = count("SELECT count(*) FROM audit_log");
  const Reply refused = send(root, Method::post, "/accounts", create_body("h6@example.test"));
  // Unreachable hosts still count as registered: the daemon does not fall back to the panel's own
  // host as it did while the table was empty.
  EXPECT_EQ(refused.status, 409) << refused.body;
  EXPECT_EQ(problem_detail(refused), "conflict: no reachable hosts; admin must specify host_id or wait for one to come back");
  EXPECT_EQ(count("SELECT count(*) FROM users"), users);
  EXPECT_EQ(count("SELECT count(*) FROM audit_log"), audits);
}

// ---- listing and detail ----

TEST_F(AccountsTest, ListPagesNewestFirstWithAKeysetCursor) {
  // 501 more users in pairs created at the same instant (the id orders a pair), the newest
  // with an account.
  exec("INSERT INTO users (id, email, password_hash, created_at) SELECT gen_random_uuid(), 'u' || g || "
       "'@example.test', 'x', now() + (g / 2) * interval '1 second' FROM generate_series(1, 501) g");
  // The integer division g / 2 gives 0 for g = 1, then 1 for 2 and 3, up to 250 for 500 and 501:
  // one single user and 250 pairs. The owner is moved an hour ahead, well past those 250 seconds,
  // so it leads the list.
  const uuid owner = hosting_user("suspended");
  exec("UPDATE users SET created_at = now() + interval '1 hour' WHERE id = '" + text(owner) + "'");

  std::vector<boost::json::value> items;
  std::string target = "/accounts";
  int pages = 0;
  // Follows next_cursor until it is null, collecting the items in the order they were answered.
  for (;;) {
    const Reply r = send(root, Method::get, target);
    ASSERT_EQ(r.status, 200) << r.body;
    const auto page = body_of(r);
    for (const auto& item : page.at("items").as_array()) items.push_back(item);
    ++pages;
    if (page.at("next_cursor").is_null()) break;
    // A cursor may come only with a full page. The first page holds the owner, the 249 newest
    // pairs (498 users) and one user of the oldest pair, 500 in all. The cut thus falls between
    // two users with the same created_at, and a cursor that kept only the time would skip or
    // repeat one. The second page has the three that remain.
    ASSERT_EQ(page.at("items").as_array().size(), 500u);
    target = "/accounts?cursor=" + std::string(page.at("next_cursor").as_string());
  }
  EXPECT_EQ(pages, 2);
  ASSERT_EQ(items.size(), 503u);  // the administrator, the owner and 501 more
  std::set<std::string> ids;
  for (const auto& item : items) ids.insert(std::string(item.at("user_id").as_string()));
  // Together with the item count this proves that no user was repeated across the pages and none
  // was lost.
  EXPECT_EQ(ids.size(), 503u);

  // The e-mail is copied from the answer, because hosting_user chooses its number, so that member
  // is not really tested here. The whole-object comparison does fix the set of members at five.
  boost::json::object first;
  first["user_id"] = text(owner);
  first["email"] = items.front().at("email");
  first["user_status"] = "active";
  first["account_id"] = account_of(owner);
  first["account_status"] = "suspended";
  EXPECT_EQ(items.front(), boost::json::value(first));
  EXPECT_EQ(items.back().at("email"), "root@example.test");
  EXPECT_TRUE(items.back().at("account_id").is_null());
  EXPECT_TRUE(items.back().at("account_status").is_null());

  // A cursor that cannot be read is a client error, not a silent return to the first page.
  EXPECT_EQ(send(root, Method::get, "/accounts?cursor=nope").status, 400);
}

TEST_F(AccountsTest, DetailShowsTheAccountOrNullMembers) {
  const uuid owner = hosting_user("suspended");
  // The two times cover both forms of the fraction: a whole second is answered without one, and
  // .120000 is shortened to .12.
  exec("UPDATE hosting_accounts SET suspended_at = '2024-05-01T12:00:00Z', suspended_until = "
       "'2024-05-02T00:00:00.120000Z', suspend_reason = 'unpaid', disk_bytes_override = 5000 WHERE user_id = '" +
       text(owner) + "'");
  const Reply r = send(root, Method::get, "/accounts/" + text(owner));
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string email = value("SELECT email FROM users WHERE id = '" + text(owner) + "'");
  // The body is compared as text, so the alphabetical order of the members and the printing of
  // numbers and times are part of what is checked.
  EXPECT_EQ(r.body, R"({"account_id":")" + account_of(owner) +
                        R"(","account_status":"suspended","disk_bytes_override":5000,"email":")" + email + R"(",)"
                        R"("inode_count_override":null,"over_quota_action":"webhook_only","suspend_reason":"unpaid",)"
                        R"("suspended_at":"2024-05-01T12:00:00Z","suspended_until":"2024-05-02T00:00:00.12Z",)"
                        R"("user_id":")" + text(owner) + R"(","user_status":"active"})");

  // A user without an account (the administrator) has every account member null.
  const auto bare = body_of(send(root, Method::get, "/accounts/" + text(admin_id)));
  // Three members about the user (user_id, email, user_status) and the eight account members
  // listed below.
  EXPECT_EQ(bare.as_object().size(), 11u);
  for (const char* member : {"account_id", "account_status", "over_quota_action", "suspended_until", "suspend_reason",
                             "suspended_at", "disk_bytes_override", "inode_count_override"})
    EXPECT_TRUE(bare.at(member).is_null()) << member;

  // The account's own id is not accepted in the path, only the user's.
  EXPECT_EQ(send(root, Method::get, "/accounts/" + account_of(owner)).status, 404);
  EXPECT_EQ(send(root, Method::get, "/accounts/" + text(random_id())).status, 404);
}

// ---- changes ----

TEST_F(AccountsTest, EachMemberOfAChange) {
  const uuid other = add_package("other");
  const std::string unknown = text(random_id());
  // The limit is 10 * 1024^4 = 10995116277760. The cases take that value, one more, zero and -1,
  // so both ends of the range are tested.
  const std::string disk = "input validation: disk_bytes_override: must be > 0 and <= 10995116277760 bytes (10 TiB)";
  const std::string inodes = "input validation: inode_count_override: must be > 0 and <= 100000000";
  struct Case {
    std::string body;
    int status;
    std::string detail;
    // The account's package ("=" unchanged, "other"), over-quota action, overrides and status
    // afterwards, and the jobs queued for it.
    std::string columns;
    std::string jobs;
  };
  // The expected columns when nothing is changed: the fixture's package, the default over-quota
  // action, the overrides 7 and 9 set in the loop, and the status from hosting_user.
  const std::string base = "= webhook_only 7 9 active";
  // Null means "leave alone" for package, status and over-quota action but "clear" for the two
  // overrides, shown here as "-". Clearing both queues a single limits job. An unknown package
  // sent with a disk override of 0 gets the disk message, so the ranges are judged before the
  // package is looked up. The over-quota action alone queues no job. The last case changes the
  // package and the status and so queues two.
  const std::vector<Case> cases = {
      {"{}", 204, "", base, ""},
      {R"({"package_id":null,"status":null,"over_quota_action":null})", 204, "", base, ""},
      {R"({"disk_bytes_override":10995116277760})", 204, "", "= webhook_only 10995116277760 9 active",
       "account_apply_limits"},
      {R"({"disk_bytes_override":10995116277761})", 422, disk, base, ""},
      {R"({"disk_bytes_override":0})", 422, disk, base, ""},
      {R"({"disk_bytes_override":-1})", 422, disk, base, ""},
      {R"({"inode_count_override":100000000})", 204, "", "= webhook_only 7 100000000 active", "account_apply_limits"},
      {R"({"inode_count_override":100000001})", 422, inodes, base, ""},
      {R"({"inode_count_override":0})", 422, inodes, base, ""},
      {R"({"disk_bytes_override":null,"inode_count_override":null})", 204, "", "= webhook_only - - active",
       "account_apply_limits"},
      {R"({"package_id":")" + text(other) + R"("})", 204, "", "other webhook_only 7 9 active", "account_apply_limits"},
      {R"({"package_id":")" + unknown + R"("})", 422, "input validation: package_id: package not found", base, ""},
      {R"({"package_id":")" + unknown + R"(","disk_bytes_override":0})", 422, disk, base, ""},
      {R"({"over_quota_action":"soft_suspend"})", 204, "", "= soft_suspend 7 9 active", ""},
      {R"({"over_quota_action":"Soft_suspend"})", 422,
       "input validation: over_quota_action: must be 'webhook_only' or 'soft_suspend'", base, ""},
      {R"({"status":"Active"})", 422, "input validation: status: must be 'active' or 'suspended'", base, ""},
      // Every member is judged before anything is written.
      {R"({"package_id":")" + text(other) + R"(","status":"closed"})", 422,
       "input validation: status: must be 'active' or 'suspended'", base, ""},
      // A status goes through the suspension job: the column is left to it.
      {R"({"status":"suspended"})", 204, "", base, "account_suspend"},
      {R"({"status":"active","over_quota_action":"soft_suspend","package_id":")" + text(other) + R"("})", 204, "",
       "other soft_suspend 7 9 active", "account_apply_limits account_suspend"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // A new account for each case keeps jobs and changed columns of one case out of the next.
    const uuid user = hosting_user();
    const std::string account = account_of(user);
    // Starting values that are not null make a cleared override distinguishable from an untouched
    // one, and the old updated_at makes any write to the row visible.
    exec("UPDATE hosting_accounts SET disk_bytes_override = 7, inode_count_override = 9, updated_at = "
         "'2024-01-01T00:00:00Z' WHERE id = '" + account + "'");
    const Reply r = send(root, Method::patch, "/accounts/" + text(user), c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 204) EXPECT_EQ(r.body, "");
    else EXPECT_EQ(problem_detail(r), c.detail);
    // Folds the row into one string in the form of `columns`. The random package ids become "=" or
    // "other", and a null override becomes "-", since concatenation with NULL would make the
    // entire string NULL.
    EXPECT_EQ(value("SELECT CASE WHEN package_id = '" + text(package) + "' THEN '=' WHEN package_id = '" +
                    text(other) + "' THEN 'other' ELSE package_id::text END || ' ' || over_quota_action || ' ' || "
                    "coalesce(disk_bytes_override::text, '-') || ' ' || coalesce(inode_count_override::text, '-') || "
                    "' ' || status FROM hosting_accounts WHERE id = '" + account + "'"),
              c.columns);
    // Refused changes are checked here too: their expected list is empty, so a job queued before
    // the refusal would show.
    EXPECT_EQ(jobs_of(account), c.jobs);
    // Nothing written leaves updated_at alone; every audit row names the job of its request.
    if (c.columns == base)
      EXPECT_EQ(value("SELECT (updated_at = '2024-01-01T00:00:00Z')::text FROM hosting_accounts WHERE id = '" + account + "'"),
                "true");
    EXPECT_EQ(audit_rows_without_their_job(account), 0);
  }
}

TEST_F(AccountsTest, ChangeAuditRowsAndRefusedAccounts) {
  const uuid user = hosting_user();
  const std::string account = account_of(user);
  // The audit details print null both for a member the body left out (package_id) and for one sent
  // as null (disk_bytes_override), so the row alone does not tell the two apart.
  ASSERT_EQ(send(root, Method::patch, "/accounts/" + text(user), R"({"disk_bytes_override":null,"inode_count_override":50})")
                .status,
            204);
  EXPECT_EQ(value("SELECT action || ' ' || target_kind || ' ' || details::text FROM audit_log WHERE target_id = '" +
                  account + "'"),
            R"(account.limits.changed hosting_account {"user_id": ")" + text(user) +
                R"(", "package_id": null, "disk_bytes_override": null, "inode_count_override": 50})");
  ASSERT_EQ(send(root, Method::patch, "/accounts/" + text(user), R"({"status":"suspended"})").status, 204);
  EXPECT_EQ(value("SELECT details::text FROM audit_log WHERE action = 'account.suspend.enqueue'"),
            R"({"reason": null, "user_id": ")" + text(user) + R"("})");
  // A change of status carries no reason, so the payload holds an explicit null. The job is the
  // same kind that the suspend route queues, with `suspend` giving the direction.
  EXPECT_EQ(value("SELECT payload::text FROM jobs WHERE kind = 'account_suspend'"),
            R"({"reason": null, "suspend": true, "account_id": ")" + account + R"("})");
  // A request that only sets the over-quota action appends no audit row.
  ASSERT_EQ(send(root, Method::patch, "/accounts/" + text(user), R"({"over_quota_action":"soft_suspend"})").status, 204);
  // One row for the limits and one for the suspension; the request just made must not have added a
  // third.
  EXPECT_EQ(count("SELECT count(*) FROM audit_log WHERE target_id = '" + account + "'"), 2);

  // An account on its way out is not suspended or lifted; a user without an account has
  // nothing to change.
  for (const char* status : {"terminating", "terminated"}) {
    // The account is inserted directly in the status under test, so no termination has to run
    // first. The status is repeated word for word in the refusal.
    const uuid leaving = hosting_user(status);
    const Reply r = send(root, Method::patch, "/accounts/" + text(leaving), R"({"status":"active"})");
    EXPECT_EQ(r.status, 409) << r.body;
    EXPECT_EQ(problem_detail(r), std::string("conflict: account is ") + status);
    EXPECT_EQ(jobs_of(account_of(leaving)), "");
  }
  // Even an empty change, which gives 204 for a user with an account, is 404 here: the account is
  // looked up before the handler finds that nothing is to be done.
  EXPECT_EQ(send(root, Method::patch, "/accounts/" + text(admin_id), "{}").status, 404);
  EXPECT_EQ(send(root, Method::patch, "/accounts/" + text(random_id()), R"({"status":"suspended"})").status, 404);
}

// A change that fails after its audit row was prepared (here: its job cannot be queued)
// leaves neither the change nor the row.
TEST_F(AccountsTest, AChangeThatFailsLeavesNoAuditRow) {
  const uuid user = hosting_user();
  const std::string account = account_of(user);
  // The exception is raised inside the daemon's own INSERT, which makes PostgreSQL abort the
  // surrounding transaction. The requests thus pass their validation and fail only at the queueing
  // step.
  exec("CREATE FUNCTION refuse_jobs() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN RAISE EXCEPTION 'no jobs today'; "
       "END $$");
  exec("CREATE TRIGGER refuse_jobs BEFORE INSERT ON jobs FOR EACH ROW EXECUTE FUNCTION refuse_jobs()");
  struct Case {
    Method method;
    std::string path, body;
  };
  // Covers the account routes that queue a job. The first PATCH also changes an override and asks
  // for a suspension, so it has a column update to undo as well.
  const std::vector<Case> cases = {
      {Method::post, "/accounts", create_body("late@example.test")},
      {Method::patch, "/accounts/" + text(user), R"({"disk_bytes_override":5000,"status":"suspended"})"},
      {Method::patch, "/accounts/" + text(user), R"({"inode_count_override":50})"},
      {Method::post, "/accounts/" + text(user) + "/suspend", R"({"reason":"abuse"})"},
      {Method::post, "/accounts/" + text(user) + "/unsuspend", "{}"},
      {Method::delete_, "/accounts/" + text(user), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.body);
    const Reply r = send(root, c.method, c.path, c.body);
    EXPECT_GE(r.status, 500) << r.body;
  }
  EXPECT_EQ(count("SELECT count(*) FROM audit_log WHERE action LIKE 'account.%'"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM users WHERE email = 'late@example.test'"), 0);
  // hosting_user leaves the override null, so a surviving 5000 from the first PATCH would show
  // here instead of "none".
  EXPECT_EQ(value("SELECT coalesce(disk_bytes_override::text, 'none') FROM hosting_accounts WHERE id = '" + account + "'"),
            "none");
}

// ---- suspension, lifting, termination ----

TEST_F(AccountsTest, SuspensionAndItsLiftQueueAJobEach) {
  const uuid user = hosting_user();
  const std::string account = account_of(user);
  struct Case {
    std::string path, body;
    // With nullopt the request goes out without a Content-Type.
    std::optional<std::string> content_type;
    std::string payload;  // the job's payload as the database prints it
  };
  // Comes last in the expected payloads because the stored text lists shorter member names first:
  // reason, suspend, account_id.
  const std::string id = R"("account_id": ")" + account + "\"";
  // An empty reason is kept as "" and not turned into null. The abuse request appears twice on
  // purpose: a repeated suspension queues another job, unlike a repeated termination. The lift is
  // accepted with a body that is not JSON and no content type, so its body has no say.
  const std::vector<Case> cases = {
      {"/suspend", "{}", "application/json", R"({"reason": null, "suspend": true, )" + id + "}"},
      {"/suspend", R"({"reason":""})", "application/json", R"({"reason": "", "suspend": true, )" + id + "}"},
      {"/suspend", R"({"reason":"abuse"})", "application/json", R"({"reason": "abuse", "suspend": true, )" + id + "}"},
      {"/suspend", R"({"reason":"abuse"})", "application/json", R"({"reason": "abuse", "suspend": true, )" + id + "}"},
      {"/unsuspend", "not json", std::nullopt, R"({"reason": null, "suspend": false, )" + id + "}"},
  };
  std::set<std::string> job_ids;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.body);
    const Reply r = send(root, Method::post, "/accounts/" + text(user) + c.path, c.body, c.content_type);
    ASSERT_EQ(r.status, 202) << r.body;
    ASSERT_EQ(body_of(r).as_object().size(), 1u);
    const std::string job(body_of(r).at("job_id").as_string());
    job_ids.insert(job);
    EXPECT_EQ(value("SELECT kind || ' ' || payload::text FROM jobs WHERE id = '" + job + "'"),
              "account_suspend " + c.payload);
  }
  // The set would be smaller than the list if the repeated request had been answered with the
  // earlier job.
  EXPECT_EQ(job_ids.size(), cases.size());
  // The pattern matches only the lift, leaving out the four suspensions. The row's target kind is
  // "account", whereas a change of limits is recorded under "hosting_account".
  EXPECT_EQ(value("SELECT string_agg(action || ' ' || target_kind || ' ' || details::text, '|' ORDER BY id) FROM "
                  "audit_log WHERE target_id = '" + account + "' AND action LIKE '%unsuspend%'"),
            R"(account.unsuspend.enqueue account {"user_id": ")" + text(user) + R"("})");
  EXPECT_EQ(audit_rows_without_their_job(account), 0);
  // The handler leaves the account to the job.
  EXPECT_EQ(value("SELECT status FROM hosting_accounts WHERE id = '" + account + "'"), "active");

  // The suspend body is read like any other; no account, nothing queued.
  EXPECT_EQ(send(root, Method::post, "/accounts/" + text(user) + "/suspend", "", std::nullopt).status, 415);
  EXPECT_EQ(send(root, Method::post, "/accounts/" + text(user) + "/suspend", "{").status, 400);
  // The administrator exists but has no account, and the random id belongs to nobody; both get the
  // same 404.
  for (const uuid& nobody_there : {admin_id, random_id()}) {
    EXPECT_EQ(send(root, Method::post, "/accounts/" + text(nobody_there) + "/suspend", "{}").status, 404);
    EXPECT_EQ(send(root, Method::post, "/accounts/" + text(nobody_there) + "/unsuspend").status, 404);
  }
  // Equal to the number of accepted cases, so the refused requests after them added no job.
  EXPECT_EQ(count("SELECT count(*) FROM jobs"), static_cast<std::int64_t>(cases.size()));
}

TEST_F(AccountsTest, TerminationIsAnsweredAgainWhileQueuedAndRetriedAfterAFailure) {
  const uuid user = hosting_user();
  const std::string path = "/accounts/" + text(user);
  // Sends a body on purpose to show that the route does not read it. The returned job id is what
  // the steps below compare.
  auto terminate = [&] {
    const Reply r = send(root, Method::delete_, path, "ignored");
    EXPECT_EQ(r.status, 202) << r.body;
    return std::string(body_of(r).at("job_id").as_string());
  };
  const std::string first = terminate();
  EXPECT_EQ(value("SELECT kind || ' ' || payload::text FROM jobs WHERE id = '" + first + "'"),
            R"(delete_account {"user_id": ")" + text(user) + R"("})");
  // While the first job is pending or running, a further request is answered with its id. Once it
  // has failed, the next request queues a new one, so the four calls leave two jobs.
  EXPECT_EQ(terminate(), first);
  exec("UPDATE jobs SET status = 'running' WHERE id = '" + first + "'");
  EXPECT_EQ(terminate(), first);
  exec("UPDATE jobs SET status = 'failed', error = 'helper down' WHERE id = '" + first + "'");
  const std::string retry = terminate();
  EXPECT_NE(retry, first);
  EXPECT_EQ(count("SELECT count(*) FROM jobs WHERE kind = 'delete_account'"), 2);
  // One audit row per request, each naming the job it was answered with.
  EXPECT_EQ(count("SELECT count(*) FROM audit_log WHERE action = 'account.delete_requested' AND target_kind = 'user' "
                  "AND target_id = '" + text(user) + "'"),
            4);
  EXPECT_EQ(audit_rows_without_their_job(text(user)), 0);

  // A user without an account is accepted (the job reports it); an unknown one is not.
  EXPECT_EQ(send(root, Method::delete_, "/accounts/" + text(admin_id)).status, 202);
  // Taken after the administrator's accepted request, which may have written a row of its own, so
  // that only the 404 is measured.
  const auto audits = count("SELECT count(*) FROM audit_log");
  EXPECT_EQ(send(root, Method::delete_, "/accounts/" + text(random_id())).status, 404);
  EXPECT_EQ(count("SELECT count(*) FROM audit_log"), audits);
}

// Two terminations of one user at the same moment, both past their first look for a live one
// before either has queued its job: one job, and both answers name it.
TEST_F(AccountsTest, TerminationsAtTheSameMomentQueueOneJob) {
  const uuid user = hosting_user();
  const std::string path = "/accounts/" + text(user);
  // EXCLUSIVE mode lets plain reads of jobs through but blocks inserts. Both requests can
  // therefore look, find no live job and then wait at the insert, which is the overlap the test
  // needs; without the lock one might finish before the other looked.
  const auto replies = race(admin_port(), {request(root, Method::delete_, path), request(root, Method::delete_, path)},
                            std::vector<std::string>{"LOCK TABLE jobs IN EXCLUSIVE MODE"});
  ASSERT_EQ(replies.size(), 2u);
  for (const auto& r : replies) EXPECT_EQ(r.status, 202) << r.body;
  // One row alone would not do: the request that lost the race must also answer with the winner's
  // job id, not with an error or an id that was never stored.
  EXPECT_EQ(count("SELECT count(*) FROM jobs WHERE kind = 'delete_account'"), 1);
  EXPECT_EQ(body_of(replies[0]).at("job_id"), body_of(replies[1]).at("job_id"));
}

// ---- scopes ----

TEST_F(AccountsTest, TokensNeedTheAccountScopesAndCannotReadJobs) {
  const uuid user = hosting_user();
  // Both tokens belong to the administrator, so a refusal comes from the token's scopes and not
  // from the user's rights.
  const As reader = token(admin_id, {"accounts.read"});
  const As writer = token(admin_id, {"accounts.write"});
  EXPECT_EQ(send(reader, Method::get, "/accounts").status, 200);
  EXPECT_EQ(send(reader, Method::get, "/accounts/" + text(user)).status, 200);
  const Reply denied = send(reader, Method::post, "/accounts/" + text(user) + "/unsuspend");
  EXPECT_EQ(denied.status, 403);
  EXPECT_EQ(problem_slug(denied), "scope-denied");
  // The body is judged before the scope.
  EXPECT_EQ(send(reader, Method::patch, "/accounts/" + text(user), "{").status, 400);
  EXPECT_EQ(send(writer, Method::post, "/accounts/" + text(user) + "/unsuspend").status, 202);
  // The id is unknown, yet the answer is 403 and not 404: the scope is judged before the job is
  // looked up, so the answer does not tell whether a job exists.
  const Reply jobs = send(writer, Method::get, "/jobs/" + text(random_id()));
  EXPECT_EQ(jobs.status, 403);
  EXPECT_EQ(problem_slug(jobs), "scope-denied");
}

// ---- job lookup ----

TEST_F(AccountsTest, JobLookupOfEachStatus) {
  struct Case {
    // `columns` supplies result, error, started_at, finished_at and heartbeat_at, in the order of
    // the INSERT below, and must hold exactly five SQL values.
    std::string status, columns, expected;  // columns: the rest of the row as SQL values
  };
  const std::string id = text(random_id()), cid = text(random_id());
  const std::string common = R"("correlation_id":")" + cid + R"(",)";
  // The expected bodies are exact text with members in alphabetical order at each level, so a
  // stored {"steps": [], "completed": true} comes back with completed first. Unset columns are
  // answered as null rather than left out. Fractions lose their trailing zeros but keep up to six
  // digits: .120000 becomes .12 and .123456 stays whole.
  const std::vector<Case> cases = {
      {"pending", "NULL, NULL, NULL, NULL, NULL",
       R"({)" + common + R"("error":null,"finished_at":null,"heartbeat_at":null,"id":")" + id +
           R"(","kind":"provision_account","payload":{"user_id":"u"},"queued_at":"2024-05-01T12:00:00Z","result":null,)"
           R"("scheduled_for":"2024-05-01T12:00:00.12Z","started_at":null,"status":"pending"})"},
      {"running", R"('{"steps": [{"kind": "a"}]}', NULL, '2024-05-01T12:00:01.5Z', NULL, '2024-05-01T12:00:02.123456Z')",
       R"({)" + common + R"("error":null,"finished_at":null,"heartbeat_at":"2024-05-01T12:00:02.123456Z","id":")" + id +
           R"(","kind":"provision_account","payload":{"user_id":"u"},"queued_at":"2024-05-01T12:00:00Z",)"
           R"("result":{"steps":[{"kind":"a"}]},"scheduled_for":"2024-05-01T12:00:00.12Z",)"
           R"("started_at":"2024-05-01T12:00:01.5Z","status":"running"})"},
      {"succeeded", R"('{"steps": [], "completed": true}', NULL, '2024-05-01T12:00:01Z', '2024-05-01T12:00:03Z', NULL)",
       R"({)" + common + R"("error":null,"finished_at":"2024-05-01T12:00:03Z","heartbeat_at":null,"id":")" + id +
           R"(","kind":"provision_account","payload":{"user_id":"u"},"queued_at":"2024-05-01T12:00:00Z",)"
           R"("result":{"completed":true,"steps":[]},"scheduled_for":"2024-05-01T12:00:00.12Z",)"
           R"("started_at":"2024-05-01T12:00:01Z","status":"succeeded"})"},
      {"failed",
       R"('{"steps": [], "rollback": {"rollback_failures": ["rollback X: no"]}}', 'helper: down', '2024-05-01T12:00:01Z', '2024-05-01T12:00:03Z', NULL)",
       R"({)" + common + R"("error":"helper: down","finished_at":"2024-05-01T12:00:03Z","heartbeat_at":null,"id":")" +
           id +
           R"(","kind":"provision_account","payload":{"user_id":"u"},"queued_at":"2024-05-01T12:00:00Z",)"
           R"("result":{"rollback":{"rollback_failures":["rollback X: no"]},"steps":[]},)"
           R"("scheduled_for":"2024-05-01T12:00:00.12Z","started_at":"2024-05-01T12:00:01Z","status":"failed"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // The cases share one id, so the row of the previous case has to go before the next insert.
    exec("DELETE FROM jobs");
    exec("INSERT INTO jobs (id, correlation_id, kind, payload, status, queued_at, scheduled_for, result, error, "
         "started_at, finished_at, heartbeat_at) VALUES ('" + id + "', '" + cid +
         R"(', 'provision_account', '{"user_id": "u"}', ')" + c.status +
         "', '2024-05-01T12:00:00Z', '2024-05-01T12:00:00.120000Z', " + c.columns + ")");
    const Reply r = send(root, Method::get, "/jobs/" + id);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, c.expected);
  }
  // A kind the daemon does not know is shown as stored.
  exec("UPDATE jobs SET kind = 'retired_kind'");
  // The lookup must not depend on a list of known kinds, or old rows would become unreadable once
  // a kind is dropped.
  EXPECT_EQ(body_of(send(root, Method::get, "/jobs/" + id)).at("kind"), "retired_kind");
  EXPECT_EQ(send(root, Method::get, "/jobs/" + text(random_id())).status, 404);
  // An id that is not a UUID is refused as a bad URL with 400, while a well-formed but unknown one
  // is 404. Only the start of the message is compared.
  const Reply malformed = send(root, Method::get, "/jobs/not-a-uuid");
  EXPECT_EQ(malformed.status, 400);
  EXPECT_TRUE(malformed.body.starts_with("Invalid URL: ")) << malformed.body;
}

}  // namespace
}  // namespace admintest
