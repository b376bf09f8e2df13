#pragma once
// The one way the helper runs a program: Git and the post-deploy hook, restic, the MariaDB
// clients, an application, a PHP-FPM master, each from an argument list (never through a shell
// of ours) with the whole environment given.
//
// Every program is started by one thread of the runner that lives as long as the helper, as the
// first process of a PID namespace of its own (as root; otherwise the leader of a process group
// of its own) whose parent-death signal is SIGKILL: when it ends, or is killed, the kernel ends
// every process it started, whatever session or group those moved to (`setsid cmd &`, a double
// fork), and when the helper dies, however it dies, its programs die with it. Each started
// program is noted in the runner's records directory (its pid and start time) until it is
// reaped, and a runner made on that directory first ends whatever an earlier helper left there
// (a helper killed before the kernel's signal reached a program, or one that ran without a PID
// namespace), before the helper takes its first call.
//
// A program run to its end (run) has a deadline that holds whatever it does with its output:
// the wait is on the process itself, the pipes are read only while it runs, and at the deadline
// the whole namespace (or group) is killed and reaped. What it prints is kept up to a bound per
// stream (its last bytes).
//
// Every program starts with each signal at its default and none blocked. The launcher thread
// only forks: the wait for the exec (which a tenant can hold up, with a lease on its program) is
// the caller's. A program's end is waited for on its pidfd with a bound, and no lock is held
// meanwhile: when the kernel holds the end back (a process of it traced from outside), the
// tracers that are the program's own account are killed, and a program still not reaped after
// that is left to a reaper thread (its call answers as killed, exit code 137).
#include "common/result.hpp"

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dev_helper::runner {

// The user a program runs as: a tenant's program never gets more rights than its tenant.
struct Identity {
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
};

struct Program {
  std::string path;               // absolute, or looked up on the helper's PATH
  std::vector<std::string> argv;  // its name first; empty: `path`
  std::vector<std::string> env;   // NAME=value, the whole environment
  int stdin_fd = -1;              // none: /dev/null
  int stdout_fd = -1;             // none: kept (run) or /dev/null (start)
  int stderr_fd = -1;             // none: kept (run) or /dev/null (start)
  int cwd_fd = -1;                // entered with the rights of `as`; none: the helper's own
  // As root: no supplementary groups, then this group and user (the switch must succeed, or
  // nothing runs), and no exec that gains privileges (no_new_privs: a set-id program runs with
  // the account's ids). None: the helper's own user.
  std::optional<Identity> as = std::nullopt;
  // A PID namespace of its own (as root). Off for a program of the host's that judges other
  // processes by their pids (restic takes a lock whose process it cannot see for a dead one's):
  // it then leads a process group of its own, which ends with it.
  bool own_pid_namespace = true;
  // A network namespace, open on this descriptor, that the program enters before it takes its
  // user (as root). None: the helper's own network.
  int net_ns = -1;

  // ---- A view of one directory (a backup's reading) ---------------------------------------
  // Set (as root): the program runs in a mount namespace of its own, in which the directory open
  // on `fd` is mounted at `at` (the path it has on the host) read-only, with no symbolic link on
  // it followed (nosymfollow: a link a tenant swaps in for a directory leads nowhere), and no
  // set-id bit, device or program of it honoured; the directory that holds `at` shows nothing
  // but it (an empty file system in its place: no sibling, another tenant's home, is there).
  // Mounts of the host below `at` are not part of the view, and nothing of the view is seen
  // outside the program. A view that cannot be made fails the start. Not root: no view.
  struct View {
    int fd = -1;
    std::string at;  // absolute and normal, no trailing "/"; its parent is not "/" either
  };
  std::optional<View> view = std::nullopt;
  // ---- end of the view ---------------------------------------------------------------------
};

struct Bounds {
  std::chrono::seconds deadline{0};
  std::size_t max_output = std::size_t{256} << 10;  // kept per stream
  // Asked about once a second while the program runs, with its standard output kept so far and
  // its pid: a text ends the program (its namespace killed) and is its outcome's `stopped`.
  std::function<std::string(std::string_view out, pid_t pid)> stop_when = nullptr;
};

struct Outcome {
  std::string out;
  std::string err;
  int exit_code = 0;  // 128 + the signal for a program killed by one
  bool timed_out = false;
  std::string stopped;  // why stop_when ended it
};

// "timed out after N s".
std::string timed_out_text(std::chrono::seconds deadline);

// A program that runs beyond the call that started it (an application, a PHP-FPM master).
// Ended, with everything it started, when the object goes.
class Started {
 public:
  ~Started();
  Started(const Started&) = delete;
  Started& operator=(const Started&) = delete;
  pid_t pid() const { return pid_; }
  // Whether it runs; one that ended is reaped and its wait status kept.
  bool running();
  // How it ended (a wait status), once it has.
  std::optional<int> ended() const { return status_; }
  // Kills it and everything it started, and reaps it.
  void end();
  // Sends `sig` to it alone (a master's reload).
  bool signal(int sig) const;

 private:
  friend class Runner;
  Started(pid_t pid, std::filesystem::path record) : pid_(pid), record_(std::move(record)) {}
  void reaped(int status);
  pid_t pid_;
  std::filesystem::path record_;
  std::optional<int> status_;
  std::optional<std::uint32_t> uid_;  // the account it runs as
  std::string ns_;                    // its PID namespace, when it has one
};

class Runner {
 public:
  // `records`: where started programs are noted (made when missing); what an earlier helper left
  // noted there is ended first. Empty: nothing is noted.
  explicit Runner(std::filesystem::path records = {});

  // Runs the program to its end, its deadline or its stop; the error is why it could not be
  // started (its exec, working directory or switch of user failed, with errno's text).
  hv::Result<Outcome, std::string> run(const Program& program, const Bounds& bounds) const;

  // Starts the program; it runs until it ends, is ended, or the helper goes.
  hv::Result<std::unique_ptr<Started>, std::string> start(const Program& program) const;

  // The programs an earlier helper left that this one ended when it was made.
  std::size_t ended_at_start() const { return ended_at_start_; }

  // Ends every program run() waits for now (the helper is going away): their calls answer at
  // once.
  void end_all() const;

 private:
  std::filesystem::path records_;
  std::size_t ended_at_start_ = 0;
  mutable std::mutex mu_;
  mutable std::set<pid_t> running_;
};

}  // namespace dev_helper::runner
