#pragma once
// A long-lived LISTEN connection taken from the pool, with reconnects.
//
//   pg::Listener listener(pool, {"jobs_inserted"});
//   for (;;) {
//     auto event = co_await listener.next();
//     if (auto* n = std::get_if<pg::Notification>(&event)) ...            // a NOTIFY
//     else if (auto* s = std::get_if<pg::Listener::Subscribed>(&event)) ... // (re)subscribed
//     else if (auto* f = std::get_if<pg::Listener::Failed>(&event)) ...     // log f->error
//   }
//
// next() never fails: a failure is reported as a Failed event, and the following next()
// waits the stage's back-off, takes a fresh connection and LISTENs again. Subscribed
// tells the consumer when it listens; `reconnected` is true after a failure, when
// notifications sent in the gap are lost. The listening connection stays out of the pool
// (one connection fewer for others) and is closed, not reused, when it is released.
// While idle, the connection is checked with a round trip every `keepalive`, so a silently
// dead peer is noticed. One consumer at a time; the Listener must outlive next()'s awaitable.
//
// unlisten() stops listening on the connection, which the listener keeps: the server runs a
// transaction for each delivery of notifications to a listening session, so a consumer that
// would not act on them for a while stops them. The next next() listens again first and
// reports Subscribed with `reconnected` set, as notifications sent in between are lost.
#include "pg/conn.hpp"
#include "pg/error.hpp"
#include "pg/notification.hpp"
#include "pg/pool.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace pg {

struct ListenerSettings {
  std::chrono::milliseconds connect_retry{5'000};    // pause after a failed acquire
  std::chrono::milliseconds subscribe_retry{1'000};  // pause after a failed LISTEN
  std::chrono::milliseconds receive_retry{0};        // pause after the connection failed
  std::chrono::milliseconds keepalive{60'000};       // idle round-trip check
};

class Listener {
 public:
  using Settings = ListenerSettings;
  enum class Stage { connect, subscribe, receive };
  struct Subscribed {
    bool reconnected = false;
  };
  struct Failed {
    Stage stage = Stage::connect;
    Error error;
  };
  using Event = std::variant<Notification, Subscribed, Failed>;

  Listener(Pool pool, std::vector<std::string> channels, ListenerSettings settings = {});
  Listener(Listener&&) noexcept = default;
  Listener& operator=(Listener&&) noexcept = default;

  boost::asio::awaitable<Event> next();

  // UNLISTEN on the listening connection, when there is one (else nothing to do). A failure
  // closes the connection: next() then takes a fresh one. Not while next() runs.
  boost::asio::awaitable<hv::Result<void, Error>> unlisten();
  // Whether the connection listens now (subscribed, and not stopped by unlisten()).
  bool listening() const { return conn_.has_value() && !unlistened_; }

  // The backend of the current listening connection (nullopt while not connected).
  std::optional<int> backend_pid() const;

 private:
  Pool pool_;
  std::vector<std::string> channels_;
  ListenerSettings settings_;
  std::optional<Conn> conn_;
  std::chrono::milliseconds pause_{0};
  bool subscribed_once_ = false;
  bool unlistened_ = false;  // the connection is held, but stopped listening
};

std::string_view to_string(Listener::Stage stage);

}  // namespace pg
