/*
 * Ends the session named by the listener's cookie and tells the browser to drop that cookie.
 * handle() takes the router kind from the request and logout() does the work, giving the same
 * answer whether or not a session was found.
 */
#include "daemon/routes/public/logout.hpp"

#include "auth/session.hpp"
#include "daemon/auth/authenticate.hpp"
#include "daemon/middleware/problem.hpp"

#include <fmt/format.h>

namespace halvenord::routes::public_::logout {
namespace {

namespace asio = boost::asio;

asio::awaitable<http::Response> handle(const AppState& state, http::Request req) {
  const auto* kind = req.extensions().get<RouterKind>();
  // A missing kind becomes Public, which logout() refuses.
  const RouterKind k = kind != nullptr ? *kind : RouterKind::Public;
  co_return co_await logout(std::move(state), k, req.headers());
}

}  // namespace

asio::awaitable<http::Response> logout(AppState state, RouterKind kind, http::Headers headers) {
  const auto origin = auth::origin_of(kind);
  if (!origin) {
    co_return middleware::problem_response(ApiError::internal("logout handler reached with Public RouterKind"));
  }
  const std::string_view name = auth::session_cookie_name(*origin);
  if (auto token = auth::session_cookie(headers, name)) {
    // Validating against *origin keeps a token of the other listener from ending its session here.
    auto session = co_await state.sessions->validate(std::move(*token), *origin);
    if (session) (void)co_await state.sessions->delete_(session->id);
  }
  http::Response res = http::Response::json(200, R"({"ok":true})");
  // Name and path must match the login cookie, or the browser keeps it.
  res.headers().add("set-cookie", fmt::format("{}=; Secure; HttpOnly; SameSite=Strict; Path=/; Max-Age=0", name));
  co_return res;
}

http::Handler handler(AppState state) {
  return [state = std::move(state)](http::Request req) { return handle(state, std::move(req)); };
}

}  // namespace halvenord::routes::public_::logout
