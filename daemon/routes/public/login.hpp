#pragma once
// POST /api/public/v1/auth/login, on both listeners.
//
// Turns an e-mail address, a password and, for a user with a second factor, a TOTP code, a
// passkey assertion or an unused recovery code into a browser session: the listener's session cookie ("hv_session_user" on the user listener,
// "hv_session_admin" on the admin listener), for administrators also the other listener's
// session cookie, and the "hv_csrf" cookie, whose token every session of the login stores.
// A user who must enrol a second factor and has none gets an enrolment token instead.
//
// Steps, in order; the first that answers ends the request:
//   1. router kind Public            -> Internal "login handler reached with Public RouterKind"
//   2. client address                 the front's (trusted proxies), else the TCP peer
//   3. e-mail lock                    -> AccountLocked 423 (the lock's real end)
//   4. address limit                  -> RateLimited 429, 5 s
//      Past both, the attempt is recorded as a failure at once, in the same step as the
//      counts and under a lock on the e-mail (auth/lockout.hpp), so that parallel guesses
//      see each other; a refusal below that is no failed guess (a database failure, an
//      unreadable hash, a suspension, a second factor not sent, a passkey challenge) takes
//      it back, and a success clears the e-mail's failures.
//   5. user by e-mail; none           -> InvalidCredentials 401, failure recorded
//   6. status not 'active'            -> InvalidCredentials 401, failure recorded
//   7. password wrong                 -> InvalidCredentials 401, failure recorded;
//      stored hash unreadable         -> Internal "password verify: {}"
//      admin listener, no admin role  -> InvalidCredentials 401, failure recorded
//   8. hosting account suspended      -> Forbidden 403 "Your account is suspended. Please
//                                        contact your provider."
//   9. second factor (daemon/auth/second_factor.hpp): enrolment token -> 200 enrolment
//      body, failures cleared, no session; passkey challenge -> 200 {"challenge_id",
//      "options","status":"passkey_required","user_id"}, no session (the client signs the
//      challenge and sends the login again with "passkey": {"challenge_id","credential"});
//      TOTP code missing -> MfaFailed 401; a refused TOTP code, recovery code or passkey
//      assertion -> MfaFailed 401, failure recorded
//  10. failures of the e-mail cleared
//  11. role: "admin" or "user"
//  12-14. session of the listener's origin, CSRF token on it; administrators get a second
//      session of the other origin with the same CSRF token
//  15. 200 {"must_change_password","must_enroll_2fa":false,"role","user_id"} and the cookies
//      "{name}={token}; Secure; HttpOnly; SameSite=Strict; Path=/" (listener's, then the
//      other's), then "hv_csrf={token}; Secure; SameSite=Strict; Path=/".
// A database failure anywhere answers Db (500).
// Unknown e-mails and inactive users cost one Argon2 run like a wrong password, so the
// answer time does not tell which addresses have accounts.
#include "auth/error.hpp"
#include "common/clock.hpp"
#include "common/result.hpp"
#include "daemon/app_state.hpp"
#include "daemon/auth/second_factor.hpp"
#include "daemon/middleware/extensions.hpp"
#include "http/handler.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/describe/class.hpp>

#include <optional>
#include <string>

namespace halvenord::routes::public_::login {

struct LoginRequest {
  std::string email;                                // exactly as sent
  std::string password;
  std::optional<std::string> totp_code;             // absent or null: none
  std::optional<std::string> recovery_code;         // in place of the TOTP code or a passkey
  std::optional<auth::PasskeyAssertion> passkey;    // the answer to a "passkey_required" reply
};
BOOST_DESCRIBE_STRUCT(LoginRequest, (), (email, password, totp_code, recovery_code, passkey))

inline constexpr std::string_view kSuspendedText = "Your account is suspended. Please contact your provider.";

// The login itself, once the body is read and the client address known.
boost::asio::awaitable<http::Response> login(AppState state, RouterKind kind, boost::asio::ip::address client,
                                             LoginRequest body);

// The route handler: reads the router kind, the client address and the JSON body, then
// runs login(). A missing or non-JSON content type is UnsupportedMediaType (415); a body
// that is not a LoginRequest is InputValidation (422) on the field "body" with the
// decoder's text; an over-long body BodyTooLarge (413).
http::Handler handler(AppState state);

// A new CSRF token: 32 random bytes as unpadded URL-safe base64 (43 characters).
hv::Result<std::string, ::auth::AuthError> new_csrf_token();

// Why a hosting account may not log in: "account suspended by administrator" for status
// "suspended", "account temporarily suspended (resource limit)" while suspended_until lies
// strictly after now, otherwise none.
std::optional<std::string_view> suspension_reason(std::string_view status, std::optional<hv::TimePoint> suspended_until,
                                                  hv::TimePoint now);

}  // namespace halvenord::routes::public_::login
