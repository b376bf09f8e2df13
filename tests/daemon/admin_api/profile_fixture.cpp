/*
 * Adds a master key and a passkey service to the admin fixture and sends requests to either tree.
 * The origin and relying party id given to the service in SetUp are the ones ceremony uses, which
 * is what makes the software authenticator's responses acceptable. Requests pass through
 * request_on, which picks the path prefix, and on, which picks the port. register_passkey joins
 * these into a full ceremony.
 */
#include "profile_fixture.hpp"

#include "auth/webauthn/challenge_store.hpp"
#include "daemon/auth/passwords.hpp"
#include "daemon/auth/webauthn.hpp"

namespace admintest {

void ProfileFixture::SetUp() {
  AdminFixture::SetUp();
  auto key = std::make_shared<halvenord::Key32>();
  // A fixed key is enough, since the tests need sealing and opening to agree within one run.
  key->fill(0x5a);
  state.master_key = key;
  auto store = std::make_shared<::auth::webauthn::RedisChallengeStore>(state.redis);
  auto webauthn = halvenord::auth::WebauthnService::create(*state.db, clock, std::string(kRpId), std::string(kOrigin),
                                                           "Halvenore", store);
  ASSERT_TRUE(webauthn) << webauthn.error().to_string();
  state.webauthn = *webauthn;
  serve();  // again, with the services above in the state the applications copy
}

Call ProfileFixture::request_on(Tree tree, const As& who, http::Method method, const std::string& target,
                                std::string body, std::optional<std::string> content_type) {
  Call c = request(who, method, target, std::move(body), std::move(content_type));
  // The target that request built is replaced for the user tree; for the admin tree it stands as
  // it is.
  if (tree == Tree::User) c.target = "/api/user/v1" + target;
  return c;
}

Reply ProfileFixture::on(Tree tree, const As& who, http::Method method, const std::string& target, std::string body,
                         std::optional<std::string> content_type) {
  return call(tree == Tree::User ? user_port() : admin_port(),
              request_on(tree, who, method, target, std::move(body), std::move(content_type)));
}

// Writes the row directly, so unlike the password route it ends no session and leaves no audit
// row.
void ProfileFixture::set_password(const uuid& user, const std::string& password) {
  auto hash = run(halvenord::auth::hash_password(password));
  ASSERT_TRUE(hash) << hash.error().to_string();
  exec("UPDATE users SET password_hash = '" + *hash + "' WHERE id = '" + text(user) + "'");
}

hv::test::Ceremony ProfileFixture::ceremony(const boost::json::value& start_answer) {
  return hv::test::ceremony_for(start_answer.at("options"), std::string(kOrigin), std::string(kRpId));
}

std::string ProfileFixture::json_text(boost::json::object o) {
  return hv::json::to_string(boost::json::value(std::move(o)));
}

std::string ProfileFixture::finish_body(const boost::json::value& challenge_id, boost::json::value credential,
                                        const std::string& name) {
  boost::json::object o;
  o["challenge_id"] = challenge_id;
  o["credential"] = std::move(credential);
  o["name"] = name;
  return json_text(std::move(o));
}

Reply ProfileFixture::register_passkey(Tree tree, const As& who, hv::test::SoftAuthenticator& authn,
                                       const std::string& name) {
  const auto start = on(tree, who, http::Method::post, "/me/passkeys/register/start");
  EXPECT_EQ(start.status, 200) << start.body;
  // Handing back the failed start answer lets the caller's own status check report it; reading a
  // challenge id from it would throw.
  if (start.status != 200) return start;
  const auto answer = body_of(start);
  return on(tree, who, http::Method::post, "/me/passkeys/register/finish",
            finish_body(answer.at("challenge_id"), authn.make_registration(ceremony(answer)), name));
}

}  // namespace admintest
