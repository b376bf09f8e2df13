#include "daemon/auth/second_factor.hpp"

#include "daemon/auth/enrollment.hpp"
#include "daemon/auth/totp.hpp"
#include "pg/pool.hpp"
#include "pg/rows.hpp"

#include <fmt/format.h>

namespace halvenord::auth {
namespace {

namespace asio = boost::asio;
using ::auth::AuthError;

constexpr std::string_view kCountTotp = "SELECT COUNT(*) AS n FROM mfa_factors WHERE user_id = $1 AND kind = 'totp'";

AuthError db_error(const pg::Error& e) { return AuthError::db(e.message()); }

SecondFactorRefusal refusal(ApiError error, bool counts = false) { return SecondFactorRefusal{std::move(error), counts}; }

}  // namespace

asio::awaitable<hv::Result<std::int64_t, AuthError>> count_totp_factors(pg::Pool pool, boost::uuids::uuid user_id) {
  auto conn = co_await pool.acquire();
  if (!conn) co_return std::unexpected(db_error(conn.error()));
  auto row = co_await conn->query_one(kCountTotp, user_id);
  if (!row) co_return std::unexpected(db_error(row.error()));
  auto n = row->get<std::int64_t>("n");
  if (!n) co_return std::unexpected(db_error(n.error()));
  co_return *n;
}

asio::awaitable<hv::Result<SecondFactorOutcome, SecondFactorRefusal>> check_second_factor(AppState state,
                                                                                          SecondFactorInput input) {
  auto totp_factors = co_await count_totp_factors(*state.db, input.user_id);
  if (!totp_factors) co_return std::unexpected(refusal(ApiError::from_auth_error(std::move(totp_factors).error())));

  if (*totp_factors == 0) {
    if (!input.must_enroll_2fa) co_return SecondFactorOutcome(SecondFactorPassed{});
    auto token = co_await enrollment::issue(*state.db, input.user_id);
    if (!token)
      co_return std::unexpected(refusal(ApiError::internal(fmt::format("enrollment token: {}", token.error()))));
    co_return SecondFactorOutcome(EnrollmentRequired{std::move(*token)});
  }

  // Recovery codes and passkeys, when a login accepts them, are tested here.

  if (!input.totp_code) co_return std::unexpected(refusal(ApiError::mfa_failed()));
  auto verified = co_await totp::verify(totp::TotpService::from_state(state), input.user_id, std::move(*input.totp_code));
  if (!verified) {
    const bool refused_code = verified.error().kind == AuthError::Kind::TwoFactorFailed;
    co_return std::unexpected(refusal(ApiError::from_auth_error(std::move(verified).error()), refused_code));
  }
  co_return SecondFactorOutcome(SecondFactorPassed{});
}

}  // namespace halvenord::auth
