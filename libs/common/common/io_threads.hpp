#pragma once
// The I/O threads of a process: one io_context per thread, each run by that thread alone.
// A connection, its handler and its statements then stay on one thread, with no hand-over
// between threads on their way (a server listens on every context, see http::Server::bind).
//
//   hv::IoThreads io(std::thread::hardware_concurrency());
//   co_spawn(asio::make_strand(io.executor()), start(io.executors()), ...);
//   io.run();     // until io.stop(), from any thread
//
// Work posted to a context runs on its thread only: something that blocks its thread holds up
// every connection of that context (CPU-heavy work goes to an hv::OffloadPool).
#include <boost/asio/any_io_executor.hpp>

#include <cstddef>
#include <memory>
#include <vector>

namespace hv {

class IoThreads {
 public:
  // `threads` contexts (at least one).
  explicit IoThreads(std::size_t threads);
  ~IoThreads();  // stops the contexts and joins their threads
  IoThreads(const IoThreads&) = delete;
  IoThreads& operator=(const IoThreads&) = delete;

  std::size_t size() const;
  boost::asio::any_io_executor executor(std::size_t i = 0);
  std::vector<boost::asio::any_io_executor> executors();

  // Runs context 0 on the calling thread and each other context on a thread of its own, until
  // stop(); then joins them. Called once.
  void run();
  // Thread-safe; the contexts stop at once (handlers not run yet are dropped).
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Whether `ex` is an executor of an IoThreads context. One thread runs each of them, so
// handlers on `ex` run one at a time, as on a strand: what runs there needs no strand of its
// own.
bool runs_alone(const boost::asio::any_io_executor& ex);

}  // namespace hv
