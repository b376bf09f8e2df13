#pragma once
// What the caller did, from the audit log, one router merged into both API trees:
//   GET /me/activity?limit&cursor   200 [{id, created_at, action, target_kind, target_id,
//                                   details}], newest first
// Rows whose actor is the caller only. `limit` defaults to 25 and is held to 1..100; the next
// page is asked with `cursor` set to the smallest id of the page held (only ids below it come);
// a page shorter than the limit is the last. Any authenticated caller, no scope.
#include "daemon/app_state.hpp"
#include "http/router.hpp"

namespace halvenord::routes::user::activity {

http::Router routes(AppState state);

}  // namespace halvenord::routes::user::activity
