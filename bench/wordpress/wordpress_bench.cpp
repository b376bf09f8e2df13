// WordPress installs queued at once, through the daemon's worker pool (four workers) and the real
// `wordpress_install` kind: ACCOUNTS accounts with SITES sites each on the development helper
// (the local host, over its Unix socket), whose MariaDB backend creates the databases and users
// on a real server; the WordPress verbs are the helper's stand-ins (no network). Every job is
// inserted in one statement and announced; the figures come from the job rows:
//
//   installs per minute   jobs / (last finished_at - first queued_at)
//   p50, p99              finished_at - queued_at of each job
//   database stage share  sum(mariadb_dbs.created_at - started_at) / sum(finished_at - started_at):
//                         the rows are written right after the helper made the database, the
//                         user and the grant, so the first span is the stage up to its rows
//
//   wordpress_bench [ACCOUNTS] [SITES]      (default 10 5)
//
// Needs the throwaway PostgreSQL and MariaDB of scripts/services with the schema's template
// database (HV_TEST_TEMPLATE_DB, HV_MARIADB_SOCKET), as bench/wordpress-install.sh sets up.
#include "daemon/app_state.hpp"
#include "daemon/jobs/events.hpp"
#include "daemon/jobs/kinds/wordpress_install.hpp"
#include "daemon/jobs/worker_pool.hpp"
#include "dev_helper/dev_helper.hpp"
#include "helper_client/host_router.hpp"
#include "helper_client/unix_client.hpp"
#include "pg/pool.hpp"
#include "support/remote_host.hpp"
#include "support/services.hpp"

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace hc = helper_client;
using namespace std::chrono_literals;

// Set once by main, before the first call of q or x, which both connect with it; the io_context's
// threads start only later.
std::string conninfo;

// Failure arrives in-band: query_text hands back text starting with "error: ", so a query whose
// own result began that way would also end the process. Callers therefore never see an error and
// use the text directly.
std::string q(const std::string& sql) {
  auto out = hv::test::query_text(conninfo, sql);
  if (out.starts_with("error: ")) {
    std::cerr << sql << ": " << out << "\n";
    std::exit(1);
  }
  return out;
}
// An empty string from exec_sql means success. Only the first 200 characters of a failing
// statement are printed, because the inserts below run far longer.
void x(const std::string& sql) {
  if (auto err = hv::test::exec_sql(conninfo, sql); !err.empty()) {
    std::cerr << sql.substr(0, 200) << ": " << err << "\n";
    std::exit(1);
  }
}

// The first three fields of /proc/loadavg are the averages over 1, 5 and 15 minutes. Printed
// before and after the run, they show how busy the machine was.
std::string loadavg() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

}  // namespace

int main(int argc, char** argv) {
  const long accounts = argc > 1 ? std::atol(argv[1]) : 10;
  const long sites = argc > 2 ? std::atol(argv[2]) : 5;
  const char* socket = std::getenv("HV_MARIADB_SOCKET");
  if (socket == nullptr || *socket == '\0') {
    std::cerr << "HV_MARIADB_SOCKET is not set (scripts/services)\n";
    return 1;
  }
  // Without this, writing to a socket whose peer has closed would kill the process; now the write
  // fails with EPIPE instead.
  std::signal(SIGPIPE, SIG_IGN);
  conninfo = hv::test::fresh_database();

  // Pool, helper and workers share this one context. Nothing posted to it runs until the threads
  // below call run(), so the set-up up to there happens on the main thread alone.
  asio::io_context ioc;
  auto pool = pg::Pool::create(ioc.get_executor(), conninfo, pg::PoolSettings{});
  if (!pool) {
    std::cerr << "pool: " << pool.error().message() << "\n";
    return 1;
  }
  const fs::path dir = fs::path(hv::test::temp_dir()) / "wordpress-bench";
  fs::create_directories(dir);
  auto local = dev_helper::DevHelper::create(ioc.get_executor(), dir / "sandbox",
                                             dev_helper::DevHelperOptions{.mariadb_socket = std::string(socket)});
  // listen_unix is reached only when create succeeded. The socket has to exist before the jobs
  // run, since the client below is given the same path.
  if (!local || !(*local)->listen_unix((dir / "helper.sock").string())) {
    std::cerr << "local helper did not start\n";
    return 1;
  }
  auto client = hc::UnixHelperClient::create((dir / "helper.sock").string());
  hv::test::RemoteHost remote(ioc.get_executor(), conninfo);
  auto router =
      hc::HostRouter::create(*pool, client, remote.ca_pem(), remote.client_cert_pem(), remote.client_key_pem());
  if (!router) {
    std::cerr << "router: " << router.error() << "\n";
    return 1;
  }
  // One key serves both sides: it seals the admin password below and goes into the state as
  // master_key for the job handlers.
  auto key = std::make_shared<halvenord::Key32>();
  key->fill(42);
  halvenord::AppState state;
  state.db = std::make_shared<pg::Pool>(*pool);
  state.clock = hv::system_clock();
  state.events = std::make_shared<halvenord::JobEventHub>();
  state.helper = client;
  state.host_router = *router;
  state.master_key = key;
  state.wordpress_pinned_version = std::make_shared<const std::string>("6.5.2");
  // 64 characters, the length of a SHA-256 digest written in hex.
  state.wordpress_sha256 = std::make_shared<const std::string>(std::string(64, 'c'));

  const long total = accounts * sites;
  // Ids are md5 of a letter and the row number, so each insert can compute its foreign keys
  // without a lookup. Integer division spreads sites over accounts: with 5 sites each, i = 1 to 5
  // give account 1, i = 6 gives 1 + 5/5 = 2, and i = 50 gives 1 + 49/5 = 10. The doubled braces
  // are fmt's escape for the array literal {8.2}. ANALYZE gives the planner statistics for the
  // freshly filled tables.
  x(fmt::format(
      "INSERT INTO packages (id, name, disk_bytes, inode_count, cpu_shares, memory_max_bytes, max_sites, max_dbs, "
      "allowed_php_versions, backup_schedule) VALUES ('00000000-0000-4000-8000-000000000001', 'bench', 10737418240, "
      "500000, 200, 1073741824, 100, 100, '{{8.2}}', 'daily'); "
      "INSERT INTO users (id, email, password_hash) SELECT md5('u' || i)::uuid, 'u' || i || '@bench.test', 'x' "
      "FROM generate_series(1, {0}) i; "
      "INSERT INTO hosting_accounts (id, user_id, package_id, os_username, os_uid, home_dir, status) "
      "SELECT md5('a' || i)::uuid, md5('u' || i)::uuid, '00000000-0000-4000-8000-000000000001', 'hv-w' || i, "
      "30000 + i, '/home/hv-w' || i, 'active' FROM generate_series(1, {0}) i; "
      "INSERT INTO sites (id, account_id, slug, app_type, php_version, document_root, status) "
      "SELECT md5('s' || i)::uuid, md5('a' || (1 + (i - 1) / {1}))::uuid, 'site' || i, 'php', '8.2', "
      "'/home/hv-w' || (1 + (i - 1) / {1}) || '/sites/site' || i || '/public', 'active' "
      "FROM generate_series(1, {2}) i; "
      "INSERT INTO domains (id, site_id, domain, is_primary) SELECT md5('d' || i)::uuid, md5('s' || i)::uuid, "
      "'site' || i || '.bench.test', true FROM generate_series(1, {2}) i; ANALYZE",
      accounts, sites, total));
  // The document roots, as the sites' provisioning leaves them.
  std::istringstream roots(q("SELECT string_agg(document_root, E'\\n') FROM sites"));
  // substr(1) drops the leading slash; joining an absolute path with operator/ would discard the
  // sandbox prefix and create the directories in the real /home.
  for (std::string root; std::getline(roots, root);) fs::create_directories(dir / "sandbox" / "root" / root.substr(1));

  const auto sealed = halvenord::jobs::kinds::wordpress_install::seal_admin_password(*key, "bench admin password");
  if (!sealed) {
    std::cerr << "seal: " << sealed.error() << "\n";
    return 1;
  }

  auto shutdown = hv::ShutdownSignal::create();
  halvenord::jobs::WorkerPoolConfig config;
  config.workers = 4;
  // Started before any job row exists, so setting up the pool does not count towards the queueing
  // times.
  auto tasks = halvenord::jobs::worker_pool::start(ioc.get_executor(), state, config, shutdown);
  std::vector<std::thread> threads;
  // Handlers may run on any of these four threads at once, while the main thread stays free for
  // the blocking queries and sleeps below.
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { ioc.run(); });

  std::cout << fmt::format("{} installs: {} accounts with {} sites each, {} workers, MariaDB at {} (load {})\n", total,
                           accounts, sites, config.workers, socket, loadavg())
            << std::flush;
  // One job per site row, all carrying the same sealed password and the slug as title. The second
  // statement sends one notification per job, with the job's id as payload.
  x(fmt::format("INSERT INTO jobs (id, correlation_id, kind, payload) SELECT gen_random_uuid(), gen_random_uuid(), "
                "'wordpress_install', jsonb_build_object('site_id', id, 'admin_email', 'owner@bench.test', "
                "'admin_username', 'owner', 'admin_password_sealed', '{}', 'site_title', slug) FROM sites; "
                "SELECT pg_notify('jobs_inserted', id::text) FROM jobs",
                *sealed));
  const auto deadline = std::chrono::steady_clock::now() + 30min;
  for (;;) {
    // Every status other than the two final ones counts as open. Polling each 50 ms delays only
    // the end of the loop, not the figures, which come from timestamps in the rows.
    const auto open = q("SELECT count(*) FROM jobs WHERE status NOT IN ('succeeded', 'failed')");
    if (open == "0") break;
    if (std::chrono::steady_clock::now() > deadline) {
      std::cerr << open << " jobs still open after 30 minutes\n";
      // On timeout the report still follows, covering the jobs that succeeded so far.
      break;
    }
    std::this_thread::sleep_for(50ms);
  }

  const auto failed = q("SELECT count(*) FROM jobs WHERE status = 'failed'");
  if (failed != "0") {
    // min picks the error that sorts first as text, not the earliest one.
    std::cout << "failed: " << failed << ", first error: "
              << q("SELECT coalesce(min(error), '') FROM jobs WHERE status = 'failed'") << std::endl;
  }
  // The join rebuilds the database name from the site id: hyphens removed, first 12 digits kept,
  // so 00112233-4455-... becomes wp_001122334455. A succeeded job without such a row drops out of
  // all figures, the count included. As an example of the rate, 50 jobs over 100 seconds give 50 *
  // 60 / 100 = 30.0 per minute. The factor 1000 turns seconds into milliseconds.
  const auto figures = q(
      "WITH j AS (SELECT j.queued_at, j.started_at, j.finished_at, d.created_at AS db_at FROM jobs j "
      "JOIN mariadb_dbs d ON d.db_name = 'wp_' || left(replace((j.payload->>'site_id'), '-', ''), 12) "
      "WHERE j.status = 'succeeded') "
      "SELECT count(*) || ' ' || "
      "round((count(*) * 60 / extract(epoch FROM max(finished_at) - min(queued_at)))::numeric, 1) || ' ' || "
      "round((1000 * extract(epoch FROM percentile_cont(0.5) WITHIN GROUP (ORDER BY finished_at - queued_at)))::numeric) "
      "|| ' ' || "
      "round((1000 * extract(epoch FROM percentile_cont(0.99) WITHIN GROUP (ORDER BY finished_at - queued_at)))::numeric) "
      "|| ' ' || "
      "round((100 * sum(extract(epoch FROM db_at - started_at)) / sum(extract(epoch FROM finished_at - started_at)))::numeric, 1) "
      "FROM j");
  // Splits on spaces, so the order of the variables must match the order of the concatenated
  // columns.
  std::istringstream in(figures);
  std::string n, per_minute, p50, p99, share;
  in >> n >> per_minute >> p50 >> p99 >> share;
  std::cout << fmt::format("succeeded {}  installs/min {}  enqueue->success p50 {} ms p99 {} ms  database stage {}% "
                           "(load {})\n",
                           n, per_minute, p50, p99, share, loadavg())
            << std::flush;

  shutdown->raise();
  // stop() makes run() return without waiting for outstanding work; otherwise the joins could
  // block on operations still pending.
  ioc.stop();
  for (auto& t : threads) t.join();
  // Skips destructors and static clean-up, so nothing is torn down with abandoned operations still
  // in the context. It need not flush streams either, which is why the output above is flushed
  // explicitly.
  std::_Exit(0);
}
