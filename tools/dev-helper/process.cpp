/*
 * Adapts this namespace's process types to the runner's: spawn starts a program and returns its
 * pid, while run sees it through to its end and returns output and exit status.
 */
#include "dev_helper/process.hpp"

namespace dev_helper::process {

hv::Result<int, std::string> spawn(const Launch& launch) {
  auto pid = runner::detail::spawn({.path = launch.path,
                                    .argv = launch.argv,
                                    .env = launch.env,
                                    .stdin_fd = launch.stdin_fd,
                                    .stdout_fd = launch.stdout_fd,
                                    .stderr_fd = launch.stderr_fd,
                                    .cwd_fd = launch.cwd_fd,
                                    .as = launch.as});
  if (!pid) return std::unexpected(pid.error());
  return static_cast<int>(*pid);
}

// A non-zero exit status is still a result, found in Ran; an error means the program could not be
// run or was cut off by the deadline.
hv::Result<Ran, std::string> run(const Program& program) {
  // Callers pass the arguments without the program's name: `/bin/ls` with `-l` becomes {`/bin/ls`,
  // `-l`}.
  runner::Program p{.path = program.path, .argv = {program.path}, .env = program.env, .stdin_fd = program.stdin_fd,
                    .stdout_fd = program.stdout_fd};
  p.argv.insert(p.argv.end(), program.args.begin(), program.args.end());
  auto ran = runner::Runner{}.run(p, {.deadline = deadline, .max_output = max_output});
  if (!ran) return std::unexpected(ran.error());
  if (ran->timed_out) return std::unexpected(program.path + ": " + runner::timed_out_text(deadline));
  return Ran{std::move(ran->out), std::move(ran->err), ran->exit_code};
}

}  // namespace dev_helper::process
