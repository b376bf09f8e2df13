#pragma once
// An exclusive claim of one listen address for this process.
//
//   auto claim = http::ListenClaim::take("halvenord", endpoint);
//   if (!claim) ... claim.error() (an address the system says is in use: another process) ...
//   options.claim = std::make_shared<http::ListenClaim>(std::move(*claim));
//   auto server = http::Server::bind(executors, endpoint, app, options);
//
// The server's per-thread sockets share their port with SO_REUSEPORT, which lets any other
// process of the same user join the group silently and take a share of the connections. The
// claim keeps such a second process out:
// - an abstract Unix socket named after the owner and the address ("\0{owner} listen
//   {address}"), which only one process can hold, and which the kernel frees when the process
//   ends however it ends (no file is left behind);
// - then a probe: a socket bound to the address without SO_REUSEPORT (with SO_REUSEADDR, so
//   that connections left in TIME_WAIT do not count), which fails while anything else listens
//   there, whatever options it used.
// Both fail with address_in_use. Port 0 claims nothing: the system picks a port nobody holds.
// release() (or the destructor) gives the name back; a server given the claim releases it once
// its listening sockets are closed, so that a replacement may start while it drains.
#include "common/result.hpp"
#include "http/io_error.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <string>
#include <string_view>

namespace http {

class ListenClaim {
 public:
  ListenClaim() = default;
  ListenClaim(ListenClaim&& other) noexcept : fd_(other.fd_.exchange(-1)) {}
  ListenClaim& operator=(ListenClaim&& other) noexcept;
  ListenClaim(const ListenClaim&) = delete;
  ListenClaim& operator=(const ListenClaim&) = delete;
  ~ListenClaim() { release(); }

  static hv::Result<ListenClaim, IoError> take(std::string_view owner, const boost::asio::ip::tcp::endpoint& endpoint);

  // Whether a name is held (false for port 0 and after release()).
  bool held() const { return fd_.load() >= 0; }
  // Thread-safe; later calls do nothing.
  void release();

  // "ip:port", or "[ip]:port" for IPv6: the address as the claim names it.
  static std::string address_text(const boost::asio::ip::tcp::endpoint& endpoint);

 private:
  explicit ListenClaim(int fd) : fd_(fd) {}
  std::atomic<int> fd_{-1};
};

}  // namespace http
