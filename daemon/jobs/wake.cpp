#include "daemon/jobs/wake.hpp"

#include <algorithm>

namespace halvenord::jobs {

void WakeSignal::complete(Waiter w, boost::system::error_code ec) {
  auto ex = w.executor;
  boost::asio::post(ex, [h = std::move(w.handler), ec]() mutable { std::move(h)(ec); });
}

bool WakeSignal::notify_one() {
  std::optional<Waiter> w;
  {
    std::lock_guard lock(mutex_);
    ++generation_;
    if (waiters_.empty()) {
      permits_ = std::min(permits_ + 1, permit_limit_);
      return false;
    }
    auto first = waiters_.begin();
    w.emplace(std::move(first->second));
    waiters_.erase(first);
  }
  complete(std::move(*w), {});
  return true;
}

void WakeSignal::notify_all() {
  std::map<std::uint64_t, Waiter> waiters;
  {
    std::lock_guard lock(mutex_);
    ++generation_;
    permits_ = permit_limit_;
    waiters.swap(waiters_);
  }
  for (auto& [id, w] : waiters) complete(std::move(w), {});
}

std::uint64_t WakeSignal::generation() const {
  std::lock_guard lock(mutex_);
  return generation_;
}

void WakeSignal::set_permit_limit(std::size_t limit) {
  std::lock_guard lock(mutex_);
  permit_limit_ = std::max<std::size_t>(limit, 1);
  permits_ = std::min(permits_, permit_limit_);
}

std::size_t WakeSignal::waiting() const {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

std::shared_ptr<WakeSignal> WakeSignal::watch_arrivals() {
  auto arrivals = create();
  std::lock_guard lock(mutex_);
  arrivals_ = arrivals;
  return arrivals;
}

void WakeSignal::unwatch_arrivals() {
  std::lock_guard lock(mutex_);
  arrivals_.reset();
}

void WakeSignal::start_wait(Waiter w) {
  std::unique_lock lock(mutex_);
  if (permits_ > 0) {
    --permits_;
    lock.unlock();
    complete(std::move(w), {});
    return;
  }
  const std::uint64_t id = next_id_++;
  auto it = waiters_.emplace(id, std::move(w)).first;
  // The slot of the type-erased handler (not the original one, whose slot it now owns); assigned
  // under the lock so that a concurrent wake cannot complete the handler first.
  auto slot = boost::asio::get_associated_cancellation_slot(it->second.handler);
  if (slot.is_connected()) {
    slot.assign([weak = weak_from_this(), id](boost::asio::cancellation_type) {
      if (auto self = weak.lock()) self->cancel(id);
    });
  }
  auto arrivals = arrivals_;
  lock.unlock();
  if (arrivals) arrivals->notify_one();
}

void WakeSignal::cancel(std::uint64_t id) {
  // Move-constructed, never move-assigned: Boost 1.81's any_completion_handler move assignment
  // recurses without end.
  std::optional<Waiter> w;
  {
    std::lock_guard lock(mutex_);
    auto it = waiters_.find(id);
    if (it == waiters_.end()) return;
    w.emplace(std::move(it->second));
    waiters_.erase(it);
  }
  complete(std::move(*w), boost::asio::error::operation_aborted);
}

}  // namespace halvenord::jobs
