#pragma once
// The panel's own server, under /api/admin/v1:
//   POST /system/services/{name}/restart   202 {job_id}: a service_restart job for nginx,
//                                           php-fpm, mariadb or powerdns
//   POST /system/reboot                    {confirm_token?}: without a token 200
//                                           {confirm_token, warning} (a token for this user,
//                                           60 s, one use); with it 202 {rebooting: true} once
//                                           the local helper accepted the reboot
//   GET  /system/status                    200 the status document (free disk, memory and
//                                           swap use, loads, services), helper part cached 5 s
// Scopes: admin.write for the two changes, admin.read for the status. Every route asks the
// helper of the daemon's own host, never another host's.
#include "daemon/app_state.hpp"
#include "http/router.hpp"

namespace halvenord::routes::admin::system {

// The restart and the reboot.
http::Router routes(AppState state);

}  // namespace halvenord::routes::admin::system

namespace halvenord::routes::admin::system_status {

// GET /system/status.
http::Router routes(AppState state);

}  // namespace halvenord::routes::admin::system_status
