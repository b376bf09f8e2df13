/*
 * Answers GET /me/usage by resolving the caller and handing the user id to metrics::usage_summary,
 * whose object is sent with 200. The scope comes from the table behind scopes::route_of, and a
 * refused call returns before the account is read.
 */
#include "daemon/routes/user/me/usage.hpp"

#include "daemon/routes/frame.hpp"
#include "daemon/routes/user/metrics.hpp"
#include "daemon/routes/user/scopes.hpp"

namespace halvenord::routes::user::usage {

namespace {

boost::asio::awaitable<http::Response> me_usage(const AppState& state, http::Request req) {
  auto call = co_await frame(req, state, scopes::route_of(req));
  if (!call) co_return std::move(call).error();
  auto usage = co_await metrics::usage_summary(state, call->caller.user_id);
  if (!usage) co_return problem(std::move(usage).error());
  co_return json(200, *usage);
}

}  // namespace

http::Router routes(AppState state) {
  http::Router r;
  r.get("/me/usage", bind(state, &me_usage));
  return r;
}

}  // namespace halvenord::routes::user::usage
