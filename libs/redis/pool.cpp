/*
 * Shares a bounded set of Redis connections among tasks. get() takes an idle connection, reserves
 * a place to open one, or queues a waiter; the PooledConnection it returns brings the connection
 * back on destruction. The mutex guards idle_, waiters_ and open_, and is released before a
 * coroutine suspends or a socket is closed. open_ counts places, not just live sockets: one is
 * reserved before connecting and passes to the first waiter when freed. A background loop removes
 * expired idle connections for as long as the pool exists.
 */
#include "redis/pool.hpp"

#include "common/log.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <exception>

namespace redis {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr auto first_retry_delay = std::chrono::milliseconds(25);
constexpr auto longest_retry_delay = std::chrono::milliseconds(250);

// Prints without trailing zeros: 2000 ms gives "2s" and 250 ms gives "0.25s".
std::string seconds_text(Clock::duration d) {
  return fmt::format("{:g}s", std::chrono::duration<double>(d).count());
}
}  // namespace

// A task waiting for a connection. Whoever frees one hands it over here, under the
// pool's lock, and then wakes the waiter through its channel.
struct RedisPool::Waiter {
  // Capacity 1 lets try_send store the wake-up when the task has not begun to receive yet, so a
  // hand-over between queueing and waiting is not lost.
  explicit Waiter(asio::any_io_executor ex) : wake(std::move(ex), 1) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code)> wake;
  std::optional<Slot> connection;  // an idle connection handed over
  bool place = false;              // or the right to open a new one (already counted in open_)
};

// ---- PooledConnection ---------------------------------------------------------------

PooledConnection::PooledConnection(std::shared_ptr<RedisPool> pool, Slot slot)
    : pool_(std::move(pool)), slot_(std::move(slot)) {}

// The connection held so far goes back to its pool before the new one is taken over. Without the
// self-check, assigning an object to itself would give its connection away.
PooledConnection& PooledConnection::operator=(PooledConnection&& other) noexcept {
  if (this != &other) {
    give_back();
    pool_ = std::move(other.pool_);
    slot_ = std::move(other.slot_);
  }
  return *this;
}

PooledConnection::~PooledConnection() { give_back(); }

// Clearing both members leaves the later give_back() in the destructor with nothing to do, so the
// place is freed once.
void PooledConnection::discard() {
  if (pool_ && slot_.conn) pool_->discard(std::move(slot_));
  pool_.reset();
  slot_.conn.reset();
}

// Does nothing for an object that was moved from or discarded, as its pool_ is null.
void PooledConnection::give_back() {
  if (pool_ && slot_.conn) pool_->give_back(std::move(slot_));
  pool_.reset();
  slot_.conn.reset();
}

// Needs a held connection: slot_.conn is dereferenced at once, so this must not be called after
// discard() or a move.
asio::awaitable<hv::Result<Reply, std::string>> PooledConnection::command(std::vector<std::string> args) {
  return slot_.conn->command(std::move(args), pool_->settings().command_timeout);
}

// ---- RedisPool ----------------------------------------------------------------------

RedisPool::RedisPool(asio::any_io_executor ex, RedisUrl url, PoolSettings settings)
    : ex_(std::move(ex)), url_(std::move(url)), settings_(settings) {}

RedisPool::~RedisPool() = default;

hv::Result<std::shared_ptr<RedisPool>, RedisClientError> RedisPool::open(asio::any_io_executor ex,
                                                                         std::string_view url,
                                                                         PoolSettings settings) {
  auto parsed = parse_url(url);
  if (!parsed) return std::unexpected(RedisClientError::connection(fmt::format("manager: {}", parsed.error())));
  if (settings.max_size == 0) {
    return std::unexpected(RedisClientError::pool("build: the pool needs room for at least one connection"));
  }
  // With an interval of zero the sweep timer would expire at once and the loop would spin.
  if (settings.sweep_interval <= Clock::duration::zero()) {
    return std::unexpected(RedisClientError::pool("build: the sweep interval must be positive"));
  }
  std::shared_ptr<RedisPool> pool(new RedisPool(ex, std::move(*parsed), settings));
  // The loop receives the pool as a weak_ptr, so the background task does not keep the pool alive.
  asio::co_spawn(ex, sweep_loop(pool, ex, settings.sweep_interval), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      hv::log::error("halvenord::redis", "redis pool sweep failed", {{"error", ex.what()}});
    }
  });
  return pool;
}

bool RedisPool::expired(const Slot& s, Clock::time_point now) const {
  return now - s.created >= settings_.max_lifetime || now - s.last_used >= settings_.idle_timeout;
}

// One connection fewer is open: the first waiter, if any, may open one in its place.
void RedisPool::free_place_locked() {
  // The caller must hold mutex_. With 16 open and a task waiting, the count goes to 15 and back to
  // 16: the place changes owner, and no newcomer can take it in between.
  --open_;
  if (!waiters_.empty()) {
    auto w = std::move(waiters_.front());
    waiters_.pop_front();
    w->place = true;
    ++open_;
    w->wake.try_send(boost::system::error_code{});
  }
}

void RedisPool::give_back(Slot slot) {
  // Declared before the lock so that it is destroyed after the lock is released.
  std::unique_ptr<Connection> closing;
  {
    std::lock_guard lock(mutex_);
    if (slot.conn->broken()) {
      closing = std::move(slot.conn);
      free_place_locked();
    } else {
      slot.last_used = Clock::now();
      if (!waiters_.empty()) {
        auto w = std::move(waiters_.front());
        waiters_.pop_front();
        // open_ stays as it is, since the connection remains open and merely changes hands. The
        // slot is stored before the wake-up, so the woken task finds it.
        w->connection = std::move(slot);
        w->wake.try_send(boost::system::error_code{});
      } else {
        idle_.push_back(std::move(slot));
      }
    }
  }
  // `closing` closes its socket here, outside the lock.
}

void RedisPool::discard(Slot slot) {
  // Outlives the lock below, so the socket is closed after the mutex is released.
  std::unique_ptr<Connection> closing = std::move(slot.conn);
  std::lock_guard lock(mutex_);
  free_place_locked();
}

// Each round ends with a checked connection, a newly opened one, an error, or another try. Failed
// checks and failed connection attempts lead to another try until the deadline, keeping the reason
// in last_error.
asio::awaitable<hv::Result<PooledConnection, std::string>> RedisPool::get() {
  using R = hv::Result<PooledConnection, std::string>;
  const auto deadline = Clock::now() + settings_.wait_timeout;
  // Keeps the pool alive across the suspensions below, even if the caller drops its own pointer.
  auto self = shared_from_this();
  std::string last_error;
  auto retry_delay = Clock::duration(first_retry_delay);
  // Must be called without mutex_ held, because status() locks it.
  auto give_up = [&] {
    if (!last_error.empty()) return last_error;
    return fmt::format("timed out after {} waiting for a connection ({} of {} in use)",
                       seconds_text(settings_.wait_timeout), status().open, settings_.max_size);
  };

  // If this coroutine is abandoned while it waits, the waiter leaves the queue and
  // whatever was handed to it goes back.
  struct WaiterGuard {
    RedisPool* pool;
    std::shared_ptr<Waiter> waiter;
    ~WaiterGuard() {
      if (!waiter) return;
      std::optional<Slot> handed;
      {
        std::lock_guard lock(pool->mutex_);
        if (waiter->connection) {
          handed = std::move(waiter->connection);
        } else if (waiter->place) {
          // The place was already counted for this task, so it goes on to the next waiter or is
          // subtracted.
          pool->free_place_locked();
        } else {
          std::erase(pool->waiters_, waiter);
        }
      }
      // Runs after the lock is released, since give_back() takes the same mutex.
      if (handed) pool->give_back(std::move(*handed));
    }
  };
  // A place counted in open_ for a connection being opened; freed unless one was made.
  struct PlaceGuard {
    RedisPool* pool;
    bool held = true;
    void release() {
      if (!held) return;
      held = false;
      std::lock_guard lock(pool->mutex_);
      pool->free_place_locked();
    }
    ~PlaceGuard() { release(); }
  };

  for (;;) {
    std::optional<Slot> taken;
    bool may_open = false;
    std::shared_ptr<Waiter> waiter;
    std::vector<Slot> stale;
    {
      std::lock_guard lock(mutex_);
      // Nobody may pass tasks that are already waiting.
      if (waiters_.empty()) {
        const auto now = Clock::now();
        // Takes from the back, the most recently used end, dropping expired connections on the way
        // until a usable one turns up or the queue is empty.
        while (!idle_.empty() && !taken) {
          Slot s = std::move(idle_.back());
          idle_.pop_back();
          if (expired(s, now)) {
            stale.push_back(std::move(s));
            // A plain decrement is enough: waiters_ is empty in this branch, so there is nobody to
            // pass the place to.
            --open_;
          } else {
            taken = std::move(s);
          }
        }
        if (!taken && open_ < settings_.max_size) {
          // Reserved under the lock, before connecting, so that concurrent tasks cannot exceed
          // max_size together.
          ++open_;
          may_open = true;
        }
      }
      if (!taken && !may_open) {
        waiter = std::make_shared<Waiter>(ex_);
        waiters_.push_back(waiter);
      }
    }
    stale.clear();

    if (waiter) {
      WaiterGuard guard{this, waiter};
      co_await asio::co_spawn(asio::make_strand(ex_), wait_for(waiter, deadline), asio::use_awaitable);
      {
        std::lock_guard lock(mutex_);
        // What was handed over decides, not whether the wake-up or the timer finished first. A
        // connection that arrives just at the deadline is still used.
        if (waiter->connection) {
          taken = std::move(waiter->connection);
          waiter->connection.reset();
        } else if (waiter->place) {
          may_open = true;
        } else {
          std::erase(waiters_, waiter);
        }
        // From here on this coroutine owns what it was given, so the guard must not return it a
        // second time.
        guard.waiter.reset();
      }
      if (!taken && !may_open) co_return R(std::unexpect, give_up());
    }

    if (taken) {
      // Check the connection before handing it out; replace it when the check fails.
      PooledConnection held(self, std::move(*taken));
      // The time left in the wait, held between 50 ms and command_timeout. With a 5 s command
      // timeout, 2 s left gives 2 s, while 10 ms left gives 50 ms.
      const auto check_time = std::clamp<Clock::duration>(deadline - Clock::now(), std::chrono::milliseconds(50),
                                                          settings_.command_timeout);
      std::vector<std::string> ping{"PING"};
      auto pong = co_await held.connection().command(std::move(ping), check_time);
      if (pong && !pong->is_error()) co_return R(std::in_place, std::move(held));
      last_error = fmt::format("connection check failed: {}", pong ? pong->text : pong.error());
      // Frees the place before the next round, which may then open a replacement.
      held.discard();
      if (Clock::now() >= deadline) co_return R(std::unexpect, give_up());
      continue;
    }

    // Covers a place reserved above as well as one handed over by another task.
    PlaceGuard place{this};
    const auto left = std::max<Clock::duration>(deadline - Clock::now(), std::chrono::milliseconds(1));
    auto opened = co_await Connection::open(ex_, url_, left);
    if (opened) {
      // The place now belongs to the open connection and stays counted until that is closed.
      place.held = false;
      const auto now = Clock::now();
      co_return R(std::in_place, PooledConnection(self, Slot{std::move(*opened), now, now}));
    }
    // Given up before the pause, so another task can use the place while this one sleeps.
    place.release();
    const auto now = Clock::now();
    // An attempt cut short by the end of the wait says less than the failure before it.
    if (now < deadline || last_error.empty()) last_error = opened.error();
    if (now >= deadline) co_return R(std::unexpect, give_up());
    // Retry until the wait ends, a little later each time.
    asio::steady_timer pause(ex_, std::min(now + retry_delay, deadline));
    co_await pause.async_wait(use_tuple);
    // Successive pauses are 25, 50, 100, 200 and then 250 ms, each cut off at the deadline.
    retry_delay = std::min<Clock::duration>(retry_delay * 2, longest_retry_delay);
    if (Clock::now() >= deadline) co_return R(std::unexpect, give_up());
  }
}

// Waits until the waiter is woken or the deadline passes. Runs on a strand of its own,
// so that the wake-up and the timer complete one after the other.
asio::awaitable<void> RedisPool::wait_for(std::shared_ptr<Waiter> waiter, Clock::time_point deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  co_await (waiter->wake.async_receive(use_tuple) || timer.async_wait(use_tuple));
}

RedisPool::Status RedisPool::status() const {
  std::lock_guard lock(mutex_);
  return Status{open_, idle_.size(), waiters_.size()};
}

void RedisPool::sweep() {
  std::vector<Slot> closing;
  {
    std::lock_guard lock(mutex_);
    const auto now = Clock::now();
    for (auto it = idle_.begin(); it != idle_.end();) {
      if (expired(*it, now)) {
        closing.push_back(std::move(*it));
        it = idle_.erase(it);
        // Changes open_ and waiters_ but not idle_, so the iterator stays valid.
        free_place_locked();
      } else {
        ++it;
      }
    }
  }
}

asio::awaitable<void> RedisPool::sweep_loop(std::weak_ptr<RedisPool> weak, asio::any_io_executor ex,
                                            Clock::duration interval) {
  asio::steady_timer timer(ex);
  for (;;) {
    timer.expires_after(interval);
    auto [ec] = co_await timer.async_wait(use_tuple);
    if (ec) co_return;
    // The strong pointer lasts for one sweep and is dropped before the next wait. Once the pool is
    // gone, the loop ends at its next tick.
    auto pool = weak.lock();
    if (!pool) co_return;
    pool->sweep();
  }
}

}  // namespace redis
