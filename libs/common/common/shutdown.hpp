#pragma once
// The daemon's shutdown signal: one writer raises it once, any number of tasks wait
// for it. A waiter that starts after the signal was raised completes at once. A wait
// supports per-operation cancellation, so it can be raced against other work with
// asio's awaitable operators (`co_await (work() || signal->wait())`).
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

namespace hv {

class ShutdownSignal : public std::enable_shared_from_this<ShutdownSignal> {
 public:
  static std::shared_ptr<ShutdownSignal> create() { return std::make_shared<ShutdownSignal>(); }

  // Raises the signal and wakes every waiter. Returns false when it was already raised.
  bool raise() {
    std::map<std::uint64_t, std::unique_ptr<Waiter>> waiters;
    {
      std::lock_guard lock(mutex_);
      if (raised_) return false;
      raised_ = true;
      waiters.swap(waiters_);
    }
    for (auto& [id, w] : waiters) w->complete({});
    return true;
  }

  bool raised() const {
    std::lock_guard lock(mutex_);
    return raised_;
  }

  // Completes with no error once the signal is raised, or with operation_aborted when
  // the wait is cancelled.
  template <class Token = boost::asio::use_awaitable_t<>>
  auto wait(Token token = {}) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [self = shared_from_this()](auto handler) {
          auto slot = boost::asio::get_associated_cancellation_slot(handler);
          self->start_wait(std::make_unique<WaiterImpl<decltype(handler)>>(std::move(handler)), slot);
        },
        token);
  }

 private:
  struct Waiter {
    virtual ~Waiter() = default;
    // Posts the completion to the waiter's own executor.
    virtual void complete(boost::system::error_code ec) = 0;
  };

  template <class Handler>
  struct WaiterImpl final : Waiter {
    explicit WaiterImpl(Handler h) : handler(std::move(h)) {}
    void complete(boost::system::error_code ec) override {
      auto ex = boost::asio::get_associated_executor(handler);
      boost::asio::post(ex, [h = std::move(handler), ec]() mutable { std::move(h)(ec); });
    }
    Handler handler;
  };

  void start_wait(std::unique_ptr<Waiter> waiter, boost::asio::cancellation_slot slot) {
    std::unique_lock lock(mutex_);
    if (raised_) {
      lock.unlock();
      waiter->complete({});
      return;
    }
    const std::uint64_t id = next_id_++;
    waiters_.emplace(id, std::move(waiter));
    if (slot.is_connected()) {
      slot.assign([weak = weak_from_this(), id](boost::asio::cancellation_type) {
        auto self = weak.lock();
        if (!self) return;
        std::unique_ptr<Waiter> w;
        {
          std::lock_guard inner(self->mutex_);
          auto it = self->waiters_.find(id);
          if (it == self->waiters_.end()) return;
          w = std::move(it->second);
          self->waiters_.erase(it);
        }
        w->complete(boost::asio::error::operation_aborted);
      });
    }
  }

  mutable std::mutex mutex_;
  bool raised_ = false;
  std::uint64_t next_id_ = 0;
  std::map<std::uint64_t, std::unique_ptr<Waiter>> waiters_;
};

}  // namespace hv
