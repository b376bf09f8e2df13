#pragma once
// The hotlink protection of a site, under /api/user/v1/sites/{id}:
//   GET /hotlink  200 {enabled, allowed_domains, file_extensions} (off and empty until set)
//   PUT /hotlink  replace all three: 202 {job_id}
// When on, requests for the guarded file extensions whose Referer names another host than the
// site's own and the allowed ones are refused. The lists are kept as sent. Each PUT queues an
// nginx_vhost_update job. Scopes: sites.read for GET, sites.write for PUT.
#include "daemon/app_state.hpp"
#include "http/router.hpp"

namespace halvenord::routes::user::sites::hotlink {

http::Router routes(AppState state);

}  // namespace halvenord::routes::user::sites::hotlink
