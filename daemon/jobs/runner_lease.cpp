#include "daemon/jobs/runner_lease.hpp"

#include "common/log.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <limits>
#include <random>
#include <string>

namespace halvenord::jobs {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view log_target = "halvenord::jobs::runner_lease";
constexpr std::string_view try_lock_sql = "SELECT pg_try_advisory_lock($1::int4, $2::int4)";
// The runner's row, present and not missing (schema: job_runners).
constexpr std::string_view present_sql =
    "INSERT INTO job_runners (runner) VALUES ($1) ON CONFLICT (runner) DO UPDATE SET missing_since = NULL";
constexpr std::string_view gone_sql = "DELETE FROM job_runners WHERE runner = $1";

std::int32_t random_key() {
  static thread_local std::mt19937 generator{std::random_device{}()};
  std::uniform_int_distribution<std::int32_t> keys(1, std::numeric_limits<std::int32_t>::max());
  return keys(generator);
}

}  // namespace

std::shared_ptr<RunnerLease> RunnerLease::create(RunnerLeaseSettings settings) {
  if (settings.takeover_grace <= settings.longest_notice()) {
    // A grace shorter than a live runner's notice would hand its jobs to another daemon while it
    // runs them: it is raised past it.
    const auto raised = settings.longest_notice() + settings.check_period;
    hv::log::warn(log_target, "job runner lease: the takeover grace is no longer than a live runner may take to notice "
                              "a lost session; raised",
                  {{"grace_ms", static_cast<std::int64_t>(settings.takeover_grace.count())},
                   {"notice_ms", static_cast<std::int64_t>(settings.longest_notice().count())},
                   {"raised_to_ms", static_cast<std::int64_t>(raised.count())}});
    settings.takeover_grace = raised;
  }
  return std::make_shared<RunnerLease>(settings);
}

std::optional<std::int32_t> RunnerLease::key() const { return key_confirmed_within(settings_.confirm_bound()); }

std::optional<std::int32_t> RunnerLease::key_confirmed_within(std::chrono::milliseconds bound) const {
  const std::int32_t k = key_.load();
  if (k == 0) return std::nullopt;
  const auto since = std::chrono::steady_clock::now().time_since_epoch() - std::chrono::nanoseconds(confirmed_at_.load());
  if (since > bound) return std::nullopt;
  return k;
}

asio::awaitable<void> RunnerLease::run(std::shared_ptr<RunnerLease> lease, pg::Pool pool,
                                       std::shared_ptr<WakeSignal> wake, LeaseCheck check) {
  RunnerLease& self = *lease;
  const auto& settings = self.settings_;
  const auto executor = co_await asio::this_coro::executor;
  // One connection, nobody else's; connecting and every statement bounded by the check's time.
  pg::PoolSettings own = pool.settings();
  own.max_connections = 1;
  own.acquire_timeout = settings.check_timeout;
  own.check_timeout = settings.check_timeout;
  own.query_timeout = settings.check_timeout;
  own.test_before_acquire = false;
  own.max_lifetime = std::chrono::milliseconds::zero();
  const pg::Pool session_pool = pool.apart(own);
  std::optional<pg::Conn> conn;
  std::int32_t wanted = random_key();
  bool ever_held = false;  // once held, the key is the jobs': never given up for another
  bool held = false;
  // Waits `d` or until stop(); false once stopped.
  const auto stop = self.stop_;
  auto pause = [stop, executor](std::chrono::milliseconds d) -> asio::awaitable<bool> {
    asio::steady_timer timer(executor);
    timer.expires_after(d);
    co_await (timer.async_wait(asio::as_tuple(asio::use_awaitable)) || stop->wait(asio::as_tuple(asio::use_awaitable)));
    co_return !stop->raised();
  };
  const auto confirm = [&self](std::chrono::steady_clock::time_point sent) {
    self.confirmed_at_.store(std::chrono::duration_cast<std::chrono::nanoseconds>(sent.time_since_epoch()).count());
  };
  bool warned = false;
  bool waited = false;      // the key still held by its lost session: said once
  bool check_now = false;   // the first check follows the taking of the lock at once
  while (!stop->raised()) {
    if (!conn) {
      auto acquired = co_await session_pool.acquire();
      if (!acquired) {
        if (!warned)
          hv::log::warn(log_target, "job runner lease: no connection; retrying",
                        {{"error", acquired.error().message().c_str()}});
        warned = true;
        if (!co_await pause(settings.retry)) break;
        continue;
      }
      conn = std::move(*acquired);
      // The session is the lease's own for the life of the process, whatever task reads it.
      conn->detach_from_task();
      // The lock must never go back to the pool with the connection.
      conn->discard();
      conn->set_timeout(settings.check_timeout);
    }
    if (!held) {
      const auto sent = std::chrono::steady_clock::now();
      auto row = co_await conn->query_one(try_lock_sql, runner_lock_class, wanted);
      auto got = row ? row->get<bool>(0) : hv::Result<bool, pg::Error>(std::unexpected(row.error()));
      if (got && *got) {
        if (auto present = co_await conn->execute(present_sql, wanted); !present) {
          hv::log::warn(log_target, "job runner lease: recording the runner failed; retrying",
                        {{"error", present.error().message().c_str()}});
          got = std::unexpected(std::move(present).error());
        }
      }
      if (!got) {
        hv::log::warn(log_target, "job runner lease: taking the lock failed; retrying",
                      {{"error", got.error().message().c_str()}});
        conn.reset();  // whatever it holds goes with it
        if (!co_await pause(settings.retry)) break;
        continue;
      }
      if (!*got) {
        if (!ever_held) {
          wanted = random_key();  // another live runner holds this one, and no job carries it
          continue;
        }
        // Its own lost session still holds it on the server, until the server finds it gone.
        if (!waited)
          hv::log::warn(log_target, "job runner lease: its key is still held by its lost session; waiting for it",
                        {{"runner", static_cast<std::int64_t>(wanted)}});
        waited = true;
        if (!co_await pause(settings.retry)) break;
        continue;
      }
      held = ever_held = true;
      confirm(sent);
      self.key_.store(wanted);
      warned = waited = false;
      hv::log::info(log_target, "job runner lease taken", {{"runner", static_cast<std::int64_t>(wanted)}});
      if (wake) wake->notify_all();
      check_now = true;
    }
    if (!check_now && !co_await pause(settings.check_period)) break;
    check_now = false;
    const auto sent = std::chrono::steady_clock::now();
    hv::Result<void, pg::Error> alive;
    if (check) {
      alive = co_await check(*conn);
    } else {
      auto one = co_await conn->query("SELECT 1");
      if (!one) alive = std::unexpected(std::move(one).error());
    }
    if (alive || alive.error().kind() == pg::Error::Kind::server) {
      // The server answered: the session, and the lock with it, lives.
      confirm(sent);
      if (!alive)
        hv::log::warn(log_target, "job runner lease: the session's statement failed",
                      {{"runner", static_cast<std::int64_t>(wanted)}, {"error", alive.error().message().c_str()}});
    } else {
      // No answer in time, or the connection broke: the lock is taken to be gone with the
      // session, and taken again at once with the same key, before the other daemons' sweeps
      // have missed it for the takeover's grace.
      self.key_.store(0);
      held = false;
      conn.reset();
      hv::log::warn(log_target, "job runner lease lost; taking it again",
                    {{"runner", static_cast<std::int64_t>(wanted)}, {"error", alive.error().message().c_str()}});
    }
  }
  self.key_.store(0);
  if (conn && held) (void)co_await conn->execute(gone_sql, wanted);
  conn.reset();
}

}  // namespace halvenord::jobs
