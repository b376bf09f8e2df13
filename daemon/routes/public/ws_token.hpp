#pragma once
// POST /api/public/v1/ws/token on both listeners: a WebSocket ticket for the session's
// caller, {"ticket":"<43 characters>"}. Sessions only: an API-token caller is answered
// Unauthenticated. The scope follows the session's origin (admin -> admin_all_jobs, user ->
// user_own_jobs). A failure of the ticket store is Internal "mint ticket: {}".
#include "daemon/app_state.hpp"
#include "http/handler.hpp"

#include <boost/asio/awaitable.hpp>

namespace halvenord::routes::public_::ws_token {

boost::asio::awaitable<http::Response> mint(AppState state, http::Request req);
http::Handler mint(AppState state);

}  // namespace halvenord::routes::public_::ws_token
