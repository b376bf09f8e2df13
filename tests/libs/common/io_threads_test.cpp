// The I/O threads: which executors run their handlers one at a time without a strand.
#include "common/io_threads.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace {

namespace asio = boost::asio;

// Only the thread that runs a context alone may skip the strand, for that context only.
TEST(IoThreads, AContextRunsAloneOnlyOnItsOwnThread) {
  hv::IoThreads io(2);
  std::thread runner([&] { io.run(); });
  const auto ask = [&](std::size_t thread, asio::any_io_executor about) {
    return asio::post(io.executor(thread), asio::use_future([about] { return hv::runs_alone_here(about); })).get();
  };
  EXPECT_TRUE(ask(0, io.executor(0)));
  EXPECT_TRUE(ask(1, io.executor(1)));
  EXPECT_TRUE(ask(1, asio::make_strand(io.executor(1))));
  EXPECT_FALSE(ask(0, io.executor(1)));  // another thread's context
  EXPECT_FALSE(ask(1, io.executor(0)));
  EXPECT_FALSE(hv::runs_alone_here(io.executor(0)));  // not from outside either

  // A context that an IoThreads does not run is never taken as run alone.
  asio::io_context other;
  auto answer = asio::post(other, asio::use_future([&] { return hv::runs_alone_here(other.get_executor()); }));
  other.run();
  EXPECT_FALSE(answer.get());
  io.stop();
  runner.join();
}

}  // namespace
