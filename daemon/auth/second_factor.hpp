#pragma once
// The second-factor step of the login, between the password (and suspension) checks and the
// clearing of failed logins. It decides, for a user whose password was right, whether the
// login may go on to make a session, must hand out an enrolment token or a passkey challenge
// instead, or is refused.
//
// A user's second factors are TOTP factors and passkeys; recovery codes stand in for either.
// The first row that matches decides:
//
//   factors          must_enroll_2fa  sent                      outcome
//   none             true             (ignored)                 EnrollmentRequired: a new
//                                                               enrolment token
//   none             false            (ignored)                 Passed
//   any              (ignored)        recovery_code             Passed when an unused code of
//                                                               the user was consumed;
//                                                               otherwise refused
//   passkey          (ignored)        passkey assertion         Passed when the passkey
//                                                               service accepts it; otherwise
//                                                               refused
//   TOTP             (ignored)        totp_code                 Passed when accepted;
//                                                               otherwise refused
//   passkey          (ignored)        nothing of the above      PasskeyRequired: a new
//                                                               authentication challenge
//   TOTP only        (ignored)        nothing of the above      refused, not counted
//
// Every refusal answers MfaFailed ("MFA challenge failed", 401). A refused code or assertion
// counts as a failed login, so codes cannot be guessed at the pace of the rate limiter; a
// request that sent nothing does not.
//
// The TOTP check, the enrolment token, the recovery codes and the passkey ceremony are
// those of daemon/auth/totp.hpp, enrollment.hpp, recovery.hpp and webauthn.hpp.
#include "auth/error.hpp"
#include "common/json.hpp"
#include "common/result.hpp"
#include "daemon/app_state.hpp"
#include "daemon/auth/webauthn.hpp"
#include "daemon/error.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/describe/class.hpp>
#include <boost/json/value.hpp>
#include <boost/uuid/uuid.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace halvenord::auth {

// The answer to a passkey challenge: the challenge's id from the login's earlier answer and
// the browser's PublicKeyCredential (navigator.credentials.get) in its JSON form.
struct PasskeyAssertion {
  boost::uuids::uuid challenge_id{};
  boost::json::value credential;
};
BOOST_DESCRIBE_STRUCT(PasskeyAssertion, (), (challenge_id, credential))

struct SecondFactorInput {
  boost::uuids::uuid user_id{};
  bool must_enroll_2fa = false;
  std::optional<std::string> totp_code;      // exactly as sent
  std::optional<std::string> recovery_code;  // exactly as sent
  std::optional<PasskeyAssertion> passkey;
};

struct SecondFactorPassed {};
struct EnrollmentRequired {
  std::string enrollment_token;  // "hv_enroll_...", handed to the client once
};
struct PasskeyRequired {
  CeremonyStart challenge;  // its id and the request options, for the browser
};
using SecondFactorOutcome = std::variant<SecondFactorPassed, EnrollmentRequired, PasskeyRequired>;

struct SecondFactorRefusal {
  ApiError error;
  bool counts_as_failed_login = false;
};

boost::asio::awaitable<hv::Result<SecondFactorOutcome, SecondFactorRefusal>> check_second_factor(
    AppState state, SecondFactorInput input);

}  // namespace halvenord::auth

template <>
struct hv::json::Traits<halvenord::auth::PasskeyAssertion> {
  static constexpr std::string_view name = "PasskeyAssertion";
};
