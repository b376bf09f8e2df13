#pragma once
// The redirects of a site, under /api/user/v1/sites/{id}:
//   GET    /redirects        the site's redirects, oldest first: 200 {items}
//   POST   /redirects        add one: 202 {redirect_id, job_id}
//   DELETE /redirects/{rid}  remove one: 202 {job_id}
// A redirect answers plain-HTTP requests for its source name with a 301 or 302 to its target.
// Source names are stored in lower case; a name is redirected by one redirect of all sites, and
// never one that a site serves or the panel's own. Each change queues an nginx_vhost_update job.
// Scopes: sites.read for the list, sites.write for the rest.
#include "daemon/app_state.hpp"
#include "http/router.hpp"

namespace halvenord::routes::user::sites::redirects {

http::Router routes(AppState state);

}  // namespace halvenord::routes::user::sites::redirects
