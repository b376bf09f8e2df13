#include "daemon/routes/user/me/usage.hpp"

#include "daemon/routes/user/extract.hpp"
#include "daemon/routes/user/metrics.hpp"

namespace halvenord::routes::user::me_usage {

namespace {

boost::asio::awaitable<http::Response> me_usage(const AppState& state, http::Request req) {
  auto caller = co_await authenticate(req, state);
  if (!caller) co_return std::move(caller).error();
  if (auto refused = require_scope(*caller, "sites.read")) co_return std::move(*refused);
  auto usage = co_await metrics::usage_summary(state, caller->user_id);
  if (!usage) co_return problem(std::move(usage).error());
  co_return json(200, *usage);
}

}  // namespace

http::Router routes(AppState state) {
  http::Router r;
  r.get("/me/usage", bind(state, &me_usage));
  return r;
}

}  // namespace halvenord::routes::user::me_usage
