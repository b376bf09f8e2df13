// Times as answers and announcements write them.
#include "daemon/times.hpp"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono;

// Trailing zeros of the fraction are dropped: 500 ms gives .5 and 120 µs gives .00012. Years 10000
// and -1 do not fit the format's four digits, so they give nullopt, not a malformed text.
TEST(Times, Rfc3339KeepsTheFractionOnlyWhenItIsNotZero) {
  const hv::TimePoint base = sys_days{year{2024} / 5 / 1} + hours{12};
  EXPECT_EQ(halvenord::times::rfc3339(base), "2024-05-01T12:00:00Z");
  EXPECT_EQ(halvenord::times::rfc3339(base + milliseconds{500}), "2024-05-01T12:00:00.5Z");
  EXPECT_EQ(halvenord::times::rfc3339(base + microseconds{120}), "2024-05-01T12:00:00.00012Z");
  EXPECT_EQ(halvenord::times::rfc3339(sys_days{year{10000} / 1 / 1}), std::nullopt);
  EXPECT_EQ(halvenord::times::rfc3339(sys_days{year{-1} / 12 / 31}), std::nullopt);
}

}  // namespace
