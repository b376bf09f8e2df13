#pragma once
// The contract between the job runner and the job kinds.
//
// The runner (daemon/jobs/runner) works with any kind through JobKindHandler, an interface
// over type-erased payloads and step lists. A kind does not implement it by hand: it
// describes itself as a plain struct and gets its handler from KindHandler<K>:
//
//   namespace halvenord::jobs::kinds::account_apply_limits {
//   struct Payload { AccountId account_id; };               // described struct (hv::json)
//   BOOST_DESCRIBE_STRUCT(Payload, (), (account_id))
//   struct QuotaApplied {};                                 // one struct per step variant
//   BOOST_DESCRIBE_STRUCT(QuotaApplied, (), ())
//   using Step = std::variant<QuotaApplied>;                // hv::json::Traits<Step>: StepTraits
//                                                           // (below the namespace)
//   struct Kind {
//     static constexpr JobKind kind = JobKind::account_apply_limits;
//     using Payload = account_apply_limits::Payload;
//     using Step = account_apply_limits::Step;
//
//     // Performs the steps in order. After each finished step: append it to `steps`, then
//     // `HV_CO_TRY(co_await journal(steps));` (the journal takes a copy of the whole list,
//     // stores it in the job row and announces the newest step). A failed journal write is
//     // returned unchanged. `steps` is empty when run starts; on failure the runner rolls
//     // back exactly what `steps` holds, newest first.
//     static boost::asio::awaitable<JobResult> run(AppState state, Payload payload,
//                                                  std::vector<Step>& steps, Journal<Step>& journal);
//     // Undoes one recorded step (also one read back from an interrupted earlier attempt).
//     // A kind whose steps need no undoing returns success at once (UndoesNothing below).
//     static boost::asio::awaitable<JobResult> rollback(AppState state, Step step);
//
//     // Optional: the diagnostic rendering of a step, used in rollback failure texts
//     // ("rollback {}: {}") and in the "rollback step failed" log event. Without it the
//     // runner renders the step's JSON: variant name in PascalCase, then " { field: value, ... }"
//     // (describe_step_json below). A kind that shows its steps as kinds::describe_step does
//     // derives from kinds::DescribedSteps (kinds/helper_calls.hpp).
//     static std::string describe(const Step& step);
//
//     // Optional: the serialisation key. Jobs with keys that conflict never run at the same
//     // time (the runner holds them, as rows of job_keys, from before the resume rollback until
//     // the final mark; a job whose key is busy goes back to pending a few seconds later).
//     // Account-wide kinds (restore_run; backup_run with the lock of its configuration's
//     // repository besides: account_and_repository) return
//     // SerialisationKey::account(account_id), account_suspend (whose jobs apply in the order
//     // they were queued) SerialisationKey::account_in_queue_order(account_id);
//     // delete_account, which waits for the site
//     // deletions it queues, SerialisationKey::account_shared(account_id); site kinds
//     // (deploy_site, wordpress_install,
//     // change_php_version, nginx_vhost_update, attach_domain, cert_renew, delete_site,
//     // provision_site) return SerialisationKey::site(account_id, site_id), looking the account
//     // up from the site when the payload lacks it (kinds::SiteKeyed in kinds/serialisation.hpp);
//     // dns_zone_apply returns SerialisationKey::zone(zone_id); the MariaDB user kinds
//     // (db_grant_apply, db_host_add, db_host_remove) SerialisationKey::db_user(user_id,
//     // account_id). An error here fails the job.
//     static boost::asio::awaitable<hv::Result<std::optional<SerialisationKey>, JobError>>
//     serialisation_key(AppState state, Payload payload);
//
//     // Optional: called once the job has failed for good (its last attempt failed, or its
//     // attempts ran out), in the transaction that marks the row failed, never for an attempt
//     // that will be tried again (deferred, parked, put back): a kind that marks a row of its own
//     // as failed (a site that will not be provisioned) does so here, on `tx`. `error` is the
//     // job's error text. Should it fail, the job is marked failed without it.
//     static boost::asio::awaitable<hv::Result<void, pg::Error>> failed(pg::Transaction& tx, Payload payload,
//                                                                       std::string error);
//   };
//   }  // namespace
//
//   // daemon/jobs/kinds/registry.cpp
//   const JobKindHandler* handler_for(JobKind kind) {
//     static const KindHandler<kinds::account_apply_limits::Kind> account_apply_limits;
//     ...
//   }
//
// Below the kind's namespace, its steps take the journal's JSON form:
//   template <>
//   struct hv::json::Traits<halvenord::jobs::kinds::account_apply_limits::Step> : halvenord::jobs::StepTraits {};
//
// A kind built in a file of its own compiles its handler (codecs and coroutines) there, once,
// and not in the registry, which names every kind: below the kind's namespace in its header
//   extern template class halvenord::jobs::KindHandler<halvenord::jobs::kinds::account_apply_limits::Kind>;
// and in daemon/jobs/kinds/account_apply_limits.cpp
//   template class halvenord::jobs::KindHandler<halvenord::jobs::kinds::account_apply_limits::Kind>;
//
// Payloads are decoded with hv::json::from_value<Payload> (so hv::json::Traits<Payload> should
// name the type "Payload": "invalid type: ..., expected struct Payload"), steps with
// hv::json::from_value<Step> and written with hv::json::to_value (an object tagged by "kind",
// members in byte order of their keys).
//
// Coroutine parameters: `steps` and `journal` are references owned by the runner, which awaits
// run() at once; every other parameter is taken by value.
//
// Kinds must never block their thread. run() and rollback() run on the worker's strand, which
// the job's heartbeat shares: a kind that holds its thread (a CPU-bound loop, a blocking system
// call, a synchronous library) keeps the heartbeat from writing, and once that lasts longer
// than the stale threshold (60 s) the watchdog puts the job back to pending while it still
// runs, and another worker starts it again. Blocking work (hashing, archive handling, parsing
// a large file) goes through run_blocking below, which runs it on threads of its own:
//
//   auto digest = co_await run_blocking([&] { return sha256_file(path); });
#include "common/json.hpp"
#include "common/offload.hpp"
#include "common/result.hpp"
#include "daemon/app_state.hpp"
#include "daemon/ids.hpp"
#include "daemon/jobs/job_error.hpp"
#include "daemon/jobs/job_kind.hpp"
#include "daemon/jobs/when_failed.hpp"

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace helper_client {}

namespace halvenord::jobs {

// The names every kind's file uses.
namespace asio = boost::asio;
namespace hc = helper_client;

// The JSON form of every kind's journal: a variant named "Step", tagged internally on "kind" with
// the snake_case names of its alternatives ({"kind":"quota_applied", ...}).
struct StepTraits {
  static constexpr std::string_view name = "Step";
  static constexpr hv::json::Tagging tagging = hv::json::Tagging::internal;
  static constexpr std::string_view tag = "kind";
};

using JobResult = hv::Result<void, JobError>;

// A kind whose steps need no undoing: its rollback succeeds at once.
//   struct Kind : UndoesNothing { ... };
struct UndoesNothing {
  template <class Step>
  static boost::asio::awaitable<JobResult> rollback(AppState, Step) {
    co_return JobResult{};
  }
};

// What keeps jobs on one account or site from running at the same time.
struct SerialisationKey {
  enum class Scope : std::uint8_t {
    account,         // the account, exclusively
    site,            // the account shared (when known) and the site exclusively
    zone,            // a DNS zone, exclusively
    account_shared,  // the account shared: excludes the account-wide kinds, not the site kinds
    db_user,         // the account shared (when known), a MariaDB database user (its
                     // mariadb_db_users id) exclusively, and the firewall opening of a client
                     // host (when given) exclusively
    mail_domain,     // a mail domain (its mail_domains id), exclusively
  };
  Scope scope = Scope::account;
  std::optional<Uuid> account_id;
  std::optional<Uuid> site_id;
  std::optional<Uuid> zone_id;
  // The jobs of the kind on the account also run in the order they were queued: a claim waits
  // while an earlier job of its kind whose payload names the same `account_id` is unfinished.
  bool in_queue_order = false;
  std::optional<Uuid> db_user_id = std::nullopt;
  std::optional<std::string> opening = std::nullopt;  // a client host's canonical text
  // Besides the scope's locks, this one exclusively: a restic repository's
  // (restic_lock::repository_lock_name), which the runs that share it take in turns.
  std::optional<std::string> repository = std::nullopt;
  std::optional<Uuid> mail_domain_id = std::nullopt;

  static SerialisationKey account(const Uuid& account_id) {
    return {Scope::account, account_id, std::nullopt, std::nullopt};
  }
  // The account exclusively, in queue order (a suspension and its lift apply as requested).
  static SerialisationKey account_in_queue_order(const Uuid& account_id) {
    return {Scope::account, account_id, std::nullopt, std::nullopt, true};
  }
  static SerialisationKey site(std::optional<Uuid> account_id, const Uuid& site_id) {
    return {Scope::site, account_id, site_id, std::nullopt};
  }
  static SerialisationKey zone(const Uuid& zone_id) { return {Scope::zone, std::nullopt, std::nullopt, zone_id}; }
  static SerialisationKey account_shared(const Uuid& account_id) {
    return {Scope::account_shared, account_id, std::nullopt, std::nullopt};
  }
  // The account is held shared: jobs on one account's other users and sites run meanwhile, but
  // not while the account is held exclusively (a database or database user being deleted, a
  // backup or a restore), so a job acts on the names and rows as they are when it runs.
  // With `opening`, the opening of port 3306 for that client host as well (whatever the
  // server): a change of the opening and of the host rows that need it happens whole.
  static SerialisationKey db_user(const Uuid& user_id, std::optional<Uuid> account_id = std::nullopt,
                                  std::optional<std::string> opening = std::nullopt) {
    return {Scope::db_user, account_id, std::nullopt, std::nullopt, false, user_id, std::move(opening)};
  }
  // The account exclusively, and the repository named by its lock.
  static SerialisationKey account_and_repository(const Uuid& account_id, std::string repository_lock) {
    SerialisationKey key = account(account_id);
    key.repository = std::move(repository_lock);
    return key;
  }
  // The changes of one domain's addresses and settings apply one at a time, so that the
  // panel's row names what the mail service holds.
  static SerialisationKey mail_domain(const Uuid& domain_id) {
    SerialisationKey key{Scope::mail_domain, std::nullopt, std::nullopt, std::nullopt};
    key.mail_domain_id = domain_id;
    return key;
  }
  friend bool operator==(const SerialisationKey&, const SerialisationKey&) = default;
};

// A job that another job waits for.
struct ChildJob {
  JobKind kind;
  Uuid id;
  friend bool operator==(const ChildJob&, const ChildJob&) = default;
};

// What one job attempt waits for. A job never waits for another job on its worker: a kind's
// run (or rollback) that needs its children ended calls kinds::await_children, which, while a
// child is unfinished, records the wait in the row and sets `parked`; the kind then returns
// success at once, and the runner parks the job (pending, its journal kept). The end of any
// child makes it due again; the next attempt takes up the run (or the rollback) from its
// journal, where the kind finds the children it waited for in `resumed`.
struct JobWait {
  Uuid job_id{};
  std::int64_t attempt = 0;
  // The children of the wait the job was parked on (none: it was not parked), and whether an
  // await of this attempt has taken them up (kinds::take_awaited, once per attempt).
  std::optional<std::vector<ChildJob>> recorded;
  bool taken = false;
  // When that wait began (the database's timestamptz text); its limit counts from then.
  std::optional<std::string> since;
  // Set by an await that parked: the children it waits for.
  std::optional<std::vector<ChildJob>> parked;
  // The journal of the interrupted earlier attempt that this one undid and cleared before its
  // run began (empty when there was none); see journalled_before.
  std::vector<boost::json::value> interrupted;
  // Whether a transient failure of this attempt's run defers the job (it has deferrals left):
  // the runner then puts it off and it goes on from its journal later (see runner.hpp).
  bool may_defer = false;
  // Given by the worker that runs the attempt: called when the run begins to wait for a place
  // on its host (a long helper call that found every long place taken), so that the worker
  // takes other jobs meanwhile. None: the attempt keeps its worker.
  std::function<void()> release_worker;
  // Awaited by the attempt's helper calls right before a request goes out (StepJournal::sending);
  // false withdraws the call.
  std::function<boost::asio::awaitable<bool>()> before_send;
};

// Whether the interrupted earlier attempt that this attempt took over had journalled a `T`
// step. A step that asks a peer to make (or remove) something journals that it asks before it
// does: a run taken up again may then take the peer's "exists" ("not found") as the work of its
// own earlier request, while any other run takes it as the refusal it is.
template <class T, class Step>
bool journalled_before(const AppState& state) {
  if (!state.job_wait) return false;
  return std::ranges::any_of(state.job_wait->interrupted, [](const boost::json::value& entry) {
    auto step = hv::json::from_value<Step>(entry);
    return step && std::holds_alternative<T>(*step);
  });
}

// Keys of the runner's kind (as SerialisationKey's) that a run learns of only as it goes (the
// client hosts whose openings an account deletion closes): held by the attempt beside its
// serialisation key, never waited for. A run that finds one busy gives up with JobError::busy,
// and is deferred.
class RunKeys {
 public:
  virtual ~RunKeys() = default;
  // Takes every key exclusively, tried once each; false (none of them held) when one is busy.
  virtual boost::asio::awaitable<hv::Result<bool, JobError>> take(std::vector<std::string> keys) = 0;
  // Gives back keys that take() took (the attempt's end gives back whatever is left).
  virtual boost::asio::awaitable<void> give_back(std::vector<std::string> keys) = 0;
};

// Whether the run's failure `error` will defer the job rather than fail it: a kind that tells
// of its failure (marks a row failed, announces it) does so only when this is false.
inline bool defers(const AppState& state, const JobError& error) {
  return error.transient && state.job_wait && state.job_wait->may_defer;
}

// How long a job waits for its children, counted from the start of the wait across its
// parkings (AppState::child_job_wait; ten minutes when unset).
std::chrono::milliseconds child_wait_limit(const AppState& state);

// One journal write, as the typed journal hands it to the runner's persist task.
struct PersistRequest {
  // The whole step list as a JSON array, or the serialiser's error message.
  hv::Result<boost::json::array, std::string> steps;
  // The newest step on its own (JSON null when it could not be serialised); absent for an
  // empty list.
  std::optional<boost::json::value> last_step;
  // The newest step's zero-based position (0 for an empty list).
  std::uint64_t step_index = 0;
};

struct JournalContext;  // defined by the runner: pool, event sender, job attempt

// The journal callback of one job attempt (made by the runner; kinds see Journal<Step>).
class StepJournal {
 public:
  explicit StepJournal(std::shared_ptr<const JournalContext> context) : context_(std::move(context)) {}
  // The persist task: stores request.steps as the member "steps" of the row's `result` (while
  // this attempt still owns the row), then sends `step_finished` for the newest step. Fails
  // with internal "serialise steps: {}" or "persist steps: {}".
  boost::asio::awaitable<JobResult> persist(PersistRequest request) const;
  // How many steps the journal has stored so far.
  std::size_t persisted() const;
  // Tells the journal that the row holds `count` steps already (a parked run taken up again).
  void mark_persisted(std::size_t count) const;

  // Sweeps (kinds that work through every account or site): the newest steps stored as chunk
  // `seq` of this attempt's progress, one write of their own size, then `step_finished` for
  // the newest. Fails with internal "serialise steps: {}" or "persist steps: {}".
  boost::asio::awaitable<JobResult> persist_progress(PersistRequest request, std::int64_t seq) const;
  // The steps the earlier attempts of this job recorded as progress, oldest first. Internal
  // "read progress: {}".
  boost::asio::awaitable<hv::Result<std::vector<boost::json::value>, JobError>> recorded_progress() const;
  // The end of a sweep: the whole list stored once, with the `skipped` member of the result
  // (when not null), and the progress chunks dropped.
  boost::asio::awaitable<JobResult> persist_final(PersistRequest request, boost::json::value skipped) const;

  // Steps not safe to repeat: see Journal::unrepeatable_call, which is made of these three.
  // Announces the step to the attempt's next helper request (fails when an earlier attempt left
  // one without its outcome).
  boost::asio::awaitable<JobResult> begin_unrepeatable(std::string step, std::chrono::seconds deadline) const;
  // Once the step's call returned: the announcement goes (no later call takes it up); the
  // call's withdrawal, when it was withdrawn; and when the call sent nothing (`sent_nothing`)
  // its mark goes too, so that a later attempt sends it (internal "persist steps: {}" when that
  // write fails: the step then stays under way).
  boost::asio::awaitable<JobResult> unrepeatable_returned(bool sent_nothing) const;
  // The announcement dropped, for a call that never returned (it threw).
  void drop_announcement() const;
  std::optional<JobError> outcome_unknown() const;
  // Awaited by the attempt's helper calls right before a request goes out (JobWait::before_send):
  // the call announced by begin_unrepeatable is recorded as under way there, once the attempt
  // has shown that it still holds its job; false withdraws it (nothing is sent).
  boost::asio::awaitable<bool> sending() const;

 private:
  std::shared_ptr<const JournalContext> context_;
};

// The journal as a kind uses it: `HV_CO_TRY(co_await journal(steps));`.
template <class Step>
class Journal {
 public:
  explicit Journal(const StepJournal& inner) : inner_(&inner) {}
  // Copies and serialises the list now; the returned task does the write when awaited.
  boost::asio::awaitable<JobResult> operator()(std::vector<Step> steps) const {
    PersistRequest request;
    boost::json::array array;
    array.reserve(steps.size());
    for (const auto& s : steps) array.push_back(hv::json::to_value(s));
    if (!steps.empty()) {
      request.last_step = array.back();
      request.step_index = steps.size() - 1;
    }
    request.steps = std::move(array);
    return inner_->persist(std::move(request));
  }

  // Sweeps: see StepJournal. `newest` are steps[first..] of the kind's list.
  boost::asio::awaitable<JobResult> progress(const std::vector<Step>& steps, std::size_t first,
                                             std::int64_t seq) const {
    PersistRequest request;
    boost::json::array array;
    for (std::size_t i = first; i < steps.size(); ++i) array.push_back(hv::json::to_value(steps[i]));
    if (!array.empty()) {
      request.last_step = array.back();
      request.step_index = steps.size() - 1;
    }
    request.steps = std::move(array);
    return inner_->persist_progress(std::move(request), seq);
  }
  boost::asio::awaitable<hv::Result<std::vector<Step>, JobError>> recorded() const {
    auto values = co_await inner_->recorded_progress();
    if (!values) co_return std::unexpected(std::move(values).error());
    std::vector<Step> out;
    out.reserve(values->size());
    for (const auto& v : *values) {
      auto step = hv::json::from_value<Step>(v);
      if (!step) co_return std::unexpected(JobError::internal(fmt::format("read progress: {}", step.error().message)));
      out.push_back(std::move(*step));
    }
    co_return out;
  }
  // A helper call not safe to repeat (a second run would do once more what the first did: a
  // tenant's own command, a restic snapshot), as step `step`: `call` makes the one request.
  // Once that request has its place on the host, right before it goes out, the job's row
  // records that `step` is under way, and the request goes only if the attempt still holds its
  // job (the row's attempt and the runner's lease confirmed lately on the steady clock; else it
  // is withdrawn and nothing is sent). An attempt taking the job up after this one was cut off
  // then goes on from the journal and never sends it again, and the drain at shutdown waits for
  // it, at most `deadline` (the call's) from then. The next journal write, which records the
  // step's end, ends it; a call that sent nothing (`sent_nothing(reply)`: no connection, no
  // place, refused before a byte went out) is not under way, and a later attempt may send it.
  // The journal's error when nothing was sent and nothing may be: an earlier attempt started
  // this step and nobody learnt its outcome (Helper "{step}: its outcome is unknown ..."), the
  // call was withdrawn (Requeued when the daemon hands its jobs back; Unreachable when the
  // attempt could not show it still holds its job; else the row's write that failed);
  // otherwise the call's own reply.
  //   auto ran = co_await journal.unrepeatable_call("post_hook", hc::call_deadline(request),
  //                                                 [&] { return command(...); }, no_byte_sent);
  //   if (!ran) co_return std::unexpected(std::move(ran).error());
  //   if (!*ran) ... the call's own failure
  //   steps.push_back(HookRan{}); HV_CO_TRY(co_await journal(steps));
  template <class Call, class SentNothing>
  auto unrepeatable_call(std::string step, std::chrono::seconds deadline, Call call, SentNothing sent_nothing) const
      -> boost::asio::awaitable<hv::Result<typename decltype(call())::value_type, JobError>> {
    using Reply = typename decltype(call())::value_type;
    const StepJournal* inner = inner_;
    if (auto begun = co_await inner->begin_unrepeatable(std::move(step), deadline); !begun)
      co_return std::unexpected(std::move(begun).error());
    struct Dropped {
      const StepJournal* inner;
      ~Dropped() { inner->drop_announcement(); }
    } dropped{inner};
    Reply reply = co_await call();
    if (auto returned = co_await inner->unrepeatable_returned(sent_nothing(std::as_const(reply))); !returned)
      co_return std::unexpected(std::move(returned).error());
    co_return hv::Result<Reply, JobError>(std::in_place, std::move(reply));
  }
  // The error unrepeatable_call fails with when an earlier attempt left a step not safe to
  // repeat without its outcome; none otherwise. For a kind that must not even prepare the step
  // again (its inputs may still be in use by the call that was cut off).
  std::optional<JobError> outcome_unknown() const { return inner_->outcome_unknown(); }

  boost::asio::awaitable<JobResult> finish(const std::vector<Step>& steps, boost::json::value skipped) const {
    PersistRequest request;
    boost::json::array array;
    array.reserve(steps.size());
    for (const auto& s : steps) array.push_back(hv::json::to_value(s));
    request.steps = std::move(array);
    return inner_->persist_final(std::move(request), std::move(skipped));
  }

 private:
  const StepJournal* inner_;
};

// The threads that run the kinds' blocking work, one per worker.
hv::OffloadPool& blocking_pool();

// Runs `f` off the I/O threads and gives back what it returned (an exception it throws is
// rethrown here). The awaiting kind resumes only once `f` has returned, so `f` may refer to the
// kind's locals; it must not touch what other tasks use without a lock.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(F f) {
  return hv::offload(blocking_pool(), std::move(f));
}

// Adds (or replaces) the member "kind" with the variant's name, keeping the members in byte
// order of their keys.
void insert_kind_tag(boost::json::object& obj, std::string_view variant_name);

// The diagnostic rendering of a step from its JSON object: the "kind" tag in PascalCase, then,
// when there are other members, " { name: value, name: value }" (texts in double quotes, other
// values as compact JSON). {"kind":"quota_applied"} -> QuotaApplied.
std::string describe_step_json(const boost::json::value& step);

// A decoded payload and a decoded step list, type-erased. Only the kind's own handler looks
// inside.
class ErasedPayload {
 public:
  virtual ~ErasedPayload() = default;
};
class StepList {
 public:
  virtual ~StepList() = default;
  virtual std::size_t size() const noexcept = 0;
  virtual void clear() noexcept = 0;
  bool empty() const noexcept { return size() == 0; }
};

// The interface the runner uses. One stateless instance per kind serves every job.
class JobKindHandler {
 public:
  virtual ~JobKindHandler() = default;
  virtual JobKind kind() const noexcept = 0;

  // The payload record; the error is the decoder's message.
  virtual hv::Result<std::unique_ptr<ErasedPayload>, std::string> decode_payload(
      const boost::json::value& payload) const = 0;
  // The steps of an earlier attempt, in order; the error is the first failing step's message.
  virtual hv::Result<std::unique_ptr<StepList>, std::string> decode_steps(
      const std::vector<boost::json::value>& steps) const = 0;
  // An empty step list of this kind.
  virtual std::unique_ptr<StepList> new_steps() const = 0;

  virtual boost::asio::awaitable<hv::Result<std::optional<SerialisationKey>, JobError>> serialisation_key(
      AppState state, const ErasedPayload& payload) const = 0;
  virtual boost::asio::awaitable<JobResult> run(AppState state, const ErasedPayload& payload, StepList& steps,
                                                const StepJournal& journal) const = 0;
  virtual boost::asio::awaitable<JobResult> rollback(AppState state, const StepList& steps,
                                                     std::size_t index) const = 0;
  virtual std::string describe(const StepList& steps, std::size_t index) const = 0;
  // The kind's `failed` (see above), to be done when its job is marked failed; none when the
  // kind has none.
  virtual WhenFailed when_failed(const ErasedPayload& /*payload*/, std::string /*error*/) const {
    return nullptr;
  }
  // The first `count` steps as the journal stores them.
  virtual boost::json::array encode_steps(const StepList& /*steps*/, std::size_t /*count*/) const { return {}; }
};

// The handler of each kind, or nullptr for a kind without one. Defined with the kinds
// (daemon/jobs/kinds/registry.cpp).
const JobKindHandler* handler_for(JobKind kind);

// How the runner finds handlers (tests give their own).
using HandlerLookup = std::function<const JobKindHandler*(JobKind)>;

// The JobKindHandler of a kind described as above.
template <class K>
class KindHandler final : public JobKindHandler {
 public:
  using Payload = typename K::Payload;
  using Step = typename K::Step;

  JobKind kind() const noexcept override { return K::kind; }

  hv::Result<std::unique_ptr<ErasedPayload>, std::string> decode_payload(
      const boost::json::value& payload) const override {
    auto decoded = hv::json::from_value<Payload>(payload);
    if (!decoded) return std::unexpected(std::move(decoded.error().message));
    auto box = std::make_unique<PayloadBox>();
    box->value = std::move(*decoded);
    return std::unique_ptr<ErasedPayload>(std::move(box));
  }

  hv::Result<std::unique_ptr<StepList>, std::string> decode_steps(
      const std::vector<boost::json::value>& steps) const override {
    auto list = std::make_unique<Steps>();
    list->items.reserve(steps.size());
    for (const auto& v : steps) {
      auto decoded = hv::json::from_value<Step>(v);
      if (!decoded) return std::unexpected(std::move(decoded.error().message));
      list->items.push_back(std::move(*decoded));
    }
    return std::unique_ptr<StepList>(std::move(list));
  }

  std::unique_ptr<StepList> new_steps() const override { return std::make_unique<Steps>(); }

  boost::asio::awaitable<hv::Result<std::optional<SerialisationKey>, JobError>> serialisation_key(
      AppState state, const ErasedPayload& payload) const override {
    if constexpr (requires(AppState s, Payload p) { K::serialisation_key(s, p); }) {
      Payload copy = static_cast<const PayloadBox&>(payload).value;
      co_return co_await K::serialisation_key(std::move(state), std::move(copy));
    } else {
      co_return std::optional<SerialisationKey>{};
    }
  }

  boost::asio::awaitable<JobResult> run(AppState state, const ErasedPayload& payload, StepList& steps,
                                        const StepJournal& journal) const override {
    Payload copy = static_cast<const PayloadBox&>(payload).value;
    auto& items = static_cast<Steps&>(steps).items;
    Journal<Step> typed(journal);
    co_return co_await K::run(std::move(state), std::move(copy), items, typed);
  }

  boost::asio::awaitable<JobResult> rollback(AppState state, const StepList& steps,
                                             std::size_t index) const override {
    Step step = static_cast<const Steps&>(steps).items.at(index);
    co_return co_await K::rollback(std::move(state), std::move(step));
  }

  WhenFailed when_failed(const ErasedPayload& payload, std::string error) const override {
    if constexpr (requires(pg::Transaction& tx, Payload p, std::string e) { K::failed(tx, p, e); }) {
      return [copy = static_cast<const PayloadBox&>(payload).value,
              error = std::move(error)](pg::Transaction& tx) { return K::failed(tx, copy, error); };
    } else {
      return nullptr;
    }
  }

  boost::json::array encode_steps(const StepList& steps, std::size_t count) const override {
    const auto& items = static_cast<const Steps&>(steps).items;
    boost::json::array out;
    out.reserve(std::min(count, items.size()));
    for (std::size_t i = 0; i < count && i < items.size(); ++i) out.push_back(hv::json::to_value(items[i]));
    return out;
  }

  std::string describe(const StepList& steps, std::size_t index) const override {
    const Step& step = static_cast<const Steps&>(steps).items.at(index);
    if constexpr (requires(const Step& s) {
                    { K::describe(s) } -> std::convertible_to<std::string>;
                  }) {
      return K::describe(step);
    } else {
      return describe_step_json(hv::json::to_value(step));
    }
  }

 private:
  struct PayloadBox final : ErasedPayload {
    Payload value{};
  };
  struct Steps final : StepList {
    std::vector<Step> items;
    std::size_t size() const noexcept override { return items.size(); }
    void clear() noexcept override { items.clear(); }
  };
};

}  // namespace halvenord::jobs
