// Blocking work run off the I/O threads.
#include "common/offload.hpp"

#include "support/run_co.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

namespace asio = boost::asio;

// The work blocks until another coroutine of the same single-threaded context has run: it can
// only finish if it does not hold that context's thread.
TEST(Offload, BlockingWorkLeavesTheIoThreadFree) {
  hv::OffloadPool pool(1);
  asio::io_context ioc;
  auto result = hv::test::run_co(ioc, [&]() -> asio::awaitable<std::string> {
    auto released = std::make_shared<std::promise<void>>();
    auto io_thread = std::this_thread::get_id();
    asio::post(co_await asio::this_coro::executor, [released] { released->set_value(); });
    auto work = [future = released->get_future(), io_thread]() mutable -> std::string {
      if (std::this_thread::get_id() == io_thread) return "ran on the I/O thread";
      if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return "the I/O thread was held";
      return "done";
    };
    auto got = co_await hv::offload(pool, std::move(work));
    if (std::this_thread::get_id() != io_thread) co_return "resumed off the I/O thread";
    co_return got;
  }());
  EXPECT_EQ(result, "done");
}

TEST(Offload, AnExceptionOfTheWorkIsRethrownToTheCaller) {
  hv::OffloadPool pool(1);
  auto result = hv::test::run_co([&]() -> asio::awaitable<std::string> {
    auto work = []() -> int { throw std::runtime_error("archive is corrupt"); };
    try {
      co_await hv::offload(pool, work);
    } catch (const std::runtime_error& e) {
      co_return e.what();
    }
    co_return "nothing thrown";
  }());
  EXPECT_EQ(result, "archive is corrupt");
}

// A context whose coroutine runs on a strand goes as soon as its last coroutine has resumed from
// the work. The pool thread must by then hold no copy of the strand: the last copy to go touches
// the context's strand service (the sanitizers report a use after free if it has gone).
TEST(Offload, TheCallersContextMayGoAsSoonAsItsCoroutineIsDone) {
  hv::OffloadPool pool(4);
  for (int round = 0; round < 2000; ++round) {
    int done = 0;
    {
      asio::io_context ioc;
      for (int i = 0; i < 4; ++i) {
        asio::co_spawn(
            asio::make_strand(ioc),
            [&]() -> asio::awaitable<void> {
              co_await hv::offload(pool, [] { return 1; });
              ++done;
            },
            asio::detached);
      }
      ioc.run();
    }
    ASSERT_EQ(done, 4);
  }
}

}  // namespace
