#pragma once
// The one interface through which the daemon asks a privileged helper for anything.
#include "helper_client/protocol.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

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

// The longest reply line a client reads for a verb whose request does not bound its reply,
// line feed included. Past a call's limit the exchange fails with reply_too_long(limit) and the
// connection is dropped, so a helper that never ends its line cannot fill the daemon's memory.
inline constexpr std::size_t max_reply_line = std::size_t{64} << 20;
inline constexpr std::string_view reply_too_long = "protocol error: reply line longer than 64 MiB";

// The bounds that some requests put on their replies: the largest file fs_read_file reads (the
// file manager's limit), and the most of a day's bandwidth log read_bandwidth_log brings back.
// read_access_log carries its own (`max_bytes`).
inline constexpr std::uint64_t max_file_read_bytes = 52'428'800;
inline constexpr std::uint64_t max_bandwidth_log_bytes = std::uint64_t{256} << 20;
// What a reply carries besides its bounded contents (envelope, kind, other members).
inline constexpr std::size_t reply_framing = std::size_t{64} << 10;

// The longest reply line read for `request`: for a verb whose request bounds its reply, the
// bound in the reply's encoding (bytes as a JSON array of numbers: up to 4 characters a byte;
// log text as JSON strings: up to 6 characters a byte) plus reply_framing, and never less than
// max_reply_line; max_reply_line for every other verb.
std::size_t max_reply_bytes(const Request& request);
// "protocol error: reply line longer than {n} MiB" (reply_too_long for max_reply_line).
std::string reply_too_long_text(std::size_t limit);

// Replies longer than max_reply_line are read at most `slots` at a time in the process: a call
// whose reply grows past max_reply_line waits for a slot, and holds it until its reply is
// decoded, so that memory stays bounded however many large reads run at once.
class LargeReplies {
 public:
  static constexpr std::size_t slots = 2;
  class Slot {
   public:
    Slot() = default;
    Slot(Slot&& o) noexcept : held_(std::exchange(o.held_, false)) {}
    Slot& operator=(Slot&& o) noexcept {
      if (this != &o) {
        release();
        held_ = std::exchange(o.held_, false);
      }
      return *this;
    }
    ~Slot() { release(); }
    bool held() const { return held_; }
    void release();

   private:
    friend class LargeReplies;
    explicit Slot(bool held) : held_(held) {}
    bool held_ = false;
  };
  // Waits for a slot (in arrival order).
  static boost::asio::awaitable<Slot> acquire();
  // How many slots are taken now (tests).
  static std::size_t in_use();
};

}  // namespace helper_client
