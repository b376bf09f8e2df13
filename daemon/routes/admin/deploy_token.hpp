#pragma once
// The deploy token of any site of a hosting account, under
// /api/admin/v1/accounts/{aid}/sites/{id} ({aid}: the hosting account):
//   POST   /deploy-token  201 {deploy_url, token, expires}
//   DELETE /deploy-token  204
// A site outside the account is 404. Scope accounts.sites.write (no token can hold it: sessions
// only).
#include "daemon/app_state.hpp"
#include "http/router.hpp"

namespace halvenord::routes::admin::deploy_token {

http::Router routes(AppState state);

}  // namespace halvenord::routes::admin::deploy_token
