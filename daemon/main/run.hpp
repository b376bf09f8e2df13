#pragma once
// Start-up, serving and shutdown of the daemon.
#include "common/result.hpp"
#include "daemon/error.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace halvenord::main {

using RunResult = hv::Result<void, DaemonError>;

// Builds every service in its fixed order, starts the workers and the scheduler, binds
// admin_listen then user_listen and serves both until SIGTERM (the servers then stop
// accepting and drain) or until one of them fails.
// `executor` is the runtime's own (not a strand): services make their strands from it.
boost::asio::awaitable<RunResult> run(boost::asio::any_io_executor executor);

}  // namespace halvenord::main
