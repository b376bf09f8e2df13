/*
 * Puts one job of a given kind on the queue for the current scheduled run and logs a failure
 * instead of returning it. The four named functions only fix the kind and hand over to
 * enqueue_periodic. The queue's uniqueness on kind and correlation id does the deduplication, so
 * nothing is checked here first.
 */
#include "daemon/jobs/periodic_enqueues.hpp"

#include "common/log.hpp"
#include "daemon/jobs/queue.hpp"
#include "daemon/scheduler.hpp"

#include <boost/json/object.hpp>

namespace halvenord::jobs {
namespace {
constexpr std::string_view log_target = "halvenord::scheduler";

std::string_view failure_message(JobKind kind) {
  switch (kind) {
    case JobKind::disk_usage_rollup: return "enqueue disk_usage_rollup failed";
    case JobKind::bandwidth_rollup: return "enqueue bandwidth_rollup failed";
    case JobKind::analytics_rollup: return "enqueue analytics_rollup failed";
    case JobKind::trash_prune: return "enqueue trash_prune failed";
    // Reached when enqueue_periodic is called directly with a kind that has no text above.
    default: return "enqueue failed";
  }
}
}  // namespace

boost::asio::awaitable<void> enqueue_periodic(AppState state, JobKind kind) {
  // Derived from the run's task and instant: a second daemon's run of the same instant finds
  // this job instead of adding its own.
  const Uuid correlation = scheduler::run_correlation(state);
  // With no scheduled time the insert falls back to the database's now(). A job that exists
  // already comes back as a success with its id, so a duplicate run logs no error.
  auto queued = co_await queue::enqueue(*state.db, kind, boost::json::value(boost::json::object{}), correlation,
                                        std::nullopt, queue::Origin::periodic);
  if (!queued) {
    hv::log::error(log_target, failure_message(kind), {{"error", queued.error().to_string().c_str()}});
  }
}

// Not a coroutine itself: it returns the awaitable of enqueue_periodic, whose by-value parameter
// keeps the moved state alive until the run ends.
boost::asio::awaitable<void> enqueue_disk_usage_rollup(AppState state) {
  return enqueue_periodic(std::move(state), JobKind::disk_usage_rollup);
}
boost::asio::awaitable<void> enqueue_bandwidth_rollup(AppState state) {
  return enqueue_periodic(std::move(state), JobKind::bandwidth_rollup);
}
boost::asio::awaitable<void> enqueue_analytics_rollup(AppState state) {
  return enqueue_periodic(std::move(state), JobKind::analytics_rollup);
}
boost::asio::awaitable<void> enqueue_trash_prune(AppState state) {
  return enqueue_periodic(std::move(state), JobKind::trash_prune);
}

}  // namespace halvenord::jobs
