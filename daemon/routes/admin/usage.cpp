/*
 * Answers a user's hosting usage by passing the path id to the usage summary of the user routes,
 * so the figures are computed in one place, and returns its result or error; frame is given no
 * scope here.
 */
#include "daemon/routes/admin/usage.hpp"

#include "daemon/routes/frame.hpp"
#include "daemon/routes/user/metrics.hpp"

namespace halvenord::routes::admin::usage {

namespace {

boost::asio::awaitable<http::Response> account_usage(const AppState& state, http::Request req) {
  auto call = co_await frame(req, state, {.path_id = "id"});
  if (!call) co_return std::move(call).error();
  auto usage = co_await user::metrics::usage_summary(state, call->id);
  if (!usage) co_return problem(std::move(usage).error());
  co_return json(200, *usage);
}

}  // namespace

http::Router routes(AppState state) {
  http::Router r;
  r.get("/accounts/{id}/usage", bind(state, &account_usage));
  return r;
}

}  // namespace halvenord::routes::admin::usage
