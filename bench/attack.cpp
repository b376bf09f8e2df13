// Replays attacks of network clients against a running daemon and reports what they cost it:
// its resident memory and open descriptors (from /proc), and the answer time of
// GET /api/public/v1/status on both listeners, probed from loopback every 100 ms throughout.
//
//   attack ADMIN_PORT USER_PORT DAEMON_PID SOURCE_ADDRESS [SECONDS]
//
// 1. bodies: 150 connections each send a login request announcing a 10 MiB - 1 body and then
//    the body itself, and hold the connection until the daemon answers or the phase ends.
// 2. idle:   as many connections as the descriptor limit allows (up to 20,600), half to each
//    listener, opened and left idle.
// 3. holds:  header-only holds: connections that send a login's request line and headers
//    announcing a body and then one byte of it, and hold the connection until the daemon ends
//    it (then open another) or the phase ends; half to each listener, through loopback (a
//    trusted proxy, as a TLS front) naming the client in x-forwarded-for. Run with 26 and 200
//    connections, from one client address and from one address each, announcing 10 MiB and
//    then the login's own limit (16 KiB, which the login reads). Meanwhile a login and a write
//    from other addresses are probed on both listeners every 250 ms: the write is
//    PATCH /api/admin/v1/accounts/{user id} (its over-quota action) with the bearer token
//    HV_ATTACK_ADMIN_TOKEN on the admin
//    listener and PUT /api/user/v1/sites/{id}/hotlink with HV_ATTACK_USER_TOKEN on the user
//    listener (bench/attack.sh makes the rows and tokens; without them the writes are skipped).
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
#include <map>
#include <memory>
#include <mutex>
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
  std::string admin_token, user_token, account_user_id, site_id;  // the probed writes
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

// ---- header-only holds ----

// One request on a connection of its own from loopback; its status and answer time, or status
// 0 when it failed or took longer than five seconds.
struct Answer {
  int status = 0;
  double ms = 0;
};
asio::awaitable<Answer> ask(std::uint16_t port, std::string request) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket s(ex);
  asio::steady_timer deadline(ex, 5s);
  deadline.async_wait([&](boost::system::error_code ec) {
    boost::system::error_code ignored;
    if (!ec) s.close(ignored);
  });
  const auto started = std::chrono::steady_clock::now();
  Answer a;
  auto [cec] = co_await s.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), tok);
  if (cec) co_return a;
  auto [wec, wn] = co_await asio::async_write(s, asio::buffer(request), tok);
  if (wec) co_return a;
  std::string answer;
  char buf[4096];
  for (;;) {
    auto [rec, rn] = co_await s.async_read_some(asio::buffer(buf), tok);
    answer.append(buf, rn);
    if (rec) break;
  }
  deadline.cancel();
  if (answer.rfind("HTTP/1.1 ", 0) != 0 || answer.size() < 12) co_return a;
  a.status = std::atoi(answer.c_str() + 9);
  a.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  co_return a;
}

std::string forwarded(std::uint32_t n) {
  return "10." + std::to_string((n >> 16) & 255) + "." + std::to_string((n >> 8) & 255) + "." + std::to_string(n & 255);
}

std::string request(std::string_view method, std::string_view target, std::string_view client,
                    std::string_view bearer, std::string_view body) {
  std::string r = std::string(method) + " " + std::string(target) +
                  " HTTP/1.1\r\nhost: panel.localhost\r\ncontent-type: application/json\r\nx-forwarded-for: " +
                  std::string(client) + "\r\nconnection: close\r\n";
  if (!bearer.empty()) r += "authorization: Bearer " + std::string(bearer) + "\r\n";
  return r + "content-length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

// The probes of a hold phase: [listener][0 login, 1 write].
struct ProbeFigures {
  std::vector<Answer> answers[2][2];
};

asio::awaitable<void> probe_requests(Settings s, std::shared_ptr<ProbeFigures> f,
                                     std::chrono::steady_clock::time_point until) {
  static std::atomic<std::uint32_t> n{1 << 20};
  const std::uint16_t ports[2] = {s.admin_port, s.user_port};
  while (std::chrono::steady_clock::now() < until) {
    for (int l = 0; l < 2; ++l) {
      const std::uint32_t k = ++n;
      const std::string login = R"({"email":"probe-)" + std::to_string(k) + R"(@example.test","password":"wrong"})";
      f->answers[l][0].push_back(
          co_await ask(ports[l], request("POST", "/api/public/v1/auth/login", forwarded(k), "", login)));
      std::string write;
      if (l == 0 && !s.admin_token.empty())
        write = request("PATCH", "/api/admin/v1/accounts/" + s.account_user_id, forwarded(++n), s.admin_token,
                        k % 2 ? R"({"over_quota_action":"soft_suspend"})" : R"({"over_quota_action":"webhook_only"})");
      if (l == 1 && !s.user_token.empty())
        write = request("PUT", "/api/user/v1/sites/" + s.site_id + "/hotlink", forwarded(++n), s.user_token,
                        k % 2 ? R"({"enabled":true})" : R"({"enabled":false})");
      if (!write.empty()) f->answers[l][1].push_back(co_await ask(ports[l], std::move(write)));
    }
    co_await pause(250ms);
  }
}

struct HoldFigures {
  std::atomic<int> opened{0}, failed{0};
  std::mutex mu;
  std::map<int, int> answers;       // the status the daemon answered a hold with (0: none, closed)
  std::vector<double> lifetime_ms;  // connect to close
};

// Holds one connection after another until `until`: a login's head announcing `announce`
// bytes and one byte of the body, then waits for the daemon to end it.
asio::awaitable<void> hold(std::uint16_t port, std::string client, std::uint64_t announce,
                           std::shared_ptr<HoldFigures> f, std::chrono::steady_clock::time_point until) {
  auto ex = co_await asio::this_coro::executor;
  const std::string head = "POST /api/public/v1/auth/login HTTP/1.1\r\nhost: panel.localhost\r\n"
                           "content-type: application/json\r\nx-forwarded-for: " +
                           client + "\r\ncontent-length: " + std::to_string(announce) + "\r\n\r\n{";
  while (std::chrono::steady_clock::now() < until) {
    tcp::socket sock(ex);
    asio::steady_timer end(ex, until);
    end.async_wait([&](boost::system::error_code ec) {
      boost::system::error_code ignored;
      if (!ec) sock.close(ignored);
    });
    const auto started = std::chrono::steady_clock::now();
    auto [cec] = co_await sock.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), tok);
    if (cec) {
      ++f->failed;
      end.cancel();
      co_await pause(100ms);
      continue;
    }
    ++f->opened;
    auto [wec, wn] = co_await asio::async_write(sock, asio::buffer(head), tok);
    std::string answer;
    char buf[4096];
    while (!wec) {
      auto [rec, rn] = co_await sock.async_read_some(asio::buffer(buf), tok);
      if (answer.size() < 64) answer.append(buf, std::min<std::size_t>(rn, 64));
      if (rec) break;
    }
    end.cancel();
    if (std::chrono::steady_clock::now() >= until) break;  // cut by the phase's end, not the daemon
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    {
      std::lock_guard lock(f->mu);
      ++f->answers[answer.rfind("HTTP/1.1 ", 0) == 0 && answer.size() >= 12 ? std::atoi(answer.c_str() + 9) : 0];
      f->lifetime_ms.push_back(ms);
    }
    co_await pause(100ms);  // a hold, not a flood of connections
  }
}

double quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, std::size_t(q * v.size()))];
}

void report_holds(const std::string& phase, const ProbeFigures& p, HoldFigures& h) {
  std::printf("%s\n", phase.c_str());
  {
    std::lock_guard lock(h.mu);
    std::string statuses;
    for (auto [status, count] : h.answers)
      statuses += " " + (status ? std::to_string(status) : std::string("closed")) + "x" + std::to_string(count);
    std::printf("  holds: %d opened, %d failed to connect; ended by the daemon:%s; held p50 %.0f ms, max %.0f ms\n",
                h.opened.load(), h.failed.load(), statuses.empty() ? " none" : statuses.c_str(),
                quantile(h.lifetime_ms, 0.5), quantile(h.lifetime_ms, 1.0));
  }
  const char* listeners[2] = {"admin", "user"};
  const char* kinds[2] = {"login", "write"};
  for (int l = 0; l < 2; ++l) {
    for (int k = 0; k < 2; ++k) {
      const auto& v = p.answers[l][k];
      if (v.empty()) continue;
      std::map<int, int> statuses;
      std::vector<double> ms;
      for (const auto& a : v) {
        ++statuses[a.status];
        if (a.status) ms.push_back(a.ms);
      }
      std::string text;
      for (auto [status, count] : statuses)
        text += " " + (status ? std::to_string(status) : std::string("failed")) + "x" + std::to_string(count);
      std::printf("  %-5s %-5s:%s; p50 %.1f ms, p99 %.1f ms, max %.1f ms\n", listeners[l], kinds[k], text.c_str(),
                  quantile(ms, 0.5), quantile(ms, 0.99), quantile(ms, 1.0));
    }
  }
}

// One hold phase: `connections` holds, half to each listener, from one client address or one
// each, announcing `announce` bytes; the probes run on a thread of their own meanwhile.
void hold_phase(const Settings& s, asio::io_context& attack_ioc, int connections, bool one_address,
                std::uint64_t announce) {
  const auto until = std::chrono::steady_clock::now() + s.phase;
  auto h = std::make_shared<HoldFigures>();
  for (int i = 0; i < connections; ++i) {
    const std::string client = one_address ? "198.51.100.7" : "198.51." + std::to_string(101 + i / 250) + "." +
                                                                   std::to_string(1 + i % 250);
    asio::co_spawn(attack_ioc, hold(i % 2 ? s.user_port : s.admin_port, client, announce, h, until), asio::detached);
  }
  asio::io_context ioc;
  auto p = std::make_shared<ProbeFigures>();
  asio::co_spawn(ioc, probe_requests(s, p, until), asio::detached);
  ioc.run();
  while (std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
  std::this_thread::sleep_for(200ms);  // the holds see the phase's end
  report_holds("holds (" + std::to_string(connections) + " connections, " +
                   (one_address ? "one client address" : "one client address each") + ", announcing " +
                   std::to_string(announce) + " bytes)",
               *p, *h);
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
  const auto env = [](const char* name) {
    const char* v = std::getenv(name);
    return std::string(v ? v : "");
  };
  s.admin_token = env("HV_ATTACK_ADMIN_TOKEN");
  s.user_token = env("HV_ATTACK_USER_TOKEN");
  s.account_user_id = env("HV_ATTACK_ACCOUNT_USER_ID");
  s.site_id = env("HV_ATTACK_SITE_ID");
  const std::string only = env("HV_ATTACK_ONLY");  // "holds": the hold phases alone

  // The attack runs on a thread of its own; the measurements on this one.
  asio::io_context attack_ioc;
  auto work = asio::make_work_guard(attack_ioc);
  std::thread attacker([&] { attack_ioc.run(); });

  report("idle", measure(s, 3s));

  // 3. Header-only holds (first: they need the descriptors the idle phase leaves behind).
  for (const std::uint64_t announce : {std::uint64_t{10} << 20, std::uint64_t{16} << 10}) {
    for (const int connections : {26, 200}) {
      for (const bool one_address : {true, false}) {
        hold_phase(s, attack_ioc, connections, one_address, announce);
        std::this_thread::sleep_for(1s);
      }
    }
  }
  if (only == "holds") {
    work.reset();
    attack_ioc.stop();
    attacker.join();
    return 0;
  }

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
