/*
 * Carries job progress events from senders to followers in the same process and renders them as
 * JSON. The hub maps a job id to a sender; copies of that sender share one core, whose destruction
 * closes the channel. Sending copies the event into a bounded queue per follower and wakes a
 * waiting recv(), so a slow follower loses events but never delays the sender. Events sent before
 * a follower subscribes are not replayed.
 */
#include "daemon/jobs/events.hpp"

#include "common/json.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <functional>

namespace halvenord::jobs {

namespace detail {

// One follower's inbox. The receiver owns it and the channel holds it only weakly, so dropping the
// receiver ends the subscription. The mutex guards every field.
struct ReceiverState {
  std::mutex mutex;
  std::deque<JobEvent> queue;
  std::uint64_t lagged = 0;
  bool closed = false;
  // The pending recv()'s wake-up, taken and called (outside the lock) by the next send or
  // the close.
  std::function<void()> waiter;

  // The caller holds the mutex. Swapping leaves the slot empty, so one wait is completed at most
  // once; its handler is moved out when it runs and could not be called again.
  std::function<void()> take_waiter() {
    std::function<void()> w;
    w.swap(waiter);
    return w;
  }
};

// Locks are taken in the order channel, then receiver. The reading side takes only the receiver's
// lock, so the two cannot deadlock; keep that order in new code.
struct EventChannel {
  std::mutex mutex;
  std::vector<std::weak_ptr<ReceiverState>> receivers;
  bool closed = false;

  std::shared_ptr<ReceiverState> subscribe() {
    auto r = std::make_shared<ReceiverState>();
    std::lock_guard lock(mutex);
    // A follower that arrives after the close must see Closed, since no later send or close would
    // wake it.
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
        // Followers that have gone are cleared out here, on the next send, as nothing tells the
        // channel when a receiver is dropped.
        it = receivers.erase(it);
        continue;
      }
      std::function<void()> wake;
      {
        std::lock_guard inner(r->mutex);
        // A full queue gives up its oldest event. With 1024 unread, three more sends leave 1024
        // queued and lagged at 3; the follower then reads Lagged 3, followed by the fourth event.
        if (r->queue.size() >= JobEventHub::capacity) {
          r->queue.pop_front();
          ++r->lagged;
        }
        r->queue.push_back(event);
        wake = r->take_waiter();
      }
      // Called after the receiver's lock is released. The wake-up only posts the handler, so no
      // follower code runs here under the channel's lock.
      if (wake) wake();
      ++delivered;
      ++it;
    }
    return delivered;
  }

  // Queued events stay in place: a follower still reads what it holds before it gets Closed.
  void close() {
    std::lock_guard lock(mutex);
    closed = true;
    for (auto& w : receivers) {
      if (auto r = w.lock()) {
        std::function<void()> wake;
        {
          std::lock_guard inner(r->mutex);
          r->closed = true;
          wake = r->take_waiter();
        }
        if (wake) wake();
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
  // The names stand in the order of the variant's alternatives; a new alternative needs its name
  // at the same position.
  return names[value.index()];
}

std::size_t JobEventSender::send(JobEvent event) const {
  if (!core_) return 0;
  return core_->channel->send(event);
}

JobEventReceiver::Item JobEventReceiver::try_recv() {
  std::lock_guard lock(state_->mutex);
  // The order of the checks matters: the loss is reported before the events that survived it, and
  // Closed comes only once the queue is drained.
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

namespace {

// Completes when the receiver has something to read (an event, a lag count or the close).
auto wait_ready(std::shared_ptr<detail::ReceiverState> state) {
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
      [state](auto handler) {
        using Handler = decltype(handler);
        // std::function needs a copyable target and the coroutine's handler can only be moved, so
        // the handler lives behind a shared pointer.
        auto shared = std::make_shared<Handler>(std::move(handler));
        // The executor counts the wait as outstanding work, so that its context keeps
        // running while the follower waits for a sender on another thread.
        auto ex = boost::asio::prefer(boost::asio::get_associated_executor(*shared),
                                      boost::asio::execution::outstanding_work.tracked);
        auto complete = [shared, ex]() { boost::asio::post(ex, std::move(*shared)); };
        bool ready = false;
        {
          std::lock_guard lock(state->mutex);
          // Checking and storing the waiter under one lock closes the gap in which a send could
          // slip between them and leave the follower asleep. There is a single slot: a second
          // recv() at the same time would overwrite the first one's waiter, which would then never
          // complete.
          ready = state->closed || state->lagged > 0 || !state->queue.empty();
          if (!ready) state->waiter = complete;
        }
        if (ready) complete();
      },
      boost::asio::use_awaitable);
}

void append_json_string(std::string& out, const std::string& s) { out += hv::json::to_string(s); }

}  // namespace

boost::asio::awaitable<JobEventReceiver::Item> JobEventReceiver::recv() {
  for (;;) {
    Item item = try_recv();
    if (!std::holds_alternative<Empty>(item)) co_return item;
    // The wake-up carries no event; it only means there is something to read, so the loop goes
    // back to try_recv().
    co_await wait_ready(state_);
  }
}

std::string timestamp_json(hv::TimePoint t) {
  using namespace std::chrono;
  // floor rather than truncation keeps the time of day non-negative for moments before 1970. The
  // day of the year counts from 1: 1 February 2024, 00:00:05.5 is 31 days after 1 January, giving
  // [2024,32,0,0,5,500000000,0,0,0].
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const auto jan1 = sys_days{ymd.year() / January / 1};
  const auto yday = (day - jan1).count() + 1;
  const auto in_day = t - day;
  const auto h = floor<hours>(in_day);
  const auto m = floor<minutes>(in_day - h);
  const auto s = floor<seconds>(in_day - h - m);
  const auto ns = duration_cast<nanoseconds>(in_day - h - m - s);
  std::string out = "[";
  out += std::to_string(static_cast<int>(ymd.year()));
  out += ',' + std::to_string(yday);
  out += ',' + std::to_string(h.count());
  out += ',' + std::to_string(m.count());
  out += ',' + std::to_string(s.count());
  out += ',' + std::to_string(ns.count());
  out += ",0,0,0]";
  return out;
}

std::string event_json(const JobEvent& event) {
  std::string out = "{\"kind\":\"";
  out += event.kind_name();
  out += '"';
  std::visit(
      [&out](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, JobEvent::Started>) {
          out += ",\"job_id\":\"" + ids::to_string(e.job_id) + '"';
          out += ",\"job_kind\":";
          append_json_string(out, e.job_kind);
          out += ",\"queued_at\":" + timestamp_json(e.queued_at);
          out += ",\"started_at\":" + timestamp_json(e.started_at);
        } else if constexpr (std::is_same_v<T, JobEvent::StepStarted> || std::is_same_v<T, JobEvent::StepFinished>) {
          out += ",\"step_index\":" + std::to_string(e.step_index);
          out += ",\"step\":" + hv::json::to_string(e.step);
        } else if constexpr (std::is_same_v<T, JobEvent::StepLog>) {
          out += ",\"step_index\":" + std::to_string(e.step_index);
          out += ",\"line\":";
          append_json_string(out, e.line);
        } else if constexpr (std::is_same_v<T, JobEvent::Lag>) {
          out += ",\"dropped\":" + std::to_string(e.dropped);
        } else {
          // This branch takes whatever the tests above did not, which is Done. "error" is written
          // even when absent, as null, so the object's shape stays the same.
          out += ",\"status\":";
          append_json_string(out, e.status);
          out += ",\"error\":";
          if (e.error) {
            append_json_string(out, *e.error);
          } else {
            out += "null";
          }
        }
      },
      event.value);
  out += '}';
  return out;
}

}  // namespace halvenord::jobs

namespace halvenord {

std::size_t JobEventHub::UuidHash::operator()(const Uuid& u) const noexcept {
  std::size_t h = 1469598103934665603ull;
  // Each byte is mixed in before the multiplication, so its position counts; the unsigned product
  // wraps on overflow.
  for (auto b : u) h = (h ^ b) * 1099511628211ull;
  return h;
}

jobs::JobEventSender JobEventHub::register_job(const Uuid& job_id) {
  std::lock_guard lock(mutex_);
  auto it = channels_.find(job_id);
  // Registering twice yields the same channel, so followers already subscribed keep receiving.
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
    // The copied core keeps the channel alive once the hub's lock is released. If remove() drops
    // the last other sender meanwhile, the channel closes when this copy goes, and the new
    // receiver reads Closed instead of waiting forever.
    core = it->second.core();
  }
  return jobs::JobEventReceiver(core->channel->subscribe());
}

// Sender copies held elsewhere can still reach current followers, but new ones no longer find the
// job; registering the id again starts a separate channel.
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

}  // namespace halvenord
