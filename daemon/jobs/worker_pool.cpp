#include "daemon/jobs/worker_pool.hpp"

#include "common/log.hpp"
#include "daemon/jobs/tasks.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <string>

namespace halvenord::jobs::worker_pool {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view log_target = "halvenord::jobs::worker_pool";

constexpr std::string_view claim_sql =
    "UPDATE jobs SET status='running', started_at=now(), heartbeat_at=now(), attempt = attempt + 1 "
    "WHERE id = ( SELECT id FROM jobs WHERE status='pending' AND scheduled_for <= now() "
    "ORDER BY scheduled_for, queued_at FOR UPDATE SKIP LOCKED LIMIT 1 ) "
    "RETURNING id, kind, payload, result, correlation_id, attempt";

constexpr std::string_view requeue_sql =
    "UPDATE jobs SET status='pending' WHERE status='running' AND heartbeat_at < now() - make_interval(secs => $1)";

constexpr std::string_view next_due_sql =
    "SELECT GREATEST(0, EXTRACT(EPOCH FROM (min(scheduled_for) - now())) * 1000)::bigint "
    "FROM jobs WHERE status = 'pending'";

bool cancelled(asio::cancellation_state state) { return state.cancelled() != asio::cancellation_type::none; }

DaemonError claim_error(const pg::Error& e) { return DaemonError::db(fmt::format("claim: {}", e.message())); }

}  // namespace

asio::awaitable<hv::Result<std::optional<ClaimedJob>, DaemonError>> claim_one(pg::Pool pool) {
  std::optional<pg::Row> row;
  {
    auto conn = co_await pool.acquire();
    if (!conn) co_return std::unexpected(claim_error(conn.error()));
    auto claimed = co_await conn->query_opt(claim_sql);
    if (!claimed) co_return std::unexpected(claim_error(claimed.error()));
    row = std::move(*claimed);
  }
  if (!row) co_return std::optional<ClaimedJob>{};

  auto id = row->get<Uuid>(0);
  auto kind_name = row->get<std::string>(1);
  auto payload = row->get<boost::json::value>(2);
  auto result = row->get<std::optional<boost::json::value>>(3);
  auto correlation_id = row->get<Uuid>(4);
  auto attempt = row->get<std::int64_t>(5);
  if (!id) co_return std::unexpected(claim_error(id.error()));
  if (!kind_name) co_return std::unexpected(claim_error(kind_name.error()));
  if (!payload) co_return std::unexpected(claim_error(payload.error()));
  if (!result) co_return std::unexpected(claim_error(result.error()));
  if (!correlation_id) co_return std::unexpected(claim_error(correlation_id.error()));
  if (!attempt) co_return std::unexpected(claim_error(attempt.error()));

  auto kind = job_kind_from_str(*kind_name);
  if (!kind) {
    // A name that is no kind today will not be one on the next claim either: fail the job
    // rather than let it cycle between pending and running.
    const std::string text = fmt::format("claim: {}", kind.error());
    auto marked = co_await queue::mark_failed(pool, JobAttempt{*id, *attempt}, JobError::internal(text).to_string(),
                                              std::vector<std::string>{});
    if (!marked) {
      co_return std::unexpected(DaemonError::internal(fmt::format("{}; {}", text, marked.error().to_string())));
    }
    co_return std::unexpected(DaemonError::internal(text));
  }

  ClaimedJob job;
  job.id = *id;
  job.kind = *kind;
  job.payload = std::move(*payload);
  job.correlation_id = *correlation_id;
  job.attempt = *attempt;
  if (*result && (*result)->is_object()) {
    const auto& obj = (*result)->get_object();
    if (auto* steps = obj.if_contains("steps"); steps && steps->is_array()) {
      const auto& array = steps->get_array();
      job.previous_steps.emplace(array.begin(), array.end());
    }
    if (auto* completed = obj.if_contains("completed"); completed && completed->is_bool()) {
      job.completed = completed->get_bool();
    }
  }
  co_return std::optional<ClaimedJob>(std::move(job));
}

asio::awaitable<hv::Result<std::uint64_t, DaemonError>> requeue_stale(pg::Pool pool,
                                                                      std::chrono::milliseconds stale_after) {
  const std::int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(stale_after).count();
  auto conn = co_await pool.acquire();
  if (!conn) co_return std::unexpected(DaemonError::db(fmt::format("requeue stale: {}", conn.error().message())));
  auto changed = co_await conn->execute(requeue_sql, seconds);
  if (!changed) co_return std::unexpected(DaemonError::db(fmt::format("requeue stale: {}", changed.error().message())));
  co_return *changed;
}

asio::awaitable<hv::Result<std::optional<std::chrono::milliseconds>, DaemonError>> next_due(pg::Pool pool) {
  auto conn = co_await pool.acquire();
  if (!conn) co_return std::unexpected(DaemonError::db(fmt::format("next due: {}", conn.error().message())));
  auto row = co_await conn->query_one(next_due_sql);
  if (!row) co_return std::unexpected(DaemonError::db(fmt::format("next due: {}", row.error().message())));
  auto ms = row->get<std::optional<std::int64_t>>(0);
  if (!ms) co_return std::unexpected(DaemonError::db(fmt::format("next due: {}", ms.error().message())));
  if (!*ms) co_return std::optional<std::chrono::milliseconds>{};
  co_return std::optional<std::chrono::milliseconds>(std::chrono::milliseconds(**ms));
}

asio::awaitable<void> worker_loop(std::uint64_t worker_id, AppState state, pg::Pool pool,
                                  std::shared_ptr<WakeSignal> wake, std::shared_ptr<hv::ShutdownSignal> shutdown,
                                  WorkerPoolConfig config) {
  const RunnerConfig runner_config = config.runner_config();
  const auto executor = co_await asio::this_coro::executor;
  for (;;) {
    if (shutdown->raised()) co_return;
    // A wake that comes while this worker claims is not lost: the wait below sees that the
    // generation moved and returns at once.
    const std::uint64_t seen = wake->generation();
    auto claimed = co_await claim_one(pool);
    if (cancelled(co_await asio::this_coro::cancellation_state)) co_return;
    if (!claimed) {
      hv::log::error(log_target, "claim_one failed",
                     {{"worker_id", worker_id}, {"error", claimed.error().to_string().c_str()}});
      co_await sleep_for(config.claim_retry_pause);
      continue;
    }
    if (!*claimed) {
      auto wait = config.idle_wait;
      auto due = co_await next_due(pool);
      // A little after the due time, so that the claim finds the job due.
      if (due && *due) wait = std::min(wait, **due + std::chrono::milliseconds(5));
      asio::steady_timer timer(executor);
      timer.expires_after(wait);
      auto woke = co_await (wake->wait(seen, asio::as_tuple(asio::use_awaitable)) ||
                            timer.async_wait(asio::as_tuple(asio::use_awaitable)) ||
                            shutdown->wait(asio::as_tuple(asio::use_awaitable)));
      if (woke.index() == 2) co_return;
      continue;
    }
    AppState job_state = state;
    auto executed = co_await runner::execute(std::move(**claimed), std::move(job_state), runner_config);
    if (!executed) {
      hv::log::warn(log_target, "job execution failed",
                    {{"worker_id", worker_id}, {"error", executed.error().to_string().c_str()}});
    }
  }
}

asio::awaitable<void> watchdog_loop(std::chrono::milliseconds period, std::chrono::milliseconds stale_after,
                                    std::shared_ptr<hv::ShutdownSignal> shutdown, pg::Pool pool,
                                    std::shared_ptr<WakeSignal> wake) {
  const auto executor = co_await asio::this_coro::executor;
  for (;;) {
    asio::steady_timer timer(executor);
    timer.expires_after(period);
    auto woke = co_await (timer.async_wait(asio::as_tuple(asio::use_awaitable)) ||
                          shutdown->wait(asio::as_tuple(asio::use_awaitable)));
    if (woke.index() == 1) co_return;
    auto requeued = co_await requeue_stale(pool, stale_after);
    if (!requeued) {
      hv::log::error(log_target, "watchdog requeue_stale failed", {{"error", requeued.error().message.c_str()}});
    } else if (*requeued > 0) {
      hv::log::info(log_target, "watchdog re-queued stale jobs", {{"requeued", *requeued}});
      if (wake) wake->notify_all();
    }
  }
}

std::vector<TaskHandle> launch(asio::any_io_executor executor, AppState state, WorkerPoolConfig config,
                               std::shared_ptr<hv::ShutdownSignal> shutdown) {
  if (!shutdown) shutdown = hv::ShutdownSignal::create();
  std::vector<TaskHandle> tasks;
  if (!state.db) {
    hv::log::error(log_target, "worker pool not started: no database pool");
    return tasks;
  }
  const pg::Pool pool = *state.db;
  auto [wake, listener] = queue::spawn_listener(executor, pool, config.listener, config.listener_stop);
  tasks.push_back(std::move(listener));
  tasks.push_back(spawn_task(executor, "job watchdog",
                             watchdog_loop(config.watchdog_period, config.stale_after, shutdown, pool, wake)));
  for (std::uint64_t id = 0; id < config.workers; ++id) {
    tasks.push_back(spawn_task(executor, fmt::format("job worker {}", id),
                               worker_loop(id, state, pool, wake, shutdown, config)));
  }
  return tasks;
}

}  // namespace halvenord::jobs::worker_pool
