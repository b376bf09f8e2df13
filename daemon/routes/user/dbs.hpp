#pragma once
// The MariaDB databases of the caller's hosting account, on the user tree (/api/user/v1):
//   GET    /dbs        every database of the account, oldest first: {items: [{id, db_name,
//                      user_count}], next_cursor: null}; databases.read for a token
//   POST   /dbs        {db_name}: the helper of the account's host creates the database, then
//                      the row is written (201 {id, db_name}); databases.write
//   GET    /dbs/{id}   {id, account_id, db_name}; databases.read
//   DELETE /dbs/{id}   every grant on the database revoked at each client host of its users,
//                      the database dropped, the row deleted ({ok: true}); databases.write
// Names follow databases::validate_db_name; a name in use anywhere is a conflict ("database {}
// already exists"), and so is a database beyond the package's max_dbs ("database limit reached
// ({})", 0: no limit), counted under the account's lock. A row that cannot be written after the
// helper created the database has the database dropped again.
#include "daemon/app_state.hpp"
#include "http/router.hpp"

namespace halvenord::routes::user::dbs {

http::Router routes(AppState state);

}  // namespace halvenord::routes::user::dbs
