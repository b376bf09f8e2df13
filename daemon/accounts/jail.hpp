#pragma once
// The SFTP jails of hosting accounts as a host's sshd configuration lists them.
#include "pg/error.hpp"
#include "pg/pool.hpp"
#include "common/result.hpp"
#include "helper_client/protocol.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/uuid/uuid.hpp>

#include <optional>
#include <vector>

namespace halvenord::accounts {

// The jailed accounts of one host (nullopt: the local host), by user name: jail_state 'ready'
// or 'pending', none being or having been terminated. A host's sshd knows only its own users.
boost::asio::awaitable<hv::Result<std::vector<helper_client::SshdAccount>, pg::Error>> jailed_accounts(
    pg::Pool pool, std::optional<boost::uuids::uuid> host);

}  // namespace halvenord::accounts
