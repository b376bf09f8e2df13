// The front's pure pieces: request-id parsing, the gate's exempt paths and
// the client address behind trusted proxies.
#include "daemon/client_addr.hpp"
#include "daemon/ids.hpp"
#include "daemon/middleware/request_id.hpp"
#include "daemon/middleware/suspension.hpp"
#include "daemon/middleware/rate_limit.hpp"
#include "support/run_co.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using namespace halvenord;

// Checks request-id parsing, the suspension gate's path list, client address resolution and the
// rate-limit layer with no server or database. Most tests walk a table of inputs with expected
// results and put the failing input or case name in the message. Requests are built in memory with
// the peer set by hand, because the peer decides whether forwarding headers count at all. The last
// test joins the pieces: the layer resolves the address, uses it as the limiter's key, and then
// either calls the wrapped handler or answers by itself.
TEST(RequestId, AcceptedFormsNameTheSameUuid) {
  const std::string lower = "0f8fad5b-d9cb-469f-a165-70867728950e";
  // Hyphenated, plain 32 digits, braced and URN forms, with hex digits in either case. They all
  // print back as the lower-case hyphenated form.
  const std::vector<std::string> forms{
      lower,
      "0F8FAD5B-D9CB-469F-A165-70867728950E",
      "0f8fad5bd9cb469fa16570867728950e",
      "{0f8fad5b-d9cb-469f-a165-70867728950e}",
      "urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e",
      "0F8fad5bD9CB469fa16570867728950E",
  };
  for (const auto& f : forms) {
    auto u = middleware::parse_request_id(f);
    ASSERT_TRUE(u) << f;
    EXPECT_EQ(ids::to_string(*u), lower) << f;
  }
}

TEST(RequestId, OtherTextIsNoId) {
  // The urn prefix must be lower case and, like the braces, goes only with the hyphenated form;
  // blanks are not trimmed. The last entry ends in one character of two UTF-8 bytes, so it has the
  // right 36 bytes and must fail on its content, not its length.
  const std::vector<std::string> refused{
      "",
      "not-a-uuid",
      "0f8fad5b-d9cb-469f-a165-70867728950",      // short
      "0f8fad5b-d9cb-469f-a165-70867728950e0",    // long
      "0f8fad5bd9cb-469f-a165-70867728950e-",     // hyphens misplaced
      "{0f8fad5bd9cb469fa16570867728950e}",       // braces only around the hyphenated form
      "URN:UUID:0f8fad5b-d9cb-469f-a165-70867728950e",
      "urn:uuid:0f8fad5bd9cb469fa16570867728950e",
      " 0f8fad5b-d9cb-469f-a165-70867728950e",
      "0f8fad5b-d9cb-469f-a165-70867728950g",
      std::string("0f8fad5b-d9cb-469f-a165-7086772895\xc3\xa9"),
  };
  for (const auto& f : refused) EXPECT_FALSE(middleware::parse_request_id(f)) << f;
}

TEST(SuspensionGate, ExemptPaths) {
  // Some entries match exactly and some by prefix: password/x is refused, while anything starting
  // with sessions or api-tokens passes, even sessionsX. A trailing slash or a change of case is
  // enough to lose the exemption.
  const std::vector<std::pair<std::string, bool>> cases{
      {"/api/user/v1/me", true},
      {"/api/user/v1/me/password", true},
      {"/api/user/v1/me/activity", true},
      {"/api/user/v1/me/2fa/disable", true},
      {"/api/user/v1/me/2fa/totp/enroll", true},
      {"/api/user/v1/me/recovery-codes/regenerate", true},
      {"/api/user/v1/me/sessions", true},
      {"/api/user/v1/me/sessions/abc", true},
      {"/api/user/v1/me/sessionsX", true},  // prefix without separator
      {"/api/user/v1/me/api-tokens", true},
      {"/api/user/v1/me/api-tokens/x", true},
      {"/api/user/v1/me/passkeys/register/start", true},
      // A suspended user can still leave and read the public basics.
      {"/api/public/v1/auth/logout", true},
      {"/api/public/v1/status", true},
      {"/api/public/v1/csrf", true},
      // Not exempt.
      {"/api/user/v1/me/password/x", false},
      {"/api/user/v1/me/", false},
      {"/api/user/v1/me/recovery-codes", false},
      {"/api/user/v1/me/2fa", false},
      {"/api/user/v1/me/activity/", false},
      {"/api/user/v1/ME", false},
      {"/api/user/v1/sites", false},
      {"/api/public/v1/auth/login", false},
      {"/api/public/v1/ws/token", false},
      {"/api/public/v1/status/", false},
      {"/api/admin/v1/me/sessions", false},
  };
  for (const auto& [path, exempt] : cases) EXPECT_EQ(middleware::suspension::is_exempt(path), exempt) << path;
}

// ---- client address ----

struct AddrCase {
  std::string name;
  std::string peer;
  // A list of pairs and not a map, because a header may occur twice and the order matters.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string expected;
};

http::Request request_from(const std::string& peer, const std::vector<std::pair<std::string, std::string>>& headers) {
  http::Request req(http::Method::get, "/");
  // The port is arbitrary; resolve returns an address only, so it shows up in no result.
  req.set_peer(http::Peer{boost::asio::ip::make_address(peer), 40000});
  // add keeps repeated names as separate entries, which the case with several x-forwarded-for
  // headers depends on.
  for (const auto& [k, v] : headers) req.headers().add(k, v);
  return req;
}

TEST(ClientAddr, ForwardingHeadersOnlyFromTrustedPeers) {
  const std::vector<config::IpNetwork> trusted{*config::IpNetwork::parse("127.0.0.0/8"),
                                               *config::IpNetwork::parse("::1/128"),
                                               *config::IpNetwork::parse("10.0.0.0/8")};
  const std::vector<AddrCase> cases{
      {"no headers", "127.0.0.1", {}, "127.0.0.1"},
      {"untrusted peer: headers ignored", "198.51.100.7", {{"x-forwarded-for", "203.0.113.1"}, {"x-real-ip", "203.0.113.2"}},
       "198.51.100.7"},
      {"untrusted peer: forwarded ignored", "198.51.100.7", {{"forwarded", "for=203.0.113.3"}}, "198.51.100.7"},
      {"x-forwarded-for", "127.0.0.1", {{"x-forwarded-for", "203.0.113.1"}}, "203.0.113.1"},
      {"blanks around the entry", "127.0.0.1", {{"x-forwarded-for", "  203.0.113.1 "}}, "203.0.113.1"},
      {"rightmost untrusted wins over a client-sent entry", "127.0.0.1",
       {{"x-forwarded-for", "192.0.2.66, 203.0.113.1"}}, "203.0.113.1"},
      {"trusted hops are skipped", "127.0.0.1", {{"x-forwarded-for", "192.0.2.66, 203.0.113.1, 10.1.1.1, 127.0.0.1"}},
       "203.0.113.1"},
      {"every hop trusted: the leftmost", "127.0.0.1", {{"x-forwarded-for", "10.0.0.9, 10.0.0.8"}}, "10.0.0.9"},
      {"several headers read in order", "127.0.0.1",
       {{"x-forwarded-for", "192.0.2.66"}, {"x-forwarded-for", "203.0.113.5"}}, "203.0.113.5"},
      {"garbage on the right: next source", "127.0.0.1",
       {{"x-forwarded-for", "203.0.113.1, nonsense"}, {"x-real-ip", "203.0.113.9"}}, "203.0.113.9"},
      {"garbage left of a trusted hop: that hop", "127.0.0.1", {{"x-forwarded-for", "nonsense, 10.0.0.4"}},
       "10.0.0.4"},
      {"address with port is no address", "127.0.0.1", {{"x-forwarded-for", "203.0.113.1:443"}}, "127.0.0.1"},
      {"ipv6 entry", "127.0.0.1", {{"x-forwarded-for", "2001:db8::7"}}, "2001:db8::7"},
      {"mapped ipv4 entry", "127.0.0.1", {{"x-forwarded-for", "::ffff:203.0.113.1"}}, "203.0.113.1"},
      {"x-real-ip", "::1", {{"x-real-ip", "203.0.113.2"}}, "203.0.113.2"},
      {"bad x-real-ip: forwarded", "127.0.0.1", {{"x-real-ip", "x"}, {"forwarded", "for=203.0.113.3"}}, "203.0.113.3"},
      {"forwarded with port and quotes", "127.0.0.1", {{"forwarded", "for=\"203.0.113.3:8080\";proto=https"}},
       "203.0.113.3"},
      {"forwarded ipv6 in brackets", "127.0.0.1", {{"forwarded", "For=\"[2001:db8:cafe::17]:4711\""}},
       "2001:db8:cafe::17"},
      {"forwarded rightmost untrusted", "127.0.0.1", {{"forwarded", "for=192.0.2.66, for=203.0.113.3;by=10.0.0.1"}},
       "203.0.113.3"},
      {"forwarded unknown node", "127.0.0.1", {{"forwarded", "for=unknown"}}, "127.0.0.1"},
      {"forwarded obfuscated node", "127.0.0.1", {{"forwarded", "for=_hidden"}}, "127.0.0.1"},
      {"mapped peer counts as ipv4", "::ffff:127.0.0.1", {{"x-forwarded-for", "203.0.113.1"}}, "203.0.113.1"},
      {"mapped untrusted peer", "::ffff:198.51.100.7", {}, "198.51.100.7"},
  };
  for (const auto& c : cases) {
    auto got = client_addr::resolve(request_from(c.peer, c.headers), trusted);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(got->to_string(), c.expected) << c.name;
  }
}

// With an empty list even a loopback peer is not trusted, so its header is ignored.
TEST(ClientAddr, NoTrustedProxiesMeansThePeer) {
  auto got = client_addr::resolve(request_from("127.0.0.1", {{"x-forwarded-for", "203.0.113.1"}}), {});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->to_string(), "127.0.0.1");
}

// No peer was set, so nothing can vouch for the header, and it does not serve as a substitute.
TEST(ClientAddr, RequestWithoutPeerHasNoAddress) {
  http::Request req(http::Method::get, "/");
  req.headers().add("x-forwarded-for", "203.0.113.1");
  EXPECT_FALSE(client_addr::resolve(req, config::default_trusted_proxies()));
}

// An IPv4 address gives 4 bytes, and its IPv6-mapped form gives the same 4, so a client counts
// under one key whichever way it arrives. Other IPv6 addresses keep all 16.
TEST(ClientAddr, KeyBytes) {
  EXPECT_EQ(client_addr::key_bytes(boost::asio::ip::make_address("1.2.3.4")), std::string("\x01\x02\x03\x04", 4));
  EXPECT_EQ(client_addr::key_bytes(boost::asio::ip::make_address("::ffff:1.2.3.4")),
            std::string("\x01\x02\x03\x04", 4));
  EXPECT_EQ(client_addr::key_bytes(boost::asio::ip::make_address("2001:db8::1")).size(), 16u);
}

// ---- the rate-limit layer on its own ----

http::Response limited_call(const http::Handler& h, http::Request req) {
  // Runs the request to its end before returning, so calls follow one another and the remaining
  // counts can be predicted.
  return hv::test::run_co(h(std::move(req)));
}

TEST(RateLimitLayer, RefusalsCarryOnlyTheWaitAndTheRequestWithoutPeerHasNoKey) {
  auto limiter = std::make_shared<hv::RateLimiter>(middleware::unauthenticated_quota);
  auto trusted = std::make_shared<const std::vector<config::IpNetwork>>(config::default_trusted_proxies());
  // Counted by the inner handler, so the test can tell a request that was passed on from one the
  // layer answered itself.
  int inner_calls = 0;
  http::Handler inner = [&inner_calls](http::Request req) -> boost::asio::awaitable<http::Response> {
    ++inner_calls;
    // The layer leaves the resolved address in the request's extensions; the body "none" would
    // show that it did not.
    const auto* c = req.extensions().get<ClientAddr>();
    co_return http::Response::text(200, c ? c->ip.to_string() : "none");
  };
  // One wrapped handler serves all the calls below, so they share the limiter and its counts.
  const http::Handler h = middleware::rate_limit_layer(limiter, trusted)(inner);

  // A request made in code has no peer, so no address: 500, and nothing inside runs.
  http::Request no_peer(http::Method::get, "/");
  no_peer.headers().add("x-forwarded-for", "203.0.113.1");
  http::Response r = limited_call(h, std::move(no_peer));
  EXPECT_EQ(r.status(), 500);
  EXPECT_EQ(r.body(), "Unable To Extract Key!");
  EXPECT_EQ(inner_calls, 0);

  // Three pass (the client address reaches the handler), the fourth waits.
  for (int i = 0; i < 3; ++i) {
    r = limited_call(h, request_from("198.51.100.9", {}));
    EXPECT_EQ(r.status(), 200);
    EXPECT_EQ(r.body(), "198.51.100.9");
    EXPECT_EQ(r.header("x-ratelimit-limit"), "3");
    EXPECT_EQ(r.header("x-ratelimit-remaining"), std::to_string(2 - i));
  }
  r = limited_call(h, request_from("198.51.100.9", {}));
  EXPECT_EQ(r.status(), 429);
  EXPECT_EQ(inner_calls, 3);
  std::vector<std::string> names;
  for (const auto& [name, value] : r.headers()) names.emplace_back(name);
  // The full list of names is compared in order, so a refusal carries no other header, not even
  // the limit and remaining counts of a passed request.
  EXPECT_EQ(names, (std::vector<std::string>{"x-ratelimit-after", "retry-after"}));
  // The header and the body must state the same wait, here 5 seconds.
  EXPECT_EQ(r.header("retry-after"), "5");
  EXPECT_EQ(r.body(), "Too Many Requests! Wait for 5s");
}

}  // namespace
