#pragma once
// JobError: the error of a job run, returned by a kind's run and rollback and by the
// dispatcher. Its display text is what a failed job stores in its `error` column.
#include "daemon/ids.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace pg {
class Error;
}

namespace halvenord::jobs {

struct JobError {
  enum class Kind : std::uint8_t {
    Helper,      // "helper: {}"
    Db,          // "db: {}"
    Validation,  // "validation: {field}: {message}"
    Internal,    // "internal: {}"
    Requeued,    // "job no longer running (requeued under us): {job_id}"
  };

  Kind kind = Kind::Internal;
  std::string message;  // Helper, Db, Internal: the text; Validation: the message
  std::string field;    // Validation: the field
  Uuid job_id{};        // Requeued: the job
  // Nothing was done and the same step may well go through a little later (its host could
  // not be reached, what it needs is busy for a moment, the database was away): the runner
  // defers the job, which goes on from its journal, instead of failing it (see runner.hpp).
  bool transient = false;

  static JobError helper(std::string text);
  // A helper call that failed before the helper could act: Helper `text`, transient.
  static JobError unreachable(std::string text);
  // What the step needs is held by another change for now: Internal `text`, transient.
  static JobError busy(std::string text);
  // A helper refused the step, doing nothing, because another site's file fails its host's
  // configuration: Helper `text`, transient (the step goes through once that site is mended).
  static JobError held_up(std::string text);
  static JobError db(std::string text);
  static JobError validation(std::string field, std::string message);
  static JobError internal(std::string text);
  static JobError requeued(const Uuid& job_id);

  // The display text.
  std::string to_string() const;

  friend bool operator==(const JobError&, const JobError&) = default;
};

// Whether a statement failed because the database could not be reached or the connection went
// away (a restart of the server, a broken connection), rather than on the server's answer.
bool database_away(const pg::Error& e);

// A statement of a job that failed: Db `context` ("select host: {}") filled with the
// database's text, ready to return; transient when the database was away (database_away): the
// job is deferred and goes on from its journal, as when its host is out of reach.
//
//   if (!row) co_return db("select host: {}", row.error());
std::unexpected<JobError> db(std::string_view context, const pg::Error& e);

// A statement's outcome as a step of a job: nothing, or Db `context` filled with the
// database's text.
//
//   HV_CO_TRY(or_db("mark terminated: {}", co_await pool.execute(mark_sql, id)));
template <class T>
std::expected<void, JobError> or_db(std::string_view context, const std::expected<T, pg::Error>& outcome) {
  if (!outcome) return db(context, outcome.error());
  return {};
}

}  // namespace halvenord::jobs

template <>
struct fmt::formatter<halvenord::jobs::JobError> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const halvenord::jobs::JobError& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
  }
};
