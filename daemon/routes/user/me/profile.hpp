#pragma once
// The signed-in user's own profile, under /api/user/v1 only (the admin tree has none of it):
//   GET   /me                             200 {email, has_2fa, must_change_password,
//                                         must_enroll_2fa, role, user_id}
//   PATCH /me                             {email}: 200 {email, user_id}; 409 "email already in use"
//   POST  /me/password                    {old_password, new_password}: 200 {ok}; every session of
//                                         the user, on both listeners, ends with the change
//   POST  /me/2fa/totp/enroll             a new TOTP factor in place of the old one at once:
//                                         200 {otpauth_url, secret_base32}
//   POST  /me/2fa/totp/verify             {code}: 200 {ok}, clears must_enroll_2fa; a wrong or
//                                         spent code is 401 mfa-failed
//   POST  /me/2fa/disable                 removes the TOTP factor and every passkey, sets
//                                         must_enroll_2fa: 200 {ok}
//   POST  /me/recovery-codes/regenerate   ten new codes in place of the old: 200 {codes}
// No route tests a scope. Every route but GET /me is session-only: an API-token caller is
// refused 401, since a token could otherwise take over the login it was issued under.
#include "common/result.hpp"
#include "daemon/app_state.hpp"
#include "daemon/error.hpp"
#include "http/router.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/uuid/uuid.hpp>

#include <string>
#include <string_view>

namespace auth {
struct AuthError;
}

namespace halvenord::routes::user::profile {

// The profile's e-mail check, on the bytes as sent: InputValidation on "email" with "must not
// be empty", "must contain @" (tested before the length) or "must be at most 254 characters".
hv::Result<void, ApiError> validate_email(std::string_view email);

// The outcome of hashing the new password: the PHC string, InputValidation on "new_password"
// with the policy's reason, or Internal "hash password: {}".
hv::Result<std::string, ApiError> map_hash_error(hv::Result<std::string, ::auth::AuthError> hashed);

// The caller's e-mail address: NotFound without a user row, Db with `db_prefix` and the
// database error's text on a failure.
boost::asio::awaitable<hv::Result<std::string, ApiError>> caller_email(AppState state, boost::uuids::uuid user_id,
                                                                       std::string db_prefix);

http::Router routes(AppState state);

}  // namespace halvenord::routes::user::profile
