#include "daemon/routes/public/ws_token.hpp"

#include "daemon/middleware/problem.hpp"
#include "daemon/routes/principal.hpp"
#include "daemon/ws/ticket.hpp"

#include <fmt/format.h>

namespace halvenord::routes::public_::ws_token {

boost::asio::awaitable<http::Response> mint(AppState state, http::Request req) {
  auto caller = co_await auth::authenticate_request(req, state);
  if (!caller) co_return middleware::problem_response(std::move(caller).error());
  const auto* session = caller->session();
  if (session == nullptr) co_return middleware::problem_response(ApiError::unauthenticated());
  const TicketScope scope =
      session->origin == ::auth::SessionOrigin::Admin ? TicketScope::AdminAllJobs : TicketScope::UserOwnJobs;
  if (!state.tickets) co_return middleware::problem_response(ApiError::internal("mint ticket: no ticket store"));
  auto ticket = co_await state.tickets->issue(caller->user_id, scope);
  if (!ticket) {
    co_return middleware::problem_response(ApiError::internal(fmt::format("mint ticket: {}", ticket.error().to_string())));
  }
  co_return http::Response::json(200, "{\"ticket\":\"" + *ticket + "\"}");
}

http::Handler mint(AppState state) {
  return [state = std::move(state)](http::Request req) { return mint(state, std::move(req)); };
}

}  // namespace halvenord::routes::public_::ws_token
