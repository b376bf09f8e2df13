/*
 * Lends a bounded number of database sessions to coroutines. Pool::acquire first tries an idle
 * session without waiting; failing that, PoolState::acquire loops over obtain, which takes an idle
 * session or queues a waiter, and checks the session before lending it. A released session is
 * closed, rolled back first, or handed to a waiter or the idle list. mutex_ guards the queues and
 * counters, while wake-ups and connection attempts start after it is unlocked. A timer closes
 * expired idle sessions, and PoolShare caps how many connections one group of callers holds.
 */
#include "pg/pool.hpp"

#include "common/io_threads.hpp"
#include "common/log.hpp"
#include "src/pool_state.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) && __has_include(<sanitizer/common_interface_defs.h>)
#include <sanitizer/common_interface_defs.h>
#define HV_HAS_SANITIZER_TRACE 1
#endif
#endif
#ifndef HV_HAS_SANITIZER_TRACE
#define HV_HAS_SANITIZER_TRACE 0
#endif

namespace pg {
namespace detail {
namespace {

// Makes an awaited operation return its error code in a tuple instead of throwing it.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view log_target = "halvenord::pg";

boost::json::value text(std::string_view s) { return boost::json::value(boost::json::string_view(s.data(), s.size())); }

std::int64_t millis(SteadyClock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// Takes the session by value, so the coroutine's own frame keeps it alive until the ping ends.
asio::awaitable<hv::Result<void, Error>> ping_on(std::shared_ptr<Session> s, Deadline deadline) {
  co_return co_await s->ping(deadline);
}

}  // namespace

// Zero or less gives a deadline that is already due. A duration too long to add, such as
// milliseconds::max(), gives Deadline::max() instead of overflowing.
Deadline deadline_after(std::chrono::milliseconds d) {
  const auto now = SteadyClock::now();
  if (d <= std::chrono::milliseconds::zero()) return now;
  if (d >= std::chrono::duration_cast<std::chrono::milliseconds>(Deadline::max() - now)) return Deadline::max();
  return now + d;
}

// reaper_ is built from the member because ex has been moved from by then, so executor must stay
// declared before reaper_.
PoolState::PoolState(asio::any_io_executor ex, std::shared_ptr<const ConnectParams> p, PoolSettings s)
    : executor(std::move(ex)), params(std::move(p)), settings(s), reaper_(executor) {}

PoolState::~PoolState() = default;

// Age counts from the session's creation, however often it was lent; a max_lifetime of zero turns
// the limit off.
bool PoolState::too_old(const Session& s, Deadline now) const {
  return settings.max_lifetime > std::chrono::milliseconds::zero() && now - s.created_at() >= settings.max_lifetime;
}

bool PoolState::expired(const Session& s, Deadline now) const {
  // Only for idle sessions: idle_since is when the session was last put back.
  return too_old(s, now) || (settings.idle_timeout > std::chrono::milliseconds::zero() &&
                             now - s.idle_since >= settings.idle_timeout);
}

bool PoolState::needs_check(const Session& s, Deadline now) const {
  return settings.test_before_acquire && now - s.idle_since > settings.check_after_idle;
}

// target() matches the exact stored type, so a strand over some other inner executor is not found
// by the first two tests.
bool serialised(const asio::any_io_executor& ex) {
  return ex.target<asio::strand<asio::any_io_executor>>() != nullptr ||
         ex.target<asio::strand<asio::io_context::executor_type>>() != nullptr || hv::runs_alone(ex);
}

bool serialised_on(const asio::any_io_executor& ex, const asio::execution_context* context) {
  return &asio::query(ex, asio::execution::context) == context && serialised(ex);
}

// The path without suspension: gives nothing rather than wait, connect or ping, and the caller
// then falls back to acquire().
std::optional<Conn> PoolState::try_lend(const std::shared_ptr<PoolState>& self, const asio::execution_context* context) {
  std::shared_ptr<Session> session;
  {
    std::lock_guard lock(self->mutex_);
    // While others wait, a newcomer must not overtake them, even if a session is idle.
    if (!self->waiters_.empty() || self->idle_.empty()) return std::nullopt;
    const auto now = SteadyClock::now();
    // The most recently returned session of the borrower's io_context, else the most recent.
    auto pick = std::prev(self->idle_.end());
    for (auto it = self->idle_.rbegin(); it != self->idle_.rend(); ++it) {
      if ((*it)->context() == context) {
        // A reverse iterator's base() points one past its element, hence the step back.
        pick = std::prev(it.base());
        break;
      }
    }
    const auto& s = **pick;
    // Only the picked session is looked at. An unfit one stays in idle_, still counted in open_,
    // for acquire() to ping or drop.
    if (!s.usable() || self->expired(s, now) || self->needs_check(s, now)) return std::nullopt;
    session = std::move(*pick);
    self->idle_.erase(pick);
  }
  return Conn(std::move(session), self, self->settings.query_timeout);
}

// Moves the session to the borrower's io_context when the two differ, so that its socket work runs
// there. From a strand the inner executor is taken. A borrower on an executor that is not
// recognised leaves the session where it is.
void PoolState::settle(Conn& conn, const asio::any_io_executor& ex) {
  auto& session = conn.session_;
  if (!session || session->context() == &asio::query(ex, asio::execution::context)) return;
  if (const auto* strand = ex.target<asio::strand<asio::any_io_executor>>()) {
    session->move_to(strand->get_inner_executor());
  } else if (const auto* io_strand = ex.target<asio::strand<asio::io_context::executor_type>>()) {
    session->move_to(io_strand->get_inner_executor());
  } else if (hv::runs_alone(ex)) {
    session->move_to(ex);
  }
}

// For callers whose executor may run on several threads: the whole acquire runs on a new strand,
// which puts the waiter's timer and its cancellation in sequence.
asio::awaitable<hv::Result<Conn, Error>> PoolState::acquire_fresh(std::shared_ptr<PoolState> self) {
  auto strand = asio::make_strand(self->executor);
  co_return co_await asio::co_spawn(strand, acquire(self), asio::use_awaitable);
}

void PoolState::wake(const Wakeups& waiters) {
  for (const auto& w : waiters) {
    // Posted, not called, because the timer must not be touched from two threads at once. It also
    // runs only after obtain() has suspended on that executor, so a grant made just before the
    // wait begins still wakes it. The copy of w keeps the waiter alive until then.
    asio::post(w->timer.get_executor(), [w] { w->timer.cancel(); });
  }
}

// A server starts a process for each connection, which costs it far more than a statement; a
// burst that opened every connection at once kept the server busy starting them while the
// connections already open waited for it.
constexpr std::size_t max_opening = 2;

// Call with mutex_ held; on true, call start_connect() once it is unlocked. The place is counted
// before the connection exists, so parallel callers cannot exceed max_connections. With five
// waiters and one attempt running, min(5, 2) allows a second attempt but no third; with one waiter
// and one attempt it refuses.
bool PoolState::reserve_connect_locked() {
  if (open_ >= settings.max_connections || connecting_ >= std::min(waiters_.size(), max_opening)) return false;
  ++open_;
  ++connecting_;
  return true;
}

// Needs a place already reserved by reserve_connect_locked(). The coroutine holds a shared pointer
// to the state, so the pool's state outlives the attempt.
void PoolState::start_connect() {
  auto strand = asio::make_strand(executor);
  asio::co_spawn(strand, connect_for_waiters(shared_from_this(), strand), [](std::exception_ptr e) {
    if (e) hv::log::error(log_target, "connection task failed", {});
  });
}

// Owns one count in open_ and one in connecting_. On success the first passes to the new session;
// on giving up both are returned.
asio::awaitable<void> PoolState::connect_for_waiters(std::shared_ptr<PoolState> self, asio::any_io_executor strand) {
  auto backoff = std::chrono::milliseconds(50);
  for (;;) {
    auto c = co_await Session::connect(strand, self->params, deadline_after(self->settings.acquire_timeout));
    if (c) {
      // Handed over before the counters change: a waiter served here has left the line when
      // reserve_connect_locked() compares the line with the attempts. The other way round, it
      // would be counted again and could cause a needless connection.
      self->hand_back(std::move(*c));
      bool open_one = false;
      {
        std::lock_guard lock(self->mutex_);
        --self->connecting_;
        self->last_error_.reset();
        // Each success may start the next attempt, so a long line is served by a chain of connects
        // and not by one burst.
        open_one = self->reserve_connect_locked();
      }
      if (open_one) self->start_connect();
      co_return;
    }
    hv::log::debug(log_target, "connection attempt failed", {{"error", text(c.error().message())}});
    // Tried again after a pause while more wait than other attempts serve; else its place is
    // given up.
    const bool cancelled = c.error().kind() == Error::Kind::cancelled;
    bool again = false;
    {
      std::lock_guard lock(self->mutex_);
      if (!cancelled) self->last_error_ = c.error();
      // connecting_ still includes this attempt. Two waiters and two attempts: try again. One
      // waiter and two attempts: this one gives up.
      again = !cancelled && self->waiters_.size() >= self->connecting_;
    }
    if (again) {
      asio::steady_timer pause(strand);
      pause.expires_after(backoff);
      auto [ec] = co_await pause.async_wait(use_tuple);
      // An error code means the pause was cancelled, which ends the attempts.
      again = !ec;
    }
    if (!again) {
      std::lock_guard lock(self->mutex_);
      --self->connecting_;
      --self->open_;
      co_return;
    }
    // The pauses run 50, 100, 200, 400, 800 and 1600 ms, then stay at 2000 ms.
    backoff = std::min(backoff * 2, std::chrono::milliseconds(2'000));
  }
}

// Gives up one place in open_, so call it once for each session taken out of use. If someone
// waits, the freed place goes straight to a new connection.
void PoolState::drop(std::shared_ptr<Session> session) {
  bool open_one = false;
  {
    std::lock_guard lock(mutex_);
    --open_;
    open_one = reserve_connect_locked();
  }
  if (open_one) start_connect();
  // `session` (if any) closes here, outside the lock.
}

// Passes a usable session on without changing open_: to a waiter if there is one, else to the back
// of idle_, where the most recently used are taken first.
void PoolState::hand_back(std::shared_ptr<Session> session) {
  Wakeups wakeups;
  {
    std::lock_guard lock(mutex_);
    if (!waiters_.empty()) {
      // The first in line, unless a waiter on the thread the session is on stands among the
      // next ones: that one needs no hand-over to another thread (a wake-up of that thread and
      // a move of the session's socket to it), which under load costs more than the statement.
      // The first in line is passed over at most as many times as the pool has connections.
      auto pick = waiters_.begin();
      if (first_passed_over_ < settings.max_connections && (*pick)->context != session->context()) {
        // The window holds the first in line and up to max_connections others: with a maximum of
        // 4, at most five waiters are looked at.
        const auto window = waiters_.begin() + static_cast<std::ptrdiff_t>(
                                                   std::min(waiters_.size(), settings.max_connections + 1));
        const auto here = std::find_if(std::next(pick), window,
                                       [&](const auto& w) { return w->context == session->context(); });
        if (here != window) pick = here;
      }
      // With a maximum of 3, the first can be passed over three times; the fourth session goes to
      // it whatever its context, and the count starts again at 0.
      first_passed_over_ = pick == waiters_.begin() ? 0 : first_passed_over_ + 1;
      auto w = std::move(*pick);
      waiters_.erase(pick);
      // Stamped on a direct grant too: acquire() tests the idle time afterwards, and an old stamp
      // would make a session that was long in use look long idle.
      session->idle_since = SteadyClock::now();
      w->session = std::move(session);
      w->granted = true;
      wakeups.push_back(std::move(w));
    } else {
      session->idle_since = SteadyClock::now();
      idle_.push_back(std::move(session));
    }
  }
  wake(wakeups);
}

// Decides what becomes of a session after use. LISTEN lasts as long as the session, so one still
// marked as listening is closed and not passed on, like one that is discarded, unusable or past
// its lifetime.
void PoolState::release(std::shared_ptr<Session> session, bool discard) {
  if (discard || !session->usable() || session->listening || too_old(*session, SteadyClock::now())) {
    drop(std::move(session));
    return;
  }
  if (session->needs_reset()) {
    // An abandoned transaction: roll it back on the session's strand, then lend it again.
    auto self = shared_from_this();
    auto strand = session->strand();
    // The rollback gets at most 10 s: a query_timeout of 30 s is cut to 10 s, while one of 5 s
    // stays. Until it ends, the session keeps its place in open_.
    auto deadline = deadline_after(std::min(settings.query_timeout, std::chrono::milliseconds(10'000)));
    asio::co_spawn(
        strand,
        [self, session, deadline]() -> asio::awaitable<void> {
          auto r = co_await session->reset(deadline);
          // A reset that reports success is not enough: the session must also be out of its
          // transaction and usable before another borrower gets it.
          if (r && !session->in_transaction() && session->usable()) {
            self->hand_back(session);
          } else {
            if (!r) {
              hv::log::debug(log_target, "closing a connection whose rollback failed", {{"error", text(r.error().message())}});
            }
            self->drop(session);
          }
        },
        [](std::exception_ptr e) {
          if (e) hv::log::error(log_target, "connection reset task failed", {});
        });
    return;
  }
  hand_back(std::move(session));
}

// Returns a session that is not yet checked; the caller must lend it or drop it, since it counts
// in open_. With again set, the caller has already had its turn and got an unfit session, so it
// may take an idle one past the line and otherwise queues at the front.
asio::awaitable<hv::Result<std::shared_ptr<Session>, Error>> PoolState::obtain(Deadline deadline, bool again) {
  auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<Waiter> waiter;
  bool open_one = false;
  {
    std::lock_guard lock(mutex_);
    if ((waiters_.empty() || again) && !idle_.empty()) {
      auto session = std::move(idle_.back());
      idle_.pop_back();
      co_return session;
    }
    waiter = std::make_shared<Waiter>(ex);
    if (again) {
      waiters_.push_front(waiter);
    } else {
      waiters_.push_back(waiter);
    }
    open_one = reserve_connect_locked();
  }
  if (open_one) start_connect();

  // Wait in line. The timer is cancelled by whoever grants us something (on this strand).
  waiter->timer.expires_at(deadline);
  auto [ec] = co_await waiter->timer.async_wait(use_tuple);
  {
    std::lock_guard lock(mutex_);
    // Tested before the timer's result, since a grant arrives as a cancelled timer and may also
    // coincide with the deadline. Skipping it would lose the session and its place.
    if (waiter->granted) co_return std::move(waiter->session);
    // Without this, hand_back() could give a session to a waiter that has already left.
    std::erase(waiters_, waiter);
  }
  // No error code means the timer ran out. A cancellation seen after the deadline counts as a
  // timeout too; an earlier one is reported as cancelled.
  if (!ec || SteadyClock::now() >= deadline) {
    co_return std::unexpected(Error(Error::Kind::pool_timeout, {}));  // acquire() words it
  }
  co_return std::unexpected(Error(Error::Kind::cancelled, "operation cancelled"));
}

// Repeats until a session passes its checks, with one deadline for all rounds. Each rejected
// session is dropped before the next round, which then goes ahead of the line.
asio::awaitable<hv::Result<Conn, Error>> PoolState::acquire(std::shared_ptr<PoolState> self) {
  // Cancellation must come back as a result: an exception out of the wait would skip the code that
  // takes the waiter out of the line.
  co_await asio::this_coro::throw_if_cancelled(false);
  const auto start = SteadyClock::now();
  const auto deadline = deadline_after(self->settings.acquire_timeout);
  const auto timeout_error = [&] {
    std::string text = "timed out after " + std::to_string(self->settings.acquire_timeout.count()) +
                       " ms waiting for a connection";
    std::lock_guard lock(self->mutex_);
    // Adds the latest failed connection attempt, so the timeout also says why no connection came;
    // a successful connect clears it.
    if (self->last_error_) text += ": " + self->last_error_->message();
    return Error(Error::Kind::pool_timeout, std::move(text));
  };
  const auto lend = [&](std::shared_ptr<Session> s) {
    const auto elapsed = SteadyClock::now() - start;
    if (elapsed > self->settings.slow_acquire_threshold) {
      hv::log::warn(log_target, "slow connection acquisition",
                    {{"elapsed_ms", millis(elapsed)}, {"threshold_ms", self->settings.slow_acquire_threshold.count()}});
    }
    return Conn(std::move(s), self, self->settings.query_timeout);
  };

  for (bool again = false;; again = true) {
    auto s = co_await self->obtain(deadline, again);
    if (!s) {
      if (s.error().kind() == Error::Kind::pool_timeout) co_return std::unexpected(timeout_error());
      co_return std::unexpected(std::move(s).error());
    }
    const auto now = SteadyClock::now();
    bool ok = (*s)->usable() && !self->expired(**s, now);
    if (ok && self->needs_check(**s, now)) {
      // Bounded on its own: a connection that does not answer must not take the caller's wait,
      // which goes on below for a fresh connection until the caller's deadline.
      const auto check_by = std::min(deadline, deadline_after(self->settings.check_timeout));
      // Spawned on the session's strand, as this coroutine may be running on another executor.
      auto p = co_await asio::co_spawn((*s)->strand(), ping_on(*s, check_by), asio::use_awaitable);
      if (!p) {
        ok = false;
        // The caller has stopped waiting, so the session is dropped and the loop ends; other ping
        // failures go on to the next session.
        if (p.error().kind() == Error::Kind::cancelled) {
          self->drop(std::move(*s));
          co_return std::unexpected(std::move(p).error());
        }
        hv::log::debug(log_target, "closing a connection that failed its check", {{"error", text(p.error().message())}});
      }
    }
    if (ok) co_return lend(std::move(*s));
    // Closed; the next one (handed back or opened in its place) is ours first.
    self->drop(std::move(*s));
  }
}

// Closes expired idle sessions. They are collected in closing, declared outside the locked block,
// so they are destroyed only after the mutex is free.
void PoolState::reap() {
  std::vector<std::shared_ptr<Session>> closing;
  std::size_t to_open = 0;
  {
    std::lock_guard lock(mutex_);
    const auto now = SteadyClock::now();
    for (auto it = idle_.begin(); it != idle_.end();) {
      if (expired(**it, now)) {
        closing.push_back(std::move(*it));
        it = idle_.erase(it);
        --open_;
        // Each removal may free a place that a waiter needs; it is reserved here and the connect
        // is started after unlocking.
        if (reserve_connect_locked()) ++to_open;
      } else {
        ++it;
      }
    }
  }
  for (; to_open > 0; --to_open) start_connect();
}

// Wakes at half the shorter active limit, kept between 20 ms and 30 s. An idle_timeout of 10 s
// with no max_lifetime gives 5 s; a limit of 30 ms gives 15, raised to 20.
void PoolState::arm_reaper() {
  std::chrono::milliseconds every{30'000};
  for (auto limit : {settings.idle_timeout, settings.max_lifetime}) {
    if (limit > std::chrono::milliseconds::zero()) every = std::min(every, limit / 2);
  }
  every = std::max(every, std::chrono::milliseconds(20));
  reaper_.expires_after(every);
  // The weak pointer keeps the timer from holding the pool's state alive; once the state is gone,
  // the cycle ends.
  reaper_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
    if (ec) return;
    if (auto self = weak.lock()) {
      self->reap();
      self->arm_reaper();
    }
  });
}

struct PoolShare::Waiter {
  // Room for one message: a wake-up sent before the receive begins is stored, so this waiter needs
  // no strand.
  explicit Waiter(asio::any_io_executor ex) : wake(std::move(ex), 1) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code)> wake;
  bool granted = false;  // guarded by PoolShare::mutex_
};

// Holds one place in a share; destroying it gives the place back or passes it on.
struct PoolShare::Place {
  explicit Place(std::shared_ptr<PoolShare> s) : share(std::move(s)) {}
  ~Place() { share->leave(); }
  std::shared_ptr<PoolShare> share;
};

// Takes a place in the share, waiting in order of arrival. The result is null when the deadline
// passes or the wait ends without a grant; otherwise the place is held as long as the pointer
// lives.
asio::awaitable<std::shared_ptr<void>> PoolShare::enter(Deadline deadline) {
  auto ex = co_await asio::this_coro::executor;
  auto waiter = std::make_shared<Waiter>(ex);
  {
    std::lock_guard lock(mutex_);
    // A newcomer queues behind those already waiting, even if a place is free.
    if (waiting_.empty() && held_ < limit_) {
      ++held_;
      co_return std::make_shared<Place>(shared_from_this());
    }
    waiting_.push_back(waiter);
  }
  asio::steady_timer timer(ex);
  timer.expires_at(deadline);
  using namespace asio::experimental::awaitable_operators;
  (void)co_await (waiter->wake.async_receive(use_tuple) || timer.async_wait(use_tuple));
  std::lock_guard lock(mutex_);
  // Decided by the flag under the lock, not by which operation finished: a place passed on just as
  // the timer ran out is kept, not lost.
  if (waiter->granted) co_return std::make_shared<Place>(shared_from_this());
  std::erase(waiting_, waiter);
  co_return nullptr;
}

// With a waiter in line, held_ stays as it is because the place changes owner: a full share of 2
// remains at 2. It drops only when nobody waits.
void PoolShare::leave() {
  std::shared_ptr<Waiter> next;
  {
    std::lock_guard lock(mutex_);
    if (waiting_.empty()) {
      --held_;
      return;
    }
    next = std::move(waiting_.front());
    waiting_.pop_front();
    next->granted = true;  // the place passes on
  }
  next->wake.try_send(boost::system::error_code{});
}

// With both limits at zero nothing can expire, so no timer is started.
void PoolState::start_reaper() {
  if (settings.idle_timeout > std::chrono::milliseconds::zero() ||
      settings.max_lifetime > std::chrono::milliseconds::zero()) {
    arm_reaper();
  }
}

bool PoolState::guarded() const {
#ifdef HV_PG_LEASE_GUARD
  return settings.guard_nested_acquire;
#else
  return false;
#endif
}

// Ends the process if the task already holds a lease. The lock is released before the message is
// printed.
void PoolState::check_no_lease(const void* task) {
  {
    std::lock_guard lock(leases_mutex_);
    auto it = leases_.find(task);
    if (it == leases_.end() || it->second == 0) return;
  }
  std::fputs(
      "pg pool: a task that holds a connection of this pool asked for another one. Finish with the "
      "first connection (or do the work on it) before acquiring again: tasks that wait for a second "
      "connection while holding one can take the whole pool.\n",
      stderr);
#if HV_HAS_SANITIZER_TRACE
  __sanitizer_print_stack_trace();
#endif
  std::fflush(stderr);
  std::abort();
}

// Leases are counted per task address. end_lease() erases an entry that reaches zero, so a later
// task at the same address starts clean.
void PoolState::begin_lease(const void* task) {
  std::lock_guard lock(leases_mutex_);
  ++leases_[task];
}

void PoolState::end_lease(const void* task) {
  std::lock_guard lock(leases_mutex_);
  auto it = leases_.find(task);
  // A task with no entry is ignored; operator[] would create one and take it below zero.
  if (it == leases_.end()) return;
  if (--it->second == 0) leases_.erase(it);
}

// Created on first use and the same one afterwards. It has its own connections under the same
// settings, so together the two may open twice max_connections.
std::shared_ptr<PoolState> PoolState::companion() {
  std::lock_guard lock(companion_mutex_);
  if (!companion_) {
    companion_ = std::make_shared<PoolState>(executor, params, settings);
    companion_->start_reaper();
  }
  return companion_;
}

Pool::Stats PoolState::stats() {
  std::lock_guard lock(mutex_);
  return Pool::Stats{open_, idle_.size(), waiters_.size()};
}

}  // namespace detail

namespace {
namespace asio = boost::asio;
}  // namespace

// Checks the settings and the connection string but opens no connection; the first one is opened
// when somebody asks for it.
hv::Result<Pool, Error> Pool::create(asio::any_io_executor executor, std::string_view conninfo, PoolSettings settings) {
  if (settings.max_connections == 0) {
    return std::unexpected(Error(Error::Kind::usage, "max_connections must be at least 1"));
  }
  auto params = detail::parse_conninfo(conninfo);
  if (!params) return std::unexpected(std::move(params).error());
  auto state = std::make_shared<detail::PoolState>(std::move(executor), std::move(*params), settings);
  state->start_reaper();
  return Pool(std::move(state));
}

asio::awaitable<hv::Result<Pool, Error>> Pool::open(asio::any_io_executor executor, std::string conninfo,
                                                    PoolSettings settings) {
  auto pool = create(std::move(executor), conninfo, settings);
  if (!pool) co_return std::unexpected(std::move(pool).error());
  {
    // Proves that the server can be reached before the pool is given out. The inner block ends
    // conn's life before the pool is moved to the caller.
    auto conn = co_await pool->acquire();
    if (!conn) co_return std::unexpected(std::move(conn).error());
  }
  co_return std::move(*pool);
}

asio::awaitable<hv::Result<Pool, Error>> Pool::open(asio::io_context& context, std::string conninfo,
                                                    PoolSettings settings) {
  return open(context.get_executor(), std::move(conninfo), settings);
}

// Goes through the lease guard, then the share, then the pool. The share comes before the
// connection, so a caller waiting for its share does not keep a connection from others.
asio::awaitable<hv::Result<Conn, Error>> Pool::acquire() const {
  if (!state_) co_return std::unexpected(Error(Error::Kind::usage, "the pool is not open"));
  // A copy of its own keeps the state alive while this coroutine is suspended.
  auto state = state_;
  // The task is told by its entry frame, which lives as long as the task: its
  // "context switched" flag is one per task, at a fixed address.
  const void* task = nullptr;
  if (state->guarded()) {
    bool& flag = co_await asio::detail::awaitable_thread_has_context_switched{};
    task = &flag;
    state->check_no_lease(task);
  }
  std::shared_ptr<void> place;
  if (share_) {
    // This wait and the later one for a connection each get the full acquire_timeout: with 5 s, a
    // call through a share can take about 10 s.
    place = co_await share_->enter(detail::deadline_after(state->settings.acquire_timeout));
    if (!place) {
      co_return std::unexpected(Error(Error::Kind::pool_timeout,
                                      "timed out after " + std::to_string(state->settings.acquire_timeout.count()) +
                                          " ms waiting for a place in a share of " +
                                          std::to_string(share_->limit()) + " connections"));
    }
  }
  const asio::any_io_executor caller = co_await asio::this_coro::executor;
  const auto leased = [&](Conn conn) {
    detail::PoolState::settle(conn, caller);
    // The place travels with the connection, so the share counts it for as long as the Conn keeps
    // it.
    conn.share_place_ = std::move(place);
    if (task) {
      state->begin_lease(task);
      conn.task_ = task;
    }
    return conn;
  };
  // The common case, a connection used a moment ago and nobody waiting, costs no hop to
  // another executor.
  if (auto conn = detail::PoolState::try_lend(state, &asio::query(caller, asio::execution::context)))
    co_return leased(std::move(*conn));
  // On a strand (or a context one thread runs alone), wait in this coroutine: whoever hands a
  // connection back wakes the waiter on its own executor, with no hop through another thread.
  // (Elsewhere the wake-up could come before the wait begins: wait on a strand of the pool's.)
  // The wait ends in an error when cancelled, never in an exception that would leave the waiter
  // in the line.
  if (!detail::serialised(caller)) {
    auto conn = co_await detail::PoolState::acquire_fresh(state);
    if (!conn) co_return std::unexpected(std::move(conn).error());
    co_return leased(std::move(*conn));
  }
  auto conn = co_await detail::without_throw_on_cancel(detail::PoolState::acquire(state));
  if (!conn) co_return std::unexpected(std::move(conn).error());
  co_return leased(std::move(*conn));
}

// Uses the same connections as this pool but limits how many its users hold; a limit of 0 becomes
// 1. A share made from a share counts only against its own limit.
Pool Pool::share(std::size_t limit) const {
  Pool shared(state_);
  shared.share_ = std::make_shared<detail::PoolShare>(std::max<std::size_t>(limit, 1));
  return shared;
}

Pool Pool::companion() const {
  if (!state_) return Pool();
  return Pool(state_->companion());
}

// Builds a new pool on every call, with the same executor and connection parameters but its own
// settings and connections, unlike companion(), which keeps returning one.
Pool Pool::apart(PoolSettings settings) const {
  if (!state_) return Pool();
  auto state = std::make_shared<detail::PoolState>(state_->executor, state_->params, settings);
  state->start_reaper();
  return Pool(std::move(state));
}

bool Pool::lease_guard_built() {
#ifdef HV_PG_LEASE_GUARD
  return true;
#else
  return false;
#endif
}

Pool::Stats Pool::stats() const { return state_ ? state_->stats() : Stats{}; }

const PoolSettings& Pool::settings() const {
  // Static, so the returned reference stays valid for a pool that is not open.
  static const PoolSettings none{};
  return state_ ? state_->settings : none;
}

}  // namespace pg
