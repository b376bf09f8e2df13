#include "daemon/routes/user/db_calls.hpp"

#include "daemon/routes/audited.hpp"
#include "daemon/routes/extract.hpp"
#include "helper_client/client.hpp"
#include "helper_client/host_router.hpp"
#include "pg/pool.hpp"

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

http::Response db_error(std::string_view context, const pg::Error& e) {
  return problem(ApiError::db(std::string(context) + e.message()));
}

boost::json::object ok() {
  boost::json::object o;
  o["ok"] = true;
  return o;
}

asio::awaitable<hv::Result<void, ApiError>> write_audited(AppState state, std::string_view context, RowChange change,
                                                          AuditRow row) {
  auto conn = co_await state.db->acquire();
  if (!conn) co_return std::unexpected(ApiError::db(std::string(context) + conn.error().message()));
  auto tx = co_await conn->transaction();
  if (!tx) co_return std::unexpected(ApiError::db(std::string(context) + tx.error().message()));
  if (auto changed = co_await change(*tx); !changed) co_return std::unexpected(std::move(changed).error());
  co_return co_await commit_audited(*tx, std::move(state), std::move(row));
}

}  // namespace halvenord::routes::user::db_calls
