#pragma once
// The ordered allow and deny rules on client addresses of a site, under /api/user/v1/sites/{id}:
//   GET    /ip-rules          the rules in their order: 200 {items}
//   POST   /ip-rules          append a rule: 202 {id, job_id}
//   PUT    /ip-rules/reorder  renumber the rules named, in the order given: 202 {job_id}
//   DELETE /ip-rules/{rid}    remove one: 202 {job_id}
// The first rule that matches a client decides. Rules are ordered by sort_order, then by age;
// addresses are kept in their canonical form (validate::cidr), and a site holds a rule once.
// Each change queues an nginx_vhost_update job. Scopes: sites.read for the list, sites.write
// for the rest.
#include "daemon/app_state.hpp"
#include "http/router.hpp"

namespace halvenord::routes::user::sites::ip_rules {

http::Router routes(AppState state);

}  // namespace halvenord::routes::user::sites::ip_rules
