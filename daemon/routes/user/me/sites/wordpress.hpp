#pragma once
// WordPress on one of the caller's sites, under /api/user/v1/me/sites/{id}:
//   GET  /wordpress          200 {installed, installed_at, version}
//   POST /wordpress/install  {site_title, admin_username, admin_email, admin_password}: 202
//                            {job_id}; 409 while WordPress is there or being installed, 422
//                            for a site that is not a PHP site
// The body is checked before the site is looked up. Scopes: sites.read for GET, sites.write
// for the install.
#include "daemon/app_state.hpp"
#include "http/router.hpp"

namespace halvenord::routes::user::wordpress {

http::Router routes(AppState state);

}  // namespace halvenord::routes::user::wordpress
