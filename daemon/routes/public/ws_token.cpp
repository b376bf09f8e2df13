#include "daemon/routes/public/ws_token.hpp"

#include "daemon/middleware/extensions.hpp"
#include "daemon/middleware/problem.hpp"
#include "daemon/routes/principal.hpp"
#include "daemon/ws/ticket.hpp"

#include <fmt/format.h>

namespace halvenord::routes::public_::ws_token {

boost::asio::awaitable<http::Response> mint(const AppState& state, http::Request req) {
  auto caller = co_await auth::authenticate_request(req, state);
  if (!caller) co_return middleware::problem_response(std::move(caller).error());
  // A session's ticket follows the session's origin. An API token may follow its own user's
  // jobs on the user listener (the stream checks each job's owner); the admin listener stays
  // closed to tokens.
  const auto* session = caller->session();
  const auto* kind = req.extensions().get<RouterKind>();
  TicketScope scope = TicketScope::UserOwnJobs;
  if (session != nullptr) {
    scope = session->origin == ::auth::SessionOrigin::Admin ? TicketScope::AdminAllJobs : TicketScope::UserOwnJobs;
  } else if (kind == nullptr || *kind != RouterKind::User) {
    co_return middleware::problem_response(ApiError::unauthenticated());
  }
  if (!state.tickets) co_return middleware::problem_response(ApiError::internal("mint ticket: no ticket store"));
  auto ticket = co_await state.tickets->issue(caller->user_id, scope);
  if (!ticket) {
    co_return middleware::problem_response(ticket_store_failure("mint ticket", ticket.error()));
  }
  co_return http::Response::json(200, "{\"ticket\":\"" + *ticket + "\"}");
}

http::Handler mint(AppState state) {
  return [state = std::move(state)](http::Request req) { return mint(state, std::move(req)); };
}

}  // namespace halvenord::routes::public_::ws_token
