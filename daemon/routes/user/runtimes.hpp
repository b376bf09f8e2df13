#pragma once
// GET /api/user/v1/runtimes[?runtime=node|python]: the enabled runtimes a Node or Python site
// may choose, {"items": [{runtime, version}, ...]} ordered by runtime, then version (as text).
// Scope: sites.read.
#include "daemon/app_state.hpp"
#include "http/router.hpp"

namespace halvenord::routes::user::runtimes {

http::Router routes(AppState state);

}  // namespace halvenord::routes::user::runtimes
