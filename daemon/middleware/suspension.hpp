#pragma once
// The suspension gate of the user application: the owner of a suspended hosting account
// cannot use the user API, but keeps the profile and security pages.
//
// Per request (path without query): an exempt path passes. A request with neither the
// "hv_session_user" cookie nor a Bearer credential passes. Otherwise the caller is
// authenticated (the session of the cookie, else the API token; any failure passes the
// request on to the handler's own authentication, which then answers it), and
// its account is read: "SELECT status, suspended_until FROM hosting_accounts WHERE
// user_id = $1". No account passes; status "suspended", "terminating" or "terminated" is
// refused with Forbidden "account suspended by administrator"; a suspended_until after the clock's now with Forbidden
// "account temporarily suspended (resource limit)"; a database failure answers Db.
//
// Exempt paths: the profile pages (/api/user/v1/me, /me/password and /me/activity exactly;
// /me/2fa/ and /me/recovery-codes/ as prefixes; /me/sessions, /me/api-tokens and
// /me/passkeys as prefixes without a separator), and so that a suspended user is not
// trapped in the session, /api/public/v1/auth/logout, /api/public/v1/status and
// /api/public/v1/csrf. Comparisons are byte-exact.
#include "daemon/app_state.hpp"
#include "http/handler.hpp"

#include <string_view>

namespace halvenord::middleware::suspension {

inline constexpr std::string_view suspended_by_admin = "account suspended by administrator";
inline constexpr std::string_view suspended_for_limit = "account temporarily suspended (resource limit)";

bool is_exempt(std::string_view path) noexcept;

boost::asio::awaitable<http::Response> gate(const AppState& state, http::Request req, const http::Handler& next);

http::Layer layer(AppState state);

}  // namespace halvenord::middleware::suspension
