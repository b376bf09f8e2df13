/*
 * Refuses a state-changing request when its session cookie is live but its token header does not
 * match its token cookie. The tests run from cheap to costly: method, listener's session cookie,
 * token comparison, and only on a mismatch the authenticator. Whatever is not refused goes on to
 * the inner handler.
 */
#include "daemon/middleware/csrf.hpp"

#include "auth/token.hpp"
#include "daemon/auth/authenticate.hpp"
#include "daemon/middleware/extensions.hpp"
#include "daemon/middleware/problem.hpp"
#include "daemon/routes/principal.hpp"

#include <optional>
#include <string>

namespace halvenord::middleware {

namespace {

bool unsafe(http::Method m) {
  return m == http::Method::post || m == http::Method::put || m == http::Method::patch ||
         m == http::Method::delete_;
}

bool token_matches(const http::Request& req) {
  const auto cookie = req.cookie(csrf_cookie);
  const auto header = req.header(csrf_header);
  // The cookie must have the full token length, so an empty cookie and an empty header do not pass
  // as equal.
  if (!cookie || !header || cookie->size() != ::auth::kTokenChars) return false;
  return ::auth::constant_time_equal(*header, *cookie);
}

boost::asio::awaitable<http::Response> checked(http::Request req, const http::Handler& next, const AppState& state) {
  if (unsafe(req.method())) {
    // Without a RouterKind the origin stays empty and the request passes unchecked, so the
    // router-kind layer must run outside this one.
    const auto* kind = req.extensions().get<RouterKind>();
    const auto origin = kind ? auth::origin_of(*kind) : std::nullopt;
    // The session cookie as the authenticator reads it.
    if (origin && auth::session_cookie(req.headers(), auth::session_cookie_name(*origin))) {
      if (!token_matches(req)) {
        auto caller = co_await auth::authenticate_request(req, state);
        if (caller && caller->is_session()) co_return problem_response(ApiError::csrf_invalid());
        if (caller) auth::remember_caller(req, *caller);
      }
    }
  }
  co_return co_await next(std::move(req));
}

}  // namespace

http::Layer csrf_layer(AppState state) {
  return [state = std::move(state)](http::Handler next) -> http::Handler {
    return [next = std::move(next), state](http::Request req) { return checked(std::move(req), next, state); };
  };
}

}  // namespace halvenord::middleware
