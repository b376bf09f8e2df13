#include "services.hpp"

#include <libpq-fe.h>
#include <unistd.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>
#include <stdexcept>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace hv::test {
namespace {

std::string env_or_throw(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) {
    throw std::runtime_error(std::string(name) +
                             " is not set: run the tests through scripts/test (it starts PostgreSQL, Redis and PowerDNS)");
  }
  return v;
}

std::string random_suffix() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < 16; ++i) s.push_back(hex[rng() % 16]);
  return s;
}

void exec_admin(const std::string& sql) {
  PGconn* c = PQconnectdb(pg_admin_conninfo().c_str());
  if (PQstatus(c) != CONNECTION_OK) {
    std::string err = PQerrorMessage(c);
    PQfinish(c);
    throw std::runtime_error("connect to test postgres: " + err);
  }
  // CREATE DATABASE ... TEMPLATE fails while another session is connected to the
  // template; retry briefly since parallel test binaries clone it at the same time.
  for (int attempt = 0;; ++attempt) {
    PGresult* r = PQexec(c, sql.c_str());
    const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
    std::string err = ok ? "" : PQresultErrorMessage(r);
    PQclear(r);
    if (ok) break;
    if (attempt >= 100) {
      PQfinish(c);
      throw std::runtime_error("test postgres: " + err);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  PQfinish(c);
}

// The databases fresh_database() made, dropped when the tests of the process that made them
// have run (not by a forked child that exits). A whole run makes thousands of them; left
// behind, they would fill the disk of the throwaway server long before the run ends. Dropped
// before the process exits: the server asks for a password, and answering it needs OpenSSL,
// which is torn down by then.
class MadeDatabases {
 public:
  void add(std::string name) {
    std::lock_guard lock(mutex_);
    names_.push_back(std::move(name));
  }
  ~MadeDatabases() { drop(); }
  void drop() {
    std::lock_guard lock(mutex_);
    if (getpid() != owner_ || names_.empty()) return;
    const char* admin = std::getenv("HV_PG_ADMIN");
    if (admin == nullptr || *admin == '\0') return;
    PGconn* c = PQconnectdb(admin);
    if (PQstatus(c) == CONNECTION_OK) {
      // WITH (FORCE): a pool or a child the test left open must not keep its database alive.
      for (const auto& name : names_) PQclear(PQexec(c, ("DROP DATABASE IF EXISTS " + name + " WITH (FORCE)").c_str()));
    }
    PQfinish(c);
    names_.clear();
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> names_;
  pid_t owner_ = getpid();
};

MadeDatabases& made_databases() {
  static MadeDatabases made;
  return made;
}

}  // namespace

void drop_made_databases() { made_databases().drop(); }

std::string pg_admin_conninfo() { return env_or_throw("HV_PG_ADMIN"); }

std::string fresh_database() {
  MadeDatabases& made = made_databases();
  const char* tmpl = std::getenv("HV_TEST_TEMPLATE_DB");
  std::string name = "t_" + random_suffix();
  exec_admin("CREATE DATABASE " + name + " TEMPLATE " + (tmpl && *tmpl ? tmpl : "halvenord_template"));
  made.add(name);
  return "host=" + env_or_throw("HV_PG_HOST") + " port=" + env_or_throw("HV_PG_PORT") +
         " user=postgres dbname=" + name;
}

std::string conninfo_to_url(const std::string& conninfo) {
  auto field = [&](const std::string& key) {
    auto at = conninfo.find(key + "=");
    if (at == std::string::npos) return std::string();
    auto start = at + key.size() + 1;
    return conninfo.substr(start, conninfo.find(' ', start) - start);
  };
  return "postgres://" + field("user") + "@" + field("host") + ":" + field("port") + "/" + field("dbname");
}

std::string redis_url() { return env_or_throw("HV_REDIS_URL"); }

PowerDns powerdns() {
  PowerDns out;
  out.api_url = env_or_throw("HV_PDNS_API_URL");
  out.api_key = env_or_throw("HV_PDNS_API_KEY");
  out.dns_addr = env_or_throw("HV_PDNS_DNS_ADDR");
  out.dns_port = static_cast<std::uint16_t>(std::stoul(env_or_throw("HV_PDNS_DNS_PORT")));
  return out;
}

std::string exec_sql(const std::string& conninfo, const std::string& sql) {
  PGconn* c = PQconnectdb(conninfo.c_str());
  if (PQstatus(c) != CONNECTION_OK) {
    std::string err = PQerrorMessage(c);
    PQfinish(c);
    return "connect: " + err;
  }
  PGresult* r = PQexec(c, sql.c_str());
  const auto status = PQresultStatus(r);
  std::string err = status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK ? "" : PQresultErrorMessage(r);
  PQclear(r);
  PQfinish(c);
  return err;
}

std::string query_text(const std::string& conninfo, const std::string& sql) {
  PGconn* c = PQconnectdb(conninfo.c_str());
  if (PQstatus(c) != CONNECTION_OK) {
    std::string err = PQerrorMessage(c);
    PQfinish(c);
    return "error: connect: " + err;
  }
  PGresult* r = PQexec(c, sql.c_str());
  std::string out;
  if (PQresultStatus(r) != PGRES_TUPLES_OK) {
    out = std::string("error: ") + PQresultErrorMessage(r);
  } else if (PQntuples(r) > 0 && PQnfields(r) > 0 && !PQgetisnull(r, 0, 0)) {
    out = PQgetvalue(r, 0, 0);
  }
  PQclear(r);
  PQfinish(c);
  return out;
}

namespace {

// The directories temp_dir() made, removed when the process that made them exits (not by a
// forked child that exits).
class MadeDirs {
 public:
  void add(std::filesystem::path p) {
    std::lock_guard lock(mutex_);
    dirs_.push_back(std::move(p));
  }
  ~MadeDirs() {
    if (getpid() != owner_) return;
    std::error_code ignored;
    for (const auto& d : dirs_) std::filesystem::remove_all(d, ignored);
  }

 private:
  std::mutex mutex_;
  std::vector<std::filesystem::path> dirs_;
  pid_t owner_ = getpid();
};

}  // namespace

std::pair<int, std::string> shell(const std::string& command) {
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("popen failed: " + command);
  std::string out;
  char buf[4096];
  while (auto n = fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  const int status = pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

std::string temp_dir() {
  static MadeDirs made;
  auto base = std::filesystem::temp_directory_path() / ("hv-test-" + random_suffix());
  std::filesystem::create_directories(base);
  made.add(base);
  return base.string();
}

std::string build_dir() { return env_or_throw("HV_BUILD_DIR"); }

void give_to_account(const std::string& path, std::uint32_t uid) {
  if (::geteuid() != 0) return;
  std::error_code ec;
  (void)::lchown(path.c_str(), uid, uid);
  for (auto it = std::filesystem::recursive_directory_iterator(path, ec); !ec && it != std::filesystem::recursive_directory_iterator();
       it.increment(ec))
    (void)::lchown(it->path().c_str(), uid, uid);
}

}  // namespace hv::test
