/*
 * Fills buffers from the kernel's random source; random_bytes allocates n bytes and passes them
 * through fill_random.
 */
#include "auth/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace auth {

hv::Result<void, AuthError> fill_random(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      // A signal may interrupt the call, and a large request may come back short; both continue
      // from done.
      if (errno == EINTR) continue;
      return std::unexpected(AuthError::internal(std::string("random source: ") + std::strerror(errno)));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

hv::Result<Bytes, AuthError> random_bytes(std::size_t n) {
  Bytes b(n);
  HV_TRY(fill_random(b));
  return b;
}

}  // namespace auth
