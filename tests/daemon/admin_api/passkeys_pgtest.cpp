// The caller's passkeys on both trees, with a software authenticator doing the browser's part
// of the ceremony: registration, listing, renaming, removal and the challenge's single use.
#include "profile_fixture.hpp"

#include "auth/encoding.hpp"
#include "redis/client.hpp"
#include "redis/pool.hpp"

#include <boost/json/array.hpp>

#include <set>
#include <string>
#include <vector>

namespace admintest {
namespace {

using http::Method;
using hv::test::SoftAuthenticator;

// The helpers take the tree as an argument, so one test body can drive either listener. Those for
// listing and starting expect a 200 themselves, while finish and rename hand back the raw reply,
// because the tests use them for refusals as well as successes.
class PasskeyRoutesTest : public ProfileFixture {
 protected:
  boost::json::array listed(Tree tree, const As& who) {
    const auto r = on(tree, who, Method::get, "/me/passkeys");
    EXPECT_EQ(r.status, 200) << r.body;
    const auto v = body_of(r);
    return v.is_array() ? v.as_array() : boost::json::array{};
  }
  // The body is broken JSON on purpose: a 200 shows that the route starts a ceremony without
  // reading what was sent. The answer carries the challenge id and the creation options, and
  // finish needs both.
  boost::json::value start(Tree tree, const As& who) {
    const auto r = on(tree, who, Method::post, "/me/passkeys/register/start", "{malformed");
    EXPECT_EQ(r.status, 200) << r.body;
    return body_of(r);
  }
  // Signs the ceremony derived from the start answer, or `bent` in its place when that is given.
  // The challenge id comes from `started` either way, so a bent ceremony differs from a good one
  // just in what the authenticator signs.
  Reply finish(Tree tree, const As& who, const boost::json::value& started, SoftAuthenticator& authn,
               const std::string& name, hv::test::Ceremony* bent = nullptr) {
    const auto c = bent ? *bent : ceremony(started);
    return on(tree, who, Method::post, "/me/passkeys/register/finish",
              finish_body(started.at("challenge_id"), authn.make_registration(c), name));
  }
  Reply rename(Tree tree, const As& who, const std::string& cred, const std::string& name) {
    boost::json::object o;
    o["name"] = name;
    return on(tree, who, Method::patch, "/me/passkeys/" + cred, json_text(std::move(o)));
  }
  // Gives 1 when the key is there and 0 when it is not, as EXISTS counts the keys it finds, and -1
  // when there was no connection or the command failed. The pool and key are passed as parameters
  // because a coroutine copies those into its frame, whereas captures would stay in the lambda
  // object.
  std::int64_t redis_exists(const std::string& key) {
    return run([](std::shared_ptr<redis::RedisPool> p, std::string k) -> asio::awaitable<std::int64_t> {
      auto conn = co_await p->get();
      if (!conn) co_return -1;
      std::vector<std::string> args{"EXISTS", k};
      auto reply = co_await conn->command(std::move(args));
      co_return reply ? reply->integer : -1;
    }(state.redis, key));
  }
  // Drops the reply and does nothing without a connection, so a test has to check the effect
  // itself, for instance through redis_exists.
  void redis_command(std::vector<std::string> args) {
    run([](std::shared_ptr<redis::RedisPool> p, std::vector<std::string> a) -> asio::awaitable<void> {
      auto conn = co_await p->get();
      if (conn) co_await conn->command(std::move(a));
    }(state.redis, std::move(args)));
  }
};

// start -> finish -> list -> rename -> delete, the same on both trees.
TEST_F(PasskeyRoutesTest, CeremonyListRenameAndRemoveOnBothTrees) {
  for (Tree tree : {Tree::User, Tree::Admin}) {
    SCOPED_TRACE(tree_name(tree));
    const std::string email = std::string(tree == Tree::User ? "u" : "a") + "@example.test";
    const uuid user = add_user(email, tree == Tree::User ? "hosting_user" : "admin");
    const As s = session_on(tree, user);
    EXPECT_EQ(listed(tree, s).size(), 0u);

    // The creation options: the user's handle and address, nothing excluded yet.
    const auto first = start(tree, s);
    const auto& pk = first.at("options").at("publicKey");
    EXPECT_EQ(pk.at("user").at("name"), boost::json::value(email));
    EXPECT_EQ(pk.at("user").at("displayName"), boost::json::value(email));
    // The handle is the uuid's raw bytes in base64url, not an encoding of its printed form.
    EXPECT_EQ(pk.at("user").at("id"), boost::json::value(::auth::base64url_encode({user.data, user.size()})));
    EXPECT_EQ(pk.at("rp").at("id"), boost::json::value(kRpId));
    // With nothing to exclude the member is left out altogether; it is not sent as an empty array.
    EXPECT_FALSE(pk.as_object().contains("excludeCredentials"));
    const std::string challenge(first.at("challenge_id").as_string());
    EXPECT_EQ(redis_exists("halvenore:webauthn_chal:" + challenge), 1);

    SoftAuthenticator laptop;
    // The blanks around the name test trimming: both the listing and the audit row must show "Key
    // 1".
    const auto done = finish(tree, s, first, laptop, "  Key 1 ");
    ASSERT_EQ(done.status, 201) << done.body;
    EXPECT_TRUE(done.body.empty());
    const std::string cred = ::auth::base64url_encode(laptop.credential_id());
    auto list = listed(tree, s);
    ASSERT_EQ(list.size(), 1u);
    // Comparing the whole object also fails if the entry carries any member besides these two,
    // such as stored key material.
    EXPECT_EQ(list[0], (boost::json::object{{"credential_id", cred}, {"name", "Key 1"}}));
    EXPECT_EQ(value("SELECT details->>'name' FROM audit_log WHERE action = 'profile.passkey.registered' AND "
                    "actor_user_id = '" +
                    text(user) + "'"),
              "Key 1");

    // The challenge is spent.
    SoftAuthenticator other;
    // A fresh authenticator is used so that the used-up challenge is the one possible reason for
    // the refusal; the laptop's credential would be refused as a duplicate as well.
    const auto again = finish(tree, s, first, other, "Again");
    EXPECT_EQ(again.status, 500);
    EXPECT_EQ(problem_detail(again), "internal: finish registration: session expired or invalid");

    // The next ceremony excludes the registered credential, and the relying party refuses it.
    const auto second = start(tree, s);
    const auto& excluded = second.at("options").at("publicKey").at("excludeCredentials").as_array();
    ASSERT_EQ(excluded.size(), 1u);
    EXPECT_EQ(excluded[0].at("id"), boost::json::value(cred));
    // This challenge is unused, so the error differs from the one above: the service got as far as
    // checking the response and turned down a credential the user already has.
    const auto dup = finish(tree, s, second, laptop, "Twice");
    EXPECT_EQ(dup.status, 500);
    EXPECT_EQ(problem_detail(dup), "internal: finish registration: 2FA challenge failed: Webauthn");
    EXPECT_EQ(listed(tree, s).size(), 1u);

    // Renaming: trimmed, only the name changes; blanks and unknown ids are refused.
    const auto data_before = value("SELECT data->'passkey' FROM mfa_factors WHERE user_id = '" + text(user) + "'");
    EXPECT_EQ(rename(tree, s, cred, "\t Work laptop  ").status, 204);
    EXPECT_EQ(listed(tree, s)[0].at("name"), "Work laptop");
    EXPECT_EQ(value("SELECT data->'passkey' FROM mfa_factors WHERE user_id = '" + text(user) + "'"), data_before);
    const auto blank = rename(tree, s, cred, "   ");
    EXPECT_EQ(blank.status, 422);
    EXPECT_EQ(problem_detail(blank), "input validation: name: must not be empty");
    // Three near misses: the right id with padding added, the right id with its first character
    // changed, and a short well-formed id that belongs to nobody. The padded one shows that a
    // second spelling of the same bytes is not accepted.
    for (const std::string& wrong : std::vector<std::string>{cred + "=", "x" + cred.substr(1), std::string("AAAA")}) {
      // A credential id may itself begin with x, and then the altered id is the real one and would
      // not give a 404.
      if (wrong == cred) continue;
      EXPECT_EQ(rename(tree, s, wrong, "Nope").status, 404) << wrong;
      // The user has a single factor here, so a 404 in place of the 422 below shows that the id is
      // looked up before the last-factor rule is applied.
      EXPECT_EQ(on(tree, s, Method::delete_, "/me/passkeys/" + wrong).status, 404) << wrong;
    }
    EXPECT_EQ(count("SELECT count(*) FROM audit_log WHERE action LIKE 'profile.passkey.%' AND actor_user_id = '" +
                    text(user) + "'"),
              1);  // renaming is not audited

    // The only factor stays; with a second passkey the first may go.
    EXPECT_EQ(on(tree, s, Method::delete_, "/me/passkeys/" + cred).status, 422);
    SoftAuthenticator phone;
    // An empty name is accepted at registration and becomes "Passkey", unlike in a rename, where a
    // blank one is refused.
    ASSERT_EQ(finish(tree, s, start(tree, s), phone, "").status, 201);
    list = listed(tree, s);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[1].at("name"), "Passkey");
    const auto removed = on(tree, s, Method::delete_, "/me/passkeys/" + cred);
    EXPECT_EQ(removed.status, 204) << removed.body;
    list = listed(tree, s);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].at("credential_id"), boost::json::value(::auth::base64url_encode(phone.credential_id())));
    // Kind, target and details are joined into one string so that a single query checks all three.
    // The target is the credential id as the routes spell it, and the details stay empty.
    EXPECT_EQ(value("SELECT target_kind || ' ' || target_id || ' ' || details::text FROM audit_log WHERE action = "
                    "'profile.passkey.deleted' AND actor_user_id = '" +
                    text(user) + "'"),
              "passkey " + cred + " {}");
    // The rule counts the factors that are left and does not favour the first passkey: now that
    // the phone's is the last one, it cannot be removed either.
    EXPECT_EQ(on(tree, s, Method::delete_,
                 "/me/passkeys/" + std::string(list[0].at("credential_id").as_string()))
                  .status,
              422);
  }
}

TEST_F(PasskeyRoutesTest, ChallengesAreTheCallersOwnAndExpire) {
  const uuid alice = add_user("alice@example.test", "hosting_user");
  const uuid mallory = add_user("mallory@example.test", "hosting_user");
  const As a = user_session(alice);
  const As m = user_session(mallory);

  // Another user's challenge id: refused, and spent for its owner too.
  const auto started = start(Tree::User, a);
  SoftAuthenticator key;
  const auto stolen = finish(Tree::User, m, started, key, "Mine now");
  EXPECT_EQ(stolen.status, 500);
  EXPECT_EQ(problem_detail(stolen), "internal: finish registration: session expired or invalid");
  EXPECT_EQ(count("SELECT count(*) FROM mfa_factors WHERE kind = 'webauthn'"), 0);
  // The same start answer and authenticator would have registered for alice if mallory's attempt
  // had left the challenge in place, so this failure shows that it was consumed before its owner
  // was compared.
  EXPECT_EQ(finish(Tree::User, a, started, key, "Late").status, 500);

  // A refused response spends its challenge as well.
  const auto bent_start = start(Tree::User, a);
  // Just the origin is changed in an otherwise good ceremony, which pins the refusal on the origin
  // check.
  auto bent = ceremony(bent_start);
  bent.origin = "https://evil.example.test";
  const auto tampered = finish(Tree::User, a, bent_start, key, "Evil", &bent);
  EXPECT_EQ(problem_detail(tampered), "internal: finish registration: 2FA challenge failed: Webauthn");
  // The change of error text is the evidence: the first try failed on the response, while the
  // retry no longer finds a challenge to check it against.
  EXPECT_EQ(problem_detail(finish(Tree::User, a, bent_start, key, "Retry")),
            "internal: finish registration: session expired or invalid");

  // An expired challenge: Redis drops the key at its time to live.
  const auto expiring = start(Tree::User, a);
  const std::string key_name = "halvenore:webauthn_chal:" + std::string(expiring.at("challenge_id").as_string());
  // Redis counts the time to live on its own clock, which the fixture's clock does not move, so
  // the test shortens it to one millisecond.
  redis_command({"PEXPIRE", key_name, "1"});
  // Finishing before the key is gone would still find the challenge, so the loop polls until
  // EXISTS answers 0.
  while (redis_exists(key_name) != 0) {
  }
  EXPECT_EQ(problem_detail(finish(Tree::User, a, expiring, key, "Late")),
            "internal: finish registration: session expired or invalid");

  // A challenge id that is no UUID is the frame's refusal.
  const auto not_uuid = on(Tree::User, a, Method::post, "/me/passkeys/register/finish",
                           R"({"challenge_id":"nope","credential":{},"name":"x"})");
  EXPECT_EQ(not_uuid.status, 422);
  // The query names no user, so it covers alice and mallory together: none of the attempts above
  // stored a passkey.
  EXPECT_EQ(count("SELECT count(*) FROM mfa_factors WHERE kind = 'webauthn'"), 0);
}

// Two removals at once of a user's two passkeys: the user row's lock lets one through and
// refuses the other, so the last factor stays.
TEST_F(PasskeyRoutesTest, ConcurrentRemovalsKeepTheLastFactor) {
  const uuid user = add_user("pair@example.test", "hosting_user");
  const As s = user_session(user);
  // Each authenticator holds a credential of its own, so the user ends up with two passkeys and
  // either one could be removed on its own.
  SoftAuthenticator one, two;
  ASSERT_EQ(register_passkey(Tree::User, s, one, "One").status, 201);
  ASSERT_EQ(register_passkey(Tree::User, s, two, "Two").status, 201);
  const std::string first = ::auth::base64url_encode(one.credential_id());
  const std::string second = ::auth::base64url_encode(two.credential_id());

  // Both requests stop at the user row, held by the test, and go on together.
  const auto replies = race(user_port(),
                            {request_on(Tree::User, s, Method::delete_, "/me/passkeys/" + first),
                             request_on(Tree::User, s, Method::delete_, "/me/passkeys/" + second)},
                            {user});
  // Which request gets the lock first is not fixed, so the statuses are compared without regard to
  // order: one 204 and one 422, whichever passkey went.
  std::multiset<int> statuses{replies[0].status, replies[1].status};
  EXPECT_EQ(statuses, (std::multiset<int>{204, 422})) << replies[0].body << " / " << replies[1].body;
  EXPECT_EQ(count("SELECT count(*) FROM mfa_factors WHERE user_id = '" + text(user) + "' AND kind = 'webauthn'"), 1);
}

}  // namespace
}  // namespace admintest
