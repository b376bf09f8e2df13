// The exclusive claim of a listen address: an abstract Unix socket named after it, then a probe
// bind of the address itself.
#include "http/listen_claim.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace http {

namespace {

IoError errno_error(int err) { return IoError{boost::system::error_code(err, boost::system::system_category())}; }

// Binds a fresh socket of the endpoint's family to it without SO_REUSEPORT: fails with
// EADDRINUSE while another socket listens on the address (or on a wildcard address that
// covers it), whichever options that one used. Like the server's own sockets it is left
// dual-stack. The socket is closed again.
int probe(const boost::asio::ip::tcp::endpoint& endpoint) {
  const int fd = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  int err = 0;
  const int one = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) err = errno;
  if (err == 0 && ::bind(fd, endpoint.data(), static_cast<socklen_t>(endpoint.size())) != 0) err = errno;
  ::close(fd);
  return err;
}

}  // namespace

ListenClaim& ListenClaim::operator=(ListenClaim&& other) noexcept {
  if (this != &other) {
    release();
    fd_.store(other.fd_.exchange(-1));
  }
  return *this;
}

std::string ListenClaim::address_text(const boost::asio::ip::tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  std::string text = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  return text + ":" + std::to_string(endpoint.port());
}

hv::Result<ListenClaim, IoError> ListenClaim::take(std::string_view owner, const boost::asio::ip::tcp::endpoint& endpoint) {
  if (endpoint.port() == 0) return ListenClaim();
  const std::string name = std::string(owner) + " listen " + address_text(endpoint);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // An abstract name: a leading NUL, then the bytes, no terminator (its length says where it
  // ends).
  if (name.size() + 1 > sizeof addr.sun_path) return std::unexpected(errno_error(ENAMETOOLONG));
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());

  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(errno_error(errno));
  ListenClaim claim(fd);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), length) != 0) return std::unexpected(errno_error(errno));
  if (const int err = probe(endpoint); err != 0) return std::unexpected(errno_error(err));
  return claim;
}

void ListenClaim::release() {
  const int fd = fd_.exchange(-1);
  if (fd >= 0) ::close(fd);
}

}  // namespace http
