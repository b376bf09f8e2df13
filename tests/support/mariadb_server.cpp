/*
 * Runs a private mariadbd as a child process. The constructor fills a data directory with
 * mariadb-install-db, spawns the daemon and returns once its socket exists; the destructor kills
 * it and removes the directory. Programs that finish by themselves go through one helper that
 * captures their output, while the daemon is spawned directly because it must outlive the call.
 * pid_ links the parts: stalling, resuming and the final kill all signal that process.
 */
#include "support/mariadb_server.hpp"

#include "dev_helper/runner.hpp"
#include "support/dir_wait.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <vector>

extern char** environ;

namespace hv::test {

namespace fs = std::filesystem;

namespace {

// Runs a program of the server's to its end; its output, or throws with what it printed.
std::string run(const std::string& program, std::vector<std::string> args, const std::string& what) {
  args.insert(args.begin(), program);
  // The child sees this PATH and no other variable. Output is capped at 1 MiB (1 << 20 bytes).
  auto ran = dev_helper::runner::Runner{}.run({.path = program, .argv = std::move(args), .env = {"PATH=/usr/sbin:/usr/bin:/bin"}},
                                              {.deadline = std::chrono::seconds(300), .max_output = std::size_t{1} << 20});
  if (!ran) throw std::runtime_error(what + ": " + ran.error());
  if (ran->timed_out) throw std::runtime_error(what + ": " + dev_helper::runner::timed_out_text(std::chrono::seconds(300)));
  if (ran->exit_code != 0) throw std::runtime_error(what + ": " + ran->err + ran->out);
  return ran->out;
}

}  // namespace

MariadbServer::MariadbServer(fs::path dir) : dir_(std::move(dir)) {
  fs::create_directories(dir_);
  fs::permissions(dir_, fs::perms::owner_all);
  std::vector<std::string> as_root;
  // mariadbd refuses to run as root unless told so by name; the installer gets the same option.
  if (::geteuid() == 0) as_root.push_back("--user=root");
  std::vector<std::string> install{"--no-defaults"};
  install.insert(install.end(), as_root.begin(), as_root.end());
  // The "normal" method leaves root without a password, which sql() relies on when it logs in.
  install.insert(install.end(), {"--datadir=" + (dir_ / "data").string(), "--auth-root-authentication-method=normal",
                                 "--skip-test-db"});
  run("mariadb-install-db", install, "mariadb-install-db");
  std::vector<std::string> argv{"mariadbd", "--no-defaults"};
  argv.insert(argv.end(), as_root.begin(), as_root.end());
  argv.insert(argv.end(), {"--datadir=" + (dir_ / "data").string(), "--socket=" + socket(), "--skip-networking",
                           "--pid-file=" + (dir_ / "mariadbd.pid").string(),
                           "--log-error=" + (dir_ / "mariadbd.log").string(), "--skip-log-bin",
                           "--innodb-buffer-pool-size=16M", "--innodb-log-file-size=8M", "--performance-schema=OFF"});
  std::vector<char*> args;
  // These pointers lead into argv's strings, so argv must not change until the spawn is done.
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  if (posix_spawnp(&pid_, "mariadbd", nullptr, nullptr, args.data(), environ) != 0) {
    pid_ = -1;
    throw std::runtime_error("cannot run mariadbd");
  }
  // The socket appears once the server listens.
  const auto listening = wait_in_dir(dir_, [&] { return fs::exists(socket()); }, std::chrono::minutes(3), pid_);
  // A throwing constructor runs no destructor, so the child is killed and reaped here. The
  // directory stays, because the message points to the log in it.
  if (listening != Waited::held) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    throw std::runtime_error("mariadbd did not start; see " + (dir_ / "mariadbd.log").string());
  }
}

MariadbServer::~MariadbServer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGCONT);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  // The error_code form keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

void MariadbServer::stall() { ::kill(pid_, SIGSTOP); }
void MariadbServer::resume() { ::kill(pid_, SIGCONT); }

std::string MariadbServer::sql(const std::string& statements) const {
  // Rows come back bare, with tabs between columns: "SELECT 1, 2" gives 1, a tab, 2 and a newline.
  return run("mariadb",
             {"--no-defaults", "--protocol=socket", "--socket=" + socket(), "--user=root", "--batch", "--skip-column-names",
              "-e", statements},
             "mariadb");
}

}  // namespace hv::test
