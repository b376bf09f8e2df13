#pragma once
// The custom error pages of a site, under /api/user/v1/sites/{id}:
//   GET    /error-pages         the site's pages, lowest status code first: 200 {items}
//   POST   /error-pages         set (or replace) the page of a code: 202 {job_id}
//   DELETE /error-pages/{code}  remove the page of a code: 202 {job_id}
// A page maps one of the codes 401, 403, 404, 500, 502, 503 to a path of the site. Each change
// queues an nginx_vhost_update job. Scopes: sites.read for the list, sites.write for the rest.
#include "daemon/app_state.hpp"
#include "http/router.hpp"

namespace halvenord::routes::user::sites::error_pages {

http::Router routes(AppState state);

}  // namespace halvenord::routes::user::sites::error_pages
