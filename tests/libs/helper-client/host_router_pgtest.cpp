// The host router on a real PostgreSQL: local or remote client by host and by account, the
// cache of remote clients, and the probe of every active host.
//
// The router's two tables belong to other parts of the daemon, whose full definitions may
// demand more columns; these tests therefore run in a schema of their own that holds just the
// columns the router reads (the connection's search_path points at it).
#include "dev_helper/dev_helper.hpp"
#include "helper_client/host_router.hpp"
#include "helper_client/unix_client.hpp"
#include "support/openssl_cli.hpp"
#include "support/remote_host.hpp"
#include "support/run_co.hpp"
#include "support/services.hpp"
#include "test_pki.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <gtest/gtest.h>


#include <algorithm>
#include <atomic>
#include <csignal>
#include <filesystem>
#include <map>

namespace hc = helper_client;
namespace asio = boost::asio;
using boost::uuids::uuid;
using dev_helper::DevHelper;
using dev_helper::Fault;
using namespace std::chrono_literals;

namespace {

std::atomic<int> counter{0};

void exec(const std::string& conninfo, const std::string& sql) {
  EXPECT_EQ(hv::test::exec_sql(conninfo, sql), "") << sql;
}

class Router : public ::testing::Test {
 protected:
  void SetUp() override {
    std::signal(SIGPIPE, SIG_IGN);
    conninfo_ = hv::test::fresh_database();
    auto pool = hv::test::run_co(ioc_, pg::Pool::open(ioc_, conninfo_));
    ASSERT_TRUE(pool.has_value()) << pool.error().message();
    pool_ = *pool;

    dir_ = std::filesystem::path(hv::test::temp_dir()) / ("router-" + std::to_string(++counter));
    auto h = DevHelper::create(ioc_.get_executor(), dir_ / "sandbox");
    ASSERT_TRUE(h.has_value()) << h.error();
    helper_ = *h;
    ASSERT_TRUE(helper_->listen_unix((dir_ / "helper.sock").string()).has_value());
    local_ = hc::UnixHelperClient::create((dir_ / "helper.sock").string());

    auto server = ca_.issue("helper", {"helper.internal"}, {"127.0.0.1"}, false);
    auto ep = helper_->listen_tls({asio::ip::make_address("127.0.0.1"), 0},
                                  {server.cert_pem, server.key_pem, ca_.cert_pem()});
    ASSERT_TRUE(ep.has_value()) << ep.error();
    address_ = "127.0.0.1:" + std::to_string(ep->port());
    fingerprint_ = hv::test::OpensslCli().fingerprint(server.cert_pem);

    // Room for a TLS handshake on a busy machine, below ping_one's own 5 s (a host that is down
    // fails its check-out first).
    hc::RemoteClientOptions remote;
    remote.checkout_timeout = 3s;
    auto router = hc::HostRouter::create(pool_, local_, ca_.cert_pem(), panel_.cert_pem, panel_.key_pem, remote);
    ASSERT_TRUE(router.has_value()) << router.error();
    router_ = *router;
  }
  void TearDown() override {
    if (helper_) helper_->stop();
    ioc_.poll();
  }

  // A host enrolled with the certificate of `fingerprint` (by default the helper's).
  uuid add_host(const std::string& hostname, const std::string& address, const std::string& status,
                std::optional<std::string> fingerprint = {}) {
    const uuid id = gen_();
    exec(conninfo_, "INSERT INTO hosts (id, hostname, address, status, cert_fingerprint) VALUES ('" + to_string(id) +
                        "', '" + hostname + "', '" + address + "', '" + status + "', '" +
                        fingerprint.value_or(fingerprint_) + "')");
    return id;
  }
  // An account on `host` (none: the daemon's own host). `dangling`: the host row is missing,
  // which the foreign key forbids; the row is written past it to see how the router copes.
  uuid add_account(std::optional<uuid> host, bool dangling = false) {
    const uuid id = gen_();
    exec(conninfo_, std::string(dangling ? "SET session_replication_role = replica; " : "") +
                        "INSERT INTO hosting_accounts (id, host_id) VALUES ('" + to_string(id) + "', " +
                        (host ? "'" + to_string(*host) + "'" : std::string("NULL")) + ")");
    return id;
  }

  hc::HostRouter::ClientResult for_host(std::optional<uuid> id) {
    return hv::test::run_co(ioc_, router_->client_for_host(id), std::chrono::seconds(20), 2);
  }
  hc::HostRouter::ClientResult for_account(uuid id) {
    return hv::test::run_co(ioc_, router_->host_for_account(id), std::chrono::seconds(20), 2);
  }

  asio::io_context ioc_;
  std::string conninfo_;
  pg::Pool pool_;
  std::filesystem::path dir_;
  std::shared_ptr<DevHelper> helper_;
  std::shared_ptr<hc::UnixHelperClient> local_;
  std::shared_ptr<hc::HostRouter> router_;
  std::string address_;
  std::string fingerprint_;  // of the helper's certificate
  boost::uuids::random_generator gen_;
  hv::test::TestCa ca_{"router test CA"};
  hv::test::KeyPair panel_ = ca_.issue("panel", {}, {}, true);
};

TEST_F(Router, NoHostIsTheLocalClientEveryTime) {
  auto a = for_host(std::nullopt);
  auto b = for_host(std::nullopt);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->get(), local_.get());
  EXPECT_EQ(b->get(), local_.get());
}

TEST_F(Router, RemoteHostInAnyStatusGetsACachedRemoteClient) {
  const uuid id = add_host("helper.internal", address_, "retiring");
  auto c = for_host(id);
  ASSERT_TRUE(c.has_value()) << c.error().to_string();
  auto* remote = dynamic_cast<hc::RemoteHelperClient*>(c->get());
  ASSERT_NE(remote, nullptr);
  EXPECT_EQ(remote->manager().address(), address_);
  EXPECT_EQ(remote->manager().server_name().text, "helper.internal");
  auto reply = hv::test::run_co(ioc_, (*c)->call(hc::req::ServiceStatus{}), std::chrono::seconds(20), 2);
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_TRUE(reply->is<hc::resp::ServiceStatusReport>());

  // Cached: the same client even after the row is gone.
  exec(conninfo_, "DELETE FROM hosts WHERE id = '" + to_string(id) + "'");
  auto again = for_host(id);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->get(), c->get());
}

// Lookups of a host that has no client yet, made at once, all get the one client that is
// kept: the host's limits hold over every call to it.
TEST_F(Router, LookupsAtOnceShareTheHostsOneClient) {
  const uuid id = add_host("helper.internal", address_, "reachable");
  const uuid account = add_account(id);
  constexpr int lookups = 8;
  std::vector<std::shared_ptr<hc::HelperClient>> got(lookups);
  for (int i = 0; i < lookups; ++i) {
    asio::co_spawn(
        ioc_,
        [](std::shared_ptr<hc::HostRouter> router, uuid host, uuid account, bool by_account,
           std::shared_ptr<hc::HelperClient>& out) -> asio::awaitable<void> {
          auto c = by_account ? co_await router->host_for_account(account) : co_await router->client_for_host(host);
          if (c) out = *c;
        }(router_, id, account, i % 2 == 1, got[i]),
        asio::detached);
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::ranges::any_of(got, [](const auto& c) { return c == nullptr; }) &&
         std::chrono::steady_clock::now() < until) {
    ioc_.restart();
    ioc_.run_for(std::chrono::milliseconds(10));
  }
  for (const auto& c : got) {
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c.get(), got.front().get());
  }
  auto later = for_host(id);
  ASSERT_TRUE(later.has_value());
  EXPECT_EQ(later->get(), got.front().get());
}

// The router pins the certificate its row records, and follows an enrolment it is told of:
// the helper of a certificate the same CA signed for the same name is refused until the host
// enrols with it, and the certificate of the earlier enrolment is refused from then on.
TEST_F(Router, HelpersAreReachedOnlyWithTheEnrolledCertificate) {
  const auto second = ca_.issue("helper", {"helper.internal"}, {"127.0.0.1"}, false);
  auto ep = helper_->listen_tls({asio::ip::make_address("127.0.0.1"), 0},
                                {second.cert_pem, second.key_pem, ca_.cert_pem()});
  ASSERT_TRUE(ep.has_value()) << ep.error();
  const std::string second_address = "127.0.0.1:" + std::to_string(ep->port());
  const std::string second_fingerprint = hv::test::OpensslCli().fingerprint(second.cert_pem);

  const uuid enrolled = add_host("helper.internal", address_, "reachable");
  const uuid impostor = add_host("127.0.0.1", second_address, "reachable");
  const auto ping = [&](uuid host) {
    auto c = for_host(host);
    EXPECT_TRUE(c.has_value());
    return c ? hv::test::run_co(ioc_, (*c)->call(hc::req::Ping{}), std::chrono::seconds(20), 2)
             : hc::CallResult(std::unexpected(hc::CallError::of(hc::CallError::Kind::unreached, "no client")));
  };
  const auto refused = [](const std::string& name, const std::string& presented, const std::string& pinned) {
    return "tls: the certificate of host " + name + " is not the one it enrolled (presented sha256 " + presented +
           ", enrolled sha256 " + pinned + ")";
  };

  auto r = ping(enrolled);
  EXPECT_TRUE(r.has_value()) << r.error().text();
  r = ping(impostor);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), refused("127.0.0.1", second_fingerprint, fingerprint_));

  // Each host enrols again, with the other certificate.
  router_->pin_certificate(enrolled, second_fingerprint);
  router_->pin_certificate(impostor, second_fingerprint);
  r = ping(enrolled);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), refused("helper.internal", fingerprint_, second_fingerprint));
  r = ping(impostor);
  EXPECT_TRUE(r.has_value()) << r.error();
}

// The remote-host fixture's helper answers a router that pins its enrolled certificate, and a
// second certificate of its name is refused.
TEST_F(Router, RemoteHostFixtureIsReachedOnlyWithItsEnrolledCertificate) {
  hv::test::RemoteHost remote(ioc_.get_executor(), conninfo_);
  const auto router_for = [&] {
    auto r = hc::HostRouter::create(pool_, local_, remote.ca_pem(), remote.client_cert_pem(), remote.client_key_pem());
    EXPECT_TRUE(r.has_value());
    return *r;
  };
  const auto ping = [&](const std::shared_ptr<hc::HostRouter>& router) {
    return hv::test::run_co(ioc_, hc::ping_one(router, remote.host_id()), std::chrono::seconds(20), 2).second;
  };
  auto first = ping(router_for());
  EXPECT_TRUE(first.has_value()) << first.error();

  const auto second = remote.serve_second_certificate();
  exec(conninfo_, "UPDATE hosts SET address = '" + second.address + "' WHERE id = '" + remote.host_id_text() + "'");
  auto router = router_for();
  auto r = ping(router);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("tls: the certificate of host " + remote.hostname() + " is not the one it enrolled"))
      << r.error();
  router->pin_certificate(remote.host_id(), second.fingerprint);
  r = ping(router);
  EXPECT_TRUE(r.has_value()) << r.error();
}

TEST_F(Router, UnknownHostAndAccount) {
  const uuid nobody = gen_();
  auto h = for_host(nobody);
  ASSERT_FALSE(h.has_value());
  EXPECT_EQ(h.error().kind, hc::HostRouterError::Kind::HostNotFound);
  EXPECT_EQ(h.error().to_string(), "host not found: " + to_string(nobody));
  auto a = for_account(nobody);
  ASSERT_FALSE(a.has_value());
  EXPECT_EQ(a.error().to_string(), "account not found: " + to_string(nobody));
}

TEST_F(Router, AccountsFollowTheirHost) {
  const uuid host = add_host("127.0.0.1", address_, "reachable");
  const uuid local_account = add_account(std::nullopt);
  const uuid remote_account = add_account(host);
  const uuid orphan = add_account(gen_(), true);  // its host row is missing

  auto l = for_account(local_account);
  ASSERT_TRUE(l.has_value()) << l.error().to_string();
  EXPECT_EQ(l->get(), local_.get());

  auto r = for_account(remote_account);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_NE(r->get(), local_.get());
  auto by_host = for_host(host);
  ASSERT_TRUE(by_host.has_value());
  EXPECT_EQ(by_host->get(), r->get());
  EXPECT_TRUE(dynamic_cast<hc::RemoteHelperClient*>(r->get())->manager().server_name().is_ip);

  auto o = for_account(orphan);
  ASSERT_FALSE(o.has_value());
  EXPECT_EQ(o.error().kind, hc::HostRouterError::Kind::HostNotFound);
}

TEST_F(Router, InvalidHostnameIsAskedAgainEveryTime) {
  const uuid id = add_host("bad host", address_, "reachable");
  for (int i = 0; i < 2; ++i) {
    auto c = for_host(id);
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error().to_string(), "internal: network helper: invalid server name bad host: invalid dns name");
  }
  exec(conninfo_, "UPDATE hosts SET hostname = 'helper.internal' WHERE id = '" + to_string(id) + "'");
  EXPECT_TRUE(for_host(id).has_value());
}

TEST_F(Router, DatabaseFailureIsInternal) {
  exec(conninfo_, "DROP TABLE hosting_accounts CASCADE");
  auto a = for_account(gen_());
  ASSERT_FALSE(a.has_value());
  EXPECT_EQ(a.error().kind, hc::HostRouterError::Kind::Internal);
  EXPECT_TRUE(a.error().to_string().starts_with("internal: select account: ")) << a.error().to_string();
}

TEST_F(Router, PingAllProbesEveryActiveHost) {
  // A port nobody listens on.
  asio::ip::tcp::acceptor probe(ioc_, {asio::ip::make_address("127.0.0.1"), 0});
  const std::string down = "127.0.0.1:" + std::to_string(probe.local_endpoint().port());
  probe.close();

  const uuid good = add_host("helper.internal", address_, "pending");
  // Host names are unique; only the hosts that are reached need the helper's certificate name.
  const uuid unreachable = add_host("down.internal", down, "unreachable");
  const uuid retiring = add_host("retired.internal", address_, "retiring");
  const uuid bad_name = add_host("bad host", address_, "reachable");
  const uuid erring = add_host("127.0.0.1", address_, "reachable");
  (void)retiring;

  auto outcomes = [&] {
    auto list = hv::test::run_co(ioc_, router_->ping_all(), std::chrono::seconds(30), 2);
    std::map<uuid, std::string> out;
    for (const auto& [id, r] : list) out[id] = r ? "ok" : r.error();
    EXPECT_EQ(list.size(), out.size());
    return out;
  };
  auto first = outcomes();
  EXPECT_EQ(first.size(), 4u);
  EXPECT_EQ(first[good], "ok");
  EXPECT_EQ(first[erring], "ok");
  EXPECT_EQ(first[unreachable], "pool get: TimedOut");
  EXPECT_EQ(first[bad_name], "router: internal: network helper: invalid server name bad host: invalid dns name");
  EXPECT_FALSE(first.contains(retiring));

  // A helper that answers the probe with an error object, one that is too slow, and one that
  // answers with another kind. Each time the pool's check-out test ping passes first.
  helper_->script(hc::Verb::Ping, Fault::delayed(0ms));  // the check-out test passes
  helper_->script(hc::Verb::Ping, Fault::error(-32000, "helper busy"));
  auto errs = hv::test::run_co(ioc_, hc::ping_one(router_, erring), std::chrono::seconds(10), 2);
  ASSERT_FALSE(errs.second.has_value());
  EXPECT_EQ(errs.second.error(), "rpc: -32000: helper busy");

  helper_->script(hc::Verb::Ping, Fault::delayed(0ms));
  helper_->script(hc::Verb::Ping, Fault::wrong_kind_of(hc::ResponseKind::NginxReloaded));
  auto odd = hv::test::run_co(ioc_, hc::ping_one(router_, erring), std::chrono::seconds(10), 2);
  ASSERT_FALSE(odd.second.has_value());
  EXPECT_EQ(odd.second.error(), "unexpected: NginxReloaded");

  // Last, as the abandoned request may reach the helper after the call gave up on it and take
  // whatever fault is scripted next.
  helper_->clear_faults();
  helper_->script(hc::Verb::Ping, Fault::delayed(0ms));
  // The pong comes after 2 s: had the probe waited for it, it would have succeeded.
  helper_->script(hc::Verb::Ping, Fault::delayed(2s));
  auto slow = hv::test::run_co(ioc_, hc::ping_one(router_, erring, 300ms), std::chrono::seconds(10), 2);
  ASSERT_FALSE(slow.second.has_value());
  EXPECT_EQ(slow.second.error(), "ping: timeout");
}

TEST_F(Router, PingAllWithoutActiveHostsIsEmpty) {
  add_host("helper.internal", address_, "retiring");
  EXPECT_TRUE(hv::test::run_co(ioc_, router_->ping_all(), std::chrono::seconds(10), 2).empty());
}

TEST(RouterConfig, BadPemStopsConstruction) {
  hv::test::TestCa ca("ca");
  auto panel = ca.issue("panel", {}, {}, true);
  auto r = hc::HostRouter::create(pg::Pool(), nullptr, panel.key_pem, panel.cert_pem, panel.key_pem);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "client config: ca_pem contains no certificates");
}

}  // namespace
