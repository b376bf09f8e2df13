/*
 * Implements the real and the settable clock, both giving whole microseconds since the epoch, and
 * renders such a time as UTC text.
 */
#include "common/clock.hpp"

#include <fmt/format.h>

namespace hv {

TimePoint SystemClock::now() const {
  return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
}

FakeClock::FakeClock(TimePoint start) : micros_(start.time_since_epoch().count()) {}

TimePoint FakeClock::now() const { return TimePoint(std::chrono::microseconds(micros_.load())); }

void FakeClock::set(TimePoint t) { micros_.store(t.time_since_epoch().count()); }

// A single atomic add, so no concurrent advance is lost; a negative duration moves time back.
void FakeClock::advance(std::chrono::microseconds d) { micros_.fetch_add(d.count()); }

std::shared_ptr<Clock> system_clock() {
  // Built once, on the first call, even when threads race; callers share the instance.
  static const auto clock = std::make_shared<SystemClock>();
  return clock;
}

std::string format_rfc3339(TimePoint t) {
  // Rounds towards the past, keeping the fraction non-negative before 1970: -1 µs gives second -1
  // and micros 999999.
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  const auto micros = (t - secs).count();
  // Civil date from days since the epoch, in UTC whatever the local zone.
  const auto days = std::chrono::floor<std::chrono::days>(secs);
  const std::chrono::year_month_day ymd{days};
  const std::chrono::hh_mm_ss hms{secs - days};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count(), micros);
}

}  // namespace hv
