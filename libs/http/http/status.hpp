#pragma once
#include <string_view>

namespace http {

// The standard reason phrase of a status code ("Service Unavailable" for 503), or
// "<unknown status code>" for a code without one.
std::string_view reason_phrase(int status);

}  // namespace http
