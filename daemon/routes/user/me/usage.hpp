#pragma once
// GET /api/user/v1/me/usage: the caller's account against its limits
// (routes::user::metrics::usage_summary); 404 without an account. Scope: sites.read.
#include "daemon/app_state.hpp"
#include "http/router.hpp"

namespace halvenord::routes::user::usage {

http::Router routes(AppState state);

}  // namespace halvenord::routes::user::usage
