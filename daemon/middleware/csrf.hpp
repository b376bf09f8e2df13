#pragma once
// The CSRF check (double submit), for requests that a session cookie authenticates.
//
// A request with an unsafe method (POST, PUT, PATCH, DELETE) that carries the session
// cookie of its listener ("hv_session_admin" on the admin API, "hv_session_user" on the
// user application) must send the header "x-csrf-token" equal, compared in constant time,
// to the "hv_csrf" cookie of the same request (43 characters, as the login and GET
// /api/public/v1/csrf issue it). Otherwise, if the session cookie does authenticate the
// request (a live session; the authenticator decides), it is refused with CsrfInvalid (403).
//
// Exempt: safe methods; the setup page and the deploy webhook (router kind Public); any
// request without the listener's session cookie (bearer tokens, enrolment tokens, the login
// of a browser that holds no session); and a request whose session cookie authenticates
// nobody, which the handler's own authentication answers.
#include "daemon/app_state.hpp"
#include "http/handler.hpp"

#include <string_view>

namespace halvenord::middleware {

inline constexpr std::string_view csrf_cookie = "hv_csrf";
inline constexpr std::string_view csrf_header = "x-csrf-token";

http::Layer csrf_layer(AppState state);

}  // namespace halvenord::middleware
