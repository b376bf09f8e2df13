// Router, layers and the request/response types, without sockets.
#include "http/client.hpp"
#include "http/handler.hpp"
#include "http/router.hpp"
#include "http_support.hpp"
#include "http/status.hpp"
#include "http/websocket.hpp"
#include "support/run_co.hpp"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <mutex>
#include <optional>

namespace {

namespace asio = boost::asio;
using http::Method;
using http::Request;
using http::Response;

// The request is taken by value, so a test can pass the same one again or go on to change its own
// copy.
Response call(const http::Handler& h, Request req) {
  // The handler object outlives the call: run_co awaits it here.
  return hv::test::run_co(h(std::move(req)));
}

// A handler that answers "name" followed by its path parameters.
http::Handler named(std::string name) {
  // The coroutine reads name from the closure rather than from its own frame, so the handler
  // object has to outlive the call.
  return [name](Request req) -> asio::awaitable<Response> {
    std::string body = name;
    // Parameters come in the order of the pattern: /api/v1/sites/7/domains/9 gives "domain id=7
    // did=9".
    for (const auto& [k, v] : req.params()) body += " " + k + "=" + v;
    co_return Response::text(200, body);
  };
}

// Built from the inside out, as each router is moved into its parent. Prefixes add up and a nested
// "/" stands for the prefix itself: "/" in sites answers /api/v1/sites, without a trailing slash.
http::Router sample_router() {
  http::Router sites;
  sites.get("/", named("list"))
      .post("/", named("create"))
      .get("/{id}", named("site"))
      .delete_("/{id}", named("delete"))
      .post("/{id}/domains/init", named("init"))
      .get("/{id}/domains/{did}", named("domain"))
      .delete_("/{id}/domains/{did}", named("detach"));
  http::Router api;
  api.get("/", named("api-root")).get("/status", named("status")).nest("/sites", std::move(sites));
  http::Router root;
  root.nest("/api/v1", std::move(api));
  http::Router setup;
  setup.get("/setup/{token}", named("setup")).post("/setup/{token}", named("setup-post"));
  root.merge(std::move(setup));
  // These two overlap on purpose. /a/b/d first follows the literal b, finds no d below it, and has
  // to go back and take b as {x}.
  root.get("/a/b/c", named("abc")).get("/a/{x}/d", named("axd"));
  return root;
}

// One request and the answer expected for it. For any status but 200 the tests expect an empty
// body, whatever the body field says.
struct RouteCase {
  Method method;
  std::string target;
  int status;
  std::string body;   // for 200
  std::string allow;  // for 405
};

// Shared by the in-process test and the socket test, so a new row is checked both ways.
const std::vector<RouteCase>& routing_cases() {
  static const std::vector<RouteCase> cases = {
      {Method::get, "/api/v1", 200, "api-root", ""},
      {Method::get, "/api/v1/status", 200, "status", ""},
      {Method::get, "/api/v1/status?verbose=1", 200, "status", ""},
      {Method::head, "/api/v1/status", 200, "status", ""},
      {Method::get, "/api/v1/sites", 200, "list", ""},
      {Method::post, "/api/v1/sites", 200, "create", ""},
      {Method::get, "/api/v1/sites/42", 200, "site id=42", ""},
      {Method::get, "/api/v1/sites/a%20b%2Fc", 200, "site id=a b/c", ""},
      {Method::delete_, "/api/v1/sites/42", 200, "delete id=42", ""},
      {Method::put, "/api/v1/sites/42", 405, "", "GET,HEAD,DELETE"},
      {Method::post, "/api/v1/sites/7/domains/init", 200, "init id=7", ""},
      // The literal segment wins over {did}, whatever the method.
      {Method::delete_, "/api/v1/sites/7/domains/init", 405, "", "POST"},
      {Method::get, "/api/v1/sites/7/domains/init", 405, "", "POST"},
      {Method::get, "/api/v1/sites/7/domains/9", 200, "domain id=7 did=9", ""},
      {Method::delete_, "/api/v1/sites/7/domains/9", 200, "detach id=7 did=9", ""},
      {Method::get, "/setup/tok", 200, "setup token=tok", ""},
      {Method::post, "/setup/tok", 200, "setup-post token=tok", ""},
      {Method::patch, "/setup/tok", 405, "", "GET,HEAD,POST"},
      // A literal that leads nowhere falls back to the parameter.
      {Method::get, "/a/b/c", 200, "abc", ""},
      {Method::get, "/a/b/d", 200, "axd x=b", ""},
      // Not found: unknown paths, an empty parameter segment, a trailing slash.
      {Method::get, "/nope", 404, "", ""},
      {Method::get, "/api/v1/sites//domains/1", 404, "", ""},
      {Method::get, "/api/v1/status/", 404, "", ""},
      {Method::get, "/api/v2/status", 404, "", ""},
      {Method::get, "/", 404, "", ""},
  };
  return cases;
}

TEST(Router, RoutingTable) {
  // The router is a temporary that is gone after this line, so the handler has to carry the routes
  // itself.
  const auto h = sample_router().handler();
  for (const auto& c : routing_cases()) {
    SCOPED_TRACE(std::string(http::to_string(c.method)) + " " + c.target);
    auto res = call(h, Request(c.method, c.target));
    EXPECT_EQ(res.status(), c.status);
    // A HEAD request still shows the GET handler's body here, because nothing has been sent yet;
    // the socket test below expects it to be empty.
    EXPECT_EQ(res.body(), c.status == 200 ? c.body : "");
    if (c.status == 405) EXPECT_EQ(res.header("allow").value_or("<none>"), c.allow);
  }
}

// The same table through a server and the client.
class RouterOverSockets : public hv::test::http_support::ServerFixture {};

TEST_F(RouterOverSockets, RoutingTable) {
  // Without a started server, port() below would read an empty optional.
  start(sample_router().handler());
  auto client = http::Client::make();
  ASSERT_TRUE(client.has_value());
  for (const auto& c : routing_cases()) {
    SCOPED_TRACE(std::string(http::to_string(c.method)) + " " + c.target);
    http::ClientRequest req;
    req.method = c.method;
    req.url = "http://127.0.0.1:" + std::to_string(port()) + c.target;
    // Client and server share this context, so the server makes progress while the request is
    // awaited. The client and the request are passed as parameters, not captured, which puts them
    // in the coroutine's own frame.
    auto res = hv::test::run_co(ioc, [](http::Client cl, http::ClientRequest r)
                                         -> asio::awaitable<hv::Result<http::ClientResponse, http::ClientError>> {
      co_return co_await cl.send(std::move(r));
    }(*client, req));
    ASSERT_TRUE(res.has_value()) << res.error().message;
    EXPECT_EQ(res->status, c.status);
    // Over the wire a HEAD response has its status and headers but no body.
    EXPECT_EQ(res->body, c.status == 200 && c.method != Method::head ? c.body : "");
    if (c.status == 405) EXPECT_EQ(res->headers.get("allow").value_or("<none>"), c.allow);
  }
}

// The replacement handlers must supply the whole answer, with one exception: the allow header is
// expected on the 405 although the handler never sets it.
TEST(Router, FallbackAndMethodNotAllowedAreOverridable) {
  http::Router r;
  r.get("/x", named("x"));
  r.fallback([](Request req) -> asio::awaitable<Response> {
    co_return Response::json(404, "{\"missing\":\"" + std::string(req.path()) + "\"}", "application/problem+json");
  });
  r.method_not_allowed([](Request req) -> asio::awaitable<Response> {
    // The router leaves the methods of the matched path in the request's extensions. GET brings
    // HEAD with it, so "/x" yields "GET,HEAD".
    auto* allowed = req.extensions().get<http::AllowedMethods>();
    co_return Response::json(405, "{\"allowed\":\"" + (allowed ? allowed->header_value() : "") + "\"}",
                             "application/problem+json");
  });
  auto h = r.handler();
  auto nf = call(h, Request(Method::get, "/y?q=1"));
  EXPECT_EQ(nf.status(), 404);
  // path() leaves out the query, so "/y?q=1" is reported as "/y".
  EXPECT_EQ(nf.body(), R"({"missing":"/y"})");
  EXPECT_EQ(nf.header("content-type").value_or(""), "application/problem+json");
  auto na = call(h, Request(Method::post, "/x"));
  EXPECT_EQ(na.status(), 405);
  EXPECT_EQ(na.body(), R"({"allowed":"GET,HEAD"})");
  EXPECT_EQ(na.header("allow").value_or(""), "GET,HEAD");
}

// Parameter names do not tell routes apart: /a/{x} and /a/{y} match the same paths, and the
// message names the second one. The expected text is a regular expression, hence the escaped
// braces.
TEST(RouterDeathTest, DuplicateRouteStopsTheProcess) {
  EXPECT_DEATH(
      {
        http::Router r;
        r.get("/a/{x}", named("1")).get("/a/{y}", named("2"));
        (void)r.handler();
      },
      "route registered twice: GET /a/\\{y\\}");
  // No handler() is asked for here, so the bad pattern has to be caught while the route is being
  // registered.
  EXPECT_DEATH({ http::Router().get("no-slash", named("1")); }, "pattern must start with '/'");
}

// A layer that logs its name on the way in and out.
http::Layer tracing(std::string name, std::shared_ptr<std::vector<std::string>> log) {
  // Three levels: the layer, the handler it makes around next, and the coroutine run per request.
  // Each closure copies what it needs, and the copies of log point to one shared vector.
  return [name, log](http::Handler next) -> http::Handler {
    return [name, log, next](Request req) -> asio::awaitable<Response> {
      log->push_back(name + ">");
      auto res = co_await next(std::move(req));
      log->push_back("<" + name);
      // Added on the way out with add, not set, so the order of the values records the order in
      // which the layers finished.
      res.headers().add("x-trace", name);
      co_return res;
    };
  };
}

// Shows that every answer of the router passes through all its layers, including the 404 and the
// 405, for which no route handler runs.
TEST(Layers, RunInStackOrderAroundRoutesFallbackAnd405) {
  auto log = std::make_shared<std::vector<std::string>>();
  http::Router r;
  r.get("/x", [log](Request) -> asio::awaitable<Response> {
    log->push_back("handler");
    co_return Response(200);
  });
  // Within a stack the first layer is the outermost, so a wraps b. A layer() call made later wraps
  // what is already there, which puts "outer" around both.
  r.layer(http::stack({tracing("a", log), tracing("b", log)}));
  r.layer(tracing("outer", log));
  auto h = r.handler();

  for (auto [method, target, status] : std::vector<std::tuple<Method, std::string, int>>{
           {Method::get, "/x", 200}, {Method::get, "/nope", 404}, {Method::post, "/x", 405}}) {
    SCOPED_TRACE(target);
    // The handler and the layers keep writing to this one vector, so it is emptied before each
    // request.
    log->clear();
    auto res = call(h, Request(method, target));
    EXPECT_EQ(res.status(), status);
    std::vector<std::string> expected = {"outer>", "a>", "b>"};
    if (status == 200) expected.push_back("handler");
    expected.insert(expected.end(), {"<b", "<a", "<outer"});
    EXPECT_EQ(*log, expected);
    // The innermost layer finishes first, so its header value comes first: b, a, outer.
    EXPECT_EQ(res.headers().get_all("x-trace"), (std::vector<std::string_view>{"b", "a", "outer"}));
  }
}

// A type of the test's own, because extensions are looked up by type and this one cannot clash
// with another value.
enum class Part { one, two };

http::Layer mark(Part p) {
  return [p](http::Handler next) -> http::Handler {
    return [p, next](Request req) -> asio::awaitable<Response> {
      // Inserted before next runs, so that the handler inside can see which layer the request came
      // through.
      req.extensions().insert(p);
      auto res = co_await next(std::move(req));
      // With set, an outer mark would overwrite an inner one. Had part one's layer been wrapped
      // around part two as well, the header would read "one".
      res.headers().set("x-part", p == Part::one ? "one" : "two");
      co_return res;
    };
  };
}

// The body tells which mark reached the handler, while x-part tells which layer handled the
// response. "none" means that no layer ran before the handler.
http::Handler report_part() {
  return [](Request req) -> asio::awaitable<Response> {
    auto* p = req.extensions().get<Part>();
    co_return Response::text(200, p == nullptr ? "none" : *p == Part::one ? "one" : "two");
  };
}

TEST(Layers, MergedPartsKeepTheirOwnLayers) {
  http::Router inner;
  inner.get("/me", report_part());
  http::Router one;
  one.nest("/api/v1", std::move(inner));
  // Layers go on before the merge. Each part is complete by then, and merging must not spread one
  // part's layer over the routes of the other.
  one.layer(mark(Part::one));
  http::Router two;
  two.post("/hook/{id}", report_part());
  two.layer(mark(Part::two));
  one.merge(std::move(two));
  auto h = one.handler();

  auto r1 = call(h, Request(Method::get, "/api/v1/me"));
  EXPECT_EQ(r1.body(), "one");
  EXPECT_EQ(r1.header("x-part").value_or(""), "one");
  auto r2 = call(h, Request(Method::post, "/hook/1"));
  EXPECT_EQ(r2.body(), "two");
  EXPECT_EQ(r2.header("x-part").value_or(""), "two");
  // 405 on a path of part two goes through part two's layers; unknown paths through the
  // first part's fallback.
  auto r3 = call(h, Request(Method::get, "/hook/1"));
  // The path exists in part two for POST only, so a GET is answered with 405 by that part and not
  // with part one's 404.
  EXPECT_EQ(r3.status(), 405);
  EXPECT_EQ(r3.header("x-part").value_or(""), "two");
  auto r4 = call(h, Request(Method::get, "/elsewhere"));
  EXPECT_EQ(r4.status(), 404);
  EXPECT_EQ(r4.header("x-part").value_or(""), "one");
}

TEST(Layers, TheLowerBodyLimitIsAttachedAndReadersHonourIt) {
  http::Router r;
  r.post("/x", [](Request req) -> asio::awaitable<Response> {
    // The limit is enforced by the reader: going past it yields an error carrying the limit, and
    // the handler turns that into a 413.
    auto body = co_await req.read_body();
    if (!body) co_return Response::text(413, std::to_string(body.error().limit));
    co_return Response::text(200, std::to_string(req.body_limit().value_or(0)) + " " + std::string(*body));
  });
  r.layer(http::limit_body(5));
  auto h = r.handler();
  Request small(Method::post, "/x");
  small.set_body("12345");
  small.set_body_limit(1000);  // as the server attaches its own
  // The layer's 5 is lower than the attached 1000 and replaces it. A body of exactly 5 bytes still
  // passes.
  EXPECT_EQ(call(h, small).body(), "5 12345");
  EXPECT_FALSE(small.body_too_large());
  // The copy brings along the limit of 1000, so the 413 for 6 bytes has to come from the layer's
  // 5.
  Request big = small;
  big.set_body("123456");
  auto res = call(h, big);
  EXPECT_EQ(res.status(), 413);
  EXPECT_EQ(res.body(), "5");
}

TEST(Layers, ARoutesDeclaredBodyLimitReachesItsLayersAndTheRestTakeTheRoutersDefault) {
  // A layer sees the limit of the route that matched, before anything is read: the route's
  // own, the default body_limit() gave the routes that declared none, the lower of either and
  // the server's; nested and merged routes keep theirs.
  const auto seen = [](Request req) -> asio::awaitable<Response> {
    // Answers with the limit the route ended up with; 0 stands for none.
    co_return Response::text(200, std::to_string(req.body_limit().value_or(0)));
  };
  http::Router inner;
  // The limit is given with the route, so it stays with it through the nesting and is not replaced
  // by the default of 7 below.
  inner.post("/own", seen, http::BodyLimit{5});
  inner.post("/none", seen);
  http::Router r;
  r.nest("/in", std::move(inner));
  r.post("/later", seen);
  // Reaches the routes present at this point, nested ones included, so its place between /later
  // and /after matters.
  r.body_limit(http::BodyLimit{7});
  r.post("/after", seen);  // declared after the default: none
  r.layer([](http::Handler next) -> http::Handler {
    return [next](Request req) -> asio::awaitable<Response> {
      // Refuses before the handler runs and before the body is read, which works only if the
      // route's limit is already attached when its layers run.
      if (req.body_too_large()) co_return Response::text(413, std::to_string(*req.body_limit()));
      co_return co_await next(std::move(req));
    };
  });
  auto h = r.handler();
  struct Case {
    std::string target;
    // The limit the server would attach; nullopt leaves the request without one.
    std::optional<std::uint64_t> server;
    std::size_t body;
    int status;
    // The limit in force, as text, whichever of the layer and the handler answers.
    std::string answer;
  };
  // The lower limit wins: /in/own has min(5, 1000) = 5, so 5 bytes pass and 6 do not, and with a
  // server limit of 3 it has 3. /later takes the default of 7, so 8 bytes are refused. /after has
  // only the server's limit, and with none at all it answers 0.
  const std::vector<Case> cases = {
      {"/in/own", 1000, 5, 200, "5"},   {"/in/own", 1000, 6, 413, "5"},  {"/in/none", 1000, 7, 200, "7"},
      {"/later", 1000, 8, 413, "7"},    {"/in/own", 3, 3, 200, "3"},     {"/after", 1000, 100, 200, "1000"},
      {"/after", std::nullopt, 9, 200, "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " " + std::to_string(c.body));
    Request req(Method::post, c.target);
    req.set_body(std::string(c.body, 'b'));
    if (c.server) req.set_body_limit(*c.server);
    auto res = call(h, req);
    EXPECT_EQ(res.status(), c.status);
    EXPECT_EQ(res.body(), c.answer);
  }
}

TEST(Request, PathQueryAndParams) {
  Request req(Method::get, "/a/b%20c?x=1&y=two+words&z=%2F%26&x=2&flag&empty=");
  // The path stays percent-encoded as it was sent; decoding is left to the route parameters and
  // the query functions.
  EXPECT_EQ(req.path(), "/a/b%20c");
  EXPECT_EQ(req.query(), "x=1&y=two+words&z=%2F%26&x=2&flag&empty=");
  // Parameters keep their order and their repeats. "+" becomes a space, %2F%26 becomes "/&", and a
  // name without "=" gets an empty value just like "empty=".
  http::Params expected = {{"x", "1"}, {"y", "two words"}, {"z", "/&"}, {"x", "2"}, {"flag", ""}, {"empty", ""}};
  EXPECT_EQ(req.query_params(), expected);
  // Of several values under one name the first is returned.
  EXPECT_EQ(req.query_param("x").value_or(""), "1");
  EXPECT_FALSE(req.query_param("missing"));
  // Not strictly well-formed: read leniently.
  http::Params lenient = {{"bad", "%zz"}, {"json", R"({"a":1}|x y)"}};
  // The invalid escape %zz is kept as it stands instead of failing the whole query, while "+" in
  // the JSON text is still turned into a space.
  EXPECT_EQ(Request(Method::get, R"(/p?bad=%zz&json={"a":1}|x+y)").query_params(), lenient);
  // An empty target reads as the root path.
  EXPECT_EQ(Request(Method::get, "").path(), "/");
  EXPECT_EQ(Request(Method::get, "/only").query(), "");
}

TEST(Request, HeadersAreCaseInsensitiveAndCleaned) {
  http::Headers h;
  h.add("Set-Cookie", "a=1");
  h.add("X-One", "1");
  h.add("set-cookie", "b=2");
  EXPECT_EQ(h.get("SET-COOKIE").value_or(""), "a=1");
  EXPECT_EQ(h.get_all("set-cookie"), (std::vector<std::string_view>{"a=1", "b=2"}));
  // Replaces all values of the name with one, at the place of the first entry and with that
  // entry's spelling of the name.
  h.set("SET-cookie", "c=3");
  EXPECT_EQ(h.get_all("set-cookie"), (std::vector<std::string_view>{"c=3"}));
  EXPECT_EQ(h.begin()->name, "Set-Cookie");  // kept in place
  h.set("location", "/x\r\nset-cookie: evil=1");
  // CR and LF each become a space, hence the two spaces. Kept as they were, they would end the
  // line and start a second header.
  EXPECT_EQ(h.get("location").value_or(""), "/x  set-cookie: evil=1");
  // remove returns how many entries it took out.
  EXPECT_EQ(h.remove("x-one"), 1u);
  EXPECT_FALSE(h.contains("X-One"));
}

// Values are views into the list's own storage: they must survive the list growing past its
// first block, values set from views of the list itself, copies and moves.
TEST(Request, HeaderValuesSurviveGrowthCopiesAndSelfReference) {
  http::Headers h;
  h.add("x-first", "one");
  // A view into the list's storage, held across the growth below. It would dangle if growing moved
  // the bytes already stored.
  const std::string_view first = *h.get("x-first");
  const std::string big(3000, 'v');  // past the first block
  // Twenty values of just over 3000 bytes each, about 60 KB in total.
  for (int i = 0; i < 20; ++i) h.add("x-" + std::to_string(i), big + std::to_string(i));
  EXPECT_EQ(first, "one");
  EXPECT_EQ(h.get("x-19").value_or(""), big + "19");

  // From a view of the list itself: longer (stored anew), shorter (in place, overlapping).
  h.set("x-first", *h.get("x-3"));
  EXPECT_EQ(h.get("x-first").value_or(""), big + "3");
  // The value is 3000 times "v" followed by "3", so from offset 2995 on there are five "v" and the
  // "3". Source and destination share the same bytes here.
  h.set("x-first", h.get("x-first")->substr(2995));
  EXPECT_EQ(h.get("x-first").value_or(""), "vvvvv3");
  h.add("x-copy", *h.get("x-first"));
  // Emptying the entry that x-copy was made from shows that x-copy has bytes of its own.
  h.set("x-first", "");
  EXPECT_EQ(h.get("x-first").value_or("?"), "");
  EXPECT_EQ(h.get("x-copy").value_or(""), "vvvvv3");

  http::Headers copy = h;
  h.set("x-copy", "changed");
  // The copy is read after the original has been changed and cleared, so it must not refer to the
  // original's storage.
  h.clear();
  EXPECT_TRUE(h.empty());
  // x-first, the twenty numbered entries and x-copy make 22.
  EXPECT_EQ(copy.size(), 22u);
  EXPECT_EQ(copy.get("x-copy").value_or(""), "vvvvv3");
  EXPECT_EQ(copy.get("x-7").value_or(""), big + "7");
  http::Headers moved = std::move(copy);
  EXPECT_EQ(moved.get("x-0").value_or(""), big + "0");
  copy = moved;  // a moved-from list can be assigned again
  EXPECT_EQ(copy.get("x-copy").value_or(""), "vvvvv3");
}

TEST(Request, CookiesAcrossHeaders) {
  Request req(Method::get, "/");
  // Pairs are trimmed and the quotes around a value are dropped. "junk" has no "=" and "=nameless"
  // has no name, so both are skipped.
  req.headers().add("cookie", "a=1; b=\"quoted\"; junk; =nameless; c = 3 ");
  req.headers().add("Cookie", "a=second; d=4=4");
  // Repeated cookies are all kept, but the lookup returns the first, even when the later one comes
  // in another header.
  EXPECT_EQ(req.cookie("a").value_or(""), "1");
  EXPECT_EQ(req.cookie("b").value_or(""), "quoted");
  EXPECT_EQ(req.cookie("c").value_or(""), "3");
  // Only the first "=" separates the name from the value.
  EXPECT_EQ(req.cookie("d").value_or(""), "4=4");
  EXPECT_FALSE(req.cookie("junk"));
  // a, b and c from the first header, then a and d from the second.
  EXPECT_EQ(req.cookies().size(), 5u);
}

TEST(Response, SetCookieValues) {
  using http::SameSite;
  using http::SetCookie;
  // The attributes come out in a fixed order, whatever the order of the setter calls; the next
  // check makes its calls in nearly the reverse order.
  EXPECT_EQ(SetCookie("hv_session_user", "tok").secure().http_only().same_site(SameSite::strict).path("/").to_string(),
            "hv_session_user=tok; Secure; HttpOnly; SameSite=Strict; Path=/");
  // A max age of 0 is written out, not treated as unset. Together with the empty value it tells
  // the browser to drop the cookie.
  EXPECT_EQ(SetCookie("s", "").path("/").max_age(0).same_site(SameSite::strict).http_only().secure().to_string(),
            "s=; Secure; HttpOnly; SameSite=Strict; Path=/; Max-Age=0");
  EXPECT_EQ(SetCookie("hv_csrf", "t").secure().same_site(SameSite::strict).path("/").max_age(3600).to_string(),
            "hv_csrf=t; Secure; SameSite=Strict; Path=/; Max-Age=3600");
  Response res(204);
  res.add_cookie(SetCookie("a", "1"));
  res.add_cookie(SetCookie("b", "2").same_site(SameSite::lax));
  // Every cookie gets a header of its own instead of being joined into one, and attributes that
  // were not set are left out.
  EXPECT_EQ(res.headers().get_all("set-cookie"), (std::vector<std::string_view>{"a=1", "b=2; SameSite=Lax"}));
}

TEST(Response, ExtensionsAreTypedAndCopiedDeeply) {
  struct Principal {
    std::string user;
  };
  Response a(200);
  a.extensions().insert(Principal{"alice"});
  a.extensions().insert(42);
  Response b = a;
  // Changes the copy in place through the returned pointer; with shared storage the original would
  // change as well.
  b.extensions().get<Principal>()->user = "bob";
  EXPECT_EQ(a.extensions().get<Principal>()->user, "alice");
  EXPECT_EQ(*b.extensions().get<int>(), 42);
  // There is one value per type, so a second int replaces the first.
  b.extensions().insert(7);
  EXPECT_EQ(*b.extensions().get<int>(), 7);
  b.extensions().remove<int>();
  EXPECT_FALSE(b.extensions().contains<int>());
  // A type that was never inserted gives a null pointer. The int in the map does not count as a
  // double.
  EXPECT_EQ(a.extensions().get<double>(), nullptr);
}

// Values small enough live in the map's slots, larger ones on the heap: both must survive
// copies, moves, replacement and the removal of a slot before them.
TEST(Response, ExtensionsOfEverySizeSurviveCopiesMovesAndRemoval) {
  struct Large {
    // Padding that makes the type too big for a slot, so it takes the heap path.
    std::array<char, 200> pad{};
    std::string name;
  };
  struct Small {
    std::string name;
  };
  http::Extensions e;
  e.insert(1);
  // A string of 100 characters has heap memory of its own, so a value moved or destroyed wrongly
  // is likely to show up as damaged text.
  e.insert(Large{{}, std::string(100, 'l')});
  e.insert(Small{std::string(100, 's')});
  e.insert(std::make_shared<int>(5));
  e.remove<int>();  // the others shift down a slot
  ASSERT_NE(e.get<Large>(), nullptr);
  EXPECT_EQ(e.get<Large>()->name, std::string(100, 'l'));
  EXPECT_EQ(e.get<Small>()->name, std::string(100, 's'));
  // The use count now gives the number of live copies: one in the map and this one. A leaked or
  // doubly destroyed entry would change it.
  const auto shared = *e.get<std::shared_ptr<int>>();
  EXPECT_EQ(shared.use_count(), 2);

  http::Extensions copy = e;
  // Replacing values in the original must leave the copy's values alone, for the large type as
  // well as for the small one.
  e.insert(Large{{}, "replaced"});
  e.insert(Small{"replaced"});
  EXPECT_EQ(copy.get<Large>()->name, std::string(100, 'l'));
  EXPECT_EQ(copy.get<Small>()->name, std::string(100, 's'));
  // Held by e, by copy and by shared.
  EXPECT_EQ(shared.use_count(), 3);
  // A move hands the reference over without adding one, so the count has to stay at 3.
  http::Extensions moved = std::move(copy);
  EXPECT_EQ(moved.get<Large>()->name, std::string(100, 'l'));
  EXPECT_EQ(e.get<Large>()->name, "replaced");
  EXPECT_EQ(e.get<Small>()->name, "replaced");
  moved.remove<Small>();
  // Assignment replaces the whole content rather than merging it, so the Small that e still had
  // must disappear along with its old Large.
  e = moved;
  EXPECT_FALSE(e.contains<Small>());
  EXPECT_EQ(e.get<Large>()->name, std::string(100, 'l'));
  // e gave up its old reference and took a new one from moved, which leaves e, moved and shared.
  EXPECT_EQ(shared.use_count(), 3);
}

TEST(Request, JsonContentTypeAndKeepAlive) {
  Request req(Method::post, "/");
  // Case and parameters such as the charset do not matter, and a "+json" suffix counts as JSON.
  // "application/jsonx" guards against a mere prefix match.
  for (auto [ct, json] : std::vector<std::pair<std::string, bool>>{{"application/json", true},
                                                                   {"Application/JSON; charset=utf-8", true},
                                                                   {"application/problem+json", true},
                                                                   {"text/plain", false},
                                                                   {"application/jsonx", false}}) {
    req.headers().set("content-type", ct);
    EXPECT_EQ(req.has_json_content_type(), json) << ct;
  }
  EXPECT_TRUE(req.keep_alive());
  // The header is a list of tokens compared without regard to case, and close wins over
  // keep-alive.
  req.headers().set("connection", "keep-alive, Close");
  EXPECT_FALSE(req.keep_alive());
  Request old(Method::get, "/");
  // 10 stands for HTTP/1.0, where a connection closes after the response unless keep-alive is
  // asked for; in HTTP/1.1 it stays open by default.
  old.set_version(10);
  EXPECT_FALSE(old.keep_alive());
  old.headers().set("connection", "keep-alive");
  EXPECT_TRUE(old.keep_alive());
}

TEST(Status, ReasonPhrases) {
  EXPECT_EQ(http::reason_phrase(503), "Service Unavailable");
  EXPECT_EQ(http::reason_phrase(404), "Not Found");
  // A code without a known phrase gives this placeholder, not an empty string.
  EXPECT_EQ(http::reason_phrase(299), "<unknown status code>");
}

TEST(WebSocketUpgrade, RejectionsOfNonUpgradeRequests) {
  // Builds a complete, valid upgrade request anew for each case, so that a case spoils one thing
  // and no earlier change lingers.
  auto upgrade_request = [] {
    Request r(Method::get, "/ws");
    r.headers().set("connection", "keep-alive, Upgrade");
    r.headers().set("upgrade", "websocket");
    r.headers().set("sec-websocket-version", "13");
    r.headers().set("sec-websocket-key", "dGhlIHNhbXBsZSBub25jZQ==");
    return r;
  };
  // The unchanged request has to be accepted first; otherwise the rejections below would prove
  // nothing about the change each case makes.
  EXPECT_TRUE(http::websocket_upgrade(upgrade_request()).has_value());

  struct Case {
    std::string what;
    // Spoils one property of the valid request.
    std::function<void(Request&)> change;
    int status;
    std::string text;
  };
  std::vector<Case> cases = {
      {"POST", [](Request& r) { r.set_method(Method::post); }, 405, "Request method must be `GET`"},
      {"no connection", [](Request& r) { r.headers().remove("connection"); }, 400,
       "Connection header did not include 'upgrade'"},
      {"upgrade h2c", [](Request& r) { r.headers().set("upgrade", "h2c"); }, 400,
       "`Upgrade` header did not include 'websocket'"},
      {"version 8", [](Request& r) { r.headers().set("sec-websocket-version", "8"); }, 400,
       "`Sec-WebSocket-Version` header did not include '13'"},
      {"no key", [](Request& r) { r.headers().remove("sec-websocket-key"); }, 400,
       "`Sec-WebSocket-Key` header missing"},
      {"HTTP/1.0", [](Request& r) { r.set_version(10); }, 426,
       "WebSocket request couldn't be upgraded since no upgrade state was present"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto req = upgrade_request();
    c.change(req);
    auto up = http::websocket_upgrade(req);
    ASSERT_FALSE(up.has_value());
    // The error is a finished response that a handler can send back as it is, so its status, text
    // and content type are all checked.
    EXPECT_EQ(up.error().status(), c.status);
    EXPECT_EQ(up.error().body(), c.text);
    EXPECT_EQ(up.error().header("content-type").value_or(""), "text/plain; charset=utf-8");
  }
}

}  // namespace
