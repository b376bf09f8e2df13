// API tokens on both listeners (authentication, the suspension gate, creation, listing and
// revocation) and the caller's sessions, with the daemon's own authentication.
#include "user_fixture.hpp"

#include "auth/encoding.hpp"
#include "auth/token.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <fmt/format.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace usertest {
namespace {

using namespace std::chrono_literals;
using http::Method;
const Method GET = Method::get, POST = Method::post, DELETE = Method::delete_;

class Tokens : public UserFixture {
 protected:
  // The single quotes are part of the result, so it goes into SQL as it stands, beside a bare
  // NULL. The moment is counted from the fixture's clock and not from the database's now():
  // at(-1s) lies one second before whatever the clock shows.
  std::string at(std::chrono::seconds offset) const { return "'" + hv::format_rfc3339(clock->now() + offset) + "'"; }
  // Only the name is escaped here. scopes_json and expires are pasted in as raw JSON, so a caller
  // brings the brackets and the quotes. An empty expires leaves the member out altogether instead
  // of sending null.
  std::string created_token_body(const std::string& name, const std::string& scopes_json,
                                 const std::string& expires = "") const {
    std::string b = R"({"name":)" + hv::json::to_string(boost::json::value(name)) + R"(,"scopes":)" + scopes_json;
    if (!expires.empty()) b += R"(,"expires_at":)" + expires;
    return b + "}";
  }
};

std::string detail(const Reply& r) { return problem_detail(r); }

// The token holds sites.read alone, so reading sites passes while creating one and reading mail
// domains are both refused. Each refusal names the scope the route asks for, not the one the token
// has.
TEST_F(Tokens, AUserTokenIsTestedAgainstTheRouteScopesOnTheUserListener) {
  const uuid user = add_user();
  make_account(user);
  const As reader = token(user, {"sites.read"});
  EXPECT_EQ(send(reader, GET, "/sites").status, 200);
  const std::string site = R"({"slug":"blog","app_type":"php","initial_domain":"blog.example.test"})";
  Reply r = send(reader, POST, "/sites", site);
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(problem_slug(r), "scope-denied");
  EXPECT_EQ(detail(r), "scope denied: sites.write");
  r = send(reader, GET, "/me/mail/domains");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(detail(r), "scope denied: mail.read");
  // The token's use is recorded; a session of the same user passes every scope.
  EXPECT_EQ(count("SELECT count(*) FROM api_tokens WHERE user_id = '" + text(user) + "' AND last_used_at IS NOT NULL"),
            1);
  EXPECT_EQ(send(user_session(user), GET, "/me/mail/domains").status, 200);
}

// Each case gets a user, an account and a token of its own, so a locked user or a revoked token
// cannot colour the next case.
TEST_F(Tokens, OnlyAUsableTokenOfAnActiveUserIsAdmitted) {
  struct Case {
    std::string name;
    std::string status;
    // NULL stays a bare keyword here, while at() brings its own quotes.
    std::string expires;  // SQL
    bool revoked;
    int expected;
  };
  // The expiry is inclusive: a token whose expiry equals the clock still gets 200, and one second
  // later it gets 401. The revoked token has an hour left and an active user, so only the
  // revocation can account for its 401.
  const std::vector<Case> cases{
      {"no expiry", "active", "NULL", false, 200},
      {"expires this instant", "active", at(0s), false, 200},
      {"expired a second ago", "active", at(-1s), false, 401},
      {"revoked before its expiry", "active", at(3600s), true, 401},
      {"user locked", "locked", "NULL", false, 401},
  };
  for (const auto& c : cases) {
    const uuid user = add_user("hosting_user", c.status);
    make_account(user);
    uuid id{};
    const As t = token(user, {"sites.read"}, c.expires, &id);
    if (c.revoked) exec("UPDATE api_tokens SET revoked_at = now() WHERE id = '" + text(id) + "'");
    Reply r = send(t, GET, "/sites");
    EXPECT_EQ(r.status, c.expected) << c.name << ": " << r.body;
    // Expired, revoked and locked share one slug, so a caller cannot tell from it which of them
    // applies.
    if (c.expected == 401) EXPECT_EQ(problem_slug(r), "unauthenticated") << c.name;
  }
  // A hosting user's token is not an administrator's.
  const uuid member = add_user();
  // The fixture's token() hands out accounts.read, a scope the creation route refuses on the user
  // tree. The answer is still 401 and not a scope-denied 403: on this listener the user's role
  // counts before the token's scopes.
  EXPECT_EQ(send_admin(token(member, {"accounts.read"}), GET, "/accounts").status, 401);
}

// The status here is the account's, not the user's. A locked user is not authenticated at all
// (401), whereas the owner of a suspended account is known but forbidden (403).
TEST_F(Tokens, TheSuspensionGateStopsTokenCallersToo) {
  struct Case {
    std::string status, until;
    std::string detail;
  };
  // The second account is active by its status and is held back only by a time one day (86400 s)
  // ahead of the clock. The detail text is what tells the two suspensions apart.
  for (const auto& c : std::vector<Case>{
           {"suspended", "NULL", "forbidden: account suspended by administrator"},
           {"active", at(86400s), "forbidden: account temporarily suspended (resource limit)"},
       }) {
    const uuid user = add_user();
    make_account(user, c.status, c.until);
    const As t = token(user, {"sites.read"});
    Reply r = send(t, GET, "/sites");
    EXPECT_EQ(r.status, 403) << c.detail;
    EXPECT_EQ(detail(r), c.detail);
    // The token pages stay open.
    EXPECT_EQ(send(t, GET, "/me/api-tokens").status, 200);
    EXPECT_EQ(send(t, GET, "/me/sessions").status, 200);
  }
}

// Runs one table of creation requests against both trees. Counting the rows around each request
// shows that a refused one stores nothing and an accepted one stores exactly one token.
TEST_F(Tokens, CreationValidatesInOrderAndByListener) {
  const uuid user = add_user();
  const As s = user_session(user);
  struct Case {
    std::string name;
    // Chooses listener and credentials together: true sends through the admin tree with the
    // administrator's session, false through the user tree with the hosting user's.
    bool admin_tree;
    std::string body;
    std::string detail;  // empty: created
  };
  // The refusal lists the scopes that are not permitted in the order sent, repeats included: of
  // four scopes, sites.read is left out, accounts.read appears twice and the quote in x"y comes
  // back escaped. A name of space, tab and no-break space counts as empty, and as that request has
  // no scopes either, its message shows that the name is checked first. An expiry equal to the
  // clock is refused at creation, although authentication still admits a token at that instant;
  // one second ahead is enough.
  const std::vector<Case> cases{
      {"user scopes on the user tree", false, created_token_body("ci", R"(["sites.read","files.write"])"), ""},
      {"an administrator scope on the user tree", false,
       created_token_body("ci", R"(["sites.read","accounts.read","x\"y","accounts.read"])"),
       R"(input validation: scopes: scope(s) not permitted for your role: ["accounts.read", "x\"y", "accounts.read"])"},
      {"a user scope on the admin tree", true, created_token_body("ci", R"(["sites.read"])"),
       R"(input validation: scopes: scope(s) not permitted for your role: ["sites.read"])"},
      {"an administrator scope on the admin tree", true, created_token_body("ci", R"(["system.read"])"), ""},
      {"the wildcard", false, created_token_body("ci", R"(["*"])"),
       R"(input validation: scopes: scope(s) not permitted for your role: ["*"])"},
      {"blank name and no scopes", false, created_token_body(" \t\u00a0", "[]"),
       "input validation: name: must not be empty"},
      {"no scopes", false, created_token_body("ci", "[]"), "input validation: scopes: select at least one scope"},
      {"expiry now", false, created_token_body("ci", R"(["sites.read"])", "\"" + hv::format_rfc3339(clock->now()) + "\""),
       "input validation: expires_at: must be in the future"},
      {"expiry a second ahead", false,
       created_token_body("ci", R"(["sites.read"])", "\"" + hv::format_rfc3339(clock->now() + 1s) + "\""), ""},
  };
  // The admin tree needs an administrator's session.
  const uuid admin = add_user("admin");
  const As a = admin_session(admin);
  for (const auto& c : cases) {
    // Taken anew for each case, because the accepted cases before it have added rows.
    const auto before = count("SELECT count(*) FROM api_tokens");
    Reply r = c.admin_tree ? send_admin(a, POST, "/me/api-tokens", c.body) : send(s, POST, "/me/api-tokens", c.body);
    if (c.detail.empty()) {
      EXPECT_EQ(r.status, 201) << c.name << ": " << r.body;
      EXPECT_EQ(count("SELECT count(*) FROM api_tokens"), before + 1) << c.name;
    } else {
      EXPECT_EQ(r.status, 422) << c.name;
      EXPECT_EQ(detail(r), c.detail) << c.name;
      EXPECT_EQ(count("SELECT count(*) FROM api_tokens"), before) << c.name;
    }
  }
}

// Follows one token from the reply through its stored row and audit entry to its first use and the
// listing.
TEST_F(Tokens, ACreatedTokenIsShownOnceStoredAsItsDigestAndWorks) {
  const uuid user = add_user();
  make_account(user);
  const As s = user_session(user);
  // The padded name and the repeated scope are there on purpose: both must come back, be stored
  // and be audited as sent, neither trimmed nor merged.
  Reply r = send(s, POST, "/me/api-tokens", created_token_body("  deploy bot ", R"(["sites.read","sites.read"])"));
  ASSERT_EQ(r.status, 201) << r.body;
  const auto body = body_of(r).as_object();
  EXPECT_EQ(r.body.find(R"({"token":)"), 0u);  // members in their declared order
  const std::string tok(body.at("token").as_string());
  // 50 is the 7 characters of the prefix hv_pat_ plus 43 more.
  EXPECT_EQ(tok.size(), 50u);
  EXPECT_TRUE(tok.starts_with("hv_pat_"));
  EXPECT_EQ(body.at("name").as_string(), "  deploy bot ");
  EXPECT_EQ(hv::json::to_string(body.at("scopes")), R"(["sites.read","sites.read"])");
  EXPECT_TRUE(body.at("expires_at").is_null());
  const std::string id(body.at("id").as_string());
  // The column holds the SHA-256 of the whole token text, prefix included. Session tokens differ:
  // there the decoded bytes are hashed, as session_id() in the fixture does it.
  EXPECT_EQ(value("SELECT encode(token_hash, 'hex') FROM api_tokens WHERE id = '" + id + "'"),
            ::auth::sha256_hex(tok));
  EXPECT_EQ(value("SELECT name FROM api_tokens WHERE id = '" + id + "'"), "  deploy bot ");
  // Comparing as jsonb makes key order and spacing in the stored details irrelevant, but array
  // elements still count, so the repeated scope has to be there twice.
  EXPECT_EQ(count("SELECT count(*) FROM audit_log WHERE action = 'profile.api_token.created' AND target_id = '" + id +
                  "' AND details = '{\"name\":\"  deploy bot \",\"scopes\":[\"sites.read\",\"sites.read\"]}'::jsonb"),
            1);
  // The token works at once; the listing never shows it again.
  EXPECT_EQ(send(As{{}, {}, tok}, GET, "/sites").status, 200);
  Reply second = send(s, POST, "/me/api-tokens", created_token_body("b", R"(["files.read"])"));
  ASSERT_EQ(second.status, 201);
  // Two creations by the same user must not yield the same token.
  EXPECT_NE(std::string(body_of(second).at("token").as_string()), tok);
  Reply listed = send(s, GET, "/me/api-tokens");
  EXPECT_EQ(listed.body.find(tok), std::string::npos);
  // The digest stays out of the listing as well, under whatever member name contains this word.
  EXPECT_EQ(listed.body.find("hash"), std::string::npos);
}

// Managing tokens and sessions takes a session. The token below has three scopes and belongs to
// the right user, yet each of these requests is turned away with 401.
TEST_F(Tokens, ATokenCannotMintRevokeOrEndSessions) {
  const uuid user = add_user();
  make_account(user);
  uuid id{};
  const As t = token(user, {"sites.read", "sites.write", "files.write"}, "NULL", &id);
  const As s = user_session(user);
  // A real session of the same user, so the 401 for ending it cannot come from a missing target.
  const uuid session = session_id(s);
  struct Case {
    Method method;
    std::string target, body;
  };
  // The malformed body and the malformed id also get 401, not a complaint about the input, so the
  // kind of credential is checked before either is looked at.
  for (const auto& c : std::vector<Case>{{POST, "/me/api-tokens", created_token_body("x", R"(["sites.read"])")},
                                         {POST, "/me/api-tokens", "not json"},
                                         {DELETE, "/me/api-tokens/" + text(id), ""},
                                         {DELETE, "/me/api-tokens/not-a-uuid", ""},
                                         {DELETE, "/me/sessions/" + text(session), ""}}) {
    Reply r = send(t, c.method, c.target, c.body);
    EXPECT_EQ(r.status, 401) << c.target << " " << c.body;
  }
  // These queries have no WHERE clause and read the whole tables. They hold because the test makes
  // one token and one session; another of either would need a filter here.
  EXPECT_EQ(count("SELECT count(*) FROM api_tokens"), 1);
  EXPECT_EQ(value("SELECT revoked_at IS NULL FROM api_tokens"), "t");
  EXPECT_EQ(count("SELECT count(*) FROM sessions"), 1);
}

// Revoking twice succeeds twice. The second call leaves revoked_at as it was but still writes an
// audit row, hence the count of 2 below.
TEST_F(Tokens, RevocationKeepsTheFirstTimeAndFindsOnlyTheCallersTokens) {
  const uuid user = add_user();
  make_account(user);
  const As s = user_session(user);
  uuid id{};
  const As t = token(user, {"sites.read"}, "NULL", &id);
  EXPECT_EQ(send(s, DELETE, "/me/api-tokens/" + text(id)).status, 204);
  const std::string first = value("SELECT revoked_at FROM api_tokens WHERE id = '" + text(id) + "'");
  // Moves the clock on by a minute, so a second stamp taken from it would differ from the first.
  clock->advance(60s);
  EXPECT_EQ(send(s, DELETE, "/me/api-tokens/" + text(id)).status, 204);
  EXPECT_EQ(value("SELECT revoked_at FROM api_tokens WHERE id = '" + text(id) + "'"), first);
  EXPECT_EQ(audit_rows("profile.api_token.revoked"), 2);
  EXPECT_EQ(send(t, GET, "/sites").status, 401);

  const uuid other = add_user();
  uuid theirs{};
  token(other, {"sites.read"}, "NULL", &theirs);
  // Another user's token and an id that does not exist get the same status and slug, so the answer
  // does not reveal that the first one exists.
  for (const auto& target : {text(theirs), text(random_id())}) {
    Reply r = send(s, DELETE, "/me/api-tokens/" + target);
    EXPECT_EQ(r.status, 404) << target;
    EXPECT_EQ(problem_slug(r), "not-found");
  }
  EXPECT_EQ(value("SELECT revoked_at IS NULL FROM api_tokens WHERE id = '" + text(theirs) + "'"), "t");
  // An id that is not a UUID is a bad request (400), as opposed to a well-formed one that is not
  // found (404).
  EXPECT_EQ(send(s, DELETE, "/me/api-tokens/12").status, 400);
}

// Revoked tokens stay in the listing with their revocation time, and an empty listing is an empty
// array, not an error.
TEST_F(Tokens, TheListingShowsEveryTokenNewestFirst) {
  const uuid user = add_user();
  const As s = user_session(user);
  EXPECT_EQ(send(s, GET, "/me/api-tokens").body, "[]");
  uuid old_id{}, new_id{};
  token(user, {"files.read"}, at(3600s), &old_id);
  // Setting the older token back a day fixes the expected order by creation time, however quickly
  // the two inserts follow each other. The half second in revoked_at checks that a fraction is
  // printed as .5, without trailing zeros.
  exec("UPDATE api_tokens SET created_at = now() - interval '1 day', revoked_at = '2026-01-02T03:04:05.5Z' WHERE id = '" +
       text(old_id) + "'");
  token(user, {"sites.read", "mail.read"}, "NULL", &new_id);
  token(add_user(), {"sites.read"});  // another user's
  Reply r = send(s, GET, "/me/api-tokens");
  ASSERT_EQ(r.status, 200) << r.body;
  const auto list = body_of(r).as_array();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].at("id").as_string(), text(new_id));
  EXPECT_TRUE(list[0].at("last_used_at").is_null());
  EXPECT_TRUE(list[0].at("expires_at").is_null());
  EXPECT_TRUE(list[0].at("revoked_at").is_null());
  EXPECT_EQ(hv::json::to_string(list[0].at("scopes")), R"(["sites.read","mail.read"])");
  EXPECT_EQ(list[1].at("revoked_at").as_string(), "2026-01-02T03:04:05.5Z");
  EXPECT_TRUE(r.body.starts_with(R"([{"id":")"));
  // Member order is checked on the raw text by position, starting at the first name: scopes comes
  // before last_used_at, and expires_at before revoked_at before created_at.
  const std::string keys = r.body.substr(r.body.find("\"name\""));
  EXPECT_LT(keys.find("\"scopes\""), keys.find("\"last_used_at\""));
  EXPECT_LT(keys.find("\"expires_at\""), keys.find("\"revoked_at\""));
  EXPECT_LT(keys.find("\"revoked_at\""), keys.find("\"created_at\""));
}

class Sessions : public UserFixture {};

// One administrator has a session on each listener. Either listener lists both, and the mark moves
// to the one that made the request.
TEST_F(Sessions, TheListingMarksTheCurrentSessionAndShowsBothListeners) {
  const uuid user = add_user("admin");
  const As mine = user_session(user);
  const As admin_side = admin_session(user);
  const As expiring = user_session(user);
  // An expiry equal to the clock already takes a session off the listing, whereas an API token is
  // still admitted at its own expiry instant.
  exec("UPDATE sessions SET expires_at = '" + hv::format_rfc3339(clock->now()) + "' WHERE id = '" +
       text(session_id(expiring)) + "'");
  for (bool on_admin : {false, true}) {
    Reply r = on_admin ? send_admin(admin_side, GET, "/me/sessions") : send(mine, GET, "/me/sessions");
    ASSERT_EQ(r.status, 200) << r.body;
    const auto list = body_of(r).as_array();
    ASSERT_EQ(list.size(), 2u) << r.body;  // the one expiring now is not listed
    int current = 0;
    for (const auto& s : list) {
      const bool is_current = s.at("is_current").as_bool();
      // The bool adds 0 or 1, so the total checked after the loop proves that exactly one entry is
      // marked.
      current += is_current;
      if (is_current) EXPECT_EQ(s.at("id").as_string(), text(session_id(on_admin ? admin_side : mine)));
      EXPECT_TRUE(s.at("ip").is_null());
      EXPECT_TRUE(s.at("user_agent").is_null());
    }
    EXPECT_EQ(current, 1);
  }
  // A token caller has no session of its own, so no entry may be marked as current.
  Reply by_token = send(token(user, {"sites.read"}), GET, "/me/sessions");
  ASSERT_EQ(by_token.status, 200);
  for (const auto& s : body_of(by_token).as_array()) EXPECT_FALSE(s.at("is_current").as_bool());
}

// Ending a session deletes its row, unlike a token's revocation, which keeps the row and stamps
// it. The cookie of an ended session gets 401 on its next request.
TEST_F(Sessions, RevocationEndsOneOfTheCallersSessions) {
  const uuid user = add_user("admin");
  const As mine = user_session(user);
  const As laptop = user_session(user);
  const As admin_side = admin_session(user);
  const As other = user_session(add_user());
  const As expired = user_session(user);
  // The expired session keeps its row, so the 404 further down is a decision about expiry and not
  // the lack of a row.
  const uuid expired_id = session_id(expired);
  exec("UPDATE sessions SET expires_at = now() - interval '1 day' WHERE id = '" + text(expired_id) + "'");

  // The id has to be read before the session is ended: session_id() looks the row up by the cookie
  // and would find nothing afterwards.
  const uuid laptop_id = session_id(laptop);
  EXPECT_EQ(send(mine, DELETE, "/me/sessions/" + text(laptop_id)).status, 204);
  EXPECT_EQ(count("SELECT count(*) FROM sessions WHERE id = '" + text(laptop_id) + "'"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM audit_log WHERE action = 'profile.session.revoked' AND target_kind = 'session' "
                  "AND target_id = '" + text(laptop_id) + "'"),
            1);
  EXPECT_EQ(send(laptop, GET, "/me/sessions").status, 401);
  // An admin-listener session of the caller, from the user tree.
  EXPECT_EQ(send(mine, DELETE, "/me/sessions/" + text(session_id(admin_side))).status, 204);
  EXPECT_EQ(send_admin(admin_side, GET, "/me/sessions").status, 401);
  // Another user's session and an expired one are not the caller's to end.
  for (const auto& id : {session_id(other), expired_id}) {
    // Both get 404, and the count after it confirms that the row was left alone.
    Reply r = send(mine, DELETE, "/me/sessions/" + text(id));
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(count("SELECT count(*) FROM sessions WHERE id = '" + text(id) + "'"), 1);
  }
  // The session of the request itself.
  EXPECT_EQ(send(mine, DELETE, "/me/sessions/" + text(session_id(mine))).status, 204);
  // This has to come last, since mine makes the requests above and is of no use once it has ended
  // itself.
  EXPECT_EQ(send(mine, GET, "/me/sessions").status, 401);
}

}  // namespace
}  // namespace usertest
