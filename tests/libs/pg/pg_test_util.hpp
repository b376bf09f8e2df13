/*
 * Lets a pg test written as a coroutine run against a database made for it. The test builds pools
 * on the fixture's io_context and hands run() a coroutine that borrows connections from them.
 * Pools of one test share its database, so one can watch or disturb the sessions of another.
 */
#pragma once
// Shared bits of the pg tests: a fixture with a fresh database and an io_context, and a
// macro that unwraps a Result inside a test coroutine (gtest's ASSERT_* cannot be used
// there) or fails the test and leaves the coroutine.
#include "pg/pool.hpp"
#include "support/run_co.hpp"
#include "support/services.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>

namespace pgtest {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A GNU statement expression, so it can stand inside another expression. It leaves with a bare
// co_return and therefore fits only coroutines that return nothing; leaving destroys the locals,
// leases included.
#define PG_REQUIRE(...)                                                                  \
  ({                                                                                     \
    auto&& pg_require_r_ = (__VA_ARGS__);                                                \
    if (!pg_require_r_) {                                                                \
      ADD_FAILURE() << #__VA_ARGS__ << " failed: " << pg_require_r_.error().message();   \
      co_return;                                                                         \
    }                                                                                    \
    ::hv::detail::take_value(std::move(pg_require_r_));                                  \
  })

// A cancelled wait ends early without throwing.
inline asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_after(d);
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

inline std::int64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
}

class PgTest : public ::testing::Test {
 protected:
  // gtest builds a new fixture object for each test, so no test sees another's tables.
  std::string conninfo = hv::test::fresh_database();
  asio::io_context ioc;

  template <class T>
  T run(asio::awaitable<T> aw, std::chrono::seconds deadline = std::chrono::seconds(60), unsigned threads = 1) {
    return hv::test::run_co(ioc, std::move(aw), deadline, threads);
  }

  // Throws because gtest's ASSERT macros cannot be used in a function that returns a value.
  pg::Pool make_pool(pg::PoolSettings settings = {}) {
    auto p = pg::Pool::create(ioc.get_executor(), conninfo, settings);
    if (!p) throw std::runtime_error("pool: " + p.error().message());
    return *p;
  }
};

}  // namespace pgtest
