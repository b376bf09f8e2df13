#pragma once
// Shared pieces of the job system tests: a scripted test kind (its payload says how many steps
// it takes, where it fails, which rollbacks fail, how long it holds, at which gate it waits,
// which account or site it serialises on), a recorder of what it did, and a fixture with a
// fresh database, an event hub and the application state.
#include "common/clock.hpp"
#include "common/json.hpp"
#include "common/shutdown.hpp"
#include "daemon/app_state.hpp"
#include "daemon/jobs/events.hpp"
#include "daemon/jobs/kind_handler.hpp"
#include "daemon/jobs/queue.hpp"
#include "daemon/jobs/runner.hpp"
#include "daemon/jobs/tasks.hpp"
#include "daemon/jobs/worker_pool.hpp"
#include "pg/pool.hpp"
#include "support/run_co.hpp"
#include "support/services.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/describe/class.hpp>
#include <boost/uuid/random_generator.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace jobstest {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using halvenord::AppState;
using halvenord::JobEventHub;
using halvenord::Uuid;
namespace jobs = halvenord::jobs;

// Unwraps a Result inside a test coroutine, or fails the test and leaves the coroutine.
#define JOBS_REQUIRE(...)                                                                      \
  ({                                                                                           \
    auto&& jobs_require_r_ = (__VA_ARGS__);                                                    \
    if (!jobs_require_r_) {                                                                    \
      ADD_FAILURE() << #__VA_ARGS__ << " failed: " << ::jobstest::error_text(jobs_require_r_.error()); \
      co_return;                                                                               \
    }                                                                                          \
    ::hv::detail::take_value(std::move(jobs_require_r_));                                      \
  })

// gtest's ASSERT_* inside a coroutine: report and leave the coroutine. Messages may be streamed.
#define CO_ASSERT_TRUE(cond)                                        \
  if (cond) {                                                       \
  } else                                                            \
    for (bool co_assert_done_ = false;; co_assert_done_ = true)     \
      if (co_assert_done_)                                          \
        co_return;                                                  \
      else                                                          \
        ADD_FAILURE() << "assertion failed: " #cond " "
#define CO_ASSERT_FALSE(cond) CO_ASSERT_TRUE(!(cond))
#define CO_ASSERT_EQ(a, b) \
  EXPECT_EQ(a, b);         \
  CO_ASSERT_TRUE((a) == (b))

template <class E>
std::string error_text(const E& e) {
  if constexpr (requires { e.to_string(); }) {
    return e.to_string();
  } else {
    return e.message();
  }
}

inline Uuid new_id() {
  static thread_local boost::uuids::random_generator gen;
  return gen();
}

inline asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_after(d);
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

// ---- the test kind --------------------------------------------------------------------------

struct TestPayload {
  std::string name;
  std::int64_t steps = 0;
  std::int64_t fail_at = -1;                 // fail after this many finished steps
  std::vector<std::int64_t> rollback_fail;   // step indexes whose rollback fails
  std::int64_t hold_ms = 0;                  // pause at the end of the run (or before failing)
  std::int64_t hold_first_run_ms = 0;        // pause after the steps, on the first run only
  std::optional<Uuid> account_id;
  std::optional<Uuid> site_id;
  bool site_scope = false;
  bool throws = false;                       // throw after the steps instead of returning
  // On the first run only: after the steps (before failing or returning), note "waiting {name}"
  // and wait until the test opens the gate of this name.
  std::string gate;
  // The key is the site's account, looked up in `sites` (a database error is a db error).
  bool look_up_account = false;
  // The account key keeps the jobs on the account in queue order.
  bool in_queue_order = false;
  // Runs 1 to this fail transiently (JobError::unreachable "host away {name}") where fail_at
  // says, instead of as fail_at does; later runs go on from the journal.
  std::int64_t transient_runs = 0;
  // Keys taken through the attempt's RunKeys before the steps (busy: JobError::busy), given
  // back at the end of the run.
  std::vector<std::string> run_keys;
  // At its gate, the run waits as for a place on its host: it lets its worker go first.
  bool waits_for_place = false;
  // After the gate, a step not safe to repeat (journalled as Noted): begun, noted "once {name}";
  // on the first run the test holds it at the gates "once {name}" (inside the step) and
  // "after once {name}" (its end journalled).
  bool once = false;
};
BOOST_DESCRIBE_STRUCT(TestPayload, (),
                      (name, steps, fail_at, rollback_fail, hold_ms, hold_first_run_ms, account_id, site_id,
                       site_scope, throws, gate, look_up_account, in_queue_order, transient_runs, run_keys,
                       waits_for_place, once))

struct Did {
  std::int64_t index = 0;
  std::string name;
  bool undo_fails = false;
};
BOOST_DESCRIBE_STRUCT(Did, (), (index, name, undo_fails))
struct Noted {};
BOOST_DESCRIBE_STRUCT(Noted, (), ())
using TestStep = std::variant<Did, Noted>;

}  // namespace jobstest

template <>
struct hv::json::Traits<jobstest::TestPayload> {
  static constexpr std::string_view name = "Payload";
  static constexpr bool defaulted(std::string_view member) { return member != "name"; }
};
template <>
struct hv::json::Traits<jobstest::TestStep> {
  static constexpr std::string_view name = "Step";
  static constexpr hv::json::Tagging tagging = hv::json::Tagging::internal;
  static constexpr std::string_view tag = "kind";
};

namespace jobstest {

// What the test kind did, across jobs (reset by the fixture).
struct Recorder {
  struct Interval {
    std::chrono::steady_clock::time_point start, end;
  };
  std::mutex mutex;
  std::vector<std::string> log;
  std::map<std::string, int> runs;
  std::map<std::string, std::vector<Interval>> intervals;
  std::map<std::string, std::thread::id> threads;  // of each job's latest run

  void reset() {
    std::lock_guard l(mutex);
    log.clear();
    runs.clear();
    intervals.clear();
    threads.clear();
  }
  int begin(const std::string& name) {
    std::lock_guard l(mutex);
    log.push_back("run " + name);
    intervals[name].push_back({std::chrono::steady_clock::now(), {}});
    threads[name] = std::this_thread::get_id();
    return ++runs[name];
  }
  std::thread::id thread_of(const std::string& name) {
    std::lock_guard l(mutex);
    return threads[name];
  }
  void end(const std::string& name) {
    std::lock_guard l(mutex);
    intervals[name].back().end = std::chrono::steady_clock::now();
  }
  void note(std::string line) {
    std::lock_guard l(mutex);
    log.push_back(std::move(line));
  }
  std::vector<std::string> lines() {
    std::lock_guard l(mutex);
    return log;
  }
  int run_count(const std::string& name) {
    std::lock_guard l(mutex);
    auto it = runs.find(name);
    return it == runs.end() ? 0 : it->second;
  }
  std::vector<Interval> of(const std::string& name) {
    std::lock_guard l(mutex);
    return intervals[name];
  }
};
inline Recorder recorder;

// Gates the test kind waits at, by name; the test opens them (reset by the fixture).
class Gates {
 public:
  std::shared_ptr<hv::ShutdownSignal> get(const std::string& name) {
    std::lock_guard l(mutex_);
    auto& g = gates_[name];
    if (!g) g = hv::ShutdownSignal::create();
    return g;
  }
  void open(const std::string& name) { get(name)->raise(); }
  void reset() {
    std::lock_guard l(mutex_);
    for (auto& [name, g] : gates_) g->raise();  // nothing from an earlier test stays stuck
    gates_.clear();
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<hv::ShutdownSignal>> gates_;
};
inline Gates gates;

// Notes "waiting {gate}" and waits until the test opens the gate.
inline asio::awaitable<void> wait_at(std::string name) {
  auto gate = gates.get(name);
  recorder.note("waiting " + name);
  co_await gate->wait(asio::as_tuple(asio::use_awaitable));
}

// The first run of `p` waits at its gate, if it has one.
inline asio::awaitable<void> pass_gate(std::shared_ptr<jobs::JobWait> attempt, const TestPayload& p, int run_no) {
  if (p.gate.empty() || run_no != 1) co_return;
  auto gate = gates.get(p.gate);
  if (p.waits_for_place && attempt && attempt->release_worker) attempt->release_worker();
  recorder.note("waiting " + p.name);
  co_await gate->wait(asio::as_tuple(asio::use_awaitable));
}

struct TestKind {
  static constexpr jobs::JobKind kind = jobs::JobKind::account_apply_limits;
  using Payload = TestPayload;
  using Step = TestStep;

  static asio::awaitable<jobs::JobResult> run(AppState state, Payload p, std::vector<Step>& steps,
                                              jobs::Journal<Step>& journal) {
    const int run_no = recorder.begin(p.name);
    if (!p.run_keys.empty()) {
      auto taken = co_await state.run_keys->take(p.run_keys);
      if (!taken) {
        recorder.end(p.name);
        co_return std::unexpected(std::move(taken).error());
      }
      if (!*taken) {
        recorder.end(p.name);
        co_return std::unexpected(jobs::JobError::busy("keys busy " + p.name));
      }
      recorder.note("keys " + p.name);
    }
    // A run taken up after a deferral goes on after the steps its journal holds.
    const auto done = static_cast<std::int64_t>(std::count_if(
        steps.begin(), steps.end(), [](const Step& s) { return std::holds_alternative<Did>(s); }));
    for (std::int64_t i = done; i <= p.steps; ++i) {
      if (p.fail_at == i && (p.transient_runs == 0 || run_no <= p.transient_runs)) {
        co_await pass_gate(state.job_wait, p, run_no);
        if (p.hold_ms > 0) co_await sleep_for(std::chrono::milliseconds(p.hold_ms));
        recorder.end(p.name);
        if (p.transient_runs > 0) co_return std::unexpected(jobs::JobError::unreachable("host away " + p.name));
        co_return std::unexpected(jobs::JobError::helper("boom " + p.name));
      }
      if (i == p.steps) break;
      const bool undo_fails = std::find(p.rollback_fail.begin(), p.rollback_fail.end(), i) != p.rollback_fail.end();
      steps.push_back(Did{i, p.name, undo_fails});
      auto stored = co_await journal(steps);
      if (!stored) {
        recorder.end(p.name);
        co_return stored;
      }
    }
    if (p.throws) {
      recorder.end(p.name);
      throw std::runtime_error("kaboom");
    }
    co_await pass_gate(state.job_wait, p, run_no);
    if (p.once && std::none_of(steps.begin(), steps.end(), [](const Step& s) { return std::holds_alternative<Noted>(s); })) {
      // Sent as a helper call sends its request.
      auto sent = co_await journal.unrepeatable_call(
          "once " + p.name, std::chrono::hours(1),
          [&]() -> asio::awaitable<bool> {
            if (state.job_wait && state.job_wait->before_send && !co_await state.job_wait->before_send())
              co_return false;
            recorder.note("once " + p.name);
            co_return true;
          },
          [](bool went) { return !went; });
      if (!sent) {
        recorder.end(p.name);
        co_return std::unexpected(std::move(sent).error());
      }
      if (run_no == 1) co_await wait_at("once " + p.name);
      steps.push_back(Noted{});
      if (auto stored = co_await journal(steps); !stored) {
        recorder.end(p.name);
        co_return stored;
      }
      if (run_no == 1) co_await wait_at("after once " + p.name);
    }
    if (p.hold_first_run_ms > 0 && run_no == 1) co_await sleep_for(std::chrono::milliseconds(p.hold_first_run_ms));
    if (p.hold_ms > 0) co_await sleep_for(std::chrono::milliseconds(p.hold_ms));
    if (!p.run_keys.empty()) co_await state.run_keys->give_back(p.run_keys);
    recorder.end(p.name);
    co_return jobs::JobResult{};
  }

  static asio::awaitable<jobs::JobResult> rollback(AppState, Step step) {
    if (const auto* did = std::get_if<Did>(&step)) {
      recorder.note("rollback " + did->name + " " + std::to_string(did->index));
      if (did->undo_fails) co_return std::unexpected(jobs::JobError::helper("cannot undo " + std::to_string(did->index)));
    } else {
      recorder.note("rollback noted");
    }
    co_return jobs::JobResult{};
  }

  static asio::awaitable<hv::Result<std::optional<jobs::SerialisationKey>, jobs::JobError>> serialisation_key(
      AppState state, Payload p) {
    if (p.look_up_account && p.site_id) {
      auto conn = co_await state.db->acquire();
      if (!conn) co_return std::unexpected(jobs::JobError::db(conn.error().message()));
      auto row = co_await conn->query_opt("SELECT account_id FROM sites WHERE id = $1", *p.site_id);
      if (!row) co_return std::unexpected(jobs::JobError::db(row.error().message()));
      std::optional<Uuid> account;
      if (*row) account = (*row)->get<Uuid>(0).value();
      co_return jobs::SerialisationKey::site(account, *p.site_id);
    }
    if (p.site_scope && p.site_id) co_return jobs::SerialisationKey::site(p.account_id, *p.site_id);
    if (p.account_id && p.in_queue_order) co_return jobs::SerialisationKey::account_in_queue_order(*p.account_id);
    if (p.account_id) co_return jobs::SerialisationKey::account(*p.account_id);
    co_return std::optional<jobs::SerialisationKey>{};
  }
};

inline const jobs::KindHandler<TestKind> test_handler;

// The test kind serves account_apply_limits; every other kind has no handler.
inline const jobs::JobKindHandler* test_lookup(jobs::JobKind kind) {
  return kind == TestKind::kind ? &test_handler : nullptr;
}

// TestPayload built by name: P("a").steps(3).fail_at(1).
struct P {
  TestPayload p;
  explicit P(std::string name) { p.name = std::move(name); }
  P& steps(std::int64_t n) { p.steps = n; return *this; }
  P& fail_at(std::int64_t n) { p.fail_at = n; return *this; }
  P& rollback_fail(std::vector<std::int64_t> v) { p.rollback_fail = std::move(v); return *this; }
  P& hold_ms(std::int64_t n) { p.hold_ms = n; return *this; }
  P& hold_first_run_ms(std::int64_t n) { p.hold_first_run_ms = n; return *this; }
  P& account(Uuid a) { p.account_id = a; return *this; }
  P& account_in_queue_order(Uuid a) { p.account_id = a; p.in_queue_order = true; return *this; }
  P& site(Uuid a, Uuid s) { p.account_id = a; p.site_id = s; p.site_scope = true; return *this; }
  P& throws() { p.throws = true; return *this; }
  P& gate(std::string g) { p.gate = std::move(g); return *this; }
  P& look_up_account(Uuid s) { p.site_id = s; p.look_up_account = true; return *this; }
  P& transient_runs(std::int64_t n) { p.transient_runs = n; return *this; }
  P& run_keys(std::vector<std::string> k) { p.run_keys = std::move(k); return *this; }
  P& waits_for_place() { p.waits_for_place = true; return *this; }
  P& once() { p.once = true; return *this; }
  operator TestPayload() const { return p; }  // NOLINT(google-explicit-constructor)
};

inline boost::json::value payload_of(const TestPayload& p) { return hv::json::to_value(p); }

// ---- the fixture ----------------------------------------------------------------------------

// Stops worker-pool tasks the way the daemon's tasks stop (shutdown; the listeners at their
// next notification) and runs the context until they have ended.
inline void stop_worker_tasks(asio::io_context& ioc, pg::Pool pool, std::vector<jobs::TaskHandle>& tasks,
                              hv::ShutdownSignal& shutdown, hv::ShutdownSignal& listener_stop) {
  shutdown.raise();
  listener_stop.raise();
  ioc.restart();
  bool notified = false;
  auto notify = [&]() -> asio::awaitable<void> {
    if (auto conn = co_await pool.acquire()) co_await conn->execute("NOTIFY jobs_inserted");
    notified = true;
  };
  asio::co_spawn(ioc, notify(), asio::detached);
  const auto until = std::chrono::steady_clock::now() + 15s;
  while (std::chrono::steady_clock::now() < until &&
         (!notified || !std::all_of(tasks.begin(), tasks.end(), [](const auto& t) { return t.finished(); }))) {
    ioc.run_one_for(20ms);
  }
  for (const auto& t : tasks) EXPECT_TRUE(t.finished()) << t.name() << " did not stop";
  ioc.poll();
  tasks.clear();
}

class JobsTest : public ::testing::Test {
 protected:
  asio::io_context ioc;
  std::string conninfo = hv::test::fresh_database();
  std::shared_ptr<pg::Pool> pool = std::make_shared<pg::Pool>(make_pool({}));
  std::shared_ptr<JobEventHub> hub = std::make_shared<JobEventHub>();
  AppState state = make_state();
  std::shared_ptr<hv::ShutdownSignal> shutdown = hv::ShutdownSignal::create();
  std::shared_ptr<hv::ShutdownSignal> listener_stop = hv::ShutdownSignal::create();
  std::vector<jobs::TaskHandle> tasks;

  void SetUp() override {
    recorder.reset();
    gates.reset();
  }
  void TearDown() override {
    gates.reset();  // a job still waiting at a gate finishes
    stop_tasks();
  }

  pg::Pool make_pool(pg::PoolSettings settings) {
    auto p = pg::Pool::create(ioc.get_executor(), conninfo, settings);
    if (!p) throw std::runtime_error("pool: " + p.error().message());
    return *p;
  }

  AppState make_state() {
    AppState s;
    s.db = pool;
    s.clock = hv::system_clock();
    s.events = hub;
    return s;
  }

  // Short periods for tests.
  jobs::WorkerPoolConfig quick_config() const {
    jobs::WorkerPoolConfig c;
    c.workers = 4;
    c.heartbeat_period = 200ms;
    c.watchdog_period = 300ms;
    c.stale_after = 2s;
    c.idle_wait = 30s;
    c.claim_retry_pause = 100ms;
    c.busy_retry_delay = 200ms;
    c.first_deferral = 200ms;
    c.longest_deferral = 1s;
    c.mark_retry = jobs::MarkRetry{3, 20ms, 50ms};
    c.listener.connect_retry = 200ms;
    c.listener.subscribe_retry = 200ms;
    c.handlers = &test_lookup;
    c.listener_stop = listener_stop;
    return c;
  }
  jobs::RunnerConfig quick_runner() const { return quick_config().runner_config(); }

  void start_pool(jobs::WorkerPoolConfig config) {
    auto started = jobs::worker_pool::launch(ioc.get_executor(), state, std::move(config), shutdown);
    tasks.insert(tasks.end(), started.begin(), started.end());
  }

  // Stops every task the way the daemon's tasks stop (shutdown; the listeners at their next
  // notification) and runs the context until they have ended.
  void stop_tasks() { stop_worker_tasks(ioc, *pool, tasks, *shutdown, *listener_stop); }

  template <class T>
  T run(asio::awaitable<T> aw, std::chrono::seconds deadline = 180s, unsigned threads = 1) {
    return hv::test::run_co(ioc, std::move(aw), deadline, threads);
  }

  // Runs the context (with the workers) until `done` holds or the deadline passes.
  template <class F>
  bool run_until(F done, std::chrono::milliseconds deadline, unsigned threads = 4) {
    return run(poll_until(std::function<asio::awaitable<bool>()>(std::move(done)), deadline),
               std::chrono::ceil<std::chrono::seconds>(deadline) + 60s, threads);
  }

  // Whether the recorder holds `line` (from a coroutine: `co_await recorded("waiting x")`).
  static asio::awaitable<bool> recorded(std::string line) {
    const auto lines = recorder.lines();
    co_return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

  static asio::awaitable<bool> poll_until(std::function<asio::awaitable<bool>()> done,
                                          std::chrono::milliseconds deadline) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    for (;;) {
      if (co_await done()) co_return true;
      if (std::chrono::steady_clock::now() >= until) co_return false;
      co_await sleep_for(25ms);
    }
  }

  // The row's status, or "" when there is no row.
  asio::awaitable<std::string> status_of(Uuid id) {
    auto row = co_await jobs::queue::find(*pool, id);
    if (!row || !*row) co_return std::string();
    co_return (*row)->status;
  }

  // Runs the context (with the workers) until every job of `ids` has succeeded, or the deadline
  // passes; whether they all did.
  bool run_until_succeeded(const std::vector<Uuid>& ids, std::chrono::milliseconds deadline) {
    return run_until(
        [&]() -> asio::awaitable<bool> {
          for (const auto& id : ids) {
            if (co_await status_of(id) != "succeeded") co_return false;
          }
          co_return true;
        },
        deadline);
  }

  asio::awaitable<std::optional<jobs::JobRow>> row_of(Uuid id) {
    auto row = co_await jobs::queue::find(*pool, id);
    if (!row) {
      ADD_FAILURE() << row.error().to_string();
      co_return std::nullopt;
    }
    co_return std::move(*row);
  }

  // Runs one statement on the test database; the number of rows it changed (or -1).
  asio::awaitable<std::int64_t> exec(std::string sql) {
    auto conn = co_await pool->acquire();
    if (!conn) {
      ADD_FAILURE() << conn.error().message();
      co_return -1;
    }
    auto n = co_await conn->execute(sql);
    if (!n) {
      ADD_FAILURE() << sql << ": " << n.error().message();
      co_return -1;
    }
    co_return static_cast<std::int64_t>(*n);
  }

  // Enqueues a test job (kind account_apply_limits) due now.
  asio::awaitable<Uuid> enqueue(TestPayload p) {
    auto id = co_await jobs::queue::enqueue(*pool, TestKind::kind, payload_of(p), new_id());
    if (!id) {
      ADD_FAILURE() << id.error().to_string();
      co_return Uuid{};
    }
    co_return *id;
  }

  // Enqueues and claims one test job.
  asio::awaitable<std::optional<jobs::ClaimedJob>> enqueue_and_claim(TestPayload p) {
    co_await enqueue(std::move(p));
    auto claimed = co_await jobs::worker_pool::claim_one(*pool);
    if (!claimed || !*claimed) {
      ADD_FAILURE() << "nothing claimed";
      co_return std::nullopt;
    }
    co_return std::move(**claimed);
  }
};

// Every event a receiver holds now.
inline std::vector<jobs::JobEvent> drain(jobs::JobEventReceiver& r) {
  std::vector<jobs::JobEvent> out;
  for (;;) {
    auto item = r.try_recv();
    if (auto* e = std::get_if<jobs::JobEvent>(&item)) {
      out.push_back(std::move(*e));
      continue;
    }
    if (std::holds_alternative<jobs::JobEventReceiver::Lagged>(item)) continue;
    break;
  }
  return out;
}

inline std::vector<std::string> kinds_of(const std::vector<jobs::JobEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.emplace_back(e.kind_name());
  return out;
}

}  // namespace jobstest
