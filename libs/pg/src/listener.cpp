/*
 * Keeps one pooled connection subscribed to a set of channels and reports what happens on it as
 * events. Callers loop on next(): it acquires a connection if there is none, subscribes if needed,
 * then waits for a notification, and returns after each of these that yields news or fails.
 * Failures are events too, and conn_, unlistened_ and pause_ carry the state to the following
 * call, which resumes from there.
 */
#include "pg/listener.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace pg {

namespace asio = boost::asio;

Listener::Listener(Pool pool, std::vector<std::string> channels, ListenerSettings settings)
    : pool_(std::move(pool)), channels_(std::move(channels)), settings_(settings) {}

std::optional<int> Listener::backend_pid() const {
  if (!conn_ || !conn_->valid()) return std::nullopt;
  return conn_->backend_pid();
}

asio::awaitable<Listener::Event> Listener::next() {
  for (;;) {
    if (pause_ > std::chrono::milliseconds::zero()) {
      asio::steady_timer timer(co_await asio::this_coro::executor);
      timer.expires_after(pause_);
      // Cleared before the wait, so one failure delays a single call, even if the wait is cut
      // short.
      pause_ = std::chrono::milliseconds::zero();
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    if (!conn_) {
      auto conn = co_await pool_.acquire();
      if (!conn) {
        pause_ = settings_.connect_retry;
        co_return Failed{Stage::connect, std::move(conn).error()};
      }
      conn_ = std::move(*conn);
      // The listening connection is the listener's own, whichever task reads it: it does not
      // count as a lease of that task (one per listener, so they stay few).
      conn_->detach_from_task();
      unlistened_ = true;
    }
    if (unlistened_) {
      for (const auto& channel : channels_) {
        auto r = co_await conn_->listen(channel);
        if (!r) {
          conn_.reset();  // a connection that listened is closed, not reused
          pause_ = settings_.subscribe_retry;
          co_return Failed{Stage::subscribe, std::move(r).error()};
        }
      }
      // Set only after every channel succeeded; a failure part way drops the connection, and the
      // next call subscribes to all of them again.
      unlistened_ = false;
      // False for the first subscription and true for later ones, including one made on the same
      // connection after unlisten().
      const bool reconnected = subscribed_once_;
      subscribed_once_ = true;
      co_return Subscribed{reconnected};
    }
    const auto wait = settings_.keepalive > std::chrono::milliseconds::zero() ? settings_.keepalive
                                                                               : std::chrono::milliseconds::max();
    auto n = co_await conn_->wait_notification(wait);
    if (n) co_return std::move(*n);
    Error error = std::move(n).error();
    if (error.kind() == Error::Kind::timeout) {
      // Quiet for a while: make sure the server is still there.
      auto alive = co_await conn_->execute("");
      if (alive) continue;
      error = std::move(alive).error();
    }
    // A cancelled wait on a connection that still works keeps it and its subscriptions, with no
    // pause; other failures start over with a new connection.
    if (error.kind() != Error::Kind::cancelled || conn_->is_broken()) {
      conn_.reset();
      pause_ = settings_.receive_retry;
    }
    co_return Failed{Stage::receive, std::move(error)};
  }
}

asio::awaitable<hv::Result<void, Error>> Listener::unlisten() {
  // With no connection, or with nothing subscribed on it, there is nothing to undo and the call
  // succeeds.
  if (!conn_ || unlistened_) co_return hv::Result<void, Error>{};
  auto r = co_await conn_->execute("UNLISTEN *");
  if (!r) {
    conn_.reset();
    co_return std::unexpected(std::move(r).error());
  }
  unlistened_ = true;
  co_return hv::Result<void, Error>{};
}

std::string_view to_string(Listener::Stage stage) {
  switch (stage) {
    case Listener::Stage::connect: return "connect";
    case Listener::Stage::subscribe: return "subscribe";
    case Listener::Stage::receive: return "receive";
  }
  return "unknown";
}

}  // namespace pg
