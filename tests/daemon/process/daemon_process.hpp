#pragma once
// Runs the built daemon: a configuration of its own (keys, certificates, a fresh database, the
// test Redis, free ports) in a temporary directory, and the process with its output in files.
#include "support/ports.hpp"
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
#include <sys/un.h>
#include <sys/wait.h>
#include <poll.h>
#include <cerrno>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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

using hv::test::free_port;

// Whether 127.0.0.1:port accepts a TCP connection.
inline bool accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// The status and content type of GET /no/such/path on 127.0.0.1:port ("404 " from the daemon;
// "000 " when nothing answers).
inline std::string answers(int port) {
  const std::string cmd = "curl -s -o /dev/null -w '%{http_code} %{content_type}' http://127.0.0.1:" +
                          std::to_string(port) + "/no/such/path";
  FILE* f = ::popen(cmd.c_str(), "r");
  char buf[256] = {};
  const std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  ::pclose(f);
  return std::string(buf, n);
}

// Waits up to `limit` until both ports answer 404; whether they did.
inline bool serving(int admin_port, int user_port, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (answers(admin_port) == "404 " && answers(user_port) == "404 ") return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// Waits up to `limit` until neither port accepts a connection; whether it came to that.
inline bool refusing(int admin_port, int user_port, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (accepts(admin_port) || accepts(user_port)) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A helper socket that accepts every connection and never answers: a helper call of a daemon
// hangs there until release() closes every connection (the call then fails).
class SilentHelper {
 public:
  explicit SilentHelper(const fs::path& path) {
    fs::remove(path);
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 16) != 0)
      ADD_FAILURE() << "silent helper: bind " << path;
    if (::pipe2(stop_, O_CLOEXEC) != 0) ADD_FAILURE() << "silent helper: pipe";
    thread_ = std::thread([this] { serve(); });
  }
  ~SilentHelper() { release(); }

  // The connections accepted so far.
  int accepted() const { return accepted_.load(); }

  // Closes the listener and every connection.
  void release() {
    if (!thread_.joinable()) return;
    const char byte = 1;
    (void)::write(stop_[1], &byte, 1);
    thread_.join();
    for (int fd : conns_) ::close(fd);
    conns_.clear();
    ::close(listen_fd_);
    ::close(stop_[0]);
    ::close(stop_[1]);
  }

 private:
  void serve() {
    for (;;) {
      pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
      if (fds[1].revents) return;
      if (fds[0].revents & POLLIN) {
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
          conns_.push_back(fd);  // read by nobody: the request stays in the socket's buffer
          ++accepted_;
        }
      }
    }
  }

  int listen_fd_ = -1;
  int stop_[2] = {-1, -1};
  std::vector<int> conns_;  // the serving thread's until it has been joined
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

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
  // Whether the process has not ended yet (it is left to wait() to collect).
  bool running() const {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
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
