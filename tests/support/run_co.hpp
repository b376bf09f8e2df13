#pragma once
// Runs a coroutine to completion from a test. gtest's ASSERT_* cannot be used inside a
// coroutine (it expands to a plain return), so tests run the coroutine here and assert
// on what it returns.
//
// Spawning and driving the context is compiled once (run_co.cpp); each result type only adds
// the small coroutine that stores the result.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace hv::test {

namespace detail {

// Runs `aw` on `ioc` with `threads` threads until it finishes (or the deadline passes, which
// fails the test and throws). An exception that leaves `aw` is thrown here.
void run_to_end(boost::asio::io_context& ioc, boost::asio::awaitable<void> aw, std::chrono::seconds deadline,
                unsigned threads);

// The result lives in shared storage: a coroutine that missed its deadline may still finish
// later, after run_co has given up on it.
template <class T>
boost::asio::awaitable<void> store(boost::asio::awaitable<T> aw, std::shared_ptr<std::optional<T>> out) {
  out->emplace(co_await std::move(aw));
}

}  // namespace detail

// Runs `aw` on `ioc` with `threads` threads until it finishes (or the deadline passes,
// which fails the test and throws). Other work on the context stops with it.
template <class T>
T run_co(boost::asio::io_context& ioc, boost::asio::awaitable<T> aw,
         std::chrono::seconds deadline = std::chrono::seconds(60), unsigned threads = 1) {
  if constexpr (std::is_void_v<T>) {
    detail::run_to_end(ioc, std::move(aw), deadline, threads);
  } else {
    auto out = std::make_shared<std::optional<T>>();
    detail::run_to_end(ioc, detail::store(std::move(aw), out), deadline, threads);
    return std::move(**out);
  }
}

// The same on a fresh single-threaded context.
template <class T>
T run_co(boost::asio::awaitable<T> aw, std::chrono::seconds deadline = std::chrono::seconds(60)) {
  boost::asio::io_context ioc;
  return run_co(ioc, std::move(aw), deadline);
}

}  // namespace hv::test
