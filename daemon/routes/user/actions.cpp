/*
 * Makes random ids and writes one audit row through the state's pool, turning a failed write into
 * an internal error that carries the writer's text.
 */
#include "daemon/routes/user/actions.hpp"

#include "daemon/audit.hpp"
#include "daemon/ids.hpp"
#include "pg/pool.hpp"

#include <boost/uuid/random_generator.hpp>

namespace halvenord::routes::user {

boost::uuids::uuid random_uuid() {
  // Each thread builds its own generator on first use, so concurrent calls need no lock.
  static thread_local boost::uuids::random_generator generator;
  return generator();
}

boost::asio::awaitable<hv::Result<void, ApiError>> audit(AppState state, AuditRow row) {
  audit::Entry entry{.actor_user_id = row.actor,
                     .action = std::move(row.action),
                     .target_kind = std::move(row.target_kind),
                     .target_id = ids::to_string(row.target_id),
                     .details = boost::json::value(std::move(row.details)),
                     .correlation_id = row.correlation_id};
  // Goes through the pool, not a caller's transaction.
  auto written = co_await audit::record(*state.db, state.clock, std::move(entry));
  if (!written) co_return std::unexpected(ApiError::internal("audit: " + written.error().to_string()));
  co_return hv::Result<void, ApiError>{};
}

}  // namespace halvenord::routes::user
