// The remote helper client over TLS against the development helper: certificate, chain, name
// and pin checks, request ids per host, the pool's limits and time-outs, failures.
#include "dev_helper/dev_helper.hpp"
#include "helper_client/remote_client.hpp"
#include "support/openssl_cli.hpp"
#include "support/ports.hpp"
#include "support/run_co.hpp"
#include "support/services.hpp"
#include "test_pki.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/steady_timer.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <csignal>
#include <filesystem>
#include <thread>

namespace hc = helper_client;
namespace asio = boost::asio;
using dev_helper::DevHelper;
using dev_helper::Fault;
using namespace std::chrono_literals;

namespace {

std::atomic<int> counter{0};

// One internal CA, the panel's client certificate, and a stranger CA.
struct Pki {
  hv::test::TestCa ca{"halvenord internal CA"};
  hv::test::TestCa other{"someone else's CA"};
  hv::test::KeyPair panel = ca.issue("panel", {}, {}, true);
};

Pki& pki() {
  static Pki p;
  return p;
}

class RemoteClient : public ::testing::Test {
 protected:
  void SetUp() override {
    std::signal(SIGPIPE, SIG_IGN);
    dir_ = std::filesystem::path(hv::test::temp_dir()) / ("remote-" + std::to_string(++counter));
    auto h = DevHelper::create(ioc_.get_executor(), dir_ / "sandbox");
    ASSERT_TRUE(h.has_value()) << h.error();
    helper_ = *h;
    auto tls = hc::build_client_config(pki().ca.cert_pem(), pki().panel.cert_pem, pki().panel.key_pem);
    ASSERT_TRUE(tls.has_value()) << tls.error();
    tls_ = *tls;
  }
  void TearDown() override {
    helper_->stop();
    ioc_.poll();
  }

  // Starts the stand-in's TLS listener with `server` (on `port`, any when 0) and returns
  // "127.0.0.1:port"; the certificate's fingerprint becomes the one clients pin by default.
  std::string serve(const hv::test::KeyPair& server, const std::string& client_ca_pem, unsigned short port = 0) {
    dev_helper::TlsServerConfig cfg{server.cert_pem, server.key_pem, client_ca_pem};
    auto ep = helper_->listen_tls({asio::ip::make_address("127.0.0.1"), port}, cfg);
    EXPECT_TRUE(ep.has_value()) << (ep ? "" : ep.error());
    served_fingerprint_ = fingerprint(server);
    return "127.0.0.1:" + std::to_string(ep ? ep->port() : 0);
  }
  static hv::test::KeyPair good_certificate() {
    return pki().ca.issue("helper", {"helper.internal"}, {"127.0.0.1"}, false);
  }
  std::string serve_good() { return serve(good_certificate(), pki().ca.cert_pem()); }
  static std::string fingerprint(const hv::test::KeyPair& k) { return hv::test::OpensslCli().fingerprint(k.cert_pem); }

  // A client of the helper at `address`, pinned to the certificate served last.
  std::shared_ptr<hc::RemoteHelperClient> client(const std::string& address, const std::string& hostname,
                                                 hc::RemoteClientOptions opts = {}) {
    return pinned_client(address, hostname, served_fingerprint_, std::move(opts));
  }
  std::shared_ptr<hc::RemoteHelperClient> pinned_client(const std::string& address, const std::string& hostname,
                                                        std::optional<std::string> pin,
                                                        hc::RemoteClientOptions opts = {}) {
    auto m = hc::HelperConnectionManager::create(address, hostname, tls_,
                                                 std::make_shared<hc::CertPin>("host-under-test", std::move(pin)));
    EXPECT_TRUE(m.has_value()) << (m ? "" : m.error());
    return hc::RemoteHelperClient::create(std::move(*m), std::move(opts));
  }
  // Stops the stand-in and starts a new one presenting `server` on the same port (a helper
  // restarted with another certificate).
  void restart_presenting(const std::string& address, const hv::test::KeyPair& server) {
    helper_->stop();
    ioc_.poll();
    auto h = DevHelper::create(ioc_.get_executor(), dir_ / "sandbox");
    ASSERT_TRUE(h.has_value()) << h.error();
    helper_ = *h;
    const auto port = static_cast<unsigned short>(std::stoi(address.substr(address.rfind(':') + 1)));
    ASSERT_EQ(serve(server, pki().ca.cert_pem(), port), address);
  }
  static hc::RemoteClientOptions quick() {
    hc::RemoteClientOptions o;
    o.checkout_timeout = 1s;
    return o;
  }

  hc::CallResult call(const std::shared_ptr<hc::RemoteHelperClient>& c, hc::Request r) {
    return hv::test::run_co(ioc_, c->call(std::move(r)), std::chrono::minutes(3), 2);
  }

  std::vector<std::pair<hc::Verb, std::uint64_t>> received() const {
    std::vector<std::pair<hc::Verb, std::uint64_t>> out;
    for (const auto& r : helper_->received()) out.emplace_back(r.verb, r.id);
    return out;
  }

  asio::io_context ioc_;
  std::filesystem::path dir_;
  std::shared_ptr<DevHelper> helper_;
  std::shared_ptr<hc::TlsClientConfig> tls_;
  std::string served_fingerprint_;
};

TEST_F(RemoteClient, GoodCertificateByNameAndByAddress) {
  const auto address = serve_good();
  for (const std::string hostname : {"helper.internal", "127.0.0.1"}) {
    auto c = client(address, hostname);
    auto r = call(c, hc::req::ServiceStatus{});
    ASSERT_TRUE(r.has_value()) << hostname << ": " << r.error();
    EXPECT_TRUE(r->is<hc::resp::ServiceStatusReport>());
  }
}

// The connections this process holds that a peer at `peer` (an IPv4 address in /proc/net/tcp's
// form, e.g. "0200007F" for 127.0.0.2) opened to the local `port`: the helper's side of them.
std::size_t held_from(const std::string& peer, std::uint16_t port) {
  std::set<std::string> ours;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(e.path(), ec).string();
    if (target.starts_with("socket:[")) ours.insert(target.substr(8, target.size() - 9));
  }
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);
  std::size_t n = 0;
  char local_port[8];
  std::snprintf(local_port, sizeof local_port, "%04X", port);
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string sl, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    if (!(f >> sl >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) continue;
    if (local.substr(local.find(':') + 1) == local_port && remote.starts_with(peer + ":") && ours.contains(inode)) ++n;
  }
  return n;
}

// Idle connections that never begin a handshake, by the thousand from one peer: the listener
// holds no more of them than its bounds, closes each after its handshake time, and another
// peer's calls go through meanwhile and after.
TEST_F(RemoteClient, IdleConnectionsHoldNoMoreThanTheListenersBounds) {
  helper_->stop();
  dev_helper::DevHelperOptions options;
  options.connections = {.at_once = 32, .per_peer = 8, .handshake = 1000ms};
  helper_ = *DevHelper::create(ioc_.get_executor(), dir_ / "sandbox", options);
  const auto address = serve_good();
  const auto port = static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
  auto c = client(address, "helper.internal");
  ASSERT_TRUE(call(c, hc::req::Ping{}).has_value());

  // 2,000 connections from 127.0.0.2 that say nothing.
  std::vector<int> idle;
  for (int i = 0; i < 2000; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(0x7f000002);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_TRUE(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 || errno == EINPROGRESS);
    idle.push_back(fd);
  }
  // Until the helper has closed every one of them (each end reads as closed), the most it held
  // at once, and a call of another peer in the middle.
  struct Flood {
    std::size_t most_held = 0;
    bool called = false;
    bool all_closed = false;
  };
  auto watch = [&]() -> asio::awaitable<Flood> {
    Flood f;
    asio::steady_timer t(co_await asio::this_coro::executor);
    std::vector<bool> closed(idle.size(), false);
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < until) {
      f.most_held = std::max(f.most_held, held_from("0200007F", port));
      std::size_t open = 0;
      for (std::size_t i = 0; i < idle.size(); ++i) {
        if (closed[i]) continue;
        char b;
        const auto n = ::recv(idle[i], &b, 1, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOTCONN)) closed[i] = true;
        else ++open;
      }
      if (!f.called) {
        auto r = co_await c->call(hc::req::Ping{});
        EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text());
        f.called = true;
      }
      if (open == 0) {
        f.all_closed = true;
        break;
      }
      t.expires_after(10ms);
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    co_return f;
  };
  const Flood f = hv::test::run_co(ioc_, watch(), std::chrono::seconds(120), 2);
  for (const int fd : idle) ::close(fd);
  // A connection past the bound is accepted (its peer is known only then) and closed at once:
  // the watch may see that one beside the admitted ones.
  EXPECT_LE(f.most_held, options.connections.per_peer + 1);
  EXPECT_TRUE(f.called);
  EXPECT_TRUE(f.all_closed) << "idle connections were held past their handshake time";
  // Nothing failed for good.
  EXPECT_TRUE(call(client(address, "helper.internal"), hc::req::Ping{}).has_value());
}

// A tenant's flood of the listener: 64 silent connections from each of 8 loopback addresses,
// each opened again as soon as the helper closes it. The panel's fresh connections (each call
// from a client of its own) all get in and are answered meanwhile, with the listener's own
// bounds.
TEST_F(RemoteClient, SilentConnectionsNeverCrowdOutThePanel) {
  const auto address = serve_good();
  const auto port = static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
  auto guard = asio::make_work_guard(ioc_);
  std::vector<std::thread> runners;
  for (int i = 0; i < 2; ++i) runners.emplace_back([this] { ioc_.run(); });

  std::atomic<bool> stop{false};
  std::size_t reopened = 0;  // the flood thread's own
  // Told by the flood once it holds the listener: it took its 512 connections and had at least
  // 64 of them put out (and opened again).
  std::promise<void> holding;
  std::thread flood([&] {
    bool told = false;
    const auto open_one = [&](std::uint32_t from_host) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fd < 0) return fd;
      sockaddr_in from{};
      from.sin_family = AF_INET;
      from.sin_addr.s_addr = htonl(from_host);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(port);
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
          (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS)) {
        ::close(fd);
        return -1;
      }
      return fd;
    };
    std::vector<pollfd> fds;
    std::vector<std::uint32_t> hosts;
    for (std::uint32_t a = 0; a < 8; ++a) {
      for (int i = 0; i < 64; ++i) {
        hosts.push_back(0x7f000002 + a);
        fds.push_back(pollfd{open_one(hosts.back()), POLLIN, 0});
      }
    }
    while (!stop) {
      ::poll(fds.data(), fds.size(), 10);
      for (std::size_t i = 0; i < fds.size(); ++i) {
        char b;
        if (fds[i].fd >= 0 && fds[i].revents == 0) continue;
        if (fds[i].fd >= 0) {
          const auto n = ::recv(fds[i].fd, &b, 1, MSG_DONTWAIT);
          if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOTCONN)) continue;
          ::close(fds[i].fd);
        }
        fds[i].fd = open_one(hosts[i]);
        fds[i].revents = 0;
        ++reopened;
      }
      if (!told && reopened >= 64 && helper_->connections_accepted() >= 512) {
        told = true;
        holding.set_value();
      }
    }
    for (const auto& p : fds) {
      if (p.fd >= 0) ::close(p.fd);
    }
  });
  // The flood holds the listener (the bound only ends a test that would otherwise hang).
  EXPECT_EQ(holding.get_future().wait_for(60s), std::future_status::ready)
      << helper_->connections_accepted() << " connections accepted";

  std::size_t answered = 0;
  std::string failures;
  for (int i = 0; i < 20; ++i) {
    auto panel = client(address, "helper.internal");
    auto r = asio::co_spawn(ioc_, panel->call(hc::req::Ping{}), asio::use_future).get();
    if (r) ++answered;
    else failures += r.error().text() + "\n";
  }
  stop = true;
  flood.join();
  guard.reset();
  ioc_.stop();
  for (auto& t : runners) t.join();
  ioc_.restart();
  EXPECT_EQ(answered, 20u) << failures;
}

TEST_F(RemoteClient, IdsComeFromOneCounterPerHostAfterAPingWithIdZero) {
  auto c = client(serve_good(), "helper.internal");
  ASSERT_TRUE(call(c, hc::req::ReloadNginx{}).has_value());
  ASSERT_TRUE(call(c, hc::req::ReloadNginx{}).has_value());
  using V = hc::Verb;
  EXPECT_EQ(received(), (std::vector<std::pair<V, std::uint64_t>>{
                            {V::Ping, 0}, {V::ReloadNginx, 1}, {V::Ping, 0}, {V::ReloadNginx, 2}}));
  EXPECT_EQ(helper_->connections_accepted(), 1u);
  // A second client of the same host counts on its own.
  auto other = client(c->manager().address(), "helper.internal");
  helper_->clear_received();
  ASSERT_TRUE(call(other, hc::req::ReloadNginx{}).has_value());
  EXPECT_EQ(received().back(), (std::pair<V, std::uint64_t>{V::ReloadNginx, 1}));
}

TEST_F(RemoteClient, UntrustedOrMisnamedHelpersAreNeverUsed) {
  auto& p = pki();
  const std::vector<std::pair<const char*, std::pair<hv::test::KeyPair, std::string>>> cases = {
      {"issued by another CA", {p.other.issue("helper", {"helper.internal"}, {"127.0.0.1"}, false), "helper.internal"}},
      {"issued for another name", {p.ca.issue("helper", {"other.internal"}, {}, false), "helper.internal"}},
      {"name only, asked by address", {p.ca.issue("helper", {"helper.internal"}, {}, false), "127.0.0.1"}},
      {"other address", {p.ca.issue("helper", {}, {"10.9.9.9"}, false), "127.0.0.1"}},
  };
  for (const auto& [name, server] : cases) {
    helper_->stop();
    auto h = DevHelper::create(ioc_.get_executor(), dir_ / "sandbox");
    helper_ = *h;
    const auto address = serve(server.first, p.ca.cert_pem());
    auto c = client(address, server.second, quick());
    const auto start = std::chrono::steady_clock::now();
    auto r = call(c, hc::req::Ping{});
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_EQ(r.error().text(), "pool get: TimedOut") << name;
    EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms) << name;
    // Nothing ever reached the stand-in's request handling.
    EXPECT_TRUE(helper_->received().empty()) << name;
  }
}

// Every certificate the internal CA ever signed for the host's name passes the chain and name
// checks; only the one the host enrolled with is its helper. A refusal is final: the call fails
// at once with the reason, never after the check-out time-out, and nothing is sent.
TEST_F(RemoteClient, OnlyTheEnrolledCertificateIsAccepted) {
  const auto enrolled = good_certificate();
  const auto second = good_certificate();  // same CA, same name and address
  const auto address = serve(enrolled, pki().ca.cert_pem());
  struct Case {
    const char* name;
    std::optional<std::string> pin;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"the enrolled certificate", fingerprint(enrolled), ""},
      {"pinned to another certificate of the same name", fingerprint(second),
       "tls: the certificate of host helper.internal is not the one it enrolled (presented sha256 " +
           fingerprint(enrolled) + ", enrolled sha256 " + fingerprint(second) + ")"},
      {"never enrolled", std::nullopt, "tls: host helper.internal has no enrolled certificate; enrol it before use"},
  };
  for (const auto& k : cases) {
    helper_->clear_received();
    hc::RemoteClientOptions opts;
    opts.checkout_timeout = std::chrono::hours(1);  // a refusal that waited for it would outlast the test
    auto c = pinned_client(address, "helper.internal", k.pin, opts);
    auto r = call(c, hc::req::ReloadNginx{});
    if (k.error.empty()) {
      ASSERT_TRUE(r.has_value()) << k.name << ": " << r.error();
      continue;
    }
    ASSERT_FALSE(r.has_value()) << k.name;
    EXPECT_EQ(r.error().text(), k.error) << k.name;
    EXPECT_TRUE(helper_->received().empty()) << k.name;
    EXPECT_EQ(c->open_connections(), 0u) << k.name;
  }
}

// A new enrolment: idle connections to the helper with the old certificate are closed at once,
// that certificate is refused from then on, and the helper restarted with the new one serves.
TEST_F(RemoteClient, ReenrolmentSwitchesThePinnedCertificate) {
  const auto old_cert = good_certificate();
  const auto new_cert = good_certificate();
  const auto address = serve(old_cert, pki().ca.cert_pem());
  auto c = pinned_client(address, "helper.internal", fingerprint(old_cert));
  ASSERT_TRUE(call(c, hc::req::Ping{}).has_value());
  EXPECT_EQ(c->idle_connections(), 1u);

  c->repin(fingerprint(new_cert));
  EXPECT_EQ(c->open_connections(), 0u);
  auto refused = call(c, hc::req::Ping{});
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().text().starts_with("tls: the certificate of host helper.internal is not the one it enrolled"))
      << refused.error();

  restart_presenting(address, new_cert);
  auto served = call(c, hc::req::ReloadNginx{});
  ASSERT_TRUE(served.has_value()) << served.error();
  EXPECT_TRUE(served->is<hc::resp::NginxReloaded>()) << served->fmt();
}

// A connection that was busy while the host enrolled again is not reused after its call.
TEST_F(RemoteClient, ABusyConnectionOfTheOldCertificateIsClosedAfterItsCall) {
  const auto old_cert = good_certificate();
  auto c = pinned_client(serve(old_cert, pki().ca.cert_pem()), "helper.internal", fingerprint(old_cert));
  helper_->script(hc::Verb::ReadAppLogs, Fault::delayed(300ms));
  auto run = [](std::shared_ptr<hc::RemoteHelperClient> cl, std::shared_ptr<DevHelper> helper,
                std::string next) -> asio::awaitable<hc::CallResult> {
    auto ex = co_await asio::this_coro::executor;
    auto result = std::make_shared<std::optional<hc::CallResult>>();
    asio::co_spawn(ex, cl->call(hc::req::ReadAppLogs{"s", 1}),
                   [result](std::exception_ptr, hc::CallResult r) { *result = std::move(r); });
    asio::steady_timer t(ex);
    const auto reached = [&] {
      for (const auto& r : helper->received())
        if (r.verb == hc::Verb::ReadAppLogs) return true;
      return false;
    };
    // Re-pin while the request is with the helper (its connection checked out).
    while (!reached()) {
      t.expires_after(5ms);
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    cl->repin(std::move(next));
    while (!*result) {
      t.expires_after(5ms);
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    co_return std::move(**result);
  };
  auto r = hv::test::run_co(ioc_, run(c, helper_, fingerprint(good_certificate())), std::chrono::seconds(20), 2);
  ASSERT_TRUE(r.has_value()) << r.error();  // the call under way finishes
  EXPECT_EQ(c->open_connections(), 0u);
}

TEST_F(RemoteClient, ClientCertificateFromAnotherCaIsRefusedByTheHelper) {
  // The helper trusts only `other` for client certificates: our panel certificate fails.
  const auto address = serve(pki().ca.issue("helper", {"helper.internal"}, {}, false), pki().other.cert_pem());
  auto c = client(address, "helper.internal", quick());
  auto r = call(c, hc::req::Ping{});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "pool get: TimedOut");
  EXPECT_TRUE(helper_->received().empty());
}

TEST_F(RemoteClient, HostDownTimesOut) {
  // A port nobody listens on: taken outside the range the system hands out to other sockets.
  const auto port = hv::test::free_port();
  // Longer than the default, so that a client that ignored its setting would give up early.
  hc::RemoteClientOptions opts;
  opts.checkout_timeout = 7s;
  ASSERT_GT(opts.checkout_timeout, hc::RemoteClientOptions{}.checkout_timeout);
  auto c = client("127.0.0.1:" + std::to_string(port), "helper.internal", opts);
  const auto start = std::chrono::steady_clock::now();
  auto r = call(c, hc::req::Ping{});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "pool get: TimedOut");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 7s);
}

TEST_F(RemoteClient, ErrorObjectKeepsTheConnection) {
  auto c = client(serve_good(), "helper.internal");
  helper_->script(hc::Verb::RestartService, Fault::error(-32000, "unit not found"));
  auto r = call(c, hc::req::RestartService{"nginx"});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "rpc: -32000: unit not found");
  ASSERT_TRUE(call(c, hc::req::Ping{}).has_value());
  EXPECT_EQ(helper_->connections_accepted(), 1u);
}

TEST_F(RemoteClient, UnfinishedExchangesCloseTheirConnection) {
  struct Case {
    const char* name;
    Fault fault;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"close", Fault::close(), "io: eof"},
      {"wrong id", Fault::wrong_id(77), "parse response: reply id 77 does not match request id *"},
      {"malformed", Fault::raw_line("]"), "parse response: expected value at line 1 column 1"},
      {"trailing", Fault::raw_line(R"({"jsonrpc":"2.0","id":5,"result":{"result_kind":"pong"}}x)"),
       "parse response: trailing characters at line 1 column 57"},
  };
  auto c = client(serve_good(), "helper.internal");
  std::size_t accepted = 0;
  for (const auto& k : cases) {
    ASSERT_TRUE(call(c, hc::req::Ping{}).has_value()) << k.name;
    accepted = helper_->connections_accepted();
    helper_->script(hc::Verb::ReloadNginx, k.fault);
    auto r = call(c, hc::req::ReloadNginx{});
    ASSERT_FALSE(r.has_value()) << k.name;
    if (k.error.ends_with('*')) EXPECT_TRUE(r.error().text().starts_with(k.error.substr(0, k.error.size() - 1))) << r.error();
    else EXPECT_EQ(r.error().text(), k.error) << k.name;
    EXPECT_EQ(c->open_connections(), 0u) << k.name;
    ASSERT_TRUE(call(c, hc::req::Ping{}).has_value()) << k.name;
    EXPECT_EQ(helper_->connections_accepted(), accepted + 1) << k.name;
  }
}

// Over TLS too: a reply above 64 MiB is read for a verb whose request bounds it, and refused
// for another.
TEST_F(RemoteClient, RepliesAbove64MiBAreReadOnlyForVerbsWhoseRequestBoundsThem) {
  const std::string big(70u << 20, 'x');
  hc::RemoteClientOptions opts;
  opts.deadline = [](const hc::Request&) { return std::chrono::minutes(10); };
  auto c = client(serve_good(), "helper.internal", opts);
  const hc::Request bounded = hc::req::ReadAccessLog{1000, "/home/u", "s", "access", 1, 16u << 20, std::nullopt};
  const hc::Request unbounded = hc::req::ReadAppLogs{"s", 10};
  for (const auto* request : {&bounded, &unbounded}) {
    ASSERT_TRUE(call(c, hc::req::Ping{}).has_value());
    // The reply's id is the client's next one: one per call so far on this client.
    const auto id = helper_->received().back().id + 1;
    helper_->script(request->verb(),
                    Fault::raw_line(fmt::format(R"({{"jsonrpc":"2.0","id":{},"result":{{"result_kind":"access_log_lines",)"
                                                R"("lines":["{}"],"truncated":false}}}})",
                                                id, big)));
    auto r = hv::test::run_co(ioc_, c->call(*request), std::chrono::seconds(600), 2);
    if (request == &bounded) {
      ASSERT_TRUE(r.has_value()) << r.error();
      const auto* lines = r->get_if<hc::resp::AccessLogLines>();
      ASSERT_NE(lines, nullptr);
      EXPECT_EQ(lines->lines.at(0).size(), big.size());
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().text(), "io: read: protocol error: reply line longer than 64 MiB");
    }
  }
}

// A helper that never ends its reply line cannot fill the daemon's memory: the call fails at
// the cap and the connection is closed.
TEST_F(RemoteClient, AReplyLineWithoutEndFailsAtItsCapAndClosesTheConnection) {
  // Time enough to read 64 MiB on a busy machine: the cap, not the deadline, must end the call.
  hc::RemoteClientOptions opts;
  opts.deadline = [](const hc::Request&) { return std::chrono::minutes(10); };
  auto c = client(serve_good(), "helper.internal", opts);
  helper_->script(hc::Verb::ReadAppLogs, Fault::endless());
  auto r = hv::test::run_co(ioc_, c->call(hc::req::ReadAppLogs{"s", 10}), std::chrono::seconds(600), 2);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "io: read: protocol error: reply line longer than 64 MiB");
  EXPECT_EQ(c->open_connections(), 0u);
  ASSERT_TRUE(call(c, hc::req::Ping{}).has_value());
  EXPECT_EQ(helper_->connections_accepted(), 2u);
}

// More than one line in answer to one request: the reply is the first line, and the
// connection, out of step, is closed instead of going back to the pool.
TEST_F(RemoteClient, BytesAfterTheReplyLineCloseTheConnection) {
  auto c = client(serve_good(), "helper.internal");
  helper_->script(hc::Verb::ReloadNginx, Fault::raw_line(R"({"jsonrpc":"2.0","id":1,"result":{"result_kind":"nginx_reloaded"}})"
                                                         "\n"
                                                         R"({"jsonrpc":"2.0","id":2,"result":{"result_kind":"pong"}})"));
  auto r = call(c, hc::req::ReloadNginx{});
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_TRUE(r->is<hc::resp::NginxReloaded>()) << r->fmt();
  EXPECT_EQ(c->open_connections(), 0u);
  ASSERT_TRUE(call(c, hc::req::Ping{}).has_value());
  EXPECT_EQ(helper_->connections_accepted(), 2u);
}

TEST_F(RemoteClient, SlowReplyTimesOutAndNeverReachesTheNextCaller) {
  hc::RemoteClientOptions opts;
  opts.checkout_timeout = 60s;  // the exchange's deadline is under test, not the check-out's
  // Only the slow call is short; the next caller's exchange has all the time a busy machine needs.
  opts.deadline = [](const hc::Request& r) -> std::chrono::steady_clock::duration {
    if (r.verb() == hc::Verb::ReadAppLogs) return std::chrono::milliseconds(300);
    return std::chrono::seconds(60);
  };
  auto c = client(serve_good(), "helper.internal", opts);
  helper_->script(hc::Verb::ReadAppLogs, Fault::delayed(800ms));
  auto r = call(c, hc::req::ReadAppLogs{"s", 10});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "io: read timeout");
  EXPECT_EQ(c->open_connections(), 0u);
  auto next = call(c, hc::req::ReadBandwidthLog{0});
  ASSERT_TRUE(next.has_value()) << next.error();
  EXPECT_TRUE(next->is<hc::resp::BandwidthLogLines>()) << next->fmt();
  EXPECT_EQ(helper_->connections_accepted(), 2u);
}

TEST_F(RemoteClient, PoolOpensAtMostFourConnections) {
  auto c = client(serve_good(), "helper.internal");
  helper_->script(hc::Verb::ReadAppLogs, Fault::delayed(400ms).repeat(6));
  auto run = [](std::shared_ptr<hc::RemoteHelperClient> cl) -> asio::awaitable<std::vector<hc::CallResult>> {
    auto ex = co_await asio::this_coro::executor;
    using Op = decltype(asio::co_spawn(ex, cl->call(hc::req::Ping{}), asio::deferred));
    std::vector<Op> ops;
    for (int i = 0; i < 6; ++i) ops.push_back(asio::co_spawn(ex, cl->call(hc::req::ReadAppLogs{"s", 1}), asio::deferred));
    auto [order, errors, results] = co_await asio::experimental::make_parallel_group(std::move(ops))
                                        .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    co_return results;
  };
  auto results = hv::test::run_co(ioc_, run(c), std::chrono::seconds(20), 4);
  for (const auto& r : results) EXPECT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(helper_->connections_accepted(), 4u);
  EXPECT_EQ(c->open_connections(), 4u);
  EXPECT_EQ(c->idle_connections(), 4u);
}

// Three long calls hold every long place of the host; a fourth, of another account, waits
// for one (longer than a short call's check-out, which is a second here) instead of failing
// with "pool get: TimedOut", and goes through when the first of them ends.
TEST_F(RemoteClient, ALongCallThatFindsNoPlaceWaitsForOne) {
  auto c = client(serve_good(), "helper.internal", quick());
  helper_->script(hc::Verb::ResticRun, Fault::delayed(2500ms).repeat(3));
  const hc::Request backup = hc::req::ResticRun{
      {"/srv/backup/u1001", hc::ResticAction::Snapshots, {"/home/u1001"}, {"daily"}, std::nullopt, 7u, 4u, 12u}};
  auto run = [](std::shared_ptr<hc::RemoteHelperClient> cl, hc::Request req) -> asio::awaitable<std::vector<hc::CallResult>> {
    auto ex = co_await asio::this_coro::executor;
    using Op = decltype(asio::co_spawn(ex, cl->call(hc::req::Ping{}), asio::deferred));
    std::vector<Op> ops;
    for (int i = 0; i < 3; ++i) {
      ops.push_back(asio::co_spawn(ex, cl->call_for(req, nullptr, hc::CallFor{"a", {}, {}}), asio::deferred));
    }
    ops.push_back(asio::co_spawn(
        ex,
        [](std::shared_ptr<hc::RemoteHelperClient> cl, hc::Request req) -> asio::awaitable<hc::CallResult> {
          // Once the three hold their places.
          asio::steady_timer t(co_await asio::this_coro::executor);
          while (cl->open_connections() < 3) {
            t.expires_after(10ms);
            co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
          }
          co_return co_await cl->call_for(std::move(req), nullptr, hc::CallFor{"b", {}, {}});
        }(cl, req),
        asio::deferred));
    auto [order, errors, results] = co_await asio::experimental::make_parallel_group(std::move(ops))
                                        .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    co_return results;
  };
  auto results = hv::test::run_co(ioc_, run(c, backup), std::chrono::seconds(60), 4);
  // Each reached the helper (whose answer, with no repository here, may be a refusal).
  for (const auto& r : results) {
    if (!r) EXPECT_TRUE(r.error().text().starts_with("rpc: ")) << r.error();
  }
  std::size_t backups = 0;
  for (const auto& [verb, id] : received()) backups += verb == hc::Verb::ResticRun ? 1 : 0;
  EXPECT_EQ(backups, 4u);
  EXPECT_EQ(helper_->connections_accepted(), 3u) << "the waiting call did not take the place that came back";
}

TEST_F(RemoteClient, IdleConnectionsAreReaped) {
  hc::RemoteClientOptions opts;
  opts.checkout_timeout = 60s;
  opts.idle_timeout = 200ms;
  opts.reaper_period = 100ms;
  auto c = client(serve_good(), "helper.internal", opts);
  ASSERT_TRUE(call(c, hc::req::Ping{}).has_value());
  EXPECT_EQ(c->idle_connections(), 1u);
  // The reaper closes it once it has been idle too long.
  auto reaped = [](std::shared_ptr<hc::RemoteHelperClient> cl) -> asio::awaitable<bool> {
    asio::steady_timer t(co_await asio::this_coro::executor);
    for (int i = 0; i < 1000 && cl->open_connections() != 0; ++i) {
      t.expires_after(20ms);
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    co_return cl->open_connections() == 0;
  };
  EXPECT_TRUE(hv::test::run_co(ioc_, reaped(c), std::chrono::seconds(60)));
  ASSERT_TRUE(call(c, hc::req::Ping{}).has_value());
  EXPECT_EQ(helper_->connections_accepted(), 2u);
}

TEST_F(RemoteClient, CheckoutTestRefusesAWrongPing) {
  // The check-out ping answered with an error object, or by another kind: never used.
  for (auto fault : {Fault::error(1, "not ready").repeat(-1), Fault::wrong_kind_of(hc::ResponseKind::NginxReloaded).repeat(-1)}) {
    helper_->clear_faults();
    helper_->script(hc::Verb::Ping, fault);
    auto c = client(serve_good(), "helper.internal", quick());
    auto r = call(c, hc::req::ReloadNginx{});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "pool get: TimedOut");
    for (const auto& [verb, id] : received()) EXPECT_EQ(verb, hc::Verb::Ping);
  }
}

TEST(RemoteConfig, BuildClientConfigTexts) {
  auto& p = pki();
  const std::string garbage_pem = "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n";
  struct Case {
    const char* name;
    std::string ca, cert, key;
    std::string error;  // empty: success; a prefix when it ends with '*'
  };
  const std::vector<Case> cases = {
      {"good", p.ca.cert_pem(), p.panel.cert_pem, p.panel.key_pem, ""},
      {"sec1 key", p.ca.cert_pem(), p.panel.cert_pem, p.panel.key_pem_sec1, ""},
      {"key after a certificate", p.ca.cert_pem(), p.panel.cert_pem, p.panel.cert_pem + p.panel.key_pem, ""},
      {"ca holds only a key", p.panel.key_pem, p.panel.cert_pem, p.panel.key_pem, "ca_pem contains no certificates"},
      {"ca empty", "", p.panel.cert_pem, p.panel.key_pem, "ca_pem contains no certificates"},
      {"ca garbage", garbage_pem, p.panel.cert_pem, p.panel.key_pem, "parse ca pem: *"},
      {"no client certificate", p.ca.cert_pem(), p.panel.key_pem, p.panel.key_pem, "client_cert_pem contains no certificates"},
      {"client garbage", p.ca.cert_pem(), garbage_pem, p.panel.key_pem, "parse client cert: *"},
      {"no key", p.ca.cert_pem(), p.panel.cert_pem, p.panel.cert_pem, "no private key in client_key_pem"},
      {"key of another certificate", p.ca.cert_pem(), p.panel.cert_pem, p.ca.issue("x", {}, {}, true).key_pem, "client_auth_cert: *"},
  };
  for (const auto& c : cases) {
    auto r = hc::build_client_config(c.ca, c.cert, c.key);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << c.name << ": " << (r ? "" : r.error());
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      if (c.error.ends_with('*')) EXPECT_TRUE(r.error().starts_with(c.error.substr(0, c.error.size() - 1))) << c.name << ": " << r.error();
      else EXPECT_EQ(r.error(), c.error) << c.name;
    }
  }
}

TEST(RemoteConfig, ServerNames) {
  struct Case {
    std::string hostname;
    bool ok;
    bool ip;
  };
  const std::vector<Case> cases = {
      {"helper.internal", true, false}, {"h-1.example.org.", true, false}, {"under_score.example", true, false},
      {"10.0.0.5", true, true},         {"::1", true, true},                {"fe80::1", true, true},
      {"host name", false, false},      {"", false, false},                 {"-a.example", false, false},
      {"a..b", false, false},           {"10.0.0.256", false, false},       {std::string(64, 'a') + ".x", false, false},
  };
  for (const auto& c : cases) {
    auto r = hc::parse_server_name(c.hostname);
    EXPECT_EQ(r.has_value(), c.ok) << c.hostname;
    if (r) EXPECT_EQ(r->is_ip, c.ip) << c.hostname;
    else EXPECT_EQ(r.error(), "invalid server name " + c.hostname + ": invalid dns name");
  }
}

}  // namespace
