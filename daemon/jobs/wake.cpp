/*
 * Hands wake-ups to asynchronous waiters and stores them as permits, up to a limit, when nobody
 * waits. start_wait() uses a permit or queues; start_follow() queues until the generation, raised
 * by each notify, reaches its target. A waiter leaves its map under the mutex before it is
 * completed, so a notify and a cancel cannot both complete it.
 */
#include "daemon/jobs/wake.hpp"

#include <algorithm>

namespace halvenord::jobs {

void WakeSignal::complete(Waiter w, boost::system::error_code ec) {
  auto ex = w.executor;
  // Posted rather than called, so a waiter's code never runs on the notifier's stack.
  boost::asio::post(ex, [h = std::move(w.handler), ec]() mutable { std::move(h)(ec); });
}

// True only when a queued waiter was woken; released followers do not count, and the wake-up is
// then kept as a permit.
bool WakeSignal::notify_one() {
  std::optional<Waiter> w;
  std::vector<Waiter> followers;
  {
    std::lock_guard lock(mutex_);
    ++generation_;
    followers = followers_due();
    if (waiters_.empty()) {
      // With a limit of 3, four calls with nobody waiting leave 3 permits.
      permits_ = std::min(permits_ + 1, permit_limit_);
    } else {
      // Ids only grow and the map is ordered by them, so this is the longest waiting.
      auto first = waiters_.begin();
      w.emplace(std::move(first->second));
      waiters_.erase(first);
    }
  }
  for (auto& f : followers) complete(std::move(f), {});
  if (!w) return false;
  complete(std::move(*w), {});
  return true;
}

void WakeSignal::notify_all() {
  std::map<std::uint64_t, Waiter> waiters;
  std::vector<Waiter> followers;
  {
    std::lock_guard lock(mutex_);
    ++generation_;
    followers = followers_due();
    // Filled even when waiters are woken, so that workers busy at this moment find a permit at
    // their next wait.
    permits_ = permit_limit_;
    waiters.swap(waiters_);
  }
  for (auto& f : followers) complete(std::move(f), {});
  for (auto& [id, w] : waiters) complete(std::move(w), {});
}

// The caller holds the mutex and has already raised the generation: at 5, followers of 4 and 5
// leave and one of 6 stays.
std::vector<WakeSignal::Waiter> WakeSignal::followers_due() {
  std::vector<Waiter> due;
  for (auto it = followers_.begin(); it != followers_.end();) {
    if (it->second.generation > generation_) {
      ++it;
      continue;
    }
    due.push_back(std::move(it->second.waiter));
    it = followers_.erase(it);
  }
  return due;
}

std::uint64_t WakeSignal::generation() const {
  std::lock_guard lock(mutex_);
  return generation_;
}

void WakeSignal::set_permit_limit(std::size_t limit) {
  std::lock_guard lock(mutex_);
  // At least 1, since with 0 a notify that finds no waiter would be lost.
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
  on_cancel(id, it->second.handler);
  // Only a waiter that had to queue is announced. The pointer is copied under the lock so that
  // unwatch_arrivals() cannot free the signal during the call below.
  auto arrivals = arrivals_;
  lock.unlock();
  if (arrivals) arrivals->notify_one();
}

void WakeSignal::start_follow(std::uint64_t generation, Waiter w) {
  std::unique_lock lock(mutex_);
  // Compared under the same lock that notifies take, so a generation reached just before this call
  // is not missed.
  if (generation_ >= generation) {
    lock.unlock();
    complete(std::move(w), {});
    return;
  }
  const std::uint64_t id = next_id_++;
  auto it = followers_.emplace(id, Follower{generation, std::move(w)}).first;
  on_cancel(id, it->second.waiter.handler);
}

void WakeSignal::on_cancel(std::uint64_t id, Handler& handler) {
  // The slot of the type-erased handler (not the original one, whose slot it now owns); assigned
  // under the lock so that a concurrent wake cannot complete the handler first.
  auto slot = boost::asio::get_associated_cancellation_slot(handler);
  if (slot.is_connected()) {
    // The weak pointer keeps a pending wait from holding the signal alive, and an id, unlike an
    // iterator, stays harmless after its entry is gone.
    slot.assign([weak = weak_from_this(), id](boost::asio::cancellation_type) {
      if (auto self = weak.lock()) self->cancel(id);
    });
  }
}

void WakeSignal::cancel(std::uint64_t id) {
  // Move-constructed, never move-assigned: Boost 1.81's any_completion_handler move assignment
  // recurses without end.
  std::optional<Waiter> w;
  {
    std::lock_guard lock(mutex_);
    if (auto it = waiters_.find(id); it != waiters_.end()) {
      w.emplace(std::move(it->second));
      waiters_.erase(it);
    } else if (auto f = followers_.find(id); f != followers_.end()) {
      w.emplace(std::move(f->second.waiter));
      followers_.erase(f);
    } else {
      // A notify took the waiter first and completes it without an error.
      return;
    }
  }
  complete(std::move(*w), boost::asio::error::operation_aborted);
}

}  // namespace halvenord::jobs
