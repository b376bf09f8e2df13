/*
 * Runs statements and transactions on a session lent by the pool and hands the session back when
 * its holder is done. Queries, BEGIN, LISTEN, COMMIT and ROLLBACK all pass through
 * Conn::query_params, which sets the deadline, lets run_on choose the executor and may replace a
 * connection found dead before its first statement went out. A Transaction keeps a plain pointer
 * to its Conn, so the Conn must outlive it and stay at the same address. Finishing the transaction
 * clears that pointer; dropping it unfinished only marks the session for a later rollback.
 */
#include "pg/conn.hpp"

#include "src/pool_state.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace pg {
namespace {

namespace asio = boost::asio;
using detail::Deadline;
using detail::Session;

Error closed_error() { return Error(Error::Kind::usage, "the connection is closed"); }

// Takes its arguments by value so that the spawned coroutine owns the text, the parameters and a
// reference to the session for as long as it runs.
asio::awaitable<hv::Result<Rows, Error>> exec_on(std::shared_ptr<Session> s, std::string sql,
                                                 std::vector<Param> params, Deadline deadline, bool prepared) {
  co_return co_await s->exec(std::move(sql), std::move(params), deadline, prepared);
}

// Runs a statement on `s`: in the calling coroutine when it runs serialised on the session's
// io_context (its completions, the deadline's included, then all run on the caller's executor,
// and nothing hops to another one), otherwise on the session's own strand.
asio::awaitable<hv::Result<Rows, Error>> run_on(std::shared_ptr<Session> s, std::string sql,
                                                std::vector<Param> params, Deadline deadline, bool prepared) {
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  if (detail::serialised_on(ex, s->context())) {
    co_return co_await detail::without_throw_on_cancel(
        s->exec_here(std::move(sql), std::move(params), deadline, prepared));
  }
  co_return co_await asio::co_spawn(s->strand(), exec_on(s, std::move(sql), std::move(params), deadline, prepared),
                                    asio::use_awaitable);
}

asio::awaitable<hv::Result<Notification, Error>> wait_on(std::shared_ptr<Session> s, Deadline deadline) {
  co_return co_await s->wait_notification(deadline);
}

// LISTEN takes its channel as an identifier, not as a $1 parameter, so the name is quoted into the
// text. Inner quotes are doubled (a"b becomes "a""b"), and quoting keeps upper case from being
// folded.
std::string quote_identifier(std::string_view name) {
  std::string q = "\"";
  for (char c : name) {
    if (c == '"') q.push_back('"');
    q.push_back(c);
  }
  q.push_back('"');
  return q;
}

}  // namespace

Conn::Conn(std::shared_ptr<Session> session, std::shared_ptr<detail::PoolState> pool, std::chrono::milliseconds timeout)
    : session_(std::move(session)), pool_(std::move(pool)), timeout_(timeout) {}

// The flags and the task are exchanged rather than copied: the source is left without session or
// task, so its destructor gives nothing back a second time.
Conn::Conn(Conn&& other) noexcept
    : session_(std::move(other.session_)),
      pool_(std::move(other.pool_)),
      timeout_(other.timeout_),
      discard_(std::exchange(other.discard_, false)),
      share_place_(std::move(other.share_place_)),
      task_(std::exchange(other.task_, nullptr)),
      used_(std::exchange(other.used_, false)) {}

// What this Conn holds goes back to the pool before the new session is taken over; without the
// self check, release() would empty the very object being assigned.
Conn& Conn::operator=(Conn&& other) noexcept {
  if (this != &other) {
    release();
    session_ = std::move(other.session_);
    pool_ = std::move(other.pool_);
    timeout_ = other.timeout_;
    discard_ = std::exchange(other.discard_, false);
    share_place_ = std::move(other.share_place_);
    task_ = std::exchange(other.task_, nullptr);
    used_ = std::exchange(other.used_, false);
  }
  return *this;
}

Conn::~Conn() { release(); }

// Ends the task's lease but keeps the connection. With task_ cleared, the later release() does not
// end the same lease twice.
void Conn::detach_from_task() {
  if (task_ && pool_) pool_->end_lease(task_);
  task_ = nullptr;
}

// May be called repeatedly: the first call leaves session, pool and task null, so a later one has
// nothing to hand back. timeout_ keeps its value.
void Conn::release() {
  if (task_ && pool_) pool_->end_lease(task_);
  task_ = nullptr;
  if (session_ && pool_) pool_->release(std::move(session_), discard_);
  // Given up only after the session went back, so the share admits no one else while this
  // connection is still held.
  share_place_.reset();
  session_.reset();
  pool_.reset();
  discard_ = false;
  used_ = false;
}

int Conn::backend_pid() const { return session_ ? session_->backend_pid() : 0; }

// A Conn that was released or moved from counts as broken too.
bool Conn::is_broken() const { return !session_ || session_->broken(); }

asio::awaitable<hv::Result<Rows, Error>> Conn::query_params(std::string sql, std::vector<Param> params,
                                                           bool prepared) {
  if (!session_) co_return std::unexpected(closed_error());
  const bool first = !std::exchange(used_, true);
  // The first statement is passed as copies, because it may have to be sent again below; later
  // ones are never resent and can be moved.
  auto s = session_;
  auto r = first ? co_await run_on(s, sql, params, detail::deadline_after(timeout_), prepared)
                 : co_await run_on(s, std::move(sql), std::move(params), detail::deadline_after(timeout_), prepared);
  // Sending again needs all four: a failure, on this Conn's first statement, that never reached
  // the server, and a pool to ask. A DELETE whose connection broke after it went out is reported,
  // not repeated, as it may have run.
  if (r || !first || !r.error().not_sent() || !pool_) co_return r;
  // The connection died while it sat in the pool, and nothing of the caller's ran on it: the
  // statement goes out once more, on a fresh connection.
  s.reset();
  // release() clears these members, so what the fresh connection must inherit is saved first.
  auto pool = pool_;
  const auto timeout = timeout_;
  const bool discard = discard_;
  const void* task = task_;
  auto place = std::move(share_place_);  // the share's place is kept for the fresh connection
  release();  // gives the dead connection's place back first: the pool may have no other
  auto fresh = co_await detail::PoolState::acquire_fresh(pool);
  // The Conn stays empty after this failure: its next call reports a closed connection.
  if (!fresh) co_return std::unexpected(std::move(fresh).error());
  *this = std::move(*fresh);
  share_place_ = std::move(place);
  // release() ended the task's lease, so it is begun again for the replacement.
  if (task) {
    pool->begin_lease(task);
    task_ = task;
  }
  // The assignment brought the fresh connection's own settings; the caller's time-out and discard
  // choice are put back.
  timeout_ = timeout;
  discard_ = discard;
  // Marks the fresh connection as used, so one statement goes out at most twice. Its deadline
  // below starts anew, leaving out the time spent waiting for the connection.
  used_ = true;
  s = session_;
  co_return co_await run_on(s, std::move(sql), std::move(params), detail::deadline_after(timeout_), prepared);
}

asio::awaitable<hv::Result<Row, Error>> Conn::query_one_params(std::string sql, std::vector<Param> params,
                                                               bool prepared) {
  auto rows = co_await query_params(std::move(sql), std::move(params), prepared);
  if (!rows) co_return std::unexpected(std::move(rows).error());
  if (rows->empty()) co_return std::unexpected(Error(Error::Kind::no_rows, "query returned no rows"));
  // Further rows are ignored, not an error. The Row shares ownership of the result, so it stays
  // valid after `rows` is gone.
  co_return (*rows)[0];
}

asio::awaitable<hv::Result<std::optional<Row>, Error>> Conn::query_opt_params(std::string sql,
                                                                               std::vector<Param> params,
                                                                               bool prepared) {
  auto rows = co_await query_params(std::move(sql), std::move(params), prepared);
  if (!rows) co_return std::unexpected(std::move(rows).error());
  // No row is a success with an empty optional here, unlike in query_one_params.
  if (rows->empty()) co_return std::optional<Row>();
  co_return std::optional<Row>((*rows)[0]);
}

asio::awaitable<hv::Result<std::uint64_t, Error>> Conn::execute_params(std::string sql, std::vector<Param> params,
                                                                       bool prepared) {
  auto rows = co_await query_params(std::move(sql), std::move(params), prepared);
  if (!rows) co_return std::unexpected(std::move(rows).error());
  co_return rows->affected();
}

asio::awaitable<hv::Result<Transaction, Error>> Conn::transaction() {
  if (!session_) co_return std::unexpected(closed_error());
  // An open transaction that is already marked for rollback does not count, since that rollback
  // runs before the BEGIN.
  if (!session_->rollback_pending && session_->in_transaction()) {
    co_return std::unexpected(Error(Error::Kind::usage, "a transaction is already open on this connection"));
  }
  // BEGIN may itself move to a fresh connection, but it sets used_, so no later statement of the
  // transaction can slip onto another connection outside it.
  auto r = co_await query_params("BEGIN", {});
  if (!r) co_return std::unexpected(std::move(r).error());
  co_return Transaction(this);
}

asio::awaitable<hv::Result<void, Error>> Conn::listen(std::string channel) {
  if (!session_) co_return std::unexpected(closed_error());
  session_->listening = true;
  auto r = co_await query_params("LISTEN " + quote_identifier(channel), {});
  // session_ can also be null here, when no fresh connection could be had.
  if (session_) session_->listening = true;  // the statement may have gone out on a fresh connection
  if (!r) co_return std::unexpected(std::move(r).error());
  co_return hv::Result<void, Error>{};
}

asio::awaitable<hv::Result<Notification, Error>> Conn::wait_notification(std::chrono::milliseconds timeout) {
  if (!session_) co_return std::unexpected(closed_error());
  auto s = session_;
  // Taken before the hop to the strand, so time spent queueing there counts against the time-out.
  const auto deadline = detail::deadline_after(timeout);
  co_return co_await asio::co_spawn(s->strand(), wait_on(s, deadline), asio::use_awaitable);
}

// ---- Transaction --------------------------------------------------------------------------

Transaction::Transaction(Transaction&& other) noexcept : conn_(std::exchange(other.conn_, nullptr)) {}

// An unfinished transaction that is assigned over is abandoned, as if it had been destroyed.
Transaction& Transaction::operator=(Transaction&& other) noexcept {
  if (this != &other) {
    abandon();
    conn_ = std::exchange(other.conn_, nullptr);
  }
  return *this;
}

Transaction::~Transaction() { abandon(); }

void Transaction::abandon() {
  // No I/O from a destructor: the rollback runs before the connection's next statement,
  // or before the pool lends it again (see PoolState::release).
  if (conn_ && conn_->session_) conn_->session_->rollback_pending = true;
  conn_ = nullptr;
}

namespace {
Error finished_error() { return Error(Error::Kind::usage, "the transaction is already finished"); }
}  // namespace

asio::awaitable<hv::Result<Rows, Error>> Transaction::query_params(std::string sql, std::vector<Param> params,
                                                                  bool prepared) {
  // After commit or rollback conn_ is null, so a late statement fails instead of running outside
  // the transaction.
  if (!conn_) co_return std::unexpected(finished_error());
  co_return co_await conn_->query_params(std::move(sql), std::move(params), prepared);
}

asio::awaitable<hv::Result<Row, Error>> Transaction::query_one_params(std::string sql, std::vector<Param> params,
                                                                      bool prepared) {
  if (!conn_) co_return std::unexpected(finished_error());
  co_return co_await conn_->query_one_params(std::move(sql), std::move(params), prepared);
}

asio::awaitable<hv::Result<std::optional<Row>, Error>> Transaction::query_opt_params(std::string sql,
                                                                                      std::vector<Param> params,
                                                                                      bool prepared) {
  if (!conn_) co_return std::unexpected(finished_error());
  co_return co_await conn_->query_opt_params(std::move(sql), std::move(params), prepared);
}

asio::awaitable<hv::Result<std::uint64_t, Error>> Transaction::execute_params(std::string sql,
                                                                              std::vector<Param> params,
                                                                              bool prepared) {
  if (!conn_) co_return std::unexpected(finished_error());
  co_return co_await conn_->execute_params(std::move(sql), std::move(params), prepared);
}

asio::awaitable<hv::Result<void, Error>> Transaction::commit() {
  if (!conn_) co_return std::unexpected(finished_error());
  // Cleared before the wait: whatever COMMIT returns, this object is finished and its destructor
  // marks no rollback.
  Conn* conn = std::exchange(conn_, nullptr);
  auto r = co_await conn->query_params("COMMIT", {});
  if (!r) co_return std::unexpected(std::move(r).error());
  // PostgreSQL answers COMMIT in a failed transaction with success and the tag ROLLBACK, so the
  // tag is the only sign that nothing was stored.
  if (r->command_tag() == "ROLLBACK") {
    co_return std::unexpected(
        Error(Error::Kind::rolled_back, "the transaction was rolled back because a statement in it failed"));
  }
  co_return hv::Result<void, Error>{};
}

// Rolls back at once and reports the outcome, where the destructor can only leave a mark for
// later.
asio::awaitable<hv::Result<void, Error>> Transaction::rollback() {
  if (!conn_) co_return std::unexpected(finished_error());
  Conn* conn = std::exchange(conn_, nullptr);
  auto r = co_await conn->query_params("ROLLBACK", {});
  if (!r) co_return std::unexpected(std::move(r).error());
  co_return hv::Result<void, Error>{};
}

}  // namespace pg
