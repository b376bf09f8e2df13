#pragma once
// The sites of the caller's hosting account, under /api/user/v1:
//   POST   /sites        create a site: 202 {site_id, job_id} (a provision_site job)
//   GET    /sites        the account's sites, oldest first: 200 {items, next_cursor: null}
//   GET    /sites/{id}   one site with its settings and deployment state
//   PATCH  /sites/{id}   directory listing and PHP version: 202 {job_id}
//   DELETE /sites/{id}   202 {job_id} (a delete_site job; a pending or running one is reused)
// Scopes: sites.read for the reads, sites.write for the rest.
#include "daemon/app_state.hpp"
#include "http/router.hpp"

namespace halvenord::routes::user::sites {

http::Router routes(AppState state);

}  // namespace halvenord::routes::user::sites
