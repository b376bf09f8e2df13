#pragma once
// A small pool of helper connections: at most `max_size` open at once, handed out one caller
// at a time, idle ones reused first-in first-out. Long check-outs (calls that may take hours)
// hold at most `long_max` of them at once, so that short calls always find room.
//
// A connection goes back to the pool only when its caller says the exchange finished
// (Lease::release). A lease dropped without that (error, time-out, cancellation) closes its
// connection: a reply still in flight must never reach the next caller.
#include "common/result.hpp"
#include "helper_client/detail/deadline.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace helper_client {

struct PoolSettings {
  std::size_t max_size = 4;
  // How many connections long check-outs may hold at once (all of them by default).
  std::size_t long_max = SIZE_MAX;
  // Test every connection (a fresh one too) before handing it out.
  bool test_on_checkout = false;
  // Retry a failed connect until the check-out deadline passes (otherwise report it).
  bool retry_connect = false;
  std::chrono::milliseconds retry_backoff{200};
  std::optional<std::chrono::steady_clock::duration> max_lifetime;
  std::optional<std::chrono::steady_clock::duration> idle_timeout;
  // How often idle and aged connections are closed; none: never.
  std::optional<std::chrono::steady_clock::duration> reaper_period;
};

// A failed attempt to open a connection: its text, and whether it is final. A final failure
// (a peer that proved to be the wrong one) ends the check-out at once with its text, even in a
// pool that retries: trying again would only meet the same peer until the deadline.
struct ConnectError {
  ConnectError(std::string t, bool f = false) : text(std::move(t)), final(f) {}  // NOLINT: a text converts
  std::string text;
  bool final = false;
};

// Why a check-out failed: its deadline passed, or (without retries, or final) the connect error.
struct CheckoutError {
  bool timed_out = false;
  std::string connect_error;
};

template <class Conn>
class ConnPool : public std::enable_shared_from_this<ConnPool<Conn>> {
 public:
  using Clock = std::chrono::steady_clock;
  using ConnPtr = std::unique_ptr<Conn>;
  // Opens a connection; should give up by the deadline.
  using ConnectFn =
      std::function<boost::asio::awaitable<hv::Result<ConnPtr, ConnectError>>(Clock::time_point)>;
  // Tests an idle or fresh connection before it is handed out.
  using TestFn = std::function<boost::asio::awaitable<hv::Result<void, std::string>>(
      Conn&, Clock::time_point)>;

 private:
  struct Entry {
    ConnPtr conn;
    Clock::time_point created;
    Clock::time_point returned;
  };
  using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  struct Waiter {
    Waiter(const boost::asio::any_io_executor& ex, bool l) : ch(ex, 1), long_checkout(l) {}
    Channel ch;
    const bool long_checkout;
    bool woken = false;  // under the pool's mutex
  };
  using Waiters = std::vector<std::shared_ptr<Waiter>>;

 public:
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&&) noexcept = default;
    Lease& operator=(Lease&& o) noexcept {
      if (this != &o) {
        drop();
        pool_ = std::move(o.pool_);
        entry_ = std::move(o.entry_);
        long_ = o.long_;
      }
      return *this;
    }
    ~Lease() { drop(); }

    Conn& conn() { return *entry_->conn; }
    // The exchange finished cleanly: the connection may serve the next caller.
    void release() {
      if (entry_) pool_->put_back(std::move(entry_), long_);
      pool_.reset();
    }

   private:
    friend class ConnPool;
    Lease(std::shared_ptr<ConnPool> pool, std::unique_ptr<Entry> e, bool long_checkout)
        : pool_(std::move(pool)), entry_(std::move(e)), long_(long_checkout) {}
    void drop() {
      if (entry_) pool_->discard(std::move(entry_), long_);
      pool_.reset();
    }
    std::shared_ptr<ConnPool> pool_;
    std::unique_ptr<Entry> entry_;
    bool long_ = false;
  };

  static std::shared_ptr<ConnPool> create(PoolSettings settings, ConnectFn connect, TestFn test = {}) {
    return std::shared_ptr<ConnPool>(new ConnPool(std::move(settings), std::move(connect), std::move(test)));
  }

  ~ConnPool() = default;

  // Waits for a connection until `deadline`. A long check-out also waits while long ones hold
  // `long_max` connections.
  boost::asio::awaitable<hv::Result<Lease, CheckoutError>> checkout(Clock::time_point deadline,
                                                                    bool long_checkout = false) {
    co_await boost::asio::this_coro::throw_if_cancelled(false);
    auto ex = co_await boost::asio::this_coro::executor;
    start_reaper(ex);
    auto self = this->shared_from_this();
    for (;;) {
      if (Clock::now() >= deadline) co_return std::unexpected(CheckoutError{true, {}});
      std::unique_ptr<Entry> idle;
      bool may_open = false;
      std::shared_ptr<Waiter> waiter;
      {
        std::lock_guard lock(mu_);
        const bool long_full = long_checkout && long_out_ >= settings_.long_max;
        if (!long_full && !idle_.empty()) {
          idle = std::move(idle_.front());
          idle_.pop_front();
          if (long_checkout) ++long_out_;
        } else if (!long_full && open_ < settings_.max_size) {
          ++open_;
          may_open = true;
          if (long_checkout) ++long_out_;
        } else {
          waiter = std::make_shared<Waiter>(ex, long_checkout);
          waiters_.push_back(waiter);
        }
      }
      if (idle) {
        if (expired(*idle, Clock::now()) ) {
          discard(std::move(idle), long_checkout);
          continue;
        }
        if (co_await tested(*idle, deadline)) co_return Lease(self, std::move(idle), long_checkout);
        discard(std::move(idle), long_checkout);
        continue;
      }
      if (may_open) {
        auto conn = co_await detail::with_deadline(connect_(deadline), deadline);
        if (!conn || !*conn) {
          discard(nullptr, long_checkout);
          if (!conn) co_return std::unexpected(CheckoutError{true, {}});
          if (!settings_.retry_connect || conn->error().final)
            co_return std::unexpected(CheckoutError{false, std::move(conn->error().text)});
          boost::asio::steady_timer pause(ex, std::min(deadline, Clock::now() + settings_.retry_backoff));
          co_await pause.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
          continue;
        }
        const auto now = Clock::now();
        auto entry = std::make_unique<Entry>(Entry{std::move(**conn), now, now});
        if (co_await tested(*entry, deadline)) co_return Lease(self, std::move(entry), long_checkout);
        discard(std::move(entry), long_checkout);
        continue;
      }
      // Wait for a connection to come back (or a slot to free up).
      auto r = co_await detail::with_deadline(waiter->ch.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable)),
                                              deadline);
      if (!r || std::get<0>(*r)) {
        // Timed out (or cancelled): leave the queue; a wake-up that raced with us goes on.
        Waiters pass_on;
        {
          std::lock_guard lock(mu_);
          auto it = std::find(waiters_.begin(), waiters_.end(), waiter);
          if (it != waiters_.end()) waiters_.erase(it);
          else if (waiter->woken) pass_on = wakeable_locked();
        }
        wake(pass_on);
        co_return std::unexpected(CheckoutError{true, {}});
      }
    }
  }

  // Connections open or being opened, and idle ones (for tests and diagnostics).
  std::size_t open_count() const {
    std::lock_guard lock(mu_);
    return open_;
  }
  std::size_t idle_count() const {
    std::lock_guard lock(mu_);
    return idle_.size();
  }

  // Closes every idle connection now (those checked out are closed or kept by their callers).
  void drop_idle() {
    std::deque<std::unique_ptr<Entry>> closing;
    Waiters to_wake;
    {
      std::lock_guard lock(mu_);
      closing.swap(idle_);
      open_ -= closing.size();
      if (!closing.empty()) to_wake = wakeable_locked();
    }
    wake(to_wake);
  }

  // Closes idle connections past their idle time-out or lifetime (the reaper calls this).
  void reap() {
    const auto now = Clock::now();
    std::vector<std::unique_ptr<Entry>> closing;
    Waiters to_wake;
    {
      std::lock_guard lock(mu_);
      for (auto it = idle_.begin(); it != idle_.end();) {
        const bool idle_too_long = settings_.idle_timeout && now - (*it)->returned > *settings_.idle_timeout;
        if (idle_too_long || expired(**it, now)) {
          closing.push_back(std::move(*it));
          it = idle_.erase(it);
          --open_;
        } else {
          ++it;
        }
      }
      if (!closing.empty()) to_wake = wakeable_locked();
    }
    wake(to_wake);
  }

 private:
  ConnPool(PoolSettings settings, ConnectFn connect, TestFn test)
      : settings_(std::move(settings)), connect_(std::move(connect)), test_(std::move(test)) {}

  bool expired(const Entry& e, Clock::time_point now) const {
    return settings_.max_lifetime && now - e.created >= *settings_.max_lifetime;
  }

  boost::asio::awaitable<bool> tested(Entry& e, Clock::time_point deadline) {
    if (!settings_.test_on_checkout || !test_) co_return true;
    auto r = co_await detail::with_deadline(test_(*e.conn, deadline), deadline);
    co_return r && *r;
  }

  void put_back(std::unique_ptr<Entry> e, bool long_checkout) {
    const auto now = Clock::now();
    if (expired(*e, now)) {
      discard(std::move(e), long_checkout);
      return;
    }
    e->returned = now;
    Waiters w;
    {
      std::lock_guard lock(mu_);
      idle_.push_back(std::move(e));
      if (long_checkout) --long_out_;
      w = wakeable_locked();
    }
    wake(w);
  }

  // Closes a connection (or gives up a slot that never got one).
  void discard(std::unique_ptr<Entry> e, bool long_checkout) {
    e.reset();
    Waiters w;
    {
      std::lock_guard lock(mu_);
      --open_;
      if (long_checkout) --long_out_;
      w = wakeable_locked();
    }
    wake(w);
  }

  // Takes out of the queue, in order, the waiters that may find a connection now: as many as
  // there are idle connections and free slots, passing over long ones while long check-outs
  // hold their share.
  Waiters wakeable_locked() {
    Waiters out;
    std::size_t room = idle_.size() + (settings_.max_size - open_);
    std::size_t long_room = settings_.long_max > long_out_ ? settings_.long_max - long_out_ : 0;
    for (auto it = waiters_.begin(); it != waiters_.end() && room > 0;) {
      if ((*it)->long_checkout) {
        if (long_room == 0) {
          ++it;
          continue;
        }
        --long_room;
      }
      --room;
      (*it)->woken = true;
      out.push_back(std::move(*it));
      it = waiters_.erase(it);
    }
    return out;
  }

  // Outside the lock: a woken coroutine may resume on this thread.
  static void wake(const Waiters& ws) {
    for (const auto& w : ws) w->ch.try_send(boost::system::error_code{});
  }

  void start_reaper(const boost::asio::any_io_executor& ex) {
    if (!settings_.reaper_period || reaper_started_.exchange(true)) return;
    boost::asio::co_spawn(ex, reaper_loop(this->weak_from_this(), *settings_.reaper_period),
                          boost::asio::detached);
  }

  static boost::asio::awaitable<void> reaper_loop(std::weak_ptr<ConnPool> weak,
                                                   Clock::duration period) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    for (;;) {
      timer.expires_after(period);
      auto [ec] = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec) co_return;
      auto self = weak.lock();
      if (!self) co_return;
      self->reap();
    }
  }

  const PoolSettings settings_;
  const ConnectFn connect_;
  const TestFn test_;
  mutable std::mutex mu_;
  std::deque<std::unique_ptr<Entry>> idle_;
  std::deque<std::shared_ptr<Waiter>> waiters_;
  std::size_t open_ = 0;
  std::size_t long_out_ = 0;  // connections held by long check-outs (opening, testing, leased)
  std::atomic<bool> reaper_started_{false};
};

}  // namespace helper_client
