/*
 * Checks a condition, sleeps in poll until the directory changes, the process ends or the time is
 * up, and checks again. The inotify watch and the pidfd feed the same poll, so either one wakes
 * it. Both descriptors are closed on the single way out.
 */
#include "support/dir_wait.hpp"

#include <poll.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace hv::test {

Waited wait_in_dir(const std::filesystem::path& dir, const std::function<bool()>& holds,
                   std::chrono::milliseconds limit, std::optional<pid_t> pid) {
  const auto until = std::chrono::steady_clock::now() + limit;
  // Watched before the first look, so that no change between the two is missed.
  const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  const bool watched =
      watch >= 0 &&
      ::inotify_add_watch(watch, dir.c_str(), IN_CREATE | IN_CLOSE_WRITE | IN_MOVED_TO | IN_MODIFY | IN_ATTRIB) >= 0;
  const int ended = pid ? static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0)) : -1;
  Waited out = Waited::timed_out;
  for (;;) {
    if (holds()) {
      out = Waited::held;
      break;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    // Without a watch no change would wake the loop, so it gives up after the first look.
    if (!watched || left.count() <= 0) break;
    pollfd fds[2] = {{watch, POLLIN, 0}, {ended, POLLIN, 0}};
    if (::poll(fds, ended >= 0 ? 2 : 1, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    if (ended >= 0 && (fds[1].revents & POLLIN)) {
      // The process may have made the condition true just before it ended.
      out = holds() ? Waited::held : Waited::ended;
      break;
    }
    alignas(inotify_event) char events[4096];
    // Emptied, or the next poll would return at once.
    while (::read(watch, events, sizeof events) > 0) {
    }
  }
  if (ended >= 0) ::close(ended);
  if (watch >= 0) ::close(watch);
  return out;
}

}  // namespace hv::test
