#pragma once
// A failed helper call: what became of its request, decided by the client where the failure
// happened, and the client's text for it. Callers decide what to do (try again, fail, undo)
// from the kind; the text is only shown and stored.
//
//   auto reply = co_await helper->call(std::move(request));
//   if (!reply && reply.error().nothing_sent()) ...        // the helper did nothing: a later call may go through
//   if (!reply && reply.error().code() == refusal::entry_exists) ...
//   log("...", reply.error().text());
#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

namespace helper_client {

class CallError {
 public:
  // The same kinds from every client, the local one and those of enrolled hosts.
  enum class Kind : std::uint8_t {
    // No connection to the helper could be had (no socket, a connection refused, a TLS
    // handshake or a certificate refused, a peer that is not the helper): nothing was sent.
    unreached,
    // The request could not be written as a request line: nothing was sent, and sending it
    // again cannot go otherwise.
    unsendable,
    // Every place on the helper's host stayed taken until the call's wait ended: nothing was
    // sent.
    place_timeout,
    // The helper answered with an error object (code(), message()): it did not do the work.
    refused,
    // The request went out and no whole reply came back (the connection broke, or what came
    // was no reply to it): the helper may have done the work.
    reply_lost,
    // The request went out and its reply did not come within the call's deadline: the helper
    // may have done the work, or may still be doing it.
    reply_timeout,
    // The reply was longer than the call reads: the helper did the work.
    reply_too_long,
    // The call's ReplySink stopped reading the reply (it would not hold it): the helper did
    // the work.
    reply_declined,
    // The caller withdrew the call once it had its place, before its request was written
    // (CallFor::before_send): nothing was sent.
    withdrawn,
  };

  // The helper's refusal: its code and message, and the client's text for them.
  static CallError refusal(std::int32_t code, std::string message, std::string text) {
    CallError e(Kind::refused, std::move(text));
    e.code_ = code;
    e.message_ = std::move(message);
    return e;
  }
  // Any other kind, with the client's text.
  static CallError of(Kind kind, std::string text) { return CallError(kind, std::move(text)); }

  Kind kind() const { return kind_; }
  // The client's display text ("connect: ...", "rpc: ...", "pool get: ...", "io: ...").
  const std::string& text() const { return text_; }

  // The request never reached the helper (unreached, unsendable, place_timeout, withdrawn).
  bool nothing_sent() const {
    return kind_ == Kind::unreached || kind_ == Kind::unsendable || kind_ == Kind::place_timeout ||
           kind_ == Kind::withdrawn;
  }
  // The helper could not be asked now (no connection, no place): the same call a little later
  // may well go through.
  bool helper_unavailable() const { return kind_ == Kind::unreached || kind_ == Kind::place_timeout; }
  // The helper answered with an error object.
  bool refused() const { return kind_ == Kind::refused; }
  // The request reached the helper and no usable answer came back: the helper may have done the
  // work (reply_lost, reply_timeout, reply_too_long, reply_declined).
  bool may_have_run() const { return !nothing_sent() && !refused(); }
  // The reply went missing on the way (reply_lost, reply_timeout): the same request again may
  // get one, where repeating it is safe.
  bool reply_missing() const { return kind_ == Kind::reply_lost || kind_ == Kind::reply_timeout; }

  // The helper's error code and message (refused only).
  std::optional<std::int32_t> code() const { return refused() ? std::optional(code_) : std::nullopt; }
  std::string_view message() const { return message_; }

  friend bool operator==(const CallError&, const CallError&) = default;

 private:
  CallError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
  std::int32_t code_ = 0;
  std::string message_;
};

// The kind's name as written above ("reply_lost").
std::string_view kind_name(CallError::Kind kind);

inline std::ostream& operator<<(std::ostream& os, const CallError& e) {
  return os << kind_name(e.kind()) << ": " << e.text();
}
inline std::ostream& operator<<(std::ostream& os, CallError::Kind k) { return os << kind_name(k); }

}  // namespace helper_client

// A call error formats as its text.
template <>
struct fmt::formatter<helper_client::CallError> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const helper_client::CallError& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.text(), ctx);
  }
};
