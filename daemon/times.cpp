#include "daemon/times.hpp"

#include <chrono>

namespace halvenord::times {

std::optional<std::string> rfc3339(hv::TimePoint t) {
  const std::chrono::year_month_day day{std::chrono::floor<std::chrono::days>(t)};
  if (int(day.year()) < 0 || int(day.year()) > 9999) return std::nullopt;
  std::string s = hv::format_rfc3339(t);  // "...:05.123000Z"
  const auto dot = s.rfind('.');
  if (dot == std::string::npos) return s;
  std::string fraction = s.substr(dot + 1, s.size() - dot - 2);
  while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  return s.substr(0, dot) + (fraction.empty() ? "" : "." + fraction) + "Z";
}

}  // namespace halvenord::times
