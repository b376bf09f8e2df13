#pragma once
// The registry of language runtimes that Node and Python sites run on, under /api/admin/v1:
//   GET    /runtimes[?runtime=node]   every registered interpreter by runtime and version: 200 {items}
//   POST   /runtimes                  register one: 201 the row; 409 for a runtime and version taken
//   DELETE /runtimes/{id}             remove it: 204
// Scopes: admin.read for the list, admin.write for the rest. An interpreter must already be
// installed: its bin_path must be a regular executable file below the runtimes root
// (AppState::runtimes_root), and the canonical path is what is stored. Only enabled rows can be
// chosen by a site or launch one.
#include "daemon/app_state.hpp"
#include "http/router.hpp"

namespace halvenord::routes::admin::runtimes {

http::Router routes(AppState state);

}  // namespace halvenord::routes::admin::runtimes
