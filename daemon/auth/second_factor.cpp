#include "daemon/auth/second_factor.hpp"

#include "auth/token.hpp"
#include "auth/totp.hpp"
#include "pg/pool.hpp"
#include "pg/rows.hpp"

#include <boost/json/object.hpp>
#include <boost/uuid/random_generator.hpp>
#include <fmt/format.h>

namespace halvenord::auth {
namespace {

namespace asio = boost::asio;
using ::auth::AuthError;

constexpr std::string_view kCountTotp = "SELECT COUNT(*) AS n FROM mfa_factors WHERE user_id = $1 AND kind = 'totp'";
constexpr std::string_view kInsertEnrollment =
    "INSERT INTO mfa_factors (id, user_id, kind, data) VALUES ($1, $2, 'enrollment_token', $3)";
constexpr std::string_view kSelectTotp = "SELECT id, data FROM mfa_factors WHERE user_id = $1 AND kind = 'totp' LIMIT 1";
constexpr std::string_view kRecordStep = "UPDATE mfa_factors SET data = $1 WHERE id = $2 AND data = $3";

AuthError db_error(const pg::Error& e) { return AuthError::db(e.message()); }

boost::uuids::uuid new_uuid() {
  static thread_local boost::uuids::random_generator gen;
  return gen();
}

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

asio::awaitable<hv::Result<std::string, AuthError>> issue_enrollment_token(pg::Pool pool, boost::uuids::uuid user_id) {
  auto token = ::auth::enrollment::new_token();
  if (!token) co_return std::unexpected(std::move(token).error());
  boost::json::object data;
  data["hash"] = ::auth::enrollment::hash_token(*token);
  const boost::json::value data_value(std::move(data));
  auto conn = co_await pool.acquire();
  if (!conn) co_return std::unexpected(db_error(conn.error()));
  auto done = co_await conn->execute(kInsertEnrollment, new_uuid(), user_id, data_value);
  if (!done) co_return std::unexpected(db_error(done.error()));
  co_return std::move(*token);
}

asio::awaitable<hv::Result<void, AuthError>> verify_totp(pg::Pool pool, std::shared_ptr<hv::Clock> clock,
                                                         boost::uuids::uuid user_id, std::string code) {
  auto conn = co_await pool.acquire();
  if (!conn) co_return std::unexpected(db_error(conn.error()));
  auto row = co_await conn->query_opt(kSelectTotp, user_id);
  if (!row) co_return std::unexpected(db_error(row.error()));
  if (!*row) co_return std::unexpected(AuthError::session_invalid());
  auto id = (*row)->get<boost::uuids::uuid>("id");
  if (!id) co_return std::unexpected(db_error(id.error()));
  auto data = (*row)->get<boost::json::value>("data");
  if (!data) co_return std::unexpected(db_error(data.error()));

  const auto* obj = data->if_object();
  const auto* secret_text = obj ? obj->if_contains("secret_base32") : nullptr;
  if (secret_text == nullptr || !secret_text->is_string())
    co_return std::unexpected(AuthError::internal("totp row missing secret_base32"));
  auto secret = ::auth::totp::base32_decode(secret_text->get_string());
  if (!secret) co_return std::unexpected(std::move(secret).error());
  auto accepted = ::auth::totp::check_code(*secret, code, clock->now(), ::auth::totp::last_used_step(*data));
  if (!accepted) co_return std::unexpected(std::move(accepted).error());

  boost::json::object updated = *obj;
  updated["last_used_step"] = accepted->step;
  const boost::json::value updated_value(std::move(updated));
  auto written = co_await conn->execute(kRecordStep, updated_value, *id, *data);
  if (!written) co_return std::unexpected(db_error(written.error()));
  // Another login recorded a step in between: this code is not accepted twice.
  if (*written == 0) co_return std::unexpected(AuthError::two_factor_failed(::auth::MfaKind::Totp));
  co_return hv::Result<void, AuthError>{};
}

asio::awaitable<hv::Result<SecondFactorOutcome, SecondFactorRefusal>> check_second_factor(AppState state,
                                                                                          SecondFactorInput input) {
  auto totp_factors = co_await count_totp_factors(*state.db, input.user_id);
  if (!totp_factors) co_return std::unexpected(refusal(ApiError::from_auth_error(std::move(totp_factors).error())));

  if (*totp_factors == 0) {
    if (!input.must_enroll_2fa) co_return SecondFactorOutcome(SecondFactorPassed{});
    auto token = co_await issue_enrollment_token(*state.db, input.user_id);
    if (!token)
      co_return std::unexpected(refusal(ApiError::internal(fmt::format("enrollment token: {}", token.error()))));
    co_return SecondFactorOutcome(EnrollmentRequired{std::move(*token)});
  }

  // Recovery codes and passkeys, when a login accepts them, are tested here.

  if (!input.totp_code) co_return std::unexpected(refusal(ApiError::mfa_failed()));
  auto verified = co_await verify_totp(*state.db, state.clock, input.user_id, std::move(*input.totp_code));
  if (!verified) {
    const bool refused_code = verified.error().kind == AuthError::Kind::TwoFactorFailed;
    co_return std::unexpected(refusal(ApiError::from_auth_error(std::move(verified).error()), refused_code));
  }
  co_return SecondFactorOutcome(SecondFactorPassed{});
}

}  // namespace halvenord::auth
