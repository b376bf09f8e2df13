#pragma once
// The SSH keys of the caller's hosting account below /me (user tree):
//   GET    /me/ssh-keys        the account's keys, newest first (SshKeyRow objects); files.read
//                              for a token
//   POST   /me/ssh-keys        adds one key {key_type, key_blob, label?, from_clause?}: 201 with
//                              the key; sessions only
//   DELETE /me/ssh-keys/{id}   removes one of the user's own keys (204); sessions only
//
// A change runs in one transaction holding the account's key lock: the duplicate check (409
// "key already added"), the row change, the whole key list sent to the helper of the account's
// host (ssh_authorized_keys_write), and the commit once the helper has answered; a failure
// anywhere leaves the rows as they were. The audit row ("ssh.key.add", "ssh.key.delete") and
// the webhook ("ssh.key.added", "ssh.key.removed") follow the commit. Keys the administrator
// imposed cannot be deleted here (Forbidden).
#include "daemon/app_state.hpp"
#include "http/router.hpp"

namespace halvenord::routes::user::me::ssh_keys {

http::Router routes(AppState state);

}  // namespace halvenord::routes::user::me::ssh_keys
