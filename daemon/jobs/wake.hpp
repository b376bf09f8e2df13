#pragma once
// The workers' wake-up signal. notify_one releases the longest-waiting worker; when none
// waits, it leaves a permit (at most `permit_limit` of them) that the next worker to wait takes
// at once, so a wake that comes while a worker is claiming is not lost. notify_all releases
// every worker waiting and fills the permits, for the times when any number of jobs may have
// become due at once (the listener's resubscription, the watchdog's requeue).
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace halvenord::jobs {

class WakeSignal : public std::enable_shared_from_this<WakeSignal> {
 public:
  using Handler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

  static std::shared_ptr<WakeSignal> create() { return std::make_shared<WakeSignal>(); }

  // Releases one waiter, or leaves a permit. True when it released a waiter.
  bool notify_one();
  // Releases every current waiter and fills the permits.
  void notify_all();
  // The number of wakes (of either kind) so far.
  std::uint64_t generation() const;
  // The most permits kept (the number of workers; 1 until set).
  void set_permit_limit(std::size_t limit);
  // The number of workers waiting now.
  std::size_t waiting() const;
  // A signal told (notify_one) each time a worker starts waiting with no permit left, until
  // unwatch_arrivals(): the listener, which stopped listening while every worker was busy,
  // listens again when one becomes idle. A new signal on each call.
  std::shared_ptr<WakeSignal> watch_arrivals();
  void unwatch_arrivals();

  // Completes with no error at once when a permit is left (taking it), else at the next wake
  // that releases this waiter; with operation_aborted when cancelled.
  template <class Token>
  auto wait(Token token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [self = shared_from_this()](auto handler) {
          boost::asio::any_io_executor ex = boost::asio::get_associated_executor(handler);
          self->start_wait(Waiter{std::move(ex), Handler(std::move(handler))});
        },
        token);
  }

  // Completes with no error once the signal has been woken `n` times in all (at once when it
  // has); with operation_aborted when cancelled. It follows the wakes without taking part: it
  // takes no permit, counts as no waiter and is released by no wake of its own.
  template <class Token>
  auto wait_generation(std::uint64_t n, Token token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [self = shared_from_this(), n](auto handler) {
          boost::asio::any_io_executor ex = boost::asio::get_associated_executor(handler);
          self->start_follow(n, Waiter{std::move(ex), Handler(std::move(handler))});
        },
        token);
  }

 private:
  struct Waiter {
    boost::asio::any_io_executor executor;
    Handler handler;
  };
  struct Follower {
    std::uint64_t generation;
    Waiter waiter;
  };
  static void complete(Waiter w, boost::system::error_code ec);
  void start_wait(Waiter w);
  void start_follow(std::uint64_t generation, Waiter w);
  // Under the lock: assigns the cancellation of the waiter or follower `id` to its handler's slot.
  void on_cancel(std::uint64_t id, Handler& handler);
  // Takes out the followers whose generation has come (called under the lock).
  std::vector<Waiter> followers_due();
  void cancel(std::uint64_t id);

  mutable std::mutex mutex_;
  std::uint64_t generation_ = 0;
  std::size_t permits_ = 0;
  std::size_t permit_limit_ = 1;
  std::uint64_t next_id_ = 0;
  std::map<std::uint64_t, Waiter> waiters_;  // by arrival
  std::map<std::uint64_t, Follower> followers_;
  std::shared_ptr<WakeSignal> arrivals_;
};

}  // namespace halvenord::jobs
