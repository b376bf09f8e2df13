#include "src/session.hpp"

#include "common/log.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <libpq-fe.h>

#include <cerrno>
#include <thread>

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/types.h>

namespace pg::detail {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view log_target = "halvenord::pg";

boost::json::value text(std::string_view s) { return boost::json::value(boost::json::string_view(s.data(), s.size())); }

// Session settings that make result text one fixed shape (see pg/value.hpp).
constexpr std::string_view session_options = "-c TimeZone=UTC -c DateStyle=ISO -c bytea_output=hex";

std::string trimmed(const char* s) {
  std::string m = s ? s : "";
  while (!m.empty() && (m.back() == '\n' || m.back() == ' ' || m.back() == '\r')) m.pop_back();
  return m;
}

std::string field(const PGresult* r, int code) {
  const char* v = PQresultErrorField(r, code);
  return v ? v : "";
}

}  // namespace

// NOTICE, WARNING, ... sent by the server go to the log, never to stderr. An error that comes
// outside any statement (FATAL, PANIC: the server is ending the session) reaches us this way.
void Session::notice_receiver(void* arg, const PGresult* r) {
  const std::string severity = field(r, PG_DIAG_SEVERITY_NONLOCALIZED);
  const std::string message = field(r, PG_DIAG_MESSAGE_PRIMARY);
  const std::string sqlstate = field(r, PG_DIAG_SQLSTATE);
  auto* notices = static_cast<Notices*>(arg);
  if (notices && (severity == "FATAL" || severity == "PANIC")) notices->ended = true;
  const int pid = notices ? notices->pid : 0;
  hv::log::Level level = hv::log::Level::info;
  if (severity == "WARNING") level = hv::log::Level::warn;
  else if (severity == "LOG" || severity.starts_with("DEBUG")) level = hv::log::Level::debug;
  if (!hv::log::enabled(log_target, level)) return;
  hv::log::write(level, log_target, "postgres notice",
                 {{"severity", text(severity)},
                  {"notice", text(message)},
                  {"sqlstate", text(sqlstate)},
                  {"backend_pid", pid}});
}

namespace {

Error error_from_result(const PGresult* r) {
  std::string sqlstate = field(r, PG_DIAG_SQLSTATE);
  if (sqlstate.empty()) {
    // Made up by libpq (lost connection and the like): no server fields.
    return Error(Error::Kind::connection, trimmed(PQresultErrorMessage(r)));
  }
  Error::ServerFields f;
  f.sqlstate = std::move(sqlstate);
  f.message = field(r, PG_DIAG_MESSAGE_PRIMARY);
  f.detail = field(r, PG_DIAG_MESSAGE_DETAIL);
  f.hint = field(r, PG_DIAG_MESSAGE_HINT);
  f.constraint = field(r, PG_DIAG_CONSTRAINT_NAME);
  f.table = field(r, PG_DIAG_TABLE_NAME);
  f.column = field(r, PG_DIAG_COLUMN_NAME);
  f.severity = field(r, PG_DIAG_SEVERITY_NONLOCALIZED);
  return Error::server(std::move(f));
}

std::string millis_text(SteadyClock::duration d) {
  return std::to_string(std::chrono::round<std::chrono::milliseconds>(d).count()) + " ms";
}

}  // namespace

hv::Result<std::shared_ptr<const ConnectParams>, Error> parse_conninfo(std::string_view conninfo) {
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(std::string(conninfo).c_str(), &err);
  if (!opts) {
    Error e(Error::Kind::connect, err ? trimmed(err) : "out of memory parsing the connection string");
    if (err) PQfreemem(err);
    return std::unexpected(std::move(e));
  }
  auto params = std::make_shared<ConnectParams>();
  std::string options;
  for (PQconninfoOption* o = opts; o->keyword; ++o) {
    if (!o->val) continue;
    std::string_view key = o->keyword;
    if (key == "options") {
      options = o->val;
    } else if (key != "client_encoding") {
      params->keys.emplace_back(key);
      params->values.emplace_back(o->val);
    }
  }
  PQconninfoFree(opts);
  if (!options.empty()) options.push_back(' ');
  options += session_options;
  params->keys.emplace_back("options");
  params->values.push_back(std::move(options));
  params->keys.emplace_back("client_encoding");
  params->values.emplace_back("UTF8");
  return std::shared_ptr<const ConnectParams>(std::move(params));
}

// Arms the session's timer for one exchange: when it fires (on `ex`, the executor of the
// coroutine that runs the exchange), the socket wait is cancelled and the exchange ends with a
// timeout.
class Session::DeadlineScope {
 public:
  DeadlineScope(Session& s, const asio::any_io_executor& ex, Deadline deadline, std::string_view what) : s_(s) {
    s_.timed_out_ = false;
    s_.timeout_text_ = std::string(what) + " timed out after " + millis_text(deadline - SteadyClock::now());
    const auto generation = ++s_.deadline_generation_;
    s_.timer_.expires_at(deadline);
    s_.timer_.async_wait(asio::bind_executor(ex, [weak = s_.weak_from_this(), generation](boost::system::error_code ec) {
      if (ec) return;
      auto self = weak.lock();
      if (!self || self->deadline_generation_ != generation) return;
      self->timed_out_ = true;
      boost::system::error_code ignored;
      self->sock_.cancel(ignored);
    }));
  }
  ~DeadlineScope() {
    ++s_.deadline_generation_;
    s_.timer_.cancel();
  }
  DeadlineScope(const DeadlineScope&) = delete;
  DeadlineScope& operator=(const DeadlineScope&) = delete;

 private:
  Session& s_;
};

namespace {
// Marks the session busy for one exchange. A second exchange started while one runs (two
// coroutines sharing a Conn) is refused rather than interleaved.
class BusyScope {
 public:
  explicit BusyScope(std::atomic<bool>& b) : busy_(b), owner_(!b.exchange(true)) {}
  ~BusyScope() {
    if (owner_) busy_ = false;
  }
  explicit operator bool() const { return owner_; }

 private:
  std::atomic<bool>& busy_;
  bool owner_;
};

Error in_use_error() { return Error(Error::Kind::usage, "the connection is in use by another statement"); }
}  // namespace

Session::Session(asio::any_io_executor strand, pg_conn* conn)
    : strand_(strand), context_(&asio::query(strand, asio::execution::context)), conn_(conn), sock_(strand),
      timer_(strand) {}

void Session::move_to(const asio::any_io_executor& io) {
  auto strand = asio::make_strand(io);
  const bool open = sock_.is_open();
  if (open) sock_.release();
  sock_ = asio::posix::stream_descriptor(strand);
  timer_ = asio::steady_timer(strand);
  strand_ = strand;
  context_ = &asio::query(strand_, asio::execution::context);
  if (open) rebind_socket();
}

Session::~Session() {
  // The descriptor belongs to libpq: release it (deregistering it from the reactor)
  // before PQfinish closes it.
  if (sock_.is_open()) sock_.release();
  if (abandoned_ && PQstatus(conn_) == CONNECTION_OK) {
    // A statement may still run on the server; ask it to stop. PQcancel blocks (it opens
    // a connection of its own), so it runs on a short-lived thread of its own.
    if (PGcancel* cancel = PQgetCancel(conn_)) {
      try {
        std::thread([cancel] {
          char buf[256];
          PQcancel(cancel, buf, sizeof buf);
          PQfreeCancel(cancel);
        }).detach();
      } catch (...) {
        PQfreeCancel(cancel);
      }
    }
  }
  PQfinish(conn_);
}

bool Session::usable() const { return !broken_ && !busy_ && PQstatus(conn_) == CONNECTION_OK; }

bool Session::in_transaction() const {
  const auto st = PQtransactionStatus(conn_);
  return st == PQTRANS_INTRANS || st == PQTRANS_INERROR;
}

std::string Session::last_error() const {
  std::string m = trimmed(PQerrorMessage(conn_));
  return m.empty() ? "connection lost" : m;
}

Error Session::fail(Error::Kind kind, std::string message) {
  broken_ = true;
  return Error(kind, std::move(message));
}

void Session::rebind_socket() {
  // libpq may close its socket and open another (next host, SSL/GSS fallback), maybe with
  // the same number: register whatever it holds now.
  if (sock_.is_open()) sock_.release();
  const int fd = PQsocket(conn_);
  if (fd >= 0) {
    boost::system::error_code ec;
    sock_.assign(fd, ec);
  }
}

asio::awaitable<hv::Result<Session::Wait, Error>> Session::wait(Wait what) {
  if (timed_out_) co_return std::unexpected(Error(Error::Kind::timeout, timeout_text_));
  if (!sock_.is_open()) co_return std::unexpected(Error(Error::Kind::connection, last_error()));
  using WT = asio::posix::stream_descriptor::wait_type;
  boost::system::error_code ec;
  Wait got = what;
  if (what == Wait::read_or_write) {
    auto r = co_await (sock_.async_wait(WT::wait_read, use_tuple) || sock_.async_wait(WT::wait_write, use_tuple));
    if (r.index() == 0) {
      ec = std::get<0>(std::get<0>(r));
      got = Wait::read;
    } else {
      ec = std::get<0>(std::get<1>(r));
      got = Wait::write;
    }
  } else {
    std::tie(ec) = co_await sock_.async_wait(what == Wait::read ? WT::wait_read : WT::wait_write, use_tuple);
  }
  if (!ec) co_return got;
  if (timed_out_) co_return std::unexpected(Error(Error::Kind::timeout, timeout_text_));
  if (ec == asio::error::operation_aborted) co_return std::unexpected(Error(Error::Kind::cancelled, "operation cancelled"));
  co_return std::unexpected(Error(Error::Kind::connection, ec.message()));
}

hv::Result<void, Error> Session::consume() {
  if (!PQconsumeInput(conn_)) return std::unexpected(fail(Error::Kind::connection, last_error()));
  while (PGnotify* n = PQnotifies(conn_)) {
    pending_.push_back(Notification{n->relname ? n->relname : "", n->extra ? n->extra : "", n->be_pid});
    PQfreemem(n);
  }
  return {};
}

bool Session::more_input() const {
  int queued = 0;
  return ::ioctl(PQsocket(conn_), FIONREAD, &queued) == 0 && queued > 0;
}

bool Session::closed_by_peer() {
  // A server that ends a session sends a FATAL error first and then closes; libpq takes the
  // error as a notice and reports the end only at a later read. Look at what was read already,
  // peek for anything that arrived since (the usual answer: nothing, at one system call), and
  // read and look again while something did.
  for (int round = 0; round < 8; ++round) {
    // Parses what arrived (nothing runs: PQisBusy only reads the buffer), so that an error the
    // server sent on its way out reaches the notice receiver.
    (void)PQisBusy(conn_);
    if (notices_.ended || PQstatus(conn_) != CONNECTION_OK) return true;
    char byte = 0;
    const ssize_t n = ::recv(PQsocket(conn_), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) return true;
    if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
    if (!consume() || PQstatus(conn_) != CONNECTION_OK) return true;
  }
  return false;  // still receiving: it answers
}

asio::awaitable<hv::Result<void, Error>> Session::flush() {
  for (;;) {
    const int r = PQflush(conn_);
    if (r == 0) co_return hv::Result<void, Error>{};
    // The message did not go out whole: the server has not run it.
    if (r < 0) co_return std::unexpected(fail(Error::Kind::connection, last_error()).mark_not_sent());
    // The server may be waiting for us to read (notices) before it reads more.
    auto w = co_await wait(Wait::read_or_write);
    if (!w) {
      abandoned_ = true;
      broken_ = true;
      co_return std::unexpected(std::move(w).error());
    }
    if (*w == Wait::read) {
      if (auto c = consume(); !c) co_return std::unexpected(std::move(c).error());
    }
  }
}

asio::awaitable<hv::Result<std::shared_ptr<Session>, Error>> Session::connect(
    asio::any_io_executor strand, std::shared_ptr<const ConnectParams> params, Deadline deadline) {
  co_await asio::this_coro::throw_if_cancelled(false);
  std::vector<const char*> keys, values;
  for (std::size_t i = 0; i < params->keys.size(); ++i) {
    keys.push_back(params->keys[i].c_str());
    values.push_back(params->values[i].c_str());
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);
  pg_conn* raw = PQconnectStartParams(keys.data(), values.data(), 0);
  if (!raw) co_return std::unexpected(Error(Error::Kind::connect, "out of memory"));
  std::shared_ptr<Session> s(new Session(strand, raw));
  if (PQstatus(raw) == CONNECTION_BAD) co_return std::unexpected(Error(Error::Kind::connect, s->last_error()));
  PQsetNoticeReceiver(raw, &Session::notice_receiver, &s->notices_);
  {
    DeadlineScope scope(*s, strand, deadline, "connecting");
    PostgresPollingStatusType st = PGRES_POLLING_WRITING;
    for (;;) {
      if (st == PGRES_POLLING_OK) break;
      if (st == PGRES_POLLING_FAILED) co_return std::unexpected(Error(Error::Kind::connect, s->last_error()));
      s->rebind_socket();
      auto w = co_await s->wait(st == PGRES_POLLING_READING ? Wait::read : Wait::write);
      if (!w) {
        auto e = std::move(w).error();
        if (e.kind() == Error::Kind::connection) e = Error(Error::Kind::connect, e.message());
        co_return std::unexpected(std::move(e));
      }
      st = PQconnectPoll(raw);
    }
  }
  s->rebind_socket();
  if (PQsetnonblocking(raw, 1) != 0) co_return std::unexpected(Error(Error::Kind::connect, s->last_error()));
  s->pid_ = PQbackendPID(raw);
  s->notices_.pid = s->pid_;
  s->created_ = SteadyClock::now();
  co_return s;
}

asio::awaitable<hv::Result<Rows, Error>> Session::run(const std::string& sql, const std::vector<Param>& params,
                                                      bool prepared) {
  std::vector<const char*> values;
  std::vector<int> lengths, formats;
  std::vector<unsigned> types;
  values.reserve(params.size());
  for (const auto& p : params) {
    values.push_back(p.null ? nullptr : p.value.c_str());
    lengths.push_back(static_cast<int>(p.value.size()));
    formats.push_back(p.binary ? 1 : 0);
    types.push_back(p.type);
  }
  if (params.size() > 65535) co_return std::unexpected(Error(Error::Kind::usage, "too many parameters"));
  for (std::size_t i = 0; i < params.size(); ++i) {
    // libpq reads text parameters as C strings: a NUL would silently cut the value short.
    if (!params[i].null && !params[i].binary && params[i].value.find('\0') != std::string::npos) {
      co_return std::unexpected(
          Error(Error::Kind::usage, "parameter $" + std::to_string(i + 1) + " contains a NUL byte"));
    }
  }
  const int count = static_cast<int>(params.size());
  // A send that fails leaves nothing on the server: the statement did not run.
  const auto send_failed = [this]() -> Error {
    if (PQstatus(conn_) != CONNECTION_OK) return fail(Error::Kind::connection, last_error()).mark_not_sent();
    return Error(Error::Kind::usage, last_error());
  };

  const std::string* name = nullptr;
  if (prepared) {
    auto known = prepared_.find(sql);
    if (known == prepared_.end()) {
      std::string fresh = "hv_" + std::to_string(prepared_.size() + 1);
      if (!PQsendPrepare(conn_, fresh.c_str(), sql.c_str(), count, types.data())) co_return std::unexpected(send_failed());
      auto done = co_await collect();
      if (!done) co_return std::unexpected(std::move(done).error());
      known = prepared_.emplace(sql, std::move(fresh)).first;
    }
    name = &known->second;
  }
  const int sent = name ? PQsendQueryPrepared(conn_, name->c_str(), count, values.data(), lengths.data(),
                                              formats.data(), 0)
                        : PQsendQueryParams(conn_, sql.c_str(), count, types.data(), values.data(), lengths.data(),
                                            formats.data(), 0);
  if (!sent) co_return std::unexpected(send_failed());
  co_return co_await collect();
}

asio::awaitable<hv::Result<Rows, Error>> Session::collect() {
  if (auto f = co_await flush(); !f) co_return std::unexpected(std::move(f).error());

  std::shared_ptr<pg_result> ok;
  std::optional<Error> err;
  // The answer has seldom come by now: wait for it before the first read instead of trying a
  // read that finds nothing. (Starting a wait asks the reactor afresh whether the socket is
  // readable, so an answer that came meanwhile completes it at once.)
  constexpr int kReadsInARow = 8;
  int reads_in_a_row = 0;
  for (bool first = true;; first = false) {
    if (auto c = first ? hv::Result<void, Error>{} : consume(); !c) {
      abandoned_ = true;
      co_return std::unexpected(std::move(c).error());
    }
    bool done = false;
    while (!PQisBusy(conn_)) {
      PGresult* r = PQgetResult(conn_);
      if (!r) {
        done = true;  // drained: the connection is ready for the next statement
        break;
      }
      switch (PQresultStatus(r)) {
        case PGRES_TUPLES_OK:
        case PGRES_COMMAND_OK:
        case PGRES_EMPTY_QUERY:
          if (!ok && !err) {
            ok = std::shared_ptr<pg_result>(r, PQclear);
          } else {
            PQclear(r);
          }
          break;
        case PGRES_COPY_IN:
        case PGRES_COPY_OUT:
        case PGRES_COPY_BOTH:
          PQclear(r);
          abandoned_ = true;
          co_return std::unexpected(fail(Error::Kind::usage, "COPY is not supported"));
        default:
          if (!err) err = error_from_result(r);
          PQclear(r);
          break;
      }
    }
    if (done) break;
    // A long answer comes in pieces, and libpq reads one buffer of it at a time: read on while
    // the socket holds more, instead of a trip through the reactor (and behind whatever else
    // this thread has queued) for every piece, all with the connection held. A few reads in a
    // row at most, so that a huge answer still lets the thread's other work (and the deadline)
    // run between its pieces. (Before the first read there is no piece yet: straight to the wait.)
    if (!first && reads_in_a_row < kReadsInARow && more_input()) {
      ++reads_in_a_row;
      continue;
    }
    reads_in_a_row = 0;
    auto w = co_await wait(Wait::read);
    if (!w) {
      abandoned_ = true;
      broken_ = true;
      co_return std::unexpected(std::move(w).error());
    }
  }
  if (PQstatus(conn_) != CONNECTION_OK) broken_ = true;
  if (err) co_return std::unexpected(std::move(*err));
  if (!ok) co_return std::unexpected(fail(Error::Kind::connection, last_error()));
  co_return Rows(std::move(ok));
}

asio::awaitable<hv::Result<Rows, Error>> Session::exec(std::string sql, std::vector<Param> params, Deadline deadline,
                                                       bool prepared) {
  co_await asio::this_coro::throw_if_cancelled(false);
  co_return co_await exec_here(std::move(sql), std::move(params), deadline, prepared);
}

asio::awaitable<hv::Result<Rows, Error>> Session::exec_here(std::string sql, std::vector<Param> params,
                                                            Deadline deadline, bool prepared) {
  if (broken_ || PQstatus(conn_) != CONNECTION_OK) {
    co_return std::unexpected(Error(Error::Kind::usage, "the connection is closed"));
  }
  BusyScope busy(busy_);
  if (!busy) co_return std::unexpected(in_use_error());
  // What the server sent while the connection sat idle: its end (a restart, an administrator's
  // termination, an idle time-out) shows here, before anything is sent, at no round trip.
  if (closed_by_peer()) co_return std::unexpected(fail(Error::Kind::connection, last_error()).mark_not_sent());
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  DeadlineScope scope(*this, ex, deadline, "statement");
  if (rollback_pending) {
    // A transaction was dropped without commit: end it before anything else runs.
    auto r = co_await run("ROLLBACK", {});
    if (!r) co_return std::unexpected(std::move(r).error());
    rollback_pending = false;
  }
  co_return co_await run(sql, params, prepared);
}

asio::awaitable<hv::Result<void, Error>> Session::ping(Deadline deadline) {
  co_await asio::this_coro::throw_if_cancelled(false);
  if (broken_ || PQstatus(conn_) != CONNECTION_OK) {
    co_return std::unexpected(Error(Error::Kind::connection, "the connection is closed"));
  }
  BusyScope busy(busy_);
  if (!busy) co_return std::unexpected(in_use_error());
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  DeadlineScope scope(*this, ex, deadline, "connection check");
  co_return co_await sync();
}

asio::awaitable<hv::Result<void, Error>> Session::sync() {
  if (!PQenterPipelineMode(conn_)) co_return std::unexpected(fail(Error::Kind::connection, last_error()));
  if (!PQpipelineSync(conn_)) co_return std::unexpected(fail(Error::Kind::connection, last_error()).mark_not_sent());
  if (auto f = co_await flush(); !f) co_return std::unexpected(std::move(f).error());
  for (bool synced = false; !synced;) {
    if (auto c = consume(); !c) {
      abandoned_ = true;
      co_return std::unexpected(std::move(c).error());
    }
    while (!synced && !PQisBusy(conn_)) {
      PGresult* r = PQgetResult(conn_);
      if (!r) break;
      const auto status = PQresultStatus(r);
      PQclear(r);
      if (status == PGRES_PIPELINE_SYNC) {
        synced = true;
      } else {  // nothing was sent that has a result: the connection is out of step
        broken_ = true;
        co_return std::unexpected(fail(Error::Kind::connection, "unexpected answer to a synchronization point"));
      }
    }
    if (synced) break;
    auto w = co_await wait(Wait::read);
    if (!w) {
      abandoned_ = true;
      broken_ = true;
      co_return std::unexpected(std::move(w).error());
    }
  }
  if (!PQexitPipelineMode(conn_) || PQstatus(conn_) != CONNECTION_OK) {
    broken_ = true;
    co_return std::unexpected(fail(Error::Kind::connection, last_error()));
  }
  co_return hv::Result<void, Error>{};
}

asio::awaitable<hv::Result<void, Error>> Session::reset(Deadline deadline) {
  co_await asio::this_coro::throw_if_cancelled(false);
  if (!rollback_pending && !in_transaction()) co_return hv::Result<void, Error>{};
  if (broken_ || PQstatus(conn_) != CONNECTION_OK) {
    co_return std::unexpected(Error(Error::Kind::connection, "the connection is closed"));
  }
  BusyScope busy(busy_);
  if (!busy) co_return std::unexpected(in_use_error());
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  DeadlineScope scope(*this, ex, deadline, "rollback");
  auto r = co_await run("ROLLBACK", {});
  if (!r) co_return std::unexpected(std::move(r).error());
  rollback_pending = false;
  co_return hv::Result<void, Error>{};
}

asio::awaitable<hv::Result<Notification, Error>> Session::wait_notification(Deadline deadline) {
  co_await asio::this_coro::throw_if_cancelled(false);
  auto take = [this] {
    Notification n = std::move(pending_.front());
    pending_.pop_front();
    return n;
  };
  if (!pending_.empty()) co_return take();
  if (broken_ || PQstatus(conn_) != CONNECTION_OK) {
    co_return std::unexpected(Error(Error::Kind::connection, "the connection is closed"));
  }
  BusyScope busy(busy_);
  if (!busy) co_return std::unexpected(in_use_error());
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  DeadlineScope scope(*this, ex, deadline, "waiting for a notification");
  for (;;) {
    if (auto c = consume(); !c) co_return std::unexpected(std::move(c).error());
    if (!pending_.empty()) co_return take();
    if (PQstatus(conn_) != CONNECTION_OK) co_return std::unexpected(fail(Error::Kind::connection, last_error()));
    auto w = co_await wait(Wait::read);
    if (!w) {
      // Nothing was in flight: a deadline or a cancellation leaves the connection usable.
      if (w.error().kind() == Error::Kind::connection) broken_ = true;
      co_return std::unexpected(std::move(w).error());
    }
  }
}

}  // namespace pg::detail
