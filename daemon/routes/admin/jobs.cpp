/*
 * Looks up one job by its id and answers it as JSON. The handler lets frame check the scope and
 * the path, reads the row with a prepared select, has the queue's own decoder turn it into a
 * JobRow and passes that to job_json, which other code can call too. A failure at one step ends
 * the request there with its own answer.
 */
#include "daemon/routes/admin/jobs.hpp"

#include "daemon/ids.hpp"
#include "daemon/routes/frame.hpp"
#include "pg/pool.hpp"

#include <fmt/format.h>

#include <optional>
#include <string>

namespace halvenord::routes::admin::jobs {

namespace {

using boost::json::object;

constexpr std::string_view read_scope = "jobs.read";

// The column list comes from the queue's code, as decode_job_row does, so the select names no
// columns of its own that could drift from the decoder.
const std::string kFind = fmt::format("SELECT {} FROM jobs WHERE id = $1", halvenord::jobs::job_row_columns);

boost::json::value time_or_null(const std::optional<hv::TimePoint>& t) {
  return t ? boost::json::value(time_text(*t)) : boost::json::value(nullptr);
}

// ---- GET /jobs/{id} ----

asio::awaitable<http::Response> get(const AppState& state, http::Request req) {
  auto call = co_await frame(req, state, {.scope = read_scope, .path_id = "id"});
  if (!call) co_return std::move(call).error();
  auto conn = co_await state.db->acquire();
  if (!conn) co_return db_problem(conn.error());
  auto row = co_await conn->query_opt(pg::Prepared{kFind}, call->id);
  if (!row) co_return db_problem(row.error());
  // The outer result tells of a failed query, the inner optional of a missing row; only the second
  // is a 404.
  if (!*row) co_return problem(ApiError::not_found());
  auto job = halvenord::jobs::decode_job_row(**row);
  if (!job) co_return db_problem(job.error());
  co_return json(200, job_json(*job));
}

}  // namespace

object job_json(const halvenord::jobs::JobRow& row) {
  object j;
  j["id"] = ids::to_string(row.id);
  j["correlation_id"] = ids::to_string(row.correlation_id);
  j["kind"] = row.kind;
  j["payload"] = row.payload;
  j["status"] = row.status;
  j["result"] = row.result ? *row.result : boost::json::value(nullptr);
  j["error"] = or_null(row.error);
  j["queued_at"] = time_text(row.queued_at);
  // A time that is not set stays in the answer as null, so the object has the same members for
  // each job.
  j["started_at"] = time_or_null(row.started_at);
  j["finished_at"] = time_or_null(row.finished_at);
  j["heartbeat_at"] = time_or_null(row.heartbeat_at);
  j["scheduled_for"] = time_text(row.scheduled_for);
  return j;
}

http::Router routes(AppState state) {
  http::Router r;
  r.get("/jobs/{id}", bind(state, &get));
  return r;
}

}  // namespace halvenord::routes::admin::jobs
