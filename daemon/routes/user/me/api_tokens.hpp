#pragma once
// The caller's personal API tokens, on both API trees (/api/user/v1 and /api/admin/v1):
//   GET    /me/api-tokens        every token of the caller, newest first, revoked and expired
//                                ones included; never the token text or its hash
//   POST   /me/api-tokens        a new token {name, scopes, expires_at?}: 201 with the token
//                                text, shown this once, and its row; sessions only
//   DELETE /me/api-tokens/{id}   revokes one of the caller's tokens (204; a token revoked
//                                before keeps its first time); sessions only
// The scopes a token may be granted depend on the listener it is made through: the user
// listener grants the user scopes (sites, databases, mail, files), the admin listener the
// administrator's (accounts, domains, system.read, webhooks.manage); "*" is never granted.
#include "daemon/app_state.hpp"
#include "http/router.hpp"

namespace halvenord::routes::user::api_tokens {

http::Router routes(AppState state);

}  // namespace halvenord::routes::user::api_tokens
