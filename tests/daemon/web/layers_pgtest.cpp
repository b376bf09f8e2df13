// The middleware stack over real sockets: request ids and completed problem documents,
// security headers, the rate limiter and its keys, the body limit and the CSRF check.
#include "daemon/middleware/stack.hpp"
#include "web_support.hpp"

#include "common/json.hpp"
#include "daemon/ids.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/object.hpp>

#include <gtest/gtest.h>

#include <future>
#include <set>
#include <string>
#include <vector>

namespace hv::test::web {
namespace {

using http::Method;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Written in the lower-case hyphenated form in which the daemon sends ids back, so it serves both
// as the expected echo and as an id inside paths.
const std::string some_id = "0f8fad5b-d9cb-469f-a165-70867728950e";

// A body that is no JSON object records a failure and yields an empty object. The callers' at()
// then throws on the first member they ask for, which ends the test instead of comparing against
// nothing.
boost::json::object problem_of(const Reply& r) {
  auto doc = hv::json::parse(r.body);
  EXPECT_TRUE(doc && doc->is_object()) << r.body;
  return doc && doc->is_object() ? doc->as_object() : boost::json::object{};
}

void expect_security_headers(const Reply& r) {
  EXPECT_EQ(r.header("x-frame-options"), "DENY");
  EXPECT_EQ(r.header("x-content-type-options"), "nosniff");
  EXPECT_EQ(r.header("referrer-policy"), "strict-origin-when-cross-origin");
  // The expected value is the empty string, so the header's presence is asserted on its own.
  EXPECT_TRUE(r.has("permissions-policy"));
  EXPECT_EQ(r.header("permissions-policy"), "");
  EXPECT_EQ(r.header("content-security-policy"), "default-src 'none'; frame-ancestors 'none'");
}

class Layers : public WebFixture {
 protected:
  StandInAuth auth;
  void SetUp() override {
    WebFixture::SetUp();
    serve();
  }
};

// ---- request id ----

TEST_F(Layers, RequestIdIsTakenFromTheHeaderOrDrawn) {
  struct Case {
    std::string sent;
    std::string echoed;  // empty: a fresh one
  };
  // Upper case, braces, the URN prefix and missing hyphens are all accepted, and each comes back
  // in the one canonical spelling. Text that is no UUID is replaced by a fresh id, not refused.
  const std::vector<Case> cases{
      {"0F8FAD5B-D9CB-469F-A165-70867728950E", some_id},
      {"{0f8fad5b-d9cb-469f-a165-70867728950e}", some_id},
      {"urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e", some_id},
      {"0f8fad5bd9cb469fa16570867728950e", some_id},
      {"not a uuid", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    Headers h;
    // The row with an empty `sent` leaves the header out altogether.
    if (!c.sent.empty()) h.emplace_back("x-request-id", c.sent);
    Reply r = call(user_port(), Call{Method::get, "/api/public/v1/status", h, {}});
    if (!c.echoed.empty()) {
      EXPECT_EQ(r.header("x-request-id"), c.echoed) << c.sent;
    } else {
      const auto id = halvenord::ids::parse_uuid(r.header("x-request-id"));
      ASSERT_TRUE(id) << r.header("x-request-id");
      // Parsing accepts several spellings, so the id is printed again and compared: only the
      // canonical spelling survives the round trip unchanged.
      EXPECT_EQ(halvenord::ids::to_string(*id), r.header("x-request-id"));  // lower-case hyphenated
      EXPECT_EQ(id->version(), boost::uuids::uuid::version_random_number_based);
    }
  }
  // Two requests without an id get two ids.
  Reply a = call(user_port(), Call{Method::get, "/api/public/v1/status", {}, {}});
  Reply b = call(user_port(), Call{Method::get, "/api/public/v1/status", {}, {}});
  EXPECT_NE(a.header("x-request-id"), b.header("x-request-id"));
}

TEST_F(Layers, ProblemDocumentsCarryThePathAndTheRequestId) {
  // A handler's refusal and the router's 405: instance is the path without the query,
  // correlation_id the id sent back in "x-request-id". (The router's 404 has no body.)
  struct Case {
    std::uint16_t port;
    Method method;
    std::string target;
    std::string instance;
    int status;
    std::string slug;
  };
  // Both listeners are covered, with refusals from handlers and from the router. The queries
  // include one with a ticket value, which must not turn up in `instance`.
  const std::vector<Case> cases{
      {user_port(), Method::get, "/api/user/v1/sites?page=2&ticket=abc", "/api/user/v1/sites", 401, "unauthenticated"},
      {admin_port(), Method::put, "/api/public/v1/status?x", "/api/public/v1/status", 405, "method-not-allowed"},
      {admin_port(), Method::delete_, "/api/admin/v1/users/x?z=1", "/api/admin/v1/users/x", 401, "unauthenticated"},
  };
  for (const auto& c : cases) {
    Reply r = call(c.port, Call{c.method, c.target, {{"x-request-id", some_id}}, {}});
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.header("content-type"), "application/problem+json");
    const auto doc = problem_of(r);
    // Members in byte order of their names, compact.
    EXPECT_TRUE(r.body.starts_with("{\"correlation_id\":\"" + some_id + "\",\"detail\":")) << r.body;
    EXPECT_EQ(doc.at("instance").as_string(), c.instance);
    EXPECT_EQ(doc.at("status").to_number<int>(), c.status);
    EXPECT_EQ(doc.at("type").as_string(), "https://halvenore.dev/errors/" + c.slug);
    // The length has to be that of the completed document, with path and request id in it; a
    // length taken before they were added would cut the body short.
    EXPECT_EQ(r.header("content-length"), std::to_string(r.body.size()));
  }
  // Pins the whole body byte for byte, including the order of the members after "detail" and the
  // title, which the table above leaves unchecked.
  Reply r = call(user_port(), Call{Method::get, "/api/user/v1/sites", {{"x-request-id", some_id}}, {}});
  EXPECT_EQ(r.body,
            "{\"correlation_id\":\"" + some_id +
                "\",\"detail\":\"unauthenticated\",\"instance\":\"/api/user/v1/sites\",\"status\":401,"
                "\"title\":\"Unauthenticated\",\"type\":\"https://halvenore.dev/errors/unauthenticated\"}");
}

// ---- security headers ----

TEST_F(Layers, EveryAnswerCarriesTheSecurityHeaders) {
  // The paths are picked for their different ways to an answer: a plain 200, a refusal for want of
  // a session, the router's 404 without a body, and a 204.
  for (const auto& c : std::vector<std::pair<std::uint16_t, std::string>>{
           {user_port(), "/api/public/v1/status"},
           {user_port(), "/api/user/v1/me"},
           {admin_port(), "/nowhere"},
           {admin_port(), "/api/admin/v1/accounts"},
           {user_port(), "/api/public/v1/csrf"}}) {
    Reply r = call(c.first, Call{Method::get, c.second, {}, {}});
    SCOPED_TRACE(c.second);
    expect_security_headers(r);
  }
}

// ---- rate limits ----

TEST_F(Layers, TheEleventhApiRequestWithinASecondIsRefused) {
  // One fixed address for all the requests, so that they draw on the same budget.
  const Headers h{{"x-forwarded-for", "203.0.113.10"}};
  std::vector<std::string> remaining;
  // The clock does not move during the loop, so no cell comes back and the remaining count falls
  // from 9 to 0.
  for (int i = 0; i < 10; ++i) {
    Reply r = call(user_port(), Call{Method::get, "/api/public/v1/status", h, {}});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("x-ratelimit-limit"), "10");
    remaining.push_back(r.header("x-ratelimit-remaining"));
  }
  EXPECT_EQ(remaining.front(), "9");
  EXPECT_EQ(remaining.back(), "0");
  // The wait is cut to whole seconds: 999 ms is reported as "0". Without this step a full second
  // would be left and the headers would read "1".
  clock->advance(std::chrono::milliseconds(1));  // the next cell comes free in 999 ms
  Reply r = call(user_port(), Call{Method::get, "/api/public/v1/status", h, {}});
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.header("x-ratelimit-after"), "0");
  EXPECT_EQ(r.header("retry-after"), "0");
  EXPECT_EQ(r.body, "Too Many Requests! Wait for 0s");
  // The refusal is plain text from the limiter and not a problem document; it also lacks the quota
  // headers that the admitted requests carry.
  EXPECT_FALSE(r.has("content-type"));
  EXPECT_FALSE(r.has("x-ratelimit-limit"));
  // The refusal is still stamped by the outer layers.
  EXPECT_TRUE(halvenord::ids::parse_uuid(r.header("x-request-id")));
  expect_security_headers(r);
  // Every method counts, and every route of the part shares the limiter.
  r = call(user_port(), Call{Method::post, "/api/user/v1/sites", h, {}});
  EXPECT_EQ(r.status, 429);
}

TEST_F(Layers, TheFourthSetupRequestWithinASecondWaitsFiveSeconds) {
  // The burst here is 3 and a cell takes 6 s to come back. After the 1 ms step 5.999 s are left,
  // which is cut to 5.
  const Headers h{{"x-forwarded-for", "203.0.113.11"}};
  for (int i = 0; i < 3; ++i) {
    Reply r = call(admin_port(), Call{Method::get, "/setup/tok", h, {}});
    EXPECT_NE(r.status, 429);
    EXPECT_EQ(r.header("x-ratelimit-limit"), "3");
  }
  clock->advance(std::chrono::milliseconds(1));  // the next cell comes free in 5.999 s
  Reply r = call(admin_port(), Call{Method::post, "/setup/tok", h, {}});
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.header("retry-after"), "5");
  EXPECT_EQ(r.header("x-ratelimit-after"), "5");
  EXPECT_EQ(r.body, "Too Many Requests! Wait for 5s");
  // The admin API part of the same listener counts on its own.
  r = call(admin_port(), Call{Method::get, "/api/public/v1/status", h, {}});
  EXPECT_EQ(r.status, 200);
}

TEST_F(Layers, PartsAndListenersCountSeparately) {
  // The deploy webhook part: burst 3, separate from the user API part of the same listener,
  // which is separate from the admin listener.
  const Headers h{{"x-forwarded-for", "203.0.113.12"}};
  // One address uses up three budgets in turn: 3 requests on the webhook, 10 on the user API, 10
  // on the admin API. Each part must still offer its full burst after the one before is spent, so
  // a counter shared between any two would fail the first loop that follows. The clock stands
  // still, so no cell returns in between.
  const std::string deploy = "/sites/" + some_id + "/deploy/tok";
  for (int i = 0; i < 3; ++i) EXPECT_NE(call(user_port(), Call{Method::post, deploy, h, {}}).status, 429);
  EXPECT_EQ(call(user_port(), Call{Method::post, deploy, h, {}}).status, 429);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(call(user_port(), Call{Method::get, "/api/public/v1/status", h, {}}).status, 200);
  EXPECT_EQ(call(user_port(), Call{Method::get, "/api/public/v1/status", h, {}}).status, 429);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(call(admin_port(), Call{Method::get, "/api/public/v1/status", h, {}}).status, 200);
  EXPECT_EQ(call(admin_port(), Call{Method::get, "/api/public/v1/status", h, {}}).status, 429);
}

TEST_F(Layers, ForwardedAddressesFromATrustedProxyAreCountedApart) {
  // Loopback is trusted by default: each first-hop address has a budget of its own.
  for (int i = 0; i < 11; ++i) {
    Reply r = call(user_port(), Call{Method::get, "/api/public/v1/status", {{"x-forwarded-for", "203.0.113.20"}}, {}});
    EXPECT_EQ(r.status, i < 10 ? 200 : 429);
  }
  Reply r = call(user_port(), Call{Method::get, "/api/public/v1/status", {{"x-forwarded-for", "203.0.113.21"}}, {}});
  EXPECT_EQ(r.status, 200);
  // A client-sent entry left of the proxy's own does not buy a fresh budget.
  r = call(user_port(), Call{Method::get, "/api/public/v1/status",
                             {{"x-forwarded-for", "198.51.100.1, 203.0.113.20"}}, {}});
  EXPECT_EQ(r.status, 429);
}

TEST_F(Layers, ForwardingHeadersFromAnUntrustedPeerAreIgnored) {
  halvenord::middleware::FrontOptions options;
  options.trusted_proxies.clear();  // the test client (127.0.0.1) is no proxy now
  // Replaces the front that SetUp() started. user_port() is called anew for each request below, so
  // the requests go to the new one.
  serve(options);
  int refused = 0;
  for (int i = 0; i < 11; ++i) {
    Reply r = call(user_port(), Call{Method::get, "/api/public/v1/status", {{"x-forwarded-for", next_forwarded_for()}}, {}});
    if (r.status == 429) ++refused;
  }
  EXPECT_EQ(refused, 1);
}

TEST_F(Layers, HandlersSeeTheClientAddress) {
  // The authenticator, asked by the CSRF check, sees the request as handlers do.
  const std::string user = text(random_id());
  // Posts with a live session but no CSRF token. The check has to ask the authenticator whether
  // the session is live before it refuses, and that leaves a record of the request as handlers
  // would see it. Both session cookies are sent so that the same probe works on either listener.
  // Empty if the authenticator was never asked.
  const auto probe = [&](std::uint16_t port, std::string target, Headers h, bool own_key) {
    reset_seen();
    h.emplace_back("cookie", "hv_session_user=live:" + user + "; hv_session_admin=live:" + user);
    Call c{Method::post, std::move(target), std::move(h), {}};
    c.own_key = own_key;
    Reply r = call(port, c);
    EXPECT_TRUE(refused_by_csrf(r)) << r.body;
    auto heads = seen();
    return heads.empty() ? std::optional<std::string>() : heads[0].client;
  };
  // The forwarded address is taken from "x-forwarded-for" or from "x-real-ip"; with neither, the
  // address of the socket's peer remains.
  EXPECT_EQ(probe(user_port(), "/api/user/v1/sites", {{"x-forwarded-for", "203.0.113.31"}}, true), "203.0.113.31");
  EXPECT_EQ(probe(admin_port(), "/api/admin/v1/accounts", {{"x-real-ip", "2001:db8::31"}}, false), "2001:db8::31");
  EXPECT_EQ(probe(admin_port(), "/api/admin/v1/accounts", {}, false), "127.0.0.1");

  halvenord::middleware::FrontOptions options;
  options.trusted_proxies.clear();
  serve(options);
  // The same probe as the first one above, but with no trusted proxy the header is disregarded and
  // the peer's address is reported.
  EXPECT_EQ(probe(user_port(), "/api/user/v1/sites", {{"x-forwarded-for", "203.0.113.31"}}, true), "127.0.0.1");
}

// ---- body limit ----

TEST_F(Layers, BodiesOverTenMebibytesAreRefusedWithAProblem) {
  const std::string user = text(random_id());
  // A bearer caller is exempt from the CSRF check, so the large PUT is not turned away for want of
  // a token.
  const Headers h{{"authorization", "Bearer pat:" + user}, {"content-type", "application/octet-stream"}};
  // Exactly 10 * 1024 * 1024 = 10485760 bytes must be let through; one byte more, below, is
  // refused.
  Reply at_limit = call(admin_port(), Call{Method::put, "/api/admin/v1/accounts/" + some_id + "/files/raw", h,
                                           std::string(10 * 1024 * 1024, 'x')});
  EXPECT_NE(at_limit.status, 413);
  // A status of -1 would satisfy the check for "not 413" too, so it is ruled out separately.
  EXPECT_NE(at_limit.status, -1) << at_limit.body;
  Reply over = call(admin_port(), Call{Method::put, "/api/admin/v1/accounts/" + some_id + "/files/raw", h,
                                       std::string(10 * 1024 * 1024 + 1, 'x')});
  EXPECT_EQ(over.status, 413);
  const auto doc = problem_of(over);
  EXPECT_EQ(doc.at("type").as_string(), "https://halvenore.dev/errors/body-too-large");
  EXPECT_EQ(doc.at("detail").as_string(), "body too large: 10485760 bytes");
  // No id was sent, so the one in the document must be the id drawn for this request.
  EXPECT_EQ(doc.at("correlation_id").as_string(), over.header("x-request-id"));
  expect_security_headers(over);
}

// ---- CSRF ----

TEST_F(Layers, SessionRequestsWithUnsafeMethodsNeedTheCsrfToken) {
  const std::string user = text(random_id());
  const std::string token(43, 'T');
  const std::string other(43, 'U');
  const std::string session = "hv_session_user=live:" + user;
  // Zero is no HTTP status, so it can mark the rows in which the CSRF check lets the request
  // through and the handler's answer is left open.
  constexpr int passes = 0;
  struct Case {
    std::string name;
    Method method;
    Headers headers;
    int status;
  };
  // The token must be present in cookie and header, equal in both, and long enough: "abc" fails
  // although the copies match. Cookies spread over two headers are read as one set. Without a live
  // session there is nothing to protect, so those rows get the handler's 401 and not a 403.
  const std::vector<Case> cases{
      {"no token", Method::post, {{"cookie", session}}, 403},
      {"header without cookie", Method::put, {{"cookie", session}, {"x-csrf-token", token}}, 403},
      {"cookie without header", Method::patch, {{"cookie", session + "; hv_csrf=" + token}}, 403},
      {"different values", Method::delete_, {{"cookie", session + "; hv_csrf=" + token}, {"x-csrf-token", other}}, 403},
      {"short token", Method::post, {{"cookie", session + "; hv_csrf=abc"}, {"x-csrf-token", "abc"}}, 403},
      {"matching token", Method::post, {{"cookie", session + "; hv_csrf=" + token}, {"x-csrf-token", token}}, passes},
      {"cookie header split in two", Method::post,
       {{"cookie", session}, {"cookie", "hv_csrf=" + token}, {"x-csrf-token", token}}, passes},
      {"safe method", Method::get, {{"cookie", session}}, passes},
      {"dead session: the handler answers", Method::post, {{"cookie", "hv_session_user=dead"}}, 401},
      {"no session cookie", Method::post, {}, 401},
  };
  for (const auto& c : cases) {
    Reply r = call(user_port(), Call{c.method, "/api/user/v1/sites", c.headers, {}});
    if (c.status == passes) {
      EXPECT_FALSE(refused_by_csrf(r)) << c.name;
      // A pass must not come from the session going unrecognised, since a request without a
      // session is not checked either.
      EXPECT_NE(r.status, 401) << c.name;  // the caller is known
      continue;
    }
    EXPECT_EQ(r.status, c.status) << c.name;
    if (c.status == 403) {
      const auto doc = problem_of(r);
      EXPECT_EQ(doc.at("type").as_string(), "https://halvenore.dev/errors/csrf-invalid") << c.name;
      EXPECT_EQ(doc.at("detail").as_string(), "CSRF token missing or invalid");
    }
  }
}

TEST_F(Layers, CsrfOnTheAdminListenerAndWhatIsExempt) {
  const std::string user = text(random_id());
  const std::string token(43, 'T');
  struct Case {
    std::string name;
    std::uint16_t port;
    Method method;
    std::string target;
    Headers headers;
    bool refused;
  };
  // The check applies where a live session of the listener's own kind is what authenticates the
  // request. A bearer token takes a request out of it even beside a dead cookie, and a user cookie
  // means nothing on the admin listener. The setup page and the webhook are exempt even with a
  // live session.
  const std::vector<Case> cases{
      {"admin session", admin_port(), Method::post, "/api/admin/v1/accounts",
       {{"cookie", "hv_session_admin=live:" + user}}, true},
      {"admin session with token", admin_port(), Method::post, "/api/admin/v1/accounts",
       {{"cookie", "hv_session_admin=live:" + user + "; hv_csrf=" + token}, {"x-csrf-token", token}}, false},
      {"bearer token", admin_port(), Method::post, "/api/admin/v1/accounts", {{"authorization", "Bearer pat:" + user}},
       false},
      {"stale cookie beside a bearer token", admin_port(), Method::delete_, "/api/admin/v1/users/" + some_id,
       {{"cookie", "hv_session_admin=dead"}, {"authorization", "Bearer pat:" + user}}, false},
      {"user cookie on the admin listener", admin_port(), Method::post, "/api/admin/v1/accounts",
       {{"cookie", "hv_session_user=live:" + user}}, false},
      {"setup page", admin_port(), Method::post, "/setup/tok", {{"cookie", "hv_session_admin=live:" + user}}, false},
      {"deploy webhook", user_port(), Method::post, "/sites/" + some_id + "/deploy/tok",
       {{"cookie", "hv_session_user=live:" + user}}, false},
  };
  for (const auto& c : cases) {
    Reply r = call(c.port, Call{c.method, c.target, c.headers, {}});
    EXPECT_EQ(refused_by_csrf(r), c.refused) << c.name << ": " << r.status << " " << r.body;
  }
}

TEST_F(Layers, ConcurrentRequestsOfOneClientAreCountedExactly) {
  // Thirty requests of one address at once on four threads: exactly ten pass.
  struct Counts {
    int ok = 0;
    int limited = 0;
  };
  // The coroutine lambda and its captured `this` are a temporary of this full expression. They
  // stay alive because run_co returns only once it has the result.
  auto counts = hv::test::run_co(
      ioc,
      [this]() -> asio::awaitable<Counts> {
        auto ex = co_await asio::this_coro::executor;
        std::vector<std::shared_ptr<std::promise<int>>> promises;
        std::vector<std::future<int>> futures;
        for (int i = 0; i < 30; ++i) {
          // Shared with the completion handler, which may run after this pass of the loop has
          // ended.
          auto p = std::make_shared<std::promise<int>>();
          futures.push_back(p->get_future());
          asio::co_spawn(
              asio::make_strand(ex),
              [port = user_port()]() -> asio::awaitable<int> {
                Reply r = co_await send(port, Call{Method::get, "/api/public/v1/status",
                                                   {{"x-forwarded-for", "203.0.113.40"}}, {}});
                co_return r.status;
              },
              [p](std::exception_ptr, int status) { p->set_value(status); });
        }
        Counts c;
        asio::steady_timer t(ex);
        for (auto& f : futures) {
          // Polls without blocking and sleeps on a timer in between. A blocking get() here would
          // hold one of the four threads that the requests need to make progress.
          while (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
            t.expires_after(std::chrono::milliseconds(5));
            co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
          }
          const int s = f.get();
          if (s == 200) ++c.ok;
          if (s == 429) ++c.limited;
        }
        co_return c;
      }(),
      std::chrono::seconds(60), 4);
  // The limiter reads the fixture's clock, which stands still: no cell comes free meanwhile.
  EXPECT_EQ(counts.ok, 10);
  // Together with the ten above this accounts for all thirty requests, so none was lost or
  // answered otherwise.
  EXPECT_EQ(counts.limited, 20);
}

}  // namespace
}  // namespace hv::test::web
