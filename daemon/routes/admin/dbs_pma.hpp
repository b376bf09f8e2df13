#pragma once
// phpMyAdmin single sign-on on any hosting account's database, under /api/admin/v1:
//   POST /accounts/{aid}/dbs/{id}/pma_sso[?user_id=UUID]   accounts.dbs.write (sessions only)
// The administrator's twin of the user's own sign-on (daemon/routes/user/me/dbs_pma.hpp): the
// database must belong to account {aid}; the database user is the one named (which must hold a
// grant on it) or, without a name, the only one that holds one (409 when none or several). The
// answer is {redirect_url, expires_in_secs: 60}; the audit row (admin.db.pma_sso.mint) names the
// account, the database user and the host, never the password or the token.
#include "daemon/app_state.hpp"
#include "http/router.hpp"

namespace halvenord::routes::admin::dbs_pma {

http::Router routes(AppState state);

}  // namespace halvenord::routes::admin::dbs_pma
