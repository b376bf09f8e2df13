#pragma once
// Loopback ports of Node and Python sites. The allocator proposes the lowest port of the range
// that no site holds; the caller stores it in its site's row, where the unique key on
// sites.app_port settles two sites proposing the same port at once.
#include "common/result.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace pg {
class Pool;
}

namespace halvenord::runtime::port_alloc {

inline constexpr std::uint32_t PORT_RANGE_START = 20000;
inline constexpr std::uint32_t PORT_RANGE_END = 29999;
// Proposals a claim makes before it gives up on a race.
inline constexpr std::uint32_t MAX_ALLOC_ATTEMPTS = 5;

struct PortAllocError {
  enum class Kind : std::uint8_t {
    NoFreePort,  // "no free app port in [20000, 29999]"
    Db,          // "db: {message}"
  };
  Kind kind = Kind::Db;
  std::string message;

  std::string to_string() const;
  friend bool operator==(const PortAllocError&, const PortAllocError&) = default;
};

// The lowest port of the range missing from `held` (ascending; duplicates and ports outside
// the range allowed), or nullopt when every port of the range is held.
std::optional<std::int32_t> lowest_free(std::span<const std::int32_t> held) noexcept;

// Reads the held ports and proposes one. Writes nothing.
boost::asio::awaitable<hv::Result<std::int32_t, PortAllocError>> allocate(pg::Pool pool);

}  // namespace halvenord::runtime::port_alloc
