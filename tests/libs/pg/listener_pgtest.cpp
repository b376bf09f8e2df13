// The LISTEN connection: delivery of notifications, reconnects after the backend is
// terminated, and the back-off when no connection can be had.
#include "pg/listener.hpp"
#include "pg_test_util.hpp"

namespace pgtest {
namespace {

using pg::Listener;
using ListenerTest = PgTest;

// Four notifications are sent and three expected. The one on the channel nobody listens to comes
// before 'last', so receiving 'last' as the third event shows that it was skipped.
TEST_F(ListenerTest, DeliversNotificationsOnEveryChannel) {
  auto pool = make_pool();
  pg::ListenerSettings settings;
  settings.keepalive = 50ms;  // several idle checks happen while the test waits
  // The second name holds double quotes, so it works only if the listener quotes channel names as
  // SQL identifiers.
  Listener listener(pool, {"jobs_inserted", "odd \"name\""}, settings);
  run([&]() -> asio::awaitable<void> {
    // Has to come before anything is sent: PostgreSQL delivers a notification only to sessions
    // already listening when it is committed.
    auto first = co_await listener.next();
    auto* subscribed = std::get_if<Listener::Subscribed>(&first);
    EXPECT_TRUE(subscribed && !subscribed->reconnected);
    EXPECT_EQ(pool.stats().open, 1u);
    EXPECT_EQ(pool.stats().idle, 0u);  // the listening connection stays out of the pool
    auto sender = PG_REQUIRE(co_await pool.acquire());
    co_await sleep_for(200ms);
    // pg_notify can take its payload as a parameter, while NOTIFY accepts only a literal. Each
    // statement here commits by itself, so the messages arrive separately and in the order sent.
    PG_REQUIRE(co_await sender.execute("SELECT pg_notify('jobs_inserted', $1)", "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"));
    PG_REQUIRE(co_await sender.execute("SELECT pg_notify('odd \"name\"', '')"));
    PG_REQUIRE(co_await sender.execute("SELECT pg_notify('not_listened', 'x')"));
    PG_REQUIRE(co_await sender.execute("NOTIFY jobs_inserted, 'last'"));
    const std::vector<std::pair<std::string, std::string>> expected{
        {"jobs_inserted", "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"}, {"odd \"name\"", ""}, {"jobs_inserted", "last"}};
    for (const auto& [channel, payload] : expected) {
      auto event = co_await listener.next();
      // Null for any other event; the coroutine then leaves, since the checks below read through
      // the pointer.
      auto* n = std::get_if<pg::Notification>(&event);
      if (!n) {
        ADD_FAILURE() << "expected a notification on " << channel << ", got event " << event.index();
        co_return;
      }
      EXPECT_EQ(n->channel, channel);
      EXPECT_EQ(n->payload, payload);
      EXPECT_EQ(n->backend_pid, sender.backend_pid());
    }
  }());
}

TEST_F(ListenerTest, ReconnectsAndListensAgainAfterItsBackendIsTerminated) {
  auto pool = make_pool();
  auto other = make_pool();  // the session that ends the listener's, held while it reconnects
  // No pause after a receive failure (the default): a pause of another stage's would outlast
  // the test's deadline.
  pg::ListenerSettings settings;
  settings.connect_retry = std::chrono::hours(1);
  settings.subscribe_retry = std::chrono::hours(1);
  Listener listener(pool, {"jobs_inserted"}, settings);
  run([&]() -> asio::awaitable<void> {
    auto first = co_await listener.next();
    EXPECT_TRUE(std::holds_alternative<Listener::Subscribed>(first));
    // Kept to show later that the listener came back on another server process.
    const auto pid = listener.backend_pid();
    EXPECT_TRUE(pid.has_value());
    auto admin = PG_REQUIRE(co_await other.acquire());
    PG_REQUIRE(co_await admin.execute("SELECT pg_terminate_backend($1)", pid.value_or(0)));

    // The loss and the recovery are two events: this call reports the failed receive, and the next
    // one returns once the channels are listened to again.
    auto failed = co_await listener.next();
    auto* f = std::get_if<Listener::Failed>(&failed);
    EXPECT_TRUE(f && f->stage == Listener::Stage::receive) << failed.index();
    if (f) EXPECT_FALSE(f->error.message().empty());
    auto again = co_await listener.next();
    auto* s = std::get_if<Listener::Subscribed>(&again);
    EXPECT_TRUE(s && s->reconnected) << again.index();
    EXPECT_TRUE(listener.backend_pid().has_value());
    EXPECT_NE(listener.backend_pid(), pid);

    // Sent only after the second Subscribed, because a notification sent while the listener was
    // disconnected would be lost.
    PG_REQUIRE(co_await admin.execute("NOTIFY jobs_inserted, 'after'"));
    auto event = co_await listener.next();
    auto* n = std::get_if<pg::Notification>(&event);
    EXPECT_TRUE(n && n->payload == "after") << event.index();
  }());
}

// The statement a backend ran last, as the server shows it.
asio::awaitable<std::string> last_statement(pg::Pool& pool, std::optional<int> pid) {
  // Failures come back as text in parentheses, so the caller's comparison fails and shows the
  // reason.
  auto conn = co_await pool.acquire();
  if (!conn) co_return "(no connection)";
  // The COALESCE around the subquery yields one row even when no session has this pid, so
  // query_one does not fail for want of a row.
  auto row = co_await conn->query_one("SELECT COALESCE((SELECT query FROM pg_stat_activity WHERE pid = $1), '')",
                                      pid.value_or(0));
  if (!row) co_return "(" + row.error().message() + ")";
  co_return row->get<std::string>(0).value_or("");
}

TEST_F(ListenerTest, UnlistenKeepsTheConnectionAndTheNextCallListensAgain) {
  auto pool = make_pool();
  auto other = make_pool();
  Listener listener(pool, {"jobs_inserted"});
  run([&]() -> asio::awaitable<void> {
    // Nothing held yet: nothing to stop.
    EXPECT_TRUE(co_await listener.unlisten());
    EXPECT_FALSE(listener.listening());
    auto first = co_await listener.next();
    EXPECT_TRUE(std::holds_alternative<Listener::Subscribed>(first));
    EXPECT_TRUE(listener.listening());
    const auto pid = listener.backend_pid();

    EXPECT_TRUE(co_await listener.unlisten());
    EXPECT_FALSE(listener.listening());
    // The same backend and one open connection: unlisten stops the delivery but does not hand the
    // connection back.
    EXPECT_EQ(listener.backend_pid(), pid);
    EXPECT_EQ(co_await last_statement(other, pid), "UNLISTEN *");
    EXPECT_EQ(pool.stats().open, 1u);

    // The event says reconnected although the backend is the same. The flag therefore means that
    // notifications may have been missed, not that the connection is new.
    auto again = co_await listener.next();
    auto* s = std::get_if<Listener::Subscribed>(&again);
    EXPECT_TRUE(s && s->reconnected) << again.index();  // what was sent meanwhile is lost
    EXPECT_TRUE(listener.listening());
    EXPECT_EQ(listener.backend_pid(), pid);
    // The name is sent in double quotes, which keeps PostgreSQL from folding its case.
    EXPECT_EQ(co_await last_statement(other, pid), "LISTEN \"jobs_inserted\"");

    auto sender = PG_REQUIRE(co_await other.acquire());
    PG_REQUIRE(co_await sender.execute("NOTIFY jobs_inserted, 'after'"));
    auto event = co_await listener.next();
    auto* n = std::get_if<pg::Notification>(&event);
    EXPECT_TRUE(n && n->payload == "after") << event.index();
  }());
}

TEST_F(ListenerTest, BacksOffWhenNoConnectionCanBeHad) {
  pg::PoolSettings pool_settings;
  // Bounds each attempt to connect. Nothing is expected to listen on port 1, so the attempt ends
  // in the pool's time-out and not in a connect error.
  pool_settings.acquire_timeout = 100ms;
  auto pool = pg::Pool::create(ioc.get_executor(), "host=127.0.0.1 port=1 user=postgres dbname=x", pool_settings);
  ASSERT_TRUE(pool);
  // Longer than the default pause, so a listener that ignored the setting would come back early.
  pg::ListenerSettings settings;
  settings.connect_retry = 6s;
  // Guards the premise above: were the default ever raised to 6 seconds or more, the test would no
  // longer show that the setting is used.
  ASSERT_GT(settings.connect_retry, pg::ListenerSettings{}.connect_retry);
  Listener listener(*pool, {"jobs_inserted"}, settings);
  run([&]() -> asio::awaitable<void> {
    auto first = co_await listener.next();
    auto* f = std::get_if<Listener::Failed>(&first);
    EXPECT_TRUE(f && f->stage == Listener::Stage::connect);
    if (f) EXPECT_EQ(f->error.kind(), pg::Error::Kind::pool_timeout);
    // Taken after the first failure was returned, so the pause falls inside the second call: 6000
    // ms, then about 100 ms of acquiring.
    const auto started = std::chrono::steady_clock::now();
    auto second = co_await listener.next();
    EXPECT_TRUE(std::holds_alternative<Listener::Failed>(second));
    // The back-off, then another acquire time-out.
    EXPECT_GE(elapsed_ms(started), 6000);
    EXPECT_FALSE(listener.backend_pid().has_value());
  }());
}

}  // namespace
}  // namespace pgtest
