#pragma once
// The Git settings of one of the caller's sites:
//   PATCH /api/user/v1/me/sites/{id}/git-config  {git_remote_url?, deploy_branch?,
//         deploy_post_hook?}: 204. Absent or null members keep their value.
// The body is checked before the site is looked up, so a bad body is 422 whoever's site it
// names. Scope sites.write.
#include "daemon/app_state.hpp"
#include "http/router.hpp"

namespace halvenord::routes::user::git_config {

http::Router routes(AppState state);

}  // namespace halvenord::routes::user::git_config
