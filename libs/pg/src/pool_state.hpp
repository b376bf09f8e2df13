#pragma once
// The shared state behind pg::Pool handles and lent Conns. Internal to libs/pg.
#include "pg/pool.hpp"
#include "src/session.hpp"

#include <boost/asio/steady_timer.hpp>

#include <deque>
#include <mutex>

namespace pg::detail {

// Saturating now() + d.
Deadline deadline_after(std::chrono::milliseconds d);

class PoolState : public std::enable_shared_from_this<PoolState> {
 public:
  PoolState(asio::any_io_executor executor, std::shared_ptr<const ConnectParams> params, PoolSettings settings);
  ~PoolState();

  // Runs on a strand of its own (Pool::acquire spawns it there).
  static asio::awaitable<hv::Result<Conn, Error>> acquire(std::shared_ptr<PoolState> self);
  // acquire() spawned on a strand of its own, from any executor.
  static asio::awaitable<hv::Result<Conn, Error>> acquire_fresh(std::shared_ptr<PoolState> self);
  // An idle connection that needs no check, at once, when nobody waits; nullopt otherwise.
  static std::optional<Conn> try_lend(const std::shared_ptr<PoolState>& self);
  // A lent session comes back (from ~Conn, any thread).
  void release(std::shared_ptr<Session> session, bool discard);
  void start_reaper();
  Pool::Stats stats();

  const asio::any_io_executor executor;
  const std::shared_ptr<const ConnectParams> params;
  const PoolSettings settings;

 private:
  // What a waiter is given: an idle session, or the right to open a new one.
  struct Grant {
    std::shared_ptr<Session> session;
    bool slot = false;
  };
  struct Waiter {
    explicit Waiter(asio::any_io_executor strand) : timer(strand) {}
    asio::steady_timer timer;  // on the waiter's strand; cancelled to wake it
    Grant grant;               // guarded by mutex_
    bool granted = false;      // guarded by mutex_
  };
  using Wakeups = std::vector<std::shared_ptr<Waiter>>;

  asio::awaitable<hv::Result<Grant, Error>> obtain(Deadline deadline);
  void hand_back(std::shared_ptr<Session> session);
  // Gives up one counted connection: a waiter (if any) may open one instead.
  void drop(std::shared_ptr<Session> session);
  void give_slot_locked(Wakeups& wake);
  static void wake(const Wakeups& waiters);
  bool too_old(const Session& s, Deadline now) const;
  bool expired(const Session& s, Deadline now) const;
  bool needs_check(const Session& s, Deadline now) const;
  void reap();
  void arm_reaper();

  std::mutex mutex_;
  std::deque<std::shared_ptr<Session>> idle_;  // back = most recently returned
  std::deque<std::shared_ptr<Waiter>> waiters_;
  std::size_t open_ = 0;
  asio::steady_timer reaper_;
};

}  // namespace pg::detail
