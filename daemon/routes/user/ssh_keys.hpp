#pragma once
// The SSH keys of the caller's hosting account, on the user tree (/api/user/v1):
//   GET /ssh-keys   the account's keys, newest first, each a generic object (members in name
//                   order); files.read for a token
//   PUT /ssh-keys   replaces the user's own keys with authorized_keys lines {keys: [{key}]},
//                   at most 128; the administrator's keys stay; sessions only
// and the routes below /me/ssh-keys (daemon/routes/user/me/ssh_keys.hpp).
//
// PUT: every line is checked first (its shape, no control characters), then the audit row
// "ssh_keys.replace_requested" is written; in one transaction holding the account's key lock
// the user's rows are replaced by the parsed lines, and the helper of the account's host writes
// the lines with the administrator's keys (write_authorized_keys, which must answer
// authorized_keys_written); the transaction commits only then. A key given twice, or one the
// administrator already imposed, is a conflict ("key already added").
#include "daemon/app_state.hpp"
#include "daemon/routes/principal.hpp"
#include "daemon/routes/ssh_keys_shared.hpp"
#include "http/router.hpp"

#include <boost/asio/awaitable.hpp>

#include <vector>

namespace halvenord::routes::user::ssh_keys {

// The caller's keys, newest first: NotFound without a hosting account, DbError "list keys: {}".
boost::asio::awaitable<hv::Result<std::vector<ssh_keys_shared::SshKeyRow>, ApiError>> list_keys(
    AppState state, auth::AuthUser caller);

http::Router routes(AppState state);

}  // namespace halvenord::routes::user::ssh_keys
