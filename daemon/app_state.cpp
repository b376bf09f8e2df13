/*
 * Decides whether a port is protected, from a fixed list plus the two configured listeners.
 */
#include "daemon/app_state.hpp"

#include <algorithm>

namespace halvenord {

namespace {
constexpr std::array<std::uint16_t, 5> fixed_ports = {22, 80, 443, 9876, 9877};
}  // namespace

bool ProtectedPorts::holds(std::uint16_t port) const {
  if (std::ranges::find(fixed_ports, port) != fixed_ports.end()) return true;
  // Zero means no listener, so port 0 never matches an unset one.
  return (admin_listener != 0 && admin_listener == port) || (user_listener != 0 && user_listener == port);
}

}  // namespace halvenord
