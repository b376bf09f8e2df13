#include "dev_helper/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace dev_helper::process {

namespace {

void keep_tail(std::string& out, const char* data, std::size_t n) {
  out.append(data, n);
  if (out.size() > max_output) out.erase(0, out.size() - max_output);
}

std::string error_text(std::string_view what, int err) { return std::string(what) + ": " + std::strerror(err); }

}  // namespace

hv::Result<int, std::string> spawn(const Launch& launch) {
  // Everything the child needs is made before the fork: after it, only system calls.
  std::vector<std::string> args = launch.argv;
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = launch.env;
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(error_text("pipe", errno));

  // As root, the program is the first process of a PID namespace of its own: when it ends (or
  // is killed), the kernel ends every process it started, whatever session or process group
  // those moved to. Where no namespace can be made, a process group of its own.
  pid_t pid = -1;
  if (::geteuid() == 0) pid = static_cast<pid_t>(::syscall(SYS_clone, CLONE_NEWPID | SIGCHLD, nullptr, nullptr, nullptr, nullptr));
  if (pid < 0) pid = ::fork();
  if (pid < 0) {
    const int err = errno;
    ::close(report[0]);
    ::close(report[1]);
    return std::unexpected(error_text("fork", err));
  }
  if (pid == 0) {
    const auto die = [&](int stage) {
      const int err[2] = {stage, errno};
      (void)!::write(report[1], err, sizeof err);
      ::_exit(127);
    };
    ::setpgid(0, 0);
    if (::dup2(launch.stdin_fd, STDIN_FILENO) < 0 || ::dup2(launch.stdout_fd, STDOUT_FILENO) < 0 ||
        ::dup2(launch.stderr_fd, STDERR_FILENO) < 0)
      die(0);
    // Whatever else this process had open stays behind.
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    if (launch.as) {
      // The system calls themselves: the child has one thread, and glibc's wrappers would signal
      // the parent's threads it still believes in.
      if (::syscall(SYS_setgroups, 0, nullptr) != 0) die(1);
      if (::syscall(SYS_setresgid, launch.as->gid, launch.as->gid, launch.as->gid) != 0) die(1);
      if (::syscall(SYS_setresuid, launch.as->uid, launch.as->uid, launch.as->uid) != 0) die(1);
    }
    if (launch.cwd_fd >= 0 && ::fchdir(launch.cwd_fd) != 0) die(2);
    ::execve(launch.path.c_str(), argv.data(), envp.data());
    die(3);
  }
  ::setpgid(pid, pid);  // the child may not have got there yet
  ::close(report[1]);
  int err[2] = {0, 0};
  ssize_t got = 0;
  do {
    got = ::read(report[0], err, sizeof err);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  if (got == static_cast<ssize_t>(sizeof err)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    static constexpr const char* stages[] = {"standard streams", "switch to the account's user",
                                             "working directory", "exec"};
    const int stage = err[0] >= 0 && err[0] < 4 ? err[0] : 3;
    const std::string& name = launch.argv.empty() ? launch.path : launch.argv.front();
    return std::unexpected(name + ": " + stages[stage] + ": " + std::strerror(err[1]));
  }
  return static_cast<int>(pid);
}

hv::Result<Ran, std::string> run(const Program& program) {
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return std::unexpected(error_text("pipe", errno));
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    return std::unexpected(error_text("pipe", errno));
  }
  std::vector<std::string> args{program.path};
  args.insert(args.end(), program.args.begin(), program.args.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = program.env;
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (program.stdin_fd >= 0) posix_spawn_file_actions_adddup2(&actions, program.stdin_fd, STDIN_FILENO);
  else posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (program.stdout_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, program.stdout_fd, STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  }
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = 0;
  // A bare program name is looked for on the stand-in's own PATH.
  const int spawned = ::posix_spawnp(&pid, program.path.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(out[1]);
  ::close(err[1]);
  if (spawned != 0) {
    ::close(out[0]);
    ::close(err[0]);
    return std::unexpected(error_text(program.path, spawned));
  }

  Ran ran;
  std::array<pollfd, 2> fds{pollfd{out[0], POLLIN, 0}, pollfd{err[0], POLLIN, 0}};
  std::array<char, 65536> buf{};
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    const int n = ::poll(fds.data(), fds.size(), -1);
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
      keep_tail(i == 0 ? ran.stdout_text : ran.stderr_text, buf.data(), static_cast<std::size_t>(got));
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) ran.exit_code = WEXITSTATUS(status);
  else ran.exit_code = 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  return ran;
}

}  // namespace dev_helper::process
