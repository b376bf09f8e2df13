#include "daemon/routes/user/jobs.hpp"

#include "common/json.hpp"
#include "daemon/ids.hpp"
#include "daemon/routes/frame.hpp"
#include "daemon/routes/user/scopes.hpp"
#include "daemon/ws/handler.hpp"
#include "pg/pool.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace halvenord::routes::user::jobs {

namespace {

namespace asio = boost::asio;

// The stream's rule: an audit row of the caller under the job's correlation id.
// Polled by clients while their jobs run: prepared once per connection.
constexpr pg::Prepared find_sql{ws::handler::visible_job_sql};

std::int64_t unix_seconds(hv::TimePoint t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

boost::json::value seconds_or_null(const std::optional<hv::TimePoint>& t) {
  return t ? boost::json::value(unix_seconds(*t)) : boost::json::value(nullptr);
}

http::Response failed(const pg::Error& e) { return problem(ApiError::db(e.message())); }

}  // namespace

asio::awaitable<http::Response> get(const AppState& state, http::Request req) {
  auto call = co_await frame(req, state, scopes::route_of(req, "id"));
  if (!call) co_return std::move(call).error();
  auto conn = co_await state.db->acquire();
  if (!conn) co_return failed(conn.error());
  auto found = co_await conn->query_opt(find_sql, call->id, call->caller.user_id);
  if (!found) co_return failed(found.error());
  if (!*found) co_return problem(ApiError::not_found());
  const pg::Row& row = **found;

  auto id = row.get<Uuid>(0);
  if (!id) co_return failed(id.error());
  auto correlation_id = row.get<Uuid>(1);
  if (!correlation_id) co_return failed(correlation_id.error());
  auto kind = row.get<std::string>(2);
  if (!kind) co_return failed(kind.error());
  auto status = row.get<std::string>(3);
  if (!status) co_return failed(status.error());
  auto result = row.get<std::optional<boost::json::value>>(4);
  if (!result) co_return failed(result.error());
  auto error = row.get<std::optional<std::string>>(5);
  if (!error) co_return failed(error.error());
  auto queued_at = row.get<hv::TimePoint>(6);
  if (!queued_at) co_return failed(queued_at.error());
  auto started_at = row.get<std::optional<hv::TimePoint>>(7);
  if (!started_at) co_return failed(started_at.error());
  auto finished_at = row.get<std::optional<hv::TimePoint>>(8);
  if (!finished_at) co_return failed(finished_at.error());

  boost::json::object out;
  out["correlation_id"] = ids::to_string(*correlation_id);
  out["error"] = or_null(*error);
  out["finished_at"] = seconds_or_null(*finished_at);
  out["id"] = ids::to_string(*id);
  out["kind"] = std::move(*kind);
  out["queued_at"] = unix_seconds(*queued_at);
  out["result"] = *result ? std::move(**result) : boost::json::value(nullptr);
  out["started_at"] = seconds_or_null(*started_at);
  out["status"] = std::move(*status);
  // Written with every object's keys in byte order, those of the stored result included.
  co_return http::Response::json(200, hv::json::to_string(boost::json::value(std::move(out))));
}

http::Router routes(AppState state) {
  http::Router r;
  r.get("/jobs/{id}", bind(std::move(state), &get));
  return r;
}

}  // namespace halvenord::routes::user::jobs
