#pragma once
// Request authentication: turns the head of a request into the caller (AuthUser,
// daemon/routes/principal.hpp) or refuses it with Unauthenticated (401, "unauthenticated"),
// never saying why. A database that cannot be asked is no verdict on the caller: that answers
// Unavailable (503 with "retry-after"), so that an outage signs nobody out. A session, its
// user's standing and role are read in one statement; its use is written back only when the
// stored one is more than a minute old.
//
// By listener (the RouterKind extension):
//   Public or none  refused at once, no header read;
//   User, Admin     the listener's session cookie ("hv_session_user", a session of origin
//                   user; "hv_session_admin", a session of origin admin); when it is absent or
//                   not usable, a Bearer API token "hv_pat_..." (looked up by the SHA-256 of
//                   the whole text, not revoked, not expired; its last_used_at is then set
//                   unless the stored one is less than a minute old, and a failure of that
//                   write refuses the token).
// The caller's user must also be in good standing: status 'active', and on the admin
// listener the role 'admin'. A session or token of a user who was locked, deactivated or
// demoted stops working at once.
//
// Scopes beyond "*" are the handlers' business (AuthUser::require_scope; on the user tree
// the scope table of daemon/routes/user/scopes.hpp).
#include "auth/session.hpp"
#include "common/result.hpp"
#include "daemon/app_state.hpp"
#include "daemon/error.hpp"
#include "daemon/middleware/extensions.hpp"
#include "daemon/routes/principal.hpp"
#include "http/headers.hpp"
#include "http/request.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace halvenord::auth {

inline constexpr std::string_view kAdminSessionCookie = "hv_session_admin";
inline constexpr std::string_view kUserSessionCookie = "hv_session_user";

// The caller of a request (see above). Matches the front's Authenticator, so start-up
// installs it with set_authenticate_hook(&authenticate).
boost::asio::awaitable<hv::Result<AuthUser, ApiError>> authenticate(http::Request head, AppState state);

// The session-only variant, for the routes that change a user's second factors: an API
// token caller is refused with Unauthenticated.
boost::asio::awaitable<hv::Result<AuthUser, ApiError>> authenticate_session_only(http::Request head,
                                                                                 AppState state);

// The Bearer credential of the first "authorization" header: its value must be visible
// ASCII or tab only, longer than 7 bytes and begin with exactly "Bearer "; the rest is
// returned unchanged (nothing trimmed).
std::optional<std::string> bearer_token(const http::Headers& headers);

// The value of cookie `name` in the first "cookie" header: the header must be visible
// ASCII or tab only; pieces split at ";" and trimmed; the name must equal `name` exactly;
// pieces without "=" or with an empty value are skipped; the first passing piece wins.
// Nothing is unquoted or decoded.
std::optional<std::string> session_cookie(const http::Headers& headers, std::string_view name);

// The session origin and cookie of a listener; nullopt for Public.
std::optional<::auth::SessionOrigin> origin_of(RouterKind kind) noexcept;
std::string_view session_cookie_name(::auth::SessionOrigin origin) noexcept;

// Whether the user may act on a listener: status 'active', and for the admin origin the
// role 'admin'. False for an unknown user; a database failure is Db.
boost::asio::awaitable<hv::Result<bool, ::auth::AuthError>> in_good_standing(pg::Pool pool,
                                                                             boost::uuids::uuid user_id,
                                                                             ::auth::SessionOrigin origin);

}  // namespace halvenord::auth
