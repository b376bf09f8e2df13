/*
 * Turns cron expressions into one bit mask per field and finds the next instant that matches them.
 * Schedule::parse splits a six-field text, has parse_field build each mask, and refuses a schedule
 * for which first_match_from finds no date. next_after then walks civil times with
 * first_match_from: next_utc converts the match straight to an instant, while next_local passes
 * each match through local_occurrences, because a change of clocks can repeat or skip a wall-clock
 * time. Local time is what localtime_r reports for the process. The second half rewrites
 * five-field crontab text into a plain numeric form, checking it with the same field parser but
 * returning text instead of a Schedule.
 */
#include "common/cron.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <bit>
#include <charconv>
#include <chrono>
#include <ctime>
#include <vector>

namespace hv::cron {

using namespace std::chrono;

std::string to_string(const CronError& e) { return e.text; }

// A wall-clock time, in the proleptic Gregorian calendar.
struct Schedule::Civil {
  int year;
  unsigned month;  // 1-12
  unsigned day;    // 1-31
  unsigned hour;
  unsigned minute;
  unsigned second;
};

namespace {

// Weekdays repeat with the same cycle, since 400 years are 146097 days, exactly 20871 weeks. A
// combination of date and weekday not met within this span therefore does not exist.
constexpr int search_years = 400;  // the Gregorian calendar repeats every 400 years
constexpr std::int64_t day_seconds = 86400;

// The two upper bounds differ for day-of-week alone: an explicit 7 is accepted as Sunday, but "*"
// stops at 6 so that Sunday is not set a second time as bit 7.
struct FieldSpec {
  const char* name;
  unsigned lo;
  unsigned hi;       // highest value an explicit number may take
  unsigned open_hi;  // highest value of "*" and of "a/n"
};

// In the order of the fields in the text, because Schedule::parse pairs them by index. The names
// appear in error messages.
constexpr FieldSpec field_specs[6] = {
    {"second", 0, 59, 59},      {"minute", 0, 59, 59}, {"hour", 0, 23, 23},
    {"day-of-month", 1, 31, 31}, {"month", 1, 12, 12}, {"day-of-week", 0, 7, 6},
};

// Takes plain digits only, so a sign or a space is refused before the conversion. Leading zeros
// pass ("05" is 5), and a number too large for unsigned is reported as out of range through `ec`.
Result<unsigned, std::string> parse_number(std::string_view s, const FieldSpec& spec) {
  if (s.empty()) return std::unexpected(std::string("missing number"));
  for (char c : s) {
    if (c < '0' || c > '9') return std::unexpected(fmt::format("\"{}\" is not a number", s));
  }
  unsigned v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || v < spec.lo || v > spec.hi) {
    return std::unexpected(fmt::format("value {} out of range {}-{}", s, spec.lo, spec.hi));
  }
  return v;
}

// Gives the mask of one list item: "*", "a", "a-b", or any of these with "/step". Bit v stands for
// the value v. For minutes "5/20" runs from 5 to 59 in steps of 20 and sets bits 5, 25 and 45.
Result<std::uint64_t, std::string> parse_item(std::string_view item, const FieldSpec& spec) {
  if (item.empty()) return std::unexpected(std::string("empty list item"));
  std::string_view base = item;
  std::optional<unsigned> step;
  if (auto slash = item.find('/'); slash != std::string_view::npos) {
    base = item.substr(0, slash);
    std::string_view step_text = item.substr(slash + 1);
    if (step_text.empty()) return std::unexpected(std::string("missing step after \"/\""));
    for (char c : step_text) {
      if (c < '0' || c > '9') return std::unexpected(fmt::format("step \"{}\" is not a number", step_text));
    }
    unsigned n = 0;
    auto [end, ec] = std::from_chars(step_text.data(), step_text.data() + step_text.size(), n);
    // Besides refusing zero, which would keep the mask loop from advancing, the upper bound keeps
    // `v += step` far from wrapping: for seconds the sum is at most 59 + 60.
    if (ec != std::errc() || end != step_text.data() + step_text.size() || n == 0 || n > spec.open_hi + 1) {
      return std::unexpected(fmt::format("step {} out of range 1-{}", step_text, spec.open_hi + 1));
    }
    step = n;
  }
  unsigned first = 0;
  unsigned last = 0;
  if (base == "*") {
    first = spec.lo;
    last = spec.open_hi;
  } else if (auto dash = base.find('-'); dash != std::string_view::npos) {
    first = HV_TRY(parse_number(base.substr(0, dash), spec));
    last = HV_TRY(parse_number(base.substr(dash + 1), spec));
    if (first > last) return std::unexpected(fmt::format("range {} starts after its end", base));
  } else {
    first = HV_TRY(parse_number(base, spec));
    // A lone number with a step is open-ended. The max matters for day-of-week "7/2": open_hi is
    // 6, below the start, and without it the range would be empty and the mask zero.
    last = step ? std::max(first, spec.open_hi) : first;
  }
  std::uint64_t mask = 0;
  for (unsigned v = first; v <= last; v += step.value_or(1)) mask |= std::uint64_t{1} << v;
  return mask;
}

// The field's mask is the union of its items, so duplicates and overlaps do no harm. An empty
// item, as in "1,,2" or after a trailing comma, reaches parse_item as empty text and fails the
// whole field.
Result<std::uint64_t, CronError> parse_field(std::string_view text, const FieldSpec& spec) {
  std::uint64_t mask = 0;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = text.find(',', start);
    const std::string_view item = text.substr(start, comma == std::string_view::npos ? text.npos : comma - start);
    auto bits = parse_item(item, spec);
    if (!bits) {
      return std::unexpected(CronError{CronError::Kind::InvalidField,
                                       fmt::format("invalid {} field \"{}\": {}", spec.name, text, bits.error())});
    }
    mask |= *bits;
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return mask;
}

// The lowest set bit of `mask` at or above `from` and at most `hi`, or -1.
int next_bit(std::uint64_t mask, unsigned from, unsigned hi) {
  // Also keeps the shift below 64, since the callers pass a `hi` of at most 59.
  if (from > hi) return -1;
  const std::uint64_t above = mask >> from;
  if (above == 0) return -1;
  // The shift moved bit `from` to position 0, so the count of trailing zeros is the distance still
  // to go. With bits 0, 15, 30 and 45 set and `from` 20, the count is 10 and the result 30.
  const unsigned v = from + static_cast<unsigned>(std::countr_zero(above));
  return v <= hi ? static_cast<int>(v) : -1;
}

unsigned days_in_month(int y, unsigned m) {
  return static_cast<unsigned>((year{y} / month{m} / last).day());
}

// Applies no zone: the result is an instant when the fields are UTC, and a point on the civil time
// line when they are local time.
std::int64_t to_seconds(int y, unsigned mo, unsigned d, unsigned h, unsigned mi, unsigned s) {
  const sys_days date = year{y} / month{mo} / day{d};
  return static_cast<std::int64_t>(date.time_since_epoch().count()) * day_seconds + h * 3600 + mi * 60 + s;
}

// The offset of local time from UTC at the instant `t` (seconds since the epoch).
std::int64_t local_offset(std::int64_t t) {
  const std::time_t tt = static_cast<std::time_t>(t);
  std::tm out{};
  // A time that cannot be converted is treated as having offset 0, the same as UTC.
  if (localtime_r(&tt, &out) == nullptr) return 0;
  return out.tm_gmtoff;
}

// The instants at which local wall-clock time `w` (seconds of the civil time line) occurs.
struct Occurrences {
  enum class Kind { Once, Twice, Gap } kind;
  std::int64_t first = 0;   // Once, Twice: the (earlier) instant; Gap: where the gap ends
  std::int64_t second = 0;  // Twice: the later instant
  // The larger of the offsets sampled around the wall-clock time. next_local uses it to decide
  // when later matches can no longer give an earlier instant.
  std::int64_t max_offset = 0;
};

// Tries the offset from each side of a possible change and keeps a candidate instant only if that
// offset really applies there. When clocks go back from 7200 to 3600, a repeated `w` has two valid
// instants, w - 7200 and w - 3600. When they go forward, a skipped `w` has none.
Occurrences local_occurrences(std::int64_t w) {
  // Offsets a day before and after cover every real zone (|offset| <= 14 h), assuming
  // no two changes within two days.
  const std::int64_t before = local_offset(w - day_seconds);
  const std::int64_t after = local_offset(w + day_seconds);
  Occurrences r;
  r.max_offset = std::max(before, after);
  const std::int64_t a = w - before;
  const std::int64_t b = w - after;
  const bool a_ok = local_offset(a) == before;
  // Without the inequality a zone with a steady offset would report the same instant twice.
  const bool b_ok = before != after && local_offset(b) == after;
  if (a_ok && b_ok) {
    r.kind = Occurrences::Kind::Twice;
    r.first = std::min(a, b);
    r.second = std::max(a, b);
  } else if (a_ok || b_ok) {
    r.kind = Occurrences::Kind::Once;
    r.first = a_ok ? a : b;
  } else if (before < after) {
    // Clocks went forward over `w`: find the first instant that has the new offset.
    std::int64_t lo = b;  // still the old offset
    std::int64_t hi = a;  // already the new offset
    // Bisection with `lo` always on the old offset and `hi` always on the new one, so it ends with
    // `hi` at the first second after the change. A gap of 3600 seconds takes at most 12 rounds.
    while (hi - lo > 1) {
      const std::int64_t mid = lo + (hi - lo) / 2;
      (local_offset(mid) == after ? hi : lo) = mid;
    }
    r.kind = Occurrences::Kind::Gap;
    r.first = hi;
  } else {
    // Not a shape one change of offset can make; take the reading before.
    r.kind = Occurrences::Kind::Once;
    r.first = a;
  }
  return r;
}

}  // namespace

Result<Schedule, CronError> Schedule::parse(std::string_view text) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    if (i == text.size()) break;
    const std::size_t start = i;
    while (i < text.size() && text[i] != ' ' && text[i] != '\t') ++i;
    fields.push_back(text.substr(start, i - start));
  }
  // Runs of spaces and tabs count as one separator, so no field is empty and the front() calls
  // below have a character to read.
  if (fields.size() != 6) {
    return std::unexpected(CronError{
        CronError::Kind::FieldCount,
        fmt::format("expected 6 fields (second minute hour day-of-month month day-of-week), found {}",
                    fields.size())});
  }
  Schedule s;
  s.text_ = std::string(text);
  s.seconds_ = HV_TRY(parse_field(fields[0], field_specs[0]));
  s.minutes_ = HV_TRY(parse_field(fields[1], field_specs[1]));
  s.hours_ = static_cast<std::uint32_t>(HV_TRY(parse_field(fields[2], field_specs[2])));
  s.days_ = static_cast<std::uint32_t>(HV_TRY(parse_field(fields[3], field_specs[3])));
  s.months_ = static_cast<std::uint16_t>(HV_TRY(parse_field(fields[4], field_specs[4])));
  std::uint64_t weekdays = HV_TRY(parse_field(fields[5], field_specs[5]));
  // day_matches counts weekdays from 0 to 6 and weekdays_ is cast to eight bits, so bit 7 has to
  // be folded into bit 0. For "5-7" the mask 0xE0 becomes 0x61: Sunday, Friday and Saturday.
  if (weekdays & (1u << 7)) weekdays = (weekdays & 0x7f) | 1u;  // 7 is Sunday, like 0
  s.weekdays_ = static_cast<std::uint8_t>(weekdays);
  s.day_star_ = fields[3].front() == '*';
  s.weekday_star_ = fields[5].front() == '*';
  // A star in front of the minute or hour field marks a schedule that recurs through the day.
  // next_local treats it differently from a fixed time of day when the clocks change.
  s.periodic_ = fields[1].front() == '*' || fields[2].front() == '*';

  // Days and months may name dates that never exist ("30 2"); refuse those now rather
  // than search forever later.
  if (!s.first_match_from(Civil{2000, 1, 1, 0, 0, 0})) {
    return std::unexpected(
        CronError{CronError::Kind::NeverMatches, fmt::format("\"{}\" never matches: no such date exists", text)});
  }
  return s;
}

bool Schedule::day_matches(int y, unsigned mo, unsigned d) const {
  const bool dom = (days_ >> d) & 1u;
  const unsigned wd = weekday{sys_days{year{y} / month{mo} / day{d}}}.c_encoding();
  const bool dow = (weekdays_ >> wd) & 1u;
  if (day_star_ || weekday_star_) return dom && dow;
  return dom || dow;
}

// Returns the earliest match at or after `c`, going from month down to second and starting over
// after each carry. For 09:30:00 daily, a start at 31 January 10:00:00 finds no hour left,
// next_day carries into 1 February 00:00:00, and the next round stops at 09:30:00.
std::optional<Schedule::Civil> Schedule::first_match_from(Civil c) const {
  const int limit = c.year + search_years;
  auto next_month = [&c] {
    c.day = 1;
    c.hour = c.minute = c.second = 0;
    if (++c.month > 12) {
      c.month = 1;
      ++c.year;
    }
  };
  // Each of these helpers clears the smaller units before it carries, so the search resumes at the
  // very start of the new day, hour or minute and skips no match there.
  auto next_day = [&] {
    c.hour = c.minute = c.second = 0;
    if (++c.day > days_in_month(c.year, c.month)) next_month();
  };
  auto next_hour = [&] {
    c.minute = c.second = 0;
    if (++c.hour > 23) next_day();
  };
  auto next_minute = [&] {
    c.second = 0;
    if (++c.minute > 59) next_hour();
  };
  while (c.year <= limit) {
    const int mo = next_bit(months_, c.month, 12);
    if (mo < 0) {
      c = Civil{c.year + 1, 1, 1, 0, 0, 0};
      continue;
    }
    if (static_cast<unsigned>(mo) != c.month) c = Civil{c.year, static_cast<unsigned>(mo), 1, 0, 0, 0};
    if (c.day > days_in_month(c.year, c.month)) {
      next_month();
      continue;
    }
    if (!day_matches(c.year, c.month, c.day)) {
      next_day();
      continue;
    }
    const int h = next_bit(hours_, c.hour, 23);
    if (h < 0) {
      next_day();
      continue;
    }
    // Minutes and seconds are reset only when the hour moves on. In an unchanged hour they must
    // stay, or the result could lie before the starting time.
    if (static_cast<unsigned>(h) != c.hour) {
      c.hour = static_cast<unsigned>(h);
      c.minute = c.second = 0;
    }
    const int mi = next_bit(minutes_, c.minute, 59);
    if (mi < 0) {
      next_hour();
      continue;
    }
    if (static_cast<unsigned>(mi) != c.minute) {
      c.minute = static_cast<unsigned>(mi);
      c.second = 0;
    }
    const int s = next_bit(seconds_, c.second, 59);
    if (s < 0) {
      next_minute();
      continue;
    }
    c.second = static_cast<unsigned>(s);
    return c;
  }
  return std::nullopt;
}

Schedule::Civil Schedule::civil_of(std::int64_t t) {
  // Rounds towards the past for negative times, where plain division would round towards zero. For
  // t = -1 this gives day -1 and a rest of 86399, which is 1969-12-31 23:59:59.
  const sys_days d{days{t >= 0 ? t / day_seconds : (t - (day_seconds - 1)) / day_seconds}};
  const std::int64_t rest = t - static_cast<std::int64_t>(d.time_since_epoch().count()) * day_seconds;
  const year_month_day ymd{d};
  return Civil{static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
               static_cast<unsigned>(rest / 3600), static_cast<unsigned>(rest % 3600 / 60),
               static_cast<unsigned>(rest % 60)};
}

// The inverse of civil_of. Neither knows about zones, so next_utc uses them on instants and
// next_local on wall-clock seconds.
std::int64_t Schedule::seconds_of(const Civil& c) {
  return to_seconds(c.year, c.month, c.day, c.hour, c.minute, c.second);
}

// `lower` is inclusive here and in next_local; next_after has already stepped past the caller's
// time.
std::optional<std::int64_t> Schedule::next_utc(std::int64_t lower) const {
  const auto c = first_match_from(civil_of(lower));
  if (!c) return std::nullopt;
  return seconds_of(*c);
}

std::optional<std::int64_t> Schedule::next_local(std::int64_t lower) const {
  // Wall-clock times before the local time of `lower` can still lie ahead when the
  // clocks go back within the next hours: start the walk early enough to see them.
  const std::int64_t offset_now = local_offset(lower);
  const std::int64_t offset_soon = local_offset(lower + 3 * 3600);
  // If the offset drops from 7200 to 3600 within three hours, the walk starts one hour before the
  // present local time. If it stays or grows, the max is 0 and the walk starts at the local time
  // itself.
  const std::int64_t start = lower + offset_now - std::max<std::int64_t>(0, offset_now - offset_soon);

  std::optional<std::int64_t> best;
  // Keeps the earliest instant not before `lower`. The check against `lower` is needed because the
  // walk may start early, and the first pass of a repeated hour may already be over.
  auto consider = [&](std::int64_t instant) {
    if (instant >= lower && (!best || instant < *best)) best = instant;
  };
  std::optional<Civil> c = first_match_from(civil_of(start));
  // Each first_match_from call searches 400 years from its own start, so this walk needs a limit
  // of its own to end.
  const int limit = civil_of(start).year + search_years;
  while (c && c->year <= limit) {
    const std::int64_t w = seconds_of(*c);
    const Occurrences at = local_occurrences(w);
    switch (at.kind) {
      case Occurrences::Kind::Once:
        consider(at.first);
        break;
      case Occurrences::Kind::Twice:
        consider(at.first);
        // A recurring schedule runs in both passes of a repeated hour, a fixed time of day only in
        // the first.
        if (periodic_) consider(at.second);
        break;
      case Occurrences::Kind::Gap:
        // A fixed time that the clocks skip runs when the gap ends: 02:30 in a jump from 02:00 to
        // 03:00 runs at the instant that reads 03:00. A recurring schedule drops the skipped times
        // and goes on with its next one.
        if (!periodic_) consider(at.first);
        break;
    }
    // No later wall-clock time occurs before w - max_offset.
    if (best && w - at.max_offset >= *best) break;
    c = first_match_from(civil_of(w + 1));
  }
  return best;
}

std::optional<TimePoint> Schedule::next_after(TimePoint after) const { return next_after(after, TimeZone::Local); }

std::optional<TimePoint> Schedule::next_after(TimePoint after, TimeZone zone) const {
  // Makes the result strictly later than `after`: both 10.0 and 10.5 seconds give a lower bound of
  // 11. floor also holds for times before the epoch.
  const std::int64_t lower = floor<seconds>(after).time_since_epoch().count() + 1;
  const auto next = zone == TimeZone::Utc ? next_utc(lower) : next_local(lower);
  if (!next) return std::nullopt;
  return TimePoint{seconds{*next}};
}

}  // namespace hv::cron

namespace hv::cron {

namespace {

// The table for five-field text, with minute at index 0, so its indexes are one lower than those
// in field_specs.
constexpr FieldSpec crontab_specs[5] = {
    {"minute", 0, 59, 59}, {"hour", 0, 23, 23}, {"day-of-month", 1, 31, 31}, {"month", 1, 12, 12},
    {"day-of-week", 0, 7, 6},
};

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

CronError invalid_pattern(std::string_view why) {
  return CronError{CronError::Kind::FieldCount, fmt::format("Invalid pattern: {}", why)};
}

// The field with each run of letters that is a name replaced by its number.
std::string with_numbers(std::string_view field, const std::string_view* names, std::size_t count, unsigned first) {
  std::string out;
  std::size_t i = 0;
  while (i < field.size()) {
    if (field[i] < 'a' || field[i] > 'z') {
      out += field[i++];
      continue;
    }
    std::size_t end = i;
    while (end < field.size() && field[end] >= 'a' && field[end] <= 'z') ++end;
    const std::string_view word = field.substr(i, end - i);
    const auto* hit = std::find(names, names + count, word);
    // An unknown word is kept, so that parse_field refuses it later and can quote it. Whole runs
    // of letters are compared: "mon-fri" becomes "1-5", while "monday" stays as it is. Names are
    // matched in lower case, which the caller has to ensure.
    out += hit == names + count ? std::string(word) : std::to_string(first + static_cast<unsigned>(hit - names));
    i = end;
  }
  return out;
}

// Each "a/n" item written "a-hi/n".
std::string installable(std::string_view field, const FieldSpec& spec) {
  std::string out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = field.find(',', start);
    std::string_view item = field.substr(start, comma == std::string_view::npos ? field.npos : comma - start);
    const std::size_t slash = item.find('/');
    if (!out.empty() || start > 0) out += ',';
    if (slash != std::string_view::npos && item.substr(0, slash) != "*" &&
        item.substr(0, slash).find('-') == std::string_view::npos) {
      const std::string_view base = item.substr(0, slash);
      unsigned first = 0;
      std::from_chars(base.data(), base.data() + base.size(), first);
      // The same upper end as in parse_item, so the written range selects the same values: minute
      // "5/20" becomes "5-59/20" and weekday "7/2" becomes "7-7/2". The from_chars result needs no
      // check because parse_field has accepted the field by now.
      out += fmt::format("{}-{}{}", base, std::max(first, spec.open_hi), item.substr(slash));
    } else {
      out += item;
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

}  // namespace

// Returns the schedule as five numeric fields joined by single spaces: "0  9 * * MON-FRI" gives "0
// 9 * * 1-5".
Result<std::string, CronError> crontab_schedule(std::string_view text) {
  if (trimmed(text).empty()) return std::unexpected(CronError{CronError::Kind::FieldCount, "CronPattern cannot be an empty string."});
  std::string line(text);
  std::replace(line.begin(), line.end(), '?', '*');
  if (line.find('@') != std::string::npos) {
    static constexpr std::pair<std::string_view, std::string_view> nicknames[] = {
        {"@yearly", "0 0 1 1 *"}, {"@annually", "0 0 1 1 *"}, {"@monthly", "0 0 1 * *"},
        {"@weekly", "0 0 * * 0"}, {"@daily", "0 0 * * *"},    {"@hourly", "0 * * * *"},
    };
    std::string word(trimmed(line));
    std::transform(word.begin(), word.end(), word.begin(), [](unsigned char c) { return std::tolower(c); });
    for (const auto& [name, expansion] : nicknames) {
      // The nickname must be the whole text apart from surrounding blanks. An unknown one leaves
      // `line` as it was and, being a single word, fails the field count below.
      if (word == name) {
        line = expansion;
        break;
      }
    }
  }
  // Lowers ASCII letters whatever the locale, as with_numbers looks for a-z only.
  std::transform(line.begin(), line.end(), line.begin(), [](unsigned char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
  });

  std::vector<std::string> fields;
  for (std::size_t i = 0; i < line.size();) {
    while (i < line.size() && blank(line[i])) ++i;
    if (i == line.size()) break;
    const std::size_t start = i;
    while (i < line.size() && !blank(line[i])) ++i;
    fields.emplace_back(line.substr(start, i - start));
  }
  if (fields.size() < 5 || fields.size() > 6) {
    return std::unexpected(invalid_pattern(
        "Pattern must consist of five or six fields (minute, hour, day, month, day of week, and optional second)."));
  }
  if (fields.size() == 6)
    return std::unexpected(invalid_pattern("Pattern must consist of five fields, seconds are not allowed by configuration."));

  static constexpr std::string_view months[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                                "jul", "aug", "sep", "oct", "nov", "dec"};
  static constexpr std::string_view weekdays[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};
  fields[3] = with_numbers(fields[3], months, std::size(months), 1);
  fields[4] = with_numbers(fields[4], weekdays, std::size(weekdays), 0);
  // Must come after the names are replaced: "wed" contains a "w" and would be refused here if it
  // were not already "3".
  for (const std::size_t day_field : {std::size_t{2}, std::size_t{4}}) {
    if (fields[day_field].find_first_of("lw#") != std::string::npos)
      return std::unexpected(CronError{CronError::Kind::InvalidField, "L, W and # are not supported"});
  }
  std::string out;
  for (std::size_t f = 0; f < 5; ++f) {
    // Called for its error alone; the mask is discarded. It has to run before installable, which
    // relies on a well-formed field.
    HV_TRY(parse_field(fields[f], crontab_specs[f]));
    if (f > 0) out += ' ';
    out += installable(fields[f], crontab_specs[f]);
  }
  return out;
}

}  // namespace hv::cron
