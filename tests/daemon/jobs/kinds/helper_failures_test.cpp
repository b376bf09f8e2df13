// How a helper call fails, told by its kind, the same through the local client (Unix socket) and
// an enrolled host's client (TLS): each failure is driven for real against the development
// helper, and the kind decides whether a job's step is tried again.
#include "daemon/jobs/kinds/helper_calls.hpp"

#include "dev_helper/dev_helper.hpp"
#include "helper_client/refusal.hpp"
#include "helper_client/remote_client.hpp"
#include "helper_client/unix_client.hpp"
#include "libs/helper-client/test_pki.hpp"
#include "support/openssl_cli.hpp"
#include "support/run_co.hpp"
#include "support/services.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <functional>

namespace {

namespace asio = boost::asio;
namespace hc = helper_client;
namespace kinds = halvenord::jobs::kinds;
using dev_helper::DevHelper;
using dev_helper::Fault;
using Kind = hc::CallError::Kind;
using namespace std::chrono_literals;

std::atomic<int> counter{0};

enum class Failure { refused_connection, full_pool, handshake_refused, helper_error, reply_cut_off, reply_late };
enum class Side { local, remote };

struct Pki {
  hv::test::TestCa ca{"halvenord internal CA"};
  hv::test::TestCa stranger{"someone else's CA"};
  hv::test::KeyPair panel = ca.issue("panel", {}, {}, true);
  hv::test::KeyPair helper = ca.issue("helper", {"helper.internal"}, {"127.0.0.1"}, false);
  hv::test::KeyPair impostor = stranger.issue("helper", {"helper.internal"}, {"127.0.0.1"}, false);
};

// The call under test is short; a call that holds a place (`blocker`) may take all day.
bool blocker(const hc::Request& r) {
  const auto* read = r.get_if<hc::req::ReadAccessLog>();
  return read != nullptr && read->site_id == "blocker";
}
std::chrono::steady_clock::duration deadline_of(const hc::Request& r) {
  if (blocker(r)) return 10min;
  // The setup's own calls (connects, tests) are never the ones that run out.
  if (r.verb() == hc::Verb::Ping) return 60s;
  return 500ms;
}

hc::Request long_read(std::string site) {
  return hc::req::ReadAccessLog{1000, "/home/u", std::move(site), "access", 0, 1024, std::nullopt};
}

class HelperFailures : public ::testing::Test {
 protected:
  void SetUp() override {
    std::signal(SIGPIPE, SIG_IGN);
    dir_ = std::filesystem::path(hv::test::temp_dir()) / ("helper-failures-" + std::to_string(++counter));
    auto h = DevHelper::create(ioc_.get_executor(), dir_ / "sandbox");
    ASSERT_TRUE(h.has_value()) << h.error();
    helper_ = *h;
    ASSERT_TRUE(helper_->listen_unix((dir_ / "helper.sock").string()).has_value());
    good_ = serve(pki().helper);
    impostor_ = serve(pki().impostor);
    auto tls = hc::build_client_config(pki().ca.cert_pem(), pki().panel.cert_pem, pki().panel.key_pem);
    ASSERT_TRUE(tls.has_value()) << tls.error();
    tls_ = *tls;
    // An address where a connection is refused: a port bound, never listened on, held until the
    // test ends (so nothing else takes it meanwhile).
    closed_.open(asio::ip::tcp::v4());
    closed_.bind({asio::ip::make_address("127.0.0.1"), 0});
    refusing_ = "127.0.0.1:" + std::to_string(closed_.local_endpoint().port());
  }
  void TearDown() override {
    helper_->release_held();
    helper_->stop();
    ioc_.poll();
  }

  static Pki& pki() {
    static Pki p;
    return p;
  }
  std::string serve(const hv::test::KeyPair& server) {
    dev_helper::TlsServerConfig cfg{server.cert_pem, server.key_pem, pki().ca.cert_pem()};
    auto ep = helper_->listen_tls({asio::ip::make_address("127.0.0.1"), 0}, cfg);
    EXPECT_TRUE(ep.has_value()) << (ep ? "" : ep.error());
    return "127.0.0.1:" + std::to_string(ep ? ep->port() : 0);
  }

  // A fresh client of the side: two connections, of which long calls hold one. It lives as long
  // as the test: a call it left waiting for a held reply ends with the test.
  std::shared_ptr<hc::HelperClient> client(Side side, const std::string& where) {
    return clients_.emplace_back(make_client(side, where));
  }
  std::shared_ptr<hc::HelperClient> make_client(Side side, const std::string& where) {
    if (side == Side::local) {
      hc::LocalClientOptions o;
      o.max_connections = 2;
      o.long_call_connections = 1;
      o.deadline = deadline_of;
      return hc::UnixHelperClient::create(where, o);
    }
    hc::RemoteClientOptions o;
    o.max_connections = 2;
    o.long_call_connections = 1;
    o.deadline = deadline_of;
    // Time for a TLS connect on a loaded sanitizer build; a host that cannot be reached is
    // given up on after it.
    o.checkout_timeout = where == good_ ? 20s : 1s;
    auto pin = std::make_shared<hc::CertPin>("host-under-test", hv::test::OpensslCli().fingerprint(pki().helper.cert_pem));
    auto m = hc::HelperConnectionManager::create(where, "helper.internal", tls_, std::move(pin));
    EXPECT_TRUE(m.has_value());
    return hc::RemoteHelperClient::create(std::move(*m), o);
  }

  // Drives `failure` through a client of `side`: the call that meets it.
  hc::CallResult meet(Failure failure, Side side) {
    helper_->clear_faults();
    const std::string helper_at = side == Side::local ? (dir_ / "helper.sock").string() : good_;
    switch (failure) {
      case Failure::refused_connection:
        return call(client(side, side == Side::local ? (dir_ / "nobody.sock").string() : refusing_),
                    hc::req::ReloadNginx{});
      case Failure::handshake_refused: return call(client(side, impostor_), hc::req::ReloadNginx{});
      case Failure::full_pool: {
        // A long call holds the one place long calls may have; the next long call waits for
        // it in line until its deadline.
        helper_->script(hc::Verb::ReadAccessLog, Fault::held());
        return hv::test::run_co(ioc_, queue_behind(client(side, helper_at), helper_), 60s);
      }
      case Failure::helper_error:
        helper_->script(hc::Verb::ReloadNginx, Fault::error(hc::refusal::entry_exists, "taken"));
        return call(client(side, helper_at), hc::req::ReloadNginx{});
      case Failure::reply_cut_off:
        helper_->script(hc::Verb::ReloadNginx,
                        Fault::raw_line(R"({"jsonrpc":"2.0","id":1,"result":{"result_ki)", false, true));
        return call(client(side, helper_at), hc::req::ReloadNginx{});
      case Failure::reply_late:
        // The reply is kept until the test ends: past the call's deadline, whatever the machine.
        helper_->script(hc::Verb::ReloadNginx, Fault::held());
        return call(client(side, helper_at), hc::req::ReloadNginx{});
    }
    return std::unexpected(hc::CallError::of(Kind::unsendable, "no such failure"));
  }

  hc::CallResult call(std::shared_ptr<hc::HelperClient> c, hc::Request r) {
    return hv::test::run_co(ioc_, c->call(std::move(r)), 60s);
  }

  // Waits until `done` holds.
  static asio::awaitable<void> until(std::function<bool()> done) {
    asio::steady_timer tick(co_await asio::this_coro::executor);
    while (!done()) {
      tick.expires_after(10ms);
      co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }
  // Sends the blocker, and waits until the helper has it (it holds the one long place).
  static asio::awaitable<void> block(std::shared_ptr<hc::HelperClient> c, std::shared_ptr<DevHelper> helper) {
    asio::co_spawn(co_await asio::this_coro::executor, c->call(long_read("blocker")), asio::detached);
    co_await until([helper] {
      const auto got = helper->received();
      return std::any_of(got.begin(), got.end(), [](const auto& r) { return blocker(r.request); });
    });
  }

  static asio::awaitable<hc::CallResult> queue_behind(std::shared_ptr<hc::HelperClient> c,
                                                      std::shared_ptr<DevHelper> helper) {
    co_await block(c, helper);
    co_return co_await c->call(long_read("waiting"));
  }

  asio::io_context ioc_;
  std::filesystem::path dir_;
  std::shared_ptr<DevHelper> helper_;
  std::shared_ptr<hc::TlsClientConfig> tls_;
  std::string good_, impostor_, refusing_;
  asio::ip::tcp::socket closed_{ioc_};
  std::vector<std::shared_ptr<hc::HelperClient>> clients_;
};

TEST_F(HelperFailures, BothClientsTellEachFailureByTheSameKind) {
  const struct {
    const char* name;
    Failure failure;
    bool local;  // the failure exists for the local client (no TLS there)
    Kind kind;
    bool retried;       // a step that must not run twice
    bool retried_safe;  // a step that ends the same however often it runs
  } cases[] = {
      {"refused connection", Failure::refused_connection, true, Kind::unreached, true, true},
      {"full pool", Failure::full_pool, true, Kind::place_timeout, true, true},
      {"TLS handshake refused", Failure::handshake_refused, false, Kind::unreached, true, true},
      {"helper error", Failure::helper_error, true, Kind::refused, false, false},
      {"reply cut off", Failure::reply_cut_off, true, Kind::reply_lost, false, true},
      {"reply late", Failure::reply_late, true, Kind::reply_timeout, false, true},
  };
  for (const auto& c : cases) {
    for (const Side side : {Side::local, Side::remote}) {
      if (side == Side::local && !c.local) continue;
      SCOPED_TRACE(std::string(c.name) + (side == Side::local ? " (local)" : " (enrolled host)"));
      const auto r = meet(c.failure, side);
      ASSERT_FALSE(r.has_value()) << r->fmt();
      const auto& e = r.error();
      EXPECT_EQ(e.kind(), c.kind) << e.text();
      EXPECT_EQ(e.code(), c.kind == Kind::refused ? std::optional(hc::refusal::entry_exists) : std::nullopt);
      EXPECT_EQ(kinds::call_failure(e, e.text()).transient, c.retried) << e.text();
      EXPECT_EQ(kinds::call_failure(e, e.text(), kinds::Repeat::safe).transient, c.retried_safe) << e.text();
      helper_->release_held();
    }
  }
}

// A caller that must record a call before it goes out (a step not safe to repeat) is asked once
// the call has its place on the host, after any wait for one, and right before the request is
// written: refusing withdraws the call, and the helper never gets it.
TEST_F(HelperFailures, BothClientsAskBeforeSendingOnceTheCallHasItsPlace) {
  for (const Side side : {Side::local, Side::remote}) {
    for (const bool allowed : {true, false}) {
      SCOPED_TRACE(std::string(side == Side::local ? "local" : "enrolled host") + (allowed ? ", sent" : ", withdrawn"));
      helper_->clear_faults();
      helper_->clear_received();
      const auto c = client(side, side == Side::local ? (dir_ / "helper.sock").string() : good_);
      // A long call holds the one place long calls may have.
      helper_->script(hc::Verb::ReadAccessLog, Fault::held());
      auto waited = std::make_shared<std::atomic<bool>>(false);
      auto asked_after_waiting = std::make_shared<std::optional<bool>>();
      hc::CallFor who;
      who.on_wait = [waited] { waited->store(true); };
      who.before_send = [waited, asked_after_waiting, allowed]() -> asio::awaitable<bool> {
        *asked_after_waiting = waited->load();
        co_return allowed;
      };
      const auto r = hv::test::run_co(
          ioc_,
          [](std::shared_ptr<hc::HelperClient> c, std::shared_ptr<DevHelper> helper, std::shared_ptr<std::atomic<bool>> waited,
             hc::CallFor who) -> asio::awaitable<hc::CallResult> {
            co_await block(c, helper);
            auto outcome = std::make_shared<std::optional<hc::CallResult>>();
            asio::co_spawn(co_await asio::this_coro::executor,
                           c->call_for(long_read("waiting"), nullptr, std::move(who)),
                           [outcome](std::exception_ptr, hc::CallResult r) { *outcome = std::move(r); });
            co_await until([waited] { return waited->load(); });
            helper->release_held();  // the blocker ends: the waiting call has its place
            co_await until([outcome] { return outcome->has_value(); });
            co_return std::move(**outcome);
          }(c, helper_, waited, who),
          60s);
      ASSERT_TRUE(asked_after_waiting->has_value()) << "the caller was never asked";
      EXPECT_TRUE(**asked_after_waiting) << "asked before the call had its place";
      const auto got = helper_->received();
      const bool sent = std::any_of(got.begin(), got.end(), [](const dev_helper::Received& q) {
        const auto* read = q.request.get_if<hc::req::ReadAccessLog>();
        return read != nullptr && read->site_id == "waiting";
      });
      EXPECT_EQ(sent, allowed);
      if (allowed) {
        EXPECT_TRUE(r.has_value() || r.error().kind() != Kind::withdrawn);
      } else {
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind(), Kind::withdrawn);
        EXPECT_TRUE(r.error().nothing_sent());
      }
    }
  }
}

}  // namespace
