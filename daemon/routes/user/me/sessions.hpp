#pragma once
// The caller's sessions, on both API trees (/api/user/v1 and /api/admin/v1):
//   GET    /me/sessions        the caller's sessions of both listeners whose absolute expiry
//                              lies ahead, most recently seen first, the one that
//                              authenticated this request marked "is_current"
//   DELETE /me/sessions/{id}   ends one of them (204), the current one included; sessions
//                              only, like the other profile changes
#include "daemon/app_state.hpp"
#include "http/router.hpp"

namespace halvenord::routes::user::sessions {

http::Router routes(AppState state);

}  // namespace halvenord::routes::user::sessions
