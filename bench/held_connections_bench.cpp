// Requests that wait while they may hold a pooled connection, for bench/held-connections.sh.
//
//   held_connections_bench CONNINFO REQUESTS STALL_MS
//
// Serves the user application on loopback over the daemon's pool (16 connections) with the
// development helper behind every account,
// scripted to stall STALL_MS on every authorized-keys write. For each write route in turn,
// REQUESTS concurrent requests of one user arrive at once, while a second user reads GET /me
// in a loop and one job is queued, claimed and finished on the whole pool. Prints, per route,
// the answers by status, the time until the last one, the reader's request count, p50 and p99,
// and the job's completion time. The database must hold the schema and nothing else.
#include "auth/api_token_store.hpp"
#include "auth/session.hpp"
#include "common/log.hpp"
#include "daemon/auth/authenticate.hpp"
#include "daemon/jobs/queue.hpp"
#include "daemon/jobs/worker_pool.hpp"
#include "daemon/routes/mod.hpp"
#include "dev_helper/dev_helper.hpp"
#include "helper_client/host_router.hpp"
#include "helper_client/unix_client.hpp"
#include "http/client.hpp"
#include "http/server.hpp"
#include "pg/pool.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace hc = helper_client;
using boost::uuids::uuid;
using Clock = std::chrono::steady_clock;

// Every account lives on the panel's own host.
class LocalRouter final : public hc::HostRouter {
 public:
  explicit LocalRouter(std::shared_ptr<hc::HelperClient> local) : local_(std::move(local)) {}
  // Both lookups ignore their argument and give the same client, even for an empty host id, so a
  // request for either user ends at the one scripted helper.
  asio::awaitable<ClientResult> client_for_host(std::optional<uuid>) override { co_return local_; }
  asio::awaitable<ClientResult> host_for_account(uuid) override { co_return local_; }
  void pin_certificate(uuid, std::string) override {}  // no remote host to pin
  asio::awaitable<std::vector<hc::PingOutcome>> ping_all() override { co_return std::vector<hc::PingOutcome>{}; }

 private:
  std::shared_ptr<hc::HelperClient> local_;
};

std::string text(const uuid& u) { return boost::uuids::to_string(u); }

// A generator must not be used by two threads at once; one per thread avoids a lock.
uuid random_id() {
  static thread_local boost::uuids::random_generator gen;
  return gen();
}

// Ends the process without running destructors, because the io threads are usually running by then
// and destroying a joinable std::thread calls std::terminate. stderr is unbuffered, so the message
// still gets out.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "held_connections_bench: %s\n", what.c_str());
  std::_Exit(1);
}

// Runs a coroutine on the io threads and blocks the caller until it has finished; an exception
// from it is rethrown by get(). Call it from the main thread only: on an io thread it would block
// one of the four threads that have to do the work.
template <class T>
T wait(asio::io_context& ioc, asio::awaitable<T> aw) {
  return asio::co_spawn(ioc, std::move(aw), asio::use_future).get();
}

// A syntactically valid ed25519 public key blob (the key type and 32 random bytes).
std::string ed25519_blob() {
  std::string raw;
  const std::string type = "ssh-ed25519";
  // Appends one SSH string: the length as four bytes, highest first, then the bytes themselves.
  // The 11 characters of the key type are thus preceded by 00 00 00 0b.
  const auto put = [&](const std::string& s) {
    const auto n = static_cast<std::uint32_t>(s.size());
    for (int shift : {24, 16, 8, 0}) raw.push_back(static_cast<char>((n >> shift) & 0xff));
    raw += s;
  };
  std::string key(32, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), 32);
  put(type);
  put(key);
  // Base64 turns every started group of three bytes into four characters, and EVP_EncodeBlock adds
  // a NUL. Here raw has 4 + 11 + 4 + 32 = 51 bytes, so the buffer is 4 * 17 + 1 = 69; the call
  // returns 68, and the resize drops the NUL.
  std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(raw.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// The identity a request is sent under. Only the writer gets a site; the reader's stays the nil
// uuid.
struct Who {
  uuid user{}, account{}, site{};
  std::string cookie;
};

// Goes out twice with each request, in the hv_csrf cookie built by make and in the x-csrf-token
// header added by send. Both take it from here so that they agree.
constexpr std::string_view csrf = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQ";

// One write route to measure. body is called on the io threads by many requests at once, so it
// must not change shared state without a lock.
struct Route {
  std::string name;
  http::Method method;
  std::string target;                      // below /api/user/v1
  std::function<std::string(int)> body;    // the i-th request's body
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto at = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(at, v.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: held_connections_bench CONNINFO REQUESTS STALL_MS\n");
    return 2;
  }
  const std::string conninfo = argv[1];
  // atoi gives 0 for text that is not a number, so such an argument, like a zero or negative one,
  // becomes 1.
  const int requests = std::max(1, std::atoi(argv[2]));
  const auto stall = std::chrono::milliseconds(std::max(1, std::atoi(argv[3])));
  hv::log::init(hv::log::Filter{hv::log::Level::error, {}});

  asio::io_context ioc(4);
  // Keeps run() from returning while nothing is queued; the threads start before the first
  // coroutine and must last until the shutdown at the end.
  auto work = asio::make_work_guard(ioc);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { ioc.run(); });

  pg::PoolSettings settings;  // the daemon's: 16 connections, 30 s acquire time-out
  auto opened = wait(ioc, pg::Pool::open(ioc.get_executor(), conninfo, settings));
  if (!opened) die("pool: " + opened.error().message());
  auto whole = std::make_shared<pg::Pool>(*opened);
  // The requests' share, as the daemon gives it (daemon/main/run.cpp): six connections stay for
  // the jobs.
  auto requests_pool = std::make_shared<pg::Pool>(whole->share(settings.max_connections - 6));

  const auto dir = std::filesystem::temp_directory_path() / ("hv-held-" + text(random_id()));
  // The directory must exist before listen_unix creates the socket in it. Its random name keeps
  // runs side by side apart.
  std::filesystem::create_directories(dir);
  auto helper = dev_helper::DevHelper::create(ioc.get_executor(), dir / "sandbox");
  if (!helper) die("helper: " + helper.error());
  const std::string socket = (dir / "helper.sock").string();
  if (auto listening = (*helper)->listen_unix(socket); !listening) die("helper: " + listening.error());
  (*helper)->script(hc::Verb::SshAuthorizedKeysWrite, dev_helper::Fault::delayed(stall).repeat(-1));
  (*helper)->script(hc::Verb::WriteAuthorizedKeys, dev_helper::Fault::delayed(stall).repeat(-1));
  auto local = hc::UnixHelperClient::create(socket);

  halvenord::AppState state;
  state.clock = hv::system_clock();
  // The stores and the application state all get the requests' share, 16 - 6 = 10 connections, and
  // none gets the whole pool. Handing whole to one of them would let stalled requests use the
  // connections meant for the job, and the job's time would no longer show the effect of the
  // split.
  state.db = requests_pool;
  state.lockout_pool = requests_pool;
  state.sessions = std::make_shared<::auth::SessionStore>(*requests_pool, state.clock);
  state.api_tokens = std::make_shared<::auth::ApiTokenStore>(*requests_pool, state.clock);
  state.helper = local;
  state.host_router = std::make_shared<LocalRouter>(local);
  state.panel_host = std::make_shared<const std::string>("panel.bench.test");
  halvenord::auth::set_authenticate_hook(&halvenord::auth::authenticate);

  // Two users, each with an account; the writer with a site.
  const uuid package = random_id();
  // Runs one set-up statement on the whole pool and ends the program if it fails. The inner lambda
  // captures nothing: pool and text are parameters, so the coroutine frame holds its own copies,
  // and statement remains usable for the error message.
  const auto sql = [&](std::string statement) {
    auto done = wait(ioc, [](pg::Pool pool, std::string s) -> asio::awaitable<hv::Result<std::uint64_t, pg::Error>> {
      auto conn = co_await pool.acquire();
      if (!conn) co_return std::unexpected(std::move(conn).error());
      co_return co_await conn->execute(s);
    }(*whole, statement));
    if (!done) die("setup: " + done.error().message() + " in " + statement);
  };
  // The accounts inserted by make refer to this package, so it comes first. fmt turns the doubled
  // braces into single ones, which gives the PostgreSQL array literal {8.3}.
  sql(fmt::format("INSERT INTO packages (id, name, disk_bytes, inode_count, cpu_shares, memory_max_bytes, max_sites, "
                  "max_dbs, allowed_php_versions, backup_schedule) VALUES ('{}', 'bench', 1000000, 1000, 100, 1000000, "
                  "100000, 0, '{{8.3}}', 'daily')",
                  text(package)));
  // The role may already be there from the schema; the conflict clause accepts that, and make
  // looks the role up by name.
  sql("INSERT INTO roles (id, name) VALUES (gen_random_uuid(), 'hosting_user') ON CONFLICT (name) DO NOTHING");
  // Creates a user with role, account and session, in that order because the later rows refer to
  // the earlier ids. n keeps the e-mail address, system user, uid and home directory distinct: 1
  // gives hv-bench1 with uid 30001.
  const auto make = [&](int n) {
    Who w;
    w.user = random_id();
    w.account = random_id();
    sql(fmt::format("INSERT INTO users (id, email, password_hash) VALUES ('{}', 'bench{}@example.test', 'x')",
                    text(w.user), n));
    sql(fmt::format("INSERT INTO user_roles (user_id, role_id) SELECT '{}', id FROM roles WHERE name = 'hosting_user'",
                    text(w.user)));
    sql(fmt::format("INSERT INTO hosting_accounts (id, user_id, package_id, os_username, os_uid, home_dir, status) "
                    "VALUES ('{}', '{}', '{}', 'hv-bench{}', {}, '/home/bench{}', 'active')",
                    text(w.account), text(w.user), text(package), n, 30000 + n, n));
    // The session comes from the same store the application is given, so the token in the cookie
    // belongs to a session the server can look up.
    auto session = wait(ioc, state.sessions->create(w.user, ::auth::SessionOrigin::User, std::nullopt, std::nullopt));
    if (!session) die("session: " + session.error().to_string());
    w.cookie = "hv_session_user=" + session->token + "; hv_csrf=" + std::string(csrf);
    return w;
  };
  // The initialisers run from left to right, so the writer is number 1. The site's document root
  // below relies on that, as it lies under /home/bench1.
  Who writer = make(1), reader = make(2);
  writer.site = random_id();
  sql(fmt::format("INSERT INTO sites (id, account_id, slug, app_type, php_version, document_root, status) VALUES "
                  "('{}', '{}', 'blog', 'php', '8.3', '/home/bench1/blog/public', 'active')",
                  text(writer.site), text(writer.account)));
  sql(fmt::format("INSERT INTO domains (id, site_id, domain, is_primary) VALUES (gen_random_uuid(), '{}', "
                  "'blog.bench.test', true)",
                  text(writer.site)));

  http::ServerOptions server_options;
  auto server = http::Server::bind(ioc.get_executor(), asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0),
                                   halvenord::routes::user_app(state), server_options);
  if (!server) die("bind: " + server.error().to_string());
  const auto port = server->port();
  // The server is passed as an argument instead of being captured: the temporary lambda is gone
  // after this statement, while the coroutine runs on and keeps its parameters in its frame. The
  // pointer stays good because server lives in main until the end.
  asio::co_spawn(ioc, [](http::Server* s) -> asio::awaitable<void> { (void)co_await s->run(); }(&*server),
                 asio::detached);

  http::ClientOptions client_options;
  client_options.connect_timeout = std::chrono::seconds(5);
  // Long enough that requests queued behind the stalled writes get the server's own answer counted
  // rather than a client time-out.
  client_options.total_timeout = std::chrono::seconds(600);
  auto client = http::Client::make(client_options);
  if (!client) die("client: " + client.error().to_string());

  std::atomic<int> forwarded{0};
  // Sends one request and gives its HTTP status, or -1 if no response came. The coroutine uses the
  // lambda's captures and the who reference after it has been suspended, so send, writer and
  // reader have to outlive every request; all three are locals of main.
  const auto send = [&](const Who& who, http::Method method, std::string target,
                        std::string body) -> asio::awaitable<int> {
    http::ClientRequest req;
    req.method = method;
    req.url = fmt::format("http://127.0.0.1:{}/api/user/v1{}", port, target);
    req.headers.add("cookie", who.cookie);
    req.headers.add("x-csrf-token", std::string(csrf));
    // An address of its own per request, so the rate limiter counts none twice.
    const int n = ++forwarded;
    // The counter's low 24 bits become the last three parts: request 300 is sent as 10.0.1.44.
    // Addresses repeat only after 16,777,216 requests.
    req.headers.add("x-forwarded-for", fmt::format("10.{}.{}.{}", (n >> 16) & 255, (n >> 8) & 255, n & 255));
    if (!body.empty()) req.headers.add("content-type", "application/json");
    req.body = std::move(body);
    auto res = co_await client->send(std::move(req));
    co_return res ? static_cast<int>(res->status) : -1;
  };

  const std::vector<Route> routes = {
      {"POST /sites/{id}/redirects", http::Method::post, "/sites/" + text(writer.site) + "/redirects",
       [](int i) {
         return fmt::format(R"({{"source_domain":"r{}.bench.test","target_url":"https://blog.bench.test/"}})", i);
       }},
      {"POST /sites/{id}/ip-rules", http::Method::post, "/sites/" + text(writer.site) + "/ip-rules",
       [](int i) { return fmt::format(R"({{"cidr":"10.{}.{}.0/24","action":"deny"}})", i / 256, i % 256); }},
      {"POST /me/ssh-keys", http::Method::post, "/me/ssh-keys",
       [](int) { return R"({"key_type":"ssh-ed25519","key_blob":")" + ed25519_blob() + R"("})"; }},
      {"PUT /ssh-keys", http::Method::put, "/ssh-keys",
       [](int) { return R"({"keys":[{"key":"ssh-ed25519 )" + ed25519_blob() + R"( bench"}]})"; }},
  };

  std::printf("%d concurrent requests per route, helper stalls %lld ms per key write; pool %zu connections\n",
              requests, static_cast<long long>(stall.count()), settings.max_connections);
  for (const auto& route : routes) {
    // The request coroutines use these locals by reference, so an iteration must not end before
    // pending has reached 0.
    std::mutex mutex;
    std::map<int, int> statuses;
    std::atomic<int> pending{requests};
    const auto started = Clock::now();
    std::atomic<double> last_ms{0};
    for (int i = 0; i < requests; ++i) {
      asio::co_spawn(ioc,
                     [&, i]() -> asio::awaitable<void> {
                       const int status = co_await send(writer, route.method, route.target, route.body(i));
                       {
                         // Requests finish on four threads, and std::map does not allow concurrent
                         // changes.
                         std::lock_guard lock(mutex);
                         ++statuses[status];
                       }
                       last_ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
                       // Must stay the last step: once main sees 0 it reads statuses without the
                       // lock and may leave the iteration, which destroys the locals used above.
                       --pending;
                     },
                     asio::detached);
    }
    // The job: queued, claimed and finished on the whole pool while the writes run.
    auto job_ms = std::make_shared<std::atomic<double>>(-1);
    asio::co_spawn(ioc,
                   [whole, job_ms]() -> asio::awaitable<void> {
                     const auto t0 = Clock::now();
                     auto queued = co_await halvenord::jobs::queue::enqueue(
                         *whole, halvenord::jobs::JobKind::disk_usage_rollup, boost::json::object{}, random_id());
                     if (!queued) co_return;
                     auto claimed = co_await halvenord::jobs::worker_pool::claim_one(*whole);
                     if (!claimed || !*claimed) co_return;
                     auto done = co_await halvenord::jobs::queue::mark_succeeded(*whole, (*claimed)->job_attempt());
                     if (done) *job_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
                   }(),
                   asio::detached);
    // The reader, one request after the other, until the writes are answered.
    std::vector<double> reads;
    std::map<int, int> read_statuses;
    // Each pass waits for its answer, so there is at most one read in flight. A read begun before
    // the last write was answered is still finished and counted; if the writes are done before the
    // first check, there are no reads and both percentiles print 0.
    while (pending.load() > 0) {
      const auto t0 = Clock::now();
      const int status = wait(ioc, send(reader, http::Method::get, "/me", {}));
      reads.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      ++read_statuses[status];
    }
    // A negative value means the job has not reported a time. The wait ends 120 s after the route
    // began, and the line then shows -1.0 ms.
    while (job_ms->load() < 0 && Clock::now() - started < std::chrono::seconds(120)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::string answers, read_answers;
    // Builds count x status, lowest status first as the map is sorted: five answers of 503 appear
    // as 5x503, and requests without a response as x-1.
    for (const auto& [status, n] : statuses) answers += fmt::format(" {}x{}", n, status);
    for (const auto& [status, n] : read_statuses) read_answers += fmt::format(" {}x{}", n, status);
    std::printf("%-28s writes:%s, last after %.0f ms | GET /me: %zu reads (%s ), p50 %.1f ms, p99 %.1f ms | job done in "
                "%.1f ms\n",
                route.name.c_str(), answers.c_str(), last_ms.load(), reads.size(), read_answers.c_str(),
                percentile(reads, 0.5), percentile(reads, 0.99), job_ms->load());
    // Shows each route's result as soon as it is known, also through a pipe; the _Exit at the end
    // would drop buffered output.
    std::fflush(stdout);
  }

  (*helper)->stop();
  server->stop();
  work.reset();
  // Resetting the guard only lets run() return once the work has run out; stop() makes it return
  // even with operations still pending, so the joins below can finish.
  ioc.stop();
  for (auto& t : threads) t.join();
  // The directory goes only after the joins, when no io thread can still be using the socket or
  // the sandbox.
  std::filesystem::remove_all(dir);
  std::_Exit(0);
}
