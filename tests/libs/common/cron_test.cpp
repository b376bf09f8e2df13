#include "common/cron.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

using namespace std::chrono;
using hv::TimePoint;
using hv::cron::CronError;
using hv::cron::Schedule;
using hv::cron::TimeZone;

namespace {

// "YYYY-MM-DD HH:MM:SS" in UTC, optionally with ".ffffff".
TimePoint utc(const char* text) {
  int y = 0;
  unsigned mo = 0, d = 0, h = 0, mi = 0, s = 0, us = 0;
  const int n = std::sscanf(text, "%d-%u-%u %u:%u:%u.%u", &y, &mo, &d, &h, &mi, &s, &us);
  EXPECT_GE(n, 6) << text;
  const sys_days day = year{y} / month{mo} / std::chrono::day{d};
  return TimePoint{day.time_since_epoch() + hours(h) + minutes(mi) + seconds(s) + microseconds(us)};
}

// UTC text of an instant (fmt 9 would print a system_clock time in the local zone).
std::string show(std::optional<TimePoint> t) {
  if (!t) return "none";
  const auto secs = floor<seconds>(*t);
  const auto date = floor<days>(secs);
  const year_month_day ymd{date};
  const hh_mm_ss hms{secs - date};
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count());
}

// The next `want.size()` firings after `from`, each found from the one before.
void expect_firings(const char* expr, TimeZone zone, const char* from, const std::vector<const char*>& want) {
  SCOPED_TRACE(fmt::format("\"{}\" after {}", expr, from));
  auto s = Schedule::parse(expr);
  ASSERT_TRUE(s.has_value()) << s.error().text;
  std::optional<TimePoint> t = utc(from);
  for (const char* w : want) {
    t = s->next_after(*t, zone);
    ASSERT_EQ(show(t), show(utc(w)));
  }
}

struct Case {
  const char* expr;
  const char* from;  // UTC
  std::vector<const char*> want;  // UTC
};

}  // namespace

TEST(Cron, NextAfterInUtc) {
  const Case cases[] = {
      // The daemon's schedules.
      {"0 0 3 * * *", "2026-01-31 03:00:00", {"2026-02-01 03:00:00", "2026-02-02 03:00:00"}},
      {"0 0 3 * * *", "2026-01-31 02:59:59.999999", {"2026-01-31 03:00:00"}},
      {"0 */5 * * * *", "2026-12-31 23:57:30", {"2027-01-01 00:00:00", "2027-01-01 00:05:00"}},
      {"0 */1 * * * *", "2026-05-05 10:00:00", {"2026-05-05 10:01:00", "2026-05-05 10:02:00"}},
      {"0 0 */6 * * *", "2026-03-01 13:00:00", {"2026-03-01 18:00:00", "2026-03-02 00:00:00"}},
      {"0 30 2 * * *", "2026-02-28 02:30:00", {"2026-03-01 02:30:00"}},
      {"0/30 * * * * *", "2026-05-05 10:00:00", {"2026-05-05 10:00:30", "2026-05-05 10:01:00", "2026-05-05 10:01:30"}},
      {"0/30 * * * * *", "2026-05-05 10:00:29.999999", {"2026-05-05 10:00:30"}},
      {"0 30 4 * * 0", "2026-07-01 00:00:00", {"2026-07-05 04:30:00", "2026-07-12 04:30:00"}},
      {"0 0 4 * * 0", "2026-07-05 04:00:00", {"2026-07-12 04:00:00"}},
      {"0 0 0 * * *", "2026-12-31 12:00:00", {"2027-01-01 00:00:00"}},
      {"0 0 * * * *", "2026-05-05 23:00:00", {"2026-05-06 00:00:00"}},
      // 7 is Sunday too.
      {"0 0 4 * * 7", "2026-07-01 00:00:00", {"2026-07-05 04:00:00"}},
      {"0 0 4 * * 5-7", "2026-07-04 05:00:00", {"2026-07-05 04:00:00", "2026-07-10 04:00:00"}},
      // Month ends and leap days.
      {"0 0 0 31 * *", "2026-01-31 00:00:00", {"2026-03-31 00:00:00", "2026-05-31 00:00:00", "2026-07-31 00:00:00",
                                               "2026-08-31 00:00:00"}},
      {"0 0 0 29 2 *", "2026-01-01 00:00:00", {"2028-02-29 00:00:00", "2032-02-29 00:00:00"}},
      {"0 0 0 29 2 *", "2096-03-01 00:00:00", {"2104-02-29 00:00:00"}},
      {"0 0 0 1 1 *", "2026-06-01 00:00:00", {"2027-01-01 00:00:00"}},
      {"59 59 23 31 12 *", "2026-12-31 23:59:59", {"2027-12-31 23:59:59"}},
      // Both day fields restricted: either matches (the 13th or a Friday).
      {"0 0 12 13 * 5", "2026-04-01 00:00:00", {"2026-04-03 12:00:00", "2026-04-10 12:00:00", "2026-04-13 12:00:00",
                                                "2026-04-17 12:00:00"}},
      // One of them begins with "*": both must match.
      {"0 0 12 */10 * 1", "2026-01-01 00:00:00", {"2026-05-11 12:00:00", "2026-06-01 12:00:00", "2026-08-31 12:00:00"}},
      {"0 0 12 * * 1", "2026-04-12 00:00:00", {"2026-04-13 12:00:00", "2026-04-20 12:00:00"}},
      // Lists, ranges and steps.
      {"5,10-12,50/5 * * * * *", "2026-05-05 10:00:04", {"2026-05-05 10:00:05", "2026-05-05 10:00:10",
                                                          "2026-05-05 10:00:11", "2026-05-05 10:00:12",
                                                          "2026-05-05 10:00:50", "2026-05-05 10:00:55",
                                                          "2026-05-05 10:01:05"}},
      {"0 0 9-17/4 * * 1-5", "2026-04-10 13:30:00", {"2026-04-10 17:00:00", "2026-04-13 09:00:00",
                                                      "2026-04-13 13:00:00"}},
      {"0 15 10 * 1,7 *", "2026-01-31 10:15:00", {"2026-07-01 10:15:00"}},
      {"0 0 0 1 */5 *", "2026-01-01 00:00:00", {"2026-06-01 00:00:00", "2026-11-01 00:00:00", "2027-01-01 00:00:00"}},
      {"*/20 * * * * *", "2026-05-05 10:00:41", {"2026-05-05 10:01:00", "2026-05-05 10:01:20"}},
  };
  for (const auto& c : cases) expect_firings(c.expr, TimeZone::Utc, c.from, c.want);
}

TEST(Cron, TheDaemonsSixteenSchedulesParse) {
  for (const char* e : {"0 0 3 * * *", "0 0 4 * * *", "0 */5 * * * *", "0 */1 * * * *", "0 0 */6 * * *",
                        "0 30 2 * * *", "0 5 3 * * *", "0 0 5 * * *", "0 30 4 * * 0", "0 45 4 * * *",
                        "0 */5 * * * *", "0/30 * * * * *", "0 0 0 * * *", "0 */5 * * * *", "0 0 * * * *",
                        "0 0 4 * * 0"}) {
    auto s = Schedule::parse(e);
    ASSERT_TRUE(s.has_value()) << e << ": " << s.error().text;
    EXPECT_EQ(s->text(), e);
  }
}

TEST(Cron, ExtraWhiteSpaceBetweenFieldsIsAccepted) {
  auto s = Schedule::parse("  0  0\t3 * * *  ");
  ASSERT_TRUE(s.has_value()) << s.error().text;
  EXPECT_EQ(show(s->next_after(utc("2026-01-01 00:00:00"), TimeZone::Utc)), "2026-01-01 03:00:00");
}

TEST(Cron, ParseErrors) {
  struct Bad {
    const char* expr;
    CronError::Kind kind;
    const char* text;  // exact display text, or "" to check only the kind
  };
  const Bad cases[] = {
      {"", CronError::Kind::FieldCount,
       "expected 6 fields (second minute hour day-of-month month day-of-week), found 0"},
      {"0 0 3 * *", CronError::Kind::FieldCount,
       "expected 6 fields (second minute hour day-of-month month day-of-week), found 5"},
      {"0 0 3 * * * 2026", CronError::Kind::FieldCount, ""},
      {"60 * * * * *", CronError::Kind::InvalidField, "invalid second field \"60\": value 60 out of range 0-59"},
      {"0 60 * * * *", CronError::Kind::InvalidField, "invalid minute field \"60\": value 60 out of range 0-59"},
      {"0 0 24 * * *", CronError::Kind::InvalidField, "invalid hour field \"24\": value 24 out of range 0-23"},
      {"0 0 0 0 * *", CronError::Kind::InvalidField, "invalid day-of-month field \"0\": value 0 out of range 1-31"},
      {"0 0 0 32 * *", CronError::Kind::InvalidField, ""},
      {"0 0 0 * 13 *", CronError::Kind::InvalidField, "invalid month field \"13\": value 13 out of range 1-12"},
      {"0 0 0 * 0 *", CronError::Kind::InvalidField, ""},
      {"0 0 0 * * 8", CronError::Kind::InvalidField, "invalid day-of-week field \"8\": value 8 out of range 0-7"},
      {"*/0 * * * * *", CronError::Kind::InvalidField, "invalid second field \"*/0\": step 0 out of range 1-60"},
      {"0 */ * * * *", CronError::Kind::InvalidField, "invalid minute field \"*/\": missing step after \"/\""},
      {"0 5-1 * * * *", CronError::Kind::InvalidField, "invalid minute field \"5-1\": range 5-1 starts after its end"},
      {"0 a * * * *", CronError::Kind::InvalidField, "invalid minute field \"a\": \"a\" is not a number"},
      {"0 1,,2 * * * *", CronError::Kind::InvalidField, "invalid minute field \"1,,2\": empty list item"},
      {"0 1, * * * *", CronError::Kind::InvalidField, ""},
      {"0 -1 * * * *", CronError::Kind::InvalidField, ""},
      {"0 +1 * * * *", CronError::Kind::InvalidField, ""},
      {"0 1/x * * * *", CronError::Kind::InvalidField, ""},
      {"0 99999999999 * * * *", CronError::Kind::InvalidField, ""},
      {"? * * * * *", CronError::Kind::InvalidField, ""},
      {"0 0 0 * JAN *", CronError::Kind::InvalidField, ""},
      {"0 0 0 30 2 *", CronError::Kind::NeverMatches, "\"0 0 0 30 2 *\" never matches: no such date exists"},
      {"0 0 0 31 4,6,9,11 *", CronError::Kind::NeverMatches, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expr);
    auto s = Schedule::parse(c.expr);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().kind, c.kind) << s.error().text;
    if (*c.text) EXPECT_EQ(to_string(s.error()), c.text);
  }
  // A date that exists only in some years, or a restricted weekday beside it, is fine.
  EXPECT_TRUE(Schedule::parse("0 0 0 29 2 *").has_value());
  EXPECT_TRUE(Schedule::parse("0 0 0 30 2 1").has_value());
}

// Evaluation in the local zone. The zones are POSIX rule strings, so the test needs no
// time-zone database: US Eastern (clocks go forward at 02:00 on 8 March 2026 and back at
// 02:00 on 1 November 2026), Central Europe (29 March 02:00 -> 03:00, 25 October 03:00
// -> 02:00) and Lord Howe Island (half-hour changes: 5 April 02:00 -> 01:30, 4 October
// 02:00 -> 02:30).
class CronLocal : public ::testing::Test {
 protected:
  static constexpr const char* us_eastern = "EST5EDT,M3.2.0,M11.1.0";
  static constexpr const char* central_europe = "CET-1CEST,M3.5.0,M10.5.0/3";
  static constexpr const char* lord_howe = "<+1030>-10:30<+11>-11,M10.1.0,M4.1.0";

  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
  }
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  static void use_zone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

TEST_F(CronLocal, PlainDaysFollowTheLocalOffset) {
  use_zone(us_eastern);
  // Winter (UTC-5) and summer (UTC-4).
  expect_firings("0 0 3 * * *", TimeZone::Local, "2026-01-15 00:00:00", {"2026-01-15 08:00:00", "2026-01-16 08:00:00"});
  expect_firings("0 0 3 * * *", TimeZone::Local, "2026-07-15 00:00:00", {"2026-07-15 07:00:00"});
  // The one-argument form is the local zone.
  auto s = Schedule::parse("0 0 3 * * *");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(show(s->next_after(utc("2026-01-15 00:00:00"))), "2026-01-15 08:00:00");
  // Days begin at local midnight: 23:30 UTC on the 14th is still the 14th in New York.
  expect_firings("0 0 0 15 * *", TimeZone::Local, "2026-01-14 23:30:00", {"2026-01-15 05:00:00"});
}

TEST_F(CronLocal, UtcSchedulesIgnoreTheHostZone) {
  use_zone(us_eastern);
  expect_firings("0 0 3 * * *", TimeZone::Utc, "2026-01-15 00:00:00", {"2026-01-15 03:00:00"});
  expect_firings("0 30 2 * * *", TimeZone::Utc, "2026-03-08 00:00:00", {"2026-03-08 02:30:00", "2026-03-09 02:30:00"});
  use_zone(lord_howe);
  expect_firings("0 30 4 * * 0", TimeZone::Utc, "2026-07-01 00:00:00", {"2026-07-05 04:30:00"});
}

TEST_F(CronLocal, ClocksGoingForward) {
  struct ZoneCase {
    const char* zone;
    Case c;
  };
  const ZoneCase cases[] = {
      // A fixed time inside the skipped hour fires once, when the gap ends (03:00 EDT).
      {us_eastern, {"0 30 2 * * *", "2026-03-08 05:00:00", {"2026-03-08 07:00:00", "2026-03-09 06:30:00"}}},
      {us_eastern, {"0 0 3 * * *", "2026-03-08 05:00:00", {"2026-03-08 07:00:00", "2026-03-09 07:00:00"}}},
      // Several fixed times inside the gap fire once between them.
      {us_eastern, {"0 0,20,40 2 * * *", "2026-03-08 05:00:00", {"2026-03-08 07:00:00", "2026-03-09 06:00:00"}}},
      // Periodic schedules skip the wall-clock times that do not exist.
      {us_eastern, {"0 */5 * * * *", "2026-03-08 06:50:00", {"2026-03-08 06:55:00", "2026-03-08 07:00:00",
                                                              "2026-03-08 07:05:00"}}},
      {us_eastern, {"0 7 * * * *", "2026-03-08 05:30:00", {"2026-03-08 06:07:00", "2026-03-08 07:07:00"}}},
      {central_europe, {"0 30 2 * * *", "2026-03-28 23:00:00", {"2026-03-29 01:00:00", "2026-03-30 00:30:00"}}},
      {central_europe, {"0/30 * * * * *", "2026-03-29 00:59:30", {"2026-03-29 01:00:00", "2026-03-29 01:00:30"}}},
      // Half an hour skipped on Lord Howe Island: 02:15 does not exist, the gap ends at 15:30 UTC.
      {lord_howe, {"0 15 2 * * *", "2026-10-03 12:00:00", {"2026-10-03 15:30:00", "2026-10-04 15:15:00"}}},
  };
  for (const auto& zc : cases) {
    SCOPED_TRACE(zc.zone);
    use_zone(zc.zone);
    expect_firings(zc.c.expr, TimeZone::Local, zc.c.from, zc.c.want);
  }
}

TEST_F(CronLocal, ClocksGoingBack) {
  struct ZoneCase {
    const char* zone;
    Case c;
  };
  const ZoneCase cases[] = {
      // A fixed time in the repeated hour fires at its first occurrence only.
      {us_eastern, {"0 30 1 * * *", "2026-11-01 04:00:00", {"2026-11-01 05:30:00", "2026-11-02 06:30:00"}}},
      // ... also when asked from inside the second pass of that hour.
      {us_eastern, {"0 30 1 * * *", "2026-11-01 06:10:00", {"2026-11-02 06:30:00"}}},
      {us_eastern, {"0 0 2 * * *", "2026-11-01 04:00:00", {"2026-11-01 07:00:00"}}},
      // Periodic schedules keep their pace in real time through both passes.
      {us_eastern, {"0 */30 * * * *", "2026-11-01 05:15:00", {"2026-11-01 05:30:00", "2026-11-01 06:00:00",
                                                               "2026-11-01 06:30:00", "2026-11-01 07:00:00"}}},
      {us_eastern, {"0 0 * * * *", "2026-11-01 04:30:00", {"2026-11-01 05:00:00", "2026-11-01 06:00:00",
                                                            "2026-11-01 07:00:00"}}},
      // Asked late in the first pass, the second pass's earlier wall-clock times still come first.
      {us_eastern, {"0 */20 * * * *", "2026-11-01 05:45:00", {"2026-11-01 06:00:00", "2026-11-01 06:20:00"}}},
      {central_europe, {"0 30 2 * * *", "2026-10-24 22:00:00", {"2026-10-25 00:30:00", "2026-10-26 01:30:00"}}},
      {central_europe, {"0/30 * * * * *", "2026-10-25 00:59:45", {"2026-10-25 01:00:00", "2026-10-25 01:00:30"}}},
      {lord_howe, {"0 45 1 * * *", "2026-04-04 12:00:00", {"2026-04-04 14:45:00", "2026-04-05 15:15:00"}}},
      {lord_howe, {"0 */15 * * * *", "2026-04-04 14:40:00", {"2026-04-04 14:45:00", "2026-04-04 15:00:00",
                                                               "2026-04-04 15:15:00", "2026-04-04 15:30:00"}}},
  };
  for (const auto& zc : cases) {
    SCOPED_TRACE(zc.zone);
    use_zone(zc.zone);
    expect_firings(zc.c.expr, TimeZone::Local, zc.c.from, zc.c.want);
  }
}

// Walking a periodic schedule through a whole year of a zone with changes: every step
// moves forward, and the gaps between firings are the schedule's period in real time.
TEST_F(CronLocal, PeriodicScheduleKeepsItsPaceAllYear) {
  use_zone(central_europe);
  auto s = Schedule::parse("0 0 */1 * * *");
  ASSERT_TRUE(s.has_value());
  TimePoint t = utc("2026-01-01 00:00:00");
  int steps = 0;
  for (auto next = s->next_after(t, TimeZone::Local); next && *next < utc("2027-01-01 00:00:00");
       next = s->next_after(t, TimeZone::Local)) {
    if (steps > 0) ASSERT_EQ(*next - t, hours(1)) << show(t) << " -> " << show(next);
    t = *next;
    ++steps;
  }
  EXPECT_EQ(steps, 365 * 24 - 1);
}

// A fixed daily time fires exactly once on every local day of the year, including the
// two days of change.
TEST_F(CronLocal, FixedDailyTimeFiresOncePerDay) {
  for (const char* zone : {us_eastern, central_europe, lord_howe}) {
    SCOPED_TRACE(zone);
    use_zone(zone);
    for (const char* expr : {"0 30 1 * * *", "0 30 2 * * *", "0 0 3 * * *"}) {
      SCOPED_TRACE(expr);
      auto s = Schedule::parse(expr);
      ASSERT_TRUE(s.has_value());
      TimePoint t = utc("2025-12-31 00:00:00");
      std::optional<TimePoint> prev;
      int fired = 0;
      for (auto next = s->next_after(t, TimeZone::Local); next && *next < utc("2027-01-01 12:00:00");
           next = s->next_after(t, TimeZone::Local)) {
        ASSERT_GT(*next, t);
        if (prev) {
          EXPECT_GE(*next - *prev, hours(22)) << show(prev) << " -> " << show(next);
          EXPECT_LE(*next - *prev, hours(26)) << show(prev) << " -> " << show(next);
        }
        prev = next;
        t = *next;
        ++fired;
      }
      EXPECT_GE(fired, 366);
      EXPECT_LE(fired, 368);
    }
  }
}
