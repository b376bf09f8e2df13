/*
 * Checks that format_rfc3339 prints UTC with six fractional digits, and that FakeClock follows
 * advance and set.
 */
#include "common/clock.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

using namespace std::chrono;

TEST(Clock, Rfc3339KeepsMicroseconds) {
  hv::TimePoint t{sys_days{year{2026} / 1 / 2}.time_since_epoch() + hours(3) + minutes(4) + seconds(5) +
                  microseconds(7)};
  EXPECT_EQ(hv::format_rfc3339(t), "2026-01-02T03:04:05.000007Z");
}

TEST(Clock, FakeClockMovesOnlyWhenTold) {
  hv::FakeClock c{hv::TimePoint{seconds(100)}};
  EXPECT_EQ(c.now(), hv::TimePoint{seconds(100)});
  c.advance(seconds(5));
  EXPECT_EQ(c.now(), hv::TimePoint{seconds(105)});
  // Unlike the advance above, this goes backwards, from 105 s to 1 s.
  c.set(hv::TimePoint{seconds(1)});
  EXPECT_EQ(c.now(), hv::TimePoint{seconds(1)});
}

TEST(Clock, Rfc3339IsUtcWhateverTheLocalZone) {
  const char* old = std::getenv("TZ");
  // Copied because setenv may invalidate getenv's pointer; afterwards old only tells whether TZ
  // was set.
  std::string saved = old ? old : "";
  setenv("TZ", "EST5EDT", 1);
  tzset();
  // In EDT this is 21:00 on 30 June, so local formatting would change even the date.
  hv::TimePoint t{sys_days{year{2026} / 7 / 1}.time_since_epoch() + hours(1)};
  EXPECT_EQ(hv::format_rfc3339(t), "2026-07-01T01:00:00.000000Z");
  if (old) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
  tzset();
}
