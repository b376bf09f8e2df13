#include "daemon/middleware/csrf.hpp"

#include "auth/token.hpp"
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

std::optional<std::string_view> session_cookie_name(const http::Request& req) {
  const auto* kind = req.extensions().get<RouterKind>();
  if (kind == nullptr) return std::nullopt;
  switch (*kind) {
    case RouterKind::Admin: return "hv_session_admin";
    case RouterKind::User: return "hv_session_user";
    case RouterKind::Public: return std::nullopt;
  }
  return std::nullopt;
}

bool token_matches(const http::Request& req) {
  const auto cookie = req.cookie(csrf_cookie);
  const auto header = req.header(csrf_header);
  if (!cookie || !header || cookie->size() != ::auth::kTokenChars) return false;
  return ::auth::constant_time_equal(*header, *cookie);
}

boost::asio::awaitable<http::Response> checked(http::Request req, http::Handler next, AppState state) {
  if (unsafe(req.method())) {
    if (const auto name = session_cookie_name(req)) {
      const auto session = req.cookie(*name);
      if (session && !session->empty() && !token_matches(req)) {
        auto caller = co_await auth::authenticate_request(req, state);
        if (caller && caller->is_session()) co_return problem_response(ApiError::csrf_invalid());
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
