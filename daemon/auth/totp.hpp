#pragma once
// A user's TOTP factor: one 'totp' row of mfa_factors whose data is
//   {"secret_sealed": base64url (unpadded) of the 20-byte secret sealed with the master key,
//    "last_used_step": null or the 30-second step the last accepted code belonged to}.
// The secret never rests in the clear: store_secret seals it, verify (and anything else that
// needs the secret) opens it through open_secret.
//
// Replay guard: a code is accepted only when the step it belongs to is later than the stored
// one, and that step is recorded only by an UPDATE that requires the stored step to be absent
// or smaller; a code counts as accepted only when that UPDATE changed the row. So no code is
// accepted twice, neither later nor by two requests at the same moment.
#include "auth/error.hpp"
#include "auth/random.hpp"
#include "common/clock.hpp"
#include "common/result.hpp"
#include "daemon/app_state.hpp"
#include "pg/pool.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <boost/uuid/uuid.hpp>

#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace halvenord::auth::totp {

// Cheap to build; callers build one per request from the application state.
class TotpService {
 public:
  TotpService(pg::Pool pool, std::shared_ptr<hv::Clock> clock, std::shared_ptr<const Key32> master_key);
  static TotpService from_state(const AppState& state);

  std::string_view issuer() const noexcept;  // "Halvenore"
  const pg::Pool& pool() const noexcept { return pool_; }
  const std::shared_ptr<hv::Clock>& clock() const noexcept { return clock_; }
  const Key32& master_key() const noexcept { return *master_key_; }

 private:
  pg::Pool pool_;
  std::shared_ptr<hv::Clock> clock_;
  std::shared_ptr<const Key32> master_key_;
};

struct StoredSecret {
  boost::uuids::uuid factor_id{};
  std::string otpauth_url;
  std::string secret_base32;  // shown to the user once; not stored in this form
};

// Draws a new secret for the user (account name: the e-mail address) and replaces the
// user's TOTP row with it in one transaction (the old factor stays when anything fails).
// Internal "totp ctor: {}" when the account name contains ':'; Internal for a sealing or
// random-source failure; Db on a database failure.
boost::asio::awaitable<hv::Result<StoredSecret, ::auth::AuthError>> store_secret(TotpService service,
                                                                                  boost::uuids::uuid user_id,
                                                                                  std::string account_name);
// The same on the caller's transaction, which commits it (or not) with the rest of its change.
boost::asio::awaitable<hv::Result<StoredSecret, ::auth::AuthError>> store_secret(pg::Transaction& tx,
                                                                                  TotpService service,
                                                                                  boost::uuids::uuid user_id,
                                                                                  std::string account_name);

// Accepts the code (compared exactly as given) when it belongs to the current step or one
// step either side, and that step is later than the step of the last code accepted for the
// user; records the code's step. SessionInvalid when the user has no TOTP row; TwoFactorFailed(Totp) for a
// wrong, replayed or raced code; Internal for an unreadable row; Db on a database failure.
boost::asio::awaitable<hv::Result<void, ::auth::AuthError>> verify(TotpService service, boost::uuids::uuid user_id,
                                                                   std::string code);

// Deletes the user's TOTP factor (none is fine). Db on a database failure.
boost::asio::awaitable<hv::Result<void, ::auth::AuthError>> remove(TotpService service, boost::uuids::uuid user_id);

// The stored data of a new factor: the secret sealed under `key`, no step used yet.
hv::Result<boost::json::value, ::auth::AuthError> sealed_data(const Key32& key, std::span<const std::uint8_t> secret);

// The secret bytes of a stored row's data. Internal "totp row missing secret_sealed" when
// the member is absent or not a text, Internal "totp secret open: {}" when it does not open
// under `key`.
hv::Result<::auth::Bytes, ::auth::AuthError> open_secret(const Key32& key, const boost::json::value& data);

}  // namespace halvenord::auth::totp
