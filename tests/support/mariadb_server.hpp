#pragma once
// A MariaDB server of a test's own (the binaries scripts/services runs, on a Unix socket in
// the test's directory, no network), for a test that stalls or stops its server: the stack's
// server is shared by every test of a run.
//
//   hv::test::MariadbServer maria(dir);
//   options.mariadb_socket = maria.socket();
//   maria.stall();  ... maria.resume();
#include <sys/types.h>

#include <filesystem>
#include <string>

namespace hv::test {

class MariadbServer {
 public:
  // Makes its data directory below `dir` (created) and starts it; throws when it does not
  // answer. `dir` goes with it.
  explicit MariadbServer(std::filesystem::path dir);
  ~MariadbServer();
  MariadbServer(const MariadbServer&) = delete;
  MariadbServer& operator=(const MariadbServer&) = delete;

  std::string socket() const { return (dir_ / "mysqld.sock").string(); }
  // Stops the server where it stands (SIGSTOP): connections are taken by the kernel and nothing
  // answers them, as a server that hangs.
  void stall();
  // Lets it go on (SIGCONT).
  void resume();
  // Runs statements as root; what they printed, or throws with the client's error.
  std::string sql(const std::string& statements) const;

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
};

}  // namespace hv::test
