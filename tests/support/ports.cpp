#include "support/ports.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>

namespace hv::test {
namespace {

// The kernel's range for the local ports of outgoing connections.
std::pair<unsigned, unsigned> outgoing_range() {
  unsigned lo = 32768, hi = 60999;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> lo >> hi;
  return {lo, hi};
}

// Whether a socket of `type` could bind 127.0.0.1:port just now (without SO_REUSEADDR: a port
// with connections left in TIME_WAIT counts as held).
bool bindable(int type, std::uint16_t port) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// The claim of `port` (a descriptor kept open until the process exits), or -1 when someone holds
// it already.
int claim(std::uint16_t port) {
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const std::string name = "halvenord-port-" + std::to_string(port);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path + 1, name.data(), name.size());  // sun_path[0] == 0: an abstract name
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

std::uint16_t free_port() {
  static std::mutex mutex;
  static std::mt19937 rng{std::random_device{}()};
  std::lock_guard lock(mutex);
  const auto [lo, hi] = outgoing_range();
  std::uniform_int_distribution<unsigned> pick(10000, 65535);
  for (int i = 0; i < 100000; ++i) {
    const unsigned port = pick(rng);
    if ((port >= lo && port <= hi) || (port >= 20000 && port <= 29999)) continue;
    const auto p = static_cast<std::uint16_t>(port);
    const int held = claim(p);
    if (held < 0) continue;
    if (bindable(SOCK_STREAM, p) && bindable(SOCK_DGRAM, p)) return p;
    ::close(held);
  }
  throw std::runtime_error("no free loopback port outside the kernel's range for outgoing connections");
}

}  // namespace hv::test
