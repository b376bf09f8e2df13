// No-op jobs through the whole path: enqueue -> NOTIFY -> claim -> run -> mark succeeded with
// the completion marker (and the worker's next claim), with the daemon's worker pool (4 workers).
//
//   jobs_bench CONNINFO [JOBS] [LATENCY_JOBS]
//   jobs_bench CONNINFO idle SECONDS      the worker pool with nothing to do, for SECONDS
//
// Throughput: 4 producers enqueue JOBS jobs as fast as they can while the workers run them;
// jobs/s = JOBS / (time from the first enqueue until every job is marked succeeded).
// Latency: one producer enqueues LATENCY_JOBS jobs, one every 5 ms (well below saturation);
// enqueue-to-start = from the start of the enqueue call to the start of the kind's run.
#include "common/clock.hpp"
#include "common/io_threads.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/shutdown.hpp"
#include "daemon/app_state.hpp"
#include "daemon/jobs/events.hpp"
#include "daemon/jobs/kind_handler.hpp"
#include "daemon/jobs/queue.hpp"
#include "daemon/jobs/worker_pool.hpp"
#include "pg/pool.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/describe/class.hpp>
#include <boost/uuid/random_generator.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace jobs = halvenord::jobs;
using Clock = std::chrono::steady_clock;

namespace bench {

struct Payload {
  std::int64_t i = 0;
};
BOOST_DESCRIBE_STRUCT(Payload, (), (i))
struct Nothing {};
BOOST_DESCRIBE_STRUCT(Nothing, (), ())
using Step = std::variant<Nothing>;

std::vector<std::atomic<std::int64_t>>* started_ns = nullptr;  // by payload i: start of the run
std::atomic<std::int64_t> runs{0};

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

struct Noop {
  static constexpr jobs::JobKind kind = jobs::JobKind::account_apply_limits;
  using Payload = bench::Payload;
  using Step = bench::Step;
  static asio::awaitable<jobs::JobResult> run(halvenord::AppState, Payload p, std::vector<Step>&, jobs::Journal<Step>&) {
    if (started_ns && p.i >= 0 && static_cast<std::size_t>(p.i) < started_ns->size()) (*started_ns)[p.i] = now_ns();
    ++runs;
    co_return jobs::JobResult{};
  }
  static asio::awaitable<jobs::JobResult> rollback(halvenord::AppState, Step) { co_return jobs::JobResult{}; }
};
const jobs::KindHandler<Noop> noop;

}  // namespace bench

template <>
struct hv::json::Traits<bench::Step> {
  static constexpr hv::json::Tagging tagging = hv::json::Tagging::internal;
  static constexpr std::string_view tag = "kind";
};

namespace {

boost::uuids::uuid random_id() {
  static thread_local boost::uuids::random_generator gen;
  return gen();
}

asio::awaitable<void> sleep_for(std::chrono::microseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_after(d);
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<std::int64_t> succeeded(pg::Pool pool) {
  auto conn = co_await pool.acquire();
  if (!conn) co_return -1;
  auto row = co_await conn->query_one("SELECT count(*) FROM jobs WHERE status = 'succeeded'");
  if (!row) co_return -1;
  co_return row->get<std::int64_t>(0).value_or(-1);
}

// Waits until `target` jobs are marked succeeded. The runs are counted in process first, so
// that the database is asked only at the very end (its transactions would count as the path's).
asio::awaitable<void> wait_succeeded(pg::Pool pool, std::int64_t target) {
  while (bench::runs.load() < target) co_await sleep_for(std::chrono::milliseconds(2));
  for (;;) {
    if (co_await succeeded(pool) >= target) co_return;
    co_await sleep_for(std::chrono::milliseconds(5));
  }
}

asio::awaitable<void> produce(pg::Pool pool, std::int64_t from, std::int64_t to, std::int64_t step,
                              std::vector<std::int64_t>* enqueued_ns, std::chrono::microseconds pause) {
  for (std::int64_t i = from; i < to; i += step) {
    if (enqueued_ns) (*enqueued_ns)[i] = bench::now_ns();
    bench::Payload p{i};
    auto id = co_await jobs::queue::enqueue(pool, bench::Noop::kind, p, random_id());
    if (!id) std::fprintf(stderr, "enqueue: %s\n", id.error().to_string().c_str());
    if (pause.count() > 0) co_await sleep_for(pause);
  }
}

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto k = static_cast<std::size_t>(q * static_cast<double>(v.size() - 1));
  return v[k];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: jobs_bench CONNINFO [JOBS] [LATENCY_JOBS]\n");
    return 2;
  }
  hv::log::init(hv::log::Filter{hv::log::Level::warn, {}});
  const std::string conninfo = argv[1];
  const bool idle = argc > 2 && std::string_view(argv[2]) == "idle";
  const std::int64_t idle_seconds = idle && argc > 3 ? std::atoll(argv[3]) : 60;
  const std::int64_t total = !idle && argc > 2 ? std::atoll(argv[2]) : 20000;
  const std::int64_t latency_jobs = argc > 3 ? std::atoll(argv[3]) : 2000;
  const char* threads_env = std::getenv("HV_BENCH_JOBS_THREADS");
  const unsigned threads = threads_env ? static_cast<unsigned>(std::max(1, std::atoi(threads_env)))
                                       : std::max(2u, std::thread::hardware_concurrency());

  // The daemon's runtime: one io_context per thread; the pool and the workers on the first,
  // producers (the requests that enqueue) on every one.
  hv::IoThreads io(threads);
  auto created = pg::Pool::create(io.executor(), conninfo);
  if (!created) {
    std::fprintf(stderr, "pool: %s\n", created.error().message().c_str());
    return 1;
  }
  pg::Pool pool = *created;
  halvenord::AppState state;
  state.db = std::make_shared<pg::Pool>(pool);
  state.clock = hv::system_clock();
  state.events = std::make_shared<halvenord::JobEventHub>();

  std::vector<std::atomic<std::int64_t>> started(static_cast<std::size_t>(total + latency_jobs));
  bench::started_ns = &started;
  std::vector<std::int64_t> enqueued(static_cast<std::size_t>(total + latency_jobs), 0);

  auto shutdown = hv::ShutdownSignal::create();
  jobs::WorkerPoolConfig config;  // the daemon's settings: 4 workers, 5 s heartbeat, ...
  config.handlers = [](jobs::JobKind k) -> const jobs::JobKindHandler* {
    return k == bench::Noop::kind ? &bench::noop : nullptr;
  };
  config.worker_executors = io.executors();  // as the daemon spreads them
  auto tasks = jobs::worker_pool::launch(io.executor(), state, config, shutdown);

  std::thread runner([&] { io.run(); });

  if (idle) {
    std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
    std::printf("idle: %lld s\n", static_cast<long long>(idle_seconds));
    std::fflush(stdout);
    std::_Exit(0);
  }

  // Throughput.
  const auto t0 = Clock::now();
  {
    std::vector<std::future<void>> producers;
    for (int p = 0; p < 4; ++p) {
      producers.push_back(asio::co_spawn(asio::make_strand(io.executor(static_cast<std::size_t>(p) % io.size())),
                                         produce(pool, p, total, 4, &enqueued, {}), asio::use_future));
    }
    for (auto& f : producers) f.get();
    asio::co_spawn(asio::make_strand(io.executor()), wait_succeeded(pool, total), asio::use_future).get();
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  std::vector<double> saturated;
  for (std::int64_t i = 0; i < total; ++i) saturated.push_back(static_cast<double>(started[i] - enqueued[i]) / 1e6);

  // Latency below saturation.
  asio::co_spawn(asio::make_strand(io.executor(io.size() - 1)),
                 produce(pool, total, total + latency_jobs, 1, &enqueued, std::chrono::microseconds(5000)),
                 asio::use_future)
      .get();
  asio::co_spawn(asio::make_strand(io.executor()), wait_succeeded(pool, total + latency_jobs), asio::use_future).get();
  std::vector<double> latency;
  for (std::int64_t i = total; i < total + latency_jobs; ++i) latency.push_back(static_cast<double>(started[i] - enqueued[i]) / 1e6);

  std::printf("jobs_bench: %lld jobs, 4 workers, %u threads\n", static_cast<long long>(total), threads);
  std::printf("throughput: %.0f jobs/s (%.2f s; enqueue-to-start under saturation p50 %.1f ms, p99 %.1f ms)\n",
              static_cast<double>(total) / seconds, seconds, percentile(saturated, 0.5), percentile(saturated, 0.99));
  std::printf("latency at 200 jobs/s (%lld jobs): enqueue-to-start p50 %.2f ms, p99 %.2f ms\n",
              static_cast<long long>(latency_jobs), percentile(latency, 0.5), percentile(latency, 0.99));
  std::printf("THROUGHPUT_JOBS_PER_S=%.0f\n", static_cast<double>(total) / seconds);

  shutdown->raise();
  io.stop();
  runner.join();
  std::fflush(stdout);
  std::_Exit(0);  // the listener task never ends by design; leave without tearing the runtime down
}
