// Outgoing webhook delivery against a loopback receiver over the real PostgreSQL: the body
// and its signature as the receiver checks them, answers 204 / 404 / 500 / none, missing
// channels and URLs, the retry schedule and the give-up, the producer insert and the loop.
#include "daemon/jobs/webhook_dispatch.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "pg/pool.hpp"
#include "support/run_co.hpp"
#include "support/services.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/uuid/random_generator.hpp>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <gtest/gtest.h>

#include <mutex>

namespace {

namespace asio = boost::asio;
namespace wd = halvenord::jobs::kinds::webhook_dispatch;
using boost::uuids::uuid;

struct Received {
  std::string path;
  std::string content_type;
  std::optional<std::string> signature;
  std::string body;
};

// The receiver's own check of the signature header (RFC 2104 HMAC-SHA-256, lower-case hex).
std::string expected_signature(const std::string& key, const std::string& body) {
  unsigned char tag[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(body.data()),
       body.size(), tag, &len);
  std::string out = "sha256=";
  for (unsigned i = 0; i < len; ++i) out += fmt::format("{:02x}", tag[i]);
  return out;
}

class WebhookTest : public ::testing::Test {
 protected:
  asio::io_context ioc;
  halvenord::AppState state;
  std::optional<http::Server> receiver;
  std::mutex mutex;
  std::vector<Received> received;
  bool serving = false;

  void SetUp() override {
    auto pool = pg::Pool::create(ioc.get_executor(), hv::test::fresh_database());
    ASSERT_TRUE(pool.has_value());
    state.db = std::make_shared<pg::Pool>(std::move(*pool));
    http::Router r;
    auto record = [this](const http::Request& req, std::string_view body) {
      Received got;
      got.path = std::string(req.path());
      got.content_type = std::string(req.headers().get("content-type").value_or(""));
      if (auto s = req.headers().get("x-halvenore-signature")) got.signature = std::string(*s);
      got.body = std::string(body);
      std::lock_guard lock(mutex);
      received.push_back(std::move(got));
    };
    for (auto [path, status] : {std::pair{"/ok", 204}, {"/missing", 404}, {"/boom", 500}, {"/moved", 302}}) {
      r.post(path, [record, status](http::Request req) -> asio::awaitable<http::Response> {
        auto body = co_await req.read_body();
        record(req, body ? *body : std::string_view());
        http::Response res(status);
        if (status == 302) res.headers().set("location", "/ok");
        co_return res;
      });
    }
    r.post("/hang", [record](http::Request req) -> asio::awaitable<http::Response> {
      auto body = co_await req.read_body();
      record(req, body ? *body : std::string_view());
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::seconds(5));
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
      co_return http::Response(204);
    });
    auto server = http::Server::bind(ioc.get_executor(), {asio::ip::make_address("127.0.0.1"), 0}, r.handler());
    ASSERT_TRUE(server.has_value());
    receiver.emplace(std::move(*server));
    serving = true;
    asio::co_spawn(ioc, receiver->run(), [this](std::exception_ptr, auto) { serving = false; });
  }

  void TearDown() override {
    receiver->stop();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (serving && std::chrono::steady_clock::now() < until) ioc.run_one_for(std::chrono::milliseconds(20));
    receiver.reset();
    state.db.reset();
    ioc.run_for(std::chrono::milliseconds(50));
  }

  template <class T>
  T run(asio::awaitable<T> aw) {
    return hv::test::run_co(ioc, std::move(aw), std::chrono::seconds(60));
  }
  std::string url(std::string_view path) { return fmt::format("http://127.0.0.1:{}{}", receiver->port(), path); }

  // One statement with text parameters; the rows' first column as text (NULL -> "NULL").
  std::vector<std::string> sql(std::string text, std::vector<std::string> params = {}) {
    auto pool = state.db;
    return run([](std::shared_ptr<pg::Pool> p, std::string q, std::vector<std::string> ps)
                   -> asio::awaitable<std::vector<std::string>> {
      std::vector<std::string> out;
      auto conn = co_await p->acquire();
      EXPECT_TRUE(conn.has_value());
      if (!conn) co_return out;
      std::vector<pg::Param> params;
      for (auto& s : ps) params.push_back(pg::to_param(s));
      auto rows = co_await conn->query_params(std::move(q), std::move(params));
      EXPECT_TRUE(rows.has_value()) << (rows ? "" : pg::to_string(rows.error()));
      if (!rows) co_return out;
      for (const auto& row : *rows) {
        auto v = row.get<std::optional<std::string>>(0);
        out.push_back(v && *v ? **v : "NULL");
      }
      co_return out;
    }(pool, std::move(text), std::move(params)));
  }
  std::string one(std::string text, std::vector<std::string> params = {}) {
    auto rows = sql(std::move(text), std::move(params));
    return rows.empty() ? "" : rows.front();
  }

  // A channel (secret given as text, or NULL) and its id.
  std::string channel(const std::string& config_json, std::optional<std::string> secret, bool enabled = true) {
    if (secret) {
      return one("INSERT INTO notifications_channels (id, config, secret, enabled) VALUES (gen_random_uuid(), "
                 "$1::jsonb, convert_to($2, 'UTF8'), $3::boolean) RETURNING id::text",
                 {config_json, *secret, enabled ? "true" : "false"});
    }
    return one("INSERT INTO notifications_channels (id, config, enabled) VALUES (gen_random_uuid(), $1::jsonb, "
               "$2::boolean) RETURNING id::text",
               {config_json, enabled ? "true" : "false"});
  }
  std::string channel_to(std::string_view path, std::optional<std::string> secret = std::nullopt) {
    return channel(fmt::format(R"({{"url":"{}"}})", url(path)), std::move(secret));
  }
  // A queued row for `channel_id`, created `age_secs` ago.
  std::string row(const std::string& channel_id, const std::string& payload = R"({"b":2,"a":{"z":1,"y":[true]}})",
                  int age_secs = 0) {
    return one("INSERT INTO outgoing_webhooks (id, event_type, payload, target_channel, created_at) VALUES "
               "(gen_random_uuid(), 'account.created', $1::jsonb, $2::uuid, now() - make_interval(secs => $3::int)) "
               "RETURNING id::text",
               {payload, channel_id, std::to_string(age_secs)});
  }
  hv::Result<bool, halvenord::jobs::JobError> dispatch(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    wd::DispatchOptions o;
    o.timeout = timeout;
    return run(wd::dispatch_one(state, o));
  }
  std::string column(const std::string& id, const std::string& expr) {
    return one(fmt::format("SELECT ({})::text FROM outgoing_webhooks WHERE id = $1::uuid", expr), {id});
  }
  std::vector<Received> seen() {
    std::lock_guard lock(mutex);
    return received;
  }
};

TEST_F(WebhookTest, DeliversASignedBodyTheReceiverCanVerify) {
  const auto ch = channel_to("/ok", "s3cret");
  const auto id = row(ch);
  auto r = dispatch();
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_TRUE(*r);
  auto got = seen();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].content_type, "application/json");
  EXPECT_EQ(got[0].body, R"({"data":{"a":{"y":[true],"z":1},"b":2},"event":"account.created","id":")" + id + R"("})");
  ASSERT_TRUE(got[0].signature.has_value());
  EXPECT_EQ(*got[0].signature, expected_signature("s3cret", got[0].body));
  EXPECT_NE(column(id, "delivered_at"), "NULL");
  EXPECT_EQ(column(id, "attempts"), "0");
  EXPECT_NE(column(id, "last_attempt_at"), "NULL");
  // Nothing else is due.
  auto again = dispatch();
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(*again);
  EXPECT_EQ(seen().size(), 1u);
}

TEST_F(WebhookTest, NoSignatureWithoutASecretOrWithAnEmptyOne) {
  for (std::optional<std::string> secret : {std::optional<std::string>{}, std::optional<std::string>{""}}) {
    const auto id = row(channel_to("/ok", secret));
    auto r = dispatch();
    ASSERT_TRUE(r.has_value() && *r);
    EXPECT_NE(column(id, "delivered_at"), "NULL");
  }
  auto got = seen();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_FALSE(got[0].signature.has_value());
  EXPECT_FALSE(got[1].signature.has_value());
}

TEST_F(WebhookTest, FailedAnswersAreRecordedWithoutTheUrl) {
  struct Case {
    std::string config;
    std::string error;
    std::chrono::milliseconds timeout{10'000};
  };
  const std::string port = std::to_string(receiver->port());
  const std::vector<Case> cases = {
      {R"({"url":"http://127.0.0.1:)" + port + R"(/missing?key=hidden"})", "http 404 Not Found"},
      {R"({"url":"http://127.0.0.1:)" + port + R"(/boom"})", "http 500 Internal Server Error"},
      {R"({"url":"http://127.0.0.1:)" + port + R"(/moved"})", "http 302 Found"},  // redirects are not followed
      {R"({"url":"http://127.0.0.1:)" + port + R"(/hang"})", "timeout", std::chrono::milliseconds(500)},
      {R"({"url":"not a url at all"})", "transport: invalid url"},
      {R"({"url":"http://127.0.0.1:1/closed?token=hidden"})", "transport: connection failed"},
      {R"({"url":5})", "channel config missing 'url'"},
      {R"({})", "channel config missing 'url'"},
      {R"(["http://127.0.0.1/"])", "channel config missing 'url'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    const auto id = row(channel(c.config, "k"));
    auto r = dispatch(c.timeout);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_TRUE(*r);
    EXPECT_EQ(column(id, "last_error"), c.error);
    EXPECT_EQ(column(id, "attempts"), "1");
    EXPECT_EQ(column(id, "delivered_at"), "NULL");
    // Its retry falls due a minute later; on a slow machine the cases take longer than that, and
    // the oldest due row would then go out in place of the next case's.
    sql("UPDATE outgoing_webhooks SET next_attempt_at = 'infinity' WHERE id = $1::uuid", {id});
  }
  // The 302 was not followed to /ok.
  for (const auto& g : seen()) EXPECT_NE(g.path, "/ok");
}

TEST_F(WebhookTest, RetriesFollowTheScheduleThenGiveUp) {
  // A disabled channel and a missing one fail alike.
  const auto disabled = channel(fmt::format(R"({{"url":"{}"}})", url("/ok")), std::nullopt, false);
  const auto id = row(disabled);
  const std::int64_t delays[] = {60, 300, 900, 3600, 21600};
  for (int attempt = 1; attempt <= 5; ++attempt) {
    SCOPED_TRACE(attempt);
    auto r = dispatch();
    ASSERT_TRUE(r.has_value() && *r);
    EXPECT_EQ(column(id, "attempts"), std::to_string(attempt));
    EXPECT_EQ(column(id, "last_error"), "channel disabled or missing");
    // The next attempt is `delay` after this one.
    const auto wait = std::stoll(column(id, "round(extract(epoch FROM next_attempt_at - last_attempt_at))"));
    EXPECT_EQ(wait, delays[attempt - 1]);
    // Not due before its time...
    auto early = dispatch();
    ASSERT_TRUE(early.has_value());
    EXPECT_FALSE(*early);
    // ...then the clock moves on by the delay.
    sql("UPDATE outgoing_webhooks SET next_attempt_at = next_attempt_at - make_interval(secs => $1::int), "
        "last_attempt_at = last_attempt_at - make_interval(secs => $1::int) WHERE id = $2::uuid RETURNING id::text",
        {std::to_string(delays[attempt - 1]), id});
  }
  // Abandoned after the fifth failure, even once due by time.
  auto after = dispatch();
  ASSERT_TRUE(after.has_value());
  EXPECT_FALSE(*after);
  EXPECT_EQ(column(id, "attempts"), "5");
  EXPECT_EQ(seen().size(), 0u);
}

TEST_F(WebhookTest, RetryDelayIndexIsClamped) {
  const std::pair<std::int32_t, std::int64_t> cases[] = {{0, 60}, {1, 60}, {2, 300}, {3, 900}, {4, 3600}, {5, 21600}, {9, 21600}};
  for (auto [n, d] : cases) EXPECT_EQ(wd::retry_delay_secs(n), d) << n;
  EXPECT_EQ(wd::status_text(503), "503 Service Unavailable");
  EXPECT_EQ(wd::status_text(299), "299 <unknown status code>");
}

TEST_F(WebhookTest, DueRowsGoOutOldestFirst) {
  const auto ch = channel_to("/ok");
  const auto newest = row(ch, R"({"n":3})", 0);
  const auto oldest = row(ch, R"({"n":1})", 30);
  const auto middle = row(ch, R"({"n":2})", 20);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(dispatch().value_or(false));
  auto got = seen();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_NE(got[0].body.find(oldest), std::string::npos);
  EXPECT_NE(got[1].body.find(middle), std::string::npos);
  EXPECT_NE(got[2].body.find(newest), std::string::npos);
}

TEST_F(WebhookTest, ProducerInsertFollowsEnabledSubscriptions) {
  const auto a = channel_to("/ok");
  const auto b = channel_to("/ok");
  sql("INSERT INTO alerts_config (id, alert_type, channel_ids, enabled) VALUES (gen_random_uuid(), 'backup.failed', "
      "ARRAY[$1::uuid, $2::uuid, $1::uuid], true), (gen_random_uuid(), 'backup.failed', ARRAY[$2::uuid], false) "
      "RETURNING id::text",
      {a, b});
  boost::json::object payload;
  payload["account_id"] = "x";
  auto n = run(wd::enqueue(state.db, "backup.failed", boost::json::value(payload)));
  ASSERT_TRUE(n.has_value()) << n.error().to_string();
  EXPECT_EQ(*n, 3u);  // a twice, b once; the disabled row adds nothing
  auto none = run(wd::enqueue(state.db, "restore.completed", boost::json::value(payload)));
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, 0u);
  EXPECT_EQ(one("SELECT count(*)::text FROM outgoing_webhooks WHERE event_type = 'backup.failed' AND attempts = 0 "
                "AND next_attempt_at <= now()"),
            "3");
}

TEST_F(WebhookTest, LoopDrainsAfterItsPauseAndEndsOnShutdown) {
  const auto ch = channel_to("/ok");
  for (int i = 0; i < 3; ++i) row(ch);
  auto shutdown = hv::ShutdownSignal::create();
  bool ended = false;
  asio::co_spawn(asio::make_strand(ioc),
                 halvenord::jobs::worker_pool::webhook_loop(state, shutdown, std::chrono::milliseconds(100)),
                 [&ended](std::exception_ptr e) {
                   EXPECT_FALSE(e);
                   ended = true;
                 });
  // Each phase has a bound of its own, generous: every attempt builds its HTTP client, which is
  // slow on a loaded machine.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (seen().size() < 3 && std::chrono::steady_clock::now() < until) ioc.run_one_for(std::chrono::milliseconds(20));
  EXPECT_EQ(seen().size(), 3u);
  EXPECT_FALSE(ended);
  shutdown->raise();
  until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!ended && std::chrono::steady_clock::now() < until) ioc.run_one_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(ended);
  EXPECT_EQ(one("SELECT count(*)::text FROM outgoing_webhooks WHERE delivered_at IS NULL"), "0");
}

}  // namespace
