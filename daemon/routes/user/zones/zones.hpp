#pragma once
// The DNS zones of the caller's hosting account, on the user tree (/api/user/v1):
//   GET /zones   {items: [{id, name}], next_cursor: null}, by name; sites.read for a token
// Zones are made outside the panel; their records are the routes of records.hpp.
#include "daemon/app_state.hpp"
#include "http/router.hpp"

namespace halvenord::routes::user::zones {

http::Router routes(AppState state);

}  // namespace halvenord::routes::user::zones
