#pragma once
// The one interface through which the daemon asks a privileged helper for anything.
#include "helper_client/protocol.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <string>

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

}  // namespace helper_client
