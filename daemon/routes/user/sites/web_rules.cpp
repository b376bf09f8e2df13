/*
 * Makes one change to a site's web rules and queues the job that renders it. apply does the work:
 * on one connection and in one transaction it runs the steps, enqueues the job, writes the audit
 * row and commits. accept turns its result into the 202 answer, and remove is a complete handler
 * built on accept with delete_one as its only step. apply and accept do not check who is asking,
 * so a handler must have passed owned_site before it calls them.
 */
#include "daemon/routes/user/sites/web_rules.hpp"

#include "daemon/audit.hpp"
#include "daemon/ids.hpp"
#include "daemon/jobs/queue.hpp"
#include "daemon/routes/user/actions.hpp"
#include "daemon/routes/audited.hpp"
#include "pg/pool.hpp"

namespace halvenord::routes::user::sites::web_rules {

using boost::json::object;

// The parameters are taken by value so that they live in the coroutine for as long as it is
// suspended; the steps depend on this.
asio::awaitable<Taken<Uuid>> apply(AppState state, Change change, Step before, Step after) {
  const Uuid correlation = random_uuid();
  auto conn = co_await state.db->acquire();
  if (!conn) co_return std::unexpected(db_problem(conn.error()));
  auto tx = co_await conn->transaction();
  if (!tx) co_return std::unexpected(db_problem(tx.error()));
  // Both steps are given the same details object, so what the first adds is in the audit row. They
  // must run before the details are moved into that row below.
  for (auto* step : {&before, &after}) {
    if (!*step) continue;
    if (auto refused = co_await (*step)(*tx, change.details)) co_return std::unexpected(std::move(*refused));
  }

  object payload;
  payload["site_id"] = ids::to_string(change.site_id);
  auto job =
      co_await jobs::queue::enqueue(*tx, jobs::JobKind::nginx_vhost_update, boost::json::value(std::move(payload)),
                                    correlation);
  if (!job) co_return std::unexpected(problem(ApiError::internal("enqueue nginx vhost update: " + job.error().message)));
  audit::Entry row = audit_entry(change.actor, std::move(change.action), "site", change.site_id,
                                 std::move(change.details), correlation);
  // The commit happens here, after everything else; an earlier return leaves the transaction
  // uncommitted.
  if (auto done = co_await commit_audited(*tx, state, std::move(row)); !done)
    co_return std::unexpected(problem(std::move(done).error()));
  co_return *job;
}

// The job's id is added only after the commit, so an answer never names a job that was rolled
// back.
asio::awaitable<http::Response> accept(AppState state, Change change, Step before, Step after, object answer) {
  auto job = co_await apply(std::move(state), std::move(change), std::move(before), std::move(after));
  if (!job) co_return std::move(job).error();
  answer["job_id"] = ids::to_string(*job);
  co_return json(202, answer);
}

// The parameters and the conflict text are held in the closure, not in the coroutine it starts, so
// the Step must stay alive while it is awaited, as it does in apply. sql is kept as a view and has
// to be a constant.
Step statement(std::string_view sql, std::vector<pg::Param> params, std::optional<std::string> conflict) {
  return [sql, params = std::move(params), conflict = std::move(conflict)](
             pg::Transaction& tx, object&) -> asio::awaitable<std::optional<http::Response>> {
    auto done = co_await tx.execute_params(std::string(sql), params);
    if (done) co_return std::nullopt;
    // Without a conflict text a broken unique key is answered like any other database failure.
    if (conflict && done.error().is_unique_violation()) co_return problem(ApiError::conflict(*conflict));
    co_return db_problem(done.error());
  };
}

Step delete_one(std::string_view sql, std::vector<pg::Param> params) {
  return [sql, params = std::move(params)](pg::Transaction& tx, object&) -> asio::awaitable<std::optional<http::Response>> {
    auto gone = co_await tx.execute_params(std::string(sql), params);
    if (!gone) co_return db_problem(gone.error());
    // The count of removed rows decides: zero means not found, which also stops the job and the
    // audit row.
    if (*gone == 0) co_return problem(ApiError::not_found());
    co_return std::nullopt;
  };
}

asio::awaitable<http::Response> remove(const AppState& state, http::Request req, OneRule rule) {
  auto call = co_await routes::frame(req, state, {.scope = "sites.write", .path_id = "id", .path_at = rule.path_at});
  if (!call) co_return std::move(call).error();
  auto site = co_await owned_site(state, call->caller, call->id);
  if (!site) co_return std::move(site).error();
  object details;
  details["site_id"] = ids::to_string(site->id);
  details[rule.id_key] = ids::to_string(call->at);
  Change change{.actor = call->caller.user_id,
                .site_id = site->id,
                .action = std::string(rule.action),
                .details = std::move(details)};
  // The order is fixed for each rule's sql: $1 the rule, $2 the site. Binding the site keeps a
  // rule of another site out of reach.
  auto erase = delete_one(rule.sql, pg::make_params(call->at, site->id));
  // The null first step becomes an empty function, which apply skips.
  co_return co_await accept(state, std::move(change), nullptr, std::move(erase));
}

http::Response refused(validate::FieldError error) {
  return problem(ApiError::input_validation(std::move(error.field), std::move(error.message)));
}

std::optional<http::Response> refusal(const validate::Check& check) {
  if (check) return std::nullopt;
  return refused(check.error());
}

}  // namespace halvenord::routes::user::sites::web_rules
