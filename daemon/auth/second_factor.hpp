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
// The TOTP check and the enrolment token are those of daemon/auth/totp.hpp and
// daemon/auth/enrollment.hpp.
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

}  // namespace halvenord::auth
