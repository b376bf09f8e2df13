#include "daemon/routes/admin/account_site.hpp"

#include "pg/pool.hpp"

namespace halvenord::routes::admin {

namespace detail {

boost::asio::awaitable<Taken<AccountSiteCall>> caller_account_site(const http::Request& req, const AppState& state) {
  auto caller = co_await authenticate(req, state);
  if (!caller) co_return std::unexpected(std::move(caller).error());
  auto account = path_uuid(req, "aid");
  if (!account) co_return std::unexpected(std::move(account).error());
  auto site = path_uuid(req, "id");
  if (!site) co_return std::unexpected(std::move(site).error());
  co_return AccountSiteCall{std::move(*caller), *account, *site};
}

}  // namespace detail

boost::asio::awaitable<Taken<AccountSiteCall>> account_site_call(const http::Request& req, const AppState& state,
                                                                 std::string_view scope) {
  auto head = co_await detail::caller_account_site(req, state);
  if (!head) co_return std::unexpected(std::move(head).error());
  if (auto refused = require_scope(head->caller, scope)) co_return std::unexpected(std::move(*refused));
  co_return std::move(*head);
}

boost::asio::awaitable<hv::Result<void, ApiError>> verify_site(const AppState& state, boost::uuids::uuid site,
                                                               boost::uuids::uuid account) {
  auto conn = co_await state.db->acquire();
  if (!conn) co_return std::unexpected(ApiError::db("verify site: " + conn.error().message()));
  auto row = co_await conn->query_opt("SELECT id FROM sites WHERE id = $1 AND account_id = $2", site, account);
  if (!row) co_return std::unexpected(ApiError::db("verify site: " + row.error().message()));
  if (!*row) co_return std::unexpected(ApiError::not_found());
  co_return hv::Result<void, ApiError>{};
}

}  // namespace halvenord::routes::admin
