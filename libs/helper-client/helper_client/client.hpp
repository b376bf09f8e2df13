#pragma once
// The one interface through which the daemon asks a privileged helper for anything.
#include "common/memory.hpp"
#include "helper_client/call_error.hpp"
#include "helper_client/protocol.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace helper_client {

// A helper call's outcome: the reply, or the failure's kind with the client's text (its fixed
// prefixes "connect: ...", "rpc: ...", "pool get: ...", "io: ..."; callers add their own
// context to the text).
using CallResult = hv::Result<Response, CallError>;

// Takes the one large member of a reply as it is read off the wire: the bytes of a byte string
// (fs_file_read's "bytes") or the strings of a list (access_log_lines' "lines"), decoded in one
// pass, without the reply line or a tree of its numbers being held. The member is left empty in
// the Response that the call returns.
class ReplySink {
 public:
  enum class Form {
    byte_string,  // an array of numbers 0..255: take() gets runs of the decoded bytes
    string_list,  // an array of strings: take() gets each decoded string whole
  };
  ReplySink(std::string member, Form form) : member_(std::move(member)), form_(form) {}
  virtual ~ReplySink() = default;

  // The member of the reply's "result" object that this sink takes.
  const std::string& member() const { return member_; }
  Form form() const { return form_; }
  // The next decoded piece; false stops the call, which then fails and drops its connection
  // (a sink refuses what it will not hold, e.g. more bytes than a limit).
  virtual bool take(std::string_view piece) = 0;

 private:
  std::string member_;
  Form form_;
};

// Whom a call works for, and what it tells when it must wait for a place on its host.
struct CallFor {
  // The account (its id as text) whose share of the host's long places the call counts
  // against; empty: the panel's own work.
  std::string account;
  // Called once, when a long call begins to wait for a place (a job gives its worker up then).
  std::function<void()> on_wait;
  // Awaited once the call has its place and its connection, right before its request is
  // written: false withdraws the call (withdrawn_call(): nothing was sent). A job records there
  // that a step not safe to repeat is under way, so that neither a wait for a place nor an
  // attempt that lost its job counts as having sent it.
  std::function<boost::asio::awaitable<bool>()> before_send;
};

// The error of a call that its CallFor::before_send withdrew.
CallError withdrawn_call();

class HelperClient {
 public:
  virtual ~HelperClient() = default;
  // Sends one request and waits for its reply. An error object from the helper is an error,
  // not a response. The kind of a successful response is not checked here.
  virtual boost::asio::awaitable<CallResult> call(Request request) = 0;
  // The same call, with the sink's member of the reply handed to `sink` as it is decoded. This
  // default makes the whole call and then hands the member over.
  virtual boost::asio::awaitable<CallResult> call_into(Request request, std::shared_ptr<ReplySink> sink);
  // The host probe's ping: answered on a connection that no other call holds, so that a host
  // busy with long calls is not taken for a host that is down. This default is an ordinary call.
  virtual boost::asio::awaitable<CallResult> probe();
  // The call (with `sink`: as call_into) made for `who`: a long call that finds no free place
  // waits for one in line, within its own deadline, and the places go round the accounts that
  // wait (see ConnPool). This default ignores `who`.
  virtual boost::asio::awaitable<CallResult> call_for(Request request, std::shared_ptr<ReplySink> sink, CallFor who);
};

// `inner`, whose calls are all made for `who` (call_for): the client an account's work gets, so
// that its long calls count against its share of the host's places.
std::shared_ptr<HelperClient> for_whom(std::shared_ptr<HelperClient> inner, CallFor who);

// The error text of a call that its sink stopped (CallError::Kind::reply_declined).
inline constexpr std::string_view sink_refused = "io: read: the reply was refused by its reader";

// Gathers a byte string into `text`, and stops the call once it passes `limit` bytes (`over`).
// The text's room is reserved up to the limit at once, in a buffer from hv::BufferShelf (given
// back unless the text was moved out): pages never written cost no memory, and the text never
// moves while it grows.
class GatheredBytes final : public ReplySink {
 public:
  GatheredBytes(std::string member, std::uint64_t limit)
      : ReplySink(std::move(member), Form::byte_string), limit_(limit) {}
  // A text still holding the shelf's buffer (not moved out) goes back to it.
  ~GatheredBytes() override {
    if (text.capacity() >= limit_) hv::BufferShelf::give_back(std::move(text));
  }
  GatheredBytes(const GatheredBytes&) = delete;
  GatheredBytes& operator=(const GatheredBytes&) = delete;
  bool take(std::string_view piece) override {
    if (piece.size() > limit_ - text.size()) {
      over = true;
      return false;
    }
    if (text.capacity() < limit_) text = hv::BufferShelf::take(static_cast<std::size_t>(limit_));
    text.append(piece);
    return true;
  }
  std::string text;
  bool over = false;

 private:
  std::uint64_t limit_;
};

// Joins a list of strings into `text`, one line feed between two of them; `reserve`: the room
// the text takes at once (see GatheredBytes).
class JoinedLines final : public ReplySink {
 public:
  JoinedLines(std::string member, std::size_t reserve)
      : ReplySink(std::move(member), Form::string_list), reserve_(reserve) {}
  bool take(std::string_view line) override {
    if (first_) {
      text.reserve(reserve_);
      hv::prefer_huge_pages(text.data(), text.capacity());
      first_ = false;
    } else {
      text.push_back('\n');
    }
    text.append(line);
    return true;
  }
  std::string text;

 private:
  std::size_t reserve_;
  bool first_ = true;
};

// How long a call may take before its connection is dropped: a verb that carries its own
// time-out gets that plus 30 s; the long-running verbs (backups, dumps and imports,
// WordPress, archives, copies, recursive deletes, access-log reads) 6 hours; others 30 s.
std::chrono::seconds call_deadline(const Request& request);

// Whether a call may run longer than a short call's 30 s: a verb with its own time-out when
// that time-out is longer (a Git command of 5 s is a short call, whatever grace its deadline
// adds), and the long-running verbs. Every client keeps room for short calls beside these: long
// calls hold at most all connections but one of a pool. A long call that finds no place waits
// for one, within its deadline.
bool long_running(const Request& request);

// The longest reply line a client reads for a verb whose request does not bound its reply,
// line feed included. Past a call's limit the exchange fails (CallError::Kind::reply_too_long,
// its text ending in reply_too_long_text(limit)) and the connection is dropped, so a helper that never ends its line cannot fill the daemon's memory.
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
