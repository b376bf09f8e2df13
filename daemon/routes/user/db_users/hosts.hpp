#pragma once
// The client hosts of a database user of the caller, on the user tree (/api/user/v1); each
// request queues its own job and answers 202 at once:
//   POST   /db-users/{id}/hosts             {host}: an IPv4/IPv6 address or network
//                                           (daemon/databases/hosts.hpp), in its canonical
//                                           form; a db_host_add job creates the account there
//                                           with the user's password and grants, opens port
//                                           3306 for it and lists the host; 202 {job_id, host}
//   DELETE /db-users/{id}/hosts/{host_id}   a db_host_remove job drops the account, closes the
//                                           opening (unless another user on the server has the
//                                           host) and deletes the row; 202 {job_id}
// Both databases.write. `localhost`, every user's own host, is neither added nor removed here.
// (GET /db-users/{id}/hosts lists them: daemon/routes/user/db_users.hpp.)
#include "daemon/app_state.hpp"
#include "http/router.hpp"

namespace halvenord::routes::user::db_users::hosts {

http::Router routes(AppState state);

}  // namespace halvenord::routes::user::db_users::hosts
