/*
 * Runs fixed SQL against the pool and turns each outcome into at most one log line, so no failure
 * reaches the caller. Three of the coroutines go through run_statement, which reduces a result to
 * a row count or an error text; the watchdog hands its work to worker_pool::requeue_stale. They
 * share no state and may run in any order. Each DELETE or UPDATE picks its rows by its own WHERE
 * clause, so a repeated run finds only what is newly due.
 */
#include "daemon/jobs/maintenance.hpp"

#include "common/log.hpp"
#include "daemon/jobs/worker_pool.hpp"
#include "pg/pool.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdint>

namespace halvenord::jobs {
namespace {

namespace asio = boost::asio;

constexpr std::string_view log_target = "halvenord::scheduler";
// Must stay longer than the attempt's fence (RunnerConfig::fence): otherwise a job could go back
// to pending while its attempt still counts on owning the row.
constexpr std::chrono::seconds stale_after{60};

constexpr std::string_view verifications_sql = "DELETE FROM domain_verifications WHERE expires_at < now()";
// The comparison is strict: a row exactly 365 days old stays, one of 366 days goes.
constexpr std::string_view usage_sql = "DELETE FROM account_usage WHERE day < CURRENT_DATE - 365";
constexpr std::string_view analytics_sql = "DELETE FROM site_analytics WHERE day < CURRENT_DATE - 365";
constexpr std::string_view suspensions_sql =
    "UPDATE hosting_accounts SET suspended_until = NULL WHERE suspended_until IS NOT NULL AND suspended_until < now()";

// One statement on a connection of its own: the rows it touched, or the database's error text.
asio::awaitable<hv::Result<std::uint64_t, std::string>> run_statement(const AppState& state, std::string_view sql) {
  auto changed = co_await state.db->execute(sql);
  if (!changed) co_return std::unexpected(changed.error().message());
  co_return *changed;
}

// Used when at least one prune failed, so one of the two texts may still read as a success, such
// as "Ok(12)".
std::string outcome_text(const hv::Result<std::uint64_t, std::string>& outcome) {
  return outcome ? fmt::format("Ok({})", *outcome) : fmt::format("Err({})", outcome.error());
}

}  // namespace

asio::awaitable<void> stuck_job_watchdog(AppState state) {
  auto requeued = co_await worker_pool::requeue_stale(*state.db, stale_after);
  if (!requeued)
    hv::log::error(log_target, "scheduler stuck_job_watchdog failed", {{"error", requeued.error().to_string().c_str()}});
}

asio::awaitable<void> domain_verifications_prune(AppState state) {
  auto deleted = co_await run_statement(state, verifications_sql);
  if (!deleted) hv::log::error(log_target, "domain_verifications_prune failed", {{"error", deleted.error().c_str()}});
}

asio::awaitable<void> retention_prune(AppState state) {
  auto usage = co_await run_statement(state, usage_sql);
  auto analytics = co_await run_statement(state, analytics_sql);
  if (usage && analytics) {
    hv::log::info(log_target, "retention prune done", {{"account_usage", *usage}, {"site_analytics", *analytics}});
    co_return;
  }
  // The deletions of a statement that succeeded stand: e1 "Ok(12)" beside an "Err(...)" in e2
  // means 12 usage rows are gone.
  hv::log::error(log_target, "retention prune failed",
                 {{"e1", outcome_text(usage).c_str()}, {"e2", outcome_text(analytics).c_str()}});
}

asio::awaitable<void> soft_suspend_cleanup(AppState state) {
  auto lifted = co_await run_statement(state, suspensions_sql);
  if (!lifted) {
    hv::log::warn(log_target, "soft-suspend cleanup failed", {{"error", lifted.error().c_str()}});
  } else if (*lifted > 0) {
    hv::log::info(log_target, "cleared expired soft-suspensions", {{"lifted", *lifted}});
  }
}

}  // namespace halvenord::jobs
