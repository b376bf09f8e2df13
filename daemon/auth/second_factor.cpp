/*
 * Turns a user's stored factors and whatever the request carried into one login outcome.
 * check_second_factor counts the factors, then tries recovery code, passkey assertion and TOTP
 * code in that order; the first branch that applies gives the answer and never falls through to
 * the next. Failures of a sent factor go through refused_factor, the one place that marks a
 * refusal as a failed login; other failures leave the mark off.
 */
#include "daemon/auth/second_factor.hpp"

#include "daemon/auth/enrollment.hpp"
#include "daemon/auth/recovery.hpp"
#include "daemon/auth/totp.hpp"
#include "pg/pool.hpp"
#include "pg/rows.hpp"

#include <fmt/format.h>

namespace halvenord::auth {
namespace {

namespace asio = boost::asio;
using ::auth::AuthError;

// The user's TOTP factors and passkeys, in one round trip.
constexpr std::string_view kCountFactors =
    "SELECT COUNT(*) FILTER (WHERE kind = 'totp') AS totp, COUNT(*) FILTER (WHERE kind = 'webauthn') AS passkeys "
    "FROM mfa_factors WHERE user_id = $1";

struct FactorCounts {
  std::int64_t totp = 0;
  std::int64_t passkeys = 0;
};

AuthError db_error(const pg::Error& e) { return AuthError::db(e.message()); }

SecondFactorRefusal refusal(ApiError error, bool counts = false) { return SecondFactorRefusal{std::move(error), counts}; }

// An aggregate without GROUP BY yields one row even when nothing matches, so a user without
// factors reads as 0 and 0, not as a query error.
asio::awaitable<hv::Result<FactorCounts, AuthError>> count_factors(pg::Pool pool, boost::uuids::uuid user_id) {
  auto conn = co_await pool.acquire();
  if (!conn) co_return std::unexpected(db_error(conn.error()));
  auto row = co_await conn->query_one(kCountFactors, user_id);
  if (!row) co_return std::unexpected(db_error(row.error()));
  auto totp = row->get<std::int64_t>("totp");
  if (!totp) co_return std::unexpected(db_error(totp.error()));
  auto passkeys = row->get<std::int64_t>("passkeys");
  if (!passkeys) co_return std::unexpected(db_error(passkeys.error()));
  co_return FactorCounts{*totp, *passkeys};
}

// A code or assertion the user sent and that did not pass: MfaFailed, counted as a failed
// login. Database and internal failures keep their own answers and count for nothing.
SecondFactorRefusal refused_factor(AuthError e) {
  switch (e.kind) {
    case AuthError::Kind::TwoFactorFailed:
    case AuthError::Kind::RecoveryCodeInvalid: return refusal(ApiError::mfa_failed(), true);
    // This also takes the SessionInvalid that totp::verify returns when the TOTP row was deleted
    // after the count, so that race does not count as a failed login.
    default: return refusal(ApiError::from_auth_error(std::move(e)));
  }
}

}  // namespace

asio::awaitable<hv::Result<SecondFactorOutcome, SecondFactorRefusal>> check_second_factor(AppState state,
                                                                                          SecondFactorInput input) {
  auto counts = co_await count_factors(*state.db, input.user_id);
  if (!counts) co_return std::unexpected(refusal(ApiError::from_auth_error(std::move(counts).error())));
  const std::int64_t totp_factors = counts->totp;
  const std::int64_t passkeys = counts->passkeys;

  // Runs before any sent code is looked at, so a recovery code from a user without factors is not
  // redeemed here.
  if (totp_factors == 0 && passkeys == 0) {
    if (!input.must_enroll_2fa) co_return SecondFactorOutcome(SecondFactorPassed{});
    auto token = co_await enrollment::issue(*state.db, input.user_id);
    if (!token)
      co_return std::unexpected(refusal(ApiError::internal(fmt::format("enrollment token: {}", token.error()))));
    co_return SecondFactorOutcome(EnrollmentRequired{std::move(*token)});
  }

  // A recovery code wins over anything sent with it: when it is refused, a valid TOTP code in the
  // same request is not tried.
  if (input.recovery_code) {
    auto redeemed = co_await recovery_codes::redeem(*state.db, state.clock, input.user_id, std::move(*input.recovery_code));
    if (!redeemed) co_return std::unexpected(refused_factor(std::move(redeemed).error()));
    co_return SecondFactorOutcome(SecondFactorPassed{});
  }

  // Guards both uses of state.webauthn below. It stands after the recovery branch, so a recovery
  // code still works without the passkey service.
  if (passkeys > 0 && !state.webauthn)
    co_return std::unexpected(refusal(ApiError::internal("passkey login: no passkey service")));
  if (passkeys > 0 && input.passkey) {
    auto verified = co_await state.webauthn->finish_authentication(input.user_id, input.passkey->challenge_id,
                                                                   std::move(input.passkey->credential));
    if (!verified) co_return std::unexpected(refused_factor(std::move(verified).error()));
    co_return SecondFactorOutcome(SecondFactorPassed{});
  }

  // A user with both kinds gets here by sending a TOTP code and no assertion; the passkey
  // challenge below is only for requests that sent neither.
  if (totp_factors > 0 && input.totp_code) {
    auto verified =
        co_await totp::verify(totp::TotpService::from_state(state), input.user_id, std::move(*input.totp_code));
    if (!verified) co_return std::unexpected(refused_factor(std::move(verified).error()));
    co_return SecondFactorOutcome(SecondFactorPassed{});
  }

  if (passkeys > 0) {
    auto started = co_await state.webauthn->start_authentication(input.user_id);
    if (!started) co_return std::unexpected(refusal(ApiError::from_auth_error(std::move(started).error())));
    co_return SecondFactorOutcome(PasskeyRequired{std::move(*started)});
  }
  // Left over are users with TOTP factors only who sent no TOTP code, even if they sent an
  // assertion.
  co_return std::unexpected(refusal(ApiError::mfa_failed()));
}

}  // namespace halvenord::auth
