/*
 * Runs git or bash through the given runner with a fixed environment and a deadline, and returns
 * the exit code with both output streams.
 */
#include "dev_helper/git.hpp"

namespace dev_helper::git {

hv::Result<helper_client::resp::SubprocessResult, std::string> run(const runner::Runner& runner, const Command& command) {
  // The match is exact, so a full path to git is refused too; "git" is then mapped to its absolute
  // path.
  if (command.program != "git" && command.program != "/bin/bash") {
    return std::unexpected("program not allowed: " + command.program);
  }
  runner::Program program{.path = command.program == "git" ? "/usr/bin/git" : "/bin/bash",
                          .argv = {command.program},
                          .env = {"PATH=/usr/local/bin:/usr/bin:/bin", "HOME=" + command.home.string(),
                                  "GIT_CONFIG_NOSYSTEM=1", "GIT_CONFIG_GLOBAL=" + command.global_config,
                                  "GIT_TERMINAL_PROMPT=0", "LANG=C.UTF-8"},
                          .cwd_fd = command.cwd_fd,
                          .as = command.as};
  program.argv.insert(program.argv.end(), command.args.begin(), command.args.end());
  const std::chrono::seconds deadline(command.timeout_secs);
  auto ran = runner.run(program, {.deadline = deadline, .max_output = max_output});
  if (!ran) return std::unexpected(ran.error());
  helper_client::resp::SubprocessResult result{ran->exit_code, std::move(ran->out), std::move(ran->err)};
  // A run past its deadline is still a result, not an error: the output so far is kept and the
  // code becomes 124, as timeout(1) reports it.
  if (ran->timed_out) {
    result.exit_code = 124;
    result.stderr += runner::timed_out_text(deadline) + "\n";
  }
  return result;
}

}  // namespace dev_helper::git
