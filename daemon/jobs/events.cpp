#include "daemon/jobs/events.hpp"

namespace halvenord::jobs {

namespace detail {

struct ReceiverState {
  std::mutex mutex;
  std::deque<JobEvent> queue;
  std::uint64_t lagged = 0;
  bool closed = false;
};

struct EventChannel {
  std::mutex mutex;
  std::vector<std::weak_ptr<ReceiverState>> receivers;
  bool closed = false;

  std::shared_ptr<ReceiverState> subscribe() {
    auto r = std::make_shared<ReceiverState>();
    std::lock_guard lock(mutex);
    r->closed = closed;
    receivers.push_back(r);
    return r;
  }

  std::size_t send(const JobEvent& event) {
    std::lock_guard lock(mutex);
    std::size_t delivered = 0;
    for (auto it = receivers.begin(); it != receivers.end();) {
      auto r = it->lock();
      if (!r) {
        it = receivers.erase(it);
        continue;
      }
      {
        std::lock_guard inner(r->mutex);
        if (r->queue.size() >= JobEventHub::capacity) {
          r->queue.pop_front();
          ++r->lagged;
        }
        r->queue.push_back(event);
      }
      ++delivered;
      ++it;
    }
    return delivered;
  }

  void close() {
    std::lock_guard lock(mutex);
    closed = true;
    for (auto& w : receivers) {
      if (auto r = w.lock()) {
        std::lock_guard inner(r->mutex);
        r->closed = true;
      }
    }
  }
};

// Shared by all copies of one channel's senders; closes the channel when the last goes.
struct SenderCore {
  std::shared_ptr<EventChannel> channel = std::make_shared<EventChannel>();
  ~SenderCore() { channel->close(); }
};

}  // namespace detail

std::string_view JobEvent::kind_name() const noexcept {
  static constexpr std::string_view names[] = {"started", "step_started", "step_finished",
                                               "step_log", "lag", "done"};
  return names[value.index()];
}

std::size_t JobEventSender::send(JobEvent event) const {
  if (!core_) return 0;
  return core_->channel->send(event);
}

JobEventReceiver::Item JobEventReceiver::try_recv() {
  std::lock_guard lock(state_->mutex);
  if (state_->lagged > 0) {
    Lagged l{state_->lagged};
    state_->lagged = 0;
    return l;
  }
  if (!state_->queue.empty()) {
    JobEvent e = std::move(state_->queue.front());
    state_->queue.pop_front();
    return e;
  }
  if (state_->closed) return Closed{};
  return Empty{};
}

}  // namespace halvenord::jobs

namespace halvenord {

std::size_t JobEventHub::UuidHash::operator()(const Uuid& u) const noexcept {
  std::size_t h = 1469598103934665603ull;
  for (auto b : u) h = (h ^ b) * 1099511628211ull;
  return h;
}

jobs::JobEventSender JobEventHub::register_job(const Uuid& job_id) {
  std::lock_guard lock(mutex_);
  auto it = channels_.find(job_id);
  if (it != channels_.end()) return it->second;
  jobs::JobEventSender sender(std::make_shared<jobs::detail::SenderCore>());
  channels_.emplace(job_id, sender);
  return sender;
}

std::optional<jobs::JobEventReceiver> JobEventHub::subscribe(const Uuid& job_id) {
  std::shared_ptr<jobs::detail::SenderCore> core;
  {
    std::lock_guard lock(mutex_);
    auto it = channels_.find(job_id);
    if (it == channels_.end()) return std::nullopt;
    core = it->second.core();
  }
  return jobs::JobEventReceiver(core->channel->subscribe());
}

void JobEventHub::remove(const Uuid& job_id) {
  jobs::JobEventSender dropped;
  {
    std::lock_guard lock(mutex_);
    auto it = channels_.find(job_id);
    if (it == channels_.end()) return;
    dropped = std::move(it->second);
    channels_.erase(it);
  }
  // `dropped` goes out of scope outside the lock; the channel closes if it was the last sender.
}

bool JobEventHub::contains(const Uuid& job_id) const {
  std::lock_guard lock(mutex_);
  return channels_.contains(job_id);
}

std::size_t JobEventHub::size() const {
  std::lock_guard lock(mutex_);
  return channels_.size();
}

}  // namespace halvenord
