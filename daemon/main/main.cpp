// The process entry: builds the runtime, runs start-up and serving, and turns the result
// into the exit status.
#include "common/allocator.hpp"
#include "common/io_threads.hpp"
#include "daemon/main/run.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <exception>
#include <optional>
#include <thread>

int main() {
  // Writing to a connection the peer closed must fail with an error, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  // Request bodies and what they decode into run to megabytes each, lists to hundreds of
  // kilobytes: see the thresholds' header.
  hv::set_allocator_thresholds();
  // One io_context per core, each run by a thread of its own.
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  std::optional<hv::IoThreads> runtime;
  try {
    runtime.emplace(threads);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
    std::abort();
  }

  std::optional<halvenord::main::RunResult> result;
  boost::asio::co_spawn(boost::asio::make_strand(runtime->executor()), halvenord::main::run(runtime->executors()),
                        [&](std::exception_ptr e, halvenord::main::RunResult r) {
                          if (e) std::rethrow_exception(e);  // a fault: abort with its message
                          result = std::move(r);
                          runtime->stop();
                        });
  runtime->run();

  if (result && !*result) {
    std::fprintf(stderr, "halvenord: %s\n", result->error().to_string().c_str());
    std::fflush(stderr);
    // Tasks still running belong to the runtime being torn down; do not wait for them.
    std::_Exit(1);
  }
  std::fflush(stdout);
  std::_Exit(0);
}
