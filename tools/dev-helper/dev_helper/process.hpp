#pragma once
// The host's programs a backend runs (php-fpm's check and masters), through the runner
// (dev_helper/runner.hpp): from an argument list, never through a shell, with the environment
// given and nothing else, with a deadline.
#include "common/result.hpp"
#include "dev_helper/runner.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace dev_helper::process {

inline constexpr std::size_t max_output = std::size_t{1} << 20;
// How long a host program run to its end may take.
inline constexpr std::chrono::seconds deadline{120};

struct Program {
  std::string path;  // looked up on PATH when it has no slash
  std::vector<std::string> args = {};
  std::vector<std::string> env = {};  // NAME=value, the whole environment
  int stdin_fd = -1;   // none: /dev/null
  int stdout_fd = -1;  // none: kept
};

using Identity = runner::Identity;

// One program to start, left running (runner::detail::spawn): `path` is absolute, `argv`
// includes its name.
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
hv::Result<int, std::string> spawn(const Launch& launch);

struct Ran {
  std::string stdout_text;
  std::string stderr_text;
  int exit_code = 0;  // 128 + the signal for a program killed by one
};

// Runs the program to its end or its deadline (which it answers as a failure).
hv::Result<Ran, std::string> run(const Program& program);

}  // namespace dev_helper::process
