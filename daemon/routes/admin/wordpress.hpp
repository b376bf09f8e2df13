#pragma once
// WordPress on any site of a hosting account, under /api/admin/v1/accounts/{aid}/sites/{id}
// ({aid}: the hosting account; a site outside it is 404):
//   GET  /wordpress          200 {installed, installed_at, version}; the read is audited
//   POST /wordpress/install  {site_title, admin_username, admin_email, admin_password}: 202
//                            {job_id}, with the owner's route's rules
// Scopes: accounts.sites.read for GET, accounts.sites.write for the install (sessions only).
#include "daemon/app_state.hpp"
#include "http/router.hpp"

namespace halvenord::routes::admin::wordpress {

http::Router routes(AppState state);

}  // namespace halvenord::routes::admin::wordpress
