#include "support/lock_holder.hpp"

#include <libpq-fe.h>

#include <chrono>

namespace hv::test {

namespace {

// "" or the statement's error.
std::string exec(PGconn* c, const std::string& sql) {
  PGresult* r = PQexec(c, sql.c_str());
  const auto status = PQresultStatus(r);
  std::string err = status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK ? "" : PQresultErrorMessage(r);
  PQclear(r);
  return err.empty() ? err : sql + ": " + err;
}

// Other sessions of this database waiting for a lock; -1 on failure. Within a transaction the
// server answers from the sessions it saw at the first look unless that view is dropped first,
// and a session opened later would never be counted.
int lock_waiters(PGconn* c) {
  if (!exec(c, "SELECT pg_stat_clear_snapshot()").empty()) return -1;
  PGresult* r = PQexec(c,
                       "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                       "AND wait_event_type = 'Lock' AND pid <> pg_backend_pid()");
  int n = -1;
  if (PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1) n = std::stoi(PQgetvalue(r, 0, 0));
  PQclear(r);
  return n;
}

// What the other sessions of this database are doing, one line each (for a failure message).
std::string sessions(PGconn* c) {
  PGresult* r = PQexec(c,
                       "SELECT concat_ws(' ', pid, state, wait_event_type, wait_event, left(query, 120)) "
                       "FROM pg_stat_activity WHERE datname = current_database() AND pid <> pg_backend_pid()");
  std::string out;
  if (PQresultStatus(r) == PGRES_TUPLES_OK) {
    for (int i = 0; i < PQntuples(r); ++i) out += std::string("\n  ") + PQgetvalue(r, i, 0);
  }
  PQclear(r);
  return out;
}

}  // namespace

LockHolder::LockHolder(std::string conninfo, std::string lock_sql, int waiters, std::string then_sql) {
  thread_ = std::thread([this, conninfo = std::move(conninfo), lock_sql = std::move(lock_sql), waiters,
                         then_sql = std::move(then_sql)] {
    PGconn* c = PQconnectdb(conninfo.c_str());
    const auto fail = [&](std::string error, bool before_lock) {
      if (before_lock) locked_.set_value(error);
      done_.set_value(std::move(error));
      PQfinish(c);
    };
    if (PQstatus(c) != CONNECTION_OK) return fail(std::string("connect: ") + PQerrorMessage(c), true);
    if (auto e = exec(c, "BEGIN"); !e.empty()) return fail(e, true);
    if (auto e = exec(c, lock_sql); !e.empty()) return fail(e, true);
    locked_.set_value("");
    // The order comes from the count of sessions waiting for the lock, read again until it is
    // reached (the pause only spaces the reads). The bound is the test runner's own deadline for
    // one call, so a slow machine makes the writers arrive later, never fails the test.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    for (;;) {
      const int n = lock_waiters(c);
      if (n < 0) return fail("count lock waiters failed", false);
      if (n >= waiters) break;
      if (std::chrono::steady_clock::now() > give_up) {
        const auto others = sessions(c);
        exec(c, "ROLLBACK");
        return fail("fewer than " + std::to_string(waiters) + " sessions came to wait for the lock:" + others, false);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (!then_sql.empty()) {
      if (auto e = exec(c, then_sql); !e.empty()) return fail(e, false);
    }
    if (auto e = exec(c, "COMMIT"); !e.empty()) return fail(e, false);
    done_.set_value("");
    PQfinish(c);
  });
}

LockHolder::~LockHolder() {
  if (thread_.joinable()) thread_.join();
}

std::string LockHolder::wait_locked() { return locked_result_.get(); }

std::string LockHolder::finish() {
  auto r = done_result_.get();
  if (thread_.joinable()) thread_.join();
  return r;
}

}  // namespace hv::test
