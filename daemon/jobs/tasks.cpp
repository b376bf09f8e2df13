/*
 * Runs a coroutine on its own strand, with one shared state held by the handle, the completion
 * handler and a posted abort. abort() sets a flag and posts to the strand, where the cancellation
 * is emitted; the completion handler marks the task finished and then decides whether its
 * exception is logged. Dropping the handle does not stop the task.
 */
#include "daemon/jobs/tasks.hpp"

#include "common/log.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>
#include <exception>

namespace halvenord::jobs {

namespace asio = boost::asio;

namespace detail {
// Must outlive the coroutine, whose cancellation slot belongs to `signal`; the completion
// handler's copy of the pointer sees to that.
struct TaskState {
  std::string name;
  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal signal;  // used on the strand only
  std::atomic<bool> finished{false};
  std::atomic<bool> aborted{false};

  TaskState(std::string n, asio::strand<asio::any_io_executor> s) : name(std::move(n)), strand(std::move(s)) {}
};
}  // namespace detail

const std::string& TaskHandle::name() const {
  // Static, so that the reference returned for an empty handle stays valid.
  static const std::string none;
  return state_ ? state_->name : none;
}

bool TaskHandle::finished() const { return !state_ || state_->finished.load(); }

void TaskHandle::abort() const {
  if (!state_ || state_->finished.load()) return;
  // The exchange lets one caller through, so the signal is emitted at most once.
  if (state_->aborted.exchange(true)) return;
  asio::post(state_->strand, [state = state_] {
    // Checked again on the strand, because the task may have ended after the post.
    if (!state->finished.load()) state->signal.emit(asio::cancellation_type::terminal);
  });
}

TaskHandle spawn_task(asio::any_io_executor executor, std::string name, asio::awaitable<void> task) {
  auto state = std::make_shared<detail::TaskState>(std::move(name), asio::make_strand(executor));
  auto slot = state->signal.slot();
  asio::co_spawn(state->strand, std::move(task),
                 asio::bind_cancellation_slot(slot, [state](std::exception_ptr e) {
                   // Set for every outcome, before the exception is looked at, so a later abort()
                   // does nothing.
                   state->finished.store(true);
                   if (!e) return;
                   try {
                     std::rethrow_exception(e);
                   } catch (const boost::system::system_error& err) {
                     // Both conditions matter: operation_aborted without an abort() is logged as a
                     // failure, and so is a different error after one.
                     if (state->aborted.load() && err.code() == asio::error::operation_aborted) return;
                     hv::log::error("halvenord::jobs", "task failed",
                                    {{"task", state->name.c_str()}, {"error", err.what()}});
                   } catch (const std::exception& err) {
                     hv::log::error("halvenord::jobs", "task failed",
                                    {{"task", state->name.c_str()}, {"error", err.what()}});
                   } catch (...) {
                     hv::log::error("halvenord::jobs", "task failed", {{"task", state->name.c_str()}});
                   }
                 }));
  return TaskHandle(state);
}

boost::asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  timer.expires_after(d);
  // The error comes back as a value that is dropped, so the caller cannot tell a cancelled wait
  // from a full one.
  co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
}

}  // namespace halvenord::jobs
