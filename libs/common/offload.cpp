#include "common/offload.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <exception>
#include <memory>

namespace hv {

namespace asio = boost::asio;

struct OffloadPool::Impl {
  explicit Impl(std::size_t threads) : pool(threads) {}
  asio::thread_pool pool;
};

OffloadPool::OffloadPool(std::size_t threads) : impl_(std::make_unique<Impl>(threads == 0 ? 1 : threads)) {}

// Stops the threads after the work under way; queued work is dropped.
OffloadPool::~OffloadPool() = default;

namespace {

// The caller's side of a finished piece of work: resumes the caller once the pool thread has let
// go of every copy of the caller's executor. A copy destroyed on the pool thread after the caller
// has resumed could outlive the caller's context (a strand's copy touches its context's strand
// service when it goes), so until the pool thread says so the completion puts itself back in the
// caller's queue instead of running: the caller's context has work until then.
template <class Handler, class Guard>
struct Completion {
  Handler handler;
  Guard guard;
  std::exception_ptr failed;
  std::shared_ptr<std::atomic<bool>> released;

  void operator()() {
    if (!released->load(std::memory_order_acquire)) {
      auto ex = guard.get_executor();
      asio::post(ex, std::move(*this));
      return;
    }
    guard.reset();
    std::move(handler)(failed);
  }
};

}  // namespace

asio::awaitable<void> OffloadPool::run(std::move_only_function<void()> work) {
  // The caller's executor is kept busy (work guard) until the completion is back there; the
  // guard travels with the completion, and the caller resumes only once the pool thread holds
  // nothing of the caller's. A void(exception_ptr) completion rethrows in the caller.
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
          auto released = std::make_shared<std::atomic<bool>>(false);
          {
            auto ex = guard.get_executor();
            asio::post(ex, Completion<decltype(handler), decltype(guard)>{std::move(handler), std::move(guard), failed,
                                                                          released});
          }
          released->store(true, std::memory_order_release);
        });
      },
      asio::use_awaitable, std::move(work));
}

}  // namespace hv
