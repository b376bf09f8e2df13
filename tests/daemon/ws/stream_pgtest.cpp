// The job stream end to end: tickets minted over HTTP, a real WebSocket client on both
// listeners, ownership on the user listener, the rejection answers, and jobs followed from
// `started` through `step_finished` to `done`: run by the worker pool with the job tests' kind,
// and published through the hub directly where a test needs exact control of the events.
#include "../jobs/jobs_fixture.hpp"
#include "common/json.hpp"
#include "daemon/ids.hpp"
#include "daemon/jobs/events.hpp"
#include "daemon/middleware/extensions.hpp"
#include "daemon/routes/principal.hpp"
#include "daemon/routes/public/ws_token.hpp"
#include "daemon/ws/handler.hpp"
#include "daemon/ws/ticket.hpp"
#include "http/client.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "pg/pool.hpp"
#include "redis/pool.hpp"
#include "support/run_co.hpp"
#include "support/ws_client.hpp"
#include "support/services.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/uuid/random_generator.hpp>
#include <fmt/format.h>

#include <gtest/gtest.h>

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::uuids::uuid;
using halvenord::RouterKind;
using halvenord::jobs::JobEvent;

// Runs an admin and a user HTTP server in the test process and follows job events through them
// with a WebSocket client, against a real database and Redis. A test mints a ticket over HTTP,
// opens the socket with it and, from the on_open callback, triggers the events, so that the
// handler has subscribed before they are sent. Servers, clients and workers share one io_context,
// which moves forward while a test waits in run(). The first fixture publishes through the hub by
// hand; the one derived from it adds a worker pool that claims rows from the jobs table.
uuid new_id() {
  thread_local boost::uuids::random_generator gen;
  return gen();
}
std::string text(const uuid& u) { return halvenord::ids::to_string(u); }

// The stand-in authenticator: cookie "session=<uuid>" is a session of that user on the
// request's listener; "Authorization: Bearer <uuid>" an API token of that user.
asio::awaitable<hv::Result<halvenord::auth::AuthUser, halvenord::ApiError>> stand_in(http::Request head,
                                                                                     halvenord::AppState) {
  // The kind is put into the request by the layer in tree(). A request without it, or one marked
  // Public, is refused before any credential is looked at.
  const auto* kind = head.extensions().get<RouterKind>();
  if (kind == nullptr || *kind == RouterKind::Public) co_return std::unexpected(halvenord::ApiError::unauthenticated());
  halvenord::auth::AuthUser u;
  // The cookie is tried first, and a malformed one ends in a refusal without falling through to
  // the Authorization header.
  if (auto c = head.cookie("session")) {
    auto id = halvenord::ids::parse_uuid(*c);
    if (!id) co_return std::unexpected(halvenord::ApiError::unauthenticated());
    ::auth::SessionRecord rec;
    rec.user_id = *id;
    // The origin follows the listener, not the cookie: the same cookie text is an admin session on
    // one port and a user session on the other.
    rec.origin = *kind == RouterKind::Admin ? ::auth::SessionOrigin::Admin : ::auth::SessionOrigin::User;
    u.user_id = *id;
    u.principal = rec;
    co_return u;
  }
  // A token is accepted here on both listeners, so the 401 that an admin mint gives for a token
  // has to come from the mint route itself. substr(7) drops the seven characters of "Bearer ".
  if (auto b = head.headers().get("authorization"); b && b->starts_with("Bearer ")) {
    auto id = halvenord::ids::parse_uuid(b->substr(7));
    if (!id) co_return std::unexpected(halvenord::ApiError::unauthenticated());
    ::auth::ApiTokenRecord rec;
    rec.user_id = *id;
    u.user_id = *id;
    u.principal = rec;
    co_return u;
  }
  co_return std::unexpected(halvenord::ApiError::unauthenticated());
}

using hv::test::WsResult;
using hv::test::ws_get;

// Brings up both listeners on free local ports with their own database, and offers helpers to mint
// tickets, follow a job and insert rows. The helpers block by driving ioc, so they are for the
// test body, not for code that already runs on the context.
class StreamTest : public ::testing::Test {
 protected:
  // Declared first and so destroyed last: the pools and servers below are built on its executor.
  asio::io_context ioc;
  halvenord::AppState state;
  // Shared with the handlers through state.events, so a test publishes into the same channels that
  // the sockets read.
  std::shared_ptr<halvenord::JobEventHub> hub = std::make_shared<halvenord::JobEventHub>();
  std::optional<http::Server> admin, user;
  // Number of server coroutines that have not finished; TearDown waits for it to reach zero.
  int running = 0;

  // Builds the routes of one listener. The socket route sits under the listener's own prefix,
  // while the mint route has the same path on both, so only the kind inserted by the layer tells
  // the two mint calls apart.
  static http::Router tree(halvenord::AppState s, RouterKind kind, std::string_view prefix) {
    http::Router api;
    api.get("/ws/jobs/{id}", halvenord::ws::handler::job_socket(s));
    http::Router pub;
    pub.post("/ws/token", halvenord::routes::public_::ws_token::mint(s));
    http::Router root;
    root.nest(prefix, std::move(api));
    root.nest("/api/public/v1", std::move(pub));
    // The kind is captured by value because the wrapped handler runs long after tree() has
    // returned. It is inserted before next is called, since the authenticator reads it from the
    // request.
    root.layer([kind](http::Handler next) -> http::Handler {
      return [next, kind](http::Request req) {
        req.extensions().insert(kind);
        return next(std::move(req));
      };
    });
    return root;
  }

  void SetUp() override {
    // The hook takes effect outside this object as well, so TearDown sets it back to null.
    halvenord::auth::set_authenticate_hook(&stand_in);
    auto pool = pg::Pool::create(ioc.get_executor(), hv::test::fresh_database());
    ASSERT_TRUE(pool.has_value());
    state.db = std::make_shared<pg::Pool>(std::move(*pool));
    auto redis = redis::RedisPool::open(ioc.get_executor(), hv::test::redis_url());
    ASSERT_TRUE(redis.has_value());
    state.redis = std::move(*redis);
    state.tickets = std::make_shared<halvenord::RedisTicketStore>(state.redis);
    state.events = hub;
    // Port 0 lets the system pick a free port for each server; tests read the real one from
    // port().
    const tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    // tree() takes state by value, so the database, Redis, tickets and events members have to be
    // filled in before this point. A member set later does not reach these handlers.
    auto a = http::Server::bind(ioc.get_executor(), ep, tree(state, RouterKind::Admin, "/api/admin/v1").handler());
    auto u = http::Server::bind(ioc.get_executor(), ep, tree(state, RouterKind::User, "/api/user/v1").handler());
    ASSERT_TRUE(a.has_value() && u.has_value());
    admin.emplace(std::move(*a));
    user.emplace(std::move(*u));
    // Counted up before the spawn and down in the completion handler, which ignores how run()
    // ended. The handler captures this, so the fixture has to outlive both coroutines.
    for (auto* s : {&*admin, &*user}) {
      ++running;
      asio::co_spawn(ioc, s->run(), [this](std::exception_ptr, auto) { --running; });
    }
  }

  void TearDown() override {
    admin->stop();
    user->stop();
    // The wait is bounded: a server that does not stop costs 15 seconds instead of hanging the
    // whole run.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (running > 0 && std::chrono::steady_clock::now() < until) ioc.run_one_for(std::chrono::milliseconds(20));
    // Servers go first, then the state with its pools, and the context runs for another 50 ms so
    // that work still queued by their destruction can finish while the context exists.
    admin.reset();
    user.reset();
    state = {};
    ioc.run_for(std::chrono::milliseconds(50));
    halvenord::auth::set_authenticate_hook(nullptr);
  }

  // Drives ioc until the awaitable finishes, with a budget of 60 seconds. The servers and workers
  // on the same context make progress during this call, which is how a client and its server can
  // share one thread.
  template <class T>
  T run(asio::awaitable<T> aw) {
    return hv::test::run_co(ioc, std::move(aw), std::chrono::seconds(60));
  }

  // POST /api/public/v1/ws/token; the status and the body.
  std::pair<int, std::string> mint_call(std::uint16_t port, std::vector<std::pair<std::string, std::string>> headers) {
    auto client = http::Client::make();
    http::ClientRequest req;
    req.method = http::Method::post;
    req.url = fmt::format("http://127.0.0.1:{}/api/public/v1/ws/token", port);
    for (auto& [k, v] : headers) req.headers.set(k, v);
    auto res = run(client->send(std::move(req)));
    // A transport failure comes back as status -1 with the error text as the body, so the caller's
    // status check fails and prints the reason.
    if (!res) return {-1, res.error().to_string()};
    return {res->status, res->body};
  }
  // Mints with a session cookie for u. A failed mint is recorded without stopping the test, and a
  // body without a ticket gives an empty string, so callers carry on with a ticket that cannot
  // match.
  std::string mint(std::uint16_t port, const uuid& u) {
    auto [status, body] = mint_call(port, {{"cookie", "session=" + text(u)}});
    EXPECT_EQ(status, 200) << body;
    auto v = hv::json::parse(body);
    if (!v || !v->is_object() || !v->as_object().contains("ticket")) return "";
    return std::string(v->as_object().at("ticket").as_string());
  }
  // Opens the job's socket and collects what arrives. stop_after caps the number of frames, and
  // its default of 100 is well above what these tests send, so streams here end from the server's
  // side. on_open is the place to publish events, because ones sent before the handler subscribes
  // are lost.
  WsResult follow(std::uint16_t port, std::string_view tree_prefix, const uuid& job, const std::string& ticket,
                  std::size_t stop_after = 100, std::function<void()> on_open = {}) {
    return run(ws_get(port, fmt::format("{}/ws/jobs/{}?ticket={}", tree_prefix, text(job), ticket), stop_after,
                      std::move(on_open)));
  }
  void exec(const std::string& q, std::vector<std::string> params) {
    auto pool = state.db;
    // The coroutine captures nothing and takes its inputs by value, so its frame owns them. It
    // uses EXPECT with an explicit co_return, because ASSERT expands to a plain return, which a
    // coroutine does not allow.
    run([](std::shared_ptr<pg::Pool> p, std::string sql, std::vector<std::string> ps) -> asio::awaitable<void> {
      auto conn = co_await p->acquire();
      EXPECT_TRUE(conn.has_value());
      if (!conn) co_return;
      // Values are bound from strings, which is why the statements passed in cast their uuid
      // parameters themselves.
      std::vector<pg::Param> params;
      for (auto& s : ps) params.push_back(pg::to_param(s));
      auto r = co_await conn->query_params(std::move(sql), std::move(params));
      EXPECT_TRUE(r.has_value()) << (r ? "" : pg::to_string(r.error()));
    }(pool, q, std::move(params)));
  }
  // A jobs row whose enqueueing request was `actor`'s (an audit_log row under its correlation id).
  uuid job_of(const uuid& actor) {
    // The correlation id is the one link between the two rows: the jobs row names no user, and
    // ownership is found through the audit row that carries the same id.
    const uuid job = new_id(), corr = new_id();
    exec("INSERT INTO jobs (id, correlation_id, kind, payload) VALUES ($1::uuid, $2::uuid, 'provision_site', '{}')",
         {text(job), text(corr)});
    exec("INSERT INTO audit_log (created_at, actor_user_id, action, correlation_id, prev_hash, row_hash) VALUES "
         "(now(), $1::uuid, 'site.create', $2::uuid, '\\x00', '\\x00')",
         {text(actor), text(corr)});
    return job;
  }
};

// The runner's side of one job, published once the follower is connected.
void publish_job(halvenord::JobEventHub& hub, const uuid& job, std::size_t steps, bool succeed) {
  // Registering a job that is already in the hub joins its channel, so these sends reach a
  // follower who subscribed earlier.
  auto runner = hub.register_job(job);
  auto persist = runner;
  for (std::size_t i = 0; i < steps; ++i) {
    boost::json::object s;
    s["kind"] = "write_file";
    s["n"] = i;
    persist.send(JobEvent{JobEvent::StepFinished{i, s}});
  }
  // The second sender is dropped first, as when the step writer finishes ahead of the runner. The
  // channel stays open because runner still holds it.
  persist = {};
  JobEvent::Done done;
  done.status = succeed ? "succeeded" : "failed";
  // Left unset on success, which shows up as "error":null in the frame.
  if (!succeed) done.error = "helper error: disk full";
  runner.send(JobEvent{done});
  // Done is already in the channel, so a follower reads it before the close that comes once this
  // entry and runner are gone.
  hub.remove(job);
}

TEST_F(StreamTest, UserFollowsHisJobToItsDoneFrame) {
  const uuid me = new_id();
  const uuid job = job_of(me);
  // The temporary sender ends with this statement, but the hub entry stays and keeps the job open
  // to subscribers. The event itself has no receiver and is dropped, so three frames are expected
  // below and not four.
  hub->register_job(job).send(JobEvent{JobEvent::Started{job, "provision_site", {}, {}}});  // before subscribing
  const auto ticket = mint(user->port(), me);
  // 43 characters is what 32 bytes take in unpadded base64: ten groups of 3 bytes give 40, and the
  // 2 bytes left over give 3.
  ASSERT_EQ(ticket.size(), 43u);
  auto got = follow(user->port(), "/api/user/v1", job, ticket, 100, [&] { publish_job(*hub, job, 2, true); });
  EXPECT_EQ(got.status, 101);
  ASSERT_EQ(got.frames.size(), 3u);
  EXPECT_EQ(got.frames[0], R"({"kind":"step_finished","step_index":0,"step":{"kind":"write_file","n":0}})");
  EXPECT_EQ(got.frames[1], R"({"kind":"step_finished","step_index":1,"step":{"kind":"write_file","n":1}})");
  EXPECT_EQ(got.frames[2], R"({"kind":"done","status":"succeeded","error":null})");
  EXPECT_TRUE(got.close_frame);
}

TEST_F(StreamTest, AdminFollowsAnyJobFromStartedOn) {
  const uuid job = new_id();  // no row needed on the admin listener
  hub->register_job(job);
  // The ticket belongs to a random user with no tie to the job, so the stream shows that the admin
  // side does not check ownership.
  const auto ticket = mint(admin->port(), new_id());
  auto got = follow(admin->port(), "/api/admin/v1", job, ticket, 100, [&] {
    auto tx = hub->register_job(job);
    // Sent from on_open, so it is delivered here, unlike the early event in the user test. Zero
    // and one second after the epoch differ in the fifth element of the arrays below.
    tx.send(JobEvent{JobEvent::Started{job, "backup_run", hv::TimePoint(std::chrono::seconds(0)),
                                       hv::TimePoint(std::chrono::seconds(1))}});
    // One step and a failure follow the started event, which makes three frames. The channel
    // closes when tx ends with this callback.
    publish_job(*hub, job, 1, false);
  });
  EXPECT_EQ(got.status, 101);
  ASSERT_EQ(got.frames.size(), 3u);
  EXPECT_EQ(got.frames[0], R"({"kind":"started","job_id":")" + text(job) +
                               R"(","job_kind":"backup_run","queued_at":[1970,1,0,0,0,0,0,0,0],"started_at":[1970,1,0,0,1,0,0,0,0]})");
  EXPECT_EQ(got.frames[2], R"({"kind":"done","status":"failed","error":"helper error: disk full"})");
  EXPECT_TRUE(got.close_frame);
}

// The id has no hub entry, yet the upgrade still succeeds: the answer is a single frame, without
// an error member, and the connection ends with no close frame.
TEST_F(StreamTest, JobNotRunningGetsOneUnknownFrame) {
  const auto ticket = mint(admin->port(), new_id());
  auto got = follow(admin->port(), "/api/admin/v1", new_id(), ticket);
  EXPECT_EQ(got.status, 101);
  ASSERT_EQ(got.frames.size(), 1u);
  EXPECT_EQ(got.frames[0], R"({"kind":"done","status":"unknown"})");
  EXPECT_FALSE(got.close_frame);
}

TEST_F(StreamTest, ChannelClosingWithoutDoneEndsWithACloseFrame) {
  const uuid job = new_id();
  // The returned sender is discarded at once, so the hub entry alone keeps the channel open.
  // Removing it in on_open closes the channel with nothing sent.
  hub->register_job(job);
  const auto ticket = mint(admin->port(), new_id());
  auto got = follow(admin->port(), "/api/admin/v1", job, ticket, 100, [&] { hub->remove(job); });
  EXPECT_EQ(got.status, 101);
  EXPECT_TRUE(got.frames.empty());
  EXPECT_TRUE(got.close_frame);
}

TEST_F(StreamTest, ForeignUserIsRefusedWithNotFound) {
  const uuid owner = new_id(), other = new_id();
  const uuid job = job_of(owner);
  // The job is live in the hub, so the refusal below can only stem from who is asking, not from
  // the job being absent.
  hub->register_job(job);
  // The answer is the one for a job that does not exist, so it does not reveal that another user
  // has it.
  auto got = follow(user->port(), "/api/user/v1", job, mint(user->port(), other));
  EXPECT_EQ(got.status, 404);
  EXPECT_NE(got.body.find("not found"), std::string::npos) << got.body;
  hub->remove(job);
}

TEST_F(StreamTest, TicketsAreSingleUseAndBoundToTheirListener) {
  const uuid me = new_id();
  // The job has a row but no hub entry. That is enough here, as an accepted follower is upgraded
  // with 101 and gets the unknown frame.
  const uuid job = job_of(me);
  // A ticket refused with 404 is consumed all the same.
  const auto t1 = mint(user->port(), new_id());
  // The first call gets past the ticket check and fails on ownership; the second finds the ticket
  // gone and so changes from 404 to 401.
  EXPECT_EQ(follow(user->port(), "/api/user/v1", job, t1).status, 404);
  EXPECT_EQ(follow(user->port(), "/api/user/v1", job, t1).status, 401);
  // A replayed ticket after a successful stream.
  const auto t2 = mint(user->port(), me);
  EXPECT_EQ(follow(user->port(), "/api/user/v1", job, t2).status, 101);
  auto replay = follow(user->port(), "/api/user/v1", job, t2);
  EXPECT_EQ(replay.status, 401);
  EXPECT_NE(replay.body.find("unauthenticated"), std::string::npos) << replay.body;
  // Scope against listener, both ways; the ticket is used up by the refusal.
  const auto admin_ticket = mint(admin->port(), me);
  // The order matters in each pair: the wrong listener comes first, and the matching listener then
  // refuses too, which shows that the mismatch used the ticket up.
  EXPECT_EQ(follow(user->port(), "/api/user/v1", job, admin_ticket).status, 401);
  EXPECT_EQ(follow(admin->port(), "/api/admin/v1", job, admin_ticket).status, 401);
  const auto user_ticket = mint(user->port(), me);
  EXPECT_EQ(follow(admin->port(), "/api/admin/v1", job, user_ticket).status, 401);
  EXPECT_EQ(follow(user->port(), "/api/user/v1", job, user_ticket).status, 401);
  EXPECT_EQ(follow(user->port(), "/api/user/v1", job, "made-up").status, 401);
}

TEST_F(StreamTest, FrameworkRejectionsComeBeforeTheTicket) {
  const uuid me = new_id();
  // One good ticket serves the whole test. The third case sends it with a bad job id, and the last
  // check needs it to be unspent.
  const auto ticket = mint(admin->port(), me);
  struct Case {
    std::string target;
    int status;
    std::string body_start;
  };
  const Case cases[] = {
      {"/api/admin/v1/ws/jobs/" + text(new_id()), 400, "Failed to deserialize query string: missing field `ticket`"},
      {"/api/admin/v1/ws/jobs/" + text(new_id()) + "?ticket=a&ticket=b", 400,
       "Failed to deserialize query string: duplicate field `ticket`"},
      {"/api/admin/v1/ws/jobs/nope?ticket=" + ticket, 400, "Invalid URL: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    // Calls ws_get directly because follow() would build a well-formed target.
    auto got = run(ws_get(admin->port(), c.target, 100, {}));
    EXPECT_EQ(got.status, c.status);
    // Compares the start of the body alone, as the text after "Invalid URL: " is left open.
    EXPECT_TRUE(got.body.starts_with(c.body_start)) << got.body;
  }
  // None of them consumed the ticket.
  EXPECT_EQ(follow(admin->port(), "/api/admin/v1", new_id(), ticket).status, 101);
}

TEST_F(StreamTest, MintAnswers) {
  const uuid me = new_id();
  // The admin listener mints for sessions only.
  EXPECT_EQ(mint_call(admin->port(), {{"authorization", "Bearer " + text(me)}}).first, 401);
  EXPECT_EQ(mint_call(admin->port(), {}).first, 401);
  EXPECT_EQ(mint_call(user->port(), {}).first, 401);
  // An API token on the user listener follows its own user's jobs.
  auto [status, body] = mint_call(user->port(), {{"authorization", "Bearer " + text(me)}});
  ASSERT_EQ(status, 200) << body;
  // Redeems straight from the store to read the claims behind the ticket. This spends the ticket,
  // so it could not be used to open a socket afterwards.
  auto by_token = run(state.tickets->redeem(std::string(hv::json::parse(body)->as_object().at("ticket").as_string())));
  ASSERT_TRUE(by_token.has_value());
  EXPECT_EQ(by_token->scope, halvenord::TicketScope::UserOwnJobs);
  EXPECT_EQ(by_token->user_id, me);
  // The scope follows the listener's session.
  auto claims = run(state.tickets->redeem(mint(admin->port(), me)));
  // The same user and the same cookie give AdminAllJobs here and UserOwnJobs below; the port used
  // for minting makes the difference.
  ASSERT_TRUE(claims.has_value());
  EXPECT_EQ(claims->scope, halvenord::TicketScope::AdminAllJobs);
  EXPECT_EQ(claims->user_id, me);
  claims = run(state.tickets->redeem(mint(user->port(), me)));
  ASSERT_TRUE(claims.has_value());
  EXPECT_EQ(claims->scope, halvenord::TicketScope::UserOwnJobs);
}

// The store out of reach: the client is told to come back, with no text of the store's.
TEST_F(StreamTest, MintWithRedisGoneIsUnavailable) {
  // A store over a server that is not there.
  auto dead = redis::RedisPool::open(ioc.get_executor(), "redis://127.0.0.1:1/0");
  // Opening succeeds with no server at that address, so the failure first shows when the mint
  // tries to store a ticket.
  ASSERT_TRUE(dead.has_value());
  // A copy, so that the fixture's own ticket store stays as it was.
  auto s = state;
  s.tickets = std::make_shared<halvenord::RedisTicketStore>(std::move(*dead));
  http::Request req(http::Method::post, "/api/public/v1/ws/token");
  // The handler is called without a router, so the kind that the layer would add has to be
  // inserted by hand; without it the answer would be a 401 and the store would not be reached.
  req.extensions().insert(RouterKind::Admin);
  req.headers().set("cookie", "session=" + text(new_id()));
  auto res = run(halvenord::routes::public_::ws_token::mint(s, std::move(req)));
  EXPECT_EQ(res.status(), 503);
  EXPECT_NE(res.body().find("\"service unavailable: job stream tickets are unavailable for now\""), std::string::npos)
      << res.body();
  // The client gets a general message: the name of the store must not leak into the body, while
  // Retry-After says when to try again.
  EXPECT_EQ(res.body().find("redis"), std::string::npos) << res.body();
  EXPECT_EQ(res.headers().get("retry-after").value_or(""), "5");
}

// The stream fed by the real worker pool, runner and step journal.
class StreamRunnerTest : public StreamTest {
 protected:
  // Two separate signals: this one goes to the pool at launch, the other through its config.
  // TearDown hands both to the helper that stops the tasks.
  std::shared_ptr<hv::ShutdownSignal> shutdown = hv::ShutdownSignal::create();
  std::shared_ptr<hv::ShutdownSignal> listener_stop = hv::ShutdownSignal::create();
  std::vector<halvenord::jobs::TaskHandle> tasks;

  void SetUp() override {
    StreamTest::SetUp();
    // The recorder is shared by tests in this process, so what an earlier one left is cleared
    // before a worker can run.
    jobstest::recorder.reset();
    // The servers took their copies of state in StreamTest::SetUp, so this clock reaches the
    // worker pool launched below but not the handlers.
    state.clock = hv::system_clock();
    halvenord::jobs::WorkerPoolConfig config;
    // A single worker keeps jobs from running side by side, so the order of events is predictable.
    config.workers = 1;
    config.heartbeat_period = std::chrono::milliseconds(200);
    config.idle_wait = std::chrono::milliseconds(100);  // claims without waiting for a notification
    // Replaces the lookup of job kinds with the test one, so a claimed job runs the test handler.
    config.handlers = &jobstest::test_lookup;
    config.listener_stop = listener_stop;
    tasks = halvenord::jobs::worker_pool::launch(ioc.get_executor(), state, std::move(config), shutdown);
  }
  void TearDown() override {
    // Workers stop before the base class tears down: it clears the state and the database pool
    // that they use.
    jobstest::stop_worker_tasks(ioc, *state.db, tasks, *shutdown, *listener_stop);
    StreamTest::TearDown();
  }

  // Puts the job's row in place, owned by `actor` (an audit row under its correlation id), and
  // not due before make_due: the worker pool claims it only once the follower is there.
  void enqueue_held(const uuid& job, const uuid& actor, const jobstest::TestPayload& payload) {
    run([](std::shared_ptr<pg::Pool> p, uuid job_id, uuid actor_id, std::string body) -> asio::awaitable<void> {
      auto conn = co_await p->acquire();
      if (!conn) co_return ADD_FAILURE() << "acquire";
      // Written into both rows, which makes actor the owner of the job.
      const uuid corr = new_id();
      auto audit = co_await conn->execute(
          "INSERT INTO audit_log (created_at, actor_user_id, action, correlation_id, prev_hash, row_hash) "
          "VALUES (now(), $1, 'account.limits', $2, '\\x00', '\\x00')",
          actor_id, corr);
      EXPECT_TRUE(audit.has_value());
      // Due a day from now, so the polling worker passes it over. Without the delay it could run
      // the job before the follower connects, and the events would be lost.
      auto row = co_await conn->execute(
          "INSERT INTO jobs (id, correlation_id, kind, payload, scheduled_for) "
          "VALUES ($1, $2, 'account_apply_limits', $3::jsonb, now() + interval '1 day')",
          job_id, corr, body);
      EXPECT_TRUE(row.has_value());
    }(state.db, job, actor, hv::json::to_string(jobstest::payload_of(payload))));
  }

  // Makes the job due and wakes the workers. Called from the follower's on_open: the handler
  // subscribed before it answered the upgrade.
  void make_due(const uuid& job) {
    // Spawned instead of waited for, because on_open is called while run() is already driving ioc
    // and a nested run() is not an option there. The coroutine completes while the follower waits
    // for frames.
    asio::co_spawn(
        ioc,
        [](std::shared_ptr<pg::Pool> p, uuid job_id) -> asio::awaitable<void> {
          auto conn = co_await p->acquire();
          if (!conn) co_return ADD_FAILURE() << "acquire";
          auto due = co_await conn->execute("UPDATE jobs SET scheduled_for = now() WHERE id = $1", job_id);
          // Exactly one row has to change; a failed statement counts as 0 and is reported here as
          // well.
          EXPECT_EQ(due.value_or(0), 1u);
          // Sent after the update, so that a woken worker finds the job due. Should the
          // notification be missed, the idle poll of 100 ms still picks the job up.
          auto woken = co_await conn->execute("SELECT pg_notify('jobs_inserted', $1)", text(job_id));
          EXPECT_TRUE(woken.has_value());
        }(state.db, job),
        asio::detached);
  }

  // Gives an empty string on any failure, which matches none of the expected statuses.
  std::string job_status(const uuid& job) {
    return run([](std::shared_ptr<pg::Pool> p, uuid id) -> asio::awaitable<std::string> {
      auto conn = co_await p->acquire();
      if (!conn) co_return "";
      auto row = co_await conn->query_one("SELECT status FROM jobs WHERE id = $1", id);
      if (!row) co_return "";
      co_return row->get<std::string>("status").value_or("");
    }(state.db, job));
  }
};

TEST_F(StreamRunnerTest, AnApiTokensTicketFollowsOnlyItsOwnUsersJobs) {
  const uuid me = new_id(), other = new_id();
  const auto token_ticket = [&](const uuid& u) {
    auto [status, body] = mint_call(user->port(), {{"authorization", "Bearer " + text(u)}});
    EXPECT_EQ(status, 200) << body;
    auto v = hv::json::parse(body);
    // An unusable answer gives an empty ticket, and the follow call that uses it then fails on its
    // status.
    return v && v->is_object() && v->as_object().contains("ticket") ? std::string(v->as_object().at("ticket").as_string())
                                                                   : std::string();
  };
  const uuid job = new_id();
  // The entry has to exist before the follower arrives, or it would get the unknown frame instead
  // of a stream.
  hub->register_job(job);
  jobstest::P payload("by-token");
  payload.steps(1);
  enqueue_held(job, me, payload);
  auto got = follow(user->port(), "/api/user/v1", job, token_ticket(me), 100, [&] { make_due(job); });
  EXPECT_EQ(got.status, 101);
  ASSERT_FALSE(got.frames.empty());
  // Looks at the last frame alone; the full sequence is checked in the next test.
  EXPECT_EQ(got.frames.back(), R"({"kind":"done","status":"succeeded","error":null})");
  // Read with no further wait, so the final status has to be in the row by the time the stream has
  // ended.
  EXPECT_EQ(job_status(job), "succeeded");
  // Another user's job is not found; the admin listener mints no ticket for a token.
  EXPECT_EQ(follow(user->port(), "/api/user/v1", job_of(other), token_ticket(me)).status, 404);
  EXPECT_EQ(mint_call(admin->port(), {{"authorization", "Bearer " + text(me)}}).first, 401);
}

TEST_F(StreamRunnerTest, FollowsARealJobFromStartedToDoneOnBothListeners) {
  struct Case {
    std::string listener;
    std::string prefix;
    bool succeed;
  };
  for (const auto& c : std::vector<Case>{{"user", "/api/user/v1", true}, {"admin", "/api/admin/v1", false}}) {
    SCOPED_TRACE(c.listener);
    const auto port = c.listener == "user" ? user->port() : admin->port();
    const uuid me = new_id();
    const uuid job = new_id();
    // The follower subscribes before the runner announces the attempt: the runner's register
    // takes over an entry already in the hub, as it takes over one an earlier attempt left.
    hub->register_job(job);
    // The name reappears in the error text, so the admin case ends in "boom followed-admin".
    jobstest::P payload("followed-" + c.listener);
    payload.steps(2);
    // Steps 0 and 1 finish before the failure at 2, so both cases give four frames: started, two
    // steps and done.
    if (!c.succeed) payload.fail_at(2);
    enqueue_held(job, me, payload);
    auto got = follow(port, c.prefix, job, mint(port, me), 100, [&] { make_due(job); });
    EXPECT_EQ(got.status, 101);
    // Fatal, because the frames are indexed below without further checks.
    ASSERT_EQ(got.frames.size(), 4u);

    auto started = hv::json::parse(got.frames[0]).value().as_object();
    EXPECT_EQ(started.at("kind").as_string(), "started");
    EXPECT_EQ(started.at("job_id").as_string(), text(job));
    EXPECT_EQ(started.at("job_kind").as_string(), "account_apply_limits");
    EXPECT_EQ(started.at("queued_at").as_array().size(), 9u);
    for (std::size_t i = 0; i < 2; ++i) {
      auto step = hv::json::parse(got.frames[1 + i]).value().as_object();
      EXPECT_EQ(step.at("kind").as_string(), "step_finished");
      EXPECT_EQ(step.at("step_index").as_int64(), static_cast<std::int64_t>(i));
      // The index inside the step comes from the journal's record and has to agree with the
      // step_index of the event around it.
      EXPECT_EQ(step.at("step").at("index").as_int64(), static_cast<std::int64_t>(i));
    }
    if (c.succeed) {
      EXPECT_EQ(got.frames[3], R"({"kind":"done","status":"succeeded","error":null})");
    } else {
      EXPECT_EQ(got.frames[3], R"({"kind":"done","status":"failed","error":"helper: boom followed-admin"})");
    }
    EXPECT_TRUE(got.close_frame);
    EXPECT_EQ(job_status(job), c.succeed ? "succeeded" : "failed");
    // The runner has to take the entry out of the hub at the end; one left behind would let a late
    // follower wait on a finished job.
    EXPECT_FALSE(hub->contains(job));
  }
}

}  // namespace
