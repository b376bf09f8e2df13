// Rate-limit policies through the admin listener: the records, the field rules at their bounds,
// names that are taken, and unknown ids.
#include "security_fixture.hpp"

namespace admintest {
namespace {

using http::Method;

// Supplies create bodies and a fresh listing to the tests below, which then check replies, the
// stored rows and the audit log against each other. The exact counts they expect rely on each test
// starting without policies or audit rows.
class RateLimits : public SecurityFixture {
 protected:
  // The defaults satisfy every field rule, so a case only has to spell out the value it is about:
  // body("z0", 0) differs from an accepted request in its zone size alone. Name and scope are
  // pasted in without JSON escaping, so they must not contain quotes or backslashes.
  static std::string body(const std::string& name, int zone = 10, int rate = 5, int burst = 20,
                          const std::string& scope = "per_site") {
    return R"({"name":")" + name + R"(","zone_size_mb":)" + std::to_string(zone) + R"(,"requests_per_sec":)" +
           std::to_string(rate) + R"(,"burst":)" + std::to_string(burst) + R"(,"scope":")" + scope + R"("})";
  }
  // Asks the server again on each call, so a test sees the state after its last change. The array
  // is returned by value because the parsed reply holding it is a temporary.
  boost::json::array items() { return body_of(send(admin(), Method::get, "/rate-limits/policies")).at("items").as_array(); }
};

TEST_F(RateLimits, APolicyIsStoredListedChangedAndDeleted) {
  const As root = admin();
  const Reply made = send(root, Method::post, "/rate-limits/policies", body("api-burst"));
  ASSERT_EQ(made.status, 201) << made.body;
  const auto answer = body_of(made).as_object();
  // A create answers with the id alone; the remaining fields, including enabled and created_at,
  // have to be read from the list.
  ASSERT_EQ(answer.size(), 1u);
  const std::string id(answer.at("id").as_string());

  auto listed = items();
  ASSERT_EQ(listed.size(), 1u);
  auto p = listed[0].as_object();
  EXPECT_EQ(p.at("id").as_string(), id);
  EXPECT_EQ(p.at("name"), "api-burst");
  EXPECT_EQ(p.at("zone_size_mb"), 10);
  EXPECT_EQ(p.at("requests_per_sec"), 5);
  EXPECT_EQ(p.at("burst"), 20);
  EXPECT_EQ(p.at("scope"), "per_site");
  EXPECT_EQ(p.at("enabled"), true);
  EXPECT_TRUE(p.at("created_at").as_string().ends_with("Z"));
  const auto rows = audited("rate_limit.policy_created_requested");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].target_kind, "rate_limit_policy");
  // The audit row identifies the policy by name, not by id. Its details hold the five requested
  // fields with keys in alphabetical order, which the exact text comparison depends on.
  EXPECT_EQ(rows[0].target_id, "api-burst");
  EXPECT_EQ(hv::json::to_string(rows[0].details),
            R"({"burst":20,"name":"api-burst","requests_per_sec":5,"scope":"per_site","zone_size_mb":10})");

  // In a change, null means the same as leaving the member out: the name survives while the other
  // two fields are written. 10000 is the highest burst allowed.
  ASSERT_EQ(send(root, Method::patch, "/rate-limits/policies/" + id, R"({"burst":10000,"enabled":false,"name":null})").status,
            204);
  p = items()[0].as_object();
  EXPECT_EQ(p.at("burst"), 10000);
  EXPECT_EQ(p.at("enabled"), false);
  EXPECT_EQ(p.at("name"), "api-burst");
  // An empty change succeeds on a policy that exists. The same body gets 404 after the delete
  // below, so the id is looked up even when there is nothing to write.
  EXPECT_EQ(send(root, Method::patch, "/rate-limits/policies/" + id, "{}").status, 204);

  EXPECT_EQ(send(root, Method::delete_, "/rate-limits/policies/" + id).status, 204);
  EXPECT_EQ(items().size(), 0u);
  // The payloads are valid, so the 404 can only come from the id. They are explicit std::string
  // values because the braced list needs all its pairs to have one type.
  for (const auto& [method, payload] : {std::pair{Method::delete_, std::string()}, std::pair{Method::patch, std::string("{}")},
                                        std::pair{Method::patch, std::string(R"({"burst":5})")}}) {
    const Reply gone = send(root, method, "/rate-limits/policies/" + id, payload);
    EXPECT_EQ(gone.status, 404) << gone.body;
  }
  // Only the creation is audited.
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log"), 1);
}

TEST_F(RateLimits, FieldRulesHoldAtTheirBounds) {
  const As root = admin();
  struct Case {
    std::string body;
    std::string field;  // "" when accepted
    std::string message;
  };
  const std::string len = "must be 1-64 characters";
  const std::string chars = "must be alphanumeric + underscore + hyphen only";
  std::string accented;
  // At 33 characters this would fit a limit counted in characters, but its 66 bytes exceed 64. The
  // expected length message also shows that length is checked before the character set, since the
  // accents break both rules.
  for (int i = 0; i < 33; ++i) accented += "\xc3\xa9";  // 66 bytes
  // Accepted cases need distinct names because they all land in one table. The last case breaks
  // four rules at once and expects only the zone size message: checking stops at the first bad
  // field.
  const std::vector<Case> cases{
      {body(std::string(64, 'a')), "", ""},
      {body(std::string(65, 'a')), "name", len},
      {body(""), "name", len},
      {body("a b"), "name", chars},
      {body("a.b"), "name", chars},
      {body("\xc3\xa9t\xc3\xa9"), "name", chars},
      {body(accented), "name", len},
      {body("Z_9-x", 1, 1, 1, "global"), "", ""},
      {body("max", 1024, 1000, 10000, "per_account"), "", ""},
      {body("z0", 0), "zone_size_mb", "must be 1-1024"},
      {body("z1025", 1025), "zone_size_mb", "must be 1-1024"},
      {body("r0", 10, 0), "requests_per_sec", "must be 1-1000"},
      {body("r1001", 10, 1001), "requests_per_sec", "must be 1-1000"},
      {body("b0", 10, 5, 0), "burst", "must be 1-10000"},
      {body("bneg", 10, 5, -1), "burst", "must be 1-10000"},
      {body("b10001", 10, 5, 10001), "burst", "must be 1-10000"},
      {body("s", 10, 5, 20, "Global"), "scope", "must be 'global', 'per_account', or 'per_site'"},
      {body("order", 0, 0, 0, "x"), "zone_size_mb", "must be 1-1024"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const Reply r = send(root, Method::post, "/rate-limits/policies", c.body);
    if (c.field.empty()) {
      EXPECT_EQ(r.status, 201) << r.body;
    } else {
      EXPECT_EQ(r.status, 422) << r.body;
      EXPECT_EQ(problem_detail(r), "input validation: " + c.field + ": " + c.message);
    }
  }
  // The body reader refuses what no rule sees.
  for (const std::string refused : {R"({"name":"f","zone_size_mb":1.5,"requests_per_sec":1,"burst":1,"scope":"global"})",
                                    R"({"name":"f","zone_size_mb":2147483648,"requests_per_sec":1,"burst":1,"scope":"global"})",
                                    R"({"name":"f","requests_per_sec":1,"burst":1,"scope":"global"})"}) {
    // The three bodies hold a fraction, a number one above the 32-bit signed maximum, and no
    // zone_size_mb at all. Only the status is compared, not the wording.
    EXPECT_EQ(send(root, Method::post, "/rate-limits/policies", refused).status, 422) << refused;
  }
  // The three rows are the 64-letter name, Z_9-x and max; no refused request left one behind.
  EXPECT_EQ(count("SELECT COUNT(*) FROM rate_limit_policies"), 3);
  // A change checks every member before it changes any.
  const std::string id(items()[0].at("id").as_string());
  // The valid name comes before the bad burst, so a handler that wrote members as it read them
  // would leave a renamed row for the count below to find.
  const Reply mixed = send(root, Method::patch, "/rate-limits/policies/" + id, R"({"name":"renamed","burst":0})");
  EXPECT_EQ(mixed.status, 422);
  EXPECT_EQ(problem_detail(mixed), "input validation: burst: must be 1-10000");
  EXPECT_EQ(count("SELECT COUNT(*) FROM rate_limit_policies WHERE name = 'renamed'"), 0);
}

TEST_F(RateLimits, ATakenNameIsAConflictOnCreateAndRename) {
  const As root = admin();
  ASSERT_EQ(send(root, Method::post, "/rate-limits/policies", body("shared")).status, 201);
  // The zone size differs from the first request, so the conflict rests on the name alone.
  const Reply again = send(root, Method::post, "/rate-limits/policies", body("shared", 5));
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(problem_detail(again), "conflict: policy 'shared' already exists");
  EXPECT_EQ(audited("rate_limit.policy_created_requested").size(), 2u);  // written before the insert

  const Reply other = send(root, Method::post, "/rate-limits/policies", body("other"));
  ASSERT_EQ(other.status, 201);
  const std::string id(body_of(other).at("id").as_string());
  const Reply renamed = send(root, Method::patch, "/rate-limits/policies/" + id, R"({"name":"shared","burst":7})");
  EXPECT_EQ(renamed.status, 409);
  EXPECT_EQ(problem_detail(renamed), "conflict: policy 'shared' already exists");
  // The refused rename also carried burst 7. The row still shows 20, the default from body(), so
  // neither member was applied.
  EXPECT_EQ(value("SELECT name || ' ' || burst FROM rate_limit_policies WHERE id = '" + id + "'"), "other 20");
}

}  // namespace
}  // namespace admintest
