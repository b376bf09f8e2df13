// The daily sweeps over many accounts, through the daemon's worker pool and the real job kinds:
// accounts with one site each on the development helper (the local host, over its Unix socket)
// and on an enrolled host (a second development helper over TLS, the tests' remote-host
// fixture). Each roll-up and trash_prune runs once; then the analytics roll-up runs over one
// site whose day's access log is as large as the job reads. For each run: wall time,
// transactions (each statement of a sweep is a transaction of its own), WAL bytes
// (pg_current_wal_lsn before and after), the process's peak resident memory during the run and
// the length of the result's skipped list.
//
//   rollups_bench [LOCAL_ACCOUNTS] [REMOTE_ACCOUNTS] [LOG_MIB]      (default 10000 1000 256)
//
// Needs the throwaway PostgreSQL of scripts/services with the schema's template database
// (HV_TEST_TEMPLATE_DB), as bench/rollups.sh sets up. The helpers run in this process too, so
// the resident memory includes theirs (the large access log is held by the helper as it
// answers, and by the job as it reads).
#include "daemon/app_state.hpp"
#include "daemon/jobs/events.hpp"
#include "daemon/jobs/worker_pool.hpp"
#include "dev_helper/dev_helper.hpp"
#include "helper_client/host_router.hpp"
#include "helper_client/unix_client.hpp"
#include "pg/pool.hpp"
#include "support/remote_host.hpp"
#include "support/services.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <fmt/format.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace hc = helper_client;
using namespace std::chrono_literals;

std::string conninfo;

std::string q(const std::string& sql) {
  auto out = hv::test::query_text(conninfo, sql);
  if (out.starts_with("error: ")) {
    std::cerr << sql << ": " << out << "\n";
    std::exit(1);
  }
  return out;
}
void x(const std::string& sql) {
  if (auto err = hv::test::exec_sql(conninfo, sql); !err.empty()) {
    std::cerr << sql.substr(0, 200) << ": " << err << "\n";
    std::exit(1);
  }
}

// Peak resident memory since the last reset, in MiB.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }
double peak_mib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmHWM:")) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  }
  return 0;
}

std::string db_name() { return q("SELECT current_database()"); }

// Transactions of this database so far, once the idle sessions have reported theirs (a backend
// reports its counts at the latest some 10 s after it went idle).
long long transactions() {
  const std::string name = db_name();
  std::string last;
  for (int i = 0; i < 60; ++i) {
    auto now = q("SELECT xact_commit + xact_rollback FROM pg_stat_database WHERE datname = '" + name + "'");
    if (now == last && i >= 12) break;
    last = now;
    std::this_thread::sleep_for(1s);
  }
  return std::stoll(last);
}

struct Figures {
  std::string status;
  double seconds = 0;
  long long transactions = 0;
  double wal_mib = 0;
  double peak_mib = 0;
  std::string skipped;
};

Figures run_job(const std::string& kind) {
  Figures f;
  const auto xacts_before = transactions();
  const auto wal_before = q("SELECT pg_current_wal_lsn()");
  reset_peak();
  const auto start = std::chrono::steady_clock::now();
  const auto id = q("INSERT INTO jobs (id, correlation_id, kind, payload) VALUES (gen_random_uuid(), "
                    "gen_random_uuid(), '" + kind + "', '{}') RETURNING id");
  q("SELECT pg_notify('jobs_inserted', '" + id + "')");
  for (;;) {
    f.status = q("SELECT status FROM jobs WHERE id = '" + id + "'");
    if (f.status == "succeeded" || f.status == "failed") break;
    std::this_thread::sleep_for(20ms);
  }
  f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  f.peak_mib = peak_mib();
  f.wal_mib = std::stod(q("SELECT pg_wal_lsn_diff(pg_current_wal_lsn(), '" + wal_before + "')")) / (1024.0 * 1024.0);
  f.transactions = transactions() - xacts_before;
  f.skipped = q("SELECT coalesce(jsonb_array_length(result->'skipped'), 0) FROM jobs WHERE id = '" + id + "'");
  if (f.status == "failed") f.status += ": " + q("SELECT error FROM jobs WHERE id = '" + id + "'");
  return f;
}

void print(const std::string& what, const Figures& f) {
  std::cout << fmt::format("{:<40} {:>9.1f} s {:>9} xacts {:>9.1f} MiB WAL {:>8.0f} MiB peak RSS  skipped {}  {}\n",
                           what, f.seconds, f.transactions, f.wal_mib, f.peak_mib, f.skipped, f.status)
            << std::flush;
}

// A day of a busy site in halvenore_json lines, `bytes` long; the number of lines.
std::uint64_t write_access_log(const fs::path& path, std::uint64_t bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  std::mt19937_64 rng(42);
  std::uniform_int_distribution<int> page(0, 4999), client(0, 40000), percent(0, 99);
  std::uint64_t total = 0, lines = 0;
  while (total < bytes) {
    const int pc = percent(rng);
    const int status = pc < 85 ? 200 : pc < 92 ? 304 : pc < 98 ? 404 : 500;
    const int c = client(rng);
    auto line = fmt::format(
        R"({{"time":"2026-03-09T10:00:00+00:00","remote_addr":"10.{}.{}.{}","request":"GET /section/{}/page.html )"
        R"(HTTP/1.1","status":{},"body_bytes_sent":{},"http_referer":"-","http_user_agent":"Mozilla/5.0 Bench/1.0"}})",
        c >> 16, (c >> 8) & 255, c & 255, page(rng), status, 512 + pc * 37);
    line += '\n';
    if (total + line.size() > bytes) break;
    out << line;
    total += line.size();
    ++lines;
  }
  return lines;
}

}  // namespace

int main(int argc, char** argv) {
  const long local_accounts = argc > 1 ? std::atol(argv[1]) : 10000;
  const long remote_accounts = argc > 2 ? std::atol(argv[2]) : 1000;
  const std::uint64_t log_mib = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 256;
  std::signal(SIGPIPE, SIG_IGN);
  conninfo = hv::test::fresh_database();

  asio::io_context ioc;
  auto pool = pg::Pool::create(ioc.get_executor(), conninfo, pg::PoolSettings{});
  if (!pool) {
    std::cerr << "pool: " << pool.error().message() << "\n";
    return 1;
  }
  const fs::path dir = fs::path(hv::test::temp_dir()) / "rollups-bench";
  fs::create_directories(dir);
  auto local = dev_helper::DevHelper::create(ioc.get_executor(), dir / "sandbox");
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
  halvenord::AppState state;
  state.db = std::make_shared<pg::Pool>(*pool);
  state.clock = hv::system_clock();
  state.events = std::make_shared<halvenord::JobEventHub>();
  state.helper = client;
  state.host_router = *router;

  // The accounts (local ones first, then the enrolled host's), one user, one site and one
  // domain each.
  const std::string remote_id = boost::uuids::to_string(remote.host_id());
  x("INSERT INTO packages (id, name, disk_bytes, inode_count, cpu_shares, memory_max_bytes, max_sites, max_dbs, "
    "allowed_php_versions, backup_schedule) VALUES ('00000000-0000-4000-8000-000000000001', 'bench', 10737418240, "
    "500000, 200, 1073741824, 10, 10, '{8.2}', 'daily')");
  const long total = local_accounts + remote_accounts;
  x(fmt::format(
      "INSERT INTO users (id, email, password_hash) SELECT md5('u' || i)::uuid, 'u' || i || '@bench.test', 'x' "
      "FROM generate_series(1, {0}) i; "
      "INSERT INTO hosting_accounts (id, user_id, package_id, os_username, os_uid, home_dir, status, host_id) "
      "SELECT md5('a' || i)::uuid, md5('u' || i)::uuid, '00000000-0000-4000-8000-000000000001', 'hv-b' || i, "
      "20000 + i, '/home/hv-b' || i, 'active', CASE WHEN i > {1} THEN '{2}'::uuid END FROM generate_series(1, {0}) i; "
      "INSERT INTO sites (id, account_id, slug, app_type, document_root, status) SELECT md5('s' || i)::uuid, "
      "md5('a' || i)::uuid, 'site' || i, 'php', '/home/hv-b' || i || '/sites/site' || i || '/public', 'active' "
      "FROM generate_series(1, {0}) i; "
      "INSERT INTO domains (id, site_id, domain, is_primary) SELECT md5('d' || i)::uuid, md5('s' || i)::uuid, "
      "'site' || i || '.bench.test', true FROM generate_series(1, {0}) i; ANALYZE",
      total, local_accounts, remote_id));
  // Yesterday's bandwidth logs: every site's name with its bytes, on its own host.
  {
    fs::create_directories(dir / "sandbox" / "logs");
    std::ofstream near(dir / "sandbox" / "logs" / "bandwidth.log.1");
    fs::create_directories(remote.helper().sandbox() / "logs");
    std::ofstream far(remote.helper().sandbox() / "logs" / "bandwidth.log.1");
    for (long i = 1; i <= total; ++i) (i > local_accounts ? far : near) << "site" << i << ".bench.test " << 1000 + i << "\n";
  }

  auto shutdown = hv::ShutdownSignal::create();
  auto tasks = halvenord::jobs::worker_pool::start(ioc.get_executor(), state, halvenord::jobs::WorkerPoolConfig{},
                                                   shutdown);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { ioc.run(); });

  std::cout << fmt::format("{} accounts on the local host, {} on an enrolled host, one site each (load {})\n",
                           local_accounts, remote_accounts, [] {
                             std::ifstream in("/proc/loadavg");
                             std::string a, b, c;
                             in >> a >> b >> c;
                             return a + " " + b + " " + c;
                           }());
  for (const char* kind : {"disk_usage_rollup", "trash_prune", "bandwidth_rollup", "analytics_rollup"}) {
    print(kind, run_job(kind));
  }

  // One site with the largest day's log the job reads; the others have no traffic.
  x("UPDATE sites SET status = 'disabled' WHERE id <> md5('s1')::uuid");
  const std::string site = q("SELECT md5('s1')::uuid");
  const auto lines = write_access_log(dir / "sandbox" / "logs" / "sites" / site / "access.log.1", log_mib << 20);
  const auto f = run_job("analytics_rollup");
  print(fmt::format("analytics_rollup, one {} MiB log", log_mib), f);
  const auto hits = q("SELECT hits FROM site_analytics WHERE site_id = '" + site + "' AND day = CURRENT_DATE - 1");
  std::cout << fmt::format("  lines written {}, hits summed {}: {}\n", lines, hits,
                           std::to_string(lines) == hits ? "whole" : "NOT WHOLE")
            << std::flush;  // _Exit below flushes nothing

  shutdown->raise();
  ioc.stop();
  for (auto& t : threads) t.join();
  std::_Exit(0);
}
