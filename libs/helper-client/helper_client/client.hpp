#pragma once
// The one interface through which the daemon asks a privileged helper for anything.
#include "helper_client/protocol.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace helper_client {

// A helper call's outcome: the reply, or an error text with its fixed prefixes
// ("connect: ...", "rpc: ...", "pool get: ...", "io: ..."); callers add their own context.
using CallResult = hv::Result<Response, std::string>;

class HelperClient {
 public:
  virtual ~HelperClient() = default;
  // Sends one request and waits for its reply. An error object from the helper is an error,
  // not a response. The kind of a successful response is not checked here.
  virtual boost::asio::awaitable<CallResult> call(Request request) = 0;
};

// How long a call may take before its connection is dropped: a verb that carries its own
// time-out gets that plus 30 s; the long-running verbs (backups, dumps and imports,
// WordPress, archives, copies, recursive deletes, access-log reads) 6 hours; others 30 s.
std::chrono::seconds call_deadline(const Request& request);

// Whether a call may take longer than a short call's 30 s (its deadline is longer). The local
// client keeps room for short calls beside these.
bool long_running(const Request& request);

// The longest reply line a client reads, line feed included: well above the largest file or
// log a reply carries. Past it the exchange fails with reply_too_long and the connection is
// dropped, so a helper that never ends its line cannot fill the daemon's memory.
inline constexpr std::size_t max_reply_line = std::size_t{64} << 20;
inline constexpr std::string_view reply_too_long = "protocol error: reply line longer than 64 MiB";

}  // namespace helper_client
