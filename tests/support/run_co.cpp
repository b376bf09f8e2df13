/*
 * Drives a coroutine on the caller's context and turns its end into a return or an exception. The
 * completion handler fills a shared outcome that the calling thread polls while it runs the
 * context along with the extra threads.
 */
#include "support/run_co.hpp"

#include <boost/asio/co_spawn.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <exception>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

namespace hv::test::detail {

void run_to_end(boost::asio::io_context& ioc, boost::asio::awaitable<void> aw, std::chrono::seconds deadline,
                unsigned threads) {
  // Shared with the completion handler, which may still run after a missed deadline.
  struct Outcome {
    std::atomic<bool> done{false};
    std::exception_ptr failure;
  };
  auto outcome = std::make_shared<Outcome>();
  boost::asio::co_spawn(ioc, std::move(aw), [outcome](std::exception_ptr e) {
    outcome->failure = e;
    // The release store publishes `failure`: whoever sees true through the acquire load may read
    // it without a lock.
    outcome->done.store(true, std::memory_order_release);
  });
  std::vector<std::thread> extra;
  // Counting starts at 1 because the calling thread is itself one of `threads`.
  for (unsigned i = 1; i < threads; ++i) extra.emplace_back([&] { ioc.run_for(deadline); });
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (!outcome->done.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < until) {
    ioc.run_one_for(std::chrono::milliseconds(50));
  }
  const bool ready = outcome->done.load(std::memory_order_acquire);
  ioc.stop();
  for (auto& t : extra) t.join();
  // A stopped context returns at once from later runs; restart may only come once the joined
  // threads have left it.
  ioc.restart();
  if (!ready) {
    ADD_FAILURE() << "coroutine did not finish within " << deadline.count() << " s";
    throw std::runtime_error("run_co: deadline passed");
  }
  if (outcome->failure) std::rethrow_exception(outcome->failure);
}

}  // namespace hv::test::detail
