#include "common/clock.hpp"

#include <gtest/gtest.h>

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
  c.set(hv::TimePoint{seconds(1)});
  EXPECT_EQ(c.now(), hv::TimePoint{seconds(1)});
}
