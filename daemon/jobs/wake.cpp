#include "daemon/jobs/wake.hpp"

namespace halvenord::jobs {

void WakeSignal::complete(Waiter w, boost::system::error_code ec) {
  auto ex = w.executor;
  boost::asio::post(ex, [h = std::move(w.handler), ec]() mutable { std::move(h)(ec); });
}

void WakeSignal::notify_all() {
  std::map<std::uint64_t, Waiter> waiters;
  {
    std::lock_guard lock(mutex_);
    ++generation_;
    waiters.swap(waiters_);
  }
  for (auto& [id, w] : waiters) complete(std::move(w), {});
}

std::uint64_t WakeSignal::generation() const {
  std::lock_guard lock(mutex_);
  return generation_;
}

std::optional<std::uint64_t> WakeSignal::start_wait(std::uint64_t seen, Waiter w) {
  std::unique_lock lock(mutex_);
  if (generation_ != seen) {
    lock.unlock();
    complete(std::move(w), {});
    return std::nullopt;
  }
  const std::uint64_t id = next_id_++;
  waiters_.emplace(id, std::move(w));
  return id;
}

void WakeSignal::cancel(std::uint64_t id) {
  Waiter w;
  {
    std::lock_guard lock(mutex_);
    auto it = waiters_.find(id);
    if (it == waiters_.end()) return;
    w = std::move(it->second);
    waiters_.erase(it);
  }
  complete(std::move(w), boost::asio::error::operation_aborted);
}

}  // namespace halvenord::jobs
