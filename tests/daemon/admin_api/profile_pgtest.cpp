// The signed-in user's profile over both listeners with the real request authentication:
// reading and changing the e-mail address, the password, TOTP, recovery codes, two-factor
// removal, the activity feed, and which routes an API token may not call.
#include "profile_fixture.hpp"

#include "auth/encoding.hpp"
#include "auth/error.hpp"
#include "auth/token.hpp"
#include "auth/totp.hpp"
#include "daemon/audit.hpp"
#include "daemon/auth/passwords.hpp"
#include "daemon/routes/user/me/profile.hpp"

#include <boost/json/object.hpp>

#include <regex>
#include <set>
#include <string>
#include <vector>

namespace admintest {
namespace {

using http::Method;
using halvenord::ApiError;
namespace profile = halvenord::routes::user::profile;

// Has 23 characters and all four character classes, so it meets the password rules that the
// refusals further down test.
constexpr std::string_view kPassword = "Correct-Horse-9-battery";

// The counting helpers read the tables directly, so a test can compare what an answer claims with
// what was stored.
class ProfileTest : public ProfileFixture {
 protected:
  // A user with an Argon2 password, the flags set as given.
  uuid add_member(const std::string& email, const std::string& role = "hosting_user") {
    const uuid id = add_user(email, role);
    set_password(id, std::string(kPassword));
    return id;
  }
  std::int64_t factors(const uuid& user, const std::string& kind) {
    return count("SELECT count(*) FROM mfa_factors WHERE user_id = '" + text(user) + "' AND kind = '" + kind + "'");
  }
  // Filters by the acting user, so rows left by other members of the same test do not count.
  std::int64_t audit_rows(const uuid& user, const std::string& action) {
    return count("SELECT count(*) FROM audit_log WHERE actor_user_id = '" + text(user) + "' AND action = '" + action +
                 "'");
  }
  // The current TOTP code of a secret as the enrolment showed it, at `steps` steps from now.
  std::string code_of(const std::string& secret_base32, std::int64_t steps = 0) {
    // The step comes from the fixture's clock, so advancing that clock changes the codes. It is
    // made signed before `steps` is added, so that negative offsets work: at step 100 an offset of
    // -2 gives the code of step 98.
    const auto secret = ::auth::totp::base32_decode(secret_base32).value();
    const auto step = static_cast<std::int64_t>(::auth::totp::time_step(clock->now())) + steps;
    return ::auth::totp::code_at_step(secret, static_cast<std::uint64_t>(step)).value();
  }
  // Reads from the user tree, the one that has /me. An answer that is no object becomes an empty
  // one, and a later at() on it throws.
  boost::json::object me(const As& who) {
    const auto r = on(Tree::User, who, Method::get, "/me");
    EXPECT_EQ(r.status, 200) << r.body;
    const auto v = body_of(r);
    return v.is_object() ? v.as_object() : boost::json::object{};
  }
};

// Calls the checking functions directly, without a database or a listener, and so can cover the
// exact length limits cheaply.
TEST(ProfileChecks, EmailAndNewPasswordTexts) {
  struct Case {
    std::string email;
    std::string refusal;  // empty: accepted
  };
  // 254 less the two characters of "@x" leaves 252 letters. With "@x" added the address is exactly
  // 254 bytes and accepted; one more letter makes 255 and is refused.
  const std::string long_local(254 - std::string("@x").size(), 'a');
  for (const auto& c : std::vector<Case>{
           {"", "must not be empty"},
           {"abc", "must contain @"},
           {std::string(300, 'a'), "must contain @"},  // the at sign is tested before the length
           {long_local + "@x", ""},                     // 254 bytes
           {long_local + "a@x", "must be at most 254 characters"},
           {"@", ""},
           {"a@", ""},
           {" someone@example.test ", ""},  // kept as sent, blanks and all
       }) {
    auto checked = profile::validate_email(c.email);
    if (c.refusal.empty()) {
      EXPECT_TRUE(checked) << c.email.size() << " bytes";
    } else {
      ASSERT_FALSE(checked) << c.email;
      // The whole error is compared, so the field name has to match along with the text.
      EXPECT_EQ(checked.error(), ApiError::input_validation("email", c.refusal)) << c.email.size() << " bytes";
    }
  }

  // Three outcomes of hashing: a hash passes through unchanged, a policy failure becomes a
  // validation error on new_password that the user can act on, and anything else becomes an
  // internal error that says which step failed.
  EXPECT_EQ(profile::map_hash_error(std::string("$argon2id$x")).value(), "$argon2id$x");
  EXPECT_EQ(profile::map_hash_error(std::unexpected(::auth::AuthError::password_policy("min length 12"))).error(),
            ApiError::input_validation("new_password", "min length 12"));
  EXPECT_EQ(profile::map_hash_error(std::unexpected(::auth::AuthError::internal("argon2 hash: out of memory"))).error(),
            ApiError::internal("hash password: internal: argon2 hash: out of memory"));
}

// Every route that could hand a login to whoever holds a token refuses tokens (401) before its
// path or body is read; the reading routes of the same trees answer a token.
TEST_F(ProfileTest, SessionOnlyRoutesRefuseApiTokens) {
  const uuid user = add_member("member@example.test", "admin");
  // The owner is an admin and the token has both read and write scopes, so a 401 below cannot come
  // from a missing role or scope.
  const As bearer = token(user, {"accounts.read", "accounts.write", "sites.read", "sites.write"});
  struct Case {
    Tree tree;
    Method method;
    std::string path;
  };
  // The passkey paths end in an id that matches no passkey. A route that looked it up first would
  // answer 404, so the 401 shows that the token is refused earlier.
  const std::vector<Case> refused{
      {Tree::User, Method::patch, "/me"},
      {Tree::User, Method::post, "/me/password"},
      {Tree::User, Method::post, "/me/2fa/totp/enroll"},
      {Tree::User, Method::post, "/me/2fa/totp/verify"},
      {Tree::User, Method::post, "/me/2fa/disable"},
      {Tree::User, Method::post, "/me/recovery-codes/regenerate"},
      {Tree::User, Method::post, "/me/passkeys/register/start"},
      {Tree::User, Method::post, "/me/passkeys/register/finish"},
      {Tree::User, Method::patch, "/me/passkeys/AAAA"},
      {Tree::User, Method::delete_, "/me/passkeys/AAAA"},
      {Tree::Admin, Method::post, "/me/passkeys/register/start"},
      {Tree::Admin, Method::post, "/me/passkeys/register/finish"},
      {Tree::Admin, Method::patch, "/me/passkeys/AAAA"},
      {Tree::Admin, Method::delete_, "/me/passkeys/AAAA"},
  };
  // One code is planted so that a regeneration that slipped through would show as ten codes
  // instead of one. Its hash is a dummy, as nothing here redeems it.
  exec("INSERT INTO mfa_factors (id, user_id, kind, data) VALUES (gen_random_uuid(), '" + text(user) +
       "', 'recovery_code', '{\"hash\":\"h\"}')");
  for (const auto& c : refused) {
    // A body that would not decode: the refusal comes first all the same.
    const auto r = on(c.tree, bearer, c.method, c.path, "{");
    EXPECT_EQ(r.status, 401) << tree_name(c.tree) << " " << c.path << ": " << r.body;
    EXPECT_EQ(problem_slug(r), "unauthenticated") << tree_name(c.tree) << " " << c.path;
  }
  // Nothing changed: no audit row, the one recovery code, no TOTP factor, no challenge.
  EXPECT_EQ(count("SELECT count(*) FROM audit_log"), 0);
  // The regenerate route would have changed this count and the enrol route the next, so the two
  // together show that neither ran behind its 401.
  EXPECT_EQ(factors(user, "recovery_code"), 1);
  EXPECT_EQ(factors(user, "totp"), 0);

  // The token itself is good: the reading routes on the admin listener answer it.
  for (const std::string path : {"/me/passkeys", "/me/activity"}) {
    const auto r = on(Tree::Admin, bearer, Method::get, path);
    EXPECT_EQ(r.status, 200) << path << ": " << r.body;
  }
}

TEST_F(ProfileTest, ProfileDocumentAndRoles) {
  const uuid hosting = add_member("host@example.test");
  const uuid admin_user = add_member("boss@example.test", "admin");
  const uuid roleless = add_member("none@example.test", "");
  // The flags are written directly to the row, so that the document can be checked with both of
  // them true.
  exec("UPDATE users SET must_change_password = true, must_enroll_2fa = true WHERE id = '" + text(hosting) + "'");
  // Recovery codes alone are no second factor; a passkey alone is.
  exec("INSERT INTO mfa_factors (id, user_id, kind, data) VALUES (gen_random_uuid(), '" + text(hosting) +
       "', 'recovery_code', '{\"hash\":\"h\"}'), (gen_random_uuid(), '" + text(roleless) +
       "', 'webauthn', '{}')");

  const auto doc = on(Tree::User, user_session(hosting), Method::get, "/me");
  ASSERT_EQ(doc.status, 200) << doc.body;
  // The body is compared as text, which fixes the order of the members as well as their values.
  // The stored role hosting_user appears as "user".
  EXPECT_EQ(doc.body, R"({"email":"host@example.test","has_2fa":false,"must_change_password":true,)"
                      R"("must_enroll_2fa":true,"role":"user","user_id":")" +
                          text(hosting) + R"("})");
  EXPECT_EQ(me(user_session(admin_user)).at("role"), "admin");
  const auto none = me(user_session(roleless));
  // A user with no role at all is reported as "user" too, the same as a hosting user.
  EXPECT_EQ(none.at("role"), "user");
  // The planted passkey has empty data and still counts, so the flag depends on the factor's kind
  // and not on its contents.
  EXPECT_EQ(none.at("has_2fa"), true);

  // The admin tree carries no /me.
  EXPECT_EQ(on(Tree::Admin, admin_session(admin_user), Method::get, "/me").status, 404);
  // A request with no session gets 401 here, while the admin listener above answers 404 even to a
  // signed-in admin, since the route does not exist there.
  EXPECT_EQ(on(Tree::User, nobody(), Method::get, "/me").status, 401);
}

TEST_F(ProfileTest, EmailChangeIsValidatedAuditedAndUnique) {
  const uuid user = add_member("old@example.test");
  // This member holds the address that the second attempt below tries to take.
  add_member("taken@example.test");
  const As me_ = user_session(user);
  const auto patch = [&](const std::string& email) {
    boost::json::object o;
    o["email"] = email;
    return on(Tree::User, me_, Method::patch, "/me", json_text(std::move(o)));
  };

  // Refused by validation before anything is written, which is why this attempt is missing from
  // the two audit rows counted later.
  const auto bad = patch("no-at-sign");
  EXPECT_EQ(bad.status, 422);
  EXPECT_EQ(problem_detail(bad), "input validation: email: must contain @");

  const auto taken = patch("taken@example.test");
  EXPECT_EQ(taken.status, 409) << taken.body;
  EXPECT_EQ(problem_detail(taken), "conflict: email already in use");
  EXPECT_EQ(value("SELECT email FROM users WHERE id = '" + text(user) + "'"), "old@example.test");

  // The capitals are there to show that the address is stored and returned as typed, without being
  // lowered.
  const auto changed = patch("New@Example.test");
  ASSERT_EQ(changed.status, 200) << changed.body;
  EXPECT_EQ(changed.body, R"({"email":"New@Example.test","user_id":")" + text(user) + R"("})");
  EXPECT_EQ(value("SELECT email FROM users WHERE id = '" + text(user) + "'"), "New@Example.test");
  // The refused change left its row too (it is written first); the details carry the address.
  EXPECT_EQ(audit_rows(user, "profile.email_changed"), 2);
  // Two rows carry this action, one from the refused change, so the newest is picked by id.
  EXPECT_EQ(value("SELECT details->>'new_email' FROM audit_log WHERE action = 'profile.email_changed' ORDER BY id DESC "
                  "LIMIT 1"),
            "New@Example.test");
  EXPECT_EQ(value("SELECT target_kind || ' ' || target_id FROM audit_log ORDER BY id DESC LIMIT 1"),
            "user " + text(user));

  // Missing member: the frame's plain-text refusal naming the record.
  const auto missing = on(Tree::User, me_, Method::patch, "/me", "{}");
  EXPECT_EQ(missing.status, 422);
  // Just the part naming the field is looked for, because the rest of the frame's text is not this
  // route's to fix.
  EXPECT_NE(missing.body.find("missing field `email`"), std::string::npos) << missing.body;
}

TEST_F(ProfileTest, PasswordChangeEndsEverySessionOnBothListeners) {
  const uuid user = add_member("member@example.test", "admin");
  exec("UPDATE users SET must_change_password = true WHERE id = '" + text(user) + "'");
  // Two sessions on the user listener and one on the admin listener, three in all. The password
  // change must end them together, including the one that asks for it.
  const As here = user_session(user);
  const As elsewhere = user_session(user);
  const As admin_side = admin_session(user);
  const auto change = [&](const std::string& old_pw, const std::string& new_pw) {
    boost::json::object o;
    o["old_password"] = old_pw;
    o["new_password"] = new_pw;
    return on(Tree::User, here, Method::post, "/me/password", json_text(std::move(o)));
  };

  struct Refusal {
    std::string old_pw, new_pw;
    int status;
    std::string detail;
  };
  // The first row is wrong in both fields and answers 401, so the old password is checked before
  // the new one. "Short-1abcd" has all four classes but 11 characters, so it fails on length
  // alone. "lowercase1234" is long enough at 13 but has just two classes.
  for (const auto& c : std::vector<Refusal>{
           {"wrong-password-1A", "short", 401, "invalid credentials"},  // the old password first
           {std::string(kPassword), "Short-1abcd", 422, "input validation: new_password: min length 12"},
           {std::string(kPassword), "lowercase1234", 422,
            "input validation: new_password: must include 3 of {upper, lower, digit, symbol}"},
       }) {
    const auto r = change(c.old_pw, c.new_pw);
    EXPECT_EQ(r.status, c.status) << c.new_pw << ": " << r.body;
    EXPECT_EQ(problem_detail(r), c.detail);
  }
  // None of the refusals may have ended a session, so all three are still there before the change
  // that succeeds.
  EXPECT_EQ(count("SELECT count(*) FROM sessions WHERE user_id = '" + text(user) + "'"), 3);

  const std::string fresh = "Another-Good-Pass-7";
  const auto done = change(std::string(kPassword), fresh);
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(done.body, R"({"ok":true})");
  EXPECT_EQ(count("SELECT count(*) FROM sessions WHERE user_id = '" + text(user) + "'"), 0);
  // PostgreSQL writes a false boolean as "f" in its text form. A change the user made clears the
  // demand for one.
  EXPECT_EQ(value("SELECT must_change_password FROM users WHERE id = '" + text(user) + "'"), "f");
  const auto stored = value("SELECT password_hash FROM users WHERE id = '" + text(user) + "'");
  // A hash is salted, so the stored text cannot be predicted; verifying the new password against
  // it is the way to check it.
  EXPECT_TRUE(run(halvenord::auth::verify_password(fresh, stored)).value());
  EXPECT_EQ(audit_rows(user, "profile.password_changed"), 1);
  // The details stay empty, so nothing about either password gets into the audit log.
  EXPECT_EQ(value("SELECT details::text FROM audit_log WHERE action = 'profile.password_changed'"), "{}");

  // The cookies of both listeners are dead, the caller's own included.
  EXPECT_EQ(on(Tree::User, here, Method::get, "/me").status, 401);
  EXPECT_EQ(on(Tree::User, elsewhere, Method::get, "/me").status, 401);
  EXPECT_EQ(on(Tree::Admin, admin_side, Method::get, "/me/passkeys").status, 401);

  // The admin tree has no password route.
  EXPECT_EQ(on(Tree::Admin, admin_session(user), Method::post, "/me/password", "{}").status, 404);
}

TEST_F(ProfileTest, TotpEnrolmentAndVerification) {
  const uuid user = add_member("t.user@example.test");
  exec("UPDATE users SET must_enroll_2fa = true WHERE id = '" + text(user) + "'");
  const As s = user_session(user);
  const auto verify = [&](const std::string& code) {
    boost::json::object o;
    o["code"] = code;
    return on(Tree::User, s, Method::post, "/me/2fa/totp/verify", json_text(std::move(o)));
  };

  // Nothing enrolled yet.
  const auto early = verify("123456");
  // Without an enrolment there is no secret to check a code against, and that is reported as an
  // internal error, not as a failed code.
  EXPECT_EQ(early.status, 500);
  EXPECT_EQ(problem_detail(early), "internal: totp verify: session expired or invalid");

  const auto first = on(Tree::User, s, Method::post, "/me/2fa/totp/enroll", "ignored, not JSON");
  ASSERT_EQ(first.status, 200) << first.body;
  const auto first_secret = std::string(body_of(first).at("secret_base32").as_string());
  // Enrolling a second time replaces the first secret. The first is kept by the test to prove
  // below that its codes no longer work.
  const auto second = on(Tree::User, s, Method::post, "/me/2fa/totp/enroll");
  ASSERT_EQ(second.status, 200) << second.body;
  const auto answer = body_of(second).as_object();
  const auto secret = std::string(answer.at("secret_base32").as_string());
  // 32 base32 characters of 5 bits each make 160 bits, a secret of 20 bytes.
  EXPECT_TRUE(std::regex_match(secret, std::regex("[A-Z2-7]{32}"))) << secret;
  // The address is percent-encoded in the label, so its @ becomes %40, and the issuer appears both
  // before the colon and as a parameter.
  EXPECT_EQ(answer.at("otpauth_url"),
            boost::json::value("otpauth://totp/Halvenore:t.user%40example.test?secret=" + secret + "&issuer=Halvenore"));
  // One factor, in force already, its secret not stored in the clear.
  EXPECT_EQ(factors(user, "totp"), 1);
  // position() gives 0 when the text is not found, so the stored data does not contain the secret
  // in the form the user was shown.
  EXPECT_EQ(value("SELECT position('" + secret + "' in data::text) FROM mfa_factors WHERE kind = 'totp'"), "0");
  EXPECT_EQ(me(s).at("has_2fa"), true);
  // The factor counts from enrolment on, but the demand to enrol stays until a code has proved
  // that the user's app holds the secret.
  EXPECT_EQ(me(s).at("must_enroll_2fa"), true);
  EXPECT_EQ(audit_rows(user, "profile.totp_enroll_started"), 2);
  // The newest audit row must name the one factor that is left after the second enrolment.
  EXPECT_EQ(value("SELECT details->>'factor_id' FROM audit_log WHERE action = 'profile.totp_enroll_started' ORDER BY "
                  "id DESC LIMIT 1"),
            value("SELECT id FROM mfa_factors WHERE kind = 'totp'"));

  struct Refused {
    std::string what, code;
  };
  // The code is computed once and stays current through the loop, because the fixture's clock
  // moves only when told to.
  const std::string now_code = code_of(secret);
  // Two steps away in either direction is too far, while one step ahead is accepted further down.
  // The last three rows show that a code must be exactly six digits as sent: no space is stripped
  // and no extra or missing digit is forgiven.
  for (const auto& c : std::vector<Refused>{
           {"the first secret's code", code_of(first_secret)},
           {"two steps ahead", code_of(secret, 2)},
           {"two steps behind", code_of(secret, -2)},
           {"with a space", now_code.substr(0, 3) + " " + now_code.substr(3)},
           {"seven digits", now_code + "0"},
           {"five digits", now_code.substr(1)},
       }) {
    // With such a collision the code would be accepted and used up, and the good attempt after the
    // loop would then fail.
    if (c.code == now_code) continue;  // a chance collision of another step's code
    const auto r = verify(c.code);
    EXPECT_EQ(r.status, 401) << c.what << ": " << r.body;
    EXPECT_EQ(problem_slug(r), "mfa-failed") << c.what;
  }
  // The refused attempts neither used up the current code nor locked the user out.
  const auto ok = verify(now_code);
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.body, R"({"ok":true})");
  EXPECT_EQ(me(s).at("must_enroll_2fa"), false);
  // Verifying creates no recovery codes by itself; those come from their own route.
  EXPECT_EQ(factors(user, "recovery_code"), 0);
  EXPECT_EQ(audit_rows(user, "profile.totp_enrolled"), 1);
  // The same code again within its step.
  EXPECT_EQ(problem_slug(verify(now_code)), "mfa-failed");

  // One step on, the code of the step ahead of the clock is taken.
  clock->advance(std::chrono::seconds(30));
  // If the spent code belonged to step N, the clock now stands at N+1 and this code belongs to
  // N+2.
  EXPECT_EQ(verify(code_of(secret, 1)).status, 200);

  // A code sent as a number is the frame's refusal.
  EXPECT_EQ(on(Tree::User, s, Method::post, "/me/2fa/totp/verify", R"({"code":123456})").status, 422);

  // An address the generator cannot label.
  exec("UPDATE users SET email = 'a:b@example.test' WHERE id = '" + text(user) + "'");
  // A colon separates issuer and account in the label, so an address containing one cannot be used
  // there. The session is older than the update, so the route must read the address from the row
  // at each enrolment.
  const auto colon = on(Tree::User, s, Method::post, "/me/2fa/totp/enroll");
  EXPECT_EQ(colon.status, 500);
  // Just the prefix is checked, since the text after it comes from the generator's own error.
  EXPECT_TRUE(problem_detail(colon).starts_with("internal: totp enroll: internal: totp ctor: ")) << colon.body;
}

TEST_F(ProfileTest, RecoveryCodesAreReplacedAsAWhole) {
  const uuid user = add_member("codes@example.test");
  const As s = user_session(user);
  std::set<std::string> earlier;
  // The second round runs with ten codes already stored, which is the case where replacing and
  // adding would differ.
  for (int round = 0; round < 2; ++round) {
    const auto r = on(Tree::User, s, Method::post, "/me/recovery-codes/regenerate");
    ASSERT_EQ(r.status, 200) << r.body;
    const auto codes = body_of(r).at("codes").as_array();
    ASSERT_EQ(codes.size(), 10u);
    std::set<std::string> hashes;
    for (const auto& c : codes) {
      const std::string code(c.as_string());
      // Five groups of four capital hex digits joined by hyphens, 20 digits or 80 bits in all.
      EXPECT_TRUE(std::regex_match(code, std::regex("([0-9A-F]{4}-){4}[0-9A-F]{4}"))) << code;
      EXPECT_FALSE(earlier.contains(code));
      // The hash is taken over the code exactly as shown, hyphens and capitals included. Whatever
      // checks a code later has to hash that same form.
      hashes.insert(::auth::hex_lower(::auth::sha256(::auth::as_bytes(code))));
    }
    // Exactly the hashes of this answer are stored.
    std::set<std::string> stored;
    // value() reads a single field, so the hashes are fetched one by one. The ORDER BY keeps the
    // offsets pointing at different rows from query to query.
    for (int i = 0; i < 10; ++i)
      stored.insert(value("SELECT data->>'hash' FROM mfa_factors WHERE user_id = '" + text(user) +
                          "' AND kind = 'recovery_code' ORDER BY data->>'hash' OFFSET " + std::to_string(i) +
                          " LIMIT 1"));
    EXPECT_EQ(stored, hashes);
    // The sets above cannot show surplus rows, since the test reads just ten. This count proves
    // that no code of the earlier round survived.
    EXPECT_EQ(factors(user, "recovery_code"), 10);
    // Added after this round's checks; earlier, each code would have been found among the old
    // ones.
    for (const auto& c : codes) earlier.insert(std::string(c.as_string()));
  }
  EXPECT_EQ(audit_rows(user, "profile.recovery_codes_regenerated"), 2);
}

TEST_F(ProfileTest, TwoFactorRemovalTakesEveryFactorButTheCodes) {
  const uuid user = add_member("off@example.test");
  const As s = user_session(user);
  // The user is given one factor of each sort before the removal: TOTP here, then two passkeys and
  // ten recovery codes.
  ASSERT_EQ(on(Tree::User, s, Method::post, "/me/2fa/totp/enroll").status, 200);
  hv::test::SoftAuthenticator a, b;
  ASSERT_EQ(register_passkey(Tree::User, s, a, "A").status, 201);
  ASSERT_EQ(register_passkey(Tree::User, s, b, "B").status, 201);
  ASSERT_EQ(on(Tree::User, s, Method::post, "/me/recovery-codes/regenerate").status, 200);

  // The broken body shows that the route does not read what it is sent.
  const auto r = on(Tree::User, s, Method::post, "/me/2fa/disable", "{not json");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"ok":true})");
  EXPECT_EQ(factors(user, "totp"), 0);
  EXPECT_EQ(factors(user, "webauthn"), 0);
  // The codes outlive the removal, yet has_2fa turns false below, because recovery codes do not
  // count as a second factor.
  EXPECT_EQ(factors(user, "recovery_code"), 10);
  const auto doc = me(s);  // the caller's session lives on
  EXPECT_EQ(doc.at("has_2fa"), false);
  // Removing the factors also raises the demand to enrol again, which was not set when the user
  // was added.
  EXPECT_EQ(doc.at("must_enroll_2fa"), true);

  // Without any factor it still succeeds, audited.
  EXPECT_EQ(on(Tree::User, s, Method::post, "/me/2fa/disable").status, 200);
  EXPECT_EQ(audit_rows(user, "profile.2fa_disabled"), 2);
}

TEST_F(ProfileTest, ActivityPagesTheCallersOwnRowsNewestFirst) {
  const uuid user = add_member("busy@example.test", "admin");
  const uuid other = add_member("other@example.test");
  for (int i = 0; i < 120; ++i) {
    // Each fourth row goes to the other user: 30 of the 120, at i = 3, 7 and so on up to 119. The
    // caller's newest row is therefore i = 118.
    const auto& actor = i % 4 == 3 ? other : user;
    auto written = run(halvenord::audit::record(*state.db, clock, actor, "test.step", std::string("thing"),
                                                std::to_string(i), boost::json::object{{"i", i}}));
    ASSERT_TRUE(written) << written.error().to_string();
  }
  // A row with no acting user, as a background job leaves it. It is the newest of all and must not
  // turn up in the caller's feed.
  run(halvenord::audit::record(*state.db, clock, std::nullopt, "job.step", std::nullopt, std::nullopt,
                               boost::json::object{}));
  const std::int64_t own = 90;

  const auto page = [&](Tree tree, const std::string& query) {
    const auto r = on(tree, session_on(tree, user), Method::get, "/me/activity" + query);
    EXPECT_EQ(r.status, 200) << query << ": " << r.body;
    const auto v = body_of(r);
    return v.is_array() ? v.as_array() : boost::json::array{};
  };

  const auto first = page(Tree::User, "");
  // 25 is the page size when the query names none.
  ASSERT_EQ(first.size(), 25u);
  const auto& top = first[0].as_object();
  std::vector<std::string> members;
  for (const auto& m : top) members.emplace_back(m.key());
  // The members are gathered in the order they were sent, so the comparison covers their order
  // too.
  EXPECT_EQ(members, (std::vector<std::string>{"id", "created_at", "action", "target_kind", "target_id", "details"}));
  EXPECT_EQ(top.at("target_id"), "118");
  EXPECT_EQ(top.at("details"), (boost::json::object{{"i", 118}}));
  // The fixture's clock stands still while the rows are written, so they share this time and the
  // order of the feed has to come from their ids.
  EXPECT_EQ(top.at("created_at"), "2027-01-15T08:00:00Z");

  struct Limit {
    std::string query;
    std::size_t rows;
  };
  // Zero and negative limits are raised to one row. A limit of 1000 is accepted and gives the 90
  // rows there are, and 7 is taken as it stands.
  for (const auto& c : std::vector<Limit>{{"?limit=0", 1}, {"?limit=-5", 1}, {"?limit=1000", own}, {"?limit=7", 7}}) {
    EXPECT_EQ(page(Tree::User, c.query).size(), std::min<std::size_t>(c.rows, 100)) << c.query;
  }

  // Following the cursor visits every own row once, newest first, on either tree.
  for (Tree tree : {Tree::User, Tree::Admin}) {
    std::vector<std::int64_t> ids;
    std::string cursor;
    for (;;) {
      // Each page starts below the last id seen. With 90 rows the pages hold 40, 40 and 10, and
      // the short third page ends the loop.
      const auto p = page(tree, "?limit=40" + cursor);
      for (const auto& e : p) ids.push_back(e.at("id").as_int64());
      if (p.size() < 40) break;
      cursor = "&cursor=" + std::to_string(ids.back());
    }
    ASSERT_EQ(ids.size(), static_cast<std::size_t>(own)) << tree_name(tree);
    // The ids are walked backwards, so rising order there means newest first in the feed. Equal
    // neighbours would pass this test, which is why the next line counts the distinct ids.
    EXPECT_TRUE(std::is_sorted(ids.rbegin(), ids.rend())) << tree_name(tree);
    EXPECT_EQ(std::set<std::int64_t>(ids.begin(), ids.end()).size(), ids.size());
  }
  // The cursor is exclusive, and no row has an id below 1.
  EXPECT_TRUE(page(Tree::User, "?cursor=1").empty());
  // A user without any rows gets an empty array, not null or an error.
  EXPECT_TRUE(on(Tree::User, user_session(add_member("idle@example.test")), Method::get, "/me/activity").body == "[]");

  // A word, a fraction, a repeated parameter and a number too large for 64 bits, whose signed
  // maximum has 19 digits against the 20 here. None of them falls back to a default.
  for (const std::string q : {"?limit=ten", "?cursor=1.5", "?limit=1&limit=2", "?cursor=99999999999999999999"}) {
    const auto r = on(Tree::User, user_session(user), Method::get, "/me/activity" + q);
    EXPECT_EQ(r.status, 400) << q;
    EXPECT_TRUE(r.body.starts_with("Failed to deserialize query string: ")) << q << ": " << r.body;
  }
}

// A secret already stored is still handed over when its audit row cannot be written (the user
// could never see it otherwise); a change audited first is not made; the password change keeps
// its sessions ended.
TEST_F(ProfileTest, WhenTheAuditRowCannotBeWritten) {
  const uuid user = add_member("audit@example.test");
  // An exception in a BEFORE INSERT trigger aborts the insert, so from here on each attempt to
  // write an audit row fails in the database itself.
  exec("CREATE FUNCTION refuse_audit() RETURNS trigger LANGUAGE plpgsql AS "
       "$$ BEGIN RAISE EXCEPTION 'audit refused'; END $$");
  exec("CREATE TRIGGER refuse_audit BEFORE INSERT ON audit_log FOR EACH ROW EXECUTE FUNCTION refuse_audit()");
  const As s = user_session(user);

  const auto enrolled = on(Tree::User, s, Method::post, "/me/2fa/totp/enroll");
  EXPECT_EQ(enrolled.status, 200) << enrolled.body;
  EXPECT_EQ(body_of(enrolled).at("secret_base32").as_string().size(), 32u);
  const auto codes = on(Tree::User, s, Method::post, "/me/recovery-codes/regenerate");
  EXPECT_EQ(codes.status, 200) << codes.body;
  EXPECT_EQ(body_of(codes).at("codes").as_array().size(), 10u);

  // The address is valid and free, so the audit failure is the one thing that can stop the change.
  // The row is read again below to show that it was not touched.
  const auto patched = on(Tree::User, s, Method::patch, "/me", R"({"email":"new@example.test"})");
  EXPECT_EQ(patched.status, 500);
  EXPECT_TRUE(problem_detail(patched).starts_with("internal: audit: ")) << patched.body;
  EXPECT_EQ(value("SELECT email FROM users WHERE id = '" + text(user) + "'"), "audit@example.test");

  boost::json::object pw;
  pw["old_password"] = std::string(kPassword);
  // Meets the password rules, so the request gets past them and reaches the audit step.
  pw["new_password"] = "Unaudited-But-Changed-1";
  const auto changed = on(Tree::User, s, Method::post, "/me/password", json_text(pw));
  // The 500 does not mean that nothing happened: the checks below find the sessions gone and the
  // new password in force. Someone who gets this answer must sign in with the new password.
  EXPECT_EQ(changed.status, 500);
  EXPECT_TRUE(problem_detail(changed).starts_with("internal: audit: ")) << changed.body;
  EXPECT_EQ(count("SELECT count(*) FROM sessions WHERE user_id = '" + text(user) + "'"), 0);
  EXPECT_TRUE(run(halvenord::auth::verify_password(
                      "Unaudited-But-Changed-1", value("SELECT password_hash FROM users WHERE id = '" + text(user) + "'")))
                  .value());
}

// The walk through a user's security settings: TOTP, a passkey, the last-factor rule, a new
// password and the activity that records it.
TEST_F(ProfileTest, SecurityWalkThrough) {
  const uuid user = add_member("walk@example.test");
  exec("UPDATE users SET must_enroll_2fa = true WHERE id = '" + text(user) + "'");
  As s = user_session(user);

  hv::test::SoftAuthenticator key;
  ASSERT_EQ(register_passkey(Tree::User, s, key, "  Key 1 ").status, 201);
  const auto listed = body_of(on(Tree::User, s, Method::get, "/me/passkeys")).as_array();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].at("name"), "Key 1");
  const std::string cred(listed[0].at("credential_id").as_string());
  // The passkey is the user's only factor at this point, as TOTP is enrolled further down.
  const auto last = on(Tree::User, s, Method::delete_, "/me/passkeys/" + cred);
  EXPECT_EQ(last.status, 422);
  // The error is tied to credential_id although the id arrived in the path, so a client can show
  // it like any other field error.
  EXPECT_EQ(problem_detail(last),
            "input validation: credential_id: Enroll another 2FA method before removing your last factor.");

  const auto enrolled = on(Tree::User, s, Method::post, "/me/2fa/totp/enroll");
  ASSERT_EQ(enrolled.status, 200);
  const auto secret = std::string(body_of(enrolled).at("secret_base32").as_string());
  boost::json::object v;
  v["code"] = code_of(secret);
  // Kept as text so that exactly the same request can be sent twice: the first use is accepted,
  // the second refused as a repeat.
  const std::string verify_body = json_text(v);
  EXPECT_EQ(on(Tree::User, s, Method::post, "/me/2fa/totp/verify", verify_body).status, 200);
  EXPECT_EQ(problem_slug(on(Tree::User, s, Method::post, "/me/2fa/totp/verify", verify_body)), "mfa-failed");
  EXPECT_EQ(me(s).at("has_2fa"), true);

  boost::json::object pw;
  pw["old_password"] = std::string(kPassword);
  pw["new_password"] = "Walked-All-The-Way-42";
  EXPECT_EQ(on(Tree::User, s, Method::post, "/me/password", json_text(pw)).status, 200);
  // The password change ended the session that asked for it, so the test has to open a new one
  // before it can read the feed.
  EXPECT_EQ(on(Tree::User, s, Method::get, "/me").status, 401);

  s = user_session(user);
  const auto feed = body_of(on(Tree::User, s, Method::get, "/me/activity")).as_array();
  ASSERT_FALSE(feed.empty());
  EXPECT_EQ(feed[0].at("action"), "profile.password_changed");
  std::vector<std::string> actions;
  for (const auto& e : feed) actions.emplace_back(e.at("action").as_string());
  // The exact list also shows what leaves no row: the refused removal, the repeated code and the
  // reading requests are all missing.
  EXPECT_EQ(actions, (std::vector<std::string>{"profile.password_changed", "profile.totp_enrolled",
                                               "profile.totp_enroll_started", "profile.passkey.registered"}));
}

}  // namespace
}  // namespace admintest
