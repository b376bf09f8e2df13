// Runs the built daemon with generated configurations and checks what it prints and how
// it exits.
#include "daemon_process.hpp"

#include <gmock/gmock.h>

#include <functional>
#include <string>
#include <vector>

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using daemon_process::free_port;
using daemon_process::Process;
using daemon_process::write_file;

namespace {

class Startup : public daemon_process::DaemonProcess {};

// A port held open for the test's duration.
struct HeldPort {
  int fd = -1;
  // `share`: with SO_REUSEPORT, as the daemon's own listeners.
  explicit HeldPort(int port, bool share = false) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (share) ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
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

// A blocking TCP connection to 127.0.0.1:port, or -1 when it is refused.
int connect_to(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool send_all(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const auto n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads until `marker` has arrived, or to the end of the stream when the marker is empty.
std::string read_until(int fd, std::string_view marker) {
  std::string got;
  char buf[4096];
  while (marker.empty() || got.find(marker) == std::string::npos) {
    const auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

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
    EXPECT_EQ(p.wait(120s), 1);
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
  EXPECT_EQ(p.wait(120s), 1);
  EXPECT_EQ(first_line(p.stderr_text()), "halvenord: config error: reading " + dir_ +
                                             "/absent.toml: No such file or directory (os error 2)");
}

TEST_F(Startup, UnreachablePostgresFailsAfterTheAcquireTimeout) {
  auto p = start({{"postgres_url", "\"postgres://postgres@127.0.0.1:" + std::to_string(free_port()) + "/x\""},
                  {"test_only_postgres_acquire_timeout_ms", "300"}});
  EXPECT_EQ(p.wait(120s), 1);
  EXPECT_TRUE(first_line(p.stderr_text()).starts_with("halvenord: db error: connect to postgres: "))
      << p.stderr_text();
  EXPECT_EQ(p.stdout_text().find("halvenord listening"), std::string::npos);
}

// An address that another process serves (however it listens: SO_REUSEPORT would let the
// daemon join it) stops the start-up with the address named, before any job is claimed and
// before the listening record; what came before it (the PowerDNS warning) is still written.
TEST_F(Startup, AListenAddressServedByAnotherProcessEndsTheStartBeforeAnyJobIsClaimed) {
  const std::string job = "SELECT status || ' ' || attempt FROM jobs";
  ASSERT_EQ(hv::test::exec_sql(conninfo_, "INSERT INTO jobs (id, correlation_id, kind, payload) VALUES "
                                          "(gen_random_uuid(), gen_random_uuid(), 'service_restart', "
                                          "'{\"service\":\"nginx\"}')"),
            "");
  struct Case {
    const char* name;
    int port;
    bool share;
  };
  const std::vector<Case> cases = {
      {"admin address, a plain listener", admin_port_, false},
      {"user address, a listener that shares its port", user_port_, true},
  };
  fs::remove(fs::path(dir_) / "pdns.key");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeldPort held(c.port, c.share);
    auto p = start();
    EXPECT_EQ(p.wait(120s), 1);
    EXPECT_EQ(first_line(p.stderr_text()), "halvenord: internal error: listen 127.0.0.1:" + std::to_string(c.port) +
                                               ": address already in use by another process");
    const std::string out = p.stdout_text();
    EXPECT_EQ(out.find("\"message\":\"halvenord listening\""), std::string::npos) << out;
    EXPECT_NE(out.find("\"message\":\"PowerDNS API key unreadable; ACME DNS-01 disabled until configured\""),
              std::string::npos) << out;
    EXPECT_NE(out.find("\"path\":\"" + dir_ + "/pdns.key\""), std::string::npos) << out;
    EXPECT_EQ(hv::test::query_text(conninfo_, job), "pending 0");
  }
}

// A second daemon started on the same configuration finds both addresses taken: it exits with
// the first address named, and every connection still reaches the first daemon.
TEST_F(Startup, ASecondDaemonOnTheSameAddressesIsRefusedAndTheFirstKeepsServing) {
  auto first = start();
  ASSERT_TRUE(daemon_process::serving(admin_port_, user_port_, 120s)) << first.stderr_text();
  auto second = start();
  EXPECT_EQ(second.wait(120s), 1);
  EXPECT_EQ(first_line(second.stderr_text()), "halvenord: internal error: listen 127.0.0.1:" +
                                                  std::to_string(admin_port_) +
                                                  ": address already in use by another process");
  EXPECT_EQ(second.stdout_text().find("\"message\":\"halvenord listening\""), std::string::npos);
  EXPECT_TRUE(first.running());
  // Each answer is the first daemon's: the path's 404, or its rate limit's 429 once the requests
  // of this test come faster than the limit lets them (how fast depends on the machine).
  const auto by_the_daemon = testing::AnyOf("404 ", "429 ");
  for (int i = 0; i < 10; ++i) {
    EXPECT_THAT(daemon_process::answers(admin_port_), by_the_daemon);
    EXPECT_THAT(daemon_process::answers(user_port_), by_the_daemon);
  }
  ::kill(first.pid, SIGTERM);
  EXPECT_EQ(first.wait(120s), 0) << first.stderr_text();
}

TEST_F(Startup, ServesBothListenersAndExitsZeroOnSigterm) {
  // Surrounding spaces of the checksum are accepted. The production TXT verifier is built
  // (it asks nothing at start-up).
  auto p = start({{"wordpress_sha256", "\"  " + std::string(64, 'A') + " \""},
                  {"dns_verify_backend", "\"resolver\""}});
  // Both listeners answer: no route, so no body and no content type.
  EXPECT_TRUE(daemon_process::serving(admin_port_, user_port_, 120s)) << p.stderr_text();
  const auto sent = std::chrono::steady_clock::now();
  ::kill(p.pid, SIGTERM);
  EXPECT_EQ(p.wait(120s), 0) << p.stderr_text();
  // With nothing in flight it does not wait out the jobs' drain bound (30 s).
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 30s);
  EXPECT_EQ(p.stderr_text(), "");
}

TEST_F(Startup, SigtermDrainsBothListenersBeforeExiting) {
  auto p = start();
  ASSERT_TRUE(daemon_process::serving(admin_port_, user_port_, 120s)) << p.stderr_text();
  // A login in progress on the user listener: its handler has asked for the body (the
  // "100 Continue" says so), which the client has not sent yet.
  const std::string body = R"({"email":"nobody@example.test","password":"not-this-one"})";
  const int fd = connect_to(user_port_);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(send_all(fd, "POST /api/public/v1/auth/login HTTP/1.1\r\nhost: panel.test\r\n"
                           "content-type: application/json\r\nexpect: 100-continue\r\ncontent-length: " +
                               std::to_string(body.size()) + "\r\n\r\n"));
  ASSERT_NE(read_until(fd, "\r\n\r\n").find("100 Continue"), std::string::npos);

  ::kill(p.pid, SIGTERM);
  // The admin listener, with nothing in progress, stops...
  const auto until = std::chrono::steady_clock::now() + 120s;
  bool admin_closed = false;
  while (!admin_closed && std::chrono::steady_clock::now() < until) {
    const int a = connect_to(admin_port_);
    admin_closed = a < 0;
    if (a >= 0) {
      ::close(a);
      std::this_thread::sleep_for(20ms);
    }
  }
  ASSERT_TRUE(admin_closed);
  // ...and the process waits for the user listener's login to finish.
  ASSERT_TRUE(send_all(fd, body));
  const std::string answer = read_until(fd, "");
  ::close(fd);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 401 ")) << answer;
  EXPECT_NE(answer.find("connection: close"), std::string::npos) << answer;
  EXPECT_EQ(p.wait(120s), 0) << p.stderr_text();
  EXPECT_EQ(p.stderr_text(), "");
}
