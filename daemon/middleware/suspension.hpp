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
// A route whose handler reads the caller, the account and its own rows in one statement
// (GET /api/user/v1/jobs/{id}) is passed on untouched (checked_by_handler): its handler makes
// the same check, with the same answers, after authentication and before anything else, the
// account read in its authenticating statement (account_columns, account_join, refusal).
//
// Exempt paths: the profile pages (/api/user/v1/me, /me/password and /me/activity exactly;
// /me/2fa/ and /me/recovery-codes/ as prefixes; /me/sessions, /me/api-tokens and
// /me/passkeys as prefixes without a separator), and so that a suspended user is not
// trapped in the session, /api/public/v1/auth/logout, /api/public/v1/status and
// /api/public/v1/csrf. Comparisons are byte-exact.
#include "common/clock.hpp"
#include "daemon/app_state.hpp"
#include "daemon/error.hpp"
#include "http/handler.hpp"
#include "http/request.hpp"

#include <boost/uuid/uuid.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace halvenord::middleware::suspension {

inline constexpr std::string_view suspended_by_admin = "account suspended by administrator";
inline constexpr std::string_view suspended_for_limit = "account temporarily suspended (resource limit)";

bool is_exempt(std::string_view path) noexcept;

// Whether the handler of the request makes the gate's check itself (see above).
bool checked_by_handler(const http::Request& req) noexcept;

// The caller's account for a widened authentication (daemon/auth/authenticate_with.hpp): the
// columns "account_status" and "account_suspended_until", null when the user has no account.
inline constexpr std::string_view account_columns =
    ", ha.status AS account_status, ha.suspended_until AS account_suspended_until";
inline constexpr std::string_view account_join = " LEFT JOIN hosting_accounts ha ON ha.user_id = u.id";

// The gate's verdict on an account (its status and suspended_until; no status: no account).
std::optional<ApiError> refusal(const std::optional<std::string>& status,
                                const std::optional<hv::TimePoint>& suspended_until, hv::TimePoint now);

// The gate's verdict on the account of `user_id`, read in a statement of its own: a refusal, or
// nothing when the caller may go on; a database failure is Db.
boost::asio::awaitable<std::optional<ApiError>> check(const AppState& state, boost::uuids::uuid user_id);

boost::asio::awaitable<http::Response> gate(const AppState& state, http::Request req, const http::Handler& next);

http::Layer layer(AppState state);

}  // namespace halvenord::middleware::suspension
