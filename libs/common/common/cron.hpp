#pragma once
// Six-field cron schedules, seconds first:
//
//   second minute hour day-of-month month day-of-week
//   0-59   0-59   0-23 1-31         1-12  0-7 (0 and 7 are Sunday)
//
// Each field is a comma-separated list of items; an item is
//   *        every value of the field
//   */n      every n-th value counted from the field's lowest value
//   a        the value a
//   a/n      every n-th value counted from a, up to the field's highest value
//   a-b      a to b
//   a-b/n    every n-th value from a to b
// Fields are separated by spaces or tabs.
//
// Day of month and day of week combine as in the classic cron: when both fields are
// restricted (neither begins with "*") a day matches if either matches; otherwise both
// must match (so "*" in one of them leaves the other in charge).
//
// Evaluation in a zone with daylight-saving changes: a schedule whose minute or hour
// field begins with "*" is periodic ("every 5 minutes", "every hour") and follows the
// real passage of time: wall-clock times that do not exist are skipped, and times that
// occur twice fire twice. Any other schedule names fixed clock times ("03:00 daily")
// and fires once per matching wall-clock time: a time that falls into a gap fires at
// the end of the gap, a time that occurs twice fires at its first occurrence only.
#include "common/clock.hpp"
#include "common/result.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace hv::cron {

struct CronError {
  enum class Kind {
    FieldCount,    // not six fields
    InvalidField,  // a field does not parse or a value is out of range
    NeverMatches,  // well formed, but no date satisfies it (e.g. 30 February)
  };
  Kind kind;
  std::string text;  // the display text

  const std::string& message() const { return text; }
};
std::string to_string(const CronError& e);

enum class TimeZone {
  Utc,    // UTC, no daylight-saving changes
  Local,  // the host's local time zone (the TZ environment variable or /etc/localtime)
};

class Schedule {
 public:
  static Result<Schedule, CronError> parse(std::string_view text);

  // The first instant strictly after `after` that the schedule matches, at a whole
  // second, evaluated in the host's local time zone. nullopt only when none exists
  // within 400 years (which a parsed schedule never lacks, short of the calendar's end).
  std::optional<TimePoint> next_after(TimePoint after) const;
  // The same in the given zone.
  std::optional<TimePoint> next_after(TimePoint after, TimeZone zone) const;

  // The text the schedule was parsed from.
  const std::string& text() const { return text_; }

 private:
  struct Civil;
  static Civil civil_of(std::int64_t seconds);
  static std::int64_t seconds_of(const Civil& c);
  std::optional<Civil> first_match_from(Civil from) const;
  bool day_matches(int year, unsigned month, unsigned day) const;
  std::optional<std::int64_t> next_utc(std::int64_t lower) const;
  std::optional<std::int64_t> next_local(std::int64_t lower) const;

  std::string text_;
  std::uint64_t seconds_ = 0;  // bit n: second n
  std::uint64_t minutes_ = 0;
  std::uint32_t hours_ = 0;
  std::uint32_t days_ = 0;     // bit n: day of month n (1-31)
  std::uint16_t months_ = 0;   // bit n: month n (1-12)
  std::uint8_t weekdays_ = 0;  // bit n: day of week n (0 = Sunday .. 6)
  bool day_star_ = false;      // the day-of-month field begins with "*"
  bool weekday_star_ = false;  // the day-of-week field begins with "*"
  bool periodic_ = false;      // the minute or hour field begins with "*"
};

// Five-field crontab schedules, as a user's crontab line takes them:
//
//   minute hour day-of-month month day-of-week
//   0-59   0-59 1-31         1-12  0-7 (0 and 7 are Sunday)
//
// with the items of Schedule, "?" read as "*", names in any case (jan-dec, sun-sat) and the
// nicknames @yearly, @annually, @monthly, @weekly, @daily and @hourly (any case). Fields are
// separated by runs of white space. The forms L, W and # are refused: the cron that installs
// the lines knows none of them.
//
// The result is the installable line's schedule: the five fields joined by single spaces,
// lower case, names as numbers, a nickname as its expansion, and "a/n" written "a-hi/n" (the
// same values; cron reads a step only after "*" or a range).
Result<std::string, CronError> crontab_schedule(std::string_view text);

}  // namespace hv::cron
