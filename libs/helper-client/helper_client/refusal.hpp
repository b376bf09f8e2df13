#pragma once
// What a failed helper call says about the work it asked for.
#include <string_view>

namespace helper_client {

// Whether a failed call's error text is the helper's own answer (an error object: "rpc: server
// returned error: ..." from the local helper, "rpc: {code}: ..." from an enrolled one), so that
// nothing was done. Any other failure (a time-out, a dropped connection, a reply that could not
// be read) may have lost the reply to work that was done.
bool refused(std::string_view call_error);

}  // namespace helper_client
