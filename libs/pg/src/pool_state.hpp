#pragma once
// The shared state behind pg::Pool handles and lent Conns. Internal to libs/pg.
#include "pg/pool.hpp"
#include "src/session.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <deque>
#include <mutex>
#include <optional>
#include <unordered_map>

namespace pg::detail {

// Saturating now() + d.
Deadline deadline_after(std::chrono::milliseconds d);

// Whether `ex` runs one completion at a time: a strand (of an io_context or of any executor),
// or an executor of a context that one thread runs alone (hv::runs_alone).
bool serialised(const asio::any_io_executor& ex);

// Whether a coroutine on `ex` runs one completion at a time on the io_context `context`.
// Such a coroutine drives a lent session itself.
bool serialised_on(const asio::any_io_executor& ex, const asio::execution_context* context);

// Awaits `op` with the coroutine's throw-on-cancel turned off, then restores it: `op` ends in its
// own error when cancelled, never in an exception halfway (which would leave a waiter in the
// line, or an exchange with a session unfinished).
template <class T>
asio::awaitable<T> without_throw_on_cancel(asio::awaitable<T> op) {
  const bool throws = co_await asio::this_coro::throw_if_cancelled();
  if (throws) co_await asio::this_coro::throw_if_cancelled(false);
  T r = co_await std::move(op);
  if (throws) co_await asio::this_coro::throw_if_cancelled(true);
  co_return r;
}

class PoolState : public std::enable_shared_from_this<PoolState> {
 public:
  PoolState(asio::any_io_executor executor, std::shared_ptr<const ConnectParams> params, PoolSettings settings);
  ~PoolState();

  // Runs in the acquiring coroutine (serialised), which must not throw on cancellation.
  static asio::awaitable<hv::Result<Conn, Error>> acquire(std::shared_ptr<PoolState> self);
  // acquire() spawned on a strand of its own, from any executor.
  static asio::awaitable<hv::Result<Conn, Error>> acquire_fresh(std::shared_ptr<PoolState> self);
  // An idle connection that needs no check, at once, when nobody waits; nullopt otherwise.
  // One last used on `context` is preferred (it needs no move to the borrower's thread).
  static std::optional<Conn> try_lend(const std::shared_ptr<PoolState>& self, const asio::execution_context* context);
  // Moves the session of a freshly lent `conn` to the io_context of `ex`, when `ex` is
  // serialised on another io_context: the borrower then drives it on its own thread.
  static void settle(Conn& conn, const asio::any_io_executor& ex);
  // A lent session comes back (from ~Conn, any thread).
  void release(std::shared_ptr<Session> session, bool discard);
  void start_reaper();
  Pool::Stats stats();

  // The lease guard (PoolSettings::guard_nested_acquire), in builds that have it: whether it
  // is on; the check before an acquisition by `task` (prints and aborts when the task holds
  // a connection of this pool already); the count of the task's leases.
  bool guarded() const;
  void check_no_lease(const void* task);
  void begin_lease(const void* task);
  void end_lease(const void* task);

  // The pool's companion (Pool::companion), made on first use.
  std::shared_ptr<PoolState> companion();

  const asio::any_io_executor executor;
  const std::shared_ptr<const ConnectParams> params;
  const PoolSettings settings;

 private:
  struct Waiter {
    explicit Waiter(asio::any_io_executor strand)
        : timer(strand), context(&asio::query(strand, asio::execution::context)) {}
    asio::steady_timer timer;          // on the waiter's strand; cancelled to wake it
    const asio::execution_context* context;  // the io_context the waiter runs on
    std::shared_ptr<Session> session;  // what it was given; guarded by mutex_
    bool granted = false;              // guarded by mutex_
  };
  using Wakeups = std::vector<std::shared_ptr<Waiter>>;

  // A session for the calling coroutine: an idle one, else the first one handed back or opened
  // while it waits in line (at the front when `again`: it lost the session it was given).
  asio::awaitable<hv::Result<std::shared_ptr<Session>, Error>> obtain(Deadline deadline, bool again);
  void hand_back(std::shared_ptr<Session> session);
  // Gives up one counted connection: another is opened for the waiters, if any.
  void drop(std::shared_ptr<Session> session);
  // Counts a connection to be opened when the waiters outnumber the connections being opened,
  // fewer than two are being opened and there is room; true when the caller must start it
  // (start_connect).
  bool reserve_connect_locked();
  // Opens a connection for whoever waits first when it is ready (retrying while someone waits).
  // The waiter that caused it takes whichever comes first, this one or one handed back, so a
  // burst is served by the open connections while new ones are being made.
  void start_connect();
  static asio::awaitable<void> connect_for_waiters(std::shared_ptr<PoolState> self, asio::any_io_executor strand);
  static void wake(const Wakeups& waiters);
  bool too_old(const Session& s, Deadline now) const;
  bool expired(const Session& s, Deadline now) const;
  bool needs_check(const Session& s, Deadline now) const;
  void reap();
  void arm_reaper();

  std::mutex mutex_;
  std::deque<std::shared_ptr<Session>> idle_;  // back = most recently returned
  std::deque<std::shared_ptr<Waiter>> waiters_;
  std::size_t first_passed_over_ = 0;  // times the first in line was passed over, see hand_back
  std::size_t open_ = 0;        // lent, idle and being opened
  std::size_t connecting_ = 0;  // being opened
  std::optional<Error> last_error_;  // of the last failed attempt since one succeeded
  asio::steady_timer reaper_;
  std::mutex leases_mutex_;
  std::unordered_map<const void*, std::size_t> leases_;  // guarded by leases_mutex_
  std::mutex companion_mutex_;
  std::shared_ptr<PoolState> companion_;  // guarded by companion_mutex_
};

// A share of a pool (Pool::share): at most `limit` places, handed out first come, first
// served; a lease keeps its place (Conn::share_place_) until its connection went back.
class PoolShare : public std::enable_shared_from_this<PoolShare> {
 public:
  explicit PoolShare(std::size_t limit) : limit_(limit) {}
  // A place, or null once `deadline` passed (or the wait was cancelled).
  asio::awaitable<std::shared_ptr<void>> enter(Deadline deadline);
  std::size_t limit() const { return limit_; }

 private:
  struct Waiter;
  struct Place;
  void leave();

  std::mutex mutex_;
  const std::size_t limit_;
  std::size_t held_ = 0;                          // guarded by mutex_
  std::deque<std::shared_ptr<Waiter>> waiting_;  // guarded by mutex_
};

}  // namespace pg::detail
