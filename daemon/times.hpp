#pragma once
// Times as the answers and announcements of the daemon write them.
#include "common/clock.hpp"

#include <optional>
#include <string>

namespace halvenord::times {

// RFC 3339 in UTC with the fraction of the second only when it is not zero (trailing zeros
// dropped): "2024-05-01T12:00:00Z", "2024-05-01T12:00:00.5Z". nullopt for a year outside 0 to
// 9999.
std::optional<std::string> rfc3339(hv::TimePoint t);

// Date, hour without a leading zero, minutes, seconds with their fraction (trailing zeros
// dropped, at least one digit) and the UTC offset: "2031-01-05 7:30:00.0 +00:00:00".
std::string offset_text(hv::TimePoint t);

}  // namespace halvenord::times
