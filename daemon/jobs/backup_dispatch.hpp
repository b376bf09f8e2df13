#pragma once
// The scheduler's backup dispatch (every five minutes): every backup configuration due by the
// run's bound (its scheduled instant, or the clock's now for a run outside the scheduler),
// whose account is not on an unreachable host, gets a `backup_run` job ({account_id,
// config_id, manual: false}) unless a backup or a restore of the account is pending or
// running, and its next_due_at moves on by whole periods of its schedule ("twice_daily" 12 h,
// "weekly" 7 days, anything else a day) to the first one after the bound: a configuration
// keeps its phase (its time of day) however late the run that dispatched it, so
// configurations never drift into one batch. Bounding by the instant rather than the clock
// reading keeps each run's share to the configurations of its own five minutes: a run that
// reads the clock late does not take the next run's configurations as well. Missed periods
// are not caught up. The job's correlation id derives from the scheduled run and the
// configuration.
//
// Each configuration is handled in a transaction of its own that locks its row (SKIP LOCKED:
// an overlapping run passes it by) and checks it is still due, so two runs never enqueue it
// twice; the job and the new due time commit together, so a failed enqueue leaves the
// configuration due for the next run instead of skipping its period.
#include "common/result.hpp"
#include "daemon/app_state.hpp"
#include "daemon/error.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/uuid/uuid.hpp>

#include <chrono>
#include <string_view>

namespace halvenord::jobs {

// The due bound of a run: the scheduled run's instant (when it is not later than the clock
// reading), else the clock reading.
hv::TimePoint dispatch_bound(const scheduler::ScheduledRun* run, hv::TimePoint reading);

// The first `due` + k·`period` (k >= 1) after `now`.
hv::TimePoint next_due_after(hv::TimePoint due, std::chrono::seconds period, hv::TimePoint now);

// The period of a stored schedule text.
std::chrono::seconds backup_period(std::string_view schedule);

// The phase of a new configuration: its offset in [0, period) from the Unix epoch, drawn from
// its id (a random UUID). Configurations created together then fall due at instants spread
// over the period, instead of sharing the instant of their creation for good (the advance
// keeps each one's phase).
std::chrono::seconds backup_phase(const boost::uuids::uuid& config_id, std::chrono::seconds period);

// One run. Errors: Db "backup_dispatch select: {}", Db "backup_dispatch dedup: {}" (which ends
// the run at that configuration). A failed enqueue is logged ("enqueue backup_run failed",
// fields error and account_id) and the run goes on.
boost::asio::awaitable<hv::Result<void, DaemonError>> backup_dispatch(AppState state);

// The task body: one run, its error logged as "backup_dispatch failed".
boost::asio::awaitable<void> backup_dispatch_task(AppState state);

}  // namespace halvenord::jobs
