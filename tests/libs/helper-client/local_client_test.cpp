// The local helper client against the development helper, in process: every verb, request
// ids per connection, every failure path, deadlines, the connection limit, cancellation and
// the peer-credential check.
#include "dev_helper/dev_helper.hpp"
#include "helper_client/unix_client.hpp"
#include "sample_requests.hpp"
#include "support/run_co.hpp"
#include "support/services.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>

namespace hc = helper_client;
namespace asio = boost::asio;
using dev_helper::DevHelper;
using dev_helper::Fault;
using namespace std::chrono_literals;

namespace {

std::atomic<int> counter{0};

class LocalClient : public ::testing::Test {
 protected:
  void SetUp() override {
    std::signal(SIGPIPE, SIG_IGN);
    dir_ = std::filesystem::path(hv::test::temp_dir()) / ("local-" + std::to_string(++counter));
    std::filesystem::create_directories(dir_);
    socket_ = (dir_ / "helper.sock").string();
    auto h = DevHelper::create(ioc_.get_executor(), dir_ / "sandbox");
    ASSERT_TRUE(h.has_value()) << h.error();
    helper_ = *h;
    auto l = helper_->listen_unix(socket_);
    ASSERT_TRUE(l.has_value()) << l.error();
    client_ = hc::UnixHelperClient::create(socket_);
  }
  void TearDown() override {
    helper_->stop();
    ioc_.poll();
  }

  hc::CallResult call(std::shared_ptr<hc::UnixHelperClient> c, hc::Request r) {
    return hv::test::run_co(ioc_, c->call(std::move(r)), std::chrono::minutes(3), 2);
  }
  hc::CallResult call(hc::Request r) { return call(client_, std::move(r)); }

  std::vector<std::uint64_t> ids() const {
    std::vector<std::uint64_t> out;
    for (const auto& r : helper_->received()) out.push_back(r.id);
    return out;
  }

  asio::io_context ioc_;
  std::filesystem::path dir_;
  std::string socket_;
  std::shared_ptr<DevHelper> helper_;
  std::shared_ptr<hc::UnixHelperClient> client_;
};

TEST_F(LocalClient, EveryVerbRoundTripsAndIsAnsweredByItsKind) {
  std::filesystem::create_directories(helper_->sandbox() / "root/srv/restore/u1001");
  const auto requests = hv::test::sample_requests();
  std::set<hc::Verb> seen;
  for (const auto& r : requests) seen.insert(r.verb());
  ASSERT_EQ(seen.size(), hc::verb_count) << "the sample table misses a verb";
  ASSERT_EQ(requests.size(), hc::verb_count);

  for (const auto& r : requests) {
    auto reply = call(r);
    ASSERT_TRUE(reply.has_value()) << hc::render(r) << ": " << reply.error();
    EXPECT_EQ(reply->kind(), hc::answering_kind(r.verb())) << hc::render(r) << " -> " << reply->fmt();
  }
  // The stand-in decoded exactly what was sent, in order, on one connection numbered 1, 2, ...
  const auto got = helper_->received();
  ASSERT_EQ(got.size(), requests.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].request, requests[i]) << hc::render(requests[i]);
    EXPECT_EQ(got[i].id, i + 1);
    EXPECT_EQ(got[i].connection, 1u);
  }
  EXPECT_EQ(helper_->connections_accepted(), 1u);
}

TEST_F(LocalClient, RepliesCarryTheHelpersFields) {
  const hc::Path home = "/home/u7";
  ASSERT_TRUE(call(hc::req::ProvisionUser{"u7", 7, home}).has_value());
  auto w = call(hc::req::FsWriteFile{7, home, "a.txt", hc::to_bytes("hello"), 0640});
  ASSERT_TRUE(w.has_value()) << w.error();
  EXPECT_EQ(w->get_if<hc::resp::FsFileWritten>()->bytes_written, 5u);
  auto r = call(hc::req::FsReadFile{7, home, "a.txt"});
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->get_if<hc::resp::FsFileRead>()->bytes.value, hc::to_bytes("hello"));
  auto d = call(hc::req::FsReadDir{7, home, ""});
  ASSERT_TRUE(d.has_value()) << d.error();
  const auto& entries = d->get_if<hc::resp::FsDirListed>()->listing.entries;
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "a.txt");
  EXPECT_EQ(entries[0].kind, hc::FsEntryKind::File);
  EXPECT_EQ(entries[0].size, 5u);
  EXPECT_EQ(entries[0].mode, 0640u);
  auto u = call(hc::req::ProvisionUser{"u8", 4294967295u, "/home/u8"});
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->get_if<hc::resp::UserProvisioned>()->uid, 4294967295u);
}

TEST_F(LocalClient, IdsCountPerConnectionAndRestartAfterAFailure) {
  ASSERT_TRUE(call(hc::req::Ping{}).has_value());
  ASSERT_TRUE(call(hc::req::Ping{}).has_value());
  helper_->script(hc::Verb::Ping, Fault::error(-32000, "boom"));
  auto e = call(hc::req::Ping{});
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().text(), "rpc: server returned error: code=-32000, message=boom");
  ASSERT_TRUE(call(hc::req::Ping{}).has_value());
  EXPECT_EQ(ids(), (std::vector<std::uint64_t>{1, 2, 3, 1}));
  EXPECT_EQ(helper_->connections_accepted(), 2u);
}

struct FailureCase {
  const char* name;
  Fault fault;
  std::string error;  // exact, or a prefix when it ends with '*'
};

TEST_F(LocalClient, FailuresGiveTheirTextsAndDropTheConnection) {
  const std::vector<FailureCase> cases = {
      {"close", Fault::close(), "rpc: eof before response"},
      {"error with data", Fault::error(7, "no such site", boost::json::value{{"x", 1}}),
       "rpc: server returned error: code=7, message=no such site"},
      {"negative code", Fault::error(-2147483648, "m"), "rpc: server returned error: code=-2147483648, message=m"},
      {"trailing value", Fault::raw_line(R"({"jsonrpc":"2.0","id":1,"result":{"result_kind":"pong"}} {"id":2})"),
       "rpc: decode: trailing characters at line 1 column 58"},
      {"malformed", Fault::raw_line("{not json"), "rpc: decode: key must be a string at line 1 column 2"},
      {"no outcome", Fault::raw_line(R"({"jsonrpc":"2.0","id":1})"),
       "rpc: decode: data did not match any variant of untagged enum RpcOutcome at line 1 column 24"},
      {"wrong id", Fault::wrong_id(99), "rpc: reply id 99 does not match request id 1"},
      {"not utf-8", Fault::raw_line("{\"jsonrpc\":\"2.0\",\"id\":1,\"x\":\"\xff\"}"),
       "rpc: read: stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    helper_->clear_received();
    helper_->script(hc::Verb::ReloadNginx, c.fault);
    auto client = hc::UnixHelperClient::create(socket_);
    auto r = call(client, hc::req::ReloadNginx{});
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().text(), c.error) << c.name;
    EXPECT_EQ(client->open_connections(), 0u) << c.name;
    // The next call opens a new connection: its id is 1 again.
    auto next = call(client, hc::req::Ping{});
    ASSERT_TRUE(next.has_value()) << c.name << ": " << next.error();
    EXPECT_EQ(ids(), (std::vector<std::uint64_t>{1, 1})) << c.name;
  }
}

TEST_F(LocalClient, ReplyWithoutLineFeedBeforeCloseIsDecoded) {
  helper_->script(hc::Verb::Ping,
                  Fault::raw_line(R"({"jsonrpc":"2.0","id":1,"result":{"result_kind":"pong"}})", false, true));
  auto r = call(hc::req::Ping{});
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_TRUE(r->is<hc::resp::Pong>());
}

// A helper that never ends its reply line cannot fill the daemon's memory: the call fails at
// the cap and the connection goes.
TEST_F(LocalClient, AReplyLineWithoutEndFailsAtItsCapAndDropsTheConnection) {
  // Time enough to read 64 MiB on a busy machine: the cap, not the deadline, must end the call.
  hc::LocalClientOptions opts;
  opts.deadline = [](const hc::Request&) { return std::chrono::minutes(10); };
  auto c = hc::UnixHelperClient::create(socket_, opts);
  helper_->script(hc::Verb::ReadLogTail, Fault::endless());
  auto r = hv::test::run_co(ioc_, c->call(hc::req::ReadLogTail{"x", 1}), std::chrono::seconds(600), 2);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "rpc: protocol error: reply line longer than 64 MiB");
  EXPECT_EQ(c->open_connections(), 0u);
  auto next = call(c, hc::req::Ping{});
  ASSERT_TRUE(next.has_value()) << next.error();
  EXPECT_EQ(ids(), (std::vector<std::uint64_t>{1, 1}));
}

// A verb whose request bounds its reply reads replies above 64 MiB up to that bound in the
// reply's encoding; any other verb still stops at 64 MiB.
TEST_F(LocalClient, RepliesAbove64MiBAreReadOnlyForVerbsWhoseRequestBoundsThem) {
  const std::string big(70u << 20, 'x');
  const std::string reply =
      R"({"jsonrpc":"2.0","id":1,"result":{"result_kind":"access_log_lines","lines":[")" + big + R"("],"truncated":false}})";
  struct Case {
    const char* name;
    hc::Request request;
    bool read;
  };
  const std::vector<Case> cases = {
      {"an access log of up to 16 MiB", hc::req::ReadAccessLog{1000, "/home/u", "s", "access", 1, 16u << 20, std::nullopt},
       true},
      {"an access log of up to 1 MiB", hc::req::ReadAccessLog{1000, "/home/u", "s", "access", 1, 1u << 20, std::nullopt},
       false},
      {"a log tail", hc::req::ReadLogTail{"x", 1}, false},
  };
  hc::LocalClientOptions opts;
  opts.deadline = [](const hc::Request&) { return std::chrono::minutes(10); };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = hc::UnixHelperClient::create(socket_, opts);
    helper_->script(c.request.verb(), Fault::raw_line(reply));
    auto r = hv::test::run_co(ioc_, client->call(c.request), std::chrono::seconds(600), 2);
    if (c.read) {
      ASSERT_TRUE(r.has_value()) << r.error();
      const auto* lines = r->get_if<hc::resp::AccessLogLines>();
      ASSERT_NE(lines, nullptr);
      ASSERT_EQ(lines->lines.size(), 1u);
      EXPECT_EQ(lines->lines[0].size(), big.size());
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().text(), "rpc: protocol error: reply line longer than 64 MiB");
    }
  }
  EXPECT_EQ(hc::LargeReplies::in_use(), 0u);
}

// At most two replies above 64 MiB are read at once: a third waits for one of them to end.
TEST(LargeReplies, AThirdLargeReplyWaitsForASlot) {
  asio::io_context ioc;
  std::optional<hc::LargeReplies::Slot> first, second, third;
  auto take = [](std::optional<hc::LargeReplies::Slot>& into) -> asio::awaitable<void> {
    into = co_await hc::LargeReplies::acquire();
  };
  // An io_context that ran out of work stops: each round starts it again.
  auto poll = [&ioc] {
    ioc.restart();
    ioc.poll();
  };
  asio::co_spawn(ioc, take(first), asio::detached);
  asio::co_spawn(ioc, take(second), asio::detached);
  poll();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(hc::LargeReplies::in_use(), 2u);
  asio::co_spawn(ioc, take(third), asio::detached);
  poll();
  EXPECT_FALSE(third.has_value());
  first.reset();
  poll();
  ASSERT_TRUE(third.has_value());
  EXPECT_TRUE(third->held());
  EXPECT_EQ(hc::LargeReplies::in_use(), 2u);
  second.reset();
  third.reset();
  EXPECT_EQ(hc::LargeReplies::in_use(), 0u);
}

// More than one line in answer to one request: the exchange is out of step. The reply is the
// first line; the connection goes, so the rest never reaches the next caller.
TEST_F(LocalClient, BytesAfterTheReplyLineDropTheConnection) {
  helper_->script(hc::Verb::Ping, Fault::raw_line(R"({"jsonrpc":"2.0","id":1,"result":{"result_kind":"pong"}})"
                                                  "\n"
                                                  R"({"jsonrpc":"2.0","id":7,"result":{"result_kind":"pong"}})"));
  auto r = call(hc::req::Ping{});
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_TRUE(r->is<hc::resp::Pong>());
  EXPECT_EQ(client_->open_connections(), 0u);
  auto next = call(hc::req::ReloadNginx{});
  ASSERT_TRUE(next.has_value()) << next.error();
  EXPECT_TRUE(next->is<hc::resp::NginxReloaded>()) << next->fmt();
  EXPECT_EQ(ids(), (std::vector<std::uint64_t>{1, 1}));
}

TEST_F(LocalClient, AnotherKindIsReturnedAsItIs) {
  helper_->script(hc::Verb::WriteNginxVhost, Fault::wrong_kind_of(hc::ResponseKind::NginxReloaded));
  auto r = call(hc::req::WriteNginxVhost{"s", hc::to_bytes("x")});
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_TRUE(r->is<hc::resp::NginxReloaded>());
  EXPECT_EQ(hc::unexpected_response(hc::Verb::WriteNginxVhost, *r), "unexpected response to WriteNginxVhost: NginxReloaded");
  auto t = hc::take<hc::resp::NginxVhostWritten>(hc::Verb::WriteNginxVhost, std::move(*r));
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error(), "unexpected response to WriteNginxVhost: NginxReloaded");
}

TEST_F(LocalClient, MissingSocketFailsEveryCallWithTheDoubledConnectPrefix) {
  auto c = hc::UnixHelperClient::create((dir_ / "nothing.sock").string());
  for (int i = 0; i < 2; ++i) {
    auto r = call(c, hc::req::Ping{});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "connect: connect: No such file or directory");
  }
  EXPECT_EQ(c->open_connections(), 0u);
}

TEST_F(LocalClient, SocketAddressRules) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {std::string("/tmp/a\0b", 8), "connect: connect: paths must not contain interior null bytes"},
      {"/" + std::string(107, 'x'), "connect: connect: path must be shorter than SUN_LEN"},
      {std::string(1, '\0') + std::string(108, 'x'), "connect: connect: abstract socket name must be shorter than SUN_LEN"},
  };
  for (const auto& [path, text] : cases) {
    auto r = call(hc::UnixHelperClient::create(path), hc::req::Ping{});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), text);
  }
  // The longest allowed names pass the address rules (and then find nobody there).
  auto longest = call(hc::UnixHelperClient::create("/" + std::string(106, 'x')), hc::req::Ping{});
  EXPECT_EQ(longest.error().text(), "connect: connect: No such file or directory");
}

TEST_F(LocalClient, AbstractSocketName) {
  const std::string name = std::string(1, '\0') + "halvenord-test-" + std::to_string(::getpid()) + "-" +
                           std::to_string(++counter);
  ASSERT_TRUE(helper_->listen_unix(name).has_value());
  auto c = hc::UnixHelperClient::create(name);
  auto r = call(c, hc::req::Ping{});
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_TRUE(r->is<hc::resp::Pong>());
}

TEST_F(LocalClient, UnencodableRequestIsNeverSent) {
  auto r = call(hc::req::FsReadDir{1, hc::Path("/home/\xff"), "x"});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "rpc: encode: path contains invalid UTF-8 characters");
  EXPECT_TRUE(helper_->received().empty());
  ASSERT_TRUE(call(hc::req::Ping{}).has_value());
  EXPECT_EQ(ids(), (std::vector<std::uint64_t>{1}));
}

// A helper started again (its connections closed): the idle connection it closed is seen as
// closed before the next call, which goes through on a new one.
TEST_F(LocalClient, RestartedHelperIsReachedByTheNextCall) {
  ASSERT_TRUE(call(hc::req::Ping{}).has_value());
  helper_->drop_connections();
  ioc_.poll();
  auto r = call(hc::req::Ping{});
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(helper_->connections_accepted(), 2u);
  auto again = call(hc::req::Ping{});
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(helper_->connections_accepted(), 2u);
}

TEST_F(LocalClient, DeadlineDropsTheConnectionSoALateReplyReachesNobody) {
  hc::LocalClientOptions opts;
  opts.deadline = [](const hc::Request&) { return std::chrono::milliseconds(300); };
  auto c = hc::UnixHelperClient::create(socket_, opts);
  // The reply is held until the call has given up; then it is sent, late.
  helper_->script(hc::Verb::ReadLogTail, Fault::held());
  auto r = call(c, hc::req::ReadLogTail{"x", 1});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "rpc: timed out after 300 ms");
  EXPECT_EQ(c->open_connections(), 0u);
  helper_->release_held();
  // The next caller gets its own answer on a new connection, not the late LogTail.
  auto next = call(c, hc::req::Ping{});
  ASSERT_TRUE(next.has_value()) << next.error();
  EXPECT_TRUE(next->is<hc::resp::Pong>());
  EXPECT_EQ(helper_->connections_accepted(), 2u);
}

// Waits (at most 2 min) until `done` holds; whether it does.
template <class F>
asio::awaitable<bool> eventually(F done) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (!done() && std::chrono::steady_clock::now() < give_up) {
    t.expires_after(20ms);
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  co_return done();
}

// How many requests of `verb` the stand-in received.
std::size_t count_of(const DevHelper& h, hc::Verb verb) {
  const auto got = h.received();
  return static_cast<std::size_t>(
      std::count_if(got.begin(), got.end(), [verb](const auto& r) { return r.verb == verb; }));
}

TEST_F(LocalClient, CancelledCallDropsItsConnection) {
  ASSERT_TRUE(call(hc::req::Ping{}).has_value());  // the connection the call will use
  helper_->script(hc::Verb::ReadLogTail, Fault::delayed(std::chrono::hours(1)));
  // The caller gives up once its request is out, while the reply is awaited.
  auto abandoned = [](std::shared_ptr<hc::UnixHelperClient> cl, std::shared_ptr<DevHelper> h) -> asio::awaitable<int> {
    using namespace asio::experimental::awaitable_operators;
    auto sent = [h] { return count_of(*h, hc::Verb::ReadLogTail) == 1; };
    auto r = co_await (cl->call(hc::req::ReadLogTail{"x", 1}) || eventually(sent));
    co_return static_cast<int>(r.index());
  };
  EXPECT_EQ(hv::test::run_co(ioc_, abandoned(client_, helper_), std::chrono::minutes(3)), 1);
  EXPECT_EQ(client_->open_connections(), 0u);
  auto next = call(hc::req::Ping{});
  ASSERT_TRUE(next.has_value()) << next.error();
  EXPECT_TRUE(next->is<hc::resp::Pong>());
}

// Runs `n` calls at once and returns their results.
asio::awaitable<std::vector<hc::CallResult>> all_at_once(std::shared_ptr<hc::HelperClient> c,
                                                         std::vector<hc::Request> requests) {
  auto ex = co_await asio::this_coro::executor;
  using Op = decltype(asio::co_spawn(ex, c->call(hc::req::Ping{}), asio::deferred));
  std::vector<Op> ops;
  for (auto& r : requests) ops.push_back(asio::co_spawn(ex, c->call(std::move(r)), asio::deferred));
  auto [order, errors, results] = co_await asio::experimental::make_parallel_group(std::move(ops))
                                      .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  co_return results;
}

TEST_F(LocalClient, AtMostFourConnectionsAndALongCallDoesNotStallOthers) {
  helper_->script(hc::Verb::ReadLogTail, Fault::delayed(600ms).repeat(5));
  std::vector<hc::Request> slow(5, hc::req::ReadLogTail{"x", 1});
  const auto start = std::chrono::steady_clock::now();
  auto results = hv::test::run_co(ioc_, all_at_once(client_, slow), std::chrono::minutes(2), 4);
  const auto took = std::chrono::steady_clock::now() - start;
  for (const auto& r : results) EXPECT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(helper_->connections_accepted(), 4u);
  EXPECT_GE(took, 1100ms);  // the fifth waited for one of the four
  EXPECT_LE(client_->idle_connections(), 4u);

  // One slow call holds one connection; a ping beside it goes through before it ends.
  helper_->clear_received();
  helper_->script(hc::Verb::ReadLogTail, Fault::delayed(std::chrono::hours(1)));
  auto beside = [](std::shared_ptr<hc::UnixHelperClient> c, std::shared_ptr<DevHelper> h) -> asio::awaitable<std::string> {
    auto ended = std::make_shared<std::atomic<bool>>(false);
    asio::co_spawn(co_await asio::this_coro::executor, c->call(hc::req::ReadLogTail{"x", 1}),
                   [ended](std::exception_ptr, hc::CallResult) { *ended = true; });
    if (!co_await eventually([&] { return count_of(*h, hc::Verb::ReadLogTail) == 1; })) co_return "the slow call did not start";
    auto r = co_await c->call(hc::req::Ping{});
    if (!r) co_return "ping: " + r.error().text();
    if (*ended) co_return "the ping waited for the slow call";
    h->stop();  // ends the slow call
    if (!co_await eventually([&] { return ended->load(); })) co_return "the slow call did not end";
    co_return "";
  };
  EXPECT_EQ(hv::test::run_co(ioc_, beside(client_, helper_), std::chrono::minutes(5)), "");
}

// Four backups at once hold three connections; the fourth waits, and a short call gets the
// fourth connection without waiting for any of them.
TEST_F(LocalClient, LongCallsLeaveAConnectionForShortOnes) {
  helper_->script(hc::Verb::ResticRun, Fault::delayed(std::chrono::hours(1)).repeat(4));
  auto scenario = [](std::shared_ptr<hc::UnixHelperClient> c,
                     std::shared_ptr<DevHelper> h) -> asio::awaitable<std::string> {
    auto ex = co_await asio::this_coro::executor;
    auto ended = std::make_shared<std::atomic<int>>(0);
    const hc::Request backup = hc::req::ResticRun{
        {"/srv/backup/u1001", hc::ResticAction::Snapshots, {"/home/u1001"}, {"daily"}, std::nullopt, 7u, 4u, 12u}};
    for (int i = 0; i < 4; ++i) {
      asio::co_spawn(ex, c->call(backup), [ended](std::exception_ptr, hc::CallResult) { ++*ended; });
    }
    auto long_calls = [h] { return count_of(*h, hc::Verb::ResticRun); };
    if (!co_await eventually([&] { return long_calls() >= 3; })) co_return "three long calls did not reach the helper";
    auto pong = co_await c->call(hc::req::Ping{});
    if (!pong) co_return "ping: " + pong.error().text();
    if (*ended != 0) co_return "the ping waited for a long call";
    if (long_calls() != 3) co_return "a fourth long call got a connection";
    if (c->open_connections() != 4) co_return "not four connections";
    h->stop();  // ends the long calls
    if (!co_await eventually([&] { return *ended == 4; })) co_return "the long calls did not end";
    co_return "";
  };
  EXPECT_EQ(hv::test::run_co(ioc_, scenario(client_, helper_), std::chrono::minutes(5)), "");
}

// Three post-deploy hooks (Git subprocesses of 600 s) hold the long places. A Git command whose
// own time-out is no longer than a short call's 30 s is a short call: it takes the connection
// kept for short ones at once instead of waiting in line behind the hooks (where its deadline
// would pass first). One of 31 s waits for a long place.
TEST_F(LocalClient, GitCommandsWithinAShortCallsTimeGoBesideLongOnes) {
  struct Case {
    std::uint32_t own_timeout_secs;
    bool beside;
  };
  bool first = true;
  for (const Case c : {Case{5, true}, Case{30, true}, Case{31, false}}) {
    SCOPED_TRACE(c.own_timeout_secs);
    if (!std::exchange(first, false)) {  // a fresh helper and client for each case
      TearDown();
      SetUp();
    }
    helper_->script(hc::Verb::GitSubprocess, Fault::delayed(std::chrono::hours(1)).repeat(3));
    auto scenario = [](std::shared_ptr<hc::UnixHelperClient> cl, std::shared_ptr<DevHelper> h,
                       Case c) -> asio::awaitable<std::string> {
      auto ex = co_await asio::this_coro::executor;
      auto ended = std::make_shared<std::atomic<int>>(0);
      const auto git = [](std::uint32_t secs) -> hc::Request {
        return hc::req::GitSubprocess{1001, "/home/u1001", "/home/u1001/site", "git", {"rev-parse", "HEAD"}, secs};
      };
      for (int i = 0; i < 3; ++i) {
        asio::co_spawn(ex, cl->call(git(600)), [ended](std::exception_ptr, hc::CallResult) { ++*ended; });
      }
      const auto sent = [h] { return count_of(*h, hc::Verb::GitSubprocess); };
      if (!co_await eventually([&] { return sent() == 3; })) co_return "the three hooks did not reach the helper";
      std::string outcome;
      if (c.beside) {
        auto r = co_await cl->call(git(c.own_timeout_secs));
        if (!r) outcome = "the command beside the hooks failed: " + r.error().text();
        else if (*ended != 0) outcome = "the command waited for a hook";
      } else {
        auto done = std::make_shared<std::atomic<bool>>(false);
        asio::co_spawn(ex, cl->call(git(c.own_timeout_secs)), [done](std::exception_ptr, hc::CallResult) { *done = true; });
        if (!co_await eventually([&] { return cl->waiting_calls() == 1; })) outcome = "the long command did not wait";
        else if (sent() != 3) outcome = "the long command reached the helper beside three hooks";
        h->stop();
        if (!co_await eventually([&] { return done->load(); })) outcome = "the long command did not end";
      }
      h->stop();  // ends the hooks
      if (!co_await eventually([&] { return *ended == 3; })) outcome += "; the hooks did not end";
      co_return outcome;
    };
    EXPECT_EQ(hv::test::run_co(ioc_, scenario(client_, helper_, c), std::chrono::minutes(5)), "");
  }
}

TEST_F(LocalClient, ConcurrentCallsGetTheirOwnReplies) {
  std::vector<hc::Request> requests;
  for (std::uint32_t i = 0; i < 40; ++i) requests.push_back(hc::req::ProvisionUser{"u" + std::to_string(i), i, "/home/u" + std::to_string(i)});
  auto results = hv::test::run_co(ioc_, all_at_once(client_, requests), std::chrono::minutes(2), 4);
  ASSERT_EQ(results.size(), 40u);
  for (std::uint32_t i = 0; i < 40; ++i) {
    ASSERT_TRUE(results[i].has_value()) << results[i].error();
    EXPECT_EQ(results[i]->get_if<hc::resp::UserProvisioned>()->uid, i);
  }
  EXPECT_LE(helper_->connections_accepted(), 4u);
}

// A listener run by another user (which would answer): the client must refuse to talk to it.
// The suite runs as root, as CI does; without root no socket of another user can be made.
TEST_F(LocalClient, PeerOfAnotherUserIsRefused) {
  ASSERT_EQ(::geteuid(), 0u) << "run the suite as root: listening as another user needs it";
  const std::string name = "halvenord-peer-" + std::to_string(::getpid());
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only async-signal-safe calls from here on.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path + 1, name.data(), name.size());
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), len) != 0) ::_exit(1);
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    if (::listen(fd, 8) != 0) ::_exit(3);
    char one = 1;
    (void)!::write(ready[1], &one, 1);
    // Answer the first request with a pong, as a helper would.
    const int conn = ::accept(fd, nullptr, nullptr);
    char c = 0;
    while (conn >= 0 && ::read(conn, &c, 1) == 1 && c != '\n') {
    }
    static const char pong[] = "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"result_kind\":\"pong\"}}\n";
    if (conn >= 0) (void)!::write(conn, pong, sizeof pong - 1);
    for (;;) ::pause();
  }
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  auto c = hc::UnixHelperClient::create(std::string(1, '\0') + name);
  auto r = call(c, hc::req::Ping{});
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "connect: connect: peer uid 65534 is neither root nor this process's uid 0");
}

TEST(CallDeadline, ByVerb) {
  using std::chrono::hours, std::chrono::seconds;
  EXPECT_EQ(hc::call_deadline(hc::req::Ping{}), seconds(30));
  EXPECT_EQ(hc::call_deadline(hc::req::GitSubprocess{1, "/h", "/h", "git", {}, 120}), seconds(150));
  EXPECT_EQ(hc::call_deadline(hc::req::RunAppBuild{1, "/a", {}, 0}), seconds(30));
  EXPECT_EQ(hc::call_deadline(hc::req::RunAppBuild{1, "/a", {}, ~0ull}), seconds(365ll * 86400 + 30));
  for (hc::Request r : std::vector<hc::Request>{
           hc::req::ResticRun{}, hc::req::MariadbDumpDb{}, hc::req::MariadbImportDump{}, hc::req::WpDownload{},
           hc::req::WpExtract{}, hc::req::WpWriteConfig{}, hc::req::WpRunInstall{}, hc::req::FsExtract{},
           hc::req::FsCompress{}, hc::req::FsCopy{}, hc::req::ReadAccessLog{}, hc::req::DeleteRestoreStaging{},
           hc::req::CleanupBackupTemp{}, hc::req::FsDelete{1, "/h", "x", true}, hc::req::DeleteUser{"u", true},
           hc::req::FsReadFile{}, hc::req::FsWriteFile{}, hc::req::FsSearch{}}) {
    EXPECT_EQ(hc::call_deadline(r), hours(6)) << hc::render(r);
  }
  EXPECT_EQ(hc::call_deadline(hc::req::FsDelete{1, "/h", "x", false}), seconds(30));
  EXPECT_EQ(hc::call_deadline(hc::req::DeleteUser{"u", false}), seconds(30));
}

// Long: a call that may run past a short call's 30 s, counted by a verb's own time-out, not by
// the grace its deadline adds.
TEST(CallDeadline, LongRunningByWhatTheCallMayRun) {
  struct Case {
    hc::Request request;
    bool long_running;
  };
  const std::vector<Case> cases{
      {hc::req::Ping{}, false},
      {hc::req::GitSubprocess{1, "/h", "/h", "git", {}, 5}, false},
      {hc::req::GitSubprocess{1, "/h", "/h", "git", {}, 30}, false},
      {hc::req::GitSubprocess{1, "/h", "/h", "git", {}, 31}, true},
      {hc::req::RunAppBuild{1, "/a", {}, 0}, false},
      {hc::req::RunAppBuild{1, "/a", {}, 600}, true},
      {hc::req::FsDelete{1, "/h", "x", true}, true},
      {hc::req::ResticRun{}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(hc::long_running(c.request), c.long_running) << hc::render(c.request);
}

}  // namespace
