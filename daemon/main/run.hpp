#pragma once
// Start-up, serving and shutdown of the daemon.
#include "common/result.hpp"
#include "daemon/error.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <vector>

namespace halvenord::main {

using RunResult = hv::Result<void, DaemonError>;

// Builds every service in its fixed order, claims admin_listen and user_listen for this
// process (an address another process serves ends the start-up there: "listen {}: address
// already in use by another process"), starts the workers and the scheduler, binds
// admin_listen then user_listen and serves both until SIGTERM (the servers then stop
// accepting, give their addresses back and drain) or until one of them fails.
// `io` holds the executors of the runtime's I/O threads (not strands), at least one: the
// services make their strands from the first, and both servers listen on every one.
boost::asio::awaitable<RunResult> run(std::vector<boost::asio::any_io_executor> io);

}  // namespace halvenord::main
