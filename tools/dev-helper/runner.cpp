#include "dev_helper/runner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <dirent.h>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

namespace dev_helper::runner {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

std::string error_text(std::string_view what, int err) { return std::string(what) + ": " + std::strerror(err); }

// A descriptor closed when it goes.
struct Owned {
  int fd = -1;
  Owned() = default;
  explicit Owned(int f) : fd(f) {}
  Owned(Owned&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Owned& operator=(Owned&& o) noexcept {
    if (this != &o) {
      reset();
      fd = std::exchange(o.fd, -1);
    }
    return *this;
  }
  ~Owned() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// The thread that starts every program: a program's parent-death signal comes when the thread
// that started it ends, so they are all started by one that lasts as long as the process.
class Launcher {
 public:
  static Launcher& instance() {
    static Launcher* launcher = new Launcher;  // never destroyed: its thread runs to the end
    return *launcher;
  }
  template <class F>
  auto on_launcher(F f) -> decltype(f()) {
    using R = decltype(f());
    std::optional<R> out;
    bool done = false;
    std::mutex m;
    std::condition_variable cv;
    {
      std::lock_guard lock(mu_);
      work_.emplace_back([&] {
        auto r = f();
        std::lock_guard l(m);
        out.emplace(std::move(r));
        done = true;
        cv.notify_one();
      });
    }
    cv_.notify_one();
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return done; });
    return std::move(*out);
  }

 private:
  Launcher() {
    std::thread([this] {
      for (;;) {
        std::function<void()> job;
        {
          std::unique_lock lock(mu_);
          cv_.wait(lock, [&] { return !work_.empty(); });
          job = std::move(work_.front());
          work_.pop_front();
        }
        job();
      }
    }).detach();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> work_;
};

// `name` looked up on the helper's PATH when it has no slash.
std::string resolve(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (!dirs.empty()) {
    const auto colon = dirs.find(':');
    const std::string dir(dirs.substr(0, colon));
    dirs = colon == std::string_view::npos ? std::string_view{} : dirs.substr(colon + 1);
    if (dir.empty()) continue;
    const std::string candidate = dir + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return name;
}

// The start time of a process (field 22 of its stat, in clock ticks since boot); 0 when gone.
unsigned long long start_time(pid_t pid) {
  // Read with the system calls: a process that ends meanwhile fails the read (ESRCH).
  const int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  std::string text(1024, '\0');
  const auto got = ::read(fd, text.data(), text.size());
  ::close(fd);
  if (got <= 0) return 0;
  text.resize(static_cast<std::size_t>(got));
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  // Fields 3.. follow the command; the start time is the 20th of them.
  for (int i = 3; i <= 22; ++i) {
    if (!(rest >> field)) return 0;
  }
  return std::strtoull(field.c_str(), nullptr, 10);
}

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// Waits until the process of `pidfd` has ended or `until` passed; whether it ended.
bool wait_gone(int pidfd, Clock::time_point until) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{pidfd, POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

// Kills the program and everything it started: its PID namespace ends with its first process,
// and its process group (where no namespace was made) with a signal of its own.
void kill_all(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
}

// A child known to have ended (its pidfd readable, or it failed before its exec) reaped.
void reap_ended(pid_t pid, int& status) {
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// The thread that reaps what could not be reaped within a call's bounds: a program whose end the
// kernel holds back (one of its processes traced from outside and not yet released by its
// tracer, or stopped in a way a SIGKILL waits on). Its pidfd is watched here; once it ends it is
// reaped and its record removed. No call waits for it.
class Reaper {
 public:
  static Reaper& instance() {
    static Reaper* reaper = new Reaper;  // never destroyed: its thread runs to the end
    return *reaper;
  }
  void take(pid_t pid, int pidfd, std::function<void()> then) {
    {
      std::lock_guard lock(mu_);
      left_.push_back({pid, pidfd, false, std::move(then)});
    }
    const std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }

 private:
  struct Left {
    pid_t pid;
    int pidfd;
    bool ended;  // its pidfd said so, and it may still not be reaped (a tracer's zombie)
    std::function<void()> then;
  };
  Reaper() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    std::thread([this] {
      for (;;) {
        // Woken by an end, a new program to watch, or once a second for those that ended and
        // could not be reaped yet.
        std::vector<pollfd> fds{pollfd{wake_, POLLIN, 0}};
        {
          std::lock_guard lock(mu_);
          for (const auto& l : left_)
            if (!l.ended) fds.push_back(pollfd{l.pidfd, POLLIN, 0});
        }
        (void)::poll(fds.data(), fds.size(), 1000);
        if (fds[0].revents != 0) {
          std::uint64_t n = 0;
          (void)!::read(wake_, &n, sizeof n);
        }
        std::vector<Left> reaped;
        {
          std::lock_guard lock(mu_);
          for (std::size_t i = 1; i < fds.size(); ++i) {
            if (fds[i].revents == 0) continue;
            for (auto& l : left_)
              if (l.pidfd == fds[i].fd) l.ended = true;
          }
          for (auto it = left_.begin(); it != left_.end();) {
            int status = 0;
            if (it->ended && ::waitpid(it->pid, &status, WNOHANG) == it->pid) {
              reaped.push_back(std::move(*it));
              it = left_.erase(it);
            } else {
              ++it;
            }
          }
        }
        for (auto& l : reaped) {
          ::close(l.pidfd);
          if (l.then) l.then();
        }
      }
    }).detach();
  }
  int wake_;
  std::mutex mu_;
  std::vector<Left> left_;
};

// The value of a field ("Name:\t...") of /proc/{pid}/status; empty when gone.
std::string status_field(pid_t pid, std::string_view name) {
  const int fd = ::open(("/proc/" + std::to_string(pid) + "/status").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text(4096, '\0');
  const auto got = ::read(fd, text.data(), text.size());
  ::close(fd);
  if (got <= 0) return {};
  text.resize(static_cast<std::size_t>(got));
  const std::string key = "\n" + std::string(name) + ":\t";
  const auto at = text.find(key);
  if (at == std::string::npos) return {};
  const auto from = at + key.size();
  return text.substr(from, text.find('\n', from) - from);
}

// The PID namespace of a process ("pid:[inode]"); empty when gone.
std::string pid_namespace(pid_t pid) {
  std::array<char, 64> link{};
  const auto n = ::readlink(("/proc/" + std::to_string(pid) + "/ns/pid").c_str(), link.data(), link.size() - 1);
  return n > 0 ? std::string(link.data(), static_cast<std::size_t>(n)) : std::string();
}

// The process group of a process; 0 when gone.
pid_t process_group(pid_t pid) {
  const int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  std::string text(1024, '\0');
  const auto got = ::read(fd, text.data(), text.size());
  ::close(fd);
  if (got <= 0) return 0;
  text.resize(static_cast<std::size_t>(got));
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 2));
  std::string state, ppid, pgrp;
  rest >> state >> ppid >> pgrp;
  return static_cast<pid_t>(std::strtol(pgrp.c_str(), nullptr, 10));
}

// Whether the process has begun to exit (PF_EXITING among the flags, field 9 of its stat).
bool exiting(pid_t pid) {
  const int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;
  std::string text(1024, '\0');
  const auto got = ::read(fd, text.data(), text.size());
  ::close(fd);
  if (got <= 0) return true;
  text.resize(static_cast<std::size_t>(got));
  const auto close = text.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  for (int i = 3; i <= 9; ++i) {
    if (!(rest >> field)) return false;
  }
  constexpr unsigned long pf_exiting = 0x4;
  return (std::strtoul(field.c_str(), nullptr, 10) & pf_exiting) != 0;
}

// Kills every process of the user `uid` that traces a process of the program `pid` (its PID
// namespace, or its process group where it has none) from outside of it: the kernel does not let
// the program end while such a tracer holds one of its processes. A tracer of another user (an
// administrator's debugger) is left alone. The number of tracers killed.
int end_tracers(pid_t pid, std::optional<std::uint32_t> uid, const std::string& ns) {
  if (!uid || *uid == 0) return 0;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return 0;
  const auto member = [&](pid_t p) { return ns.empty() ? process_group(p) == pid : pid_namespace(p) == ns; };
  int killed = 0;
  while (const dirent* e = ::readdir(proc)) {
    const pid_t p = static_cast<pid_t>(std::strtol(e->d_name, nullptr, 10));
    if (p <= 0 || !member(p)) continue;
    const pid_t tracer = static_cast<pid_t>(std::strtol(status_field(p, "TracerPid").c_str(), nullptr, 10));
    if (tracer <= 0 || member(tracer)) continue;
    // The real user of the tracer, first of the "Uid:" field.
    const std::string uids = status_field(tracer, "Uid");
    if (std::strtoul(uids.c_str(), nullptr, 10) != *uid || uids.empty()) continue;
    if (::kill(tracer, SIGKILL) == 0) ++killed;
  }
  ::closedir(proc);
  return killed;
}

// Reaps the program `pid`, killed already, within bounds: a second for it alone, then (should
// the kernel hold its end back) its tenant's tracers are ended and it is killed again, once a
// second for ten seconds. Its wait status; or nullopt when it could still not be reaped: it is
// then the reaper's, which calls `then` once it is. `pidfd` is taken either way.
std::optional<int> reap_within(pid_t pid, int pidfd, std::optional<std::uint32_t> uid, const std::string& ns,
                               std::function<void()> then) {
  int status = 0;
  if (pidfd < 0) {
    // No pidfd (an old kernel): the wait itself.
    reap_ended(pid, status);
    return status;
  }
  const auto reaped = [&](Clock::duration within) {
    if (!wait_gone(pidfd, Clock::now() + within)) return false;
    return ::waitpid(pid, &status, WNOHANG) == pid;
  };
  bool done = reaped(std::chrono::seconds(1));
  for (int round = 0; !done && round < 10; ++round) {
    (void)end_tracers(pid, uid, ns);
    kill_all(pid);
    done = reaped(std::chrono::seconds(1));
    // Ended but held for a tracer to release it: a moment before asking again.
    if (!done) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (done) {
    ::close(pidfd);
    return status;
  }
  Reaper::instance().take(pid, pidfd, std::move(then));
  return std::nullopt;
}

int exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

// ---- A view of one directory (Program::View) ------------------------------------------------
// Made in the child between its fork and its exec, with system calls alone. The directory's mount
// is cloned while the child still shares the host's mounts (a clone is taken from the caller's
// own namespace), then the child takes a mount namespace of its own, private throughout (nothing
// mounted in it reaches the host), covers the directory's parent with an empty tmpfs and mounts
// the clone there at the directory's own path: read-only, nosymfollow, nosuid, nodev, noexec.
// The clone is of that one mount: mounts below the directory are not part of it. -1 with errno
// when a step fails.
int enter_view(const Program::View& view, const char* parent) {
  const int tree = static_cast<int>(::syscall(SYS_open_tree, view.fd, "", OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_EMPTY_PATH));
  if (tree < 0) return -1;
  if (::unshare(CLONE_NEWNS) != 0) return -1;
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return -1;
  if (::mount("none", parent, "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "mode=0755,size=16k,nr_inodes=16") != 0) return -1;
  if (::mkdir(view.at.c_str(), 0755) != 0) return -1;
  mount_attr attr{};
  attr.attr_set = MOUNT_ATTR_RDONLY | MOUNT_ATTR_NOSYMFOLLOW | MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV | MOUNT_ATTR_NOEXEC;
  if (::syscall(SYS_mount_setattr, tree, "", AT_EMPTY_PATH, &attr, sizeof attr) != 0) return -1;
  return static_cast<int>(::syscall(SYS_move_mount, tree, "", AT_FDCWD, view.at.c_str(), MOVE_MOUNT_F_EMPTY_PATH));
}
// ---- end of the view ------------------------------------------------------------------------

// The streams of a program being started, decided before the fork.
struct Streams {
  int in = -1, out = -1, err = -1;
};

// Starts the program (on the launcher thread): its pid, or why it could not start.
hv::Result<pid_t, std::string> spawn(const Program& program, const Streams& streams) {
  // Everything the child needs is made before the fork: after it, only system calls.
  const std::string path = resolve(program.path);
  std::vector<std::string> args = program.argv.empty() ? std::vector<std::string>{program.path} : program.argv;
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = program.env;
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::optional<Identity> as = program.as;
  const int cwd = program.cwd_fd;
  const int net_ns = ::geteuid() == 0 ? program.net_ns : -1;
  const bool namespaced = program.own_pid_namespace && ::geteuid() == 0;
  // The view of one directory (as root), and the directory that holds it.
  const std::optional<Program::View> view = ::geteuid() == 0 ? program.view : std::nullopt;
  const std::string view_parent = view ? fs::path(view->at).parent_path().string() : std::string();
  if (view && (!fs::path(view->at).is_absolute() || fs::path(view->at).filename().empty() || view_parent == "/"))
    return std::unexpected(args.front() + ": no view of " + view->at);

  // The launcher thread only forks: the wait for the exec (which a tenant may hold up, with a
  // lease on the program or a file system of its own) is the calling thread's.
  struct Forked {
    pid_t pid;
    int report;
  };
  auto forked = Launcher::instance().on_launcher([&]() -> hv::Result<Forked, std::string> {
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(error_text("pipe", errno));
    // As root, the program is the first process of a PID namespace of its own. Where no
    // namespace can be made, a process group of its own.
    pid_t pid = -1;
    if (namespaced)
      pid = static_cast<pid_t>(::syscall(SYS_clone, CLONE_NEWPID | SIGCHLD, nullptr, nullptr, nullptr, nullptr));
    if (pid < 0) pid = ::fork();
    if (pid < 0) {
      const int err = errno;
      ::close(report[0]);
      ::close(report[1]);
      return std::unexpected(error_text("fork", err));
    }
    if (pid == 0) {
      const auto die = [&](int stage) {
        const int e[2] = {stage, errno};
        (void)!::write(report[1], e, sizeof e);
        ::_exit(127);
      };
      ::setpgid(0, 0);
      // The program starts as from a fresh login: every signal at its default (the helper ignores
      // SIGPIPE and SIGUSR1, and an ignored signal stays ignored across exec) and none blocked.
      struct sigaction dfl {};
      dfl.sa_handler = SIG_DFL;
      for (int sig = 1; sig < NSIG; ++sig) (void)::sigaction(sig, &dfl, nullptr);
      sigset_t none;
      ::sigemptyset(&none);
      (void)::sigprocmask(SIG_SETMASK, &none, nullptr);
      if (::dup2(streams.in, STDIN_FILENO) < 0 || ::dup2(streams.out, STDOUT_FILENO) < 0 ||
          ::dup2(streams.err, STDERR_FILENO) < 0)
        die(0);
      // Whatever else the helper had open stays behind.
      ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
      if (view && enter_view(*view, view_parent.c_str()) != 0) die(5);
      if (net_ns >= 0 && ::setns(net_ns, CLONE_NEWNET) != 0) die(6);
      if (as) {
        // The system calls themselves: the child has one thread, and glibc's wrappers would
        // signal the parent's threads it still believes in.
        if (::syscall(SYS_setgroups, 0, nullptr) != 0) die(1);
        if (::syscall(SYS_setresgid, as->gid, as->gid, as->gid) != 0) die(1);
        if (::syscall(SYS_setresuid, as->uid, as->uid, as->uid) != 0) die(1);
        // No exec gives it more: a set-id program it runs keeps the account's ids, and with them
        // the parent-death signal below (a change of ids at exec would clear it).
        if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) die(1);
      }
      // It dies with the thread that started it, which lasts as long as the helper. Set once the
      // user is switched: a change of credentials clears it.
      if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) die(4);
      if (cwd >= 0 && ::fchdir(cwd) != 0) die(2);
      ::execve(path.c_str(), argv.data(), envp.data());
      die(3);
    }
    ::setpgid(pid, pid);  // the child may not have got there yet
    ::close(report[1]);
    return Forked{pid, report[0]};
  });
  if (!forked) return std::unexpected(forked.error());
  const pid_t pid = forked->pid;
  Owned report(forked->report);
  int e[2] = {0, 0};
  ssize_t got = 0;
  do {
    got = ::read(report.fd, e, sizeof e);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof e)) {
    // It said why and ended: nothing holds its end (it runs nothing of the tenant's yet).
    int status = 0;
    reap_ended(pid, status);
    static constexpr const char* stages[] = {"standard streams", "switch to the account's user", "working directory",
                                             "exec", "parent-death signal", "view of its directory",
                                             "network namespace"};
    const int stage = e[0] >= 0 && e[0] < 7 ? e[0] : 3;
    return std::unexpected(args.front() + ": " + stages[stage] + ": " + std::strerror(e[1]));
  }
  return pid;
}

void keep_tail(std::string& kept, const char* data, std::size_t n, std::size_t max) {
  if (n >= max) {
    kept.assign(data + (n - max), max);
    return;
  }
  kept.append(data, n);
  if (kept.size() > max) kept.erase(0, kept.size() - max);
}

// A record of a started program: its pid names the file, its start time is the content. Written
// and removed by the launcher thread, whose credentials are the helper's own whatever the
// calling thread acts as.
fs::path note(const fs::path& records, pid_t pid) {
  if (records.empty()) return {};
  return Launcher::instance().on_launcher([&] {
    const fs::path file = records / std::to_string(pid);
    std::ofstream(file, std::ios::trunc) << start_time(pid) << "\n";
    return file;
  });
}

void unnote(const fs::path& record) {
  if (record.empty()) return;
  (void)Launcher::instance().on_launcher([&] {
    std::error_code ignored;
    return fs::remove(record, ignored);
  });
}

}  // namespace

std::string timed_out_text(std::chrono::seconds deadline) {
  return "timed out after " + std::to_string(deadline.count()) + " s";
}

Runner::Runner(fs::path records) : records_(std::move(records)) {
  if (records_.empty()) return;
  std::error_code ec;
  fs::create_directories(records_, ec);
  // What an earlier helper left: each program still running under its noted start time (and
  // so not another that took its pid since) is killed with everything it started, and waited
  // for, so that nothing of it runs beside what this helper starts.
  std::vector<std::pair<Owned, fs::path>> ending;
  for (const auto& e : fs::directory_iterator(records_, ec)) {
    const std::string name = e.path().filename().string();
    const pid_t pid = static_cast<pid_t>(std::strtol(name.c_str(), nullptr, 10));
    unsigned long long noted = 0;
    std::ifstream(e.path()) >> noted;
    if (pid > 0 && noted != 0 && start_time(pid) == noted) {
      Owned fd(pidfd_open(pid));
      if (fd.fd >= 0 && start_time(pid) == noted) {
        kill_all(pid);
        ending.emplace_back(std::move(fd), e.path());
        continue;
      }
    }
    unnote(e.path());
  }
  const auto until = Clock::now() + std::chrono::seconds(30);
  for (auto& [fd, record] : ending) {
    (void)wait_gone(fd.fd, until);
    unnote(record);
    ++ended_at_start_;
  }
}

hv::Result<Outcome, std::string> Runner::run(const Program& program, const Bounds& bounds) const {
  Owned null(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (null.fd < 0) return std::unexpected(error_text("/dev/null", errno));
  int out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
  Owned out_read, out_write, err_read, err_write;
  if (program.stdout_fd < 0) {
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) return std::unexpected(error_text("pipe", errno));
    out_read = Owned(out_pipe[0]);
    out_write = Owned(out_pipe[1]);
  }
  if (program.stderr_fd < 0) {
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) return std::unexpected(error_text("pipe", errno));
    err_read = Owned(err_pipe[0]);
    err_write = Owned(err_pipe[1]);
  }
  const Streams streams{program.stdin_fd >= 0 ? program.stdin_fd : null.fd,
                        program.stdout_fd >= 0 ? program.stdout_fd : out_write.fd,
                        program.stderr_fd >= 0 ? program.stderr_fd : err_write.fd};
  auto spawned = spawn(program, streams);
  out_write.reset();
  err_write.reset();
  if (!spawned) return std::unexpected(spawned.error());
  const pid_t pid = *spawned;
  const fs::path record = note(records_, pid);
  Owned pidfd(pidfd_open(pid));
  // Its PID namespace (as root), where its processes are told from others at its end.
  const std::string ns = program.own_pid_namespace && ::geteuid() == 0 ? pid_namespace(pid) : std::string();
  const std::optional<std::uint32_t> uid = program.as ? std::optional(program.as->uid) : std::nullopt;
  {
    std::lock_guard lock(mu_);
    running_.insert(pid);
  }

  Outcome outcome;
  const auto deadline = Clock::now() + bounds.deadline;
  std::array<pollfd, 3> fds{pollfd{out_read.fd, POLLIN, 0}, pollfd{err_read.fd, POLLIN, 0}, pollfd{pidfd.fd, POLLIN, 0}};
  std::array<std::string*, 2> kept{&outcome.out, &outcome.err};
  std::array<char, 65536> buf{};
  const auto read_one = [&](std::size_t i) {
    const auto got = ::read(fds[i].fd, buf.data(), buf.size());
    if (got < 0 && errno == EINTR) return;
    if (got <= 0) {
      fds[i].fd = -1;  // closed by the Owned below
      return;
    }
    keep_tail(*kept[i], buf.data(), static_cast<std::size_t>(got), bounds.max_output);
  };
  auto next_check = Clock::now() + std::chrono::seconds(1);
  bool exited = false;
  for (;;) {
    const auto now = Clock::now();
    if (now >= deadline) {
      outcome.timed_out = true;
      break;
    }
    // Once its output is closed, it is looked at once a second: a program that has ended but
    // whose end the kernel holds back (a process of its namespace traced from outside) is
    // ended now, not at its deadline.
    const bool quiet = fds[0].fd < 0 && fds[1].fd < 0;
    auto wake = deadline;
    if (bounds.stop_when || quiet) wake = std::min(wake, next_check);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(wake - now).count() + 1;
    const int n = ::poll(fds.data(), fds.size(), static_cast<int>(std::min<long long>(left, 60'000)));
    if (n < 0 && errno != EINTR) break;
    for (std::size_t i = 0; n > 0 && i < 2; ++i) {
      if (fds[i].fd >= 0 && fds[i].revents != 0) read_one(i);
    }
    if (pidfd.fd < 0) {
      // No pidfd (an old kernel): the program's end shows as the end of its output.
      if (fds[0].fd < 0 && fds[1].fd < 0) {
        exited = true;
        break;
      }
    } else if (n > 0 && fds[2].revents != 0) {
      exited = true;
      break;
    }
    if (quiet && Clock::now() >= next_check) {
      if (exiting(pid)) {
        exited = true;
        break;
      }
      if (!bounds.stop_when) next_check = Clock::now() + std::chrono::seconds(1);
    }
    if (bounds.stop_when && Clock::now() >= next_check) {
      next_check = Clock::now() + std::chrono::seconds(1);
      if (auto why = bounds.stop_when(outcome.out, pid); !why.empty()) {
        outcome.stopped = std::move(why);
        break;
      }
    }
  }
  // Whatever it left running goes with it; a program past its deadline or stopped goes first.
  if (!exited) ::kill(pid, SIGKILL);
  ::kill(-pid, SIGKILL);
  // No lock is held while it ends: a program the kernel holds back holds no other call.
  const auto status = reap_within(pid, std::exchange(pidfd.fd, -1), uid, ns, [record] { unnote(record); });
  {
    std::lock_guard lock(mu_);
    running_.erase(pid);
  }
  if (status) unnote(record);
  // What is left in the pipes is read without waiting: a descriptor handed to another process
  // may keep a pipe open, and the call does not wait for that.
  for (std::size_t i = 0; i < 2; ++i) {
    if (fds[i].fd < 0) continue;
    ::fcntl(fds[i].fd, F_SETFL, O_NONBLOCK);
    for (std::size_t total = 0; fds[i].fd >= 0 && total < (std::size_t{4} << 20); total += buf.size()) read_one(i);
  }
  // Not reaped yet: it was killed, and is the reaper's.
  outcome.exit_code = status ? exit_code_of(*status) : 128 + SIGKILL;
  return outcome;
}

hv::Result<std::unique_ptr<Started>, std::string> Runner::start(const Program& program) const {
  Owned null(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (null.fd < 0) return std::unexpected(error_text("/dev/null", errno));
  const Streams streams{program.stdin_fd >= 0 ? program.stdin_fd : null.fd,
                        program.stdout_fd >= 0 ? program.stdout_fd : null.fd,
                        program.stderr_fd >= 0 ? program.stderr_fd : null.fd};
  auto spawned = spawn(program, streams);
  if (!spawned) return std::unexpected(spawned.error());
  auto started = std::unique_ptr<Started>(new Started(*spawned, note(records_, *spawned)));
  if (program.as) started->uid_ = program.as->uid;
  if (program.own_pid_namespace && ::geteuid() == 0) started->ns_ = pid_namespace(*spawned);
  return started;
}

void Runner::end_all() const {
  std::lock_guard lock(mu_);
  for (const pid_t pid : running_) kill_all(pid);
}

Started::~Started() { end(); }

void Started::reaped(int status) {
  status_ = status;
  unnote(record_);
}

bool Started::running() {
  if (status_) return false;
  int status = 0;
  const pid_t got = ::waitpid(pid_, &status, WNOHANG);
  if (got == 0) return true;
  reaped(got == pid_ ? status : 0);
  return false;
}

void Started::end() {
  if (status_) return;
  kill_all(pid_);
  const fs::path record = record_;
  if (auto status = reap_within(pid_, pidfd_open(pid_), uid_, ns_, [record] { unnote(record); })) {
    reaped(*status);
    return;
  }
  status_ = SIGKILL;  // killed; the reaper reaps it and removes its record
}

bool Started::signal(int sig) const { return !status_ && ::kill(pid_, sig) == 0; }

}  // namespace dev_helper::runner
