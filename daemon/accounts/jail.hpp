#pragma once
// The SFTP jails of hosting accounts as a host's sshd configuration lists them.
#include "pg/error.hpp"
#include "pg/pool.hpp"
#include "common/result.hpp"
#include "daemon/accounts/turns.hpp"
#include "helper_client/protocol.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/uuid/uuid.hpp>

#include <optional>
#include <string>
#include <vector>

namespace halvenord::accounts {

// The jailed accounts of one host (nullopt: the local host), by user name: jail_state 'ready'
// or 'pending', none being or having been terminated. A host's sshd knows only its own users.
boost::asio::awaitable<hv::Result<std::vector<helper_client::SshdAccount>, pg::Error>> jailed_accounts(
    pg::Pool pool, std::optional<boost::uuids::uuid> host);

// The renders of one host's sshd configuration take turns, so that the list applied last is
// the newest: a render takes its host's turn in this process (render_turn), then the host's
// render key across daemons (render_key: as a key of the job runner's, or held with
// databases::hold), and keeps both from before it reads the list until the helper has answered.
// Turns are taken in arrival order; no connection is held while one is awaited.
boost::asio::awaitable<hv::Result<Turn, TurnRefusal>> render_turn(std::optional<boost::uuids::uuid> host);
std::string render_key(std::optional<boost::uuids::uuid> host);

}  // namespace halvenord::accounts
