#pragma once
// The Git settings of any site of a hosting account:
//   PATCH /api/admin/v1/accounts/{aid}/sites/{id}/git-config  {git_remote_url?, deploy_branch?,
//         deploy_post_hook?}: 204 ({aid}: the hosting account; a site outside it is 404)
// The same rules as the owner's route. Scope accounts.sites.write (sessions only).
#include "daemon/app_state.hpp"
#include "http/router.hpp"

namespace halvenord::routes::admin::git_config {

http::Router routes(AppState state);

}  // namespace halvenord::routes::admin::git_config
