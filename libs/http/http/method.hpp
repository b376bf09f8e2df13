#pragma once
// HTTP request methods.
#include <cstdint>
#include <string_view>

namespace http {

enum class Method : std::uint8_t { get, head, post, put, delete_, patch, options, connect, trace, other };

// The method's token ("GET", "DELETE", ...); "OTHER" for Method::other.
std::string_view to_string(Method m);

// The method named by an exact (case-sensitive) token; Method::other for any other token.
Method parse_method(std::string_view token);

}  // namespace http
