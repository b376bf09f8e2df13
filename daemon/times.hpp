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

}  // namespace halvenord::times
