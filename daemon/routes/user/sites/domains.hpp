#pragma once
// The domain names of a site, under /api/user/v1/sites/{id}:
//   POST   /domains/init   start a DNS proof: 200 {txt_record_name, expected_token}
//   GET    /domains        the site's names, oldest first: 200 {items, next_cursor: null}
//   POST   /domains        attach a proven name: 202 {domain, job_id} (an attach_domain job)
//   DELETE /domains/{did}  detach a name: 200 {ok: true, job_id} (an nginx_vhost_update job)
//   POST   /domains/{did}/verify   not implemented yet (501)
// Names are compared and stored in lower case. Scopes: sites.read for the list, sites.write
// for the rest.
#include "daemon/app_state.hpp"
#include "http/router.hpp"

namespace halvenord::routes::user::sites::domains {

http::Router routes(AppState state);

}  // namespace halvenord::routes::user::sites::domains
