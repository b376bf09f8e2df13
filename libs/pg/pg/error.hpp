#pragma once
// The error of every pg operation: a kind, the display text, and what the server sent
// with it (SQLSTATE and the diagnostic fields) when the server sent one.
#include <fmt/core.h>

#include <string>
#include <string_view>

namespace pg {

class Error {
 public:
  enum class Kind {
    connect,       // establishing a connection failed (libpq's message)
    connection,    // the connection broke during an exchange (libpq's message)
    timeout,       // the statement's deadline passed; the connection is closed
    cancelled,     // the awaiting operation was cancelled
    server,        // the server answered with an error (sqlstate() is set)
    pool_timeout,  // no connection could be had before the acquire time-out
    decode,        // a column is missing, NULL where a value was asked for, or unreadable
    no_rows,       // query_one found no row
    rolled_back,   // COMMIT ended in a rollback (an earlier statement had failed)
    usage,         // the call does not fit the state (closed connection, nested transaction)
  };

  Error() = default;
  Error(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  // A server error with its diagnostic fields (each may be empty).
  struct ServerFields {
    std::string sqlstate, message, detail, hint, constraint, table, column, severity;
  };
  static Error server(ServerFields fields);

  Kind kind() const { return kind_; }
  // The display text: the server's or libpq's message (no trailing newline), or our own
  // text for the kinds that have no such message.
  const std::string& message() const { return message_; }
  std::string_view sqlstate() const { return fields_.sqlstate; }
  std::string_view detail() const { return fields_.detail; }
  std::string_view hint() const { return fields_.hint; }
  std::string_view constraint() const { return fields_.constraint; }
  std::string_view table() const { return fields_.table; }
  std::string_view column() const { return fields_.column; }

  bool is_unique_violation() const { return sqlstate() == "23505"; }
  bool is_foreign_key_violation() const { return sqlstate() == "23503"; }
  bool is_not_null_violation() const { return sqlstate() == "23502"; }
  bool is_check_violation() const { return sqlstate() == "23514"; }
  bool is_serialization_failure() const { return sqlstate() == "40001"; }
  bool is_deadlock() const { return sqlstate() == "40P01"; }
  bool is_no_rows() const { return kind_ == Kind::no_rows; }
  bool is_timeout() const { return kind_ == Kind::timeout || kind_ == Kind::pool_timeout; }
  // The connection was found dead before the statement reached the server: it did not run,
  // and may be sent again on another connection.
  bool not_sent() const { return not_sent_; }
  Error& mark_not_sent() {
    not_sent_ = true;
    return *this;
  }

 private:
  Kind kind_ = Kind::usage;
  std::string message_;
  ServerFields fields_;
  bool not_sent_ = false;
};

std::string to_string(const Error& e);
std::string_view to_string(Error::Kind kind);

}  // namespace pg

// "{}" gives the display text.
template <>
struct fmt::formatter<pg::Error> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  template <class Ctx>
  auto format(const pg::Error& e, Ctx& ctx) const {
    return fmt::format_to(ctx.out(), "{}", e.message());
  }
};
