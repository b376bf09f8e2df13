// POST /me/backups/runs/init and /me/backups/runs/confirm, and the confirmation steps the
// restore shares.
#include "daemon/audit.hpp"
#include "daemon/authz.hpp"
#include "daemon/ids.hpp"
#include "daemon/jobs/queue.hpp"
#include "daemon/routes/audited.hpp"
#include "daemon/routes/frame.hpp"
#include "daemon/routes/user/me/backups/backups.hpp"
#include "daemon/routes/user/scopes.hpp"
#include "pg/pool.hpp"

#include <boost/json/object.hpp>

#include <utility>

namespace halvenord::routes::user::backups {

namespace {

using boost::json::object;

constexpr std::string_view config_id_sql = "SELECT id FROM backups_config WHERE account_id = $1";

// The answer of a run just queued.
struct Queued {
  Uuid job_id{};
};
BOOST_DESCRIBE_STRUCT(Queued, (), (job_id))

// ---- POST /me/backups/runs/init ----

asio::awaitable<http::Response> init_run(const AppState& state, http::Request req) {
  // The backup configuration is not looked at in this step. An account without one still gets a
  // token, and the 404 comes when the run is confirmed.
  auto call = co_await frame(req, state, scopes::route_of(req));
  if (!call) co_return std::move(call).error();
  auto account = co_await authz::own_account(*state.db, call->caller.user_id);
  if (!account) co_return problem(std::move(account).error());
  // The store is an optional part of the state, so it is tested before use. Here its absence is an
  // internal error, while consume_own reports it as a missing token.
  if (!state.confirms) co_return problem(ApiError::internal("confirm_tokens.mint: no confirmation store"));
  auto token = co_await state.confirms->issue(call->caller.user_id, confirm::BackupRun{account->id});
  if (!token) co_return problem(confirm_store_failure("confirm_tokens.mint", token.error()));
  co_return confirm_token_answer(std::move(*token));
}

// ---- POST /me/backups/runs/confirm ----

asio::awaitable<http::Response> confirm_run(const AppState& state, http::Request req) {
  auto call = co_await frame<ConfirmBody>(req, state, scopes::route_of(req));
  if (!call) co_return std::move(call).error();
  auto intent = co_await detail::consume_own(state, call->caller.user_id, std::move(call->body.token));
  if (!intent) co_return std::move(intent).error();
  const auto* run = std::get_if<confirm::BackupRun>(&*intent);
  // A restore token is a valid token of the caller but holds another alternative, so it must not
  // start a backup.
  if (run == nullptr) co_return problem(ApiError::input_validation("token", "wrong intent"));

  // The run is for the account fixed when the token was issued; the confirming request has no say
  // in it.
  co_return co_await detail::enqueue_manual_run(state, call->caller.user_id, run->account_id,
                                                "backups.run.user_manual");
}

}  // namespace

namespace {
// The answer of a confirmation token, in this order.
struct ConfirmIssued {
  std::string confirm_token;
  // This is only the number reported to the client. No lifetime is passed to issue, so changing it
  // here does not change how long a token is accepted.
  std::int64_t ttl_secs = 60;
};
BOOST_DESCRIBE_STRUCT(ConfirmIssued, (), (confirm_token, ttl_secs))
}  // namespace

// State and action are taken by value, so the coroutine keeps its own copies across each
// suspension. By contrast, consume_own holds a reference to the state, which its caller must keep
// alive until the await ends.
asio::awaitable<http::Response> detail::enqueue_manual_run(AppState state, Uuid caller, Uuid account_id,
                                                          std::string action) {
  // Declared outside the block because the connection is confined to it: conn goes out of scope
  // before enqueue_audited acquires its own, so the request does not need two at once.
  Uuid config_id{};
  {
    auto conn = co_await state.db->acquire();
    if (!conn) co_return db_problem("select backups_config: ", conn.error());
    auto row = co_await conn->query_opt(config_id_sql, account_id);
    if (!row) co_return db_problem("select backups_config: ", row.error());
    // Without a configuration there is no destination to back up to, so this ends before any job
    // or audit row is written.
    if (!*row) co_return problem(ApiError::not_found());
    auto id = (*row)->get<Uuid>(0);
    if (!id) co_return db_problem("select backups_config: ", id.error());
    config_id = *id;
  }
  object payload;
  payload["account_id"] = ids::to_string(account_id);
  payload["config_id"] = ids::to_string(config_id);
  // Marks the job as asked for by hand; both trees reach this through the same function and differ
  // in the action they pass.
  payload["manual"] = true;
  co_return co_await enqueue_audited(state, caller, account_id, halvenord::jobs::JobKind::backup_run,
                                     std::move(payload), std::move(action));
}

// Only the token is given, so ttl_secs keeps its default of 60.
http::Response confirm_token_answer(std::string token) { return answer(200, ConfirmIssued{std::move(token)}); }

asio::awaitable<hv::Result<ConfirmIntent, http::Response>> detail::consume_own(const AppState& state, Uuid caller,
                                                                              std::string token) {
  if (!state.confirms) co_return std::unexpected(problem(ApiError::input_validation("token", "missing or expired")));
  auto record = co_await state.confirms->consume(std::move(token));
  // A store that cannot reach Redis has not spent the token: the same one goes through later.
  if (!record && store_unreachable(record.error()))
    co_return std::unexpected(problem(confirm_store_failure("confirm_tokens.consume", record.error())));
  // The remaining store failures share one answer, so the client cannot tell an unknown token from
  // an expired one.
  if (!record) co_return std::unexpected(problem(ApiError::input_validation("token", "missing or expired")));
  // The owner is known only from the record, so this comparison can only follow the consume.
  if (record->user_id != caller) co_return std::unexpected(problem(ApiError::scope_denied("self")));
  co_return std::move(record->intent);
}

asio::awaitable<http::Response> detail::enqueue_audited(AppState state, Uuid caller, Uuid account_id,
                                                        halvenord::jobs::JobKind kind, boost::json::value payload,
                                                        std::string action, object details) {
  // Each confirmation its own job: two confirmed runs are two jobs, one after the other (the
  // runner never overlaps jobs of one account).
  const Uuid correlation = random_uuid();
  // One connection and one transaction serve both the job and its audit row. Each early return
  // below happens before the commit, so neither is committed without the other.
  auto conn = co_await state.db->acquire();
  if (!conn) co_return db_problem(conn.error());
  auto tx = co_await conn->transaction();
  if (!tx) co_return db_problem(tx.error());
  auto job = co_await jobs::queue::enqueue(*tx, kind, std::move(payload), correlation);
  if (!job) co_return problem(enqueue_failed(job.error()));
  // The id exists only once the job is enqueued, so it joins the caller's details here. A job_id
  // already present in them is overwritten.
  details["job_id"] = ids::to_string(*job);
  // The audit entry carries the same correlation id as the job, which ties the two together, and
  // this step also commits the transaction.
  auto done = co_await commit_audited(*tx, state,
                                      audit_entry(caller, std::move(action), "hosting_account", account_id, std::move(details), correlation));
  if (!done) co_return problem(std::move(done).error());
  // The 202 is sent only after the commit succeeded, so a job id the client receives belongs to a
  // stored job.
  co_return answer(202, Queued{*job});
}

http::Router detail::run_routes(AppState state) {
  http::Router r;
  r.post("/me/backups/runs/init", bind(state, &init_run));
  r.post("/me/backups/runs/confirm", bind(state, &confirm_run));
  return r;
}

}  // namespace halvenord::routes::user::backups
