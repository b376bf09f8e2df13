/*
 * Enrols a user in TOTP over two calls that share the enrolment token as credential and the stored
 * secret as state. start checks the token, reads the user's email, stores a new secret and returns
 * it. verify checks the token again, tests the code against the secret, and only then spends the
 * token, clears the must_enroll_2fa flag, issues recovery codes and deletes the user's enrolment
 * tokens. A failed step ends the call with a problem answer, except the last audit entry, whose
 * failure is only logged.
 */
#include "daemon/routes/public/enroll.hpp"

#include "common/json.hpp"
#include "common/log.hpp"
#include "daemon/audit.hpp"
#include "daemon/auth/authenticate.hpp"
#include "daemon/auth/enrollment.hpp"
#include "daemon/auth/recovery.hpp"
#include "daemon/auth/totp.hpp"
#include "daemon/error.hpp"
#include "daemon/ids.hpp"
#include "daemon/middleware/problem.hpp"
#include "daemon/middleware/stack.hpp"
#include "daemon/routes/json_body.hpp"
#include "pg/conn.hpp"
#include "pg/rows.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <fmt/format.h>

// Has to stand before read_json_body<VerifyBody> is used below, as a specialisation must be
// declared before its first implicit instantiation.
template <>
struct hv::json::Traits<halvenord::routes::public_::enroll::VerifyBody> {
  static constexpr std::string_view name = "VerifyBody";
};

namespace halvenord::routes::public_::enroll {
namespace {

namespace asio = boost::asio;
using ::auth::AuthError;

constexpr std::string_view kSelectEmail = "SELECT email FROM users WHERE id = $1";
constexpr std::string_view kClearFlag = "UPDATE users SET must_enroll_2fa = false WHERE id = $1";
// The kind filter keeps the delete to enrolment tokens; without it the user's other rows in
// mfa_factors would go too.
constexpr std::string_view kWipeTokens = "DELETE FROM mfa_factors WHERE user_id = $1 AND kind = 'enrollment_token'";

http::Response refuse(ApiError e) { return middleware::problem_response(std::move(e)); }

// The user is both the actor and the target of the entry. The caller decides what a failure means:
// start refuses, verify logs and goes on.
asio::awaitable<hv::Result<void, ApiError>> audit_entry(AppState state, boost::uuids::uuid user, std::string action) {
  auto recorded = co_await audit::record(*state.db, state.clock, user, std::move(action), std::string("user"),
                                         ids::to_string(user), boost::json::object());
  if (!recorded) co_return std::unexpected(ApiError::internal(fmt::format("audit: {}", recorded.error())));
  co_return hv::Result<void, ApiError>{};
}

asio::awaitable<http::Response> start(const AppState& state, http::Request req) {
  auto user = co_await auth::enrollment::authenticate(req.headers(), state);
  if (!user) co_return refuse(std::move(user).error());

  std::string email;
  {
    // The block ends the connection's life before store_secret runs, so it is not held during that
    // step.
    auto conn = co_await state.db->acquire();
    if (!conn) co_return refuse(ApiError::db(conn.error().message()));
    auto row = co_await conn->query_one(kSelectEmail, *user);
    if (!row) co_return refuse(ApiError::db(row.error().message()));
    auto e = row->get<std::string>("email");
    if (!e) co_return refuse(ApiError::db(e.error().message()));
    email = std::move(*e);
  }

  auto stored = co_await auth::totp::store_secret(auth::totp::TotpService::from_state(state), *user, email);
  if (!stored) co_return refuse(ApiError::internal(fmt::format("totp enroll: {}", stored.error())));

  // The secret is already stored here. If the entry fails, the caller never sees that secret, and
  // a new start replaces it.
  auto audited = co_await audit_entry(state, *user, "auth.enroll.started");
  if (!audited) co_return refuse(std::move(audited).error());

  boost::json::object out;
  out["otpauth_url"] = stored->otpauth_url;
  out["secret_base32"] = stored->secret_base32;
  co_return json_ok(std::move(out));
}

asio::awaitable<http::Response> verify(const AppState& state, http::Request req) {
  auto user = co_await auth::enrollment::authenticate(req.headers(), state);
  if (!user) co_return refuse(std::move(user).error());
  auto body = co_await read_json_body<VerifyBody>(req);
  if (!body) co_return std::move(body).error();

  auto checked = co_await auth::totp::verify(auth::totp::TotpService::from_state(state), *user, body->code);
  if (!checked) {
    // Only a wrong or replayed code becomes MfaFailed. Either way the token is not yet spent, so
    // the user can try again with it.
    if (checked.error().kind == AuthError::Kind::TwoFactorFailed) co_return refuse(ApiError::mfa_failed());
    co_return refuse(ApiError::internal(fmt::format("totp verify: {}", checked.error())));
  }

  auto token = auth::bearer_token(req.headers());
  if (!token) co_return refuse(ApiError::must_enroll_mfa());
  // Spent only after the code has passed; from here on, a refusal leaves the user without this
  // token.
  auto consumed = co_await auth::enrollment::consume(std::move(*token), *state.db, state.clock);
  if (!consumed) co_return refuse(ApiError::must_enroll_mfa());
  if (*consumed != *user)
    co_return refuse(ApiError::internal("enrollment token user mismatch: validate/consume disagree"));

  {
    auto conn = co_await state.db->acquire();
    if (!conn) co_return refuse(ApiError::db(conn.error().message()));
    auto cleared = co_await conn->execute(kClearFlag, *user);
    if (!cleared) co_return refuse(ApiError::db(cleared.error().message()));
  }

  auto codes = co_await auth::recovery_codes::regenerate(*state.db, *user);
  if (!codes) co_return refuse(ApiError::internal(fmt::format("recovery codes: {}", codes.error())));

  {
    auto conn = co_await state.db->acquire();
    if (!conn) co_return refuse(ApiError::internal(fmt::format("wipe enrollment tokens: {}", AuthError::db(conn.error().message()))));
    // Also removes tokens that were not presented: if two logins each left one, the other goes
    // here.
    auto wiped = co_await conn->execute(kWipeTokens, *user);
    if (!wiped)
      co_return refuse(
          ApiError::internal(fmt::format("wipe enrollment tokens: {}", AuthError::db(wiped.error().message()))));
  }

  // Recorded once the token is consumed and the account changed. By now the token is spent
  // and the codes are stored: a failed record is logged, and the codes are still handed out
  // (nothing else could ever show them).
  auto audited = co_await audit_entry(state, *user, "auth.enroll.verified");
  if (!audited) {
    hv::log::error("halvenord::auth", "enrolment audit append failed (token spent, recovery codes issued)",
                   {{"error", boost::json::string(audited.error().to_string())},
                    {"user_id", boost::json::string(ids::to_string(*user))}});
  }

  boost::json::array list;
  for (auto& c : *codes) list.emplace_back(c);
  boost::json::object out;
  out["ok"] = true;
  out["recovery_codes"] = std::move(list);
  co_return json_ok(std::move(out));
}

}  // namespace

// start takes the state by reference to the lambda's capture, so the handler must outlive the
// awaitable it returns; the request is moved into the coroutine.
http::Handler totp_start(AppState state) {
  return [state = std::move(state)](http::Request req) { return start(state, std::move(req)); };
}

http::Handler totp_verify(AppState state) {
  return [state = std::move(state)](http::Request req) { return verify(state, std::move(req)); };
}

}  // namespace halvenord::routes::public_::enroll
