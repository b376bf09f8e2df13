#include "common/offload.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>

namespace hv {

namespace asio = boost::asio;

struct OffloadPool::Impl {
  explicit Impl(std::size_t threads) : pool(threads) {}
  asio::thread_pool pool;
};

OffloadPool::OffloadPool(std::size_t threads) : impl_(std::make_unique<Impl>(threads == 0 ? 1 : threads)) {}

// Stops the threads after the work under way; queued work is dropped.
OffloadPool::~OffloadPool() = default;

asio::awaitable<void> OffloadPool::run(std::move_only_function<void()> work) {
  // The caller's executor is kept busy (work guard) until the completion is back there; the
  // guard travels with the completion, so the pool thread touches nothing of the caller's once
  // it has handed the completion over. A void(exception_ptr) completion rethrows in the caller.
  return asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr)>(
      [pool = &impl_->pool](auto handler, std::move_only_function<void()> fn) {
        auto guard = asio::make_work_guard(asio::get_associated_executor(handler));
        asio::post(*pool, [fn = std::move(fn), handler = std::move(handler), guard = std::move(guard)]() mutable {
          std::exception_ptr failed;
          try {
            fn();
          } catch (...) {
            failed = std::current_exception();
          }
          fn = nullptr;  // what the work captured is released here, not on the caller's thread
          auto ex = guard.get_executor();
          asio::post(ex, [handler = std::move(handler), failed, guard = std::move(guard)]() mutable {
            guard.reset();
            std::move(handler)(failed);
          });
        });
      },
      asio::use_awaitable, std::move(work));
}

}  // namespace hv
