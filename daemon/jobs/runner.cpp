#include "daemon/jobs/runner.hpp"

#include "common/log.hpp"
#include "daemon/databases/change_keys.hpp"
#include "daemon/jobs/tasks.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/array.hpp>

#include <boost/system/system_error.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <utility>

namespace halvenord::jobs {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

// Runs a write of the attempt's row again after a database error (a connection lost, a server
// restarting), after a back-off that doubles up to its longest; a lost row (the guard's
// internal error) is not tried again. `what` names the write in the warning.
template <class Op>
auto retrying(MarkRetry retry, JobAttempt attempt, std::string_view what, Op op) -> decltype(op()) {
  auto delay = retry.first_delay;
  for (int i = 1;; ++i) {
    auto r = co_await op();
    if (r || r.error().kind != DaemonError::Kind::Db || i >= retry.attempts) co_return r;
    hv::log::warn("halvenord::jobs::runner", fmt::format("{} failed; retrying", what),
                  {{"job_id", ids::to_string(attempt.id).c_str()},
                   {"error", r.error().to_string().c_str()},
                   {"retry_in_ms", static_cast<std::int64_t>(delay.count())}});
    co_await sleep_for(delay);
    delay = std::min(delay * 2, retry.max_delay);
  }
}

}  // namespace

std::size_t StepJournal::persisted() const { return context_->persisted->load(); }
void StepJournal::mark_persisted(std::size_t count) const { context_->persisted->store(count); }

asio::awaitable<JobResult> StepJournal::persist(PersistRequest request) const {
  std::shared_ptr<const JournalContext> ctx = context_;
  if (!request.steps) {
    co_return std::unexpected(JobError::internal(fmt::format("serialise steps: {}", request.steps.error())));
  }
  const std::size_t count = request.steps->size();
  boost::json::value array(std::move(*request.steps));
  // The write that follows a step not safe to repeat records its end.
  bool ends_step = false;
  {
    std::lock_guard lock(ctx->once->mutex);
    ends_step = ctx->once->under_way;
    ctx->once->announced.reset();
  }
  auto stored = co_await retrying(MarkRetry{}, ctx->attempt, "journal write", [&] {
    return queue::persist_steps(ctx->pool, ctx->attempt, array, ends_step);
  });
  if (!stored) {
    co_return std::unexpected(JobError::internal(fmt::format("persist steps: {}", stored.error().to_string())));
  }
  ctx->persisted->store(count);
  if (ends_step) {
    {
      std::lock_guard lock(ctx->once->mutex);
      ctx->once->under_way = false;
    }
    if (ctx->running) ctx->running->step_ended(ctx->attempt.id);
  }
  if (request.last_step) {
    JobEvent event{JobEvent::StepFinished{request.step_index, std::move(*request.last_step)}};
    ctx->sender.send(std::move(event));
  }
  co_return JobResult{};
}

std::optional<JobError> StepJournal::outcome_unknown() const {
  if (!context_->earlier_in_flight) return std::nullopt;
  return JobError::helper(fmt::format(
      "{}: its outcome is unknown: an earlier attempt of this job started it and was cut off before the host "
      "answered; it is not run again",
      *context_->earlier_in_flight));
}

asio::awaitable<JobResult> StepJournal::begin_unrepeatable(std::string step, std::chrono::seconds deadline) const {
  std::shared_ptr<const JournalContext> ctx = context_;
  if (auto unknown = outcome_unknown()) co_return std::unexpected(std::move(*unknown));
  std::lock_guard lock(ctx->once->mutex);
  ctx->once->announced.emplace(std::move(step), deadline);
  ctx->once->withdrawn.reset();
  co_return JobResult{};
}

void StepJournal::drop_announcement() const {
  std::lock_guard lock(context_->once->mutex);
  context_->once->announced.reset();
}

asio::awaitable<JobResult> StepJournal::unrepeatable_returned(bool sent_nothing) const {
  std::shared_ptr<const JournalContext> ctx = context_;
  std::optional<JobError> withdrawn;
  bool unmark = false;
  {
    std::lock_guard lock(ctx->once->mutex);
    ctx->once->announced.reset();
    withdrawn = std::exchange(ctx->once->withdrawn, std::nullopt);
    unmark = ctx->once->under_way && sent_nothing;
  }
  if (withdrawn) co_return std::unexpected(std::move(*withdrawn));
  if (!unmark) co_return JobResult{};
  // Marked, and then not a byte went out: not under way, for this attempt or a later one.
  auto ended = co_await retrying(MarkRetry{}, ctx->attempt, "journal write",
                                 [&] { return queue::end_in_flight(ctx->pool, ctx->attempt); });
  if (!ended) co_return std::unexpected(JobError::internal(fmt::format("persist steps: {}", ended.error().to_string())));
  {
    std::lock_guard lock(ctx->once->mutex);
    ctx->once->under_way = false;
  }
  if (ctx->running) ctx->running->step_ended(ctx->attempt.id);
  co_return JobResult{};
}

asio::awaitable<bool> StepJournal::sending() const {
  std::shared_ptr<const JournalContext> ctx = context_;
  std::optional<std::pair<std::string, std::chrono::seconds>> step;
  {
    std::lock_guard lock(ctx->once->mutex);
    step = std::exchange(ctx->once->announced, std::nullopt);
  }
  if (!step) co_return true;
  const auto withdraw = [&](JobError why) {
    std::lock_guard lock(ctx->once->mutex);
    ctx->once->withdrawn = std::move(why);
    return false;
  };
  // Noted before the row says so: from now on the drain waits for it, or it never goes out.
  if (ctx->running &&
      !ctx->running->step_begun(ctx->attempt.id, step->first, std::chrono::steady_clock::now() + step->second))
    co_return withdraw(JobError::requeued(ctx->attempt.id));
  // The row confirms the attempt no earlier than this write is sent: the fence counts from here.
  const auto confirmed_from = std::chrono::steady_clock::now();
  auto marked = co_await retrying(MarkRetry{}, ctx->attempt, "journal write",
                                  [&] { return queue::begin_in_flight(ctx->pool, ctx->attempt, step->first); });
  if (!marked) {
    if (ctx->running) ctx->running->step_ended(ctx->attempt.id);
    co_return withdraw(JobError::internal(fmt::format("persist steps: {}", marked.error().to_string())));
  }
  const bool fenced = std::chrono::steady_clock::now() - confirmed_from <= ctx->fence &&
                      (!ctx->lease_confirmed || ctx->lease_confirmed(ctx->fence));
  if (!fenced) {
    // Too long since the row said the job is this attempt's, or the lease is not confirmed: it
    // may have been taken over meanwhile. Nothing was sent, so the step is not under way; the
    // mark goes (a write fenced by the attempt, which changes nothing once the row is another's)
    // and the job goes on from its journal later.
    hv::log::warn("halvenord::jobs::runner", "step not safe to repeat withdrawn: the attempt's hold on its job is not confirmed",
                  {{"job_id", ids::to_string(ctx->attempt.id).c_str()}, {"step", step->first.c_str()}});
    (void)co_await retrying(MarkRetry{}, ctx->attempt, "journal write",
                            [&] { return queue::end_in_flight(ctx->pool, ctx->attempt); });
    if (ctx->running) ctx->running->step_ended(ctx->attempt.id);
    co_return withdraw(JobError::unreachable(fmt::format(
        "{}: not sent: this attempt could not confirm that it still holds its job", step->first)));
  }
  std::lock_guard lock(ctx->once->mutex);
  ctx->once->under_way = true;
  co_return true;
}

asio::awaitable<JobResult> StepJournal::persist_progress(PersistRequest request, std::int64_t seq) const {
  std::shared_ptr<const JournalContext> ctx = context_;
  if (!request.steps) {
    co_return std::unexpected(JobError::internal(fmt::format("serialise steps: {}", request.steps.error())));
  }
  boost::json::value array(std::move(*request.steps));
  auto stored = co_await queue::persist_progress(ctx->pool, ctx->attempt, seq, std::move(array));
  if (!stored) {
    co_return std::unexpected(JobError::internal(fmt::format("persist steps: {}", stored.error().to_string())));
  }
  if (request.last_step) {
    JobEvent event{JobEvent::StepFinished{request.step_index, std::move(*request.last_step)}};
    ctx->sender.send(std::move(event));
  }
  co_return JobResult{};
}

asio::awaitable<hv::Result<std::vector<boost::json::value>, JobError>> StepJournal::recorded_progress() const {
  std::shared_ptr<const JournalContext> ctx = context_;
  auto read = co_await queue::read_progress(ctx->pool, ctx->attempt.id);
  if (!read) co_return std::unexpected(JobError::internal(read.error().to_string()));
  co_return std::move(*read);
}

asio::awaitable<JobResult> StepJournal::persist_final(PersistRequest request, boost::json::value skipped) const {
  std::shared_ptr<const JournalContext> ctx = context_;
  if (!request.steps) {
    co_return std::unexpected(JobError::internal(fmt::format("serialise steps: {}", request.steps.error())));
  }
  const std::size_t count = request.steps->size();
  boost::json::value array(std::move(*request.steps));
  auto stored = co_await queue::persist_final(ctx->pool, ctx->attempt, std::move(array), std::move(skipped));
  if (!stored) {
    co_return std::unexpected(JobError::internal(fmt::format("persist steps: {}", stored.error().to_string())));
  }
  ctx->persisted->store(count);
  co_return JobResult{};
}

namespace runner {

namespace {

constexpr std::string_view log_target = "halvenord::jobs::runner";

// The error of a kind's operation that threw instead of returning its error: the job fails,
// the worker goes on. A cancellation (the task is being stopped) is passed on.
JobError thrown_error(std::string_view operation, std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& err) {
    if (err.code() == asio::error::operation_aborted) throw;
    return JobError::internal(fmt::format("job kind {} threw: {}", operation, err.what()));
  } catch (const std::exception& err) {
    return JobError::internal(fmt::format("job kind {} threw: {}", operation, err.what()));
  } catch (...) {
    return JobError::internal(fmt::format("job kind {} threw", operation));
  }
}

// Runs a final write, retrying database errors with a bounded back-off. A lost row (the
// guard's internal error) is not retried.
template <class Op>
auto with_retry(MarkRetry retry, JobAttempt attempt, Op op) -> decltype(op()) {
  return retrying(retry, attempt, "final job update", std::move(op));
}

// The success mark of an attempt, as with_retry runs it: the caller's when it gives one.
auto success_mark(pg::Pool pool, JobAttempt attempt, const RunnerConfig& config) {
  return [pool = std::move(pool), attempt, mark = config.mark_succeeded] {
    return mark ? mark(attempt) : queue::mark_succeeded(pool, attempt);
  };
}

// Ends the job's event stream: sends `done` to its followers and drops its channel. Only an
// attempt that wrote the job's final status does this; any other leaves the channel to the
// attempt that will.
void end_stream(const AppState& state, const Uuid& job_id, JobEvent::Done done) {
  if (!state.events) return;
  state.events->register_job(job_id).send(JobEvent{std::move(done)});
  state.events->remove(job_id);
}

// A job has its final status, and its final mark found jobs waiting for it: those are due now
// (at once, or with the caller's next statement).
asio::awaitable<void> wake_waiting(pg::Pool pool, Uuid job_id, const RunnerConfig& config) {
  if (config.wake_waiting_later) {
    config.wake_waiting_later(job_id);
    co_return;
  }
  auto woken = co_await queue::wake_waiting(std::move(pool), job_id);
  if (!woken) {
    // They are due at their wait's limit anyway, and find this job ended then.
    hv::log::warn(log_target, "waking the jobs waiting for a job failed",
                  {{"job_id", ids::to_string(job_id).c_str()}, {"error", woken.error().to_string().c_str()}});
  }
}

// Marks a job failed that never ran (its input cannot be decoded, it has no handler, its
// attempts keep losing their worker), so that it does not cycle between pending and running.
// Whether the mark went through.
asio::awaitable<bool> fail_unrunnable(pg::Pool pool, AppState state, JobAttempt attempt, const RunnerConfig& config,
                                      std::string text, WhenFailed also = nullptr) {
  auto marked = co_await with_retry(config.mark_retry, attempt, [pool, attempt, text, also] {
    return queue::mark_failed(pool, attempt, text, std::vector<std::string>{}, also);
  });
  if (!marked) {
    hv::log::warn(log_target, "mark failed of an unrunnable job failed",
                  {{"job_id", ids::to_string(attempt.id).c_str()}, {"error", marked.error().to_string().c_str()}});
    co_return false;
  }
  end_stream(state, attempt.id, JobEvent::Done{"failed", std::move(text)});
  if (*marked) co_await wake_waiting(pool, attempt.id, config);
  co_return true;
}

// The record of a parked job (result.waiting), as far as it can be read.
struct WaitRecord {
  std::string phase;  // "run", "rollback", "resume"
  std::optional<std::vector<ChildJob>> children;
  std::optional<std::string> since;
  std::optional<std::string> error;  // "rollback": the failed run's error text
  std::vector<std::string> failures;
  std::int64_t deferrals = 0;  // how often transient failures deferred the job so far
};

std::optional<WaitRecord> read_wait_record(const std::optional<boost::json::value>& waiting) {
  if (!waiting || !waiting->is_object()) return std::nullopt;
  const auto& obj = waiting->get_object();
  const auto text = [&](std::string_view key) -> std::optional<std::string> {
    const auto* v = obj.if_contains(key);
    if (!v || !v->is_string()) return std::nullopt;
    return std::string(v->get_string());
  };
  WaitRecord record;
  auto phase = text("phase");
  if (!phase || (*phase != "run" && *phase != "rollback" && *phase != "resume")) return std::nullopt;
  record.phase = std::move(*phase);
  record.since = text("since");
  record.error = text("error");
  if (const auto* children = obj.if_contains("children"); children && children->is_array()) {
    std::vector<ChildJob> list;
    for (const auto& c : children->get_array()) {
      if (!c.is_object()) return std::nullopt;
      const auto* id = c.get_object().if_contains("id");
      const auto* kind = c.get_object().if_contains("kind");
      if (!id || !kind || !id->is_string() || !kind->is_string()) return std::nullopt;
      auto parsed_id = ids::parse_uuid(std::string_view(id->get_string()));
      auto parsed_kind = job_kind_from_str(std::string_view(kind->get_string()));
      if (!parsed_id || !parsed_kind) return std::nullopt;
      list.push_back(ChildJob{*parsed_kind, *parsed_id});
    }
    record.children = std::move(list);
  }
  if (const auto* failures = obj.if_contains("failures"); failures && failures->is_array()) {
    for (const auto& f : failures->get_array())
      if (f.is_string()) record.failures.emplace_back(f.get_string());
  }
  if (const auto* deferrals = obj.if_contains("deferrals"); deferrals && deferrals->is_int64())
    record.deferrals = deferrals->get_int64();
  if (record.phase == "rollback" && !record.error) return std::nullopt;
  return record;
}

// Puts a job back to pending for a claim that did not run (its serialisation key busy, or not
// to be looked up now); it is due again after `delay`.
asio::awaitable<JobResult> defer_claim(pg::Pool pool, const ClaimedJob& job, std::chrono::milliseconds delay,
                                       std::function<void(std::chrono::milliseconds)> on_requeued) {
  auto deferred = co_await queue::defer(pool, job.job_attempt(), delay);
  if (!deferred) co_return std::unexpected(JobError::internal(deferred.error().to_string()));
  if (on_requeued) on_requeued(delay);
  co_return JobResult{};
}

// Whether a job of `kind` on `account`, queued before the job `job`, is still pending or running.
constexpr std::string_view earlier_unfinished_sql =
    "SELECT EXISTS (SELECT 1 FROM jobs e JOIN jobs j ON j.id = $1 WHERE e.kind = $2 "
    "AND e.payload->>'account_id' = $3 AND e.status IN ('pending', 'running') AND e.id <> j.id "
    "AND (e.queued_at, e.id) < (j.queued_at, j.id))";
asio::awaitable<hv::Result<bool, pg::Error>> earlier_unfinished(pg::Pool pool, Uuid job, JobKind kind, Uuid account) {
  auto conn = co_await pool.acquire();
  if (!conn) co_return std::unexpected(conn.error());
  auto row = co_await conn->query_one(earlier_unfinished_sql, job, std::string(as_str(kind)), ids::to_string(account));
  if (!row) co_return std::unexpected(row.error());
  co_return row->get<bool>(0);
}

// Stops the heartbeat when the attempt ends, however it ends. The heartbeat is stopped, not
// aborted: cancelling a statement under way would cost its connection.
struct StopOnExit {
  std::shared_ptr<HeartbeatControl> control = std::make_shared<HeartbeatControl>();
  ~StopOnExit() { control->stop->raise(); }
};

// The keys that `key` holds, each with whether it is held shared.
std::vector<std::pair<std::string, bool>> keys_of(const SerialisationKey& key) {
  std::vector<std::pair<std::string, bool>> wants;
  if (key.scope == SerialisationKey::Scope::account || key.scope == SerialisationKey::Scope::account_shared) {
    const bool shared = key.scope == SerialisationKey::Scope::account_shared;
    if (key.account_id) wants.emplace_back("account:" + ids::to_string(*key.account_id), shared);
  } else if (key.scope == SerialisationKey::Scope::zone) {
    if (key.zone_id) wants.emplace_back("dns_zone:" + ids::to_string(*key.zone_id), false);
  } else if (key.scope == SerialisationKey::Scope::db_user) {
    if (key.account_id) wants.emplace_back("account:" + ids::to_string(*key.account_id), true);
    if (key.db_user_id) wants.emplace_back("db_user:" + ids::to_string(*key.db_user_id), false);
    if (key.opening) wants.emplace_back(databases::opening_key(*key.opening), false);
  } else if (key.scope == SerialisationKey::Scope::mail_domain) {
    if (key.mail_domain_id) wants.emplace_back("mail_domain:" + ids::to_string(*key.mail_domain_id), false);
  } else {
    if (key.account_id) wants.emplace_back("account:" + ids::to_string(*key.account_id), true);
    if (key.site_id) wants.emplace_back("site:" + ids::to_string(*key.site_id), false);
  }
  if (key.repository) wants.emplace_back(*key.repository, false);
  return wants;
}

// The keys an attempt holds (schema: job_keys): rows that live as long as the attempt owns its
// job's row, whatever becomes of the database sessions meanwhile (a restart of the server, a
// broken connection). Taking them is one statement on a connection of the pool, given back at
// once: the attempt holds no connection for them.
class KeyRows {
 public:
  explicit KeyRows(JobAttempt attempt) : attempt_(attempt) {}

  // True when every key was taken; false (none taken) when one is busy. A database error is
  // Db "serialisation lock: {}".
  asio::awaitable<hv::Result<bool, DaemonError>> take(pg::Pool pool, std::vector<std::pair<std::string, bool>> keys) {
    std::vector<std::string> names;
    std::vector<std::string> shared;
    for (auto& [name, mode] : keys) {
      names.push_back(std::move(name));
      shared.emplace_back(mode ? "true" : "false");
    }
    auto row = co_await pool_query_one(pool, take_sql, attempt_.id, attempt_.attempt, names, shared);
    if (!row) co_return std::unexpected(DaemonError::db(fmt::format("serialisation lock: {}", row.error().message())));
    auto got = row->get<bool>(0);
    if (!got) co_return std::unexpected(DaemonError::db(fmt::format("serialisation lock: {}", got.error().message())));
    if (*got) held_ = true;
    co_return *got;
  }

  // Gives back keys that take() took (the rest stay held).
  asio::awaitable<void> give_back(pg::Pool pool, std::vector<std::string> keys) {
    if (auto r = co_await pool.execute(give_back_sql, attempt_.id, attempt_.attempt, keys); !r) {
      // Held until the attempt's end gives every key back, or its row stops being its own.
      hv::log::warn(log_target, "giving back serialisation keys failed",
                    {{"job_id", ids::to_string(attempt_.id).c_str()}, {"error", r.error().message().c_str()}});
    }
  }

  // Gives back every key of the attempt. A failure leaves rows that die with the attempt's
  // ownership of its row (a final mark, a deferral, a hand-back), so it is only logged.
  asio::awaitable<void> release(pg::Pool pool) {
    if (!held_) co_return;
    held_ = false;
    if (auto r = co_await pool.execute(release_sql, attempt_.id, attempt_.attempt); !r) {
      hv::log::warn(log_target, "giving back serialisation keys failed",
                    {{"job_id", ids::to_string(attempt_.id).c_str()}, {"error", r.error().message().c_str()}});
    }
  }

 private:
  static constexpr std::string_view take_sql = "SELECT job_keys_take($1, $2, $3::text[], $4::text[]::boolean[])";
  static constexpr std::string_view give_back_sql =
      "DELETE FROM job_keys WHERE job_id = $1 AND attempt = $2 AND key = ANY($3::text[])";
  static constexpr std::string_view release_sql = "DELETE FROM job_keys WHERE job_id = $1 AND attempt = $2";

  template <class... A>
  static asio::awaitable<hv::Result<pg::Row, pg::Error>> pool_query_one(pg::Pool pool, std::string_view sql, A... args) {
    auto conn = co_await pool.acquire();
    if (!conn) co_return std::unexpected(conn.error());
    co_return co_await conn->query_one(sql, std::move(args)...);
  }

  JobAttempt attempt_;
  bool held_ = false;
};

// The attempt's RunKeys, on its KeyRows while the attempt runs.
class AttemptKeys final : public RunKeys {
 public:
  AttemptKeys(KeyRows& rows, pg::Pool pool) : rows_(&rows), pool_(std::move(pool)) {}
  asio::awaitable<hv::Result<bool, JobError>> take(std::vector<std::string> keys) override {
    if (!rows_) co_return false;
    std::vector<std::pair<std::string, bool>> exclusive;
    for (auto& k : keys) exclusive.emplace_back(std::move(k), false);
    auto taken = co_await rows_->take(pool_, std::move(exclusive));
    if (!taken) co_return std::unexpected(JobError::db(taken.error().message));
    co_return *taken;
  }
  asio::awaitable<void> give_back(std::vector<std::string> keys) override {
    if (rows_) co_await rows_->give_back(pool_, std::move(keys));
  }
  // The attempt is over: its keys are no longer to be touched.
  void end() { rows_ = nullptr; }

 private:
  KeyRows* rows_;
  pg::Pool pool_;
};

}  // namespace

asio::awaitable<void> heartbeat_task(std::chrono::milliseconds period, pg::Pool pool, JobAttempt attempt,
                                     std::shared_ptr<HeartbeatControl> control) {
  const auto& stop = control->stop;
  const auto executor = co_await asio::this_coro::executor;
  auto deadline = std::chrono::steady_clock::now();
  for (;;) {
    deadline += period;
    asio::steady_timer timer(executor);
    timer.expires_at(deadline);
    auto woke = co_await (timer.async_wait(asio::as_tuple(asio::use_awaitable)) ||
                          stop->wait(asio::as_tuple(asio::use_awaitable)));
    if (woke.index() == 1 || stop->raised()) co_return;
    auto beat = co_await queue::heartbeat(pool, attempt);
    if (beat) continue;
    if (beat.error().kind == DaemonError::Kind::Db) {
      hv::log::warn(log_target, "heartbeat failed; retrying at the next tick",
                    {{"job_id", ids::to_string(attempt.id).c_str()}, {"error", beat.error().to_string().c_str()}});
      continue;
    }
    if (control->finishing.load() || stop->raised()) co_return;
    hv::log::warn(log_target, "heartbeat failed; task exiting — watchdog will requeue",
                  {{"job_id", ids::to_string(attempt.id).c_str()}, {"error", beat.error().to_string().c_str()}});
    co_return;
  }
}

StepJournal journal_closure(pg::Pool pool, JobEventSender sender, JobAttempt attempt,
                            std::shared_ptr<RunningJobs> running, std::optional<std::string> earlier_in_flight,
                            std::chrono::milliseconds fence, std::function<bool(std::chrono::milliseconds)> lease_confirmed) {
  auto ctx = std::make_shared<JournalContext>();
  ctx->fence = fence;
  ctx->lease_confirmed = std::move(lease_confirmed);
  ctx->pool = std::move(pool);
  ctx->sender = std::move(sender);
  ctx->attempt = attempt;
  ctx->running = std::move(running);
  ctx->earlier_in_flight = std::move(earlier_in_flight);
  return StepJournal(std::move(ctx));
}

asio::awaitable<RollBack> roll_back_until_parked(const JobKindHandler& handler, const StepList& steps,
                                                 AppState state, std::size_t from) {
  RollBack out;
  for (std::size_t i = steps.size(); i > from; --i) {
    const std::size_t index = i - 1;
    JobResult undone;
    std::exception_ptr thrown;
    try {
      undone = co_await handler.rollback(state, steps, index);
    } catch (...) {
      thrown = std::current_exception();
    }
    if (thrown) undone = std::unexpected(thrown_error("rollback", thrown));
    if (undone) {
      if (state.job_wait && state.job_wait->parked) {
        out.parked_at = index;
        co_return out;
      }
      continue;
    }
    if (state.job_wait) state.job_wait->parked.reset();
    const std::string step = handler.describe(steps, index);
    const std::string error = undone.error().to_string();
    hv::log::error(log_target, "rollback step failed", {{"step", step.c_str()}, {"error", error.c_str()}});
    out.failures.push_back(fmt::format("rollback {}: {}", step, error));
  }
  co_return out;
}

asio::awaitable<std::vector<std::string>> roll_back(const JobKindHandler& handler, const StepList& steps,
                                                    AppState state, std::size_t from) {
  auto undone = co_await roll_back_until_parked(handler, steps, state, from);
  // An undo that parks outside the runner's own sequence is left to the next attempt.
  if (state.job_wait) state.job_wait->parked.reset();
  co_return std::move(undone.failures);
}

asio::awaitable<JobResult> run(const JobKindHandler& handler, ClaimedJob job, AppState state, RunnerConfig config) {
  if (!state.db) co_return std::unexpected(JobError::internal("no database pool"));
  pg::Pool pool = *state.db;
  const JobAttempt attempt = job.job_attempt();

  // Decoding. Input that cannot be decoded now never will be: the job fails at once.
  auto payload = handler.decode_payload(job.payload);
  if (!payload) {
    auto err = JobError::internal(fmt::format("deserialise payload: {}", payload.error()));
    co_await fail_unrunnable(pool, state, attempt, config, err.to_string());
    co_return std::unexpected(std::move(err));
  }
  std::vector<boost::json::value> previous;
  if (job.previous_steps) previous = std::move(*job.previous_steps);
  auto decoded_steps = handler.decode_steps(previous);
  if (!decoded_steps) {
    auto err = JobError::internal(fmt::format("deserialise previous_steps: {}", decoded_steps.error()));
    co_await fail_unrunnable(pool, state, attempt, config, err.to_string());
    co_return std::unexpected(std::move(err));
  }
  std::unique_ptr<StepList> steps = std::move(*decoded_steps);

  // Serialisation: jobs on the same account or site never overlap.
  KeyRows locks(attempt);
  auto run_keys = std::make_shared<AttemptKeys>(locks, pool);
  struct EndKeys {
    std::shared_ptr<AttemptKeys> keys;
    ~EndKeys() { keys->end(); }
  } end_keys{run_keys};
  state.run_keys = run_keys;
  {
    hv::Result<std::optional<SerialisationKey>, JobError> key;
    std::exception_ptr thrown;
    try {
      key = co_await handler.serialisation_key(state, **payload);
    } catch (...) {
      thrown = std::current_exception();
    }
    if (thrown) key = std::unexpected(thrown_error("serialisation key", thrown));
    if (!key && key.error().kind == JobError::Kind::Db) {
      // The lookup (a site's account, say) may well go through on the next try: the job waits
      // as for a busy key instead of failing for good.
      const std::string error = key.error().to_string();
      hv::log::warn(log_target, "job deferred: its account or site could not be looked up",
                    {{"job_id", ids::to_string(job.id).c_str()},
                     {"job_kind", as_str(job.kind).data()},
                     {"error", error.c_str()},
                     {"retry_in_ms", static_cast<std::int64_t>(config.busy_retry_delay.count())}});
      co_return co_await defer_claim(pool, job, config.busy_retry_delay, config.on_requeued);
    }
    if (!key) {
      JobError err = std::move(key).error();
      const std::string text = err.to_string();
      co_await fail_unrunnable(pool, state, attempt, config, text, handler.when_failed(**payload, text));
      co_return std::unexpected(std::move(err));
    }
    if (*key) {
      auto taken = co_await locks.take(pool, keys_of(**key));
      if (!taken) {
        auto deferred = co_await defer_claim(pool, job, config.busy_retry_delay, config.on_requeued);
        if (!deferred) co_return deferred;
        co_return std::unexpected(
            JobError::internal(fmt::format("take serialisation lock: {}", taken.error().to_string())));
      }
      if (!*taken) {
        hv::log::info(log_target, "job deferred: another job holds its account or site",
                      {{"job_id", ids::to_string(job.id).c_str()},
                       {"job_kind", as_str(job.kind).data()},
                       {"retry_in_ms", static_cast<std::int64_t>(config.busy_retry_delay.count())}});
        co_return co_await defer_claim(pool, job, config.busy_retry_delay, config.on_requeued);
      }
      // Under the account's lock no earlier job can start: one still unfinished was queued
      // first and goes first.
      if ((*key)->in_queue_order && (*key)->account_id) {
        auto earlier = co_await earlier_unfinished(pool, job.id, job.kind, *(*key)->account_id);
        if (!earlier || *earlier) {
          co_await locks.release(pool);
          if (!earlier) {
            const std::string error = earlier.error().message();
            hv::log::warn(log_target, "job deferred: the jobs queued before it could not be looked up",
                          {{"job_id", ids::to_string(job.id).c_str()},
                           {"job_kind", as_str(job.kind).data()},
                           {"error", error.c_str()},
                           {"retry_in_ms", static_cast<std::int64_t>(config.busy_retry_delay.count())}});
          } else {
            hv::log::info(log_target, "job deferred: a job of its kind queued before it is unfinished",
                          {{"job_id", ids::to_string(job.id).c_str()},
                           {"job_kind", as_str(job.kind).data()},
                           {"retry_in_ms", static_cast<std::int64_t>(config.busy_retry_delay.count())}});
          }
          co_return co_await defer_claim(pool, job, config.busy_retry_delay, config.on_requeued);
        }
      }
    }
  }

  // Announce.
  JobEventSender sender = state.events ? state.events->register_job(job.id) : JobEventSender{};
  {
    const auto& clock = state.clock ? state.clock : hv::system_clock();
    JobEvent::Started started;
    started.job_id = job.id;
    started.job_kind = std::string(as_str(job.kind));
    started.queued_at = clock->now();
    started.started_at = clock->now();
    sender.send(JobEvent{std::move(started)});
  }

  // The heartbeat covers everything up to the final mark.
  StopOnExit heartbeat;
  spawn_task(co_await asio::this_coro::executor, "heartbeat " + ids::to_string(job.id),
             heartbeat_task(config.heartbeat_period, pool, attempt, heartbeat.control));
  std::vector<std::string> failures;

  // A job parked while it waited for other jobs takes up what it was doing.
  const auto record = read_wait_record(job.waiting);
  auto wait = std::make_shared<JobWait>();
  wait->job_id = job.id;
  wait->attempt = job.attempt;
  if (record) {
    wait->recorded = record->children;
    wait->since = record->since;
  }
  const std::int64_t deferrals = record ? record->deferrals : 0;
  wait->may_defer = deferrals < config.max_deferrals;
  wait->release_worker = config.release_worker;
  state.job_wait = wait;
  const std::string phase = record ? record->phase : std::string();

  // Parks the job: its journal is steps[0..keep), what it was doing goes into its wait record.
  auto park = [&](std::string_view doing, std::size_t keep,
                  std::optional<std::string> error) -> asio::awaitable<JobResult> {
    std::vector<Uuid> children;
    for (const auto& c : *wait->parked) children.push_back(c.id);
    boost::json::object waiting;
    waiting["phase"] = doing;
    if (error) waiting["error"] = *error;
    boost::json::array listed;
    for (const auto& f : failures) listed.emplace_back(f);
    waiting["failures"] = std::move(listed);
    boost::json::value journalled(handler.encode_steps(*steps, keep));
    heartbeat.control->finishing.store(true);
    auto parked = co_await queue::park(pool, attempt, std::move(journalled), boost::json::value(std::move(waiting)),
                                       std::move(children), child_wait_limit(state));
    heartbeat.control->stop->raise();
    co_await locks.release(pool);
    if (!parked) co_return std::unexpected(JobError::internal(fmt::format("park: {}", parked.error().to_string())));
    if (config.on_requeued) config.on_requeued(*parked);
    co_return JobResult{};
  };

  // Defers the run that failed transiently with `error`: its journal is kept whole, and the
  // next attempt goes on from it after the back-off.
  auto defer_run = [&](const JobError& error) -> asio::awaitable<JobResult> {
    const std::int64_t count = deferrals + 1;
    auto delay = config.first_deferral;
    for (std::int64_t i = 1; i < count && delay < config.longest_deferral; ++i) delay *= 2;
    delay = std::min(delay, config.longest_deferral);
    const std::string text = error.to_string();
    boost::json::object waiting;
    waiting["phase"] = "run";
    waiting["deferrals"] = count;
    waiting["deferred_for"] = text;
    boost::json::array listed;
    for (const auto& f : failures) listed.emplace_back(f);
    waiting["failures"] = std::move(listed);
    boost::json::value journalled(handler.encode_steps(*steps, steps->size()));
    heartbeat.control->finishing.store(true);
    auto postponed = co_await queue::postpone(pool, attempt, std::move(journalled),
                                              boost::json::value(std::move(waiting)), delay);
    heartbeat.control->stop->raise();
    co_await locks.release(pool);
    if (!postponed)
      co_return std::unexpected(JobError::internal(fmt::format("defer: {}", postponed.error().to_string())));
    hv::log::info(log_target, "job deferred: a step failed for now and is tried again later",
                  {{"job_id", ids::to_string(job.id).c_str()},
                   {"job_kind", as_str(job.kind).data()},
                   {"error", text.c_str()},
                   {"deferrals", count},
                   {"retry_in_ms", static_cast<std::int64_t>(delay.count())}});
    if (config.on_requeued) config.on_requeued(delay);
    co_return JobResult{};
  };

  // Resume: an interrupted earlier attempt is undone, never continued (a parked one that was
  // undoing goes on undoing), unless it started a step that is not safe to repeat: undoing and
  // starting over would run that step again, so the run goes on from the journal instead.
  const bool goes_on = phase == "run" || (phase.empty() && job.unrepeatable);
  if (phase.empty() && job.unrepeatable && !steps->empty()) {
    hv::log::info(log_target, "job taken up from its journal: an earlier attempt started a step not safe to repeat",
                  {{"job_id", ids::to_string(job.id).c_str()}, {"job_kind", as_str(job.kind).data()}});
  }
  if (phase == "resume") failures = record->failures;
  if ((phase.empty() && !job.unrepeatable) || phase == "resume") {
    if (!steps->empty()) {
      auto undone = co_await roll_back_until_parked(handler, *steps, state);
      failures.insert(failures.end(), undone.failures.begin(), undone.failures.end());
      if (undone.parked_at) co_return co_await park("resume", *undone.parked_at + 1, std::nullopt);
      wait->interrupted = previous;
      steps->clear();
      auto cleared = co_await queue::persist_steps(pool, attempt, boost::json::value(boost::json::array{}));
      if (!cleared)
        failures.push_back(fmt::format("persist empty steps after resume: {}", cleared.error().to_string()));
    }
  }

  // Run (a parked run goes on from its journal; a parked undo does not run again).
  const StepJournal journal =
      journal_closure(pool, sender, attempt, config.running, job.in_flight, config.fence, config.lease_confirmed);
  if (goes_on) journal.mark_persisted(steps->size());
  wait->before_send = [journal] { return journal.sending(); };
  JobResult result;
  std::optional<std::string> failed_text;  // the error of a run that failed in an earlier attempt
  if (phase == "rollback") {
    failures = record->failures;
    failed_text = record->error;
    result = std::unexpected(JobError::internal(*record->error));
  } else {
    std::exception_ptr thrown;
    try {
      result = co_await handler.run(state, **payload, *steps, journal);
    } catch (...) {
      thrown = std::current_exception();
    }
    if (thrown) result = std::unexpected(thrown_error("run", thrown));
    if (result && wait->parked) co_return co_await park("run", steps->size(), std::nullopt);
    wait->parked.reset();
    if (!result && defers(state, result.error())) co_return co_await defer_run(result.error());
  }

  // The end. Only an attempt that writes the job's final status ends its event stream; an
  // attempt that no longer owns its row, or that the daemon hands back, leaves the row and the
  // stream to the next attempt (its followers go on following).
  //
  // An attempt handed back (it could not begin a step not safe to repeat while the daemon
  // hands its jobs back) goes back to pending at once; the next attempt goes on from the
  // journal or undoes it, as any other would. This one undoes only the steps it had not
  // journalled.
  auto hand_back = [&]() -> asio::awaitable<JobResult> {
    co_await roll_back(handler, *steps, state, std::min(journal.persisted(), steps->size()));
    heartbeat.control->finishing.store(true);
    auto requeued = co_await queue::requeue(pool, attempt);
    heartbeat.control->stop->raise();
    if (requeued && config.on_requeued) config.on_requeued(std::chrono::milliseconds::zero());
    std::string text = "handed back at shutdown";
    if (!requeued) text += fmt::format("; {}", requeued.error().to_string());
    co_return std::unexpected(JobError::internal(std::move(text)));
  };

  JobResult outcome;
  std::optional<JobEvent::Done> done;
  bool awaited = false;  // the final mark found jobs waiting for this one
  if (result) {
    heartbeat.control->finishing.store(true);
    auto marked = co_await with_retry(config.mark_retry, attempt, success_mark(pool, attempt, config));
    heartbeat.control->stop->raise();
    if (marked) {
      done = JobEvent::Done{"succeeded", std::nullopt};
      awaited = *marked;
    } else {
      outcome = std::unexpected(JobError::internal(fmt::format("mark succeeded: {}", marked.error().to_string())));
    }
  } else {
    JobError err = std::move(result).error();
    auto owned = co_await queue::owns(pool, attempt);
    if (owned && !*owned) {
      // The row was requeued under us (and may already run again elsewhere): the next attempt
      // undoes the journalled steps; only those it cannot know about are undone here.
      const std::size_t from = std::min(journal.persisted(), steps->size());
      co_await roll_back(handler, *steps, state, from);
      heartbeat.control->stop->raise();
      outcome = std::unexpected(JobError::internal(fmt::format(
          "mark failed: internal error: mark_failed: job {} no longer running (requeued under us)",
          ids::to_string(job.id))));
    } else if (err.kind == JobError::Kind::Requeued && err.job_id == job.id) {
      outcome = co_await hand_back();
    } else {
      const std::string text = failed_text ? *failed_text : err.to_string();
      auto undone = co_await roll_back_until_parked(handler, *steps, state);
      failures.insert(failures.end(), undone.failures.begin(), undone.failures.end());
      if (undone.parked_at) co_return co_await park("rollback", *undone.parked_at + 1, text);
      heartbeat.control->finishing.store(true);
      auto marked = co_await with_retry(
          config.mark_retry, attempt,
          [pool, attempt, text, failures, also = handler.when_failed(**payload, text)] {
            return queue::mark_failed(pool, attempt, text, failures, also);
          });
      heartbeat.control->stop->raise();
      if (marked) {
        done = JobEvent::Done{"failed", text};
        awaited = *marked;
        outcome = std::unexpected(std::move(err));
      } else {
        outcome = std::unexpected(JobError::internal(fmt::format("mark failed: {}", marked.error().to_string())));
      }
    }
  }

  if (done) {
    sender.send(JobEvent{std::move(*done)});
    if (state.events) state.events->remove(job.id);
  }
  co_await locks.release(pool);
  if (done && awaited) co_await wake_waiting(pool, job.id, config);
  co_return outcome;
}

asio::awaitable<JobResult> execute(ClaimedJob job, AppState state, RunnerConfig config) {
  if (!state.db) co_return std::unexpected(JobError::internal("no database pool"));
  pg::Pool pool = *state.db;
  const JobAttempt attempt = job.job_attempt();
  if (job.completed) {
    auto marked = co_await with_retry(config.mark_retry, attempt, success_mark(pool, attempt, config));
    if (!marked) co_return std::unexpected(JobError::internal(fmt::format("mark succeeded: {}", marked.error().to_string())));
    end_stream(state, job.id, JobEvent::Done{"succeeded", std::nullopt});
    if (*marked) co_await wake_waiting(pool, job.id, config);
    co_return JobResult{};
  }
  const JobKindHandler* handler = config.handlers ? config.handlers(job.kind) : nullptr;
  if (job.attempt > config.max_attempts) {
    // Every earlier attempt ran and ended without a final status: its process died, or it was
    // held up so long that the watchdog took the job back. Running it again would end the
    // same way; its journal stays in the row for whoever looks into it.
    auto err = JobError::internal(
        fmt::format("gave up after {} attempts: the worker was lost every time", job.attempt - 1));
    const std::string text = err.to_string();
    WhenFailed also;
    if (handler) {
      if (auto payload = handler->decode_payload(job.payload)) also = handler->when_failed(**payload, text);
    }
    co_await fail_unrunnable(pool, state, attempt, config, text, std::move(also));
    co_return std::unexpected(std::move(err));
  }
  if (!handler) {
    auto err = JobError::internal(fmt::format("no handler for job kind {}", as_str(job.kind)));
    co_await fail_unrunnable(pool, state, attempt, config, err.to_string());
    co_return std::unexpected(std::move(err));
  }
  co_return co_await run(*handler, std::move(job), std::move(state), std::move(config));
}

}  // namespace runner
}  // namespace halvenord::jobs
