/*
 * Works out who is calling from a request's headers, trying the listener's session cookie first
 * and a Bearer API token second. The router kind in the request's extensions picks the cookie name
 * and decides whether the admin role is needed. Each attempt ends in one of three ways: a caller,
 * nothing (the next credential is tried), or a database failure that ends the whole attempt. The
 * lookup SQL is assembled here from parts, so other code can add columns, joins and parameters and
 * receive the row together with the caller.
 */
#include "daemon/auth/authenticate.hpp"
#include "daemon/auth/authenticate_with.hpp"

#include "auth/api_token_store.hpp"
#include "auth/encoding.hpp"
#include "auth/token.hpp"
#include "pg/pool.hpp"
#include "pg/rows.hpp"

#include <array>
#include <cstddef>
#include <string>
#include <utility>

namespace halvenord::auth {
namespace {

namespace asio = boost::asio;
using ::auth::AuthError;
using ::auth::SessionOrigin;

// EXISTS folds the roles into one boolean, so a user with several roles still gives a single row.
constexpr std::string_view kStanding =
    "SELECT u.status, EXISTS(SELECT 1 FROM user_roles ur JOIN roles r ON r.id = ur.role_id "
    "WHERE ur.user_id = u.id AND r.name = 'admin') AS is_admin FROM users u WHERE u.id = $1";

// Accepts tab and the codes 32 to 126. A byte such as 0xC3 is 195 after the cast and is refused;
// empty text passes.
bool visible_or_tab(std::string_view v) noexcept {
  for (char ch : v) {
    const auto c = static_cast<unsigned char>(ch);
    if (c != '\t' && (c < 32 || c > 126)) return false;
  }
  return true;
}

// Strips blanks and tabs only. The result is a view into the argument's text and must not outlive
// it.
std::string_view trim(std::string_view s) noexcept {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

hv::Result<AuthUser, ApiError> refused() { return std::unexpected(ApiError::unauthenticated()); }

// A caller's column of a lookup: its expression and the name it is read by.
struct CallerColumn {
  std::string_view expression;
  std::string_view name;
};

// "SELECT " and the caller's columns. With `caller_row`, each one is read where that holds
// and null elsewhere.
template <std::size_t N>
std::string select_caller(const std::array<CallerColumn, N>& columns, std::string_view caller_row) {
  // For {"s.id", "id"} an empty `caller_row` gives "s.id AS id", and "x.n = 1" gives "CASE WHEN
  // x.n = 1 THEN s.id END AS id". The condition goes in as plain SQL text, so it must come from
  // code and not from request data.
  std::string out = "SELECT ";
  for (std::size_t i = 0; i < N; ++i) {
    const auto& [expression, name] = columns[i];
    if (i > 0) out += ", ";
    if (caller_row.empty()) {
      out.append(expression);
    } else {
      // There is no ELSE, and SQL then yields null, so added joins that return several rows need
      // not repeat the caller's values.
      out.append("CASE WHEN ").append(caller_row).append(" THEN ").append(expression).append(" END");
    }
    out.append(" AS ").append(name);
  }
  return out;
}

// The session of a token with its user's standing and admin role, in one statement.
constexpr std::array<CallerColumn, 11> kSessionColumns = {{
    {"s.id", "id"},
    {"s.user_id", "user_id"},
    {"s.token_hash", "token_hash"},
    {"s.origin", "origin"},
    {"s.created_at", "created_at"},
    {"s.last_seen_at", "last_seen_at"},
    {"s.expires_at", "expires_at"},
    {"s.ip", "ip"},
    {"s.user_agent", "user_agent"},
    {"u.status", "user_status"},
    {"EXISTS(SELECT 1 FROM user_roles ur JOIN roles r ON r.id = ur.role_id WHERE ur.user_id = s.user_id AND "
     "r.name = 'admin')",
     "is_admin"},
}};
// The LEFT JOIN keeps a session whose user row is gone. Its user_status is then null, which the
// standing check refuses.
constexpr std::string_view kSessionFrom = " FROM sessions s LEFT JOIN users u ON u.id = s.user_id";
// The token hash takes $1, so placeholders in added columns or joins start at $2.
constexpr std::string_view kSessionWhere = " WHERE s.token_hash = $1";

// How long a client is asked to wait when the database cannot be asked.
constexpr std::uint64_t kRetryAfterSeconds = 5;

// A failure of the database while authenticating is no verdict on the caller: answered 503,
// never 401, so that an outage does not sign every browser out.
ApiError unavailable(const AuthError&) { return ApiError::unavailable("database unavailable", kRetryAfterSeconds); }

bool is_db(const AuthError& e) { return e.kind == AuthError::Kind::Db; }

// The session of the listener's cookie, if it is usable and its user in good standing, with the
// row its lookup read.
asio::awaitable<hv::Result<std::optional<Authenticated>, ApiError>> by_session(const http::Headers& headers,
                                                                               const AppState& state,
                                                                               SessionOrigin origin,
                                                                               pg::Prepared lookup,
                                                                               std::vector<pg::Param> more_params) {
  // The cookie name depends on the listener, so only the cookie meant for this one is looked at.
  auto cookie = session_cookie(headers, session_cookie_name(origin));
  if (!cookie) co_return std::nullopt;
  auto session = co_await state.sessions->validate_with(std::move(*cookie), origin, lookup, std::move(more_params));
  if (!session) {
    // Only a database error is reported. Any other kind means the cookie is not usable, and the
    // request may still be accepted by its token.
    if (is_db(session.error())) co_return std::unexpected(unavailable(session.error()));
    co_return std::nullopt;
  }
  auto status = session->row.get<std::optional<std::string>>("user_status");
  auto is_admin = session->row.get<bool>("is_admin");
  // These fail when a column cannot be read, which says nothing about the caller. A null status is
  // no failure here: it arrives as an empty optional.
  if (!status || !is_admin) {
    co_return std::unexpected(ApiError::unavailable("database unavailable", kRetryAfterSeconds));
  }
  // An empty status compares unequal to "active", so a missing user is refused as well. The admin
  // role counts only on the admin listener.
  if (*status != "active" || (origin == SessionOrigin::Admin && !*is_admin)) co_return std::nullopt;
  Authenticated found;
  // Copied before the next line moves the record away.
  found.caller.user_id = session->record.user_id;
  found.caller.principal = std::move(session->record);
  found.row = std::move(session->row);
  co_return found;
}

// A token with its user's standing and admin role, in one statement.
constexpr std::array<CallerColumn, 11> kTokenColumns = {{
    {"t.id", "id"},
    {"t.user_id", "user_id"},
    {"t.name", "name"},
    {"t.token_hash", "token_hash"},
    {"t.scopes", "scopes"},
    {"t.last_used_at", "last_used_at"},
    {"t.revoked_at", "revoked_at"},
    {"t.created_at", "created_at"},
    {"t.expires_at", "expires_at"},
    {"u.status", "user_status"},
    {"EXISTS(SELECT 1 FROM user_roles ur JOIN roles r ON r.id = ur.role_id WHERE ur.user_id = t.user_id AND "
     "r.name = 'admin')",
     "is_admin"},
}};
constexpr std::string_view kTokenFrom = " FROM api_tokens t LEFT JOIN users u ON u.id = t.user_id";
// As with sessions, $1 is the hash and added parameters follow from $2.
constexpr std::string_view kTokenWhere = " WHERE t.token_hash = $1";

const CallerLookups& standing_lookups() {
  // The two strings are static and declared before `lookups`, so text that the lookups refer to
  // lives as long as they do. They are built once, on first use.
  static const std::string session = session_lookup("");
  static const std::string token = token_lookup("");
  static const CallerLookups lookups{{session}, {token}};
  return lookups;
}
constexpr pg::Prepared kMarkTokenUsed{"UPDATE api_tokens SET last_used_at = $1 WHERE id = $2"};

// The Bearer API token, if it is usable and its user in good standing on the listener. One
// connection serves the lookup and the write of the use, which is skipped while the stored
// one is less than a minute old.
asio::awaitable<hv::Result<std::optional<Authenticated>, ApiError>> by_api_token(const http::Headers& headers,
                                                                                 const AppState& state,
                                                                                 SessionOrigin origin,
                                                                                 pg::Prepared lookup,
                                                                                 std::vector<pg::Param> more_params) {
  const auto credential = bearer_token(headers);
  if (!credential) co_return std::nullopt;
  // A credential without the prefix cannot be an API token, so it ends here without a query.
  if (credential->size() < ::auth::kApiTokenPrefix.size() || !credential->starts_with(::auth::kApiTokenPrefix))
    co_return std::nullopt;
  // The hash covers the whole credential, prefix included, and only this hash goes into the
  // lookup.
  const ::auth::Sha256 digest = ::auth::sha256(::auth::as_bytes(*credential));
  const pg::Bytes hash(digest.begin(), digest.end());
  std::vector<pg::Param> params;
  params.reserve(1 + more_params.size());
  // Must go in first, because its position makes it $1; the added parameters then become $2
  // onwards in their given order.
  params.push_back(pg::to_param(hash));
  for (auto& p : more_params) params.push_back(std::move(p));
  auto conn = co_await state.api_tokens->pool().acquire();
  if (!conn) co_return std::unexpected(unavailable(AuthError::db(conn.error().message())));
  auto row = co_await conn->query_opt_params(std::string(lookup.sql), std::move(params), true);
  if (!row) co_return std::unexpected(unavailable(AuthError::db(row.error().message())));
  if (!*row) co_return std::nullopt;
  auto record = ::auth::decode_api_token(**row);
  auto status = (*row)->get<std::optional<std::string>>("user_status");
  auto is_admin = (*row)->get<bool>("is_admin");
  // A row that was found but cannot be decoded is answered as an outage, not as a refusal.
  if (!record || !status || !is_admin) co_return std::unexpected(ApiError::unavailable("database unavailable", kRetryAfterSeconds));
  const hv::TimePoint now = state.api_tokens->clock()->now();
  // The record is moved in and comes back through `checked`. A token that fails the check, for
  // whatever reason, counts as no caller.
  auto checked = ::auth::check_api_token(std::move(*record), digest, ::auth::kAnyScope, now);
  if (!checked) co_return std::nullopt;
  // Comes before the write below, so a caller refused here does not change last_used_at.
  if (*status != "active" || (origin == SessionOrigin::Admin && !*is_admin)) co_return std::nullopt;
  // Writes when there is no earlier use or when its age has reached kTouchAfter, the exact limit
  // included. The record handed back keeps the earlier last_used_at, not `now`.
  if (!checked->last_used_at || now - *checked->last_used_at >= ::auth::session::kTouchAfter) {
    auto marked = co_await conn->execute(kMarkTokenUsed, now, checked->id);
    // A failed write fails the request, even though the token itself was accepted.
    if (!marked) co_return std::unexpected(unavailable(AuthError::db(marked.error().message())));
  }
  Authenticated found;
  // Copied before `checked` is moved into the principal.
  found.caller.user_id = checked->user_id;
  found.caller.principal = std::move(*checked);
  found.row = std::move(**row);
  co_return found;
}

}  // namespace

// A public router has no session origin, and authenticate_with refuses a request that has none.
std::optional<SessionOrigin> origin_of(RouterKind kind) noexcept {
  switch (kind) {
    case RouterKind::Admin: return SessionOrigin::Admin;
    case RouterKind::User: return SessionOrigin::User;
    case RouterKind::Public: return std::nullopt;
  }
  return std::nullopt;
}

std::string_view session_cookie_name(SessionOrigin origin) noexcept {
  return origin == SessionOrigin::Admin ? kAdminSessionCookie : kUserSessionCookie;
}

// The scheme is matched with its exact case and one blank, so "bearer x" gives nothing, and
// neither does "Bearer " alone. What follows is not trimmed: a second blank would become part of
// the token.
std::optional<std::string> bearer_token(const http::Headers& headers) {
  constexpr std::string_view scheme = "Bearer ";
  const auto value = headers.get("authorization");
  if (!value || !visible_or_tab(*value)) return std::nullopt;
  if (value->size() <= scheme.size() || !value->starts_with(scheme)) return std::nullopt;
  return std::string(value->substr(scheme.size()));
}

// The first non-empty value under the name wins: looking for "sid" in "a=1; sid=; sid=x" gives
// "x". Names are compared with their exact case.
std::optional<std::string> session_cookie(const http::Headers& headers, std::string_view name) {
  const auto value = headers.get("cookie");
  if (!value || !visible_or_tab(*value)) return std::nullopt;
  std::string_view rest = *value;
  while (true) {
    const auto semi = rest.find(';');
    // With no semicolon left, `semi` is npos and substr takes all the remaining text, so the last
    // piece needs no special case.
    const std::string_view piece = trim(rest.substr(0, semi));
    // Split at the first '=', so "sid=a=b" gives the value "a=b". A piece without '=' is skipped.
    if (const auto eq = piece.find('='); eq != std::string_view::npos) {
      const std::string_view key = piece.substr(0, eq);
      const std::string_view val = piece.substr(eq + 1);
      if (key == name && !val.empty()) return std::string(val);
    }
    if (semi == std::string_view::npos) break;
    rest.remove_prefix(semi + 1);
  }
  return std::nullopt;
}

asio::awaitable<hv::Result<bool, AuthError>> in_good_standing(pg::Pool pool, boost::uuids::uuid user_id,
                                                              SessionOrigin origin) {
  auto conn = co_await pool.acquire();
  if (!conn) co_return std::unexpected(AuthError::db(conn.error().message()));
  auto row = co_await conn->query_opt(kStanding, user_id);
  if (!row) co_return std::unexpected(AuthError::db(row.error().message()));
  // An unknown user is a verdict of false, not an error; errors are kept for a database that could
  // not answer.
  if (!*row) co_return false;
  auto status = (*row)->get<std::string>("status");
  if (!status) co_return std::unexpected(AuthError::db(status.error().message()));
  auto is_admin = (*row)->get<bool>("is_admin");
  if (!is_admin) co_return std::unexpected(AuthError::db(is_admin.error().message()));
  if (*status != "active") co_return false;
  // On a listener other than the admin one, being active is enough.
  co_return origin != SessionOrigin::Admin || *is_admin;
}

// The pieces are joined without separators: `more_columns` has to begin with a comma, and
// `more_joins` and `order_by` with a blank. Added SQL can use the aliases s and u.
std::string session_lookup(std::string_view more_columns, std::string_view more_joins, std::string_view order_by,
                           std::string_view caller_row) {
  return select_caller(kSessionColumns, caller_row)
      .append(more_columns)
      .append(kSessionFrom)
      .append(more_joins)
      .append(kSessionWhere)
      .append(order_by);
}

// Follows the same rules for its pieces as session_lookup, with the alias t for the token in place
// of s.
std::string token_lookup(std::string_view more_columns, std::string_view more_joins, std::string_view order_by,
                         std::string_view caller_row) {
  return select_caller(kTokenColumns, caller_row)
      .append(more_columns)
      .append(kTokenFrom)
      .append(more_joins)
      .append(kTokenWhere)
      .append(order_by);
}

// `head` and `state` are references held across suspensions, so the caller must keep both alive
// until the result is there.
asio::awaitable<hv::Result<Authenticated, ApiError>> authenticate_with(const http::Request& head,
                                                                       const AppState& state,
                                                                       CallerLookups lookups) {
  const auto* kind = head.extensions().get<RouterKind>();
  // Without a router kind the listener is unknown, so the request is refused before any credential
  // is read.
  if (kind == nullptr) co_return std::unexpected(ApiError::unauthenticated());
  const auto origin = origin_of(*kind);
  if (!origin) co_return std::unexpected(ApiError::unauthenticated());

  // The added parameters are copied here because the token lookup may need them again; that later
  // use can move them.
  auto by_cookie = co_await by_session(head.headers(), state, *origin, lookups.session, lookups.more_params);
  if (!by_cookie) co_return std::unexpected(std::move(by_cookie).error());
  // A usable session settles the matter, and a Bearer header sent along with it is not examined.
  if (*by_cookie) co_return std::move(**by_cookie);
  auto by_token = co_await by_api_token(head.headers(), state, *origin, lookups.token, std::move(lookups.more_params));
  if (!by_token) co_return std::unexpected(std::move(by_token).error());
  if (*by_token) co_return std::move(**by_token);
  co_return std::unexpected(ApiError::unauthenticated());
}

asio::awaitable<hv::Result<AuthUser, ApiError>> authenticate(http::Request head, AppState state) {
  // `head` and `state` are taken by value, so this frame owns what authenticate_with refers to.
  auto found = co_await authenticate_with(head, state, standing_lookups());
  if (!found) co_return std::unexpected(std::move(found).error());
  co_return std::move(found->caller);
}

// Runs the full authentication and then refuses a caller who came in by token. An unusable cookie
// sent with a good token therefore ends in a refusal, and the token's use may still have been
// recorded.
asio::awaitable<hv::Result<AuthUser, ApiError>> authenticate_session_only(http::Request head, AppState state) {
  auto user = co_await authenticate(std::move(head), std::move(state));
  if (!user) co_return std::unexpected(std::move(user).error());
  if (!user->is_session()) co_return refused();
  co_return std::move(*user);
}

}  // namespace halvenord::auth
