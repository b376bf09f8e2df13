#pragma once
// The caller's passkeys, one router merged into both API trees (/api/user/v1 and
// /api/admin/v1), alike on both:
//   GET    /me/passkeys                    200 [{credential_id, name}]
//   POST   /me/passkeys/register/start     200 {challenge_id, options}; the ceremony is kept
//                                          300 s, the caller's passkeys excluded
//   POST   /me/passkeys/register/finish    {challenge_id, credential, name}: 201; the challenge
//                                          is spent by the first attempt, and must be the
//                                          caller's own
//   PATCH  /me/passkeys/{credential_id}    {name}: 204
//   DELETE /me/passkeys/{credential_id}    204; never the last second factor while two-factor
//                                          protection is on
// A passkey is named by its credential id in base64url without padding, compared byte for byte.
// The listing is scope-free for any caller; the rest is session-only.
#include "daemon/app_state.hpp"
#include "http/router.hpp"

namespace halvenord::routes::user::passkeys {

http::Router routes(AppState state);

}  // namespace halvenord::routes::user::passkeys
