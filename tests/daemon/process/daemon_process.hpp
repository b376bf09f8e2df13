#pragma once
// Runs the built daemon: a configuration of its own (keys, certificates, a fresh database, the
// test Redis, free ports) in a temporary directory, and the process with its output in files.
#include "support/services.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <poll.h>
#include <cerrno>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

namespace daemon_process {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_file(const fs::path& p, const std::string& content, fs::perms mode = fs::perms(0600)) {
  std::ofstream(p, std::ios::binary) << content;
  fs::permissions(p, mode);
}

// A TCP port that was free a moment ago.
inline int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

struct Process {
  pid_t pid = -1;
  fs::path out, err;

  // Waits up to `limit` for the process to end (its pidfd becomes readable then); returns the
  // exit status, or -1 when it did not end (it is killed).
  int wait(std::chrono::milliseconds limit) {
    int status = 0;
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd >= 0) {
      pollfd ended{pidfd, POLLIN, 0};
      int ready = 0;
      do {
        ready = ::poll(&ended, 1, static_cast<int>(limit.count()));
      } while (ready < 0 && errno == EINTR);
      ::close(pidfd);
      if (ready > 0 && ::waitpid(pid, &status, 0) == pid) {
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return -1;
  }
  std::string stdout_text() const { return slurp(out); }
  std::string stderr_text() const { return slurp(err); }
};

class DaemonProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = hv::test::temp_dir();
    const fs::path d = dir_;
    write_file(d / "master.key", std::string(32, 'm'));
    write_file(d / "pma.key", std::string(32, 'p'));
    write_file(d / "deploy.key", std::string(32, 'd'));
    write_file(d / "pdns.key", "secret-api-key\n");
    const std::string gen =
        "cd '" + dir_ + "' && openssl genpkey -algorithm ed25519 -out ca.key 2>/dev/null && "
        "openssl req -x509 -new -key ca.key -subj /CN=test-ca -days 30 -out ca.crt 2>/dev/null && "
        "openssl genpkey -algorithm ed25519 -out panel.key 2>/dev/null && "
        "openssl req -new -key panel.key -subj /CN=panel.test -out panel.csr 2>/dev/null && "
        "openssl x509 -req -in panel.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 30 -out panel.crt "
        "2>/dev/null && chmod 600 ca.key panel.key";
    ASSERT_EQ(std::system(gen.c_str()), 0);
    admin_port_ = free_port();
    user_port_ = free_port();
    keys_ = {
        {"panel_host", "\"panel.test\""},
        {"admin_listen", "\"127.0.0.1:" + std::to_string(admin_port_) + "\""},
        {"user_listen", "\"127.0.0.1:" + std::to_string(user_port_) + "\""},
        {"helper_socket", "\"" + dir_ + "/helper.sock\""},
        {"postgres_url", "\"" + hv::test::conninfo_to_url(conninfo_) + "\""},
        {"mariadb_admin_url", "\"mysql://root@127.0.0.1/\""},
        {"powerdns_api_url", "\"http://127.0.0.1:8081\""},
        {"powerdns_api_key_path", "\"" + dir_ + "/pdns.key\""},
        {"master_key_path", "\"" + dir_ + "/master.key\""},
        {"internal_ca_cert_path", "\"" + dir_ + "/ca.crt\""},
        {"internal_ca_key_path", "\"" + dir_ + "/ca.key\""},
        {"panel_cert_path", "\"" + dir_ + "/panel.crt\""},
        {"panel_key_path", "\"" + dir_ + "/panel.key\""},
        {"redis_url", "\"" + hv::test::redis_url() + "\""},
        {"data_dir", "\"" + dir_ + "\""},
        {"log_dir", "\"" + dir_ + "\""},
        {"update_channel", "\"stable\""},
        {"acme_account_email", "\"admin@panel.test\""},
        {"acme_directory_url", "\"https://127.0.0.1:14000/dir\""},
        {"dns_verify_backend", "\"stub\""},
        {"dns_verify_stub_token", "\"token\""},
        {"wordpress_pinned_version", "\"6.6.2\""},
        {"wordpress_sha256", "\"" + std::string(64, 'a') + "\""},
        {"pma_signon_key_path", "\"" + dir_ + "/pma.key\""},
        {"deploy_webhook_key_path", "\"" + dir_ + "/deploy.key\""},
        {"jail_skeleton_path", "\"/nonexistent\""},
        {"jail_node_skeleton_path", "\"/nonexistent\""},
        {"jail_log_dir", "\"/nonexistent\""},
    };
  }
  void TearDown() override { fs::remove_all(dir_); }

  Process start(std::map<std::string, std::string> changes = {}) {
    auto keys = keys_;
    for (auto& [k, v] : changes) {
      if (v.empty()) keys.erase(k); else keys[k] = v;
    }
    std::string toml;
    for (auto& [k, v] : keys) toml += k + " = " + v + "\n";
    const fs::path config = fs::path(dir_) / "halvenord.toml";
    write_file(config, toml, fs::perms(0644));
    return spawn(config.string());
  }

  Process spawn(const std::string& config_path) {
    Process p;
    p.out = fs::path(dir_) / ("out-" + std::to_string(runs_));
    p.err = fs::path(dir_) / ("err-" + std::to_string(runs_));
    ++runs_;
    p.pid = ::fork();
    if (p.pid == 0) {
      int o = ::open(p.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int e = ::open(p.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(o, 1);
      ::dup2(e, 2);
      ::setenv("HALVENORD_CONFIG", config_path.c_str(), 1);
      ::setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
      const rlimit no_core{0, 0};  // a daemon that aborts leaves no core file behind
      ::setrlimit(RLIMIT_CORE, &no_core);
      ::execl(HV_DAEMON_BIN, HV_DAEMON_BIN, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    return p;
  }

  std::string dir_;
  std::string conninfo_ = hv::test::fresh_database();  // the daemon's database
  int admin_port_ = 0, user_port_ = 0;
  int runs_ = 0;
  std::map<std::string, std::string> keys_;
};

}  // namespace daemon_process
