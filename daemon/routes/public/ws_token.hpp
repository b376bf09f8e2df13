#pragma once
// POST /api/public/v1/ws/token on both listeners: a WebSocket ticket for the caller,
// {"ticket":"<43 characters>"}. A session's scope follows its origin (admin -> admin_all_jobs,
// user -> user_own_jobs); an API token of any scope gets user_own_jobs on the user listener
// (the stream still shows it only its own user's jobs) and Unauthenticated on the admin
// listener. A failure of the ticket store is Internal "mint ticket: {}".
#include "daemon/app_state.hpp"
#include "http/handler.hpp"

#include <boost/asio/awaitable.hpp>

namespace halvenord::routes::public_::ws_token {

boost::asio::awaitable<http::Response> mint(const AppState& state, http::Request req);
http::Handler mint(AppState state);

}  // namespace halvenord::routes::public_::ws_token
