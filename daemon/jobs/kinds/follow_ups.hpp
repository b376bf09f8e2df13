#pragma once
// Jobs that a job queues for the work it depends on: queued once (a pending or running job of
// the same kind for the same subject serves again, since a rerun must not stumble on the unique
// (kind, correlation id) of its first attempt's rows), and awaited where the job cannot finish
// without them.
#include "common/result.hpp"
#include "daemon/app_state.hpp"
#include "daemon/ids.hpp"
#include "daemon/jobs/job_error.hpp"
#include "daemon/jobs/job_kind.hpp"
#include "daemon/jobs/kind_handler.hpp"
#include "daemon/jobs/queue.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace halvenord::jobs::kinds {

// How a failure to queue a follow-up is reported: each a Db text with one "{}" for the
// database error.
struct FollowUpTexts {
  std::string_view lookup;   // finding a live job ("dedup check delete_site: {}")
  std::string_view enqueue;  // inserting ("enqueue delete_site: {}")
  std::string_view notify;   // waking the workers ("notify: {}")
};

// The id of the live job of `kind` whose payload names `subject` under `key`, or of a new one
// with a fresh correlation id and `payload`, the workers notified.
boost::asio::awaitable<hv::Result<Uuid, JobError>> queue_follow_up(pg::Pool pool, JobKind kind, PayloadKey key,
                                                                   Uuid subject, boost::json::value payload,
                                                                   FollowUpTexts texts);
// The same inside the caller's transaction (committed with it, notified then; `tx` must
// outlive the awaited call).
boost::asio::awaitable<hv::Result<Uuid, JobError>> queue_follow_up(pg::Transaction& tx, JobKind kind, PayloadKey key,
                                                                   Uuid subject, boost::json::value payload,
                                                                   FollowUpTexts texts);

// How long await_children waits (AppState::child_job_wait, ten minutes by default).
std::chrono::milliseconds child_job_wait(const AppState& state);

// The children the job was parked waiting for, when this attempt takes up that wait (once per
// attempt): the kind awaits them again instead of queueing them anew.
std::optional<std::vector<ChildJob>> take_awaited(const AppState& state);

enum class Wait : std::uint8_t {
  done,    // every child succeeded: go on
  parked,  // a child is unfinished: return success now; the job resumes when a child ends
};

// Looks at the children, in the list's order, without waiting: the first that failed gives
// Internal "{kind} {id} failed: {error}", one whose row is gone Internal "{kind} {id}
// vanished"; the first unfinished one parks the job (JobWait above), unless the wait began
// child_job_wait ago or more (counted across the parkings of the same wait), which gives
// Internal "{kind} {id} still {status} after {n} s". A database failure gives Db
// "wait for {kind} {id}: {}" (the first child's). Only inside a job attempt (AppState::job_wait).
boost::asio::awaitable<hv::Result<Wait, JobError>> await_children(AppState state, std::vector<ChildJob> children);

// Parks the job until one of `jobs` ends, whatever its outcome, or child_job_wait has passed
// since the wait began (then it is taken up all the same): the kind returns success at once,
// and its next attempt goes on from its journal and looks again at what it waits for. For a job
// that waits on what others do, not on their success. Internal when the wait cannot be
// recorded; only inside a job attempt (AppState::job_wait).
boost::asio::awaitable<hv::Result<void, JobError>> park_until_one_ends(AppState state, std::vector<ChildJob> jobs);

}  // namespace halvenord::jobs::kinds
