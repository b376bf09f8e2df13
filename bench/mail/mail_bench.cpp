// mailbox_create jobs through the daemon's worker pool (4 workers, the real kinds) against the
// mail-service stand-in on loopback: JOBS mailboxes over ACCOUNTS accounts of one host.
//
//   mail_bench CONNINFO [JOBS] [ACCOUNTS]       (defaults 1000 and 10)
//
// The host's helper is an in-process one that only answers the token read (and counts it).
// Prints jobs/s (from the first enqueue until every job has succeeded), enqueue-to-success
// p50/p99 (the jobs' own queued_at and finished_at), and what the per-host client cache cost:
// clients built and tokens read (one of each expected).
#include "common/clock.hpp"
#include "common/log.hpp"
#include "common/shutdown.hpp"
#include "daemon/app_state.hpp"
#include "daemon/jobs/events.hpp"
#include "daemon/jobs/kinds/mailbox_create.hpp"
#include "daemon/jobs/queue.hpp"
#include "daemon/jobs/worker_pool.hpp"
#include "daemon/platform.hpp"
#include "helper_client/host_router.hpp"
#include "pg/pool.hpp"
#include "support/mailcow_stub.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace jobs = halvenord::jobs;
namespace hc = helper_client;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* key = "bench-mail-key";

boost::uuids::uuid random_id() {
  // One generator per thread, because a shared one would need locking: ids are made on the main
  // thread during setup and on the io_context's threads while enqueuing.
  static thread_local boost::uuids::random_generator gen;
  return gen();
}

std::atomic<int> helper_calls{0};

// The host's helper: it reads the token and nothing else.
class TokenHelper final : public hc::HelperClient {
 public:
  asio::awaitable<hc::CallResult> call(hc::Request request) override {
    // Counted before the request is examined, so refused requests are included. A printed helper
    // call count above the token reads means that something other than the token was asked for.
    // The counter is atomic because calls may run on different pool threads.
    ++helper_calls;
    if (!request.get_if<hc::req::FsReadConfigFile>()) co_return std::unexpected(std::string("not served here"));
    // The content ends in a line feed, so the answer is one byte longer than the key itself.
    const std::string token = std::string(key) + "\n";
    co_return hc::Response(hc::resp::ConfigFileRead{hc::Bytes(token.begin(), token.end())});
  }
};

// Both lookups ignore their argument and return the same TokenHelper, so every host and account id
// resolves to one helper and its count covers the whole run. Pinning is discarded and a ping
// reports no hosts.
class OneHost final : public hc::HostRouter {
 public:
  asio::awaitable<ClientResult> client_for_host(std::optional<boost::uuids::uuid>) override { co_return helper_; }
  asio::awaitable<ClientResult> host_for_account(boost::uuids::uuid) override { co_return helper_; }
  void pin_certificate(boost::uuids::uuid, std::string) override {}
  asio::awaitable<std::vector<hc::PingOutcome>> ping_all() override { co_return std::vector<hc::PingOutcome>{}; }

 private:
  std::shared_ptr<hc::HelperClient> helper_ = std::make_shared<TokenHelper>();
};

// Folds three outcomes into one string: the first column's text, an empty string for no row or
// NULL, or text starting with "error: ". Callers tell failure by that prefix. The parameters are
// taken by value because the coroutine can outlive the expression that started it.
asio::awaitable<std::string> sql_text(pg::Pool pool, std::string sql) {
  auto conn = co_await pool.acquire();
  if (!conn) co_return "error: " + conn.error().message();
  auto row = co_await conn->query_opt(sql);
  if (!row) co_return "error: " + row.error().message();
  // The outer check was for a failed query, this one is for a query without rows. A successful
  // INSERT without RETURNING ends here, so success reads as an empty string.
  if (!*row) co_return "";
  auto v = (*row)->get<std::optional<std::string>>(0);
  co_return v && *v ? **v : std::string();
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_after(d);
  // as_tuple turns a timer error into a return value, which is dropped: a cancelled wait just ends
  // early instead of throwing.
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: mail_bench CONNINFO [JOBS] [ACCOUNTS]\n");
    return 2;
  }
  hv::log::init(hv::log::Filter{hv::log::Level::warn, {}});
  const std::string conninfo = argv[1];
  const int total = argc > 2 ? std::atoi(argv[2]) : 1000;
  const int accounts = argc > 3 ? std::atoi(argv[3]) : 10;
  // hardware_concurrency may return 0 when the count is unknown; that gives 2 threads, while 8
  // stays 8.
  const unsigned threads = std::max(2u, std::thread::hardware_concurrency());

  asio::io_context ioc;
  auto created = pg::Pool::create(ioc.get_executor(), conninfo);
  if (!created) {
    std::fprintf(stderr, "pool: %s\n", created.error().message().c_str());
    return 1;
  }
  pg::Pool pool = *created;
  hv::test::MailcowStub mail(ioc.get_executor(), key);

  std::vector<std::thread> pool_threads;
  // Must exist before the threads start: run() returns as soon as no work is left, and later
  // blocking calls would then wait on a context nobody runs.
  auto work = asio::make_work_guard(ioc);
  for (unsigned t = 0; t < threads; ++t) pool_threads.emplace_back([&] { ioc.run(); });
  // Blocks the calling thread until the pool threads have run the statement. Call it from main
  // only; inside a coroutine it would hold up a thread that the statement may need.
  const auto sql = [&](std::string statement) {
    return asio::co_spawn(ioc, sql_text(pool, std::move(statement)), asio::use_future).get();
  };

  // One host, its accounts.
  const auto host = boost::uuids::to_string(random_id());
  const auto package = boost::uuids::to_string(random_id());
  sql("INSERT INTO hosts (id, hostname, address, status, mailcow_api_url) VALUES ('" + host +
      "', 'mail.bench.test', '127.0.0.1:1', 'reachable', '" + mail.url() + "')");
  sql("INSERT INTO packages (id, name, disk_bytes, inode_count, cpu_shares, memory_max_bytes, max_sites, max_dbs, "
      "allowed_php_versions, backup_schedule) VALUES ('" + package +
      "', 'bench', 1000000, 1000, 100, 1073741824, 10, 10, '{8.3}', 'daily')");
  std::vector<std::string> account_ids;
  for (int a = 0; a < accounts; ++a) {
    const auto user = boost::uuids::to_string(random_id());
    const auto account = boost::uuids::to_string(random_id());
    sql("INSERT INTO users (id, email, password_hash) VALUES ('" + user + "', 'bench" + std::to_string(a) +
        "@example.test', 'x')");
    // Inserted last because the row refers to the user, package and host above. Name and uid
    // follow the index: a = 3 gives hv-bench3 and 20003.
    const auto err = sql("INSERT INTO hosting_accounts (id, user_id, package_id, os_username, os_uid, home_dir, "
                         "status, host_id) VALUES ('" + account + "', '" + user + "', '" + package + "', 'hv-bench" +
                         std::to_string(a) + "', " + std::to_string(20000 + a) + ", '/home/hv-bench" +
                         std::to_string(a) + "', 'active', '" + host + "')");
    if (err.starts_with("error")) {
      std::fprintf(stderr, "%s\n", err.c_str());
      return 1;
    }
    account_ids.push_back(account);
  }

  halvenord::AppState state;
  state.db = std::make_shared<pg::Pool>(pool);
  state.clock = hv::system_clock();
  state.events = std::make_shared<halvenord::JobEventHub>();
  state.host_router = std::make_shared<OneHost>();
  // Held by shared_ptr, so the counters printed at the end are those of the same cache the workers
  // used.
  state.mailcow_clients = std::make_shared<halvenord::MailcowClients>();
  auto shutdown = hv::ShutdownSignal::create();
  jobs::WorkerPoolConfig config;  // the daemon's settings: 4 workers
  config.handlers = &jobs::handler_for;
  auto tasks = jobs::worker_pool::launch(ioc.get_executor(), state, config, shutdown);

  // Taken after the setup and the launch, so neither counts. The workers are already up and can
  // run jobs while later ones are still being enqueued.
  const auto t0 = Clock::now();
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < total; ++i) {
          namespace mbc = jobs::kinds::mailbox_create;
          // Accounts are used in turn, each with its own domain, and box names are unique over the
          // run. With 10 accounts, i = 23 gives account 3, domain bench3.example and box23.
          mbc::Payload p{halvenord::AccountId(*halvenord::ids::parse_uuid(account_ids[i % accounts])),
                         "bench" + std::to_string(i % accounts) + ".example", "box" + std::to_string(i), "Box", 100,
                         "$2b$12$R9h/cIPz0gi.URNNX3kh2OPST9/PgBkqquzi.Ss7KIUgO2t0jWMUW"};
          auto id = co_await jobs::queue::enqueue(pool, jobs::JobKind::mailbox_create, hv::json::to_value(p), random_id());
          if (!id) std::fprintf(stderr, "enqueue: %s\n", id.error().to_string().c_str());
        }
        for (;;) {
          // Failed jobs are neither pending nor running, so they end the wait too. An error text
          // is not "0" and leads to another poll. The cast is there because sql_text reads a
          // string.
          auto left = co_await sql_text(pool, "SELECT count(*)::text FROM jobs WHERE status IN ('pending', 'running')");
          if (left == "0") co_return;
          co_await sleep_for(std::chrono::milliseconds(5));
        }
      },
      asio::use_future)
      .get();
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();

  // Counts the whole table, as the wait above does, so rows left from an earlier run would be
  // mixed into the figures.
  const auto outcome = sql("SELECT count(*) FILTER (WHERE status = 'succeeded') || ' succeeded, ' || count(*) FILTER "
                           "(WHERE status = 'failed') || ' failed' FROM jobs");
  // The interval is taken in seconds and scaled: 0.01234 becomes 12.3 ms. The cast is needed
  // because round with a digit count takes numeric. If no job succeeded the percentiles are NULL,
  // the concatenation is too, and the printed value is empty.
  const auto latency = sql(
      "SELECT round((percentile_cont(0.5) WITHIN GROUP (ORDER BY extract(epoch FROM finished_at - queued_at)) * "
      "1000)::numeric, 1) || ' ms, p99 ' || round((percentile_cont(0.99) WITHIN GROUP (ORDER BY extract(epoch FROM "
      "finished_at - queued_at)) * 1000)::numeric, 1) || ' ms' FROM jobs WHERE status = 'succeeded'");
  const auto first_error = sql("SELECT error FROM jobs WHERE status = 'failed' LIMIT 1");
  std::printf("mail_bench: %d mailbox_create jobs over %d accounts of one host, 4 workers, %u threads\n", total,
              accounts, threads);
  std::printf("jobs: %s%s%s\n", outcome.c_str(), first_error.empty() ? "" : "; first error: ", first_error.c_str());
  std::printf("throughput: %.0f jobs/s (%.2f s)\n", total / seconds, seconds);
  std::printf("enqueue-to-success: p50 %s\n", latency.c_str());
  std::printf("client cache: %llu clients built, %llu token reads, %d helper calls\n",
              static_cast<unsigned long long>(state.mailcow_clients->builds()),
              static_cast<unsigned long long>(state.mailcow_clients->token_reads()), helper_calls.load());
  std::printf("mail service: %zu requests, %zu mailboxes, %zu domains\n", mail.received().size(),
              mail.mailboxes().size(), mail.domains().size());
  std::printf("THROUGHPUT_JOBS_PER_S=%.0f\n", total / seconds);
  // _Exit does not flush stdio buffers, so without this the report could be lost when stdout is a
  // pipe or a file.
  std::fflush(stdout);
  shutdown->raise();
  std::_Exit(0);  // the listener task never ends by design; leave without tearing the runtime down
}
