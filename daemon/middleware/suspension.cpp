/*
 * Keeps callers with a suspended or closed hosting account away from the handlers, apart from some
 * exempt paths. The gate first passes requests that need no database work here: exempt paths, job
 * reads that the handler checks, and requests without credentials. For the rest it authenticates
 * the caller, check() reads the account's row, and refusal() decides from status and date.
 */
#include "daemon/middleware/suspension.hpp"

#include "daemon/auth/authenticate.hpp"
#include "daemon/middleware/problem.hpp"
#include "daemon/routes/principal.hpp"
#include "pg/pool.hpp"

#include <array>
#include <optional>
#include <string>

namespace halvenord::middleware::suspension {

namespace {

constexpr pg::Prepared select_account{"SELECT status, suspended_until FROM hosting_accounts WHERE user_id = $1"};

constexpr std::array<std::string_view, 6> exact_paths{
    "/api/user/v1/me",         "/api/user/v1/me/password", "/api/user/v1/me/activity",
    "/api/public/v1/auth/logout", "/api/public/v1/status",  "/api/public/v1/csrf",
};
// Entries without a closing slash match the collection itself as well as what lies below it:
// ".../me/sessions" and ".../me/sessions/7" both pass. They also match any longer name that begins
// the same way, so a new route with such a name would be exempt too.
constexpr std::array<std::string_view, 5> prefixes{
    "/api/user/v1/me/2fa/", "/api/user/v1/me/recovery-codes/", "/api/user/v1/me/sessions",
    "/api/user/v1/me/api-tokens", "/api/user/v1/me/passkeys",
};

}  // namespace

// Accepts GET or HEAD for exactly one segment after the prefix: "/api/user/v1/jobs/42" qualifies,
// "/api/user/v1/jobs/" and "/api/user/v1/jobs/42/log" do not. A match skips the gate, so that
// route's handler has to apply the suspension rule itself.
bool checked_by_handler(const http::Request& req) noexcept {
  constexpr std::string_view jobs = "/api/user/v1/jobs/";
  if (req.method() != http::Method::get && req.method() != http::Method::head) return false;
  const std::string_view path = req.path();
  if (!path.starts_with(jobs)) return false;
  const std::string_view id = path.substr(jobs.size());
  return !id.empty() && id.find('/') == std::string_view::npos;
}

// The status is tested before the date, so an account that is "suspended" and also has a future
// date gets the administrator's text.
std::optional<ApiError> refusal(const std::optional<std::string>& status,
                                const std::optional<hv::TimePoint>& suspended_until, hv::TimePoint now) {
  if (!status) return std::nullopt;
  // An account being deleted, or deleted, is closed as a suspended one is.
  if (*status == "suspended" || *status == "terminating" || *status == "terminated")
    return ApiError::forbidden(std::string(suspended_by_admin));
  // The end is exclusive: once now reaches suspended_until the account is open again, with no
  // change to its row.
  if (suspended_until && *suspended_until > now) return ApiError::forbidden(std::string(suspended_for_limit));
  return std::nullopt;
}

boost::asio::awaitable<std::optional<ApiError>> check(const AppState& state, boost::uuids::uuid user_id) {
  auto conn = co_await state.db->acquire();
  if (!conn) co_return ApiError::db(conn.error().message());
  auto row = co_await conn->query_opt(select_account, user_id);
  if (!row) co_return ApiError::db(row.error().message());
  // A user without a hosting account has nothing to suspend and passes.
  if (!*row) co_return std::nullopt;
  auto status = (*row)->get<std::string>("status");
  // The inner optional is a NULL date, which is valid; only the outer result reports a failed
  // read.
  auto until = (*row)->get<std::optional<hv::TimePoint>>("suspended_until");
  if (!status) co_return ApiError::db(status.error().message());
  if (!until) co_return ApiError::db(until.error().message());
  co_return refusal(*status, *until, state.clock->now());
}

bool is_exempt(std::string_view path) noexcept {
  for (auto p : exact_paths)
    if (path == p) return true;
  for (auto p : prefixes)
    if (path.starts_with(p)) return true;
  return false;
}

boost::asio::awaitable<http::Response> gate(const AppState& state, http::Request req, const http::Handler& next) {
  if (is_exempt(req.path()) || checked_by_handler(req)) co_return co_await next(std::move(req));
  // The credentials as the authenticator reads them, so that no spelling of a header gets a
  // caller past the gate that the handler would then accept.
  if (!auth::session_cookie(req.headers(), auth::kUserSessionCookie) && !auth::bearer_token(req.headers()))
    co_return co_await next(std::move(req));

  auto caller = co_await auth::authenticate_request(req, state);
  // Credentials that authenticate nobody go on inward, where the handler's own authentication
  // answers them.
  if (!caller) co_return co_await next(std::move(req));
  auth::remember_caller(req, *caller);

  // A database failure comes back as an error just like a suspension, so the gate stays closed
  // when the account cannot be read.
  if (auto refused = co_await check(state, caller->user_id)) co_return problem_response(std::move(*refused));
  co_return co_await next(std::move(req));
}

http::Layer layer(AppState state) {
  return [state = std::move(state)](http::Handler next) -> http::Handler {
    return [next = std::move(next), state](http::Request req) { return gate(state, std::move(req), next); };
  };
}

}  // namespace halvenord::middleware::suspension
