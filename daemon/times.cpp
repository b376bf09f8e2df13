/*
 * Turns a time point into UTC text in two forms, each with trailing zeros cut from the second's
 * fraction; neither keeps state or calls the other.
 */
#include "daemon/times.hpp"

#include <fmt/format.h>

#include <chrono>

namespace halvenord::times {

std::optional<std::string> rfc3339(hv::TimePoint t) {
  const std::chrono::year_month_day day{std::chrono::floor<std::chrono::days>(t)};
  if (int(day.year()) < 0 || int(day.year()) > 9999) return std::nullopt;
  std::string s = hv::format_rfc3339(t);  // "...:05.123000Z"
  const auto dot = s.rfind('.');
  if (dot == std::string::npos) return s;
  // The length leaves out the final Z: "123000Z" gives "123000", then "123". An all-zero fraction
  // ends up empty, and its dot goes too.
  std::string fraction = s.substr(dot + 1, s.size() - dot - 2);
  while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  return s.substr(0, dot) + (fraction.empty() ? "" : "." + fraction) + "Z";
}

std::string offset_text(hv::TimePoint t) {
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  // Flooring keeps this from going negative for times before 1970.
  const auto micros = (t - secs).count();
  const auto day = std::chrono::floor<std::chrono::days>(secs);
  const std::chrono::year_month_day ymd{day};
  const std::chrono::hh_mm_ss hms{secs - day};
  // Padding keeps the place value: 50000 becomes "050000", then "05", not "5".
  std::string fraction = micros == 0 ? "0" : fmt::format("{:06}", micros);
  while (fraction.size() > 1 && fraction.back() == '0') fraction.pop_back();
  return fmt::format("{:04}-{:02}-{:02} {}:{:02}:{:02}.{} +00:00:00", int(ymd.year()), unsigned(ymd.month()),
                     unsigned(ymd.day()), hms.hours().count(), hms.minutes().count(), hms.seconds().count(), fraction);
}

}  // namespace halvenord::times
