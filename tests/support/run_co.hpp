#pragma once
// Runs a coroutine to completion from a test. gtest's ASSERT_* cannot be used inside a
// coroutine (it expands to a plain return), so tests run the coroutine here and assert
// on what it returns.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/awaitable.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

namespace hv::test {

// Runs `aw` on `ioc` with `threads` threads until it finishes (or the deadline passes,
// which fails the test and throws). Other work on the context stops with it.
template <class T>
T run_co(boost::asio::io_context& ioc, boost::asio::awaitable<T> aw,
         std::chrono::seconds deadline = std::chrono::seconds(60), unsigned threads = 1) {
  auto fut = boost::asio::co_spawn(ioc, std::move(aw), boost::asio::use_future);
  std::vector<std::thread> extra;
  for (unsigned i = 1; i < threads; ++i) extra.emplace_back([&] { ioc.run_for(deadline); });
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready &&
         std::chrono::steady_clock::now() < until) {
    ioc.run_one_for(std::chrono::milliseconds(50));
  }
  const bool ready = fut.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  ioc.stop();
  for (auto& t : extra) t.join();
  ioc.restart();
  if (!ready) {
    ADD_FAILURE() << "coroutine did not finish within " << deadline.count() << " s";
    throw std::runtime_error("run_co: deadline passed");
  }
  return fut.get();
}

// The same on a fresh single-threaded context.
template <class T>
T run_co(boost::asio::awaitable<T> aw, std::chrono::seconds deadline = std::chrono::seconds(60)) {
  boost::asio::io_context ioc;
  return run_co(ioc, std::move(aw), deadline);
}

}  // namespace hv::test
