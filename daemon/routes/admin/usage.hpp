#pragma once
// GET /api/admin/v1/accounts/{id}/usage: the usage of the hosting account whose owner is the
// user {id}, against its limits (routes::user::metrics::usage_summary); 404 for a user without
// an account (or the id of an account rather than of its owner). Any administrator, no scope.
#include "daemon/app_state.hpp"
#include "http/router.hpp"

namespace halvenord::routes::admin::usage {

http::Router routes(AppState state);

}  // namespace halvenord::routes::admin::usage
