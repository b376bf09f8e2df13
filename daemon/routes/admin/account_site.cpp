/*
 * Matches the site's id and its account in one query, so the answer cannot tell a site of another
 * account from one that does not exist.
 */
#include "daemon/routes/admin/account_site.hpp"

#include "daemon/routes/extract.hpp"
#include "pg/pool.hpp"

namespace halvenord::routes::admin {

boost::asio::awaitable<hv::Result<void, ApiError>> owned_site(const AppState& state, boost::uuids::uuid site,
                                                              boost::uuids::uuid account) {
  auto conn = co_await state.db->acquire();
  if (!conn) co_return std::unexpected(db_error("verify site: ", conn.error()));
  auto row = co_await conn->query_opt("SELECT id FROM sites WHERE id = $1 AND account_id = $2", site, account);
  // The outer result fails with the query; the optional inside is empty when no row matched.
  if (!row) co_return std::unexpected(db_error("verify site: ", row.error()));
  if (!*row) co_return std::unexpected(ApiError::not_found());
  co_return hv::Result<void, ApiError>{};
}

}  // namespace halvenord::routes::admin
