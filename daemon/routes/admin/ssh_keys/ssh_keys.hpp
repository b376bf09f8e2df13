#pragma once
// The SSH keys of any hosting account, under /api/admin/v1 (sessions: no API token can hold
// these scopes):
//   GET    /accounts/{id}/ssh-keys            the account's keys, newest first    accounts.ssh.read
//   POST   /accounts/{id}/ssh-keys            adds a key (admin_imposed) -> 201   accounts.ssh.write
//   DELETE /accounts/{id}/ssh-keys/{key_id}   removes any key of the account      accounts.ssh.write
// {id} is the hosting account. A change runs as the user's own key changes do: in the account's
// turn, in one transaction holding the account's key lock from the duplicate check until the
// helper of the account's host has written the account's whole key list, committed only then.
// A write the helper refused (an error reply) leaves the table as it was; one whose reply was
// lost (a time-out, a dropped connection) may have reached the host, so the change commits
// and is audited, and the answer is the helper's failure: the account's next key change sends
// the whole list and the host agrees again. The audit row (admin.ssh.key.add / .delete) and
// the webhook (ssh.key.added / .removed) follow the commit.
#include "common/result.hpp"
#include "daemon/app_state.hpp"
#include "daemon/error.hpp"
#include "http/router.hpp"
#include "pg/pool.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/uuid/uuid.hpp>

#include <cstdint>

namespace halvenord::routes::admin::ssh_keys {

http::Router routes(AppState state);

// The account's Unix uid: NotFound without a row, Db "select hosting_accounts: {}", Internal
// "os_uid {} is negative — schema invariant violated".
boost::asio::awaitable<hv::Result<std::uint32_t, ApiError>> resolve_os_uid(pg::Pool db, boost::uuids::uuid account_id);

}  // namespace halvenord::routes::admin::ssh_keys
