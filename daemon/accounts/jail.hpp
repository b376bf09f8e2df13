#pragma once
// The SFTP jails of hosting accounts as a host's sshd configuration lists them.
#include "pg/error.hpp"
#include "pg/pool.hpp"
#include "common/result.hpp"
#include "helper_client/protocol.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/uuid/uuid.hpp>

#include <optional>
#include <utility>
#include <vector>

namespace halvenord::accounts {

// The jailed accounts of one host (nullopt: the local host), by user name: jail_state 'ready'
// or 'pending', none being or having been terminated. A host's sshd knows only its own users.
boost::asio::awaitable<hv::Result<std::vector<helper_client::SshdAccount>, pg::Error>> jailed_accounts(
    pg::Pool pool, std::optional<boost::uuids::uuid> host);

// The turn of one host's sshd renders in this process, held until destroyed. A render takes
// its host's turn before it reads the list and keeps it until the helper has answered, so the
// renders of one host reach the helper one at a time, in the order their lists were read: the
// list applied last is the newest. Turns are taken in arrival order, and no connection is
// held while one is awaited.
class RenderTurn {
 public:
  RenderTurn() = default;
  explicit RenderTurn(std::optional<boost::uuids::uuid> host) : host_(host), held_(true) {}
  RenderTurn(RenderTurn&& other) noexcept : host_(other.host_), held_(std::exchange(other.held_, false)) {}
  RenderTurn& operator=(RenderTurn&&) = delete;
  RenderTurn(const RenderTurn&) = delete;
  ~RenderTurn();

 private:
  std::optional<boost::uuids::uuid> host_;
  bool held_ = false;
};

// The host's turn (nullopt: the local host); nullopt when the wait was cancelled.
boost::asio::awaitable<std::optional<RenderTurn>> await_render_turn(std::optional<boost::uuids::uuid> host);

}  // namespace halvenord::accounts
