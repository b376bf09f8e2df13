#pragma once
// The scheduler's daily enqueues: one disk-usage, bandwidth or analytics roll-up, or one trash
// prune, each a job with the empty payload {} due at once, under the correlation id of the
// scheduled run (scheduler::run_correlation: one job per due instant, however many daemons run
// it). Every instant adds its own job, whatever earlier ones left pending.
#include "daemon/app_state.hpp"
#include "daemon/jobs/job_kind.hpp"

#include <boost/asio/awaitable.hpp>

namespace halvenord::jobs {

// One run for `kind`; a failed enqueue is logged as "enqueue {kind} failed" (field error).
boost::asio::awaitable<void> enqueue_periodic(AppState state, JobKind kind);

boost::asio::awaitable<void> enqueue_disk_usage_rollup(AppState state);
boost::asio::awaitable<void> enqueue_bandwidth_rollup(AppState state);
boost::asio::awaitable<void> enqueue_analytics_rollup(AppState state);
boost::asio::awaitable<void> enqueue_trash_prune(AppState state);

}  // namespace halvenord::jobs
