// An application's visitors reach its own process only: another tenant's process that listens on
// the application's port of the host, first, in the moment between the start's look and the
// application's own listen, or while the application is stopped for a restart, receives none of
// the site's requests, which the stack's nginx passes as the daemon's vhost says.
#include "dev_helper/dev_helper.hpp"
#include "golden_vhost.hpp"
#include "stand.hpp"
#include "support/eventually.hpp"
#include "support/ports.hpp"
#include "support/services.hpp"
#include "support/web_server.hpp"

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace hc = helper_client;
namespace fs = std::filesystem;
namespace asio = boost::asio;
using dev_helper::DevHelper;
using dev_helper_test::golden;
using dev_helper_test::replace_all;

namespace {

// A process of another user listening on 127.0.0.1:port of the host, answering "squatter" to
// every request; each connection it takes is a byte on a pipe the test reads.
class Squatter {
 public:
  Squatter(std::uint32_t uid, std::uint16_t port) {
    int ready[2], taken[2];
    EXPECT_EQ(::pipe(ready), 0);
    EXPECT_EQ(::pipe2(taken, O_NONBLOCK), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(2);
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) ::_exit(3);
      (void)!::write(ready[1], "x", 1);
      for (;;) {
        const int c = ::accept(fd, nullptr, nullptr);
        if (c < 0) continue;
        (void)!::write(taken[1], "x", 1);
        const char answer[] = "HTTP/1.1 200 OK\r\nContent-Length: 8\r\nConnection: close\r\n\r\nsquatter";
        (void)!::write(c, answer, sizeof answer - 1);
        ::close(c);
      }
    }
    ::close(ready[1]);
    ::close(taken[1]);
    taken_ = taken[0];
    char c;
    EXPECT_EQ(::read(ready[0], &c, 1), 1) << "the squatter did not listen";
    ::close(ready[0]);
  }
  ~Squatter() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    ::close(taken_);
  }
  // The connections it has taken so far.
  int connections() const {
    int n = 0;
    char buf[64];
    for (ssize_t got; (got = ::read(taken_, buf, sizeof buf)) > 0;) n += static_cast<int>(got);
    return n;
  }

 private:
  pid_t pid_ = -1;
  int taken_ = -1;
};

TEST(StandAppTraffic, NoRequestForTheSiteReachesAnotherTenantsListener) {
  if (::geteuid() != 0) GTEST_SKIP() << "accounts of their own need root";
  const std::uint32_t a_uid = 330000 + static_cast<std::uint32_t>(::getpid()) * 2, b_uid = a_uid + 1;
  const fs::path dir = fs::path(hv::test::temp_dir()) / ("app-traffic-" + std::to_string(::getpid()));
  hv::test::WebServer web(dir / "web");
  dev_helper::DevHelperOptions options;
  options.nginx_check = "nginx";
  options.run_apps = true;
  options.web = web.backend("local.conf");
  asio::io_context ioc;
  auto created = DevHelper::create(ioc.get_executor(), dir / "sandbox", options);
  ASSERT_TRUE(created.has_value()) << created.error();
  auto helper = *created;
  const auto ask = [&](hc::Request r) { return helper->answer(r); };
  const auto ok = [&](hc::Request r) {
    auto a = helper->answer(r);
    EXPECT_TRUE(a.response) << hc::render(r) << ": " << a.message;
    return a.response.value_or(hc::Response{});
  };
  ok(hc::req::ProvisionUser{"appowner", a_uid, "/home/appowner"});
  ok(hc::req::ProvisionUser{"squatter", b_uid, "/home/squatter"});
  ok(hc::req::FsWriteFile{a_uid, "/home/appowner", "app.js",
                          hc::to_bytes("require('http').createServer((q, r) => r.end('mine ' + q.headers.cookie))"
                                       ".listen(process.env.PORT, '127.0.0.1')\n"),
                          0644});
  const fs::path home = helper->sandbox() / "root/home/appowner";

  const struct {
    const char* what;
    bool first;    // listening before the start
    bool between;  // listening once the start is answered, before the application listens
    bool restart;  // listening while the application is stopped, before it starts again
  } cases[] = {
      {"listening first", true, false, false},
      {"binding between the start and the application's listen", false, true, false},
      {"taking the port at a restart", false, false, true},
  };
  int n = 0;
  // Each case on its own: one that fails leaves the others to run.
  const auto run = [&](const auto& c) {
    SCOPED_TRACE(c.what);
    const std::string site = "app-" + std::to_string(++n), name = site + ".example";
    const std::uint16_t port = hv::test::free_port();
    auto vhost = golden("node_proxy.conf");
    replace_all(vhost, "127.0.0.1:20000", "127.0.0.1:" + std::to_string(port));
    replace_all(vhost, "app.example", name);
    ok(hc::req::WriteNginxVhost{site, hc::to_bytes(vhost)});
    ok(hc::req::ReloadNginx{});
    // Between: the application listens once the test has let it go (through a FIFO in its home).
    const std::string exec = c.between ? "/bin/sh -c \"read go < go." + site + "; exec /usr/bin/node app.js\""
                                       : std::string("/usr/bin/node app.js");
    if (c.between) {
      const fs::path fifo = home / ("go." + site);
      ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
      ASSERT_EQ(::chown(fifo.c_str(), a_uid, a_uid), 0);
    }
    ok(hc::req::WriteAppUnit{site, hc::to_bytes("[Service]\nUser=appowner\nWorkingDirectory=/home/appowner\nExecStart=" +
                                                exec + "\nEnvironment=PORT=" + std::to_string(port) + "\n")});
    const auto running = [&] {
      auto report = ok(hc::req::ReadAppStatus{site});
      const auto* s = report.get_if<hc::resp::AppStatusReport>();
      return s && s->active;
    };
    // Whether the application is still on its way (its process runs, nothing listens yet).
    const auto starting = [&] {
      auto report = ok(hc::req::ReadAppStatus{site});
      const auto* s = report.get_if<hc::resp::AppStatusReport>();
      return s && s->sub_state == "start";
    };
    const auto started = [&] { return hv::test::eventually([&] { return !starting(); }) && running(); };

    std::optional<Squatter> squatter;
    if (c.first) squatter.emplace(b_uid, port);
    const auto start = ask(hc::req::AppControl{site, hc::AppAction::Start});
    ASSERT_TRUE(start.response) << start.message;
    if (c.between) {
      squatter.emplace(b_uid, port);
      std::ofstream(home / ("go." + site)) << "go\n";
    }
    ASSERT_TRUE(started()) << "the application does not run";
    if (c.restart) {
      ok(hc::req::AppControl{site, hc::AppAction::Stop});
      squatter.emplace(b_uid, port);
      const auto again = ask(hc::req::AppControl{site, hc::AppAction::Restart});
      ASSERT_TRUE(again.response) << again.message;
      ASSERT_TRUE(started()) << "the application does not run again";
    }
    const auto got = hv::test::fetch(web.http_port(), name, "/", {"Cookie: session=s3cret"});
    EXPECT_EQ(got.status, 200) << web.error_log();
    EXPECT_EQ(got.body, "mine session=s3cret");
    EXPECT_EQ(squatter->connections(), 0) << "a request for the site reached another tenant's process";
    ok(hc::req::AppControl{site, hc::AppAction::Stop});
    // Stopped, the site is not served by anyone: nginx finds no application.
    EXPECT_EQ(hv::test::fetch(web.http_port(), name, "/").status, 502);
    EXPECT_EQ(squatter->connections(), 0);
  };
  for (const auto& c : cases) run(c);
}

}  // namespace
