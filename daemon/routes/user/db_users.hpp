#pragma once
// The MariaDB database users of the caller's hosting account, on the user tree (/api/user/v1):
//   GET    /db-users                 {items: [{id, db_username, hosts, db_count}], next_cursor:
//                                    null}, oldest first; databases.read for a token
//   GET    /db-users/{id}/hosts      {items: [{id, host}]} by host; databases.read
//   POST   /db-users                 {db_username, password?}: the user at localhost is created
//                                    on the account's host with the password's native hash, then
//                                    its rows are written; 201 {id, db_username, password}, the
//                                    only answer that shows the password (generated when none
//                                    was given); databases.write
//   PUT    /db-users/{id}/password   {password}: stored sealed, then every client host of the
//                                    user re-keyed ({ok: true}); databases.write
//   DELETE /db-users/{id}            the firewall opening of each remote client host closed
//                                    (unless another user on the server has the same host), the
//                                    user dropped at each client host, the row deleted with its
//                                    hosts and grants ({ok: true}); databases.write
// A name in use anywhere is a conflict ("db user {} already exists"). Rows that cannot be
// written after the helper created the user have the user dropped again.
#include "daemon/app_state.hpp"
#include "http/router.hpp"

namespace halvenord::routes::user::db_users {

http::Router routes(AppState state);

}  // namespace halvenord::routes::user::db_users
