#include "daemon/routes/user/db_calls.hpp"

#include "helper_client/client.hpp"
#include "helper_client/host_router.hpp"

#include <string>

namespace halvenord::routes::user::db_calls {

namespace asio = boost::asio;

asio::awaitable<hv::Result<Helper, ApiError>> helper_of(AppState state, boost::uuids::uuid account_id) {
  if (!state.host_router) co_return std::unexpected(ApiError::internal("host router: not configured"));
  auto client = co_await state.host_router->host_for_account(account_id);
  if (!client) co_return std::unexpected(ApiError::internal("host router: " + client.error().to_string()));
  co_return std::move(*client);
}

asio::awaitable<hv::Result<void, ApiError>> ask(Helper helper, helper_client::Request request,
                                                helper_client::ResponseKind expected, std::string_view failed) {
  const auto verb = request.verb();
  auto reply = co_await helper->call(std::move(request));
  if (!reply) co_return std::unexpected(ApiError::internal(std::string(failed) + reply.error()));
  if (reply->kind() != expected)
    co_return std::unexpected(ApiError::internal(helper_client::unexpected_response(verb, *reply)));
  co_return hv::Result<void, ApiError>{};
}

}  // namespace halvenord::routes::user::db_calls
