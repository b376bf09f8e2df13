#include "dev_helper/git.hpp"
#include "dev_helper/sandbox.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace dev_helper::git {

namespace {

void keep_tail(std::string& out, const char* data, std::size_t n) {
  out.append(data, n);
  if (out.size() > max_output) out.erase(0, out.size() - max_output);
}

}  // namespace

hv::Result<helper_client::resp::SubprocessResult, std::string> run(const Command& command) {
  if (command.program != "git" && command.program != "/bin/bash") {
    return std::unexpected("program not allowed: " + command.program);
  }
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return std::unexpected(std::string("pipe: ") + std::strerror(errno));
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    return std::unexpected(std::string("pipe: ") + std::strerror(errno));
  }
  Fd null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  process::Launch launch{.path = command.program == "git" ? "/usr/bin/git" : "/bin/bash",
                         .argv = {command.program},
                         .env = {"PATH=/usr/local/bin:/usr/bin:/bin", "HOME=" + command.home.string(),
                                 "GIT_CONFIG_NOSYSTEM=1", "GIT_CONFIG_GLOBAL=" + command.global_config,
                                 "GIT_TERMINAL_PROMPT=0", "LANG=C.UTF-8"},
                         .stdin_fd = null.get(),
                         .stdout_fd = out[1],
                         .stderr_fd = err[1],
                         .cwd_fd = command.cwd_fd,
                         .as = command.as};
  launch.argv.insert(launch.argv.end(), command.args.begin(), command.args.end());
  auto spawned = process::spawn(launch);
  ::close(out[1]);
  ::close(err[1]);
  if (!spawned) {
    ::close(out[0]);
    ::close(err[0]);
    return std::unexpected(spawned.error());
  }
  const pid_t pid = *spawned;

  helper_client::resp::SubprocessResult result;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(command.timeout_secs);
  bool timed_out = false;
  std::array<pollfd, 2> fds{pollfd{out[0], POLLIN, 0}, pollfd{err[0], POLLIN, 0}};
  std::array<char, 8192> buf{};
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    const int n = ::poll(fds.data(), fds.size(), static_cast<int>(std::min<std::int64_t>(left.count(), 1000)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const auto got = ::read(fds[i].fd, buf.data(), buf.size());
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        continue;
      }
      keep_tail(i == 0 ? result.stdout : result.stderr, buf.data(), static_cast<std::size_t>(got));
    }
  }
  if (timed_out) ::kill(-pid, SIGKILL);
  for (auto& f : fds)
    if (f.fd >= 0) ::close(f.fd);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timed_out) {
    result.exit_code = 124;
    result.stderr += "timed out after " + std::to_string(command.timeout_secs) + " s\n";
  } else if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else {
    result.exit_code = 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  }
  return result;
}

}  // namespace dev_helper::git
