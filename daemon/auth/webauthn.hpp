#pragma once
// Passkeys: the relying party built once at start-up, the challenge store that keeps a
// ceremony's state between its start and finish requests, and the 'webauthn' rows of
// mfa_factors ({"passkey": the stored credential, "name": display name}).
//
// Registration (the profile's passkey routes):
//   start_registration(user, email) -> {challenge id, creation options}; Registration
//     state kept 300 s; the user's passkeys are excluded.
//   finish_registration(user, challenge id, credential JSON, name) -> the new passkey,
//     inserted. The challenge is taken once; it must be a registration of this user
//     (SessionInvalid when it is unknown, expired, spent, another user's or another kind).
// Authentication (the login's passkey step):
//   start_authentication(user) -> {challenge id, request options}; Authentication state
//     kept 300 s.
//   finish_authentication(user, challenge id, assertion JSON): the challenge is taken once
//     and must be an authentication of this user; the assertion is checked against the
//     user's passkeys read fresh, and the passkey's new counter is written only if the row
//     is still as read (a concurrent assertion with a cloned authenticator fails).
// Every other ceremony refusal (tampered signature, wrong origin or challenge, an excluded
// credential, a replayed or unknown authentication challenge, another user's challenge,
// counter regression) is TwoFactorFailed(Webauthn); the reason is logged, not answered.
#include "auth/error.hpp"
#include "auth/webauthn/challenge_store.hpp"
#include "auth/webauthn/passkey.hpp"
#include "auth/webauthn/relying_party.hpp"
#include "common/clock.hpp"
#include "common/result.hpp"
#include "pg/pool.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <boost/uuid/uuid.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace halvenord::auth {

inline constexpr std::chrono::seconds kChallengeLifetime{300};

struct StoredPasskey {
  std::string credential_id;  // base64url, unpadded
  std::string name;
  ::auth::webauthn::Passkey passkey;
};

struct CeremonyStart {
  boost::uuids::uuid challenge_id{};
  boost::json::value options;  // {"publicKey": ...}, for navigator.credentials
};

class WebauthnService {
 public:
  // rp_id: the panel's host name; origin: "https://" and the host; name: "Halvenore".
  // Internal "webauthn builder: {}" / "webauthn build: {}" when the relying party refuses
  // them (start-up reports it and stops).
  static hv::Result<std::shared_ptr<WebauthnService>, ::auth::AuthError> create(
      pg::Pool pool, std::shared_ptr<hv::Clock> clock, std::string rp_id, std::string origin, std::string rp_name,
      std::shared_ptr<::auth::webauthn::ChallengeStore> challenges);

  boost::asio::awaitable<hv::Result<CeremonyStart, ::auth::AuthError>> start_registration(boost::uuids::uuid user_id,
                                                                                         std::string email) const;
  boost::asio::awaitable<hv::Result<StoredPasskey, ::auth::AuthError>> finish_registration(
      boost::uuids::uuid user_id, boost::uuids::uuid challenge_id, boost::json::value credential,
      std::string name) const;

  boost::asio::awaitable<hv::Result<CeremonyStart, ::auth::AuthError>> start_authentication(
      boost::uuids::uuid user_id) const;
  boost::asio::awaitable<hv::Result<void, ::auth::AuthError>> finish_authentication(
      boost::uuids::uuid user_id, boost::uuids::uuid challenge_id, boost::json::value assertion) const;

 private:
  WebauthnService(pg::Pool pool, std::shared_ptr<hv::Clock> clock, ::auth::webauthn::RelyingParty rp,
                  std::shared_ptr<::auth::webauthn::ChallengeStore> challenges);

  pg::Pool pool_;
  std::shared_ptr<hv::Clock> clock_;
  ::auth::webauthn::RelyingParty rp_;
  std::shared_ptr<::auth::webauthn::ChallengeStore> challenges_;
};

namespace webauthn {

// The user's live second factors (TOTP and passkeys, not consumed). Db on failure.
boost::asio::awaitable<hv::Result<std::int64_t, ::auth::AuthError>> count_second_factors(pg::Pool pool,
                                                                                        boost::uuids::uuid user_id);
// The same inside the caller's transaction.
boost::asio::awaitable<hv::Result<std::int64_t, ::auth::AuthError>> count_second_factors(pg::Transaction& tx,
                                                                                        boost::uuids::uuid user_id);

// Passkey rows are found by the credential id text (base64url, unpadded) compared byte for
// byte, the first in row order; a row met before the match that does not read fails the call
// (Internal), as does a database failure (Db). false: the user has no such passkey.
//
// Sets the passkey's display name, keeping the rest of its row.
boost::asio::awaitable<hv::Result<bool, ::auth::AuthError>> rename_passkey(pg::Pool pool, boost::uuids::uuid user_id,
                                                                           std::string credential_id,
                                                                           std::string name);
// Deletes the passkey inside the caller's transaction.
boost::asio::awaitable<hv::Result<bool, ::auth::AuthError>> delete_passkey(pg::Transaction& tx,
                                                                           boost::uuids::uuid user_id,
                                                                           std::string credential_id);

// The user's passkeys in row order. Db on failure; a row that does not read fails the call.
boost::asio::awaitable<hv::Result<std::vector<StoredPasskey>, ::auth::AuthError>> load_passkeys(
    pg::Pool pool, boost::uuids::uuid user_id);

}  // namespace webauthn

}  // namespace halvenord::auth
