// Runs the built daemon with generated configurations and checks what it prints and how
// it exits.
#include "support/services.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const fs::path& p, const std::string& content, fs::perms mode = fs::perms(0600)) {
  std::ofstream(p, std::ios::binary) << content;
  fs::permissions(p, mode);
}

// A TCP port that was free a moment ago.
int free_port() {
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

  // Waits up to `limit`; returns the exit status, or -1 when it did not end (it is killed).
  int wait(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (std::chrono::steady_clock::now() < until) {
      pid_t r = ::waitpid(pid, &status, WNOHANG);
      if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      std::this_thread::sleep_for(20ms);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return -1;
  }
  std::string stdout_text() const { return slurp(out); }
  std::string stderr_text() const { return slurp(err); }
};

class Startup : public ::testing::Test {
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
        {"postgres_url", "\"" + hv::test::conninfo_to_url(hv::test::fresh_database()) + "\""},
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
      ::execl(HV_DAEMON_BIN, HV_DAEMON_BIN, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    return p;
  }

  std::string dir_;
  int admin_port_ = 0, user_port_ = 0;
  int runs_ = 0;
  std::map<std::string, std::string> keys_;
};

// A port held open for the test's duration.
struct HeldPort {
  int fd = -1;
  explicit HeldPort(int port) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd, 1);
  }
  ~HeldPort() { ::close(fd); }
};

std::string first_line(const std::string& s) { return s.substr(0, s.find('\n')); }

}  // namespace

TEST_F(Startup, RefusalsPrintOneLineAndExitOne) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> changes;
    std::string expected;  // the whole stderr line, or its start when ending in "*"
    std::function<void(const fs::path&)> prepare;
  };
  const fs::path d = dir_;
  const std::vector<Case> cases = {
      {"stub without token", {{"dns_verify_stub_token", ""}},
       "halvenord: config error: dns_verify_backend = stub requires dns_verify_stub_token", nullptr},
      {"panel host with a space", {{"panel_host", "\"pa nel\""}},
       "halvenord: config error: panel_host is not a valid origin host: *", nullptr},
      {"33-byte sign-on key", {},
       "halvenord: config error: pma_signon_key must be exactly 32 bytes; got 33",
       [](const fs::path& dir) { write_file(dir / "pma.key", std::string(32, 'p') + "\n"); }},
      {"63 hex digits", {{"wordpress_sha256", "\"" + std::string(63, 'a') + "\""}},
       "halvenord: config error: wordpress_sha256 must be 64 hex chars; got 63 bytes", nullptr},
      {"64 characters, one not hex", {{"wordpress_sha256", "\"" + std::string(63, 'a') + "g\""}},
       "halvenord: config error: wordpress_sha256 must be 64 hex chars; got 64 bytes", nullptr},
      {"missing required key", {{"redis_url", ""}}, "halvenord: config error: *redis_url*", nullptr},
      {"redis password never shown", {{"redis_url", "\"redis://:hunter2@127.0.0.1:1/\""}},
       "halvenord: config error: redis connect (redis://***@127.0.0.1:1/): pool: *", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(d / "pma.key", std::string(32, 'p'));
    if (c.prepare) c.prepare(fs::path(dir_));
    auto p = start(c.changes);
    EXPECT_EQ(p.wait(60s), 1);
    const std::string err = first_line(p.stderr_text());
    const std::string& want = c.expected;
    if (want.ends_with("*")) {
      auto head = want.substr(0, want.find('*'));
      EXPECT_TRUE(err.starts_with(head)) << err;
      if (auto mid = want.substr(want.find('*') + 1); !mid.empty() && mid != "*") {
        EXPECT_NE(err.find(mid.substr(0, mid.size() - 1)), std::string::npos) << err;
      }
    } else {
      EXPECT_EQ(err, want);
    }
    EXPECT_EQ(p.stderr_text().find("hunter2"), std::string::npos);
  }
}

TEST_F(Startup, MissingConfigurationFile) {
  auto p = spawn((fs::path(dir_) / "absent.toml").string());
  EXPECT_EQ(p.wait(30s), 1);
  EXPECT_EQ(first_line(p.stderr_text()), "halvenord: config error: reading " + dir_ +
                                             "/absent.toml: No such file or directory (os error 2)");
}

TEST_F(Startup, UnreachablePostgresFailsAfterTheAcquireTimeout) {
  auto p = start({{"postgres_url", "\"postgres://postgres@127.0.0.1:" + std::to_string(free_port()) + "/x\""},
                  {"test_only_postgres_acquire_timeout_ms", "300"}});
  EXPECT_EQ(p.wait(30s), 1);
  EXPECT_TRUE(first_line(p.stderr_text()).starts_with("halvenord: db error: connect to postgres: "))
      << p.stderr_text();
  EXPECT_EQ(p.stdout_text().find("halvenord listening"), std::string::npos);
}

TEST_F(Startup, AdminListenerInUseAfterTheListeningRecordAndPdnsWarning) {
  HeldPort held(admin_port_);
  fs::remove(fs::path(dir_) / "pdns.key");
  auto p = start();
  EXPECT_EQ(p.wait(60s), 1);
  EXPECT_EQ(first_line(p.stderr_text()), "halvenord: internal error: admin listener: Address already in use (os error 98)");
  const std::string out = p.stdout_text();
  EXPECT_NE(out.find("\"message\":\"halvenord listening\""), std::string::npos) << out;
  EXPECT_NE(out.find("\"message\":\"PowerDNS API key unreadable; ACME DNS-01 disabled until configured\""),
            std::string::npos) << out;
  EXPECT_NE(out.find("\"path\":\"" + dir_ + "/pdns.key\""), std::string::npos) << out;
}

TEST_F(Startup, ServesBothListenersAndExitsZeroOnSigterm) {
  // Surrounding spaces of the checksum are accepted.
  auto p = start({{"wordpress_sha256", "\"  " + std::string(64, 'A') + " \""}});
  // Wait for both listeners.
  auto answers = [](int port) {
    const std::string cmd = "curl -s -o /dev/null -w '%{http_code} %{content_type}' http://127.0.0.1:" +
                            std::to_string(port) + "/no/such/path";
    FILE* f = ::popen(cmd.c_str(), "r");
    char buf[256] = {};
    std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    ::pclose(f);
    return std::string(buf, n);
  };
  std::string admin, user;
  for (int i = 0; i < 300 && (admin.rfind("404", 0) != 0 || user.rfind("404", 0) != 0); ++i) {
    std::this_thread::sleep_for(100ms);
    admin = answers(admin_port_);
    user = answers(user_port_);
  }
  EXPECT_EQ(admin, "404 application/problem+json") << p.stderr_text();
  EXPECT_EQ(user, "404 application/problem+json");
  const auto sent = std::chrono::steady_clock::now();
  ::kill(p.pid, SIGTERM);
  EXPECT_EQ(p.wait(20s), 0) << p.stderr_text();
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 12s);
  EXPECT_EQ(p.stderr_text(), "");
}
