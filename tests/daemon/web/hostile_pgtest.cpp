// The front as a client on the network may try it, over real sockets against both
// applications: bodies that are announced and never sent, more body bytes than the process
// holds at once, parallel guesses at one e-mail, strings PostgreSQL cannot store, forwarding
// headers in their rarer spellings, and request paths that carry secrets into the logs.
#include "../../libs/http/http_support.hpp"
#include "web_support.hpp"

#include "common/json.hpp"
#include "common/log.hpp"
#include "http/body.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace hv::test::web {
namespace {

using http::Method;
using http_support::RawConn;
using http_support::RawResponse;

std::string login_json(std::string_view email, std::string_view password) {
  boost::json::object o;
  o["email"] = email;
  o["password"] = password;
  return hv::json::to_string(boost::json::value(std::move(o)));
}

// "POST {target}" with a JSON content type, the forwarded address `client` and the announced
// length, optionally asking for "100 Continue".
std::string post_head(const std::string& target, const std::string& client, std::size_t length, bool expect = false) {
  return "POST " + target + " HTTP/1.1\r\nhost: panel.test\r\ncontent-type: application/json\r\nx-forwarded-for: " +
         client + "\r\n" + (expect ? "expect: 100-continue\r\n" : "") + "content-length: " + std::to_string(length) +
         "\r\n\r\n";
}

class Hostile : public WebFixture {
 protected:
  StandInAuth auth;
  void SetUp() override {
    WebFixture::SetUp();
    serve();
  }
  std::int64_t failures(const std::string& email) {
    return run([](std::shared_ptr<pg::Pool> p, std::string e) -> asio::awaitable<std::int64_t> {
      auto conn = co_await p->acquire();
      if (!conn) co_return -1;
      auto row = co_await conn->query_one("SELECT count(*) AS n FROM failed_login_attempts WHERE email = $1", e);
      if (!row) co_return -1;
      co_return row->get<std::int64_t>("n").value_or(-1);
    }(state.db, email));
  }
  std::int64_t all_failures() {
    return run([](std::shared_ptr<pg::Pool> p) -> asio::awaitable<std::int64_t> {
      auto conn = co_await p->acquire();
      if (!conn) co_return -1;
      auto row = co_await conn->query_one("SELECT count(*) AS n FROM failed_login_attempts");
      if (!row) co_return -1;
      co_return row->get<std::int64_t>("n").value_or(-1);
    }(state.db));
  }
};

TEST_F(Hostile, RefusedRequestsAreAnsweredWithoutWaitingForTheirBodies) {
  // The setup part's quota is 3: the fourth request of an address is refused by the rate
  // limiter, and neither it nor a request to no route waits for the 5 MiB it announces.
  const std::string client = "203.0.113.77";
  for (int i = 0; i < 3; ++i) call(admin_port(), Call{Method::get, "/setup/t", {{"x-forwarded-for", client}}, {}});
  struct Out {
    std::optional<RawResponse> limited, unrouted;
  };
  auto out = run(
      [](std::uint16_t port, std::string from) -> asio::awaitable<Out> {
        Out o;
        auto a = co_await RawConn::open(port);
        auto b = co_await RawConn::open(port);
        if (!a || !b) co_return o;
        co_await a->write(post_head("/setup/t", from, 5 << 20));
        o.limited = co_await a->read_response();
        co_await b->write(post_head("/no/route", "203.0.113.78", 5 << 20) + "{");
        o.unrouted = co_await b->read_response();
        co_return o;
      }(admin_port(), client),
      std::chrono::seconds(120));
  ASSERT_TRUE(out.limited);
  EXPECT_EQ(out.limited->status, 429);
  ASSERT_TRUE(out.unrouted);
  EXPECT_EQ(out.unrouted->status, 404);
}

// Runs the test's context (from a coroutine on it) until `ready()` holds; false when it did
// not within 2 min.
asio::awaitable<bool> until(std::function<bool()> ready) {
  asio::steady_timer tick(co_await asio::this_coro::executor);
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (!ready()) {
    if (std::chrono::steady_clock::now() > give_up) co_return false;
    tick.expires_after(std::chrono::milliseconds(5));
    co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  co_return true;
}

TEST_F(Hostile, BodiesPastTheProcessBudgetAreAnswered503WithRetryAfter) {
  auto budget = std::make_shared<http::BodyBudget>(1000);
  server_options.body_budget = budget;
  serve();
  const std::string held_body = login_json("held@example.test", std::string(757, 'p'));
  ASSERT_EQ(held_body.size(), 800u);
  struct Out {
    bool charged = false;
    std::optional<RawResponse> refused, held, after;
  };
  auto out = run(
      [](std::uint16_t port, std::string body, std::shared_ptr<http::BodyBudget> budget) -> asio::awaitable<Out> {
        Out o;
        auto a = co_await RawConn::open(port);
        auto b = co_await RawConn::open(port);
        auto c = co_await RawConn::open(port);
        if (!a || !b || !c) co_return o;
        // The login of A holds the 700 bytes of its body that have arrived until it has
        // answered.
        co_await a->write(post_head("/api/public/v1/auth/login", "203.0.113.81", body.size()) + body.substr(0, 700));
        o.charged = co_await until([&] { return budget->in_use() >= 700; });
        co_await b->write(post_head("/api/public/v1/auth/login", "203.0.113.82", body.size()) + body);
        o.refused = co_await b->read_response();
        co_await a->write(body.substr(700));
        o.held = co_await a->read_response();
        co_await c->write(post_head("/api/public/v1/auth/login", "203.0.113.83", body.size()) + body);
        o.after = co_await c->read_response();
        co_return o;
      }(user_port(), held_body, budget),
      std::chrono::seconds(60));
  EXPECT_TRUE(out.charged);
  ASSERT_TRUE(out.refused);
  EXPECT_EQ(out.refused->status, 503);
  EXPECT_EQ(out.refused->header("retry-after"), "5");
  EXPECT_EQ(out.refused->body, "Busy! Retry after 5s");
  EXPECT_TRUE(out.refused->has("x-request-id"));
  ASSERT_TRUE(out.held);
  EXPECT_EQ(out.held->status, 401);  // no such user
  ASSERT_TRUE(out.after);
  EXPECT_EQ(out.after->status, 401);
}

TEST_F(Hostile, HeaderOnlyHoldsLeaveOtherClientsLoginsAnswered) {
  // Logins that announce 800-byte bodies and send one byte, from addresses of their own, two
  // on each listener: reserved whole as announced, each would have pinned the 1000-byte
  // budget. On both listeners another client's login is still answered, not 503.
  auto budget = std::make_shared<http::BodyBudget>(1000);
  server_options.body_budget = budget;
  serve();
  const std::string body = login_json("held@example.test", std::string(757, 'p'));
  ASSERT_EQ(body.size(), 800u);
  struct Out {
    int continued = 0;
    std::uint64_t held = 0;
    std::vector<int> others;
  };
  auto out = run(
      [](std::uint16_t user, std::uint16_t admin, std::string body,
         std::shared_ptr<http::BodyBudget> budget) -> asio::awaitable<Out> {
        Out o;
        std::vector<RawConn> holds;
        for (int i = 0; i < 2; ++i) {
          for (std::uint16_t port : {user, admin}) {
            auto c = co_await RawConn::open(port);
            if (!c) co_return o;
            const std::string from = "198.51.100." + std::to_string(holds.size() + 1);
            co_await c->write(post_head("/api/public/v1/auth/login", from, body.size(), true));
            auto interim = co_await c->read_response();  // the login asked for its body
            if (interim && interim->status == 100) ++o.continued;
            co_await c->write(body.substr(0, 1));
            holds.push_back(std::move(*c));
          }
        }
        o.held = budget->in_use();
        for (std::uint16_t port : {user, admin}) {
          auto c = co_await RawConn::open(port);
          if (!c) co_return o;
          co_await c->write(post_head("/api/public/v1/auth/login", "203.0.113.90", body.size()) + body);
          auto r = co_await c->read_response();
          o.others.push_back(r ? r->status : 0);
        }
        co_return o;
      }(user_port(), admin_port(), body, budget),
      std::chrono::seconds(60));
  EXPECT_EQ(out.continued, 4);  // each login asked for its body
  EXPECT_LT(out.held, 200u);    // a byte each, not 800
  EXPECT_EQ(out.others, (std::vector<int>{401, 401}));  // no such user, on either listener
}

TEST_F(Hostile, ALoginBodyOverItsLimitIsRefused413BeforeItIsRead) {
  // The login takes 16 KiB: one byte more announced is refused at once, with none of the
  // body sent and no 100 Continue asked of the client; the limit is the route's.
  struct Out {
    std::optional<RawResponse> over, within;
  };
  auto out = run(
      [](std::uint16_t port) -> asio::awaitable<Out> {
        Out o;
        auto a = co_await RawConn::open(port);
        auto b = co_await RawConn::open(port);
        if (!a || !b) co_return o;
        co_await a->write(post_head("/api/public/v1/auth/login", "203.0.113.91", 16 * 1024 + 1, true));
        o.over = co_await a->read_response();
        co_await b->write(post_head("/api/public/v1/auth/login", "203.0.113.92", 16 * 1024, true));
        o.within = co_await b->read_response();
        co_return o;
      }(user_port()),
      std::chrono::seconds(60));
  ASSERT_TRUE(out.over);
  EXPECT_EQ(out.over->status, 413);
  EXPECT_EQ(out.over->header("content-type"), "application/problem+json");
  boost::system::error_code ec;
  auto doc = boost::json::parse(out.over->body, ec);
  ASSERT_FALSE(ec) << out.over->body;
  EXPECT_EQ(doc.at("detail").as_string(), "body too large: 16384 bytes");
  ASSERT_TRUE(out.within);
  EXPECT_EQ(out.within->status, 100);  // at the limit: the login asks for its body
}

TEST_F(Hostile, OneClientAddressHoldsNoMoreThanItsShareOfTheBudget) {
  // Of a 1000-byte budget one client may hold 500. The client a trusted proxy names, not
  // the proxy, is the one charged: with 400 bytes of one login arrived, a second login of the
  // same forwarded client does not fit, one of another client does.
  auto budget = std::make_shared<http::BodyBudget>(1000, 500);
  server_options.body_budget = budget;
  serve();
  const std::string body = login_json("held@example.test", std::string(407, 'p'));
  ASSERT_EQ(body.size(), 450u);
  const std::string small = login_json("small@example.test", std::string(150, 'p'));
  struct Out {
    bool charged = false;
    int same = 0, other = 0, held = 0;
  };
  auto out = run(
      [](std::uint16_t port, std::string body, std::string small,
         std::shared_ptr<http::BodyBudget> budget) -> asio::awaitable<Out> {
        Out o;
        const auto client = asio::ip::make_address("203.0.113.95");
        auto a = co_await RawConn::open(port);
        auto b = co_await RawConn::open(port);
        auto c = co_await RawConn::open(port);
        if (!a || !b || !c) co_return o;
        co_await a->write(post_head("/api/public/v1/auth/login", "203.0.113.95", body.size()) + body.substr(0, 400));
        o.charged = co_await until([&] { return budget->in_use_by(client) >= 400; });
        co_await b->write(post_head("/api/public/v1/auth/login", "203.0.113.95", small.size()) + small);
        if (auto r = co_await b->read_response()) o.same = r->status;
        co_await c->write(post_head("/api/public/v1/auth/login", "203.0.113.96", small.size()) + small);
        if (auto r = co_await c->read_response()) o.other = r->status;
        co_await a->write(body.substr(400));
        if (auto r = co_await a->read_response()) o.held = r->status;
        co_return o;
      }(user_port(), body, small, budget),
      std::chrono::seconds(60));
  EXPECT_TRUE(out.charged);
  EXPECT_EQ(out.same, 503);
  EXPECT_EQ(out.other, 401);
  EXPECT_EQ(out.held, 401);
}

TEST_F(Hostile, ParallelWrongPasswordsForOneEmailExamineAtMostFive) {
  // Forty guesses at once, each from an address of its own: five are examined (and recorded),
  // the others find the e-mail locked.
  auto statuses = run(
      [](std::uint16_t port) -> asio::awaitable<std::map<int, int>> {
        auto ex = co_await asio::this_coro::executor;
        auto seen = std::make_shared<std::map<int, int>>();
        auto pending = std::make_shared<std::atomic<int>>(40);
        for (int i = 0; i < 40; ++i) {
          Call c{Method::post, "/api/public/v1/auth/login", {{"content-type", "application/json"}},
                 login_json("victim@example.test", "guess-" + std::to_string(i))};
          asio::co_spawn(
              ex, [port, c, seen]() -> asio::awaitable<void> { ++(*seen)[(co_await send(port, c)).status]; },
              [pending](std::exception_ptr) { --*pending; });
        }
        asio::steady_timer tick(ex);
        while (*pending > 0) {
          tick.expires_after(std::chrono::milliseconds(10));
          co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
        }
        co_return *seen;
      }(user_port()),
      std::chrono::seconds(120));
  EXPECT_EQ(statuses, (std::map<int, int>{{401, 5}, {423, 35}}));
  EXPECT_EQ(failures("victim@example.test"), 5);
}

TEST_F(Hostile, ANulCharacterInAStringIsRefusedOnItsField) {
  const Reply r = call(user_port(), Call{Method::post, "/api/public/v1/auth/login",
                                         {{"content-type", "application/json"}},
                                         R"({"email":"ann\u0000@example.test","password":"pw"})"});
  EXPECT_EQ(r.status, 422) << r.body;
  EXPECT_EQ(problem_slug(r), "input-validation");
  EXPECT_EQ(problem_detail(r), "input validation: email: NUL character in string at line 1 column 33");
  EXPECT_EQ(all_failures(), 0);
}

TEST_F(Hostile, BracketedForwardedAddressesNameTheClient) {
  const std::string user = text(random_id());
  const std::vector<std::pair<std::string, std::string>> cases{
      {"for=\"[::ffff:203.0.113.40]\"", "203.0.113.40"},
      {"for=\"[::ffff:203.0.113.41]:4711\"", "203.0.113.41"},
      {"For=\"[2001:DB8::42]\"", "2001:db8::42"},
      {"for=\"[2001:db8::43]:443\";proto=https", "2001:db8::43"},
      {"for=192.0.2.9, for=\"[::FFFF:203.0.113.44]\"", "203.0.113.44"},
  };
  for (const auto& [forwarded, expected] : cases) {
    SCOPED_TRACE(forwarded);
    reset_seen();
    Call c{Method::post, "/api/user/v1/sites",
           {{"forwarded", forwarded}, {"cookie", "hv_session_user=live:" + user}}, {}};
    c.own_key = false;
    Reply r = call(user_port(), c);
    EXPECT_TRUE(refused_by_csrf(r)) << r.body;
    auto heads = seen();
    ASSERT_FALSE(heads.empty());
    EXPECT_EQ(heads[0].client, expected);
  }
}

TEST_F(Hostile, RequestLogsNameTheRouteNeverThePath) {
  const auto filter = hv::log::parse_filter("info,halvenord::http=debug");
  ASSERT_TRUE(filter);
  hv::log::init(*filter);
  testing::internal::CaptureStdout();
  // The setup token spelled with an escape the router decodes; bytes that are no UTF-8.
  const Reply setup = call(admin_port(), Call{Method::get, "/%73etup/s3cret-setup-token", {}, {}});
  const Reply bytes = call(admin_port(), Call{Method::get, "/api/public/v1/%FF%FE/s3cret-path", {}, {}});
  const Reply fails = call(user_port(), Call{Method::post, "/api/public/v1/auth/login",
                                             {{"content-type", "application/json"}}, "{\"email\":\"\xff\"}"});
  const std::string out = testing::internal::GetCapturedStdout();
  hv::log::init(hv::log::Filter{});
  EXPECT_EQ(setup.status, 426);  // reached the setup page: not over https
  EXPECT_EQ(bytes.status, 404);

  EXPECT_EQ(out.find("s3cret"), std::string::npos) << out;
  std::istringstream lines(out);
  std::vector<std::string> routes;
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("{")) continue;
    boost::system::error_code ec;
    auto v = boost::json::parse(line, ec);
    ASSERT_FALSE(ec) << line;
    const auto& fields = v.as_object().at("fields").as_object();
    if (fields.at("message").as_string() != "finished processing request") continue;
    routes.push_back(fields.at("route").is_null() ? "null" : std::string(fields.at("route").as_string()));
  }
  EXPECT_EQ(routes, (std::vector<std::string>{"/setup/{token}", "null", "/api/public/v1/auth/login"}));
}

}  // namespace
}  // namespace hv::test::web
