// Packages: their rules, the object they are answered as, and what a change of the quota
// queues for the accounts that take it from the package.
#include "admin_fixture.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

namespace admintest {
namespace {

using http::Method;

// Fixture for the package tests. It builds a valid creation body, makes packages through the API,
// inserts accounts straight into the database and reads back the queued jobs. Each test then
// changes one thing at a time and compares exact statuses, problem texts and rows.
class PackagesTest : public AdminFixture {
 protected:
  As root;
  // Overriding SetUp replaces the base version, so the base has to be called explicitly, and
  // before admin() is used. GoogleTest builds a new fixture object for each test, so root is
  // obtained anew every time.
  void SetUp() override {
    AdminFixture::SetUp();
    root = admin();
  }

  // A creation body with `member` replaced by the raw JSON `value` (or left out when empty).
  static std::string body_with(const std::string& member = "", const std::string& value = "") {
    // Raw JSON fragments, so strings carry their own quotes. The order matters: name comes first,
    // which lets a test overwrite "basic" by its position in the text, and disk_bytes holds the
    // first "1000".
    const std::vector<std::pair<std::string, std::string>> base = {
        {"name", R"("basic")"},         {"disk_bytes", "1000"},      {"inode_count", "100"},
        {"cpu_shares", "100"},          {"memory_max_bytes", "1000"}, {"max_sites", "1"},
        {"max_dbs", "0"},               {"allowed_php_versions", R"(["8.3"])"},
        {"backup_schedule", R"("daily")"}};
    std::string out = "{";
    for (const auto& [k, v] : base) {
      const std::string& shown = k == member ? value : v;
      if (shown.empty()) continue;
      // A length above 1 means a member already follows the brace. Counting written members this
      // way keeps the commas right even when the first one is left out.
      if (out.size() > 1) out += ",";
      out += "\"" + k + "\":" + shown;
    }
    return out + "}";
  }

  // Creates a package through the API with the default members, so disk_bytes is 1000, inode_count
  // 100 and max_sites 1. The name is pasted between quotes without escaping. The status check is
  // an EXPECT because GoogleTest's ASSERT macros cannot be used in a function that returns a
  // value.
  uuid create(const std::string& name) {
    const Reply r = send(root, Method::post, "/packages", body_with("name", "\"" + name + "\""));
    EXPECT_EQ(r.status, 201) << r.body;
    return *halvenord::ids::parse_uuid(body_of(r).at("id").as_string());
  }

  // A hosting account of a new user on the package.
  uuid account_on(const uuid& package, const std::string& status = "active", const std::string& disk_override = "NULL",
                  const std::string& inode_override = "NULL") {
    static int n = 0;
    const uuid user = add_user(fmt::format("owner{}@example.test", ++n), "");
    const uuid id = random_id();
    // Written by SQL, which lets a test pick any status directly. The two overrides are inserted
    // unquoted: "NULL" becomes an SQL null, meaning the package's quota applies, and "5000"
    // becomes a number.
    exec(fmt::format("INSERT INTO hosting_accounts (id, user_id, package_id, os_username, os_uid, home_dir, status, "
                     "disk_bytes_override, inode_count_override) VALUES ('{}', '{}', '{}', 'hv-o{}', {}, '/home/o{}', "
                     "'{}', {}, {})",
                     text(id), text(user), text(package), n, 20000 + n, n, status, disk_override, inode_override));
    return id;
  }

  // The accounts named by pending account_apply_limits jobs, sorted.
  std::string limit_jobs() {
    // string_agg gives NULL over no rows, so coalesce turns an empty queue into "". Repeated jobs
    // for one account would show up as a repeated id. The status column is not filtered here; the
    // quota test checks it with a separate count.
    return value("SELECT coalesce(string_agg(payload->>'account_id', ',' ORDER BY payload->>'account_id'), '') "
                 "FROM jobs WHERE kind = 'account_apply_limits'");
  }
};

TEST_F(PackagesTest, CreationRulesAnswerTheFirstFailingMember) {
  struct Case {
    std::string member, value;
    std::string field, message;  // empty: accepted
  };
  const std::string name_128(128, 'n'), name_129(129, 'n');
  // Shows that the limit of 128 is measured in bytes: 43 characters would be far below it, but 43
  // × 3 = 129 bytes is one too many.
  std::string wide;  // 43 characters of three bytes: 129 bytes
  for (int i = 0; i < 43; ++i) wide += "\xe2\x82\xac";
  const std::vector<Case> cases = {
      {"name", R"("")", "name", "must be 1–128 characters"},
      {"name", "\"" + name_128 + "\"", "", ""},
      {"name", "\"" + name_129 + "\"", "name", "must be 1–128 characters"},
      {"name", "\"" + wide + "\"", "name", "must be 1–128 characters"},
      {"disk_bytes", "0", "disk_bytes", "must be > 0"},
      {"inode_count", "-1", "inode_count", "must be > 0"},
      {"cpu_shares", "0", "cpu_shares", "must be > 0"},
      {"memory_max_bytes", "0", "memory_max_bytes", "must be > 0"},
      {"max_sites", "0", "max_sites", "must be > 0"},
      {"max_dbs", "-1", "max_dbs", "must be ≥ 0"},
      {"allowed_php_versions", "[]", "allowed_php_versions", "must list at least one PHP version"},
      {"allowed_php_versions", R"(["8.3","9.9"])", "allowed_php_versions",
       "unsupported version 9.9; supported: 7.4, 8.0, 8.1, 8.2, 8.3"},
      {"allowed_php_versions", R"(["8.3","../x"])", "allowed_php_versions",
       "unsupported version ../x; supported: 7.4, 8.0, 8.1, 8.2, 8.3"},
      {"allowed_php_versions", R"(["8.2","8.3","8.2"])", "allowed_php_versions", "version 8.2 is listed twice"},
      {"backup_schedule", R"("Daily")", "backup_schedule", "must be one of: daily, twice_daily, weekly"},
      {"backup_schedule", R"("twice_daily")", "", ""},
  };
  // Counts the bodies accepted so far. It supplies the next package name and, at the end, the
  // expected number of rows.
  int accepted = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.member + "=" + c.value);
    std::string body = body_with(c.member, c.value);
    // In {"name":"basic",... the text basic starts at index 9 and is 5 long, so it becomes p000,
    // p001 and so on. An accepted body thus never meets a taken name. Refused cases may share a
    // name, as they store nothing.
    if (c.member != "name") body = body_with(c.member, c.value).replace(9, 5, fmt::format("p{:03}", accepted));
    const Reply r = send(root, Method::post, "/packages", body);
    if (c.field.empty()) {
      EXPECT_EQ(r.status, 201) << r.body;
      ++accepted;
      continue;
    }
    EXPECT_EQ(r.status, 422) << r.body;
    EXPECT_EQ(problem_slug(r), "input-validation");
    EXPECT_EQ(problem_detail(r), "input validation: " + c.field + ": " + c.message);
  }
  // Proves that the refused bodies left no row behind. Only the 128-byte name and twice_daily are
  // accepted, so two rows are expected.
  EXPECT_EQ(count("SELECT count(*) FROM packages"), accepted);

  // Of two failing members the first in order is told.
  const Reply two = send(root, Method::post, "/packages",
                         body_with("name", R"("")").replace(body_with("name", R"("")").find("1000"), 4, "0"));
  // The body has an empty name and, since the first "1000" in it belongs to disk_bytes, a
  // disk_bytes of 0. Only the name is reported.
  EXPECT_EQ(problem_detail(two), "input validation: name: must be 1–128 characters");
}

TEST_F(PackagesTest, ReadBackInNameOrderWithSortedMembers) {
  EXPECT_EQ(send(root, Method::get, "/packages").body, R"({"items":[],"next_cursor":null})");
  const Reply made = send(root, Method::post, "/packages",
                          R"({"name":"zeta","disk_bytes":5368709120,"inode_count":250000,"cpu_shares":512,)"
                          R"("memory_max_bytes":1073741824,"max_sites":3,"max_dbs":0,)"
                          R"("allowed_php_versions":["8.1","8.3"],"backup_schedule":"weekly"})");
  ASSERT_EQ(made.status, 201) << made.body;
  // Creation answers with the id alone; the whole object has to be read separately.
  ASSERT_EQ(body_of(made).as_object().size(), 1u) << made.body;
  const std::string id(body_of(made).at("id").as_string());
  // Created after zeta, so that name order and creation order differ and the list below can tell
  // them apart.
  create("alpha");

  const Reply one = send(root, Method::get, "/packages/" + id);
  ASSERT_EQ(one.status, 200);
  // Compared as text rather than as parsed JSON, because the order of the members is part of what
  // is checked. The disk_bytes value does not fit in 32 bits, so a narrowed number would show as
  // well.
  EXPECT_EQ(one.body, R"({"allowed_php_versions":["8.1","8.3"],"backup_schedule":"weekly","cpu_shares":512,)"
                      R"("disk_bytes":5368709120,"id":")" + id +
                          R"(","inode_count":250000,"max_dbs":0,"max_sites":3,"memory_max_bytes":1073741824,)"
                          R"("name":"zeta"})");
  const auto list = body_of(send(root, Method::get, "/packages"));
  ASSERT_EQ(list.at("items").as_array().size(), 2u);
  EXPECT_EQ(list.at("items").at(0).at("name"), "alpha");
  EXPECT_EQ(list.at("items").at(1).at("name"), "zeta");
  EXPECT_TRUE(list.at("next_cursor").is_null());

  EXPECT_EQ(send(root, Method::get, "/packages/" + text(random_id())).status, 404);
}

TEST_F(PackagesTest, ATakenNameIsRefusedOnCreationAndChange) {
  create("gold");
  const uuid silver = create("silver");
  const Reply again = send(root, Method::post, "/packages", body_with("name", R"("gold")"));
  EXPECT_EQ(again.status, 422);
  EXPECT_EQ(problem_detail(again), "input validation: name: package name already exists");

  // The change is refused whole: the other members are not written either.
  const Reply renamed = send(root, Method::patch, "/packages/" + text(silver), R"({"max_sites":9,"name":"gold"})");
  EXPECT_EQ(renamed.status, 422) << renamed.body;
  EXPECT_EQ(problem_detail(renamed), "input validation: name: package name already exists");
  // Still the 1 from the default creation body, although max_sites stood before the refused name
  // in the request.
  EXPECT_EQ(value("SELECT max_sites FROM packages WHERE id = '" + text(silver) + "'"), "1");
  EXPECT_EQ(count("SELECT count(*) FROM packages"), 2);
}

// Changes have their own rules and wording: a zero inode_count is told as "must be >= 1" here but
// "must be > 0" on creation. Members that are absent or null stay as they were.
TEST_F(PackagesTest, ChangeRulesAndMembers) {
  const uuid id = create("basic");
  const std::string path = "/packages/" + text(id);
  struct Case {
    std::string body, field, message;
  };
  const std::vector<Case> refused = {
      {R"({"backup_schedule":"hourly","disk_bytes":0})", "backup_schedule",
       "must be one of: daily, twice_daily, weekly"},
      {R"({"disk_bytes":0})", "disk_bytes", "must be > 0"},
      {R"({"inode_count":0})", "inode_count", "must be >= 1"},
      {R"({"cpu_shares":0})", "cpu_shares", "must be >= 1"},
      {R"({"memory_max_bytes":-5})", "memory_max_bytes", "must be >= 1"},
      {R"({"max_sites":0})", "max_sites", "must be >= 1"},
      {R"({"max_dbs":-1})", "max_dbs", "must be >= 0"},
      {R"({"allowed_php_versions":["8.3","8.3"]})", "allowed_php_versions", "version 8.3 is listed twice"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.body);
    const Reply r = send(root, Method::patch, path, c.body);
    EXPECT_EQ(r.status, 422) << r.body;
    EXPECT_EQ(problem_detail(r), "input validation: " + c.field + ": " + c.message);
    // The rules come before the look-up.
    EXPECT_EQ(send(root, Method::patch, "/packages/" + text(random_id()), c.body).status, 422);
  }
  // An empty change breaks no rule, so the unknown id is what gets reported. The same kind of id
  // with a bad body gave 422 above.
  EXPECT_EQ(send(root, Method::patch, "/packages/" + text(random_id()), "{}").status, 404);

  const std::string before = send(root, Method::get, path).body;
  // A null member counts as not sent, so both bodies must answer the unchanged package, byte for
  // byte.
  for (const std::string body : {"{}", R"({"name":null,"disk_bytes":null,"allowed_php_versions":null})"}) {
    const Reply r = send(root, Method::patch, path, body);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, before);
  }
  // An empty name and an empty version list are accepted in a change, while creation refuses both.
  const Reply changed =
      send(root, Method::patch, path, R"({"name":"","max_dbs":0,"allowed_php_versions":[],"cpu_shares":7})");
  ASSERT_EQ(changed.status, 200) << changed.body;
  const auto p = body_of(changed);
  EXPECT_EQ(p.at("name"), "");
  EXPECT_EQ(p.at("cpu_shares"), 7);
  EXPECT_TRUE(p.at("allowed_php_versions").as_array().empty());
  // A fresh read must match the answer, which shows that the values were stored and not merely
  // echoed.
  EXPECT_EQ(send(root, Method::get, path).body, changed.body);
}

// An account is queued when a quota value really moves and the account has no override for that
// value. Terminated accounts and accounts of other packages are left out.
TEST_F(PackagesTest, AMovedQuotaIsQueuedForTheAccountsThatTakeIt) {
  const uuid basic = create("basic");
  const uuid other = create("other");
  const uuid plain = account_on(basic);
  const uuid suspended = account_on(basic, "suspended");
  const uuid own_disk = account_on(basic, "active", "5000");
  const uuid own_both = account_on(basic, "active", "5000", "600");
  account_on(basic, "terminated");
  account_on(other);
  const std::string path = "/packages/" + text(basic);

  // Only the members the quota does not come from: nothing is queued.
  ASSERT_EQ(send(root, Method::patch, path, R"({"cpu_shares":50,"max_sites":4})").status, 200);
  EXPECT_EQ(limit_jobs(), "");
  // The same quota again: nothing moved.
  ASSERT_EQ(send(root, Method::patch, path, R"({"disk_bytes":1000})").status, 200);
  EXPECT_EQ(limit_jobs(), "");

  // Builds the expected text in the form limit_jobs() returns: ids in ascending order, joined by
  // commas without spaces.
  auto sorted = [](std::vector<uuid> ids) {
    std::vector<std::string> texts;
    for (auto& id : ids) texts.push_back(text(id));
    std::ranges::sort(texts);
    return fmt::format("{}", fmt::join(texts, ","));
  };
  // Disk moves from 1000 to 2000. Both accounts with a disk override of 5000 keep their own value
  // and get no job; the suspended one is queued like an active one.
  ASSERT_EQ(send(root, Method::patch, path, R"({"disk_bytes":2000})").status, 200);
  EXPECT_EQ(limit_jobs(), sorted({plain, suspended}));
  // Clears the jobs of the disk change, so the next list holds only what the inode change queues.
  exec("DELETE FROM jobs");
  // Inodes move from 100 to 200. The account that overrides only its disk still takes inodes from
  // the package, so it joins the list; the one with both overrides stays out again.
  ASSERT_EQ(send(root, Method::patch, path, R"({"inode_count":200})").status, 200);
  EXPECT_EQ(limit_jobs(), sorted({plain, suspended, own_disk}));
  EXPECT_EQ(count("SELECT count(*) FROM jobs WHERE kind = 'account_apply_limits' AND status = 'pending'"), 3);
  (void)own_both;
}

// Any account row that names the package blocks its deletion, whatever the account's status: a
// suspended and a terminated account count just like an active one.
TEST_F(PackagesTest, DeletionWhileNoAccountNamesThePackage) {
  const uuid two = create("two");
  const uuid terminated = create("terminated");
  const uuid unused = create("unused");
  account_on(two);
  account_on(two, "suspended");
  account_on(terminated, "terminated");

  const Reply busy = send(root, Method::delete_, "/packages/" + text(two));
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(problem_detail(busy), "conflict: 2 hosting account(s) reference this package");
  EXPECT_EQ(problem_detail(send(root, Method::delete_, "/packages/" + text(terminated))),
            "conflict: 1 hosting account(s) reference this package");

  const Reply gone = send(root, Method::delete_, "/packages/" + text(unused));
  EXPECT_EQ(gone.status, 200);
  EXPECT_EQ(gone.body, R"({"deleted":")" + text(unused) + R"("})");
  // Deleting again answers 404, so a repeated request is not treated as a success.
  EXPECT_EQ(send(root, Method::delete_, "/packages/" + text(unused)).status, 404);
  // Of the three packages only the unused one is gone; the two refused deletions removed nothing.
  EXPECT_EQ(count("SELECT count(*) FROM packages"), 2);
}

}  // namespace
}  // namespace admintest
