/*
 * Lets a job queue other jobs and depend on their end without holding a worker. Queueing first
 * looks for a live job on the same subject and reuses its correlation id, either on the pool or
 * inside a transaction. Awaiting reads the children's rows once and returns done, an error, or
 * parks by recording the wait in the database. The attempt's JobWait carries the state between
 * these steps: the list recorded earlier, when that wait began, and what is parked now.
 */
#include "daemon/jobs/kinds/follow_ups.hpp"

#include "pg/pool.hpp"

#include <boost/container_hash/hash.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/uuid/random_generator.hpp>
#include <fmt/format.h>

#include <unordered_map>
#include <utility>

namespace halvenord::jobs::kinds {

namespace {


// The children's states, and whether the wait (begun at $2, or now) has reached its limit.
constexpr std::string_view status_sql =
    "SELECT id, status, error, now() >= COALESCE($2::timestamptz, now()) + make_interval(secs => $3) "
    "FROM jobs WHERE id = ANY($1)";

// One generator per thread, because a Boost generator must not be used by several threads at once;
// nothing suspends between fetching it and using it.
Uuid fresh_id() {
  static thread_local boost::uuids::random_generator generator;
  return generator();
}

// The queue's error in the caller's words.
JobError follow_up_error(const DaemonError& e, FollowUpTexts texts) {
  // A known prefix is cut off and picks the text: with notify "notify: {}", the message "notify:
  // timeout" gives "notify: timeout" and not the prefix twice. A message without a known prefix
  // goes whole into the enqueue text.
  std::string_view text = e.message;
  std::string_view format = texts.enqueue;
  const std::pair<std::string_view, std::string_view> prefixes[] = {
      {"live job lookup: ", texts.lookup},
      {"notify: ", texts.notify},
      {"enqueue: ", texts.enqueue},
      {"dedup lookup: ", texts.enqueue},
  };
  for (const auto& [prefix, chosen] : prefixes) {
    if (text.starts_with(prefix)) {
      text.remove_prefix(prefix.size());
      format = chosen;
      break;
    }
  }
  // The format is known only at run time, so fmt can't check it while compiling; more placeholders
  // than the one argument would throw.
  return JobError::db(fmt::format(fmt::runtime(format), text));
}

// Shared by both overloads, with Q the pool or the transaction. It holds q by reference across its
// awaits, so the caller's object has to stay alive until it ends.
template <class Q>
asio::awaitable<hv::Result<Uuid, JobError>> queue_in(Q& q, JobKind kind, PayloadKey key, Uuid subject,
                                                     boost::json::value payload, FollowUpTexts texts) {
  auto live = co_await live_correlation(q, kind, key, subject);
  if (!live) co_return std::unexpected(follow_up_error(live.error(), texts));
  // A live job's correlation id is passed on so that the queue meets the existing row instead of
  // adding a second job; otherwise a fresh id makes the row a new one.
  auto id = co_await queue::enqueue(q, kind, std::move(payload), live->value_or(fresh_id()));
  if (!id) co_return std::unexpected(follow_up_error(id.error(), texts));
  co_return *id;
}

}  // namespace

asio::awaitable<hv::Result<Uuid, JobError>> queue_follow_up(pg::Pool pool, JobKind kind, PayloadKey key, Uuid subject,
                                                            boost::json::value payload, FollowUpTexts texts) {
  // Awaited here rather than returned as it is: the pool lives in this coroutine's frame and
  // queue_in only refers to it.
  co_return co_await queue_in(pool, kind, key, subject, std::move(payload), texts);
}

asio::awaitable<hv::Result<Uuid, JobError>> queue_follow_up(pg::Transaction& tx, JobKind kind, PayloadKey key,
                                                            Uuid subject, boost::json::value payload,
                                                            FollowUpTexts texts) {
  co_return co_await queue_in(tx, kind, key, subject, std::move(payload), texts);
}

std::chrono::milliseconds child_job_wait(const AppState& state) {
  return child_wait_limit(state);
}

std::optional<std::vector<ChildJob>> take_awaited(const AppState& state) {
  if (!state.job_wait || !state.job_wait->recorded || state.job_wait->taken) return std::nullopt;
  // The flag is set through the pointer in the state, so the next call in this attempt gets none
  // and the kind queues or awaits as usual.
  state.job_wait->taken = true;
  return state.job_wait->recorded;
}

asio::awaitable<hv::Result<Wait, JobError>> await_children(AppState state, std::vector<ChildJob> children) {
  if (!state.db) co_return std::unexpected(JobError::internal("no database pool"));
  if (!state.job_wait) co_return std::unexpected(JobError::internal("await children: not inside a job attempt"));
  // Nothing to wait for, and the line that takes the first child below needs a non-empty list.
  if (children.empty()) co_return Wait::done;
  JobWait& wait = *state.job_wait;
  const auto limit = child_job_wait(state);
  const auto first = children.front();
  const auto db_failed = [&](const pg::Error& e) {
    return std::unexpected(
        JobError::db(fmt::format("wait for {} {}: {}", as_str(first.kind), ids::to_string(first.id), e.message())));
  };

  std::vector<Uuid> ids_;
  for (const auto& c : children) ids_.push_back(c.id);
  // The limit counts from the start of this same wait in an earlier attempt, if any.
  std::optional<std::string> since;
  // Only the identical list, in the same order, continues the old wait. With other children since
  // stays none, and the SQL counts from now.
  if (wait.since && wait.recorded == children) since = wait.since;
  // make_interval takes seconds: a limit of 600000 ms becomes 600.0.
  const double limit_secs = static_cast<double>(limit.count()) / 1000.0;

  struct State {
    std::string status;
    std::optional<std::string> error;
  };
  std::unordered_map<Uuid, State, boost::hash<Uuid>> found;
  bool expired = false;
  {
    // The inner block hands the connection back before park_until_one_ends uses the same pool.
    auto conn = co_await state.db->acquire();
    if (!conn) co_return db_failed(conn.error());
    auto rows = co_await conn->query(status_sql, ids_, since, limit_secs);
    if (!rows) co_return db_failed(rows.error());
    for (const auto& row : *rows) {
      auto id = row.get<Uuid>(0);
      auto s = row.get<std::string>(1);
      auto e = row.get<std::optional<std::string>>(2);
      auto x = row.get<bool>(3);
      if (!id) co_return db_failed(id.error());
      if (!s) co_return db_failed(s.error());
      if (!e) co_return db_failed(e.error());
      if (!x) co_return db_failed(x.error());
      // The expression doesn't depend on the row, so each row carries the same value and
      // overwriting it is harmless.
      expired = *x;
      found[*id] = State{std::move(*s), std::move(*e)};
    }
  }
  // The walk stops at the first child that hasn't succeeded. With the first running and the second
  // failed, the job parks or times out on the first; the failure is not reported in this look.
  for (const auto& child : children) {
    const auto name = as_str(child.kind);
    const auto id = ids::to_string(child.id);
    const auto it = found.find(child.id);
    if (it == found.end()) co_return std::unexpected(JobError::internal(fmt::format("{} {} vanished", name, id)));
    const auto& [status, error] = it->second;
    if (status == "succeeded") continue;
    if (status == "failed") {
      co_return std::unexpected(JobError::internal(fmt::format("{} {} failed: {}", name, id, error.value_or(""))));
    }
    // Tested only after the final states, so a child that ended in time or late still counts by
    // its outcome, even past the limit.
    if (expired) {
      co_return std::unexpected(
          JobError::internal(fmt::format("{} {} still {} after {} s", name, id, status,
                                         std::chrono::duration_cast<std::chrono::seconds>(limit).count())));
    }
    // Unfinished: record the wait, so that the children's end wakes the job, and park.
    if (auto parked = co_await park_until_one_ends(state, children); !parked)
      co_return std::unexpected(std::move(parked).error());
    co_return Wait::parked;
  }
  co_return Wait::done;
}

asio::awaitable<hv::Result<void, JobError>> park_until_one_ends(AppState state, std::vector<ChildJob> jobs) {
  if (!state.db) co_return std::unexpected(JobError::internal("no database pool"));
  if (!state.job_wait) co_return std::unexpected(JobError::internal("park: not inside a job attempt"));
  JobWait& wait = *state.job_wait;
  std::vector<Uuid> ids_;
  boost::json::array listed;
  for (const auto& j : jobs) {
    ids_.push_back(j.id);
    boost::json::object o;
    o["id"] = ids::to_string(j.id);
    o["kind"] = as_str(j.kind);
    listed.emplace_back(std::move(o));
  }
  // The ids and the listing with kinds are both stored, under this job and attempt number.
  auto recorded = co_await queue::record_wait(*state.db, JobAttempt{wait.job_id, wait.attempt}, std::move(ids_),
                                              boost::json::value(std::move(listed)));
  if (!recorded) co_return std::unexpected(JobError::internal(recorded.error().to_string()));
  // Set only once the database holds the wait, so a failed recording never leaves the attempt
  // marked as parked.
  wait.parked = std::move(jobs);
  co_return hv::Result<void, JobError>{};
}

}  // namespace halvenord::jobs::kinds
