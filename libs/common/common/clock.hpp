#pragma once
// The source of the current time. Services take a Clock so tests can move time.
#include <atomic>
#include <chrono>
#include <memory>

namespace hv {

using TimePoint = std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds>;

class Clock {
 public:
  virtual ~Clock() = default;
  // The current time in UTC, to the microsecond (PostgreSQL's precision).
  virtual TimePoint now() const = 0;
};

class SystemClock final : public Clock {
 public:
  TimePoint now() const override;
};

// A clock that stands still until told to move; safe to use from many threads.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(TimePoint start);
  TimePoint now() const override;
  void set(TimePoint t);
  void advance(std::chrono::microseconds d);

 private:
  std::atomic<std::int64_t> micros_;
};

std::shared_ptr<Clock> system_clock();

// RFC 3339 text in UTC with microseconds ("2026-01-02T03:04:05.123456Z").
std::string format_rfc3339(TimePoint t);

}  // namespace hv
