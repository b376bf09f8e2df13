#pragma once
// A deployment of one of the caller's sites from Git:
//   POST /api/user/v1/sites/{id}/deploy  202 {job_id}: a deploy_site job of the site's branch
//        ("main" when none is set) and post hook; 422 on "git_remote_url" while the site has no
//        remote. Each request is a job of its own; the runner deploys one site at a time. A
//        body is ignored. Scope sites.write.
#include "daemon/app_state.hpp"
#include "http/router.hpp"

#include <optional>
#include <string>

namespace halvenord::routes::user::sites::deploy {

// The branch, or "main" when none is set.
std::string branch_or_default(std::optional<std::string> branch);

http::Router routes(AppState state);

}  // namespace halvenord::routes::user::sites::deploy
