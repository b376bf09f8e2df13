// One account's backup and restore through the daemon's worker pool and the real `backup_run`
// and `restore_run` kinds, on the development helper running as a process of its own with its
// restic and MariaDB backends (bench/backup.sh starts it and the services):
//
//   backup_bench HELPER_SOCKET HELPER_PID SANDBOX
//
// The account's home gets HV_BENCH_HOME_MB MiB (default 1024) of incompressible files
// (HV_BENCH_FILES, default 10000, in directories of 100, sizes spread from 1% to 199% of the
// mean), and one database HV_BENCH_DB_MB MiB (default 100) of dump text. Then, one after the
// other: a backup, a second backup with nothing changed, and a full_account restore of the
// second snapshot (the same data: the retention keeps one snapshot a day), each queued as a job
// and waited for. The restore is checked: the same files with the same bytes, and the table's
// checksum.
//
// Figures: each job's run time (started_at..finished_at of its row) and MB/s over the home and
// the dump; the peak RSS of this process (the job runner: the worker pool, its PostgreSQL pool
// and helper client; VmHWM, reset before each job) and of the helper process; the largest RSS
// seen of the programs the helper runs (restic, mariadb-dump, mariadb), sampled every 50 ms.
//
// Needs the throwaway PostgreSQL with the schema's template database (HV_TEST_TEMPLATE_DB) and
// HV_MARIADB_SOCKET, as bench/backup.sh sets up.
#include "common/json.hpp"
#include "daemon/app_state.hpp"
#include "daemon/jobs/events.hpp"
#include "daemon/jobs/kinds/backup_run.hpp"
#include "daemon/jobs/kinds/restore_run.hpp"
#include "daemon/jobs/queue.hpp"
#include "daemon/jobs/worker_pool.hpp"
#include "dev_helper/process.hpp"
#include "helper_client/host_router.hpp"
#include "helper_client/unix_client.hpp"
#include "pg/pool.hpp"
#include "support/remote_host.hpp"
#include "support/services.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace hc = helper_client;
namespace kinds = halvenord::jobs::kinds;
using namespace std::chrono_literals;

std::string conninfo;
std::string maria_socket;

[[noreturn]] void die(const std::string& what) {
  std::cerr << "backup_bench: " << what << "\n";
  std::_Exit(1);
}

std::string q(const std::string& sql) {
  auto out = hv::test::query_text(conninfo, sql);
  if (out.starts_with("error: ")) die(sql + ": " + out);
  return out;
}
void x(const std::string& sql) {
  if (auto err = hv::test::exec_sql(conninfo, sql); !err.empty()) die(sql.substr(0, 200) + ": " + err);
}

// SQL on the MariaDB server as its administrator; what it printed.
std::string maria(const std::string& statements) {
  auto ran = dev_helper::process::run({.path = "mariadb",
                                       .args = {"--no-defaults", "--protocol=socket", "--socket=" + maria_socket,
                                                "--user=root", "--batch", "--skip-column-names", "-e", statements},
                                       .env = {"PATH=/usr/bin:/bin"}});
  if (!ran || ran->exit_code != 0) die(statements.substr(0, 200) + ": " + (ran ? ran->stderr_text : ran.error()));
  return ran->stdout_text;
}

std::string loadavg() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

long env_long(const char* name, long fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atol(v) : fallback;
}

// A field of /proc/PID/status in KiB (VmHWM, VmRSS); 0 when the process is gone.
long status_kib(const std::string& pid, const std::string& field) {
  std::ifstream in("/proc/" + pid + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field + ":")) return std::atol(line.c_str() + field.size() + 1);
  }
  return 0;
}
void reset_peak(const std::string& pid) { std::ofstream("/proc/" + pid + "/clear_refs") << "5"; }
double mib(long kib) { return static_cast<double>(kib) / 1024.0; }

// The largest VmHWM seen of each program the helper runs (by its name), sampled.
class ChildPeaks {
 public:
  explicit ChildPeaks(std::string helper_pid) : helper_(std::move(helper_pid)), thread_([this] { loop(); }) {}
  ~ChildPeaks() {
    stop_ = true;
    thread_.join();
  }
  std::map<std::string, long> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(peaks_, {});
  }

 private:
  void loop() {
    while (!stop_) {
      std::error_code ec;
      for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string pid = entry.path().filename().string();
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
        // /proc/PID/stat: "PID (NAME) STATE PPID ..."; NAME may hold spaces and parentheses.
        std::string stat;
        std::getline(std::ifstream(entry.path() / "stat"), stat);
        const auto open = stat.find('(');
        const auto close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close < open) continue;
        std::istringstream rest(stat.substr(close + 1));
        std::string state, ppid;
        rest >> state >> ppid;
        if (ppid != helper_) continue;
        const long hwm = status_kib(pid, "VmHWM");
        if (hwm == 0) continue;
        std::lock_guard lock(mutex_);
        auto& peak = peaks_[stat.substr(open + 1, close - open - 1)];
        peak = std::max(peak, hwm);
      }
      std::this_thread::sleep_for(50ms);
    }
  }
  std::string helper_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::map<std::string, long> peaks_;
  std::thread thread_;
};

// Deterministic incompressible bytes.
struct Noise {
  std::uint64_t s;
  std::uint64_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
  void fill(std::vector<char>& buf, std::size_t n) {
    for (std::size_t i = 0; i + 8 <= n; i += 8) {
      const std::uint64_t v = next();
      std::memcpy(buf.data() + i, &v, 8);
    }
  }
};

// The home's files: `files` of them under data/dNNN/, `total` bytes in all.
void write_home(const fs::path& home, long files, std::uint64_t total) {
  const std::uint64_t mean = total / static_cast<std::uint64_t>(files);
  std::vector<char> buf(1 << 20);
  Noise noise{0x9e3779b97f4a7c15ull};
  std::uint64_t written = 0;
  for (long i = 0; i < files; ++i) {
    const fs::path dir = home / "data" / fmt::format("d{:03}", i / 100);
    if (i % 100 == 0) fs::create_directories(dir);
    // Sizes from 1% to 199% of the mean; the last file makes up the total.
    std::uint64_t size = mean * static_cast<std::uint64_t>(1 + 2 * (i % 100)) / 100;
    if (i == files - 1) size = total > written ? total - written : 0;
    std::ofstream out(dir / fmt::format("f{:05}.bin", i), std::ios::binary);
    for (std::uint64_t left = size; left > 0;) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size()));
      noise.fill(buf, buf.size());
      out.write(buf.data(), static_cast<std::streamsize>(n));
      left -= n;
    }
    if (!out) die("write " + (dir / fmt::format("f{:05}.bin", i)).string());
    written += size;
  }
}

// Files below `root` (relative path -> size), and a digest of their bytes.
struct Tree {
  std::map<std::string, std::uintmax_t> sizes;
  std::uint64_t digest = 1469598103934665603ull;
  std::uint64_t bytes = 0;
};
Tree read_tree(const fs::path& root) {
  Tree t;
  std::vector<char> buf(1 << 20);
  std::vector<fs::path> paths;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) paths.push_back(e.path());
  }
  std::sort(paths.begin(), paths.end());
  for (const auto& p : paths) {
    const auto rel = p.lexically_relative(root).string();
    t.sizes[rel] = fs::file_size(p);
    t.bytes += t.sizes[rel];
    std::ifstream in(p, std::ios::binary);
    while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0) {
      for (std::streamsize i = 0; i < in.gcount(); i += 4096) {  // a byte per page is enough to see a swap
        t.digest = (t.digest ^ static_cast<unsigned char>(buf[static_cast<std::size_t>(i)])) * 1099511628211ull;
      }
      t.digest = (t.digest ^ static_cast<std::uint64_t>(in.gcount())) * 1099511628211ull;
    }
  }
  return t;
}

struct JobFigures {
  std::string status;
  std::string error;
  double run_s = 0;  // started_at..finished_at
  double end_to_end_s = 0;  // enqueue..seen ended
  long runner_peak_kib = 0;
  long helper_peak_kib = 0;
  std::map<std::string, long> children;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) die("usage: backup_bench HELPER_SOCKET HELPER_PID SANDBOX");
  const std::string helper_socket = argv[1];
  const std::string helper_pid = argv[2];
  const fs::path sandbox = argv[3];
  const long home_mib = env_long("HV_BENCH_HOME_MB", 1024);
  const long files = env_long("HV_BENCH_FILES", 10000);
  const long db_mib = env_long("HV_BENCH_DB_MB", 100);
  if (home_mib <= 0 || files <= 0 || db_mib <= 0) die("HV_BENCH_HOME_MB, HV_BENCH_FILES and HV_BENCH_DB_MB must be > 0");
  const char* socket = std::getenv("HV_MARIADB_SOCKET");
  if (socket == nullptr || *socket == '\0') die("HV_MARIADB_SOCKET is not set (scripts/services)");
  maria_socket = socket;
  std::signal(SIGPIPE, SIG_IGN);
  conninfo = hv::test::fresh_database();

  // The account, its configuration and its database.
  const std::string account = "00000000-0000-4000-8000-00000000000a";
  const std::string user = "00000000-0000-4000-8000-00000000000b";
  const std::string config_id = "00000000-0000-4000-8000-00000000000c";
  const std::string home = "/home/hv-backup1";
  const std::string db = "bench_backup_" + boost::uuids::to_string(boost::uuids::random_generator()()).substr(0, 8);
  x(fmt::format(
      "INSERT INTO packages (id, name, disk_bytes, inode_count, cpu_shares, memory_max_bytes, max_sites, max_dbs, "
      "allowed_php_versions, backup_schedule) VALUES ('00000000-0000-4000-8000-000000000001', 'bench', 107374182400, "
      "5000000, 200, 1073741824, 100, 100, '{{8.3}}', 'daily'); "
      "INSERT INTO users (id, email, password_hash) VALUES ('{0}', 'backup@bench.test', 'x'); "
      "INSERT INTO hosting_accounts (id, user_id, package_id, os_username, os_uid, home_dir, status) VALUES "
      "('{1}', '{0}', '00000000-0000-4000-8000-000000000001', 'hv-backup1', 30001, '{2}', 'active'); "
      "INSERT INTO backups_config (id, account_id, destination_kind, destination_url, schedule) VALUES "
      "('{3}', '{1}', 'local', '/srv/backups/bench', 'daily'); "
      "INSERT INTO mariadb_dbs (id, account_id, db_name) VALUES (gen_random_uuid(), '{1}', '{4}')",
      user, account, home, config_id, db));

  const fs::path home_path = sandbox / "root" / fs::path(home).relative_path();
  const std::uint64_t home_bytes = static_cast<std::uint64_t>(home_mib) << 20;
  std::cout << fmt::format("writing {} MiB in {} files and a {} MiB database (load {})\n", home_mib, files, db_mib,
                           loadavg())
            << std::flush;
  write_home(home_path, files, home_bytes);
  // Rows of 1,000 hex characters, about one dump line each.
  maria(fmt::format("CREATE DATABASE `{0}`; CREATE TABLE `{0}`.t (id int PRIMARY KEY, v text) ENGINE=InnoDB; "
                    "USE `{0}`; INSERT INTO t SELECT seq, HEX(RANDOM_BYTES(500)) FROM seq_1_to_{1};",
                    db, db_mib * 1048576 / 1024));
  const std::string checksum = maria(fmt::format("CHECKSUM TABLE `{}`.t", db));
  const fs::path dump_probe = sandbox / "dump-size.sql";
  auto dumped = dev_helper::process::run(
      {.path = "mariadb-dump",
       .args = {"--no-defaults", "--protocol=socket", "--socket=" + maria_socket, "--user=root", "--single-transaction",
                "--routines", "--triggers", db},
       .env = {"PATH=/usr/bin:/bin"},
       .stdout_file = dump_probe});
  if (!dumped || dumped->exit_code != 0) die("mariadb-dump: " + (dumped ? dumped->stderr_text : dumped.error()));
  const std::uint64_t dump_bytes = fs::file_size(dump_probe);
  fs::remove(dump_probe);
  const double payload_mb = static_cast<double>(home_bytes + dump_bytes) / 1e6;
  std::cout << fmt::format("home {:.1f} MB in {} files, dump {:.1f} MB\n", static_cast<double>(home_bytes) / 1e6, files,
                           static_cast<double>(dump_bytes) / 1e6)
            << std::flush;

  asio::io_context ioc;
  auto pool = pg::Pool::create(ioc.get_executor(), conninfo, pg::PoolSettings{});
  if (!pool) die("pool: " + pool.error().message());
  auto client = hc::UnixHelperClient::create(helper_socket);
  // The router's TLS client needs a CA; the remote host it comes with serves no account here.
  hv::test::RemoteHost remote(ioc.get_executor(), conninfo);
  auto router =
      hc::HostRouter::create(*pool, client, remote.ca_pem(), remote.client_cert_pem(), remote.client_key_pem());
  if (!router) die("router: " + router.error());
  auto key = std::make_shared<halvenord::Key32>();
  key->fill(42);
  halvenord::AppState state;
  state.db = std::make_shared<pg::Pool>(*pool);
  state.clock = hv::system_clock();
  state.events = std::make_shared<halvenord::JobEventHub>();
  state.helper = client;
  state.host_router = *router;
  state.master_key = key;

  auto shutdown = hv::ShutdownSignal::create();
  halvenord::jobs::WorkerPoolConfig config;
  auto tasks = halvenord::jobs::worker_pool::start(ioc.get_executor(), state, config, shutdown);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { ioc.run(); });

  ChildPeaks children(helper_pid);
  const std::string self = std::to_string(::getpid());
  auto run_job = [&](halvenord::jobs::JobKind kind, boost::json::value payload) {
    reset_peak(self);
    reset_peak(helper_pid);
    (void)children.take();
    const auto t0 = std::chrono::steady_clock::now();
    auto queued = asio::co_spawn(
                      ioc,
                      [&]() -> asio::awaitable<hv::Result<halvenord::Uuid, halvenord::DaemonError>> {
                        co_return co_await halvenord::jobs::queue::enqueue(*pool, kind, payload,
                                                                           boost::uuids::random_generator()());
                      },
                      asio::use_future)
                      .get();
    if (!queued) die("enqueue: " + queued.error().message);
    const std::string id = boost::uuids::to_string(*queued);
    JobFigures f;
    for (;;) {
      f.status = q(fmt::format("SELECT status FROM jobs WHERE id = '{}'", id));
      if (f.status == "succeeded" || f.status == "failed") break;
      std::this_thread::sleep_for(100ms);
    }
    f.end_to_end_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    f.error = q(fmt::format("SELECT coalesce(error, '') FROM jobs WHERE id = '{}'", id));
    f.run_s = std::stod(q(fmt::format("SELECT extract(epoch FROM finished_at - started_at) FROM jobs WHERE id = '{}'", id)));
    f.runner_peak_kib = status_kib(self, "VmHWM");
    f.helper_peak_kib = status_kib(helper_pid, "VmHWM");
    f.children = children.take();
    return f;
  };
  auto report = [&](const std::string& name, const JobFigures& f, double mb) {
    std::string progs;
    for (const auto& [prog, kib] : f.children) progs += fmt::format(" {} {:.0f}", prog, mib(kib));
    std::cout << fmt::format(
                     "{}: {} in {:.1f} s (enqueue to seen ended {:.1f} s), {:.1f} MB/s; peak RSS MiB: runner {:.1f}, "
                     "helper {:.1f}, its programs{} (load {})\n",
                     name, f.status, f.run_s, f.end_to_end_s, mb / f.run_s, mib(f.runner_peak_kib),
                     mib(f.helper_peak_kib), progs.empty() ? " -" : progs, loadavg())
              << std::flush;
    if (f.status != "succeeded") die(name + " failed: " + f.error);
  };

  const kinds::backup_run::Payload backup{halvenord::AccountId(*halvenord::ids::parse_uuid(account)),
                                          *halvenord::ids::parse_uuid(config_id), true};
  std::cout << fmt::format("runner before the first job: RSS {:.1f} MiB\n", mib(status_kib(self, "VmRSS")));
  const auto first = run_job(halvenord::jobs::JobKind::backup_run, hv::json::to_value(backup));
  report("backup", first, payload_mb);
  const std::string snapshot = q(
      "SELECT snapshot_id || ' ' || bytes_written FROM backups_runs WHERE status = 'succeeded' ORDER BY started_at LIMIT 1");
  std::cout << "  snapshot, bytes added: " << snapshot << "\n";
  const auto second = run_job(halvenord::jobs::JobKind::backup_run, hv::json::to_value(backup));
  report("second backup, nothing changed", second, payload_mb);
  // The retention (one a day kept) has forgotten the first snapshot: the restore takes the second.
  const std::string latest = q(
      "SELECT snapshot_id || ' ' || bytes_written FROM backups_runs WHERE status = 'succeeded' ORDER BY started_at "
      "DESC LIMIT 1");
  std::cout << "  snapshot, bytes added: " << latest << "\n";

  // The restore replaces a changed home and database with the snapshot's.
  const Tree before = read_tree(home_path / "data");
  fs::remove(home_path / "data" / "d000" / "f00000.bin");
  std::ofstream(home_path / "data" / "added.txt") << "not in the snapshot\n";
  maria(fmt::format("DELETE FROM `{}`.t WHERE id % 2 = 0", db));
  const kinds::restore_run::Payload restore{halvenord::AccountId(*halvenord::ids::parse_uuid(account)),
                                            latest.substr(0, latest.find(' ')), kinds::restore_run::FullAccount{},
                                            *halvenord::ids::parse_uuid(user)};
  const auto restored = run_job(halvenord::jobs::JobKind::restore_run, hv::json::to_value(restore));
  report("full_account restore", restored, payload_mb);
  const Tree after = read_tree(home_path / "data");
  const std::string checksum_after = maria(fmt::format("CHECKSUM TABLE `{}`.t", db));
  const bool same_files = after.sizes == before.sizes && after.digest == before.digest;
  std::cout << fmt::format("  restored home: {} files, {} bytes, {}; database checksum {}\n", after.sizes.size(),
                           after.bytes, same_files ? "as backed up" : "DIFFERENT from the backup",
                           checksum_after == checksum ? "as backed up" : "DIFFERENT from the backup")
            << std::flush;

  maria(fmt::format("DROP DATABASE `{}`", db));
  shutdown->raise();
  ioc.stop();
  for (auto& t : threads) t.join();
  std::_Exit(same_files && checksum_after == checksum ? 0 : 1);
}
