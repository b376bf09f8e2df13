#pragma once
// Strings as the helper's lines carry them.
#include <string>
#include <string_view>

namespace helper_client {

// Appends `s` as a string of the line: in double quotes, with \" \\ \b \f \n \r \t and \u00XX for
// other control bytes; every other byte as it is (UTF-8 or not).
void append_wire_string(std::string& out, std::string_view s);

}  // namespace helper_client
