/*
 * Takes a job stream request from the upgrade to the last frame. job_socket runs its checks in
 * order, answers with an error response at the first that fails, and otherwise accepts the upgrade
 * and passes the socket to a connection task: forward_events when a subscription was obtained,
 * reply_not_running when not. The ownership query needs the user id from the redeemed claims, so
 * it cannot move ahead of the redemption.
 */
#include "daemon/ws/handler.hpp"

#include "daemon/error.hpp"
#include "daemon/ids.hpp"
#include "daemon/middleware/extensions.hpp"
#include "daemon/middleware/problem.hpp"
#include "daemon/ws/ticket.hpp"
#include "pg/pool.hpp"

#include <fmt/format.h>

#include <optional>
#include <string>

namespace halvenord::ws::handler {

namespace {

// The framework's rejection of a query without exactly one `ticket`.
std::optional<http::Response> ticket_param(const http::Request& req, std::string& out) {
  // Pairs count whatever their value: ticket=a&ticket=b leaves "a" in out, brings seen to 2 and is
  // refused.
  int seen = 0;
  for (auto& [name, value] : req.query_params()) {
    if (name != "ticket") continue;
    if (++seen == 1) out = value;
  }
  if (seen == 0) return http::Response::text(400, "Failed to deserialize query string: missing field `ticket`");
  if (seen > 1) return http::Response::text(400, "Failed to deserialize query string: duplicate field `ticket`");
  return std::nullopt;
}

}  // namespace

boost::asio::awaitable<http::Response> job_socket(const AppState& state, http::Request req) {
  // Extraction: the upgrade, the router kind, the path id, the query.
  auto upgrade = http::websocket_upgrade(req);
  if (!upgrade) co_return std::move(upgrade).error();
  const auto* kind = req.extensions().get<RouterKind>();
  if (kind == nullptr) {
    co_return http::Response::text(500, "Missing request extension: Extension of type `RouterKind` was not found.");
  }
  const auto id_text = req.param("id").value_or("");
  const auto job_id = ids::parse_uuid(id_text);
  if (!job_id) {
    co_return http::Response::text(400, fmt::format("Invalid URL: Cannot parse `{}` to a UUID", id_text));
  }
  std::string ticket;
  // Last check before the ticket store is touched, so a malformed id or query does not cost the
  // client its ticket.
  if (auto rejected = ticket_param(req, ticket)) co_return std::move(*rejected);

  // 1. The ticket, consumed whatever follows.
  if (!state.tickets) co_return middleware::problem_response(ApiError::unauthenticated());
  auto claims = co_await state.tickets->redeem(std::move(ticket));
  if (!claims && claims.error().kind == TicketError::Kind::Internal)
    co_return middleware::problem_response(ticket_store_failure("redeem ticket", claims.error()));
  if (!claims) co_return middleware::problem_response(ApiError::unauthenticated());

  // 2. The scope must match the listener.
  const bool scope_ok = (*kind == RouterKind::Admin && claims->scope == TicketScope::AdminAllJobs) ||
                        (*kind == RouterKind::User && claims->scope == TicketScope::UserOwnJobs);
  if (!scope_ok) co_return middleware::problem_response(ApiError::unauthenticated());

  // 3. On the user tree, the job must be the user's.
  if (*kind == RouterKind::User) {
    if (!state.db) co_return middleware::problem_response(ApiError::db("no database pool"));
    std::optional<ApiError> failed;
    bool owns = false;
    {
      auto conn = co_await state.db->acquire();
      if (!conn) {
        failed = ApiError::db(fmt::format("{}", conn.error()));
      } else {
        // EXISTS yields a row even for an unknown job, so a missing job and another user's job
        // both read as false and get the same not-found answer.
        auto row = co_await conn->query_one(owns_job_sql, *job_id, claims->user_id);
        if (!row) {
          failed = ApiError::db(fmt::format("{}", row.error()));
        } else if (auto v = row->get<bool>(0); !v) {
          failed = ApiError::db(fmt::format("{}", v.error()));
        } else {
          owns = *v;
        }
      }
    }
    if (failed) co_return middleware::problem_response(std::move(*failed));
    if (!owns) co_return middleware::problem_response(ApiError::not_found());
  }

  // 4. Subscribe before answering, so that nothing sent from now on is missed.
  std::optional<jobs::JobEventReceiver> receiver;
  if (state.events) receiver = state.events->subscribe(*job_id);

  // 5. Answer 101 and hand the connection to its task.
  if (receiver) {
    // The lambda is not itself a coroutine: it moves the receiver into forward_events' own
    // parameter, so the running task does not depend on the captures. That move needs mutable and
    // leaves the capture spent after one call.
    co_return upgrade->accept([receiver = *receiver](http::WebSocket ws) mutable -> boost::asio::awaitable<void> {
      return forward_events(std::move(ws), std::move(receiver));
    });
  }
  co_return upgrade->accept([](http::WebSocket ws) { return reply_not_running(std::move(ws)); });
}

http::Handler job_socket(AppState state) {
  // job_socket takes the state by reference, here the closure's copy, so this handler must outlive
  // the requests it has started.
  return [state = std::move(state)](http::Request req) { return job_socket(state, std::move(req)); };
}

boost::asio::awaitable<void> forward_events(http::WebSocket ws, jobs::JobEventReceiver receiver) {
  for (;;) {
    auto item = co_await receiver.recv();
    std::optional<jobs::JobEvent> taken;
    if (auto* e = std::get_if<jobs::JobEvent>(&item)) {
      taken.emplace(std::move(*e));
    } else if (auto* lagged = std::get_if<jobs::JobEventReceiver::Lagged>(&item)) {
      // Falling behind does not end the stream: a count of 7 goes out as a Lag event carrying 7,
      // and the loop goes on.
      taken.emplace(jobs::JobEvent{jobs::JobEvent::Lag{lagged->count}});
    } else {
      break;  // closed: no sender is left
    }
    const jobs::JobEvent& event = *taken;
    const bool done = std::holds_alternative<jobs::JobEvent::Done>(event.value);
    auto sent = co_await ws.send_text(jobs::event_json(event));
    if (!sent) break;
    // Tested after the send, so the client gets the done frame before the socket is closed.
    if (done) break;
  }
  (void)co_await ws.close();
}

boost::asio::awaitable<void> reply_not_running(http::WebSocket ws) {
  (void)co_await ws.send_text(std::string(not_running_frame));
  // The send result is dropped because the socket is aborted whether or not the frame went out.
  ws.abort();
}

}  // namespace halvenord::ws::handler
