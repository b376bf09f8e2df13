#pragma once
// Job kinds that work on hosts, run through the real worker pool and dispatcher on PostgreSQL:
// the development helper in process on a Unix socket as the local host (its nginx -t check on,
// so every vhost it accepted passed nginx -t together with the others), and a second helper over
// TLS as an enrolled host, both behind the host router. Jobs are queued directly; the routes
// that normally queue them are tested elsewhere.
//
//   class MyJobs : public HelperJobs {
//     void SetUp() override { HelperJobs::SetUp(); /* rows, state */ start_workers(); }
//   };
#include "daemon/jobs/jobs_fixture.hpp"

#include "dev_helper/dev_helper.hpp"
#include "helper_client/host_router.hpp"
#include "helper_client/unix_client.hpp"
#include "support/remote_host.hpp"

#include <fmt/format.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace halvenord::jobs::kinds {}

namespace jobstest {

namespace fs = std::filesystem;
namespace hc = helper_client;
namespace kinds = halvenord::jobs::kinds;
using dev_helper::DevHelper;
using dev_helper::Fault;
using jobs::JobKind;
using jobs::JobRow;

inline std::string text(const Uuid& id) { return halvenord::ids::to_string(id); }

inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline bool contains(const std::string& haystack, std::string_view needle) {
  return haystack.find(needle) != std::string::npos;
}

inline std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : " ") + s;
  return out;
}

class HelperJobs : public JobsTest {
 protected:
  void SetUp() override {
    JobsTest::SetUp();
    std::signal(SIGPIPE, SIG_IGN);
    dir_ = fs::path(hv::test::temp_dir()) / ("helper-jobs-" + text(new_id()).substr(0, 8));
    auto local = DevHelper::create(ioc.get_executor(), dir_ / "sandbox", local_options());
    ASSERT_TRUE(local.has_value()) << local.error();
    local_ = *local;
    ASSERT_TRUE(local_->listen_unix((dir_ / "helper.sock").string()).has_value());
    auto client = hc::UnixHelperClient::create((dir_ / "helper.sock").string());
    remote_.emplace(ioc.get_executor(), conninfo, remote_options());
    auto router =
        hc::HostRouter::create(*pool, client, remote_->ca_pem(), remote_->client_cert_pem(), remote_->client_key_pem(),
                               remote_client_options());
    ASSERT_TRUE(router.has_value()) << router.error();
    state.helper = client;
    state.host_router = *router;
  }
  void TearDown() override {
    JobsTest::TearDown();
    if (local_) local_->stop();
    remote_.reset();
    ioc.poll();
  }

  // The local helper's options (a fixture may add a MariaDB server).
  virtual dev_helper::DevHelperOptions local_options() const { return {.nginx_check = "nginx"}; }
  // The enrolled host's helper's options.
  virtual dev_helper::DevHelperOptions remote_options() const { return {.nginx_check = "nginx"}; }
  // The options of the enrolled host's client.
  virtual hc::RemoteClientOptions remote_client_options() const { return hv::test::RemoteHost::client_options(); }

  // The workers, with every kind's real handler.
  void start_workers() {
    auto config = quick_config();
    config.workers = workers;
    config.max_deferrals = max_deferrals;
    config.handlers = &jobs::handler_for;
    // No job here is ever abandoned by its worker: on a busy machine (nginx -t runs on the
    // helper's thread) a late heartbeat must not hand a running job to a second attempt.
    config.stale_after = 10min;
    start_pool(config);
  }

  void sql(const std::string& statement) { ASSERT_EQ(hv::test::exec_sql(conninfo, statement), "") << statement; }

  // The value of the first column of the first row, as text ("" for none or NULL).
  std::string value(const std::string& query) {
    return run([](pg::Pool p, std::string q) -> asio::awaitable<std::string> {
      auto conn = co_await p.acquire();
      if (!conn) co_return "no connection";
      auto row = co_await conn->query_opt(q);
      if (!row || !*row) co_return "";
      auto v = (*row)->get<std::optional<std::string>>(0);
      co_return v&&* v ? **v : std::string();
    }(*pool, query));
  }

  // Queues a job.
  template <class P>
  Uuid queue(JobKind kind, const P& payload) {
    Uuid id{};
    run([&]() -> asio::awaitable<void> {
      id = JOBS_REQUIRE(co_await jobs::queue::enqueue(*pool, kind, hv::json::to_value(payload), new_id()));
    }());
    return id;
  }
  // Queues a job and waits until it has ended.
  template <class P>
  JobRow run_job(JobKind kind, const P& payload) {
    return wait_for(queue(kind, payload));
  }
  JobRow wait_for(const Uuid& id) {
    const bool ended = run_until(
        [this, id]() -> asio::awaitable<bool> {
          const auto s = co_await status_of(id);
          co_return s == "succeeded" || s == "failed";
        },
        60s);
    EXPECT_TRUE(ended) << "job " << text(id) << " did not end";
    auto row = run(row_of(id));
    if (!row) throw std::runtime_error("no job row");
    return *row;
  }
  // Waits until `query` gives `expected` (see value()); false when it never did.
  bool wait_until_value(const std::string& query, const std::string& expected) {
    return run_until(
        [this, query, expected]() -> asio::awaitable<bool> {
          auto conn = co_await pool->acquire();
          if (!conn) co_return false;
          auto row = co_await conn->query_opt(query);
          if (!row || !*row) co_return expected.empty();
          auto v = (*row)->get<std::optional<std::string>>(0);
          co_return v && v->value_or("") == expected;
        },
        60s);
  }

  static std::vector<std::string> journal(const JobRow& row) {
    std::vector<std::string> out;
    if (!row.result) return out;
    const auto* steps = row.result->as_object().if_contains("steps");
    if (!steps || !steps->is_array()) return out;
    for (const auto& s : steps->as_array()) out.emplace_back(s.as_object().at("kind").as_string());
    return out;
  }
  static std::vector<std::string> rollback_failures(const JobRow& row) {
    std::vector<std::string> out;
    if (!row.result) return out;
    const auto* rollback = row.result->as_object().if_contains("rollback");
    if (!rollback) return out;
    for (const auto& f : rollback->as_object().at("rollback_failures").as_array()) out.emplace_back(f.as_string());
    return out;
  }
  // The verbs a helper received, in order (without the pings that test a pooled connection to
  // a remote host before it is used).
  static std::vector<std::string> verbs(const DevHelper& h) {
    std::vector<std::string> out;
    for (const auto& r : h.received()) {
      if (r.verb != hc::Verb::Ping) out.emplace_back(hc::verb_wire_name(r.verb));
    }
    return out;
  }
  template <class Req>
  static std::vector<Req> requests(const DevHelper& h) {
    std::vector<Req> out;
    for (const auto& r : h.received()) {
      if (const auto* q = r.request.get_if<Req>()) out.push_back(*q);
    }
    return out;
  }

  fs::path sandbox() const { return local_->sandbox(); }

  std::uint64_t workers = 4;  // the pool's worker loops
  // How often a job that fails for now is put off before it fails (the pool's default).
  std::int64_t max_deferrals = jobs::WorkerPoolConfig{}.max_deferrals;
  fs::path dir_;
  std::shared_ptr<DevHelper> local_;
  std::optional<hv::test::RemoteHost> remote_;
};

}  // namespace jobstest
