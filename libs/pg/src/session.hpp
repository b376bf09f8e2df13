#pragma once
// One libpq connection driven on Asio. Internal to libs/pg.
//
// The pool's own work on a session (connect, check, rollback) runs on strand(); a statement
// runs either there too or, when its caller runs on the io_context the session is registered
// with, in the caller's own coroutine (exec_here): one user at a time holds a lent session, and
// every completion of the exchange, the deadline's included, runs on the caller's executor.
// A session handed to a user on another io_context moves there first (move_to). libpq's socket is
// wrapped in a stream_descriptor that is released (never closed) before PQfinish, and
// re-assigned at every PQconnectPoll step. Input is always consumed right before a wait,
// results are drained to NULL before the exchange ends, and each exchange has a deadline
// (a timer on the strand that cancels the socket wait).
#include "common/result.hpp"
#include "pg/error.hpp"
#include "pg/notification.hpp"
#include "pg/rows.hpp"
#include "pg/value.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

struct pg_conn;
struct pg_result;

namespace pg::detail {

namespace asio = boost::asio;
using SteadyClock = std::chrono::steady_clock;
using Deadline = SteadyClock::time_point;

// The parsed connection string plus the session settings we add.
struct ConnectParams {
  std::vector<std::string> keys;
  std::vector<std::string> values;
};
hv::Result<std::shared_ptr<const ConnectParams>, Error> parse_conninfo(std::string_view conninfo);

class Session : public std::enable_shared_from_this<Session> {
 public:
  // Must run on `strand`; the session stays on it.
  static asio::awaitable<hv::Result<std::shared_ptr<Session>, Error>> connect(
      asio::any_io_executor strand, std::shared_ptr<const ConnectParams> params, Deadline deadline);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Runs a pending rollback first (see rollback_pending), then the statement; `prepared`:
  // prepares it on this session on its first use and runs it by name. A connection found dead
  // before the statement went out gives a connection error marked not_sent().
  asio::awaitable<hv::Result<Rows, Error>> exec(std::string sql, std::vector<Param> params, Deadline deadline,
                                                bool prepared = false);
  // exec() in the calling coroutine, which must not throw on cancellation (see
  // this_coro::throw_if_cancelled) and must run on the session's io_context.
  asio::awaitable<hv::Result<Rows, Error>> exec_here(std::string sql, std::vector<Param> params, Deadline deadline,
                                                     bool prepared);
  // A round trip that runs nothing (a synchronization point alone, which starts no transaction
  // on the server): proves the connection answers.
  asio::awaitable<hv::Result<void, Error>> ping(Deadline deadline);
  // Rolls back an open or abandoned transaction; fine when there is none.
  asio::awaitable<hv::Result<void, Error>> reset(Deadline deadline);
  asio::awaitable<hv::Result<Notification, Error>> wait_notification(Deadline deadline);

  const asio::any_io_executor& strand() const { return strand_; }
  // The io_context whose reactor waits on the session's socket.
  const asio::execution_context* context() const { return context_; }
  // Registers the session with `io` (an io_context's executor) instead, on a strand of it.
  // Only while nothing waits on the session: it is idle or freshly lent.
  void move_to(const asio::any_io_executor& io);
  int backend_pid() const { return pid_; }
  Deadline created_at() const { return created_; }
  // No unfinished exchange, libpq reports the connection OK, no exchange running.
  bool usable() const;
  bool broken() const { return broken_.load(); }
  // A transaction is open on the server side (libpq's view after the last exchange).
  bool in_transaction() const;
  bool needs_reset() const { return rollback_pending.load() || in_transaction(); }

  // Set when a Transaction was dropped without commit or rollback.
  std::atomic<bool> rollback_pending{false};
  // Set once LISTEN was issued: such a connection is never handed to another user.
  std::atomic<bool> listening{false};
  // When the session was last put in the idle list (guarded by the pool's mutex).
  Deadline idle_since{};

 private:
  Session(asio::any_io_executor strand, pg_conn* conn);
  enum class Wait { read, write, read_or_write };
  class DeadlineScope;

  asio::awaitable<hv::Result<Wait, Error>> wait(Wait what);
  asio::awaitable<hv::Result<void, Error>> flush();
  asio::awaitable<hv::Result<Rows, Error>> run(const std::string& sql, const std::vector<Param>& params,
                                               bool prepared = false);
  // Reads the results of the statement just sent, up to the end of its exchange.
  asio::awaitable<hv::Result<Rows, Error>> collect();
  // Sends a synchronization point alone and waits for the server's answer to it.
  asio::awaitable<hv::Result<void, Error>> sync();
  hv::Result<void, Error> consume();
  // Whether the socket holds input not read yet.
  bool more_input() const;
  // True when the server has ended the connection (seen without sending anything).
  bool closed_by_peer();
  void rebind_socket();
  std::string last_error() const;
  Error fail(Error::Kind kind, std::string message);  // marks the session broken

  asio::any_io_executor strand_;
  const asio::execution_context* context_;
  pg_conn* conn_;
  asio::posix::stream_descriptor sock_;
  asio::steady_timer timer_;
  std::uint64_t deadline_generation_ = 0;
  bool timed_out_ = false;
  std::string timeout_text_;
  std::deque<Notification> pending_;
  // What the notice receiver needs and tells: the backend's pid for the log, and whether the
  // server announced the end of the session.
  struct Notices {
    int pid = 0;
    bool ended = false;
  };
  Notices notices_;
  static void notice_receiver(void* arg, const pg_result* r);
  // Statements prepared on this session: SQL text -> statement name.
  std::unordered_map<std::string, std::string> prepared_;
  Deadline created_{};
  int pid_ = 0;
  std::atomic<bool> busy_{false};
  std::atomic<bool> broken_{false};
  // An exchange was left unfinished: ask the server to cancel it when closing.
  bool abandoned_ = false;
};

}  // namespace pg::detail
