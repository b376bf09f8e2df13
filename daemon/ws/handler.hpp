#pragma once
// The job stream: GET /ws/jobs/{id}?ticket=T on the admin and the user tree.
//
// The ticket is the credential (no cookie or bearer token is read). It is redeemed first, so
// it is consumed whatever follows; its scope must match the listener (admin tickets on the
// admin tree, user tickets on the user tree); on the user tree the job must be the user's
// (an audit_log row of the user under the job's correlation id). The handler subscribes to
// the job's events before it answers 101, then forwards every event as one JSON text frame
// until `done`, or sends the single frame {"kind":"done","status":"unknown"} when the job is
// not being run.
#include "daemon/app_state.hpp"
#include "daemon/jobs/events.hpp"
#include "http/handler.hpp"
#include "http/websocket.hpp"

#include <boost/asio/awaitable.hpp>

#include <string_view>

namespace halvenord::ws::handler {

inline constexpr std::string_view not_running_frame = R"({"kind":"done","status":"unknown"})";

// Who may see a job: a user is the actor of an audit row under the job's correlation id. The
// stream and the user tree's job lookup (daemon/routes/user/jobs) hold to the same rule, written
// here once for both statements; $1 is the job id, $2 the user.
// One boolean.
inline constexpr std::string_view owns_job_sql =
    "SELECT EXISTS ( SELECT 1 FROM jobs j WHERE j.id = $1 AND EXISTS ( SELECT 1 FROM audit_log al WHERE al.correlation_id = j.correlation_id AND al.actor_user_id = $2 ) )";
// The job's row, when the user may see it.
inline constexpr std::string_view visible_job_sql =
    "SELECT j.id, j.correlation_id, j.kind, j.status, j.result, j.error, j.queued_at, j.started_at, j.finished_at FROM jobs j WHERE j.id = $1 AND EXISTS ( SELECT 1 FROM audit_log al WHERE al.correlation_id = j.correlation_id AND al.actor_user_id = $2 )";

// The route's handler.
http::Handler job_socket(AppState state);
boost::asio::awaitable<http::Response> job_socket(const AppState& state, http::Request req);

// The two connection tasks.
boost::asio::awaitable<void> forward_events(http::WebSocket ws, jobs::JobEventReceiver receiver);
boost::asio::awaitable<void> reply_not_running(http::WebSocket ws);

}  // namespace halvenord::ws::handler
