#pragma once
// A connection lent by the pool, and transactions on it.
//
//   auto conn = HV_CO_TRY(co_await pool.acquire());
//   auto rows = HV_CO_TRY(co_await conn.query("SELECT id, name FROM t WHERE owner = $1", owner));
//   auto n = HV_CO_TRY(co_await conn.execute("DELETE FROM t WHERE id = $1", id));
//
// Parameters are $1..$n only (see pg/value.hpp for the types). Each statement has a
// deadline (the pool's query_timeout unless set_timeout says otherwise). A statement whose
// exchange does not finish (deadline, cancellation, broken connection) leaves the
// connection closed: it is never handed out again. A server error (SQLSTATE) does not.
// The pool checks a connection only when it has been idle for a while; should the first
// statement of a lease find its connection dead before the statement went out, it is run
// once more on a fresh connection (later statements are not: the session may hold the
// caller's state by then).
//
// The Conn goes back to the pool when it is destroyed. It is used by one coroutine at a
// time, and must outlive the awaitables it returns (await them in the same expression).
#include "common/result.hpp"
#include "pg/error.hpp"
#include "pg/notification.hpp"
#include "pg/rows.hpp"
#include "pg/value.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pg {

// A statement the connection prepares once (on its first use there) and then runs by name:
// for the statements sent over and over (the job queue's, authentication's).
//   static constexpr pg::Prepared claim{"UPDATE jobs ..."};
//   auto row = co_await conn.query_opt(claim, id);
struct Prepared {
  std::string_view sql;
};

namespace detail {
class Session;
class PoolState;

// The variadic statement calls, shared by Conn and Transaction. They copy the SQL text and
// convert the arguments at once (no reference outlives the call) and hand them to the
// *_params functions.
template <class Self>
class QueryMethods {
 public:
  template <class... A>
  boost::asio::awaitable<hv::Result<Rows, Error>> query(std::string_view sql, A&&... args) {
    return self().query_params(std::string(sql), make_params(std::forward<A>(args)...));
  }
  // The first row; a no_rows error when there is none.
  template <class... A>
  boost::asio::awaitable<hv::Result<Row, Error>> query_one(std::string_view sql, A&&... args) {
    return self().query_one_params(std::string(sql), make_params(std::forward<A>(args)...));
  }
  // The first row, or nullopt when there is none.
  template <class... A>
  boost::asio::awaitable<hv::Result<std::optional<Row>, Error>> query_opt(std::string_view sql, A&&... args) {
    return self().query_opt_params(std::string(sql), make_params(std::forward<A>(args)...));
  }
  // The number of rows the statement changed (or returned).
  template <class... A>
  boost::asio::awaitable<hv::Result<std::uint64_t, Error>> execute(std::string_view sql, A&&... args) {
    return self().execute_params(std::string(sql), make_params(std::forward<A>(args)...));
  }

  // The same with a prepared statement.
  template <class... A>
  boost::asio::awaitable<hv::Result<Rows, Error>> query(Prepared stmt, A&&... args) {
    return self().query_params(std::string(stmt.sql), make_params(std::forward<A>(args)...), true);
  }
  template <class... A>
  boost::asio::awaitable<hv::Result<Row, Error>> query_one(Prepared stmt, A&&... args) {
    return self().query_one_params(std::string(stmt.sql), make_params(std::forward<A>(args)...), true);
  }
  template <class... A>
  boost::asio::awaitable<hv::Result<std::optional<Row>, Error>> query_opt(Prepared stmt, A&&... args) {
    return self().query_opt_params(std::string(stmt.sql), make_params(std::forward<A>(args)...), true);
  }
  template <class... A>
  boost::asio::awaitable<hv::Result<std::uint64_t, Error>> execute(Prepared stmt, A&&... args) {
    return self().execute_params(std::string(stmt.sql), make_params(std::forward<A>(args)...), true);
  }

 private:
  Self& self() { return static_cast<Self&>(*this); }
};
}  // namespace detail

class Transaction;
class Pool;

class Conn : public detail::QueryMethods<Conn> {
 public:
  Conn() = default;
  Conn(Conn&& other) noexcept;
  Conn& operator=(Conn&& other) noexcept;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn();

  bool valid() const { return session_ != nullptr; }
  explicit operator bool() const { return valid(); }

  // `prepared`: prepare the statement on this connection once and run it by name.
  boost::asio::awaitable<hv::Result<Rows, Error>> query_params(std::string sql, std::vector<Param> params,
                                                               bool prepared = false);
  boost::asio::awaitable<hv::Result<Row, Error>> query_one_params(std::string sql, std::vector<Param> params,
                                                                  bool prepared = false);
  boost::asio::awaitable<hv::Result<std::optional<Row>, Error>> query_opt_params(std::string sql,
                                                                                 std::vector<Param> params,
                                                                                 bool prepared = false);
  boost::asio::awaitable<hv::Result<std::uint64_t, Error>> execute_params(std::string sql, std::vector<Param> params,
                                                                          bool prepared = false);

  // BEGIN. The Transaction refers to this Conn, which must outlive it.
  boost::asio::awaitable<hv::Result<Transaction, Error>> transaction();

  // LISTEN on `channel` (quoted as an identifier). A connection that listened is closed
  // when it goes back to the pool, so no other user receives its notifications.
  boost::asio::awaitable<hv::Result<void, Error>> listen(std::string channel);
  // The next notification (also those that arrived during earlier statements). A timeout
  // error when none comes within `timeout`; waiting leaves the connection usable.
  boost::asio::awaitable<hv::Result<Notification, Error>> wait_notification(std::chrono::milliseconds timeout);

  // The deadline of each following statement on this lease (default: the pool's).
  void set_timeout(std::chrono::milliseconds timeout) { timeout_ = timeout; }
  std::chrono::milliseconds timeout() const { return timeout_; }

  int backend_pid() const;
  // True once an exchange failed to finish or the server closed the connection.
  bool is_broken() const;
  // Close the connection when it is released instead of returning it to the pool.
  void discard() { discard_ = true; }
  // This lease no longer counts as its task's for the pool's lease guard (see PoolSettings):
  // for a connection kept as the holder of session-level locks while its task works on
  // another connection. Whatever holds such connections must be bounded on its own.
  void detach_from_task();

 private:
  friend class detail::PoolState;
  friend class Pool;
  friend class Transaction;
  Conn(std::shared_ptr<detail::Session> session, std::shared_ptr<detail::PoolState> pool,
       std::chrono::milliseconds timeout);
  void release();

  std::shared_ptr<detail::Session> session_;
  std::shared_ptr<detail::PoolState> pool_;
  std::chrono::milliseconds timeout_{0};
  bool discard_ = false;
  // The place of this lease in a share of the pool (Pool::share), given up after the
  // connection went back.
  std::shared_ptr<void> share_place_;
  // The task that acquired this lease, while the pool's lease guard counts it.
  const void* task_ = nullptr;
  // A statement has been sent on this lease: from then on the session may hold state of the
  // caller's (a transaction, locks, LISTEN), so a dead connection is no longer replaced.
  bool used_ = false;
};

// An open transaction on a Conn. Destroyed without commit() or rollback(), it is rolled
// back: before the connection's next statement, or before the pool hands it out again.
class Transaction : public detail::QueryMethods<Transaction> {
 public:
  Transaction() = default;
  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&& other) noexcept;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  bool active() const { return conn_ != nullptr; }

  // `prepared`: prepare the statement on this connection once and run it by name.
  boost::asio::awaitable<hv::Result<Rows, Error>> query_params(std::string sql, std::vector<Param> params,
                                                               bool prepared = false);
  boost::asio::awaitable<hv::Result<Row, Error>> query_one_params(std::string sql, std::vector<Param> params,
                                                                  bool prepared = false);
  boost::asio::awaitable<hv::Result<std::optional<Row>, Error>> query_opt_params(std::string sql,
                                                                                 std::vector<Param> params,
                                                                                 bool prepared = false);
  boost::asio::awaitable<hv::Result<std::uint64_t, Error>> execute_params(std::string sql, std::vector<Param> params,
                                                                          bool prepared = false);

  // COMMIT. A rolled_back error when the server rolled back instead (a statement of the
  // transaction had failed), or the server's error (a deferred constraint, say).
  boost::asio::awaitable<hv::Result<void, Error>> commit();
  boost::asio::awaitable<hv::Result<void, Error>> rollback();

 private:
  friend class Conn;
  explicit Transaction(Conn* conn) : conn_(conn) {}
  void abandon();

  Conn* conn_ = nullptr;
};

}  // namespace pg
