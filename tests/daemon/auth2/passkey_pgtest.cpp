// The passkey service over PostgreSQL and Redis with the software authenticator of the
// authentication library's tests.
#include "fixture.hpp"

#include "../../libs/auth/soft_authenticator.hpp"
#include "auth/encoding.hpp"
#include "auth/webauthn/challenge_store.hpp"
#include "daemon/auth/totp.hpp"
#include "daemon/auth/webauthn.hpp"
#include "redis/pool.hpp"
#include "support/lock_holder.hpp"

#include <boost/uuid/uuid_io.hpp>

#include <functional>
#include <string>
#include <vector>

namespace auth2test {
namespace {

using ::auth::AuthError;
using halvenord::auth::WebauthnService;
using hv::test::Ceremony;
using hv::test::SoftAuthenticator;
namespace wa = ::auth::webauthn;
namespace hw = halvenord::auth::webauthn;

constexpr std::string_view kRpId = "panel.example.test";
constexpr std::string_view kOrigin = "https://panel.example.test";

class PasskeyTest : public Auth2Fixture {
 public:
  void SetUp() override {
    Auth2Fixture::SetUp();
    auto redis = redis::RedisPool::open(ioc.get_executor(), hv::test::redis_url());
    ASSERT_TRUE(redis.has_value());
    auto store = std::make_shared<wa::RedisChallengeStore>(*redis);
    auto made = WebauthnService::create(*pool, clock, std::string(kRpId), std::string(kOrigin), "Halvenore", store);
    ASSERT_TRUE(made) << made.error();
    service = *made;
  }

  // The client's view of a started ceremony.
  Ceremony ceremony(const halvenord::auth::CeremonyStart& start) {
    return hv::test::ceremony_for(start.options, std::string(kOrigin), std::string(kRpId));
  }

  // Registers the authenticator's passkey for the user.
  void register_passkey(boost::uuids::uuid user, SoftAuthenticator& authn, std::string name = "Laptop") {
    auto start = run(service->start_registration(user, "pk@example.test"));
    ASSERT_TRUE(start) << start.error();
    auto done = run(service->finish_registration(user, start->challenge_id, authn.make_registration(ceremony(*start)),
                                                 std::move(name)));
    ASSERT_TRUE(done) << done.error();
  }

  std::shared_ptr<WebauthnService> service;
};

TEST_F(PasskeyTest, RegisteredPasskeyIsStoredListedAndCounted) {
  const auto user = add_user("pk@example.test");
  SoftAuthenticator authn;
  auto start = run(service->start_registration(user, "pk@example.test"));
  ASSERT_TRUE(start) << start.error();
  auto done = run(service->finish_registration(user, start->challenge_id, authn.make_registration(ceremony(*start)),
                                               "  Work key  "));
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(done->name, "Work key");
  EXPECT_EQ(done->credential_id, ::auth::base64url_encode(authn.credential_id()));

  auto listed = run(hw::load_passkeys(*pool, user));
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].name, "Work key");
  EXPECT_EQ((*listed)[0].passkey.cred_id, authn.credential_id());

  // Second factors: the passkey and a TOTP factor count; recovery codes and consumed rows do not.
  EXPECT_EQ(run(hw::count_second_factors(*pool, user)).value(), 1);
  ASSERT_TRUE(run(halvenord::auth::totp::store_secret(halvenord::auth::totp::TotpService::from_state(state), user,
                                                      "pk@example.test")));
  sql("INSERT INTO mfa_factors (id, user_id, kind, data) VALUES ($1, $2, 'recovery_code', '{\"hash\":\"x\"}')",
      pg::make_params(new_id(), user));
  sql("INSERT INTO mfa_factors (id, user_id, kind, data, consumed_at) VALUES ($1, $2, 'webauthn', '{}', now())",
      pg::make_params(new_id(), user));
  EXPECT_EQ(run(hw::count_second_factors(*pool, user)).value(), 2);

  // The same challenge cannot finish a second registration.
  SoftAuthenticator other;
  auto replay = run(service->finish_registration(user, start->challenge_id, other.make_registration(ceremony(*start)),
                                                 "Again"));
  ASSERT_FALSE(replay);
  EXPECT_EQ(replay.error(), AuthError::session_invalid());
}

TEST_F(PasskeyTest, AssertionPassesOnceAndMovesTheCounter) {
  const auto user = add_user("pk@example.test");
  SoftAuthenticator authn;
  register_passkey(user, authn);

  auto start = run(service->start_authentication(user));
  ASSERT_TRUE(start) << start.error();
  const auto c = ceremony(*start);
  const auto assertion = authn.make_assertion(c);
  auto ok = run(service->finish_authentication(user, start->challenge_id, assertion));
  ASSERT_TRUE(ok) << ok.error();
  auto listed = run(hw::load_passkeys(*pool, user)).value();
  EXPECT_EQ(listed.at(0).passkey.counter, authn.counter());

  // Replaying the assertion (its challenge is gone).
  EXPECT_EQ(run(service->finish_authentication(user, start->challenge_id, assertion)).error(),
            AuthError::two_factor_failed(::auth::MfaKind::Webauthn));
}

// A sign-in that moves the counter while a rename of the same passkey waits for the row: the
// rename changes the name only, so the counter stays where the sign-in put it.
TEST_F(PasskeyTest, RenameKeepsACounterMovedMeanwhile) {
  const auto user = add_user("pk@example.test");
  SoftAuthenticator authn;
  register_passkey(user, authn);
  const auto cred = run(hw::load_passkeys(*pool, user)).value().at(0).credential_id;
  const auto user_text = boost::uuids::to_string(user);
  hv::test::LockHolder signin(
      conninfo, "SELECT 1 FROM mfa_factors WHERE user_id = '" + user_text + "' FOR UPDATE", 1,
      "UPDATE mfa_factors SET data = jsonb_set(data, '{passkey,cred,counter}', '41') WHERE user_id = '" + user_text + "'");
  ASSERT_EQ(signin.wait_locked(), "");
  auto renamed = run(hw::rename_passkey(*pool, user, cred, "Desk"));
  ASSERT_EQ(signin.finish(), "");
  ASSERT_TRUE(renamed) << renamed.error();
  EXPECT_TRUE(*renamed);
  const auto listed = run(hw::load_passkeys(*pool, user)).value();
  EXPECT_EQ(listed.at(0).name, "Desk");
  EXPECT_EQ(listed.at(0).passkey.counter, 41u);
}

TEST_F(PasskeyTest, RefusedAssertions) {
  const auto user = add_user("pk@example.test");
  const auto intruder = add_user("other@example.test");
  SoftAuthenticator authn;
  register_passkey(user, authn);

  struct Case {
    std::string name;
    std::function<void(Ceremony&)> bend;
    bool other_users_challenge = false;
  };
  for (const auto& c : std::vector<Case>{
           {"tampered signature", [](Ceremony& x) { x.tamper_signature = true; }},
           {"client data changed after signing", [](Ceremony& x) { x.tamper_client_data_after_signing = true; }},
           {"wrong origin", [](Ceremony& x) { x.origin = "https://evil.example.test"; }},
           {"wrong challenge", [](Ceremony& x) { x.challenge[0] ^= 1; }},
           {"wrong relying party", [](Ceremony& x) { x.rp_id = "evil.example.test"; }},
           {"counter regression", [](Ceremony& x) { x.counter = 0; }},
           {"another user's challenge", [](Ceremony&) {}, true},
       }) {
    if (c.name == "counter regression") {
      // One good assertion first, so the stored counter is above zero.
      auto s = run(service->start_authentication(user)).value();
      ASSERT_TRUE(run(service->finish_authentication(user, s.challenge_id, authn.make_assertion(ceremony(s)))));
    }
    auto start = run(service->start_authentication(user));
    ASSERT_TRUE(start) << c.name;
    auto cer = ceremony(*start);
    c.bend(cer);
    const auto who = c.other_users_challenge ? intruder : user;
    auto r = run(service->finish_authentication(who, start->challenge_id, authn.make_assertion(cer)));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), AuthError::two_factor_failed(::auth::MfaKind::Webauthn)) << c.name;
  }
  // A user without passkeys cannot start.
  auto none = run(service->start_authentication(intruder));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, AuthError::Kind::Internal);
}

TEST_F(PasskeyTest, RelyingPartyIdMustBeTheOriginsHost) {
  auto store = std::make_shared<wa::RedisChallengeStore>(state.redis);
  for (const std::string id : {"panel.example.test:8443", "panel.example.test/path"}) {
    auto made = WebauthnService::create(*pool, clock, id, "https://" + id, "Halvenore", store);
    ASSERT_FALSE(made) << id;
    EXPECT_EQ(made.error().kind, AuthError::Kind::Internal) << id;
    EXPECT_TRUE(made.error().text.starts_with("webauthn builder: ")) << made.error();
  }
}

}  // namespace
}  // namespace auth2test
