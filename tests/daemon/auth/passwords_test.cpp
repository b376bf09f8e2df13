// Password hashing off the I/O threads: same results as the library, and the awaiting
// thread stays free to serve other work while Argon2 runs.
#include "daemon/auth/passwords.hpp"

#include "auth/password.hpp"
#include "support/run_co.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(Passwords, HashAndVerifyGiveTheLibrarysResults) {
  auto hashed = hv::test::run_co(halvenord::auth::hash_password("Correct-Horse-42"));
  ASSERT_TRUE(hashed) << hashed.error().to_string();
  EXPECT_TRUE(hashed->starts_with("$argon2id$v=19$m=19456,t=2,p=1$"));
  EXPECT_EQ(hashed->size(), 97u);
  EXPECT_EQ(hv::test::run_co(halvenord::auth::verify_password("Correct-Horse-42", *hashed)), true);
  EXPECT_EQ(hv::test::run_co(halvenord::auth::verify_password("correct-Horse-42", *hashed)), false);

  auto refused = hv::test::run_co(halvenord::auth::hash_password("short"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), ::auth::AuthError::password_policy("min length 12"));
  auto unreadable = hv::test::run_co(halvenord::auth::verify_password("x", "no-phc"));
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().kind, ::auth::AuthError::Kind::Internal);
}

TEST(Passwords, TheAwaitingThreadKeepsServingWhileArgon2Runs) {
  const std::string stored = ::auth::password::hash_new("Correct-Horse-42").value();
  asio::io_context ioc;  // one thread: the test's
  std::atomic<bool> done{false};
  std::atomic<int> ticks{0};
  std::thread::id verifier_thread;
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer t(co_await asio::this_coro::executor);
        while (!done) {
          t.expires_after(1ms);
          co_await t.async_wait(asio::use_awaitable);
          ++ticks;
        }
      },
      asio::detached);
  auto result = hv::test::run_co(ioc, [&]() -> asio::awaitable<hv::Result<bool, ::auth::AuthError>> {
    // Several runs back to back, so the window is wide enough to see ticks.
    hv::Result<bool, ::auth::AuthError> r;
    for (int i = 0; i < 3; ++i) r = co_await halvenord::auth::verify_password("Correct-Horse-42", stored);
    verifier_thread = std::this_thread::get_id();
    done = true;
    co_return r;
  }());
  ASSERT_TRUE(result);
  EXPECT_TRUE(*result);
  EXPECT_EQ(verifier_thread, std::this_thread::get_id());  // resumed on the awaiting thread
  EXPECT_GE(ticks.load(), 10);
}

}  // namespace
