// The audit log routes: paging newest first, the entry object, and the chain verification
// answering for an intact chain and for rows changed or removed behind the daemon's back.
#include "admin_fixture.hpp"

#include "daemon/audit.hpp"
#include "support/services.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <vector>

namespace admintest {
namespace {

using http::Method;

// Two kinds of test data serve these tests: rows() plants rows with chosen ids for the paging
// tests, while chain() goes through the daemon's writer so that verification has real hashes to
// check.
class AuditTest : public AdminFixture {
 protected:
  As root;
  void SetUp() override {
    AdminFixture::SetUp();
    root = admin();
  }
  // Rows with the ids first..last (contents that do not chain).
  void rows(int first, int last) {
    // fmt turns the doubled braces into an empty JSON object, and each hash becomes a single zero
    // byte. The ids are set by hand so that the paging tests can name exact cursors.
    exec(fmt::format("INSERT INTO audit_log (id, created_at, action, details, prev_hash, row_hash) "
                     "SELECT n, '2026-01-01T00:00:00Z', 'test.row', '{{}}', '\\x00', '\\x00' "
                     "FROM generate_series({}, {}) AS n",
                     first, last));
  }
  // A chain of `n` rows written by the daemon's own writer.
  void chain(int n) {
    for (int i = 0; i < n; ++i) {
      halvenord::audit::Entry e;
      e.actor_user_id = admin_id;
      e.action = "test.chained";
      // Odd i gets a target kind and even i gets NULL, so a chain holds both forms. Row 3 of a
      // fresh chain has i = 2 and therefore starts with NULL.
      e.target_kind = i % 2 ? std::optional<std::string>("thing") : std::nullopt;
      e.target_id = std::to_string(i);
      // A non-ASCII letter, a newline and a fraction have to come back from the database in a form
      // that hashes the same as when they were written, or an untouched chain would fail to
      // verify.
      e.details = boost::json::object{{"n", i}, {"text", "a\u00e9\n"}, {"ratio", 0.5}};
      auto written = run(halvenord::audit::record(*state.db, clock, std::move(e)));
      // A failed ASSERT returns from this helper only. The calling test runs on with a shorter
      // chain, so look at this failure before any later one.
      ASSERT_TRUE(written) << written.error().to_string();
    }
  }
  boost::json::value page(const std::string& query = "") { return body_of(send(root, Method::get, "/audit" + query)); }
  static std::vector<std::int64_t> ids(const boost::json::value& page) {
    std::vector<std::int64_t> out;
    for (const auto& item : page.at("items").as_array()) out.push_back(item.at("id").as_int64());
    return out;
  }
  // A broken chain is also answered with 200; the verdict is in the body. EXPECT is used because
  // ASSERT cannot return from a function that yields a value.
  boost::json::value verify() {
    const Reply r = send(root, Method::post, "/audit/verify");
    EXPECT_EQ(r.status, 200) << r.body;
    return body_of(r);
  }
};

TEST_F(AuditTest, PagesNewestFirst) {
  auto empty = page();
  EXPECT_EQ(hv::json::to_string(empty), R"({"items":[],"next_cursor":null})");

  rows(1, 120);
  auto first = page();
  // A page holds 50 rows, so 120 rows give 120..71, then 70..21, then 20..1. The cursor is the
  // last id shown, and the next page starts strictly below it.
  ASSERT_EQ(ids(first).size(), 50u);
  EXPECT_EQ(ids(first).front(), 120);
  EXPECT_EQ(ids(first).back(), 71);
  EXPECT_EQ(first.at("next_cursor").as_int64(), 71);
  auto second = page("?cursor=71");
  EXPECT_EQ(ids(second).front(), 70);
  EXPECT_EQ(ids(second).back(), 21);
  EXPECT_EQ(second.at("next_cursor").as_int64(), 21);
  // The unknown parameter is ignored. Only 20 rows remain, so the page is short and carries no
  // next cursor.
  auto last = page("?cursor=21&other=x");
  EXPECT_EQ(ids(last).size(), 20u);
  EXPECT_EQ(page("?cursor=%2B21"), last) << "one leading '+' is a sign";
  EXPECT_TRUE(last.at("next_cursor").is_null());
  EXPECT_EQ(hv::json::to_string(page("?cursor=1")), R"({"items":[],"next_cursor":null})");
  // A negative cursor is a valid number with no ids below it, so it gives an empty page and not a
  // 400.
  EXPECT_EQ(hv::json::to_string(page("?cursor=-5")), R"({"items":[],"next_cursor":null})");
}

// With exactly 50 rows the page is full and still hands out cursor 1, although nothing is left. A
// client has to accept an empty last page.
TEST_F(AuditTest, AFullLastPageIsFollowedByAnEmptyOne) {
  rows(1, 50);
  auto first = page();
  EXPECT_EQ(first.at("next_cursor").as_int64(), 1);
  EXPECT_EQ(hv::json::to_string(page("?cursor=1")), R"({"items":[],"next_cursor":null})");
}

TEST_F(AuditTest, EntryObject) {
  const auto correlation = random_id();
  exec("INSERT INTO audit_log (id, created_at, actor_user_id, action, target_kind, target_id, correlation_id, details, "
       "prev_hash, row_hash) VALUES "
       "(1, '2026-03-04T05:06:07Z', NULL, 'host.enroll', NULL, NULL, NULL, '[1, {\"b\": null, \"a\": \"x\"}]', '\\x00', '\\x00'), "
       "(2, '2026-03-04T05:06:07.120Z', '" + text(admin_id) + "', 'system.service.restart.enqueue', 'service', 'nginx', '" +
       text(correlation) + "', '{\"service\": \"nginx\"}', '\\x00', '\\x00')");
  // The array is held by value because page() returns a temporary; a reference into it would
  // dangle.
  const auto items = page().at("items").as_array();
  ASSERT_EQ(items.size(), 2u);
  // Row 2 comes first as the newest. The comparison is on exact text, so it also pins the key
  // order, the names "payload" and "ts" for details and created_at, and the trimmed fraction: .120
  // is shown as .12.
  EXPECT_EQ(hv::json::to_string(items[0]),
            fmt::format(R"({{"action":"system.service.restart.enqueue","actor_user_id":"{}","correlation_id":"{}",)"
                        R"("id":2,"payload":{{"service":"nginx"}},"target_id":"nginx","target_kind":"service",)"
                        R"("ts":"2026-03-04T05:06:07.12Z"}})",
                        text(admin_id), text(correlation)));
  EXPECT_EQ(hv::json::to_string(items[1]),
            R"({"action":"host.enroll","actor_user_id":null,"correlation_id":null,"id":1,)"
            R"("payload":[1,{"a":"x","b":null}],"target_id":null,"target_kind":null,"ts":"2026-03-04T05:06:07Z"})");
}

TEST_F(AuditTest, QueryAndScope) {
  // Refused are text, an empty value, a repeated key, a number beyond 64 bits, two signs in a row
  // and a sign without digits. The plus is written %2B because a bare one in a query stands for a
  // blank.
  for (const std::string q : {"?cursor=abc", "?cursor=", "?cursor=1&cursor=2", "?cursor=99999999999999999999",
                              "?cursor=%2B-5", "?cursor=-%2B5", "?cursor=--5", "?cursor=%2B%2B5", "?cursor=%2B"}) {
    const Reply r = send(root, Method::get, "/audit" + q);
    EXPECT_EQ(r.status, 400) << q;
    EXPECT_TRUE(r.body.starts_with("Failed to deserialize query string: ")) << r.body;
  }
  EXPECT_EQ(send(root, Method::get, "/audit?cursor=%2B-5").body,
            "Failed to deserialize query string: cursor: invalid digit found in string");
  // audit.read is no scope a token can be granted.
  const As other = token(admin_id, {"accounts.read", "audit.read"});
  // Verification is a POST but asks for the same read scope as the listing.
  for (const auto& [method, path] : std::vector<std::pair<Method, std::string>>{{Method::get, "/audit"},
                                                                                {Method::post, "/audit/verify"}}) {
    const Reply r = send(other, method, path);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(problem_detail(r), "scope denied: audit.read");
  }
}

TEST_F(AuditTest, IntactChainVerifies) {
  // An empty table counts as verified, with zero rows and a null head.
  EXPECT_EQ(hv::json::to_string(verify()),
            R"({"broken_at_id":null,"broken_reason":null,"head_hash":null,"head_id":null,"rows_verified":0,"verified":true})");
  chain(5);
  const auto v = verify();
  EXPECT_EQ(v.at("verified"), boost::json::value(true));
  EXPECT_EQ(v.at("rows_verified").as_int64(), 5);
  EXPECT_EQ(v.at("head_id").as_int64(), count("SELECT max(id) FROM audit_log"));
  EXPECT_EQ(v.at("head_hash"), boost::json::value(value("SELECT encode(row_hash, 'hex') FROM audit_log ORDER BY id DESC LIMIT 1")));
  EXPECT_TRUE(v.at("broken_at_id").is_null());
}

TEST_F(AuditTest, TamperingIsFoundAtTheFirstBrokenRow) {
  struct Case {
    std::string name;
    std::string sql;            // on the third of five rows ({id})
    bool breaks;
    std::string reason_prefix;  // with {id}: the row reported
    int reported;               // 3 or 4: the row reported (of 1..5)
  };
  // An edited row fails its own row_hash, so row 3 is reported. Deleting row 3 leaves row 4 with a
  // prev_hash that no longer matches row 2, so row 4 is reported. In the details case '{n}' is a
  // Postgres path, not a placeholder.
  const std::vector<Case> cases{
      {"details", "UPDATE audit_log SET details = jsonb_set(details, '{n}', '7') WHERE id = {id}", true,
       "row_hash mismatch at row {id}: stored ", 3},
      {"timestamp", "UPDATE audit_log SET created_at = created_at + interval '1 second' WHERE id = {id}", true,
       "row_hash mismatch at row {id}: stored ", 3},
      {"target kind", "UPDATE audit_log SET target_kind = 'other' WHERE id = {id}", true,
       "row_hash mismatch at row {id}: stored ", 3},
      {"deleted", "DELETE FROM audit_log WHERE id = {id}", true, "prev_hash mismatch at row {id}: stored ", 4},
      {"actor", "UPDATE audit_log SET actor_user_id = gen_random_uuid() WHERE id = {id}", false, "", 0},
      {"correlation", "UPDATE audit_log SET correlation_id = gen_random_uuid() WHERE id = {id}", false, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Restarting the identity makes each chain's ids 1..5 again, which the fixed id 3 and the
    // reported ids rely on.
    exec("TRUNCATE audit_log RESTART IDENTITY");
    chain(5);
    std::string sql = c.sql;
    // Only the first {id} is replaced, so each statement may hold just one; without any, replace()
    // throws.
    sql.replace(sql.find("{id}"), 4, "3");
    exec(sql);
    const auto v = verify();
    EXPECT_EQ(v.at("verified"), boost::json::value(!c.breaks));
    if (!c.breaks) {
      EXPECT_EQ(v.at("rows_verified").as_int64(), 5);
      continue;
    }
    const std::string reported = std::to_string(c.reported);
    std::string prefix = c.reason_prefix;
    prefix.replace(prefix.find("{id}"), 4, reported);
    EXPECT_EQ(v.at("broken_at_id").as_int64(), c.reported);
    // The walk stops at the first broken row, so rows 1 and 2 are counted and row 2 is the head,
    // whether row 3 was changed or deleted.
    EXPECT_EQ(v.at("rows_verified").as_int64(), 2);
    EXPECT_EQ(v.at("head_id").as_int64(), 2);
    EXPECT_TRUE(std::string(v.at("broken_reason").as_string()).starts_with(prefix)) << v.at("broken_reason");
  }
}

TEST_F(AuditTest, FirstRowMustChainFromZero) {
  chain(2);
  // Only the first byte changes, so the stored hash reads 01 and then 62 zeros in hex, against the
  // 64 zeros (32 bytes) expected before the first row.
  exec("UPDATE audit_log SET prev_hash = '\\x01' || substring(prev_hash from 2) WHERE id = 1");
  const auto v = verify();
  EXPECT_EQ(v.at("broken_at_id").as_int64(), 1);
  EXPECT_EQ(v.at("rows_verified").as_int64(), 0);
  // No row was verified, so there is no head to report.
  EXPECT_TRUE(v.at("head_id").is_null());
  EXPECT_EQ(v.at("broken_reason"), boost::json::value("prev_hash mismatch at row 1: stored 01" + std::string(62, '0') +
                                                      " != computed " + std::string(64, '0')));
}

TEST_F(AuditTest, UnreadableTableIsAnError) {
  chain(1);
  // Renaming makes the queries fail while the row still exists. The failure must not pass for an
  // empty table, which would verify as intact.
  exec("ALTER TABLE audit_log RENAME TO audit_log_away");
  // The server's text stays in the log: the answer is a generic 503.
  for (const auto& [method, path] : {std::pair{Method::post, "/audit/verify"}, std::pair{Method::get, "/audit"}}) {
    const Reply r = send(root, method, path);
    EXPECT_EQ(r.status, 503) << path;
    EXPECT_EQ(problem_detail(r), "service unavailable: database unavailable") << path;
    EXPECT_EQ(r.header("retry-after"), "5") << path;
    EXPECT_EQ(r.body.find("audit_log"), std::string::npos) << r.body;
  }
}

}  // namespace
}  // namespace admintest
