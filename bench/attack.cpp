// Replays two attacks of one network client against a running daemon and reports what they
// cost it: its resident memory and open descriptors (from /proc), and the answer time of
// GET /api/public/v1/status on both listeners, probed from loopback every 100 ms throughout.
//
//   attack ADMIN_PORT USER_PORT DAEMON_PID SOURCE_ADDRESS [SECONDS]
//
// 1. bodies: 150 connections each send a login request announcing a 10 MiB - 1 body and then
//    the body itself, and hold the connection until the daemon answers or the phase ends.
// 2. idle:   as many connections as the descriptor limit allows (up to 20,600), half to each
//    listener, opened and left idle.
// The attack connections come from SOURCE_ADDRESS, which must be an address of this machine
// that the daemon does not trust as a proxy (loopback is trusted by default: its connections
// are exempt from the per-address cap and its forwarding headers believed). The probes come
// from 127.0.0.1 with a forwarded address of their own each, so the rate limiter never refuses
// them. Each phase lasts SECONDS (default 30).
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
constexpr auto tok = asio::as_tuple(asio::use_awaitable);

namespace {

struct Settings {
  std::uint16_t admin_port = 0, user_port = 0;
  int pid = 0;
  asio::ip::address source;
  std::chrono::seconds phase{30};
};

struct Figures {
  std::uint64_t max_rss_kib = 0;
  std::size_t max_fds = 0;
  std::vector<double> latency_ms[2];  // admin, user
  int failed[2] = {0, 0};
};

std::uint64_t rss_kib(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10);
  return 0;
}

std::size_t open_fds(int pid) {
  std::error_code ec;
  std::size_t n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(tok);
}

// One status request on a connection of its own; its answer time in milliseconds, or a
// negative number when it failed or took longer than two seconds.
asio::awaitable<double> probe_once(std::uint16_t port, std::uint32_t n) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket s(ex);
  asio::steady_timer deadline(ex, 2s);
  deadline.async_wait([&](boost::system::error_code ec) {
    if (!ec) s.close();
  });
  const auto started = std::chrono::steady_clock::now();
  auto [cec] = co_await s.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), tok);
  if (cec) co_return -1;
  const std::string req = "GET /api/public/v1/status HTTP/1.1\r\nhost: panel.localhost\r\nx-forwarded-for: 10." +
                          std::to_string((n >> 16) & 255) + "." + std::to_string((n >> 8) & 255) + "." +
                          std::to_string(n & 255) + "\r\nconnection: close\r\n\r\n";
  auto [wec, wn] = co_await asio::async_write(s, asio::buffer(req), tok);
  if (wec) co_return -1;
  std::string answer;
  char buf[4096];
  for (;;) {
    auto [rec, rn] = co_await s.async_read_some(asio::buffer(buf), tok);
    answer.append(buf, rn);
    if (rec) break;
  }
  deadline.cancel();
  if (answer.rfind("HTTP/1.1 200 ", 0) != 0) co_return -1;
  co_return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
}

// Probes both listeners and samples the daemon every 100 ms until `until`.
asio::awaitable<void> watch(Settings s, std::shared_ptr<Figures> f, std::chrono::steady_clock::time_point until) {
  static std::atomic<std::uint32_t> n{0};
  while (std::chrono::steady_clock::now() < until) {
    f->max_rss_kib = std::max(f->max_rss_kib, rss_kib(s.pid));
    f->max_fds = std::max(f->max_fds, open_fds(s.pid));
    const std::uint16_t ports[2] = {s.admin_port, s.user_port};
    for (int i = 0; i < 2; ++i) {
      const double ms = co_await probe_once(ports[i], ++n);
      if (ms < 0) ++f->failed[i];
      else f->latency_ms[i].push_back(ms);
    }
    co_await pause(100ms);
  }
}

asio::awaitable<bool> connect_from(tcp::socket& sock, const asio::ip::address& source, std::uint16_t port) {
  boost::system::error_code ec;
  sock.open(tcp::v4(), ec);
  if (!ec) sock.bind(tcp::endpoint(source, 0), ec);
  if (ec) co_return false;
  auto [cec] = co_await sock.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), tok);
  co_return !cec;
}

// A login announcing 10 MiB - 1 of body, sent in full, then held until answered or the end.
asio::awaitable<void> big_body(Settings s, std::shared_ptr<const std::string> body,
                               std::chrono::steady_clock::time_point until) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket sock(ex);
  if (!co_await connect_from(sock, s.source, s.user_port)) co_return;
  asio::steady_timer end(ex, until);
  end.async_wait([&](boost::system::error_code ec) {
    if (!ec) sock.close();
  });
  const std::string head = "POST /api/public/v1/auth/login HTTP/1.1\r\nhost: panel.localhost\r\n"
                           "content-type: application/json\r\ncontent-length: " +
                           std::to_string(body->size()) + "\r\n\r\n";
  auto [hec, hn] = co_await asio::async_write(sock, asio::buffer(head), tok);
  if (!hec) (void)co_await asio::async_write(sock, asio::buffer(*body), tok);
  char buf[4096];
  for (;;) {
    auto [rec, rn] = co_await sock.async_read_some(asio::buffer(buf), tok);
    if (rec) break;
  }
  end.cancel();
}

void report(const char* phase, const Figures& f) {
  std::printf("%s: daemon RSS max %.1f MB, open descriptors max %zu\n", phase, f.max_rss_kib / 1024.0, f.max_fds);
  const char* names[2] = {"admin", "user"};
  for (int i = 0; i < 2; ++i) {
    auto v = f.latency_ms[i];
    std::sort(v.begin(), v.end());
    const auto at = [&](double q) { return v.empty() ? 0.0 : v[std::min(v.size() - 1, std::size_t(q * v.size()))]; };
    std::printf("  %-5s status: %zu answered, %d failed; p50 %.1f ms, p99 %.1f ms, max %.1f ms\n", names[i], v.size(),
                f.failed[i], at(0.5), at(0.99), v.empty() ? 0.0 : v.back());
  }
}

// Probes and samples on a thread of its own for `d`, so that the attack's own work does not
// delay the probes.
Figures measure(const Settings& s, std::chrono::steady_clock::duration d) {
  asio::io_context ioc;
  auto f = std::make_shared<Figures>();
  asio::co_spawn(ioc, watch(s, f, std::chrono::steady_clock::now() + d), asio::detached);
  ioc.run();
  return *f;
}

std::shared_ptr<const std::string> login_body() {
  std::string text = R"({"email":"victim@example.test","password":")";
  text += std::string((10 << 20) - 1 - text.size() - 2, 'x');
  text += "\"}";
  return std::make_shared<const std::string>(std::move(text));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s ADMIN_PORT USER_PORT DAEMON_PID SOURCE_ADDRESS [SECONDS]\n", argv[0]);
    return 2;
  }
  Settings s;
  s.admin_port = static_cast<std::uint16_t>(std::atoi(argv[1]));
  s.user_port = static_cast<std::uint16_t>(std::atoi(argv[2]));
  s.pid = std::atoi(argv[3]);
  s.source = asio::ip::make_address(argv[4]);
  if (argc > 5) s.phase = std::chrono::seconds(std::atoi(argv[5]));

  // The attack runs on a thread of its own; the measurements on this one.
  asio::io_context attack_ioc;
  auto work = asio::make_work_guard(attack_ioc);
  std::thread attacker([&] { attack_ioc.run(); });

  report("idle", measure(s, 3s));

  // 1. Bodies.
  {
    const auto until = std::chrono::steady_clock::now() + s.phase;
    auto body = login_body();
    for (int i = 0; i < 150; ++i) asio::co_spawn(attack_ioc, big_body(s, body, until), asio::detached);
    report("bodies (150 connections, 10 MiB - 1 each)", measure(s, s.phase));
  }
  std::this_thread::sleep_for(2s);

  // 2. Idle connections, half to each listener, up to what the descriptor limit leaves.
  {
    rlimit lim{};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    const std::size_t room = lim.rlim_cur > 200 ? static_cast<std::size_t>(lim.rlim_cur) - 200 : 0;
    const std::size_t wanted = std::min<std::size_t>(20600, room);
    auto held = std::make_shared<std::vector<std::unique_ptr<tcp::socket>>>();
    asio::co_spawn(
        attack_ioc,
        [s, held, wanted]() -> asio::awaitable<void> {
          auto ex = co_await asio::this_coro::executor;
          for (std::size_t i = 0; i < wanted; ++i) {
            auto sock = std::make_unique<tcp::socket>(ex);
            if (co_await connect_from(*sock, s.source, i % 2 ? s.user_port : s.admin_port)) held->push_back(std::move(sock));
          }
          std::printf("idle: %zu connections opened from %s\n", held->size(), s.source.to_string().c_str());
        },
        asio::detached);
    report("idle connections", measure(s, s.phase));
    asio::post(attack_ioc, [held] { held->clear(); });
  }

  work.reset();
  attack_ioc.stop();
  attacker.join();
  return 0;
}
