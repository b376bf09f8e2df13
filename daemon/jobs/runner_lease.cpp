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
  return std::make_shared<RunnerLease>(settings);
}

std::optional<std::int32_t> RunnerLease::key() const {
  const std::int32_t k = key_.load();
  if (k == 0) return std::nullopt;
  return k;
}

asio::awaitable<void> RunnerLease::run(std::shared_ptr<RunnerLease> lease, pg::Pool pool,
                                       std::shared_ptr<WakeSignal> wake, LeaseCheck check) {
  RunnerLease& self = *lease;
  const auto executor = co_await asio::this_coro::executor;
  const pg::Pool companion = pool.companion();
  std::optional<pg::Conn> conn;
  std::int32_t wanted = random_key();
  // Waits `d` or until stop(); false once stopped.
  const auto stop = self.stop_;
  auto pause = [stop, executor](std::chrono::milliseconds d) -> asio::awaitable<bool> {
    asio::steady_timer timer(executor);
    timer.expires_after(d);
    co_await (timer.async_wait(asio::as_tuple(asio::use_awaitable)) || stop->wait(asio::as_tuple(asio::use_awaitable)));
    co_return !stop->raised();
  };
  bool warned = false;
  bool check_now = false;  // the first check follows the taking of the lock at once
  while (!stop->raised()) {
    if (!conn) {
      auto acquired = co_await companion.acquire();
      if (!acquired) {
        if (!warned)
          hv::log::warn(log_target, "job runner lease: no connection; retrying",
                        {{"error", acquired.error().message().c_str()}});
        warned = true;
        if (!co_await pause(self.settings_.retry)) break;
        continue;
      }
      conn = std::move(*acquired);
      // The session is the lease's own for the life of the process, whatever task reads it.
      conn->detach_from_task();
      // The lock must never go back to the pool with the connection.
      conn->discard();
      // The same key again first: the jobs still running carry it.
      bool taken = false;
      for (int tries = 0; tries < 8 && !taken; ++tries) {
        auto row = co_await conn->query_one(try_lock_sql, runner_lock_class, wanted);
        auto got = row ? row->get<bool>(0) : hv::Result<bool, pg::Error>(std::unexpected(row.error()));
        if (!got) {
          hv::log::warn(log_target, "job runner lease: taking the lock failed; retrying",
                        {{"error", got.error().message().c_str()}});
          break;
        }
        taken = *got;
        if (!taken) wanted = random_key();  // another live runner holds this one
      }
      if (taken) {
        if (auto present = co_await conn->execute(present_sql, wanted); !present) {
          hv::log::warn(log_target, "job runner lease: recording the runner failed; retrying",
                        {{"error", present.error().message().c_str()}});
          taken = false;
        }
      }
      if (!taken) {
        conn.reset();
        if (!co_await pause(self.settings_.retry)) break;
        continue;
      }
      self.key_.store(wanted);
      warned = false;
      hv::log::info(log_target, "job runner lease taken", {{"runner", static_cast<std::int64_t>(wanted)}});
      if (wake) wake->notify_all();
      check_now = true;
    }
    if (!check_now && !co_await pause(self.settings_.check_period)) break;
    check_now = false;
    hv::Result<void, pg::Error> alive;
    if (check) {
      alive = co_await check(*conn);
    } else {
      auto one = co_await conn->query("SELECT 1");
      if (!one) alive = std::unexpected(std::move(one).error());
    }
    if (!alive && alive.error().kind() == pg::Error::Kind::server) {
      hv::log::warn(log_target, "job runner lease: the session's statement failed",
                    {{"runner", static_cast<std::int64_t>(wanted)}, {"error", alive.error().message().c_str()}});
    } else if (!alive) {
      // The lock went with the session: taken again at once, the same key first, before the
      // other daemons' sweeps have missed it for the takeover's grace.
      self.key_.store(0);
      conn.reset();
      hv::log::warn(log_target, "job runner lease lost; taking it again",
                    {{"runner", static_cast<std::int64_t>(wanted)}, {"error", alive.error().message().c_str()}});
    }
  }
  self.key_.store(0);
  if (conn) (void)co_await conn->execute(gone_sql, wanted);
  conn.reset();
}

}  // namespace halvenord::jobs
