#pragma once
// The job dispatcher: runs one claimed job of any kind from its decoding to its final mark.
//
// One attempt (execute -> run):
//   a job whose row carries the completion marker is only marked succeeded;
//   a job claimed after `max_attempts` attempts that all ended without a final status (their
//   worker was lost) is marked failed without running;
//   decode the payload and the previous steps (an undecodable one fails the job at once);
//   take the kind's serialisation key (rows of job_keys that live as long as the attempt owns
//   its row, whatever becomes of its database sessions; when busy, or when the key's lookup
//   fails on a database error, the job goes back to pending for `busy_retry_delay` and the
//   attempt ends);
//   register the job's event channel, send `started`, start the heartbeat;
//   roll back the previous steps, newest first, and store an empty journal (the resume), unless
//   an earlier attempt started a step that is not safe to repeat (the row says "unrepeatable"):
//   then the run goes on from the journal, and a step that an earlier attempt started without
//   its outcome being known (the row's "in_flight") is never started again: the kind's run
//   fails there, saying that the step's outcome is unknown (Journal::unrepeatable_call);
//   run the kind with the step journal;
//   a run or an undo that waits for other jobs parks the job instead (JobWait): back to
//   pending with its journal and what it was doing, taken up by the next attempt when one
//   of the jobs it waits for ends (the run goes on from its journal, an undo goes on with the
//   steps not yet undone);
//   a run that fails transiently (JobError::transient: its host could not be reached, a key it
//   needs is busy) is deferred instead of failed, while it has deferrals left: back to pending
//   with its journal, due after a back-off that doubles with each deferral, the failure noted
//   in its wait record ("deferred_for", "deferrals"); the next attempt goes on from the journal;
//   a run that could not begin a step not safe to repeat because the daemon hands its jobs
//   back (JobError::Kind::Requeued) goes back to pending, due at once, its journal kept;
//   on success store the completion marker and mark the job succeeded (both retried with a
//   bounded back-off), on failure roll back this attempt's steps and mark it failed;
//   stop the heartbeat; once the final status is written, send `done` and drop the channel;
//   release the locks, and wake the jobs waiting for this one (or hand that to the caller).
// The heartbeat runs until the final mark. An attempt that finds it no longer owns its row
// (the watchdog requeued it) writes nothing more to it and undoes only the steps it had not
// journalled (the next attempt undoes the journalled ones). An attempt handed back at shutdown
// does the same after putting its row back to pending. Neither of them, nor
// an attempt whose final mark did not go through, sends `done` or drops the channel: the
// followers keep following the job into its next attempt, and the attempt that writes the
// final status ends their stream.
#include "common/result.hpp"
#include "common/shutdown.hpp"
#include "daemon/app_state.hpp"
#include "daemon/ids.hpp"
#include "daemon/jobs/events.hpp"
#include "daemon/jobs/job_error.hpp"
#include "daemon/jobs/job_kind.hpp"
#include "daemon/jobs/kind_handler.hpp"
#include "daemon/jobs/queue.hpp"
#include "daemon/jobs/running_jobs.hpp"
#include "pg/pool.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <string>
#include <vector>

namespace halvenord::jobs {

// What a claim hands to the dispatcher.
struct ClaimedJob {
  Uuid id{};
  JobKind kind = JobKind::account_apply_limits;
  boost::json::value payload;
  // The elements of result.steps when that is an array; nullopt otherwise (no earlier steps).
  std::optional<std::vector<boost::json::value>> previous_steps;
  Uuid correlation_id{};
  // The attempt number this claim set (the fence of every later update).
  std::int64_t attempt = 0;
  // result.completed is true: an earlier attempt finished the work but could not mark it.
  bool completed = false;
  // result.waiting: the job was parked waiting for other jobs (queue::park).
  std::optional<boost::json::value> waiting;
  // result.in_flight.step: an earlier attempt started this step, which is not safe to repeat,
  // and nobody learnt its outcome.
  std::optional<std::string> in_flight;
  // result.unrepeatable: an earlier attempt started a step that is not safe to repeat.
  bool unrepeatable = false;
  // Queued by a periodic task of the scheduler (jobs.periodic), not asked for.
  bool periodic = false;

  JobAttempt job_attempt() const { return {id, attempt}; }
};

// The bounded back-off of the final marks.
struct MarkRetry {
  int attempts = 6;                                  // tries in all
  std::chrono::milliseconds first_delay{250};        // pause after the first failure, then doubled
  std::chrono::milliseconds max_delay{4'000};
};

struct RunnerConfig {
  std::chrono::milliseconds heartbeat_period{5'000};
  // How long a job whose serialisation key is busy waits in 'pending' before it is due again.
  std::chrono::milliseconds busy_retry_delay{3'000};
  MarkRetry mark_retry{};
  HandlerLookup handlers;  // empty: no kind has a handler
  // Attempts that may end without a final status (their worker lost) before the job is given up.
  std::int64_t max_attempts = 5;
  // How often a job's transient failures defer it before one fails it, and the back-off: the
  // first deferral's delay, doubled at each one up to the longest. (5, 10, ... 160 s: a host
  // out of reach for five minutes fails no job.)
  std::int64_t max_deferrals = 6;
  std::chrono::milliseconds first_deferral{5'000};
  std::chrono::milliseconds longest_deferral{160'000};
  // Told when an attempt puts its job back to pending, due again after the delay given.
  std::function<void(std::chrono::milliseconds)> on_requeued;
  // Given the job whose final status an attempt has written, when set: the caller then wakes
  // the jobs waiting for it (the worker loop does so with its next claim, in the same
  // statement). Unset: the attempt wakes them itself (queue::wake_waiting).
  std::function<void(const Uuid&)> wake_waiting_later;
  // Handed to each attempt as JobWait::release_worker (the worker loop gives it).
  std::function<void()> release_worker;
  // Writes the success mark instead of queue::mark_succeeded when set, with the same answer and
  // errors: the worker loop gives one that claims the worker's next job in the same round trip.
  std::function<boost::asio::awaitable<hv::Result<bool, DaemonError>>(JobAttempt)> mark_succeeded;
  // Where the attempts note the steps not safe to repeat that they begin and end, for the drain
  // at shutdown (which refuses new ones once it hands the jobs back); none: not noted.
  std::shared_ptr<RunningJobs> running;
  // The fence of a step not safe to repeat: its request goes out only if the write that marked
  // it under way (which confirms the row is still this attempt's) was sent at most `fence` ago
  // on the steady clock, and the runner's lease (when `lease_confirmed` is set) was confirmed
  // within it; otherwise the attempt may have been taken over meanwhile (a stopped process, a
  // frozen machine), and it withdraws the mark and sends nothing. Shorter than the takeover's
  // grace and the watchdog's threshold.
  std::chrono::milliseconds fence{4'000};
  std::function<bool(std::chrono::milliseconds)> lease_confirmed;
};

// The context of one attempt's journal (see StepJournal).
struct JournalContext {
  pg::Pool pool;
  JobEventSender sender;
  JobAttempt attempt;
  // How many steps the last successful journal write stored.
  std::shared_ptr<std::atomic<std::size_t>> persisted = std::make_shared<std::atomic<std::size_t>>(0);
  // The attempts' steps not safe to repeat, for the drain (none: not noted).
  std::shared_ptr<RunningJobs> running;
  // The step not safe to repeat that an earlier attempt started without its outcome being known.
  std::optional<std::string> earlier_in_flight;
  // The fence of this attempt's step not safe to repeat (see RunnerConfig::fence).
  std::chrono::milliseconds fence{4'000};
  std::function<bool(std::chrono::milliseconds)> lease_confirmed;
  // This attempt's step not safe to repeat: announced (its call not sent yet), under way (its
  // end not journalled yet), or withdrawn before it was sent.
  struct Unrepeatable {
    std::mutex mutex;
    std::optional<std::pair<std::string, std::chrono::seconds>> announced;
    bool under_way = false;
    std::optional<JobError> withdrawn;
  };
  std::shared_ptr<Unrepeatable> once = std::make_shared<Unrepeatable>();
};

namespace runner {

// The heartbeat of one attempt: every `period` (the first one period after the start; missed
// ticks are caught up at once) sets heartbeat_at. A database error is logged (WARN
// "heartbeat failed; retrying at the next tick") and retried at the next tick; a row that this
// attempt no longer owns ends the task (WARN "heartbeat failed; task exiting — watchdog will
// requeue"). Otherwise it runs until `stop` is raised; a heartbeat statement under way is
// finished, never cancelled.
struct HeartbeatControl {
  std::shared_ptr<hv::ShutdownSignal> stop = hv::ShutdownSignal::create();
  // Set just before the final mark: the row may stop being 'running' under the heartbeat at
  // any moment now, which is no failure.
  std::atomic<bool> finishing{false};
};
boost::asio::awaitable<void> heartbeat_task(std::chrono::milliseconds period, pg::Pool pool, JobAttempt attempt,
                                            std::shared_ptr<HeartbeatControl> control);

// The journal callback of one attempt: its steps not safe to repeat noted in `running` (when
// set); `earlier_in_flight`: the step an earlier attempt started without its outcome known.
StepJournal journal_closure(pg::Pool pool, JobEventSender sender, JobAttempt attempt,
                            std::shared_ptr<RunningJobs> running = nullptr,
                            std::optional<std::string> earlier_in_flight = std::nullopt,
                            std::chrono::milliseconds fence = std::chrono::milliseconds(4'000),
                            std::function<bool(std::chrono::milliseconds)> lease_confirmed = {});

// Undoes steps[from..] newest first, each with the kind's rollback; a failing step logs ERROR
// "rollback step failed" (fields step, error) and adds "rollback {step}: {error}". Returns the
// failure texts (newest step's first). `handler` and `steps` must outlive the awaited call.
boost::asio::awaitable<std::vector<std::string>> roll_back(const JobKindHandler& handler, const StepList& steps,
                                                           AppState state, std::size_t from = 0);

// roll_back that stops at a step whose undo parked the job (it waits for other jobs, see
// JobWait): `parked_at` is that step's index; the steps before it are still to undo.
struct RollBack {
  std::vector<std::string> failures;
  std::optional<std::size_t> parked_at;
};
boost::asio::awaitable<RollBack> roll_back_until_parked(const JobKindHandler& handler, const StepList& steps,
                                                        AppState state, std::size_t from = 0);

// One attempt of a claimed job with the kind's handler (the sequence above). Success when the
// job was marked succeeded (or deferred); the kind's own error when it failed and was marked
// failed; an internal error of the runner's own otherwise ("deserialise payload: {}",
// "deserialise previous_steps: {}", "mark succeeded: {}", "mark failed: {}",
// "handed back at shutdown", ...).
boost::asio::awaitable<JobResult> run(const JobKindHandler& handler, ClaimedJob job, AppState state,
                                      RunnerConfig config);

// Finds the kind's handler (config.handlers) and runs the job; a kind without a handler fails
// with "no handler for job kind {}", a job given up with "gave up after {} attempts: the
// worker was lost every time". Every write to the job's row after the claim happens here.
boost::asio::awaitable<JobResult> execute(ClaimedJob job, AppState state, RunnerConfig config);

}  // namespace runner
}  // namespace halvenord::jobs
