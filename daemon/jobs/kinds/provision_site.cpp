#include "daemon/jobs/kinds/provision_site.hpp"

#include "common/log.hpp"
#include "daemon/runtime/port_alloc.hpp"
#include "pg/pool.hpp"

#include <fmt/format.h>

namespace halvenord::jobs::kinds::provision_site {

namespace {
constexpr std::string_view log_target = "halvenord::jobs::kinds::provision_site";
constexpr std::string_view store_app_port_sql = "UPDATE sites SET app_port = $1 WHERE id = $2";
}  // namespace

boost::asio::awaitable<hv::Result<std::int32_t, JobError>> claim_app_port(pg::Pool pool, SiteId site_id) {
  namespace port_alloc = runtime::port_alloc;
  for (std::uint32_t attempt = 1;; ++attempt) {
    auto port = co_await port_alloc::allocate(pool);
    if (!port) co_return std::unexpected(JobError::internal(fmt::format("port alloc: {}", port.error().to_string())));

    auto conn = co_await pool.acquire();
    if (!conn) co_return std::unexpected(JobError::db(fmt::format("persist app_port: {}", conn.error().message())));
    auto stored = co_await conn->execute(store_app_port_sql, *port, site_id.value);
    if (stored) co_return *port;

    // Another site stored the same proposal between our read and our update.
    if (!stored.error().is_unique_violation()) {
      co_return std::unexpected(JobError::db(fmt::format("persist app_port: {}", stored.error().message())));
    }
    if (attempt >= port_alloc::MAX_ALLOC_ATTEMPTS) {
      co_return std::unexpected(JobError::internal(
          fmt::format("app_port allocation lost the race {} times: {}", attempt, stored.error().message())));
    }
    hv::log::warn(log_target, "app_port race lost, retrying allocate", {{"attempt", attempt}, {"port", *port}});
  }
}

}  // namespace halvenord::jobs::kinds::provision_site
