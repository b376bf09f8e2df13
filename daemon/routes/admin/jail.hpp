#pragma once
// The SFTP jail of a hosting account, under /api/admin/v1:
//   PATCH /accounts/{id}/jail   {jail_state?, jail_node_enabled?}: 204
// Scope accounts.write. The columns change first; a new jail_state re-renders the sshd
// configuration of the account's own host from that host's jailed accounts (in the host's render
// turn, shared with the jail jobs, so the newest list is the one applied last), and a
// jail_node_enabled mounts or unmounts the jail's node part there. Nothing is undone when a host
// step fails: sending the request again brings the host in line. 404 for an unknown account.
#include "daemon/app_state.hpp"
#include "http/router.hpp"

namespace halvenord::routes::admin::jail {

http::Router routes(AppState state);

}  // namespace halvenord::routes::admin::jail
