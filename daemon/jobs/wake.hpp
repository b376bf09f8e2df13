#pragma once
// The workers' wake-up signal: notify_all releases every task waiting at that moment and keeps
// no permit. Each wake also moves a generation counter, so a worker that read the generation
// before it claimed can tell that a wake came while it was claiming and claim again at once
// instead of waiting for the next one.
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace halvenord::jobs {

class WakeSignal : public std::enable_shared_from_this<WakeSignal> {
 public:
  using Handler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

  static std::shared_ptr<WakeSignal> create() { return std::make_shared<WakeSignal>(); }

  // Releases every current waiter.
  void notify_all();
  // The number of wakes so far.
  std::uint64_t generation() const;

  // Completes with no error at the next wake after `seen` (at once when the generation has
  // already moved past it), or with operation_aborted when cancelled.
  template <class Token>
  auto wait(std::uint64_t seen, Token token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [self = shared_from_this(), seen](auto handler) {
          boost::asio::any_io_executor ex = boost::asio::get_associated_executor(handler);
          self->start_wait(seen, Waiter{std::move(ex), Handler(std::move(handler))});
        },
        token);
  }

 private:
  struct Waiter {
    boost::asio::any_io_executor executor;
    Handler handler;
  };
  static void complete(Waiter w, boost::system::error_code ec);
  void start_wait(std::uint64_t seen, Waiter w);
  void cancel(std::uint64_t id);

  mutable std::mutex mutex_;
  std::uint64_t generation_ = 0;
  std::uint64_t next_id_ = 0;
  std::map<std::uint64_t, Waiter> waiters_;
};

}  // namespace halvenord::jobs
