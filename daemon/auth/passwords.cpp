/*
 * Wraps the blocking hash and verify calls of the auth library as coroutines. Each function packs
 * its arguments into a closure, hands it to one shared thread pool and awaits the result.
 */
#include "daemon/auth/passwords.hpp"

#include "auth/bcrypt.hpp"
#include "auth/password.hpp"
#include "common/offload.hpp"

#include <algorithm>
#include <thread>
#include <utility>

namespace halvenord::auth {
namespace {

namespace asio = boost::asio;

// Two to four threads: enough for concurrent logins, few enough that a burst of them
// cannot take every core from the I/O threads.
hv::OffloadPool& cpu_pool() {
  // Built on first use and shared by all four functions. With 16 hardware threads 8 is clamped to
  // 4, with 6 it is 3, and an unknown count, reported as 0, gives 2.
  static hv::OffloadPool pool(std::clamp(std::thread::hardware_concurrency() / 2, 2u, 4u));
  return pool;
}

}  // namespace

asio::awaitable<hv::Result<std::string, ::auth::AuthError>> hash_password(std::string password) {
  using R = hv::Result<std::string, ::auth::AuthError>;
  // The closure owns the password, so the worker thread does not depend on the caller's string.
  auto work = [p = std::move(password)]() -> R { return ::auth::password::hash_new(p); };
  co_return co_await hv::offload(cpu_pool(), std::move(work));
}

asio::awaitable<hv::Result<bool, ::auth::AuthError>> verify_password(std::string password, std::string stored) {
  using R = hv::Result<bool, ::auth::AuthError>;
  auto work = [p = std::move(password), s = std::move(stored)]() -> R { return ::auth::password::verify(p, s); };
  co_return co_await hv::offload(cpu_pool(), std::move(work));
}

asio::awaitable<hv::Result<std::string, ::auth::AuthError>> hash_bcrypt(std::string secret) {
  using R = hv::Result<std::string, ::auth::AuthError>;
  auto work = [s = std::move(secret)]() -> R { return ::auth::bcrypt::hash(s, ::auth::bcrypt::kDefaultCost); };
  co_return co_await hv::offload(cpu_pool(), std::move(work));
}

asio::awaitable<bool> verify_bcrypt(std::string secret, std::string stored) {
  // Returns a plain bool, so the caller cannot tell an unreadable stored hash from a wrong secret.
  auto work = [p = std::move(secret), s = std::move(stored)] { return ::auth::bcrypt::verify(p, s); };
  co_return co_await hv::offload(cpu_pool(), std::move(work));
}

}  // namespace halvenord::auth
