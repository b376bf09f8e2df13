#pragma once
// Long-lived tasks of the job system and their handles.
//
// spawn_task runs a coroutine on a strand of its own (so awaitable operators inside are safe
// on a multi-threaded io_context) and gives back a handle that can abort it: the abort takes
// effect at the task's next suspension point. A task that ends with an exception other than
// its abort logs "task failed" with the task's name.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

namespace halvenord::jobs {

namespace detail {
struct TaskState;
}

class TaskHandle {
 public:
  TaskHandle() = default;
  explicit TaskHandle(std::shared_ptr<detail::TaskState> state) : state_(std::move(state)) {}

  const std::string& name() const;
  // True once the task has ended (returned, failed or aborted).
  bool finished() const;
  // Asks the task to stop at its next suspension point. Safe from any thread; idempotent.
  // Avoid it while the task may be inside a PostgreSQL statement: Boost 1.81 can let the
  // cancellation of an operation on another strand touch freed memory. The daemon's own tasks
  // stop cooperatively (shutdown signal, stop signals).
  void abort() const;
  bool valid() const noexcept { return state_ != nullptr; }

 private:
  std::shared_ptr<detail::TaskState> state_;
};

TaskHandle spawn_task(boost::asio::any_io_executor executor, std::string name, boost::asio::awaitable<void> task);

// Waits `d` on the current executor (a cancelled wait ends early).
boost::asio::awaitable<void> sleep_for(std::chrono::milliseconds d);

}  // namespace halvenord::jobs
