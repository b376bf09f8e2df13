#pragma once
// The deploy token of one of the caller's sites, under /api/user/v1/me/sites/{id}:
//   POST   /deploy-token  201 {deploy_url, token, expires}: a new token, shown this once; the
//                         previous one stops working
//   GET    /deploy-token  200 {deploy_url, token_last4, created_at, last_used_at} (masked; all
//                         null without a token)
//   DELETE /deploy-token  204: the webhook then answers 404 for the site
// Scopes: sites.read for GET, sites.write for the others.
#include "daemon/app_state.hpp"
#include "http/router.hpp"

namespace halvenord::routes::user::deploy_token {

http::Router routes(AppState state);

}  // namespace halvenord::routes::user::deploy_token
