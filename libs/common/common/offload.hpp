#pragma once
// Work that would hold up an I/O thread (CPU-heavy hashing, archive handling, parsing a large
// file, a blocking system call) runs on a small pool of threads of its own, and the awaiting
// coroutine resumes on its own executor once the work has returned.
//
//   hv::OffloadPool& pool = ...;   // one per kind of work, made once, lives to the end
//   auto digest = co_await hv::offload(pool, [data = std::move(data)] { return sha256(data); });
//
// The work must not touch what other coroutines use without a lock: it runs on another
// thread. An exception that leaves the work is rethrown in the awaiting coroutine. The caller
// cannot abandon the wait: once started, the work runs to its end and the caller resumes after
// it (so references the work holds into the caller's frame stay valid).
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace hv {

class OffloadPool {
 public:
  explicit OffloadPool(std::size_t threads);
  ~OffloadPool();
  OffloadPool(const OffloadPool&) = delete;
  OffloadPool& operator=(const OffloadPool&) = delete;

  // Runs `work` on one of the pool's threads.
  boost::asio::awaitable<void> run(std::move_only_function<void()> work);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Runs `f` on `pool` and gives back what it returned.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> offload(OffloadPool& pool, F f) {
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    std::move_only_function<void()> work = std::move(f);
    co_await pool.run(std::move(work));
  } else {
    std::optional<R> out;
    std::move_only_function<void()> work = [&out, &f] { out.emplace(f()); };
    co_await pool.run(std::move(work));
    co_return std::move(*out);
  }
}

}  // namespace hv
