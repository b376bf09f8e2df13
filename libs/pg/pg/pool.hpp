#pragma once
// The PostgreSQL connection pool.
//
//   auto pool = HV_CO_TRY(co_await pg::Pool::open(executor, config.postgres_url));
//   auto conn = HV_CO_TRY(co_await pool.acquire());
//
// Pool is a cheap handle: copies share one pool. Safe to use from every thread of a
// multi-threaded io_context; each connection is driven from a strand of its own.
// Waiters are served first come, first served, with one exception: a connection handed back
// goes to a waiter on the same io_context among the first max_connections + 1 in line before
// those ahead of it (no hand-over to another thread), and the first in line is passed over at
// most max_connections times before it is served. When none is idle, a connection is opened for
// them (at most two at once), and the first waiter takes it or any connection handed back
// before it is ready, whichever comes first. A connection that has been idle for longer
// than check_after_idle is checked with a round trip before it is handed out; one used just
// now is handed out as it is (a statement that finds it dead before going out is sent again
// on a fresh connection, see pg/conn.hpp). A connection is closed instead when it outlived
// max_lifetime or idled longer than idle_timeout. No connection is kept open for its own
// sake (no minimum).
// While a pool exists it keeps a timer pending on its executor (the idle-connection
// reaper); the pool and every Conn must be gone before the io_context is destroyed.
#include "common/result.hpp"
#include "pg/conn.hpp"
#include "pg/error.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace boost::asio {
class io_context;
}

namespace pg {

namespace detail {
class PoolShare;
}

struct PoolSettings {
  std::size_t max_connections = 16;
  // Longest wait for a connection (and for the first one, in open()).
  std::chrono::milliseconds acquire_timeout{30'000};
  // Zero means no limit.
  std::chrono::milliseconds max_lifetime{1'800'000};
  std::chrono::milliseconds idle_timeout{600'000};
  // A round trip before a connection is handed out, when it has been idle for longer than
  // check_after_idle.
  bool test_before_acquire = true;
  std::chrono::milliseconds check_after_idle{1'000};
  // The longest that round trip may take: a connection that does not answer within it (its
  // server, or the path to it, gone silent) is closed, and the caller waits for a fresh one
  // until its own deadline (acquire_timeout after it asked), not what the check left of it.
  std::chrono::milliseconds check_timeout{5'000};
  // An acquisition slower than this logs a WARN record.
  std::chrono::milliseconds slow_acquire_threshold{2'000};
  // Default deadline of each statement on a lent connection (Conn::set_timeout overrides).
  std::chrono::milliseconds query_timeout{60'000};
  // In builds with the lease guard (the test build), an acquisition by a task (a coroutine
  // started by co_spawn: a request, a job, a loop) that already holds a connection of this
  // pool prints where it happened and aborts the process: a task that waits for a second
  // connection while it holds one can, sixteen times over, leave the pool to nobody. Other
  // builds ignore it. Off only for tests that exercise the pool's own limits.
  bool guard_nested_acquire = true;
};

class Pool {
 public:
  using Settings = PoolSettings;

  Pool() = default;

  // A pool that opens connections when asked for them. Fails only when `conninfo`
  // (libpq key=value text or a postgres:// URL) does not parse.
  static hv::Result<Pool, Error> create(boost::asio::any_io_executor executor, std::string_view conninfo,
                                        PoolSettings settings = {});
  // create(), then wait until one connection is established and handed back (at most
  // the acquire time-out; failed attempts are retried until then).
  static boost::asio::awaitable<hv::Result<Pool, Error>> open(boost::asio::any_io_executor executor,
                                                              std::string conninfo, PoolSettings settings = {});
  static boost::asio::awaitable<hv::Result<Pool, Error>> open(boost::asio::io_context& context,
                                                              std::string conninfo, PoolSettings settings = {});

  // A connection, or pool_timeout after settings().acquire_timeout (the text names the
  // last connection error, if any), or cancelled.
  boost::asio::awaitable<hv::Result<Conn, Error>> acquire() const;

  // One statement on a connection taken for it alone and handed back as soon as it ran: the
  // number of rows it changed (or returned), or the acquisition's or the statement's error.
  // `sql` and the arguments are read when the statement is sent: await it where it is called.
  //   HV_CO_TRY(co_await pool.execute("DELETE FROM t WHERE id = $1", id));
  template <class... A>
  boost::asio::awaitable<hv::Result<std::uint64_t, Error>> execute(std::string_view sql, A... args) const {
    auto conn = co_await acquire();
    if (!conn) co_return std::unexpected(conn.error());
    co_return co_await conn->execute(sql, std::move(args)...);
  }

  // A handle on the same connections whose users together hold at most `limit` of them at
  // once (at least one): the rest stay for the users of the whole pool. Its acquisitions
  // wait first for a place in the share, first come first served, then for a connection,
  // each at most the acquire time-out (a pool_timeout error names the share when it found
  // no place). A share of a share is a share of the whole pool.
  Pool share(std::size_t limit) const;

  // The companion of this pool for connections that their holder keeps across other work on
  // this pool (session-level advisory locks held for a job's whole run): the same server and
  // settings, connections of its own (at most as many as this pool's), opened when asked for.
  // Every handle of the pool (its shares too) gets the same companion, made on first use.
  // Holding one of its connections takes nothing from this pool, so a task that holds one
  // may still acquire here.
  Pool companion() const;

  // A pool of its own on the same server, with `settings`: its connections are nobody else's,
  // so that no other user of this pool or its companion can keep its holder waiting for one
  // (a session a process keeps for its own liveness).
  Pool apart(PoolSettings settings) const;

  struct Stats {
    std::size_t open = 0;     // connections counted against max_connections
    std::size_t idle = 0;     // of which idle in the pool
    std::size_t waiting = 0;  // acquirers waiting
  };
  Stats stats() const;
  const PoolSettings& settings() const;
  bool valid() const { return state_ != nullptr; }
  // Whether this build has the lease guard (PoolSettings::guard_nested_acquire).
  static bool lease_guard_built();

 private:
  explicit Pool(std::shared_ptr<detail::PoolState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::PoolState> state_;
  std::shared_ptr<detail::PoolShare> share_;  // null: the whole pool
};

}  // namespace pg
