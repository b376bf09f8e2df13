#pragma once
// The stand-in's optional executing backend of git_subprocess: Git (and the post-deploy hook's
// /bin/bash) run for real through the runner (dev_helper/runner.hpp), as the account's user (as
// the stand-in's own, unprivileged user when it does not run as root), in the sandbox's copy of
// the working directory. Only the programs "git" and "/bin/bash" are run, from an argument list
// (never through a shell of ours), with a cleared environment: PATH, HOME (the account's home in
// the sandbox), GIT_CONFIG_NOSYSTEM=1, GIT_CONFIG_GLOBAL (the backend's configuration file) and
// GIT_TERMINAL_PROMPT=0. Nothing a command started outlives it. A command still running at its
// time-out is killed with everything it started, whatever it does with its output, and answers
// exit code 124 with "timed out after {} s" at the end of its error output.
#include "common/result.hpp"
#include "dev_helper/runner.hpp"
#include "helper_client/protocol.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace dev_helper::git {

// What a command printed is kept up to this many bytes per stream (its last bytes).
inline constexpr std::size_t max_output = std::size_t{256} << 10;

struct Command {
  std::string program;  // "git" or "/bin/bash"
  std::vector<std::string> args;
  int cwd_fd = -1;             // the working directory, opened without following links
  std::filesystem::path home;  // HOME
  std::string global_config;   // GIT_CONFIG_GLOBAL
  std::uint32_t timeout_secs = 0;
  std::optional<runner::Identity> as = std::nullopt;  // none: the stand-in's own user
};

// Runs the command to its end (or its time-out); the error is why it could not be started.
hv::Result<helper_client::resp::SubprocessResult, std::string> run(const runner::Runner& runner, const Command& command);

}  // namespace dev_helper::git
