// Panel users: the list and its pages, the invitation's rules, changes, deletion, and the rule
// that keeps one active administrator, also against concurrent changes.
#include "admin_fixture.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>
#include <libpq-fe.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <memory>
#include <set>

namespace admintest {
namespace {

using http::Method;

class UsersTest : public AdminFixture {
 protected:
  As root;
  void SetUp() override {
    AdminFixture::SetUp();
    root = admin();
  }
  // Several roles come back joined by commas and none as an empty string, so a comparison with
  // "admin" also proves that the former role is gone.
  std::string role_of(const uuid& user) {
    return value("SELECT coalesce(string_agg(r.name, ','), '') FROM user_roles ur JOIN roles r ON r.id = ur.role_id "
                 "WHERE ur.user_id = '" +
                 text(user) + "'");
  }
  // An administrator counts only with the admin role and the status active together, the same
  // measure the last-administrator rule is tested against.
  std::int64_t active_admins() {
    return count("SELECT count(*) FROM users u JOIN user_roles ur ON ur.user_id = u.id JOIN roles r ON "
                 "r.id = ur.role_id WHERE r.name = 'admin' AND u.status = 'active'");
  }
  // The newest row by id, as its target id, a blank and the details. The details are PostgreSQL's
  // jsonb text: blanks after colons and commas, and shorter keys first, so "role" comes before
  // "email".
  std::string last_audit(const std::string& action) {
    return value("SELECT target_id || ' ' || details::text FROM audit_log WHERE action = '" + action +
                 "' ORDER BY id DESC LIMIT 1");
  }
};

TEST_F(UsersTest, ListPagesNewestFirstWithRoles) {
  // 501 more users, one second apart, the newest without a role row.
  exec("INSERT INTO users (id, email, password_hash, created_at) SELECT gen_random_uuid(), 'u' || g || "
       "'@example.test', 'x', now() + g * interval '1 second' FROM generate_series(1, 501) g");
  exec("INSERT INTO user_roles (user_id, role_id) SELECT u.id, r.id FROM users u, roles r WHERE r.name = "
       "'hosting_user' AND u.email <> 'u501@example.test' AND u.email LIKE 'u%'");

  const Reply first = send(root, Method::get, "/users");
  ASSERT_EQ(first.status, 200) << first.body;
  const auto page = body_of(first);
  const auto& items = page.at("items").as_array();
  // 502 users exist: the 501 added and the caller. A full page is 500, which leaves two for the
  // second.
  ASSERT_EQ(items.size(), 500u);
  // Creation times run into the future by the number in the address, so u501 is the newest and the
  // caller, created before them all, the oldest.
  EXPECT_EQ(items.at(0).at("email"), "u501@example.test");
  EXPECT_TRUE(items.at(0).at("role").is_null());
  EXPECT_EQ(items.at(1).at("role"), "hosting_user");
  // Pins the number of fields, so that a column added to the listing by accident is noticed.
  EXPECT_EQ(items.at(0).as_object().size(), 7u);
  ASSERT_TRUE(page.at("next_cursor").is_string());

  const Reply second = send(root, Method::get, "/users?cursor=" + std::string(page.at("next_cursor").as_string()));
  ASSERT_EQ(second.status, 200) << second.body;
  const auto rest = body_of(second);
  // The first page ended at u2. A cursor off by one would repeat that user here or lose u1.
  ASSERT_EQ(rest.at("items").as_array().size(), 2u);
  EXPECT_EQ(rest.at("items").at(0).at("email"), "u1@example.test");
  EXPECT_EQ(rest.at("items").at(1).at("email"), "root@example.test");
  EXPECT_EQ(rest.at("items").at(1).at("role"), "admin");
  // A null cursor marks the last page.
  EXPECT_TRUE(rest.at("next_cursor").is_null());

  // 500 and 2 entries giving 502 distinct ids means that nobody was listed twice or dropped
  // between the pages.
  std::set<std::string> seen;
  for (const auto* list : {&items, &rest.at("items").as_array()})
    for (const auto& item : *list) seen.insert(std::string(item.at("id").as_string()));
  EXPECT_EQ(seen.size(), 502u);

  EXPECT_EQ(send(root, Method::get, "/users?cursor=12_nope").status, 400);
  // A repeated parameter is refused outright; neither the first nor the last value is picked.
  const Reply twice = send(root, Method::get, "/users?cursor=1&cursor=2");
  EXPECT_EQ(twice.status, 400);
  EXPECT_EQ(twice.body, "Failed to deserialize query string: duplicate field `cursor`");
}

// A listing reads only a cursor it can have handed out; any other is refused with the cursor's
// error, never read as a bound of some other page (nor as a time PostgreSQL cannot hold).
TEST_F(UsersTest, ForgedCursorsAreRefused) {
  const std::string id = text(admin_id);
  std::string upper = id;
  // The character is taken as unsigned because toupper() is undefined for negative values.
  std::ranges::transform(upper, upper.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  // Percent-encodes all but letters, digits, underscore and hyphen, so that the server gets
  // exactly the raw text: "+1_" is sent as "%2B1_", as a bare plus could be read as a blank.
  const auto encoded = [](const std::string& raw) {
    std::string out;
    for (unsigned char c : raw) out += std::isalnum(c) || c == '_' || c == '-' ? std::string(1, static_cast<char>(c)) : fmt::format("%{:02X}", c);
    return out;
  };
  // A cursor is a count of microseconds since 1970, an underscore and a user or account id. Only
  // the one spelling the server itself would write is accepted: a plus sign, a leading zero, a
  // negative zero, a blank, capitals or braces around the id are refused even where a lenient
  // parser would find the same value. The 20-digit number does not fit in 64 bits.
  const std::vector<std::string> forged = {
      "-9223372036854775808_" + id,  // the extremes of the number
      "9223372036854775807_" + id,
      "99999999999999999999_" + id,
      "-62135596800000001_" + id,  // a microsecond before the year 1
      "253402300800000000_" + id,  // the year 10000
      "+1_" + id,
      "01_" + id,
      "-0_" + id,
      " 1_" + id,
      "1_" + upper,
      "1_{" + id + "}",
      "1_" + id + "x",
      "1__" + id,
      "1",
      "_" + id,
      "",
  };
  // The accepted range includes both of its ends: the first microsecond of the year 1 and the last
  // of the year 9999. Each is one microsecond away from a refused value above.
  const std::vector<std::string> genuine = {"0_" + id, "-62135596800000000_" + id, "253402300799999999_" + id,
                                            "1765000000123456_" + id};
  // Both listings must hold to the same cursor rule.
  for (const std::string path : {"/users", "/accounts"}) {
    for (const auto& cursor : forged) {
      const Reply r = send(root, Method::get, path + "?cursor=" + encoded(cursor));
      EXPECT_EQ(r.status, 400) << path << " " << cursor << ": " << r.body;
      // The answer is the same for each forged form and does not say which part was wrong.
      EXPECT_EQ(r.body, "Failed to deserialize query string: invalid value for `cursor`") << path << " " << cursor;
    }
    for (const auto& cursor : genuine) {
      const Reply r = send(root, Method::get, path + "?cursor=" + encoded(cursor));
      // No row needs to match: the cursor is a position in the order, not a reference. The id is a
      // user's, yet it is accepted for accounts as well.
      EXPECT_EQ(r.status, 200) << path << " " << cursor << ": " << r.body;
    }
  }
}

TEST_F(UsersTest, CreatedAtIsRfc3339WithATrimmedFraction) {
  const uuid a = add_user("frac@example.test", "hosting_user");
  // Six digits are stored; the trailing zeros must go, so .120000 is shown as .12.
  exec("UPDATE users SET created_at = '2030-01-02 03:04:05.120000+00' WHERE id = '" + text(a) + "'");
  const uuid b = add_user("whole@example.test", "hosting_user");
  // With no fraction at all the point has to disappear too.
  exec("UPDATE users SET created_at = '2030-01-01 00:00:00+00' WHERE id = '" + text(b) + "'");
  const auto items = body_of(send(root, Method::get, "/users")).at("items").as_array();
  // Looked up by address, so the test does not depend on the order of the list. A user missing
  // from it would read as an empty string and fail the comparison.
  std::map<std::string, std::string> at;
  for (const auto& i : items) at[std::string(i.at("email").as_string())] = i.at("created_at").as_string();
  EXPECT_EQ(at["frac@example.test"], "2030-01-02T03:04:05.12Z");
  EXPECT_EQ(at["whole@example.test"], "2030-01-01T00:00:00Z");
}

TEST_F(UsersTest, InvitationRules) {
  // field and message are the two parts of the expected problem detail, put together in the loop.
  struct Case {
    std::string email, password, role, field, message;
  };
  const std::string ok = "Tr1cky-Enough-42";
  // Lengths are in bytes. 248 letters and "@x.test" make 255, one too many, and 247 make the
  // permitted 254; "@" with 127 two-byte characters is 255 bytes in only 128 characters.
  // "Elevenbyte1" is 11 long and "Twelvebyte12" 12, while 1022 and 2 make the permitted 1024. The
  // address is judged before the password, and a missing @ before the length, as 300 letters break
  // both rules.
  const std::vector<Case> cases = {
      {"", "short", "admin", "email", "must not be empty"},
      {std::string(300, 'a'), ok, "admin", "email", "must contain @"},
      {std::string(248, 'a') + "@x.test", ok, "admin", "email", "must be ≤ 254 characters"},
      {"@" + [] { std::string s; for (int i = 0; i < 127; ++i) s += "\xc3\xa9"; return s; }(), ok, "admin", "email",
       "must be ≤ 254 characters"},
      {"a@b", "Elevenbyte1", "admin", "password", "must be at least 12 characters"},
      {"a@b", std::string(1025, 'A') + "a1", "admin", "password", "must be ≤ 1024 characters"},
      {"a@b", ok, "Admin", "role", "must be one of: admin, hosting_user"},
      // At the limits the address and the password pass: the role is told.
      {std::string(247, 'a') + "@x.test", "Twelvebyte12", "Admin", "role", "must be one of: admin, hosting_user"},
      {"@", std::string(1022, 'A') + "a1", "Admin", "role", "must be one of: admin, hosting_user"},
      {"a@b", ok, "hosting-user", "role", "must be one of: admin, hosting_user"},
      {"a@b", "alllowercaseletters", "admin", "password", "must include 3 of {upper, lower, digit, symbol}"},
  };
  for (const auto& c : cases) {
    // Cut to 20 characters, so that a failure does not print inputs of a thousand.
    SCOPED_TRACE(c.email.substr(0, 20) + " / " + c.password.substr(0, 20) + " / " + c.role);
    boost::json::object body{{"email", c.email}, {"password", c.password}, {"role", c.role}};
    const Reply r = send(root, Method::post, "/users", hv::json::to_string(boost::json::value(body)));
    EXPECT_EQ(r.status, 422) << r.body;
    EXPECT_EQ(problem_detail(r), "input validation: " + c.field + ": " + c.message);
  }
  // Only the caller is left: no refused invitation stored a user.
  EXPECT_EQ(count("SELECT count(*) FROM users"), 1);
}

TEST_F(UsersTest, InvitationCreatesAnActiveUserWithItsRole) {
  // The blanks around the address are deliberate: it must be stored, audited and compared as
  // given, without trimming.
  const std::string address = " spaced@example.test ";
  const Reply r = send(root, Method::post, "/users",
                       R"({"email":")" + address + R"(","password":"Tr1cky-Enough-42","role":"hosting_user"})");
  ASSERT_EQ(r.status, 201) << r.body;
  // The reply carries the new id and nothing else, neither the password nor its hash.
  ASSERT_EQ(body_of(r).as_object().size(), 1u);
  const std::string id(body_of(r).at("id").as_string());
  // Booleans joined to text print as true or false, so one string checks the status, both
  // first-login duties and the address.
  EXPECT_EQ(value("SELECT status || must_change_password || must_enroll_2fa || email FROM users WHERE id = '" + id +
                  "'"),
            "activetruetrue" + address);
  // What is stored is an Argon2id hash in its encoded form, which begins with the name of the
  // algorithm.
  EXPECT_TRUE(value("SELECT password_hash FROM users WHERE id = '" + id + "'").starts_with("$argon2id$"));
  EXPECT_EQ(role_of(*halvenord::ids::parse_uuid(id)), "hosting_user");
  EXPECT_EQ(last_audit("user.invite"), id + R"( {"role": "hosting_user", "email": " spaced@example.test "})");

  // The same address again, with another role: the address alone decides, and the clash is told as
  // a validation error and not as a database failure.
  const Reply again = send(root, Method::post, "/users",
                           R"({"email":")" + address + R"(","password":"Tr1cky-Enough-42","role":"admin"})");
  EXPECT_EQ(again.status, 422);
  EXPECT_EQ(problem_detail(again), "input validation: email: email already registered");

  // Without the role's row nothing is created.
  exec("DELETE FROM roles WHERE name = 'hosting_user'");
  const Reply orphan =
      send(root, Method::post, "/users", R"({"email":"x@example.test","password":"Tr1cky-Enough-42","role":"hosting_user"})");
  EXPECT_EQ(orphan.status, 500);
  EXPECT_EQ(problem_detail(orphan), "internal: role row missing for hosting_user (halvenore-recover seeds genesis roles)");
  // The user and the role stand or fall together: no account without a role is left behind.
  EXPECT_EQ(count("SELECT count(*) FROM users WHERE email = 'x@example.test'"), 0);
}

TEST_F(UsersTest, ChangeRules) {
  // A status that a request may not set but a user may have. It lets the test see whether an
  // unrelated change disturbs it.
  const uuid user = add_user("h@example.test", "hosting_user", "provisioning_failed");
  const std::string path = "/users/" + text(user);
  struct Case {
    std::string body, field, message;
  };
  // The third case pairs a valid status with a bad role. The status check after the loop shows
  // that the valid half was not applied.
  const std::vector<Case> refused = {
      {R"({"status":"provisioning_failed"})", "status", "must be one of: active, suspended, locked"},
      {R"({"status":"Active"})", "status", "must be one of: active, suspended, locked"},
      {R"({"status":"active","role":"root"})", "role", "must be one of: admin, hosting_user"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.body);
    // An unknown user gets the same 422, so the values are checked before the user is looked up.
    // With an acceptable body the unknown id gives 404, as below.
    for (const std::string& target : {path, "/users/" + text(random_id())}) {
      const Reply r = send(root, Method::patch, target, c.body);
      EXPECT_EQ(r.status, 422) << r.body;
      EXPECT_EQ(problem_detail(r), "input validation: " + c.field + ": " + c.message);
    }
  }
  EXPECT_EQ(value("SELECT status FROM users WHERE id = '" + text(user) + "'"), "provisioning_failed");
  EXPECT_EQ(send(root, Method::patch, "/users/" + text(random_id()), "{}").status, 404);

  // A null field counts as not given, and fields this route does not know, such as the address and
  // the password, are ignored.
  for (const std::string body : {"{}", R"({"status":null,"email":"new@example.test","password":"x"})"}) {
    const Reply r = send(root, Method::patch, path, body);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, R"({"id":")" + text(user) + R"("})");
    // A change that changes nothing is still audited, with null for each field left alone.
    EXPECT_EQ(last_audit("user.patch"),
              text(user) + R"( {"role": null, "status": null, "must_change_password": null})");
  }
  EXPECT_EQ(value("SELECT status || email FROM users WHERE id = '" + text(user) + "'"),
            "provisioning_failedh@example.test");

  // All three fields change in one request, and the user leaves provisioning_failed by way of an
  // ordinary status.
  ASSERT_EQ(send(root, Method::patch, path, R"({"status":"active","role":"admin","must_change_password":true})").status,
            200);
  EXPECT_EQ(value("SELECT status || must_change_password FROM users WHERE id = '" + text(user) + "'"), "activetrue");
  // The role is replaced, not added to; a second role would show here behind a comma.
  EXPECT_EQ(role_of(user), "admin");

  // A role without its row: nothing of the change is written.
  exec("DELETE FROM roles WHERE name = 'hosting_user'");
  const Reply orphan = send(root, Method::patch, path, R"({"status":"suspended","role":"hosting_user"})");
  EXPECT_EQ(orphan.status, 500);
  EXPECT_EQ(problem_detail(orphan), "internal: role row missing for hosting_user (halvenore-recover seeds genesis roles)");
  // The suspension was valid by itself, but it is undone with the role that could not be given.
  EXPECT_EQ(value("SELECT status FROM users WHERE id = '" + text(user) + "'"), "active");
  EXPECT_EQ(role_of(user), "admin");
}

TEST_F(UsersTest, TheLastActiveAdministratorStays) {
  // Alone, the caller can neither demote nor lock themselves.
  for (const std::string body : {R"({"role":"hosting_user"})", R"({"status":"locked"})"}) {
    const Reply r = send(root, Method::patch, "/users/" + text(admin_id), body);
    EXPECT_EQ(r.status, 422) << r.body;
    // Only the end is compared, since the two bodies change different fields.
    EXPECT_TRUE(problem_detail(r).ends_with(": Cannot demote or deactivate the last administrator.")) << r.body;
  }
  // A suspended administrator does not count.
  const uuid suspended = add_user("s@example.test", "admin", "suspended");
  EXPECT_EQ(send(root, Method::patch, "/users/" + text(admin_id), R"({"status":"locked"})").status, 422);
  // Deleting the suspended administrator is refused as well while only one active administrator
  // exists, here the caller.
  const Reply del = send(root, Method::delete_, "/users/" + text(suspended));
  EXPECT_EQ(del.status, 422);
  EXPECT_EQ(problem_detail(del), "input validation: id: Cannot delete the last administrator.");

  // With a second active one, the caller may step down; their session ends with it.
  add_user("second@example.test", "admin");
  ASSERT_EQ(send(root, Method::patch, "/users/" + text(admin_id), R"({"role":"hosting_user"})").status, 200);
  // The session that was good for the change a moment ago is no longer accepted.
  EXPECT_EQ(send(root, Method::get, "/users").status, 401);
  EXPECT_EQ(active_admins(), 1);
}

TEST_F(UsersTest, DeletionRefusals) {
  // An empty role name gives a user with no role row at all, which the deletion treats like a
  // hosting user.
  const uuid hosting = add_user("h@example.test", "");
  // An active administrator besides the caller. With two of them the last-administrator rule does
  // not apply, so the refusal must come from the hosting account.
  const uuid owner = add_user("owner@example.test", "admin");
  exec("INSERT INTO hosting_accounts (id, user_id) VALUES (gen_random_uuid(), '" + text(owner) + "')");
  // An empty message means that only the status is checked.
  struct Case {
    std::string name;
    uuid target;
    int status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"oneself", admin_id, 422, "You cannot delete your own admin account."},
      {"nobody", random_id(), 404, ""},
      {"a user without a role row", hosting, 422, "Use account termination for hosting users."},
      {"an administrator with a hosting account", owner, 422, "Use account termination for hosting users."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Reply r = send(root, Method::delete_, "/users/" + text(c.target));
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.message.empty()) EXPECT_EQ(problem_detail(r), "input validation: id: " + c.message);
  }
  // The caller, the user without a role and the account's owner are all still there.
  EXPECT_EQ(count("SELECT count(*) FROM users"), 3);
}

TEST_F(UsersTest, DeletionOfAnAdministrator) {
  const uuid second = add_user("second@example.test", "admin");
  // The session and the token below give the deletion something to remove in each of the tables
  // checked at the end.
  const As session = admin_session(second);
  token(second, {"accounts.read"});
  // Lets the second administrator act once, so that an audit row names them as its actor. The
  // change itself leaves the caller's role and status alone.
  ASSERT_EQ(send(session, Method::patch, "/users/" + text(admin_id), R"({"must_change_password":false})").status, 200);
  const Reply r = send(root, Method::delete_, "/users/" + text(second));
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(send(session, Method::get, "/users").status, 401);
  // Each entry is a table and the column that refers to the user; the loop completes it into a
  // query.
  for (const std::string table : {"users WHERE id", "user_roles WHERE user_id", "sessions WHERE user_id",
                                  "api_tokens WHERE user_id"})
    EXPECT_EQ(count("SELECT count(*) FROM " + table + " = '" + text(second) + "'"), 0) << table;
  // The record of what the deleted user did outlives them, still under their id.
  EXPECT_EQ(count("SELECT count(*) FROM audit_log WHERE actor_user_id = '" + text(second) + "'"), 1);
  EXPECT_EQ(last_audit("admin.user.deleted"), text(second) + " {}");
}

// Two administrators, each changing the other at the same moment. A transaction of the test
// holds both users' rows, so each request stops at its first write until both are under way;
// then it lets go. Without the advisory lock both would have counted two administrators.
class AdminRaceTest : public UsersTest {
 protected:
  // Hides the fixture's race() of three arguments, so the call inside must name AdminFixture. The
  // held users are those whose rows stay locked until both requests are under way.
  std::vector<Reply> race(const std::vector<Call>& calls, const std::vector<uuid>& held) {
    return AdminFixture::race(admin_port(), calls, held);
  }
};

TEST_F(AdminRaceTest, TwoAdministratorsDeletingEachOtherLeaveOne) {
  const uuid a = add_user("a@example.test", "admin");
  const uuid b = add_user("b@example.test", "admin");
  // Removes the fixture's own administrator directly in the database, so that exactly a and b
  // remain and either deletion would leave one.
  exec("DELETE FROM users WHERE id = '" + text(admin_id) + "'");
  const As as_a = admin_session(a), as_b = admin_session(b);
  const auto replies = race({request(as_a, Method::delete_, "/users/" + text(b)),
                             request(as_b, Method::delete_, "/users/" + text(a))},
                            {a, b});
  // Either request may win, so the statuses are compared without regard to order.
  std::multiset<int> statuses;
  for (const auto& r : replies) {
    statuses.insert(r.status);
    // The later request finds a single active administrator and is refused by the count. Its
    // caller has just been deleted too, but the answer here is 422 and not the 401 seen when a
    // third administrator remains.
    if (r.status == 422) EXPECT_EQ(problem_detail(r), "input validation: id: Cannot delete the last administrator.");
  }
  EXPECT_EQ(statuses, (std::multiset<int>{204, 422}));
  EXPECT_EQ(active_admins(), 1);
}

TEST_F(AdminRaceTest, ADeletionAndADemotionLeaveOne) {
  const uuid a = add_user("a@example.test", "admin");
  const uuid b = add_user("b@example.test", "admin");
  exec("DELETE FROM users WHERE id = '" + text(admin_id) + "'");
  const As as_a = admin_session(a), as_b = admin_session(b);
  const auto replies = race({request(as_a, Method::delete_, "/users/" + text(b)),
                             request(as_b, Method::patch, "/users/" + text(a), R"({"role":"hosting_user"})")},
                            {a, b});
  // The two routes report success differently, 204 for the deletion and 200 for the change, so
  // each reply is held against its own.
  const int succeeded = (replies[0].status == 204) + (replies[1].status == 200);
  EXPECT_EQ(succeeded, 1) << replies[0].body << " / " << replies[1].body;
  // Whichever request won, one administrator must still be able to sign in and manage the panel.
  EXPECT_EQ(active_admins(), 1);
}

// Three administrators; two of them change each other at the same moment. Whichever change
// comes second finds its caller demoted or deleted by the first, and is refused as its next
// request would be: both cannot succeed.
TEST_F(AdminRaceTest, AdministratorsRemovingEachOtherCannotBothSucceed) {
  // The methods and bodies are kept for each side, so that unlike changes can meet in one race.
  struct Case {
    std::string name;
    http::Method a_method;
    std::string a_body;  // what a does to b
    http::Method b_method;
    std::string b_body;  // what b does to a
  };
  const std::vector<Case> cases = {
      {"two demotions", Method::patch, R"({"role":"hosting_user"})", Method::patch, R"({"role":"hosting_user"})"},
      {"a lock and a demotion", Method::patch, R"({"status":"locked"})", Method::patch, R"({"role":"hosting_user"})"},
      {"a deletion and a demotion", Method::delete_, "", Method::patch, R"({"role":"hosting_user"})"},
  };
  // Users of earlier cases stay in the database and an address can be registered only once, so the
  // number makes each case's addresses new.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++n;
    const uuid a = add_user(fmt::format("a{}@example.test", n), "admin");
    const uuid b = add_user(fmt::format("b{}@example.test", n), "admin");
    // Taken anew in each case because the winners remain: 3 in the first case, the fixture's
    // administrator with a and b, and 4 in the second.
    const std::int64_t before = active_admins();
    const As as_a = admin_session(a), as_b = admin_session(b);
    const auto replies = race({request(as_a, c.a_method, "/users/" + text(b), c.a_body),
                               request(as_b, c.b_method, "/users/" + text(a), c.b_body)},
                              {a, b});
    // Dividing by 100 accepts both 200 and 204, whichever the method returns.
    const int succeeded = (replies[0].status / 100 == 2) + (replies[1].status / 100 == 2);
    EXPECT_EQ(succeeded, 1) << replies[0].body << " / " << replies[1].body;
    for (const auto& r : replies)
      if (r.status / 100 != 2) EXPECT_EQ(r.status, 401) << r.body;
    // Exactly one administrator is lost, 3 to 2 in the first case. At least one other always
    // remains, so the last-administrator rule never steps in and the loser gets 401, not 422.
    EXPECT_EQ(active_admins(), before - 1);
  }
}

}  // namespace
}  // namespace admintest
