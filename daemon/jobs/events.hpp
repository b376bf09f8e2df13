#pragma once
// Job progress events and the per-process hub of per-job broadcast channels.
//
// The runner registers a job's channel, sends `started` and `done` and removes the entry; the
// journal's persist tasks send `step_finished`. Followers subscribe and read what is sent after
// they subscribed. A channel holds at most `capacity` unread events per follower: a follower
// that falls further behind loses the oldest ones and is told how many (Lagged). The channel
// closes when its last sender is gone.
//
// Followers wait for events with recv(); the WebSocket job stream writes each event in the
// JSON form of event_json().
#include "common/clock.hpp"
#include "daemon/ids.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

namespace halvenord::jobs {

struct JobEvent {
  struct Started {
    Uuid job_id{};
    std::string job_kind;
    hv::TimePoint queued_at{};
    hv::TimePoint started_at{};
    friend bool operator==(const Started&, const Started&) = default;
  };
  struct StepStarted {
    std::uint64_t step_index = 0;
    boost::json::value step;
    friend bool operator==(const StepStarted&, const StepStarted&) = default;
  };
  struct StepFinished {
    std::uint64_t step_index = 0;
    boost::json::value step;
    friend bool operator==(const StepFinished&, const StepFinished&) = default;
  };
  struct StepLog {
    std::uint64_t step_index = 0;
    std::string line;
    friend bool operator==(const StepLog&, const StepLog&) = default;
  };
  struct Lag {
    std::uint64_t dropped = 0;
    friend bool operator==(const Lag&, const Lag&) = default;
  };
  struct Done {
    std::string status;                // "succeeded" or "failed"
    std::optional<std::string> error;  // the job's error text when it failed
    friend bool operator==(const Done&, const Done&) = default;
  };

  std::variant<Started, StepStarted, StepFinished, StepLog, Lag, Done> value;

  // "started", "step_started", "step_finished", "step_log", "lag", "done".
  std::string_view kind_name() const noexcept;
  friend bool operator==(const JobEvent&, const JobEvent&) = default;
};

namespace detail {
struct EventChannel;
struct SenderCore;
struct ReceiverState;
}  // namespace detail

// The sending side of one job's channel. Cheap to copy; the channel closes when the last
// copy is gone. A default-constructed sender sends nowhere.
class JobEventSender {
 public:
  JobEventSender() = default;
  explicit JobEventSender(std::shared_ptr<detail::SenderCore> core) : core_(std::move(core)) {}
  // Delivers the event to every receiver that exists now; the number of receivers (0 when
  // nobody follows the job: the event is dropped). Never waits.
  std::size_t send(JobEvent event) const;
  bool valid() const noexcept { return core_ != nullptr; }
  const std::shared_ptr<detail::SenderCore>& core() const noexcept { return core_; }

 private:
  std::shared_ptr<detail::SenderCore> core_;
};

// The receiving side of one follower.
class JobEventReceiver {
 public:
  struct Lagged {
    std::uint64_t count = 0;
  };
  struct Empty {};
  struct Closed {};
  using Item = std::variant<JobEvent, Lagged, Empty, Closed>;

  explicit JobEventReceiver(std::shared_ptr<detail::ReceiverState> state) : state_(std::move(state)) {}
  // The next event without waiting: an event, Lagged (events lost, reported once before the
  // oldest event still held), Empty (nothing yet) or Closed (nothing more will come).
  Item try_recv();
  // The next event, waiting for one: an event, Lagged or Closed (never Empty). One recv() at
  // a time per receiver.
  boost::asio::awaitable<Item> recv();

 private:
  std::shared_ptr<detail::ReceiverState> state_;
};

// The JSON form of an event: one compact object, "kind" first, then the variant's fields in
// their declared order; timestamps as [year, day of year, hour, minute, second, nanosecond,
// offset hours, offset minutes, offset seconds] (always UTC here, so the offset is 0,0,0).
std::string event_json(const JobEvent& event);
// A timestamp in the nine-integer form above.
std::string timestamp_json(hv::TimePoint t);

}  // namespace halvenord::jobs

namespace halvenord {

class JobEventHub {
 public:
  static constexpr std::size_t capacity = 1024;

  // The sender of the job's channel, created when the job has none.
  jobs::JobEventSender register_job(const Uuid& job_id);
  // A receiver that sees the events sent from now on; nullopt when the job has no channel.
  std::optional<jobs::JobEventReceiver> subscribe(const Uuid& job_id);
  // Drops the job's entry (and the hub's sender). Nothing for an unknown id.
  void remove(const Uuid& job_id);
  bool contains(const Uuid& job_id) const;

 private:
  struct UuidHash {
    std::size_t operator()(const Uuid& u) const noexcept;
  };
  mutable std::mutex mutex_;
  std::unordered_map<Uuid, jobs::JobEventSender, UuidHash> channels_;
};

}  // namespace halvenord
