// The TXT verifiers: the classification of resolver errors, the stub, and the resolver against
// the throwaway PowerDNS server (present, absent and multi-string records, answers that need
// TCP, time-outs, the cache, lookups side by side).
#include "daemon/dns_verify.hpp"

#include "pdns/rest.hpp"
#include "support/run_co.hpp"
#include "support/services.hpp"
#include "support/powerdns.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>

namespace halvenord {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Kind = DnsVerifyError::Kind;

TEST(ClassifyResolverError, ByTheWordsOfTheText) {
  struct Case {
    std::string text;
    Kind kind;
  };
  // "timeout" is found in any letter case and wins over the other words, so "nxdomain after a
  // timeout" is a Timeout. NXDOMAIN counts only in capitals. Text with none of the known words,
  // the empty text included, falls to Other.
  const std::vector<Case> cases = {
      {"no record found for _halvenore-verify.example.com TXT", Kind::NotFound},
      {"no record found for x TXT: NXDOMAIN", Kind::NotFound},
      {"server said NXDOMAIN", Kind::NotFound},
      {"server said nxdomain", Kind::Other},  // the case matters here
      {"Timeout while contacting DNS servers", Kind::Timeout},
      {"request TIMEOUT", Kind::Timeout},
      {"nxdomain after a timeout", Kind::Timeout},
      {"DNS server returned general failure", Kind::Other},
      {"", Kind::Other},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto e = classify_resolver_error(c.text);
    EXPECT_EQ(e.kind, c.kind);
    // For Other the resolver's own words must survive, as the kind alone says nothing about the
    // cause.
    if (c.kind == Kind::Other) EXPECT_EQ(e.text, c.text);
  }
}

TEST(StubDnsVerifier, AnswersEveryNameWithItsToken) {
  StubDnsVerifier stub("development");
  // The empty name is included because the stub's answer must not depend on the name at all.
  for (const std::string name : {"_halvenore-verify.example.com", "nowhere.invalid", ""}) {
    auto r = hv::test::run_co(stub.lookup_txt(name));
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, std::vector<std::string>{"development"});
  }
}

// Each test gets a zone of its own on the shared server, made in SetUp and deleted in TearDown, so
// records from one test cannot answer another. The API client, the resolvers and the test
// coroutines are all driven through run.
class ResolverTest : public ::testing::Test {
 protected:
  asio::io_context ioc;
  hv::test::PowerDns server = hv::test::powerdns();
  std::string zone = hv::test::unique_zone();
  // Must stay below server: members are initialised in the order of declaration, and this one
  // reads the server's address and key.
  std::shared_ptr<pdns::PdnsClient> pdns = *pdns::PdnsClient::create(server.api_url, server.api_key);

  void SetUp() override {
    // The API takes names in absolute form, hence the added dot. If the assertion fails,
    // GoogleTest skips the test body but still calls TearDown.
    auto created = run(pdns->create_zone(zone + ".", pdns::ZoneKind::Native));
    ASSERT_TRUE(created) << created.error().to_string();
  }
  void TearDown() override { run(pdns->delete_zone(zone + ".")); }

  template <class T>
  T run(asio::awaitable<T> aw, unsigned threads = 1) {
    return hv::test::run_co(ioc, std::move(aw), 60s, threads);
  }

  // Takes a name relative to the zone, so "one" is stored as "one.<zone>.". The whole record set
  // is replaced, which lets a second call with the same name change the answer instead of adding
  // to it.
  void put(const std::string& name, pdns::RecordType type, std::vector<std::string> contents, std::uint32_t ttl = 60) {
    pdns::RRset set{name + "." + zone + ".", {}, ttl, type};
    for (auto& c : contents) set.records.push_back({std::move(c), false});
    auto r = run(pdns->replace_rrset(zone + ".", std::move(set)));
    ASSERT_TRUE(r) << r.error().to_string();
  }

  // The default time-out is far above any answer of the local server, however busy the machine.
  std::shared_ptr<ResolverDnsVerifier> resolver(std::size_t cache_size = 0,
                                                std::chrono::milliseconds timeout = std::chrono::seconds(30),
                                                std::vector<std::string> servers = {}) {
    ResolverConfig config;
    // An empty list means the test server; a test passes its own list to aim the resolver
    // elsewhere, as the time-out case does.
    config.servers = servers.empty() ? std::vector<std::string>{fmt::format("{}:{}", server.dns_addr, server.dns_port)}
                                     : std::move(servers);
    config.query_timeout = timeout;
    config.cache_size = cache_size;
    auto r = ResolverDnsVerifier::create(ioc.get_executor(), std::move(config));
    // Not ASSERT_TRUE, because a fatal assertion returns without a value and cannot be used in a
    // function that returns one.
    EXPECT_TRUE(r.has_value()) << r.error();
    return *r;
  }

  TxtResult lookup(DnsVerifier& v, const std::string& name) { return run(v.lookup_txt(name)); }
};

TEST_F(ResolverTest, EachCharacterStringIsOneEntry) {
  std::string forty;
  std::vector<std::string> first32;
  // Each string has 26 characters and a length byte, so the record holds 40 * 27 = 1080 bytes.
  // Only the first 32 are expected back, so the lookup has a ceiling on entries and cuts from the
  // end.
  for (int i = 0; i < 40; ++i) {
    const std::string s = fmt::format("string-{:02}-of-a-long-record", i);
    forty += (i ? " \"" : "\"") + s + "\"";
    if (i < 32) first32.push_back(s);
  }
  put("one", pdns::RecordType::TXT, {R"("token-1")"});
  put("two", pdns::RecordType::TXT, {R"("first" "second")"});
  put("quoted", pdns::RecordType::TXT, {R"("say \"hi\" \\ there")"});
  // More than a datagram holds: the answer comes over TCP.
  put("forty", pdns::RecordType::TXT, {forty});
  // These bytes are not valid UTF-8. Such strings are left out without failing the lookup: this
  // record gives an empty list, and the next one keeps "ok" and "also ok" in order.
  put("binary", pdns::RecordType::TXT, {R"("\255\254" "\192")"});
  put("mixed", pdns::RecordType::TXT, {R"("ok" "\255" "also ok")"});
  struct Case {
    std::string name;
    std::vector<std::string> texts;
  };
  const std::vector<Case> cases = {
      {"one", {"token-1"}},
      {"two", {"first", "second"}},
      {"quoted", {R"(say "hi" \ there)"}},
      {"forty", first32},
      {"binary", {}},
      {"mixed", {"ok", "also ok"}},
  };
  auto v = resolver();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = lookup(*v, c.name + "." + zone);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(*r, c.texts);
  }
}

TEST_F(ResolverTest, FailuresAreClassified) {
  put("host", pdns::RecordType::A, {"192.0.2.1"});
  // A UDP socket that never answers.
  asio::ip::udp::socket silent(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  // The socket is bound to port 0, so the system picks a free port, and it has to be read back
  // here.
  const std::string silent_server = fmt::format("127.0.0.1:{}", silent.local_endpoint().port());
  struct Case {
    std::string what;
    std::shared_ptr<ResolverDnsVerifier> verifier;
    std::string name;
    Kind kind;
  };
  // A missing name and a name without TXT records are the same kind. The label of 70 characters is
  // over the DNS limit of 63 and ends as Other. The silent server gets 300ms, since that row has
  // to wait its time-out in full.
  const std::vector<Case> cases = {
      {"no such name", resolver(), "absent." + zone, Kind::NotFound},
      {"name without TXT", resolver(), "host." + zone, Kind::NotFound},
      {"outside the server's zones", resolver(), "elsewhere.invalid", Kind::Other},
      {"not a DNS name", resolver(), std::string(70, 'x') + "." + zone, Kind::Other},
      {"no answer", resolver(0, 300ms, {silent_server}), "one." + zone, Kind::Timeout},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = lookup(*c.verifier, c.name);
    ASSERT_FALSE(r) << "got " << r->size() << " texts";
    EXPECT_EQ(r.error().kind, c.kind) << r.error().to_string();
  }
}

TEST_F(ResolverTest, AnswersAreKeptForTheirTtl) {
  // An hour is far longer than the test runs, so the cached answer cannot expire between the
  // lookups.
  put("cached", pdns::RecordType::TXT, {R"("before")"}, 3600);
  auto v = resolver(32);
  auto first = lookup(*v, "cached." + zone);
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_EQ(*first, std::vector<std::string>{"before"});
  // The server now says "after", and the fresh resolver at the end proves it; without that proof,
  // "before" could simply mean that the change had not taken effect.
  put("cached", pdns::RecordType::TXT, {R"("after")"}, 3600);
  // The same name in other letters is the same answer, from the cache.
  auto again = lookup(*v, "CACHED." + zone);
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(*again, std::vector<std::string>{"before"});
  // A resolver of its own asks the server.
  auto fresh = lookup(*resolver(32), "cached." + zone);
  ASSERT_TRUE(fresh) << fresh.error().to_string();
  EXPECT_EQ(*fresh, std::vector<std::string>{"after"});
}

TEST_F(ResolverTest, LookupsRunSideBySide) {
  put("a", pdns::RecordType::TXT, {R"("alpha")"});
  put("b", pdns::RecordType::TXT, {R"("beta")"});
  auto v = resolver();
  // Atomic because the lookups finish on any of four threads.
  std::atomic<int> right{0};
  using Finished = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  auto many = [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // Room for as many messages as there are lookups, so try_send cannot find the channel full and
    // lose one.
    auto finished = std::make_shared<Finished>(ex, 24);
    for (int i = 0; i < 24; ++i) {
      // i and finished are captured by value because the loop variable is gone before the lookup
      // ends. The lambda itself goes to co_spawn, which keeps it alive for the coroutine; calling
      // it here would leave the coroutine with a destroyed closure.
      auto one = [&, i, finished]() -> asio::awaitable<void> {
        const bool a = i % 2 == 0;
        auto r = co_await v->lookup_txt((a ? "a." : "b.") + zone);
        // Even lookups expect "alpha" and odd ones "beta", so an answer handed to the wrong lookup
        // lowers the count.
        if (r && *r == std::vector<std::string>{a ? "alpha" : "beta"}) ++right;
        // Sent after a failed lookup too, or the receiving loop would wait for ever.
        finished->try_send(boost::system::error_code{});
      };
      asio::co_spawn(ex, one, asio::detached);
    }
    // Waits for all 24 before returning, as the lookups use v, right and zone by reference.
    for (int i = 0; i < 24; ++i) co_await finished->async_receive(asio::as_tuple(asio::use_awaitable));
  };
  run(many(), 4);
  EXPECT_EQ(right.load(), 24);
}

}  // namespace
}  // namespace halvenord
