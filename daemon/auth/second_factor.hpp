#pragma once
// The second-factor step of the login, between the password (and suspension) checks and the
// clearing of failed logins. It decides, for a user whose password was right, whether the
// login may go on to make a session, must hand out an enrolment token instead, or is refused.
//
//   TOTP factors  must_enroll_2fa  totp_code       outcome
//   none          true             (ignored)       EnrollmentRequired: a new enrolment token
//   none          false            (ignored)       Passed
//   1 or more     (ignored)        absent          refused: MfaFailed (not a failed login)
//   1 or more     (ignored)        wrong/replayed  refused: MfaFailed, counted as a failed
//                                                  login, so codes cannot be guessed at the
//                                                  pace of the rate limiter
//   1 or more     (ignored)        accepted        Passed
//
// Further factors (recovery codes, passkeys) join here: a new member of SecondFactorInput
// for what the client sent, and a branch in check_second_factor before the TOTP test. The
// login itself needs no change beyond filling the input.
#include "auth/error.hpp"
#include "common/result.hpp"
#include "daemon/app_state.hpp"
#include "daemon/error.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/uuid/uuid.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace halvenord::auth {

struct SecondFactorInput {
  boost::uuids::uuid user_id{};
  bool must_enroll_2fa = false;
  std::optional<std::string> totp_code;  // exactly as sent
};

struct SecondFactorPassed {};
struct EnrollmentRequired {
  std::string enrollment_token;  // "hv_enroll_...", handed to the client once
};
using SecondFactorOutcome = std::variant<SecondFactorPassed, EnrollmentRequired>;

struct SecondFactorRefusal {
  ApiError error;
  bool counts_as_failed_login = false;
};

boost::asio::awaitable<hv::Result<SecondFactorOutcome, SecondFactorRefusal>> check_second_factor(
    AppState state, SecondFactorInput input);

// The number of the user's TOTP factors. Db on a database failure.
boost::asio::awaitable<hv::Result<std::int64_t, ::auth::AuthError>> count_totp_factors(pg::Pool pool,
                                                                                      boost::uuids::uuid user_id);

// A new enrolment token for the user: "hv_enroll_" and 43 characters, stored as an
// 'enrollment_token' row of mfa_factors whose data is {"hash": lower-case hex SHA-256 of
// the whole text}. Db on a database failure; Internal when the random source fails.
boost::asio::awaitable<hv::Result<std::string, ::auth::AuthError>> issue_enrollment_token(pg::Pool pool,
                                                                                         boost::uuids::uuid user_id);

// Checks a TOTP code against the user's factor ({"secret_base32", "last_used_step"}) at the
// clock's time and records the accepted step. The step is written only if the row is
// still as read, so two logins racing with one code cannot both pass. TwoFactorFailed(Totp)
// for a wrong, replayed or raced code; SessionInvalid when the user has no factor;
// Internal for an unreadable factor; Db on a database failure.
boost::asio::awaitable<hv::Result<void, ::auth::AuthError>> verify_totp(pg::Pool pool, std::shared_ptr<hv::Clock> clock,
                                                                        boost::uuids::uuid user_id, std::string code);

}  // namespace halvenord::auth
