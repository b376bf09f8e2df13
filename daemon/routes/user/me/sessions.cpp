/*
 * Lists the caller's sessions and ends one of them by id. Both handlers start with frame, whose
 * error is already the finished response, and both read the caller's rows through list_active: the
 * listing turns them into Listed entries for JSON, while the deletion uses them to prove that the
 * id is the caller's before delete_ runs.
 */
#include "daemon/routes/user/me/sessions.hpp"

#include "auth/session.hpp"
#include "common/json.hpp"
#include "daemon/audit.hpp"
#include "daemon/ids.hpp"
#include "daemon/routes/frame.hpp"
#include "daemon/routes/user/scopes.hpp"

#include <boost/describe/class.hpp>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace halvenord::routes::user::sessions {

// A session as listed.
struct Listed {
  std::string id;
  std::string created_at;
  std::string last_seen_at;
  std::optional<std::string> ip;
  std::optional<std::string> user_agent;
  bool is_current = false;
};
BOOST_DESCRIBE_STRUCT(Listed, (), (id, created_at, last_seen_at, ip, user_agent, is_current))

namespace {


// ---- GET /me/sessions ----

asio::awaitable<http::Response> list(const AppState& state, http::Request req) {
  auto call = co_await frame(req, state, scopes::route_of(req));
  if (!call) co_return std::move(call).error();
  // Null when the request was not authenticated by a session; each entry then has is_current
  // false.
  const auto* current = call->caller.session();
  auto rows = co_await state.sessions->list_active(call->caller.user_id);
  if (!rows) co_return problem(ApiError::internal("list sessions: " + rows.error().to_string()));
  std::vector<Listed> out;
  out.reserve(rows->size());
  for (auto& s : *rows) {
    // Filled by position, so the order must follow Listed's fields; nullopt holds the place of ip,
    // which is set below only for a row that has one.
    Listed l{ids::to_string(s.id), time_text(s.created_at), time_text(s.last_seen_at), std::nullopt,
             std::move(s.user_agent), current != nullptr && current->id == s.id};
    if (s.ip) l.ip = s.ip->to_string();
    out.push_back(std::move(l));
  }
  co_return http::Response::json(200, hv::json::to_string(out));
}

// ---- DELETE /me/sessions/{id} ----

asio::awaitable<http::Response> revoke(const AppState& state, http::Request req) {
  auto call = co_await frame(req, state, scopes::route_of(req, "id"));
  if (!call) co_return std::move(call).error();
  auto rows = co_await state.sessions->list_active(call->caller.user_id);
  if (!rows) co_return problem(ApiError::internal("list sessions: " + rows.error().to_string()));
  // delete_ is given only the id, so ownership is settled here: an id outside the caller's active
  // sessions, whether foreign or unknown, gets the same 404 and nothing is deleted.
  const bool mine = std::any_of(rows->begin(), rows->end(), [&](const auto& s) { return s.id == call->id; });
  if (!mine) co_return problem(ApiError::not_found());
  auto deleted = co_await state.sessions->delete_(call->id);
  if (!deleted) co_return problem(ApiError::internal("revoke: " + deleted.error().to_string()));
  // Runs after the deletion, so an error here is answered although the session is already gone.
  auto written = co_await audit(state, audit_entry(call->caller.user_id, "profile.session.revoked", "session", call->id));
  if (!written) co_return problem(std::move(written).error());
  co_return http::Response(204);
}

}  // namespace

http::Router routes(AppState state) {
  http::Router r;
  r.get("/me/sessions", bind(state, &list));
  r.delete_("/me/sessions/{id}", bind(state, &revoke));
  return r;
}

}  // namespace halvenord::routes::user::sessions
