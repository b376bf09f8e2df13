/*
 * Finds the helper client for an account's host or for a given host, and sends it one request.
 * Failures of either step become Internal errors whose text the handler may choose. A handler
 * passes the client from account_helper or host_helper on to call_helper, directly or through
 * call_expect, which also checks the reply's kind.
 */
#include "daemon/routes/host_helper.hpp"

#include "daemon/ids.hpp"
#include "helper_client/host_router.hpp"

namespace halvenord::routes {

namespace {
// The pattern arrives at run time, so fmt cannot check it when compiling; one it cannot parse
// throws fmt::format_error. For example, "host router: {}" with the text "timeout" gives "host
// router: timeout".
ApiError router_failure(const std::string& router, const auto& e) {
  return ApiError::internal(fmt::format(fmt::runtime(router), e.to_string()));
}
}  // namespace

boost::asio::awaitable<hv::Result<Helper, ApiError>> account_helper(AppState state, boost::uuids::uuid account_id,
                                                                    std::string router) {
  if (!state.host_router) co_return std::unexpected(ApiError::internal("host router: not configured"));
  auto client = co_await state.host_router->host_for_account(account_id);
  if (!client) co_return std::unexpected(router_failure(router, client.error()));
  // Its long calls count against the account's share of the host's places.
  co_return helper_client::for_whom(std::move(*client), helper_client::CallFor{ids::to_string(account_id), {}, {}});
}

boost::asio::awaitable<hv::Result<Helper, ApiError>> host_helper(AppState state,
                                                                 std::optional<boost::uuids::uuid> host_id,
                                                                 std::string router) {
  if (!state.host_router) co_return std::unexpected(ApiError::internal("host router: not configured"));
  auto client = co_await state.host_router->client_for_host(host_id);
  if (!client) co_return std::unexpected(router_failure(router, client.error()));
  co_return std::move(*client);
}

// The parameters are taken by value so that the coroutine owns the client and the request while it
// is suspended.
boost::asio::awaitable<hv::Result<helper_client::Response, ApiError>> call_helper(Helper helper,
                                                                                  helper_client::Request request,
                                                                                  std::string failed) {
  auto reply = co_await helper->call(std::move(request));
  if (!reply) co_return std::unexpected(ApiError::internal(fmt::format(fmt::runtime(failed), reply.error())));
  co_return std::move(*reply);
}

}  // namespace halvenord::routes
