#pragma once
// The scheduler's maintenance statements, each run straight on the pool and judged by the
// database's clock: stuck jobs back to pending (every minute), expired domain verifications
// deleted (every six hours), daily usage and analytics rows older than 365 days deleted
// (weekly), and soft suspensions whose end has passed cleared (hourly). Each logs its own
// failure; nothing is retried before the next run.
#include "daemon/app_state.hpp"

#include <boost/asio/awaitable.hpp>

namespace halvenord::jobs {

// requeue_stale with 60 s; ERROR "scheduler stuck_job_watchdog failed" (error).
boost::asio::awaitable<void> stuck_job_watchdog(AppState state);
// ERROR "domain_verifications_prune failed" (error).
boost::asio::awaitable<void> domain_verifications_prune(AppState state);
// INFO "retention prune done" (account_usage, site_analytics), or one ERROR "retention prune
// failed" (e1, e2: each statement's outcome) when either failed; the second statement runs
// whatever the first did.
boost::asio::awaitable<void> retention_prune(AppState state);
// INFO "cleared expired soft-suspensions" (lifted) when any was; WARN "soft-suspend cleanup
// failed" (error).
boost::asio::awaitable<void> soft_suspend_cleanup(AppState state);

}  // namespace halvenord::jobs
