#include "daemon/routes/user/jobs.hpp"

#include "common/json.hpp"
#include "daemon/auth/authenticate.hpp"
#include "daemon/auth/authenticate_with.hpp"
#include "daemon/ids.hpp"
#include "daemon/middleware/suspension.hpp"
#include "daemon/routes/frame.hpp"
#include "daemon/routes/rows.hpp"
#include "daemon/routes/user/scopes.hpp"
#include "daemon/ws/handler.hpp"
#include "pg/pool.hpp"

#include <boost/describe/class.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace halvenord::routes::user::jobs {

namespace {


// The stream's rule: an audit row of the caller under the job's correlation id.
// Polled by clients while their jobs run: prepared once per connection.
constexpr pg::Prepared find_sql{ws::handler::visible_job_sql};

// The same job read with the caller: joined to authentication's own lookup of the session or
// token, next to the caller's account (for the suspension gate, which leaves this route to
// its handler), so that a lookup is one statement. $2 is the job id, NULL when the path's is
// malformed (nothing is read then).
constexpr std::string_view kJobColumns =
    ", j.id AS job_id, j.correlation_id AS job_correlation_id, j.kind AS job_kind, j.status AS job_status, "
    "j.result AS job_result, j.error AS job_error, j.queued_at AS job_queued_at, j.started_at AS job_started_at, "
    "j.finished_at AS job_finished_at";
constexpr std::string_view kJobJoin =
    " LEFT JOIN jobs j ON j.id = $2::uuid AND EXISTS ( SELECT 1 FROM audit_log al WHERE al.correlation_id = "
    "j.correlation_id AND al.actor_user_id = u.id )";

std::int64_t unix_seconds(hv::TimePoint t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

boost::json::value seconds_or_null(const std::optional<hv::TimePoint>& t) {
  return t ? boost::json::value(unix_seconds(*t)) : boost::json::value(nullptr);
}


// The job's columns, each named `prefix` + its member's name.
struct JobRow {
  Uuid id{};
  Uuid correlation_id{};
  std::string kind;
  std::string status;
  std::optional<boost::json::value> result;
  std::optional<std::string> error;
  hv::TimePoint queued_at{};
  std::optional<hv::TimePoint> started_at;
  std::optional<hv::TimePoint> finished_at;
};
BOOST_DESCRIBE_STRUCT(JobRow, (), (id, correlation_id, kind, status, result, error, queued_at, started_at, finished_at))

// The caller's account beside it, for the suspension gate.
struct GateRow {
  std::optional<std::string> account_status;
  std::optional<hv::TimePoint> account_suspended_until;
};
BOOST_DESCRIBE_STRUCT(GateRow, (), (account_status, account_suspended_until))

// The answer from a row with the job's columns.
http::Response answer(const pg::Row& row, std::string_view prefix) {
  auto job = named_as<JobRow>(row, prefix);
  if (!job) return db_problem(job.error());

  boost::json::object out;
  out["correlation_id"] = ids::to_string(job->correlation_id);
  out["error"] = or_null(job->error);
  out["finished_at"] = seconds_or_null(job->finished_at);
  out["id"] = ids::to_string(job->id);
  out["kind"] = std::move(job->kind);
  out["queued_at"] = unix_seconds(job->queued_at);
  out["result"] = job->result ? std::move(*job->result) : boost::json::value(nullptr);
  out["started_at"] = seconds_or_null(job->started_at);
  out["status"] = std::move(job->status);
  // Written with every object's keys in byte order, those of the stored result included.
  return http::Response::json(200, hv::json::to_string(boost::json::value(std::move(out))));
}

// When the front authenticates otherwise, or a layer already did: the frame, the gate's check
// and the lookup, each a statement of its own.
asio::awaitable<http::Response> get_framed(const AppState& state, http::Request req, Route route) {
  auto caller = co_await authenticate(req, state);
  if (!caller) co_return std::move(caller).error();
  auth::remember_caller(req, *caller);
  if (auto refused = co_await middleware::suspension::check(state, caller->user_id))
    co_return problem(std::move(*refused));
  auto call = co_await frame(req, state, route);
  if (!call) co_return std::move(call).error();
  auto conn = co_await state.db->acquire();
  if (!conn) co_return db_problem(conn.error());
  auto found = co_await conn->query_opt(find_sql, call->id, call->caller.user_id);
  if (!found) co_return db_problem(found.error());
  if (!*found) co_return problem(ApiError::not_found());
  co_return answer(**found, "");
}

}  // namespace

asio::awaitable<http::Response> get(const AppState& state, http::Request req) {
  const Route route = scopes::route_of(req, "id");
  if (auth::authenticate_hook() != &auth::authenticate || req.extensions().get<auth::AuthUser>() != nullptr)
    co_return co_await get_framed(state, std::move(req), route);

  // The frame's checks in its order, the gate's first, on the row of one statement.
  static const std::string session = auth::session_lookup(
      std::string(middleware::suspension::account_columns).append(kJobColumns),
      std::string(middleware::suspension::account_join).append(kJobJoin));
  static const std::string token = auth::token_lookup(
      std::string(middleware::suspension::account_columns).append(kJobColumns),
      std::string(middleware::suspension::account_join).append(kJobJoin));
  auto id = path_uuid(req, route.path_id);
  const std::optional<Uuid> job = id ? std::optional<Uuid>(*id) : std::nullopt;
  auth::CallerLookups lookups{{session}, {token}, pg::make_params(job)};
  auto found = co_await auth::authenticate_with(req, state, std::move(lookups));
  if (!found) co_return problem(std::move(found).error());
  const pg::Row& row = found->row;

  auto gate = named_as<GateRow>(row);
  if (!gate) co_return db_problem(gate.error());
  if (auto refused =
          middleware::suspension::refusal(gate->account_status, gate->account_suspended_until, state.clock->now()))
    co_return problem(std::move(*refused));
  if (route.session_only && !found->caller.is_session()) co_return problem(ApiError::unauthenticated());
  if (!id) co_return std::move(id).error();
  if (!route.scope.empty()) {
    if (auto refused = require_scope(found->caller, route.scope)) co_return std::move(*refused);
  }
  auto seen = row.get<std::optional<Uuid>>("job_id");
  if (!seen) co_return db_problem(seen.error());
  if (!*seen) co_return problem(ApiError::not_found());
  co_return answer(row, "job_");
}

http::Router routes(AppState state) {
  http::Router r;
  r.get("/jobs/{id}", bind(std::move(state), &get));
  return r;
}

}  // namespace halvenord::routes::user::jobs
