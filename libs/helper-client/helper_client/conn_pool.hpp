#pragma once
// A small pool of helper connections: at most `max_size` open at once, handed out one caller
// at a time, idle ones reused first-in first-out. Long check-outs (calls that may take hours)
// hold at most `long_max` of them at once, so that short calls always find room.
//
// A check-out that finds no room waits in line until its deadline. When room comes back (a
// connection returned, closed or reaped), it goes to a waiter at once, as its grant: the
// earliest waiter that may take it, except that among long check-outs the place goes to the
// one whose owner (the account it works for) holds the fewest long places, the earliest of
// those. So one owner's long calls never keep every long place while another owner's wait:
// each place freed goes to the owner with the fewest. And one owner (an account) holds at most
// `owner_max` connections at once, whatever its calls are, so that another owner's call always
// finds one: calls parked by one account (waiting on its own work on the host) never keep the
// others out.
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
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace helper_client {

struct PoolSettings {
  std::size_t max_size = 4;
  // How many connections long check-outs may hold at once (all of them by default).
  std::size_t long_max = SIZE_MAX;
  // How many connections the check-outs of one owner may hold at once (the empty owner, the
  // panel's own work, is not bounded); all of them by default. See owner_share.
  std::size_t owner_max = SIZE_MAX;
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
// The most of a pool of `max_size` connections that one owner may hold: three of four, and
// always one fewer than all (one, for a pool of one or two).
inline std::size_t owner_share(std::size_t max_size) {
  return std::max<std::size_t>(1, max_size - std::max<std::size_t>(1, max_size / 4));
}

struct ConnectError {
  ConnectError(std::string t, bool f = false) : text(std::move(t)), final(f) {}  // NOLINT: a text converts
  std::string text;
  bool final = false;
};

// Why a check-out failed: its deadline passed, or (without retries, or final) the connect error;
// and whether a connection failed to open or its test during the check-out (the helper could not
// be reached), or it only waited for a place that did not come.
struct CheckoutError {
  bool timed_out = false;
  bool connect_failed = false;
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

  // What a check-out is for: a long one (and for whom), and what it tells when it must wait.
  struct Checkout {
    bool long_checkout = false;
    // The owner whose share of the long places the check-out counts against ("" is an owner
    // too: work for nobody in particular).
    std::string owner;
    // Called once, when a long check-out begins to wait for a place.
    std::function<void()> on_wait;
    // How long opening and testing a connection may take once a place is had (the check-out's
    // deadline then comes no later); none: until the deadline. A long check-out may wait
    // long for a place, but a helper that cannot be reached is told at once.
    std::optional<Clock::duration> open_within;
  };

 private:
  struct Entry {
    ConnPtr conn;
    Clock::time_point created;
    Clock::time_point returned;
  };
  using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  struct Waiter {
    Waiter(const boost::asio::any_io_executor& ex, bool l, std::string o)
        : ch(ex, 1), long_checkout(l), owner(std::move(o)) {}
    Channel ch;
    const bool long_checkout;
    const std::string owner;
    // Under the pool's mutex: the place the waiter was given, accounted as its own (an idle
    // connection, or none: room to open one).
    bool granted = false;
    std::unique_ptr<Entry> entry;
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
        owner_ = std::move(o.owner_);
      }
      return *this;
    }
    ~Lease() { drop(); }

    Conn& conn() { return *entry_->conn; }
    // The exchange finished cleanly: the connection may serve the next caller.
    void release() {
      if (entry_) pool_->put_back(std::move(entry_), long_, owner_);
      pool_.reset();
    }

   private:
    friend class ConnPool;
    Lease(std::shared_ptr<ConnPool> pool, std::unique_ptr<Entry> e, bool long_checkout, std::string owner)
        : pool_(std::move(pool)), entry_(std::move(e)), long_(long_checkout), owner_(std::move(owner)) {}
    void drop() {
      if (entry_) pool_->discard(std::move(entry_), long_, owner_);
      pool_.reset();
    }
    std::shared_ptr<ConnPool> pool_;
    std::unique_ptr<Entry> entry_;
    bool long_ = false;
    std::string owner_;
  };

  static std::shared_ptr<ConnPool> create(PoolSettings settings, ConnectFn connect, TestFn test = {}) {
    return std::shared_ptr<ConnPool>(new ConnPool(std::move(settings), std::move(connect), std::move(test)));
  }

  ~ConnPool() = default;

  // Waits for a connection until `deadline`. A long check-out also waits while long ones hold
  // `long_max` connections.
  boost::asio::awaitable<hv::Result<Lease, CheckoutError>> checkout(Clock::time_point deadline,
                                                                    bool long_checkout = false) {
    Checkout what;
    what.long_checkout = long_checkout;
    co_return co_await checkout(deadline, std::move(what));
  }

  boost::asio::awaitable<hv::Result<Lease, CheckoutError>> checkout(Clock::time_point deadline, Checkout what) {
    co_await boost::asio::this_coro::throw_if_cancelled(false);
    auto ex = co_await boost::asio::this_coro::executor;
    start_reaper(ex);
    auto self = this->shared_from_this();
    const bool long_checkout = what.long_checkout;
    const std::string& owner = what.owner;
    bool told = false;
    bool connect_failed = false;  // a connection failed to open, or its test, meanwhile
    const auto timed_out = [&] { return std::unexpected(CheckoutError{true, connect_failed, {}}); };
    std::optional<Clock::time_point> open_by;
    for (;;) {
      if (Clock::now() >= deadline) co_return timed_out();
      // What this round got: an idle connection, or room to open one (accounted as ours).
      std::unique_ptr<Entry> idle;
      bool may_open = false;
      std::shared_ptr<Waiter> waiter;
      {
        std::lock_guard lock(mu_);
        if (has_room_locked(long_checkout, owner)) {
          take_locked(long_checkout, owner, idle, may_open);
        } else {
          waiter = std::make_shared<Waiter>(ex, long_checkout, owner);
          waiters_.push_back(waiter);
        }
      }
      if (waiter) {
        if (long_checkout && what.on_wait && !std::exchange(told, true)) what.on_wait();
        auto r = co_await detail::with_deadline(
            waiter->ch.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable)), deadline);
        bool granted = false;
        Waiters to_wake;
        {
          std::lock_guard lock(mu_);
          if (waiter->granted) {
            granted = true;
          } else {
            // Timed out (or cancelled) before a place came: leave the line.
            std::erase(waiters_, waiter);
          }
          if (granted && (!r || std::get<0>(*r))) {
            // The place came as the wait ended: it goes to the next in line.
            give_back_locked(std::move(waiter->entry), long_checkout, owner);
            to_wake = grant_locked();
            granted = false;
          }
        }
        wake(to_wake);
        if (!granted) co_return timed_out();
        idle = std::move(waiter->entry);
        may_open = !idle;
      }
      if (what.open_within && !open_by) {
        open_by = Clock::now() + *what.open_within;
        deadline = std::min(deadline, *open_by);
      }
      if (idle) {
        if (expired(*idle, Clock::now())) {
          discard(std::move(idle), long_checkout, owner);
          continue;
        }
        if (co_await tested(*idle, deadline)) co_return Lease(self, std::move(idle), long_checkout, owner);
        discard(std::move(idle), long_checkout, owner);
        connect_failed = true;
        continue;
      }
      if (may_open) {
        auto conn = co_await detail::with_deadline(connect_(deadline), deadline);
        if (!conn || !*conn) {
          discard(nullptr, long_checkout, owner);
          connect_failed = true;
          if (!conn || Clock::now() >= deadline) co_return timed_out();
          if (!settings_.retry_connect || conn->error().final)
            co_return std::unexpected(CheckoutError{false, true, std::move(conn->error().text)});
          boost::asio::steady_timer pause(ex, std::min(deadline, Clock::now() + settings_.retry_backoff));
          co_await pause.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
          continue;
        }
        const auto now = Clock::now();
        auto entry = std::make_unique<Entry>(Entry{std::move(**conn), now, now});
        if (co_await tested(*entry, deadline)) co_return Lease(self, std::move(entry), long_checkout, owner);
        discard(std::move(entry), long_checkout, owner);
        connect_failed = true;
        continue;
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
  // Connections held by `owner` now (tests and diagnostics).
  std::size_t held_by(const std::string& owner) const {
    std::lock_guard lock(mu_);
    auto it = by_owner_.find(owner);
    return it == by_owner_.end() ? 0 : it->second;
  }
  // Long places held by `owner` now (tests and diagnostics).
  std::size_t long_held(const std::string& owner) const {
    std::lock_guard lock(mu_);
    auto it = long_by_owner_.find(owner);
    return it == long_by_owner_.end() ? 0 : it->second;
  }
  // Check-outs waiting in line.
  std::size_t waiting_count() const {
    std::lock_guard lock(mu_);
    return waiters_.size();
  }

  // Closes every idle connection now (those checked out are closed or kept by their callers).
  void drop_idle() {
    std::deque<std::unique_ptr<Entry>> closing;
    Waiters to_wake;
    {
      std::lock_guard lock(mu_);
      closing.swap(idle_);
      open_ -= closing.size();
      if (!closing.empty()) to_wake = grant_locked();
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
      if (!closing.empty()) to_wake = grant_locked();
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

  // Under the mutex: whether a check-out of the kind may have a place now.
  bool has_room_locked(bool long_checkout, const std::string& owner) const {
    const bool room = !idle_.empty() || open_ < settings_.max_size;
    return room && (!long_checkout || long_out_ < settings_.long_max) && owner_room_locked(owner);
  }
  bool owner_room_locked(const std::string& owner) const {
    if (owner.empty()) return true;
    auto it = by_owner_.find(owner);
    return it == by_owner_.end() || it->second < settings_.owner_max;
  }

  // Under the mutex: takes the place that has_room_locked found (the oldest idle connection, or
  // room to open one) and accounts it to the check-out.
  void take_locked(bool long_checkout, const std::string& owner, std::unique_ptr<Entry>& idle, bool& may_open) {
    if (!idle_.empty()) {
      idle = std::move(idle_.front());
      idle_.pop_front();
    } else {
      ++open_;
      may_open = true;
    }
    if (!owner.empty()) ++by_owner_[owner];
    if (long_checkout) {
      ++long_out_;
      ++long_by_owner_[owner];
    }
  }

  // Under the mutex: a place leaves a long check-out (or a check-out) of `owner`.
  void unaccount_locked(bool long_checkout, const std::string& owner) {
    if (!owner.empty()) {
      if (auto it = by_owner_.find(owner); it != by_owner_.end() && --it->second == 0) by_owner_.erase(it);
    }
    if (!long_checkout) return;
    --long_out_;
    if (auto it = long_by_owner_.find(owner); it != long_by_owner_.end() && --it->second == 0)
      long_by_owner_.erase(it);
  }

  // Under the mutex: a place granted to a waiter that no longer wants it comes back.
  void give_back_locked(std::unique_ptr<Entry> e, bool long_checkout, const std::string& owner) {
    if (e) {
      idle_.push_front(std::move(e));
    } else {
      --open_;
    }
    unaccount_locked(long_checkout, owner);
  }

  // Under the mutex: hands the places there are to the waiters that may take them, and takes
  // those out of the line (to be woken once the mutex is let go). Each place goes to the
  // earliest waiter that may take it; when that is a long check-out, to the long waiter whose
  // owner holds the fewest long places instead (the earliest among those).
  Waiters grant_locked() {
    Waiters out;
    for (;;) {
      const bool room = !idle_.empty() || open_ < settings_.max_size;
      if (!room) break;
      const bool long_room = long_out_ < settings_.long_max;
      const auto may_take = [&](const auto& w) {
        return (!w->long_checkout || long_room) && owner_room_locked(w->owner);
      };
      auto pick = std::find_if(waiters_.begin(), waiters_.end(), may_take);
      if (pick == waiters_.end()) break;
      if ((*pick)->long_checkout) {
        std::size_t fewest = held_locked((*pick)->owner);
        for (auto it = std::next(pick); it != waiters_.end() && fewest > 0; ++it) {
          if (!(*it)->long_checkout || !may_take(*it)) continue;
          if (const auto held = held_locked((*it)->owner); held < fewest) {
            fewest = held;
            pick = it;
          }
        }
      }
      auto waiter = std::move(*pick);
      waiters_.erase(pick);
      bool may_open = false;
      take_locked(waiter->long_checkout, waiter->owner, waiter->entry, may_open);
      waiter->granted = true;
      out.push_back(std::move(waiter));
    }
    return out;
  }

  std::size_t held_locked(const std::string& owner) const {
    auto it = long_by_owner_.find(owner);
    return it == long_by_owner_.end() ? 0 : it->second;
  }

  void put_back(std::unique_ptr<Entry> e, bool long_checkout, const std::string& owner) {
    const auto now = Clock::now();
    if (expired(*e, now)) {
      discard(std::move(e), long_checkout, owner);
      return;
    }
    e->returned = now;
    Waiters w;
    {
      std::lock_guard lock(mu_);
      idle_.push_back(std::move(e));
      unaccount_locked(long_checkout, owner);
      w = grant_locked();
    }
    wake(w);
  }

  // Closes a connection (or gives up room that never got one).
  void discard(std::unique_ptr<Entry> e, bool long_checkout, const std::string& owner) {
    e.reset();
    Waiters w;
    {
      std::lock_guard lock(mu_);
      --open_;
      unaccount_locked(long_checkout, owner);
      w = grant_locked();
    }
    wake(w);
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
  std::size_t open_ = 0;      // connections open, being opened, or room granted to open one
  std::size_t long_out_ = 0;  // places held by long check-outs (opening, testing, leased)
  std::map<std::string, std::size_t> long_by_owner_;  // the same, by owner
  std::map<std::string, std::size_t> by_owner_;       // places held by each owner (not the empty one)
  std::atomic<bool> reaper_started_{false};
};

}  // namespace helper_client
