#include "daemon/auth/passwords.hpp"

#include "auth/bcrypt.hpp"
#include "auth/password.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <thread>
#include <utility>

namespace halvenord::auth {
namespace {

namespace asio = boost::asio;

// Two to four threads: enough for concurrent logins, few enough that a burst of them
// cannot take every core from the I/O threads.
asio::thread_pool& cpu_pool() {
  static asio::thread_pool pool(std::clamp(std::thread::hardware_concurrency() / 2, 2u, 4u));
  return pool;
}

// Runs `f` on the pool and resumes the caller on its own executor with the result. The
// caller's executor is kept busy (work guard) until the result is back there, and the guard
// travels with the result, so the pool thread touches nothing of the caller's once it has
// handed the result over.
template <class R, class F>
asio::awaitable<R> on_cpu_pool(F f) {
  return asio::async_initiate<decltype(asio::use_awaitable), void(R)>(
      [](auto handler, F fn) {
        auto work = asio::make_work_guard(asio::get_associated_executor(handler));
        asio::post(cpu_pool(), [fn = std::move(fn), handler = std::move(handler), work = std::move(work)]() mutable {
          R result = fn();
          auto ex = work.get_executor();
          asio::post(ex, [handler = std::move(handler), result = std::move(result), work = std::move(work)]() mutable {
            work.reset();
            std::move(handler)(std::move(result));
          });
        });
      },
      asio::use_awaitable, std::move(f));
}

}  // namespace

asio::awaitable<hv::Result<std::string, ::auth::AuthError>> hash_password(std::string password) {
  using R = hv::Result<std::string, ::auth::AuthError>;
  co_return co_await on_cpu_pool<R>([p = std::move(password)]() -> R { return ::auth::password::hash_new(p); });
}

asio::awaitable<hv::Result<bool, ::auth::AuthError>> verify_password(std::string password, std::string stored) {
  using R = hv::Result<bool, ::auth::AuthError>;
  co_return co_await on_cpu_pool<R>(
      [p = std::move(password), s = std::move(stored)]() -> R { return ::auth::password::verify(p, s); });
}

asio::awaitable<bool> verify_bcrypt(std::string secret, std::string stored) {
  co_return co_await on_cpu_pool<bool>(
      [p = std::move(secret), s = std::move(stored)] { return ::auth::bcrypt::verify(p, s); });
}

}  // namespace halvenord::auth
