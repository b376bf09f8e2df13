// The PowerDNS client against a scripted HTTP server: what each operation sends, and how the
// attempt loop treats each kind of answer (the waits are recorded, not slept).
#include "pdns/rest.hpp"

#include "http/server.hpp"
#include "support/run_co.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using pdns::PdnsClient;
using pdns::PdnsError;
using pdns::PdnsResult;
using pdns::RecordType;

// What the server got.
struct Seen {
  std::string method;
  std::string target;
  // Stays empty when the header is missing, so a test can tell a request without the key from one
  // whose key is the empty string.
  std::optional<std::string> api_key;
  std::optional<std::string> content_type;
  // A body that could not be read is kept as a marker text, so it never passes for an empty one.
  std::string body;
};

// A scripted answer.
struct Scripted {
  // The defaults are also the answer to a request that finds the script empty: 200 with an empty
  // body.
  int status = 200;
  std::string body;
};

// The server and the client's operations share one io_context, so the server answers while run()
// drives an operation. A test fills the script first, runs the operation, then compares what seen
// and waits have gathered.
class Stub : public ::testing::Test {
 protected:
  asio::io_context ioc;
  // Taken by the handler around script and seen. The tests touch both without it, before an
  // operation starts or after run() has returned.
  std::mutex mutex;
  std::deque<Scripted> script;
  std::vector<Seen> seen;
  // Filled by the sleep hook that client() installs, one entry for each pause the client asks for,
  // in order.
  std::vector<std::chrono::milliseconds> waits;
  std::optional<http::Server> server;

  void SetUp() override {
    http::ServerOptions options;
    options.drain_timeout = 50ms;
    auto handler = [this](http::Request req) -> asio::awaitable<http::Response> {
      Scripted next;
      // The body is read before the lock is taken, so the mutex is not held across a suspension.
      auto body = co_await req.read_body();
      {
        std::lock_guard lock(mutex);
        // Everything is copied into strings of its own, because the request ends with this
        // coroutine and seen is read later.
        seen.push_back({std::string(req.method_name()), req.target(),
                        req.header("x-api-key") ? std::optional<std::string>(*req.header("x-api-key")) : std::nullopt,
                        req.header("content-type") ? std::optional<std::string>(*req.header("content-type"))
                                                   : std::nullopt,
                        body ? std::string(*body) : std::string("<unreadable body>")});
        // Each request uses up one answer from the front, so a retry meets the next one: with 500
        // then 204 in the script, the first request gets 500 and the second 204.
        if (!script.empty()) {
          next = script.front();
          script.pop_front();
        }
      }
      co_return http::Response::json(next.status, next.body);
    };
    // Port 0 lets the system pick a free port; base() asks the server for the one it got.
    auto bound = http::Server::bind(ioc.get_executor(), {asio::ip::make_address("127.0.0.1"), 0}, handler, options);
    ASSERT_TRUE(bound.has_value()) << bound.error().to_string();
    server.emplace(std::move(*bound));
    // The completion handler drops both the exception and the result of the server's run; a test
    // judges the server only by what it answered and recorded.
    asio::co_spawn(ioc, server->run(), [](std::exception_ptr, auto) {});
  }
  void TearDown() override { server->stop(); }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(server->port()); }

  // The sleep hook returns at once, so pauses of 1, 2 and 4 seconds cost a test no time. It keeps
  // a pointer to the fixture, so a client must not be used after the fixture is gone.
  std::shared_ptr<PdnsClient> client(std::string base_url, std::string key = "k3y") {
    PdnsClient::Options options;
    options.sleep = [this](std::chrono::milliseconds d) -> asio::awaitable<void> {
      waits.push_back(d);
      co_return;
    };
    auto c = PdnsClient::create(std::move(base_url), std::move(key), std::move(options));
    EXPECT_TRUE(c.has_value());
    return *c;
  }

  PdnsResult run(asio::awaitable<PdnsResult> op) { return hv::test::run_co(ioc, std::move(op), 60s); }
};

// Seven operations run once for each of three base URLs. The script stays empty, so every request
// is answered 200 with no body, which the client must take as success even for a create.
TEST_F(Stub, EachOperationSendsOneRequestOfItsShape) {
  struct Case {
    std::string name;
    // Takes the client as an argument because the table is built once, while each base URL gets a
    // client of its own.
    std::function<asio::awaitable<PdnsResult>(PdnsClient&)> op;
    std::string method, target, body;
  };
  const std::string zones = "/api/v1/servers/localhost/zones";
  const std::vector<Case> cases = {
      {"create native", [](PdnsClient& c) { return c.create_zone("zone.test.", pdns::ZoneKind::Native); }, "POST",
       zones, R"({"name":"zone.test.","kind":"Native","masters":[],"nameservers":[]})"},
      {"create master", [](PdnsClient& c) { return c.create_zone("zone.test.", pdns::ZoneKind::Master); }, "POST",
       zones, R"({"name":"zone.test.","kind":"Master","masters":[],"nameservers":[]})"},
      {"delete zone", [](PdnsClient& c) { return c.delete_zone("zone.test."); }, "DELETE", zones + "/zone.test.", ""},
      {"replace",
       [](PdnsClient& c) {
         // One record is enabled and one disabled, to show that the flag travels with each record
         // and not with the set.
         pdns::RRset set{"www.zone.test.", {{"192.0.2.1", false}, {"192.0.2.2", true}}, 300, RecordType::A};
         return c.replace_rrset("zone.test.", std::move(set));
       },
       "PATCH", zones + "/zone.test.",
       R"({"rrsets":[{"name":"www.zone.test.","type":"A","ttl":300,"changetype":"REPLACE","records":)"
       R"([{"content":"192.0.2.1","disabled":false},{"content":"192.0.2.2","disabled":true}]}]})"},
      // An empty list is sent as such: without "records" the server refuses a REPLACE.
      {"replace with nothing",
       [](PdnsClient& c) {
         // The zone is given here without its final dot and the expected target has none either:
         // the client sends the name as given.
         pdns::RRset set{"old.zone.test.", {}, 60, RecordType::TXT};
         return c.replace_rrset("zone.test", std::move(set));
       },
       "PATCH", zones + "/zone.test",
       R"({"rrsets":[{"name":"old.zone.test.","type":"TXT","ttl":60,"changetype":"REPLACE","records":[]}]})"},
      {"delete rrset", [](PdnsClient& c) { return c.delete_rrset("zone.test.", "mx.zone.test.", RecordType::CAA); },
       "PATCH", zones + "/zone.test.",
       R"({"rrsets":[{"name":"mx.zone.test.","type":"CAA","ttl":3600,"changetype":"DELETE"}]})"},
      // The zone is one path segment, whatever it holds.
      {"zone escaped", [](PdnsClient& c) { return c.delete_zone("a/../b c"); }, "DELETE", zones + "/a%2F..%2Fb%20c",
       ""},
  };
  // One or several trailing slashes of the base URL make no difference.
  for (const std::string suffix : {"", "/", "///"}) {
    auto pdns = client(base() + suffix);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + " with base suffix '" + suffix + "'");
      // Cleared for each case, so that the count of one request below belongs to this case alone.
      seen.clear();
      waits.clear();
      ASSERT_TRUE(run(c.op(*pdns)));
      ASSERT_EQ(seen.size(), 1u);
      EXPECT_EQ(seen[0].method, c.method);
      // Compared undecoded: in "a/../b c" both slashes become %2F and the space %20 while the dots
      // stay, so the name cannot climb to another path.
      EXPECT_EQ(seen[0].target, c.target);
      EXPECT_EQ(seen[0].api_key, "k3y");
      // Compared as text, so the order of the JSON fields and the lack of spaces count too.
      EXPECT_EQ(seen[0].body, c.body);
      // An operation without a body must not announce a content type.
      EXPECT_EQ(seen[0].content_type, c.body.empty() ? std::nullopt : std::optional<std::string>("application/json"));
      EXPECT_TRUE(waits.empty());
    }
  }
}

// A wait follows each failed attempt, the last included: 503, 502, 503 give three requests and
// waits of 1, 2 and 4 seconds, and the error kept is the third one's. A 4xx answer ends the
// operation after one request, with no wait.
TEST_F(Stub, RetriesTransportFailuresAndServerErrorsOnly) {
  struct Case {
    std::string name;
    std::vector<Scripted> answers;
    std::optional<PdnsError> error;  // none: success
    std::size_t requests;
    std::vector<std::chrono::milliseconds> waits;
  };
  const std::vector<Case> cases = {
      {"created, body not needed", {{201, R"({"id":"zone.test."})"}}, std::nullopt, 1, {}},
      {"refused at once", {{422, R"({"error":"bad"})"}}, PdnsError::api(422, R"({"error":"bad"})"), 1, {}},
      {"unauthorised at once", {{401, "Unauthorized"}}, PdnsError::api(401, "Unauthorized"), 1, {}},
      {"server error then success", {{500, "oops"}, {204, ""}}, std::nullopt, 2, {1000ms}},
      {"server error every time",
       {{503, "one"}, {502, "two"}, {503, "three"}},
       PdnsError::api(503, "three"),
       3,
       {1000ms, 2000ms, 4000ms}},
  };
  // One client serves all cases, which also shows that the attempts and the waits start afresh
  // with each operation.
  auto pdns = client(base());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    seen.clear();
    waits.clear();
    // Replaces whatever an earlier case left unused, so a case that stopped early cannot feed its
    // answers to the next.
    script.assign(c.answers.begin(), c.answers.end());
    const auto result = run(pdns->delete_zone("zone.test."));
    if (c.error) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), *c.error);
    } else {
      EXPECT_TRUE(result) << result.error().to_string();
    }
    EXPECT_EQ(seen.size(), c.requests);
    EXPECT_EQ(waits, c.waits);
  }
}

// A zone read: one GET of the zone (or of one of its RRsets), its RRsets by lower-case name and
// type; the read of one attempt tries once and does not wait, the other as every operation does;
// an answer that is not a zone is a decoding error.
TEST_F(Stub, AZonesRRsetsAreReadByOneGetWithTheAttemptsAsked) {
  // One name is in mixed case and must come back in lower case. Two RRsets have no records and are
  // listed all the same, since only names and types are read.
  const std::string zone_doc =
      R"({"name":"zone.test.","rrsets":[{"name":"zone.test.","type":"SOA","ttl":3600,"records":[]},)"
      R"({"name":"WWW.Zone.Test.","type":"A","ttl":60,"records":[{"content":"192.0.2.1","disabled":false}]},)"
      R"({"name":"zone.test.","type":"NS","ttl":3600,"records":[]}],"serial":1})";
  struct Case {
    std::string name;
    pdns::Attempts attempts;
    std::optional<pdns::HeldRRset> only;
    std::vector<Scripted> answers;
    // In the decoding case, column 16 is the closing quote of "none" in {"rrsets":"none"}.
    std::string outcome;  // the RRsets read, "name type" a line, or the error's text
    std::size_t requests;
    std::vector<std::chrono::milliseconds> waits;
  };
  // In the order of the document: the client's list is compared unsorted.
  const std::string all = "zone.test. SOA\nwww.zone.test. A\nzone.test. NS\n";
  const pdns::HeldRRset www{"www.zone.test.", "A"};
  const std::vector<Case> cases = {
      {"read", pdns::Attempts::one, std::nullopt, {{200, zone_doc}}, all, 1, {}},
      // One RRset asked for: the server is asked for it alone, and only it is given back.
      {"one RRset", pdns::Attempts::one, www, {{200, zone_doc}}, "www.zone.test. A\n", 1, {}},
      {"one attempt", pdns::Attempts::one, std::nullopt, {{503, "busy"}, {200, zone_doc}}, "api error 503: busy", 1, {}},
      {"retried", pdns::Attempts::retried, std::nullopt, {{503, "busy"}, {200, zone_doc}}, all, 2, {1000ms}},
      {"no such zone", pdns::Attempts::retried, std::nullopt, {{404, R"({"error":"Could not find domain"})"}},
       R"(api error 404: {"error":"Could not find domain"})", 1, {}},
      {"not a zone", pdns::Attempts::one, std::nullopt, {{200, R"({"rrsets":"none"})"}},
       "decode: zone zone.test.: invalid type: string \"none\", expected a sequence at line 1 column 16", 1, {}},
  };
  auto pdns = client(base());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    seen.clear();
    waits.clear();
    script.assign(c.answers.begin(), c.answers.end());
    // Calls run_co directly, because the fixture's run() takes only operations that give a
    // PdnsResult.
    const auto held = hv::test::run_co(ioc, pdns->held_rrsets("zone.test.", c.only, c.attempts), 60s);
    std::string outcome;
    if (!held) {
      outcome = held.error().to_string();
    } else {
      for (const auto& h : *held) outcome += h.name + " " + h.rtype + "\n";
    }
    EXPECT_EQ(outcome, c.outcome);
    // Must stop the test on a mismatch, since seen[0] is read next.
    ASSERT_EQ(seen.size(), c.requests);
    EXPECT_EQ(seen[0].method, "GET");
    // The stub ignores the query and answers with all three RRsets, so a single line in the
    // outcome proves that the client filters the answer itself.
    EXPECT_EQ(seen[0].target, c.only ? "/api/v1/servers/localhost/zones/zone.test.?rrset_name=www.zone.test.&rrset_type=A"
                                     : "/api/v1/servers/localhost/zones/zone.test.");
    EXPECT_EQ(waits, c.waits);
  }
}

TEST_F(Stub, AConnectionDroppedWithoutAnswerIsRetried) {
  // A server that closes the first connection after reading the request, and answers the
  // second one 404.
  asio::ip::tcp::acceptor acceptor(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  const std::string url = "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
  int connections = 0;
  auto serve = [&]() -> asio::awaitable<void> {
    for (;;) {
      // With as_tuple a failed accept is a value and not an exception, so closing the acceptor
      // ends the loop quietly.
      auto [ec, sock] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      ++connections;
      asio::streambuf head;
      // The blank line ends the whole request here, as a DELETE of a zone carries no body.
      auto [rec, n] = co_await asio::async_read_until(sock, head, "\r\n\r\n", asio::as_tuple(asio::use_awaitable));
      if (rec || connections == 1) continue;  // the socket closes here
      // The content length is that of "Not Found", 9 bytes.
      const std::string answer = "HTTP/1.1 404 Not Found\r\ncontent-length: 9\r\nconnection: close\r\n\r\nNot Found";
      co_await asio::async_write(sock, asio::buffer(answer), asio::as_tuple(asio::use_awaitable));
    }
  };
  // The coroutine reaches its captures through the closure, so serve has to be a named local that
  // outlives the run; a temporary would leave them dangling.
  asio::co_spawn(ioc, serve(), asio::detached);
  auto result = run(client(url)->delete_zone("zone.test."));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), PdnsError::api(404, "Not Found"));
  // The dropped connection and the one answered 404: the 404 itself is final.
  EXPECT_EQ(connections, 2);
  EXPECT_EQ(waits, std::vector<std::chrono::milliseconds>{1000ms});
  acceptor.close();
}

TEST_F(Stub, TransportFailuresEndWithTheLastOnesText) {
  // A port nothing listens on.
  asio::ip::tcp::acceptor closed(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  // The port is read before the close, because a closed acceptor has no local endpoint to ask.
  const std::string url = "http://127.0.0.1:" + std::to_string(closed.local_endpoint().port());
  closed.close();
  auto pdns = client(url);
  auto result = run(pdns->delete_zone("zone.test."));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, PdnsError::Kind::Transport);
  // Only the start is compared: the port changes with each run and the system words the reason.
  EXPECT_TRUE(result.error().to_string().starts_with("transport: connect to 127.0.0.1:")) << result.error().to_string();
  EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{1000ms, 2000ms, 4000ms}));
}

TEST_F(Stub, TheKeyIsSentAsItIsAndAnUnsendableKeyNeverLeaves) {
  // An empty key is an empty header; the server's refusal comes back without a retry.
  script.push_back({401, "Unauthorized"});
  // The temporary client lives to the end of the full expression, and so for the whole run.
  auto empty = run(client(base(), "")->delete_zone("zone.test."));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), PdnsError::api(401, "Unauthorized"));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].api_key, "");

  // A key with a line break would split the header: every attempt fails before sending.
  seen.clear();
  waits.clear();
  // Creating the client succeeds with such a key; it is refused only when a request is built. That
  // counts as a transport failure, hence the same three waits as for a refused connection.
  auto broken = run(client(base(), "k3y\r\nX-Admin: 1")->delete_zone("zone.test."));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().to_string(), "transport: build request: invalid value for header X-API-Key");
  EXPECT_TRUE(seen.empty());
  EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{1000ms, 2000ms, 4000ms}));
}

TEST(PdnsErrorText, EachKindHasItsDisplay) {
  EXPECT_EQ(PdnsError::transport("connect: refused").to_string(), "transport: connect: refused");
  EXPECT_EQ(PdnsError::api(422, R"({"error":"x"})").to_string(), R"(api error 422: {"error":"x"})");
  // The status is shown for API errors only, so the 0 here leaves no trace in the text.
  EXPECT_EQ((PdnsError{PdnsError::Kind::Decode, 0, "bad"}).to_string(), "decode: bad");
}

}  // namespace
