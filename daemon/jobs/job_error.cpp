/*
 * Builds the errors of job runs, renders their text and decides which database failures are worth
 * another try. The factories choose the kind; the transient flag is set separately and does not
 * show in the text.
 */
#include "daemon/jobs/job_error.hpp"

#include "pg/error.hpp"

#include <fmt/format.h>

namespace halvenord::jobs {

// The braces fill the fields in declared order: kind, message, field, job_id. The flag is left out
// and stays false, so a plain error is final.
JobError JobError::helper(std::string text) { return {Kind::Helper, std::move(text), {}, {}}; }
JobError JobError::unreachable(std::string text) {
  JobError e = helper(std::move(text));
  e.transient = true;
  return e;
}
// Built on internal(), so the text reads "internal: ..." although the job is only deferred.
JobError JobError::busy(std::string text) {
  JobError e = internal(std::move(text));
  e.transient = true;
  return e;
}
JobError JobError::held_up(std::string text) {
  JobError e = helper(std::move(text));
  e.transient = true;
  return e;
}
JobError JobError::db(std::string text) { return {Kind::Db, std::move(text), {}, {}}; }
JobError JobError::validation(std::string field, std::string message) {
  return {Kind::Validation, std::move(message), std::move(field), {}};
}
JobError JobError::internal(std::string text) { return {Kind::Internal, std::move(text), {}, {}}; }
JobError JobError::requeued(const Uuid& job_id) { return {Kind::Requeued, {}, {}, job_id}; }

std::string JobError::to_string() const {
  switch (kind) {
    case Kind::Helper:
      return fmt::format("helper: {}", message);
    case Kind::Db:
      return fmt::format("db: {}", message);
    case Kind::Validation:
      return fmt::format("validation: {}: {}", field, message);
    case Kind::Internal:
      return fmt::format("internal: {}", message);
    case Kind::Requeued:
      return fmt::format("job no longer running (requeued under us): {}", ids::to_string(job_id));
  }
  return fmt::format("internal: {}", message);
}

bool database_away(const pg::Error& e) {
  using Kind = pg::Error::Kind;
  switch (e.kind()) {
    case Kind::connect:
    case Kind::connection:
    case Kind::pool_timeout:
      return true;
    case Kind::server:
      // Connection exceptions, and the server shutting down, starting up or ending the session.
      return e.sqlstate().starts_with("08") || e.sqlstate().starts_with("57P0");
    default:
      return false;
  }
}

std::unexpected<JobError> db(std::string_view context, const pg::Error& e) {
  // The context is a format string known only at run time: without a {} the database's text would
  // be lost, and a malformed one throws. "select host: {}" with "timeout" displays as "db: select
  // host: timeout".
  JobError error = JobError::db(fmt::format(fmt::runtime(context), e.message()));
  error.transient = database_away(e);
  return std::unexpected(std::move(error));
}

}  // namespace halvenord::jobs
