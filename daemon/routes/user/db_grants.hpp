#pragma once
// The privileges a database user of the caller holds on one of the caller's databases, on the
// user tree (/api/user/v1); the user and the database are named in the body:
//   PUT    /db-grants   {user_id, db_id, privileges: ["SELECT", ...]}: the SQL keywords checked
//                       (daemon/databases/privileges.hpp), then a db_grant_apply job queued
//                       with the user's client hosts; 202 {job_id}; databases.write
//   DELETE /db-grants   {user_id, db_id}: the privileges revoked at each client host of the
//                       user, then the grant row deleted; {ok: true}; databases.write. While a
//                       db_grant_apply job of the pair is pending or running: 409 (it would
//                       grant again after the revoke)
// A user or database of another tenant, or the two of different accounts, is not found.
#include "daemon/app_state.hpp"
#include "http/router.hpp"

namespace halvenord::routes::user::db_grants {

http::Router routes(AppState state);

}  // namespace halvenord::routes::user::db_grants
