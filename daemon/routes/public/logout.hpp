#pragma once
// POST /api/public/v1/auth/logout, on both listeners.
//
// Ends the session named by the listener's session cookie ("hv_session_admin" on the admin
// listener, "hv_session_user" on the user listener) if it is a valid session of that
// listener, and clears that cookie. Always 200 {"ok":true} with
// "set-cookie: {name}=; Secure; HttpOnly; SameSite=Strict; Path=/; Max-Age=0"; an unknown,
// expired or foreign session, or a database failure, changes nothing else. The other
// listener's cookie and session and the "hv_csrf" cookie are left alone. Reached with the
// router kind Public (a wiring fault): Internal "logout handler reached with Public RouterKind".
#include "daemon/app_state.hpp"
#include "daemon/middleware/extensions.hpp"
#include "http/handler.hpp"

#include <boost/asio/awaitable.hpp>

namespace halvenord::routes::public_::logout {

boost::asio::awaitable<http::Response> logout(AppState state, RouterKind kind, http::Headers headers);

http::Handler handler(AppState state);

}  // namespace halvenord::routes::public_::logout
