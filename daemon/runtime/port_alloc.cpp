/*
 * Proposes an app port for a site: allocate reads the held ports in ascending order and
 * lowest_free walks them to the first gap, so nothing is reserved until the caller stores the
 * number.
 */
#include "daemon/runtime/port_alloc.hpp"

#include "pg/pool.hpp"

#include <fmt/format.h>

#include <vector>

namespace halvenord::runtime::port_alloc {

namespace {
constexpr std::string_view held_ports_sql = "SELECT app_port FROM sites WHERE app_port IS NOT NULL ORDER BY app_port";
}

std::string PortAllocError::to_string() const {
  if (kind == Kind::NoFreePort) return fmt::format("no free app port in [{}, {}]", PORT_RANGE_START, PORT_RANGE_END);
  return fmt::format("db: {}", message);
}

// Relies on the ascending order: the first port above the candidate proves a gap. Held 80, 20000,
// 20000, 20001, 20003 gives 20002, the low port and the duplicate being passed over.
std::optional<std::int32_t> lowest_free(std::span<const std::int32_t> held) noexcept {
  auto candidate = static_cast<std::int64_t>(PORT_RANGE_START);
  for (const auto port : held) {
    if (port > candidate) break;
    if (port == candidate) ++candidate;
  }
  // With the whole range held, the candidate has moved on to 30000.
  if (candidate > PORT_RANGE_END) return std::nullopt;
  return static_cast<std::int32_t>(candidate);
}

boost::asio::awaitable<hv::Result<std::int32_t, PortAllocError>> allocate(pg::Pool pool) {
  const auto db_error = [](const pg::Error& e) { return std::unexpected(PortAllocError{PortAllocError::Kind::Db, e.message()}); };
  auto conn = co_await pool.acquire();
  if (!conn) co_return db_error(conn.error());
  auto rows = co_await conn->query(held_ports_sql);
  if (!rows) co_return db_error(rows.error());
  std::vector<std::int32_t> held;
  held.reserve(rows->size());
  for (const auto& row : *rows) {
    auto port = row.get<std::int32_t>(0);
    if (!port) co_return db_error(port.error());
    held.push_back(*port);
  }
  if (auto port = lowest_free(held)) co_return *port;
  co_return std::unexpected(PortAllocError{PortAllocError::Kind::NoFreePort, {}});
}

}  // namespace halvenord::runtime::port_alloc
