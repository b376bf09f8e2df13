#pragma once
// Programs the stand-in's backends run for real (restic, mariadb-dump, the mariadb client): from
// an argument list, never through a shell, with the environment given and nothing else, in a
// process group of their own. Standard input comes from a descriptor or /dev/null; standard
// output goes to a descriptor or is kept, as is standard error (their last `max_output` bytes).
#include "common/result.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace dev_helper::process {

inline constexpr std::size_t max_output = std::size_t{16} << 20;

struct Program {
  std::string path;  // looked up on PATH when it has no slash
  std::vector<std::string> args = {};
  std::vector<std::string> env = {};  // NAME=value, the whole environment
  int stdin_fd = -1;   // none: /dev/null
  int stdout_fd = -1;  // none: kept
};

// The user a program runs as: a tenant's program never gets more rights than its tenant.
struct Identity {
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
};

// One program to start: `path` is absolute, `argv` includes its name, `env` is the whole
// environment. The child gets `stdin_fd`, `stdout_fd` and `stderr_fd` as its standard streams,
// no other descriptor, a process group of its own, and, as root, a PID namespace of its own of
// which it is the first process: when it ends, or is killed, every process it started ends
// with it, even one that left its group or session (`setsid cmd &`, a double fork). Then, in
// this order: no supplementary
// groups and the group and user of `as` (the switch must succeed, or nothing runs), and the
// working directory `cwd_fd` (entered with the rights it then has).
struct Launch {
  std::string path;
  std::vector<std::string> argv;
  std::vector<std::string> env;
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
  int cwd_fd = -1;
  std::optional<Identity> as = std::nullopt;
};

// Starts the program; the error is why it could not be started (its exec or its switch of user
// failed, with errno's text).
hv::Result<int, std::string> spawn(const Launch& launch);

struct Ran {
  std::string stdout_text;
  std::string stderr_text;
  int exit_code = 0;  // 128 + the signal for a program killed by one
};

// Runs the program to its end; the error is why it could not be started.
hv::Result<Ran, std::string> run(const Program& program);

}  // namespace dev_helper::process
