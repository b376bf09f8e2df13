/*
 * Manages the mailboxes of an account named in the path, on the helpers and SQL that the user's
 * own mail routes share. Listing reads the database directly. Creating and deleting first check
 * the request against the database, then queue a job together with an audit entry and answer that
 * it was accepted, so the mailbox has not changed yet when the answer goes out. A patch is done at
 * once, its update and audit entry in one transaction.
 */
#include "daemon/routes/admin/mail.hpp"

#include "daemon/audit.hpp"
#include "daemon/ids.hpp"
#include "daemon/routes/actions.hpp"
#include "daemon/routes/audited.hpp"
#include "daemon/routes/extract.hpp"
#include "daemon/routes/frame.hpp"
#include "daemon/routes/user/me/mail/frame.hpp"
#include "daemon/routes/user/me/mail/mailboxes.hpp"
#include "pg/pool.hpp"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include <optional>
#include <string>
#include <utility>

namespace halvenord::routes::admin::mail {

namespace {

namespace shared = user::mail;
using boost::json::object;

constexpr std::string_view read_scope = "accounts.mail.read";
constexpr std::string_view write_scope = "accounts.mail.write";

namespace sql = user::mail::mailbox_sql;

// The account is the path's `aid`, the mailbox its `id`.
constexpr Route account_route(std::string_view scope) { return {.scope = scope, .path_id = "aid"}; }
// Handlers get the account as call->id and the mailbox as call->at. Both have the same type, so
// swapping them in a statement's arguments would still compile.
constexpr Route mailbox_route{.scope = write_scope, .path_id = "aid", .path_at = "id"};

// ---- GET /accounts/{aid}/mail/mailboxes ----

asio::awaitable<http::Response> list_mailboxes(const AppState& state, http::Request req) {
  auto call = co_await frame(req, state, account_route(read_scope));
  if (!call) co_return std::move(call).error();
  // No separate check of the account is made here; what an unknown id answers is up to the shared
  // list.
  auto items = co_await shared::list_of_account(state, call->id);
  if (!items) co_return problem(std::move(items).error());
  co_return http::Response::json(200, boost::json::serialize(*items));
}

// ---- POST /accounts/{aid}/mail/mailboxes ----

asio::awaitable<http::Response> create_mailbox(const AppState& state, http::Request req) {
  auto call = co_await frame<shared::CreateBody>(req, state, account_route(write_scope));
  if (!call) co_return std::move(call).error();
  const shared::CreateBody& body = call->body;
  // The body is checked before a connection is taken, so a malformed request costs the pool
  // nothing.
  if (auto bad = shared::validate_create_body(body)) co_return problem(std::move(*bad));
  {
    // The block gives the connection back before the payload is made, which includes hashing the
    // password, and before enqueue_audited, which is handed the state and not this connection.
    auto conn = co_await state.db->acquire();
    if (!conn) co_return problem(db_error("verify domain: ", conn.error()));
    auto owned = co_await conn->query_opt(sql::domain_owned, body.domain, call->id);
    if (!owned) co_return problem(db_error("verify domain: ", owned.error()));
    // A domain the account does not own is reported as a bad input field, not as a 404, since the
    // path itself may be right.
    if (!*owned) co_return problem(ApiError::input_validation("domain", "domain not owned by target account"));
    // Owning the domain is not enough: this second check also refuses one that the shared helper
    // finds with another account. It needs the same connection, so it stays inside the block.
    if (auto taken = co_await shared::domain_of_another_account(*conn, body.domain, call->id))
      co_return problem(std::move(*taken));
  }
  auto payload = co_await shared::create_payload(call->id, body);
  if (!payload) co_return problem(std::move(payload).error());
  object details;
  details["account_id"] = ids::to_string(call->id);
  details["quota_mb"] = body.quota_mb;
  auto entry = audit_entry(call->caller.user_id, "admin.mail.mailbox.create.enqueue", "mailbox", fmt::format("{}@{}", body.local_part, body.domain), std::move(details));
  co_return shared::job_accepted_response(co_await shared::enqueue_audited(
      state, jobs::JobKind::mailbox_create, boost::json::value(std::move(*payload)), std::move(entry)));
}

// ---- PATCH /accounts/{aid}/mail/mailboxes/{id} ----

asio::awaitable<http::Response> patch_mailbox(const AppState& state, http::Request req) {
  auto call = co_await frame<shared::PatchBody>(req, state, mailbox_route);
  if (!call) co_return std::move(call).error();
  const shared::PatchBody& body = call->body;
  // Only a quota that was sent is checked; a body without one goes straight to the update.
  if (body.quota_mb) {
    if (auto bad = shared::quota_error(*body.quota_mb)) co_return problem(std::move(*bad));
  }
  auto conn = co_await state.db->acquire();
  if (!conn) co_return problem(db_error("update mailbox: ", conn.error()));
  auto tx = co_await conn->transaction();
  if (!tx) co_return problem(db_error("update mailbox: ", tx.error()));
  auto updated = co_await tx->execute(sql::patch, body.quota_mb, body.display_name, call->at, call->id);
  if (!updated) co_return problem(db_error("update mailbox: ", updated.error()));
  // The statement gets both ids, and zero changed rows answers 404. Returning here leaves the
  // transaction uncommitted.
  if (*updated == 0) co_return problem(ApiError::not_found());
  object details;
  details["account_id"] = ids::to_string(call->id);
  // Members that were not sent are recorded as null, so the entry shows what the request asked for
  // and not the resulting row.
  details["quota_mb"] = or_null(body.quota_mb);
  details["display_name"] = or_null(body.display_name);
  audit::Entry row =
      audit_entry(call->caller.user_id, "admin.mail.mailbox.patch", "mailbox", call->at, std::move(details));
  // The audit row goes through the same transaction as the update, so neither is kept without the
  // other. The 204 must wait for this result.
  if (auto done = co_await commit_audited(*tx, state, std::move(row)); !done) co_return problem(std::move(done).error());
  co_return http::Response(204);
}

// ---- DELETE /accounts/{aid}/mail/mailboxes/{id} ----

asio::awaitable<http::Response> delete_mailbox(const AppState& state, http::Request req) {
  auto call = co_await frame(req, state, mailbox_route);
  if (!call) co_return std::move(call).error();
  {
    auto conn = co_await state.db->acquire();
    if (!conn) co_return problem(db_error("select: ", conn.error()));
    // Only the presence of a row matters here, its columns are not read. Asking with both ids
    // answers an unknown mailbox with 404 at once instead of queueing a job for it.
    auto row = co_await conn->query_opt(sql::select, call->at, call->id);
    if (!row) co_return problem(db_error("select: ", row.error()));
    if (!*row) co_return problem(ApiError::not_found());
  }
  // The job gets the ids alone, so whatever else it needs about the mailbox it has to look up when
  // it runs.
  object payload;
  payload["account_id"] = ids::to_string(call->id);
  payload["mailbox_id"] = ids::to_string(call->at);
  object details;
  details["account_id"] = ids::to_string(call->id);
  auto entry = audit_entry(call->caller.user_id, "admin.mail.mailbox.delete.enqueue", "mailbox", call->at, std::move(details));
  co_return shared::job_accepted_response(co_await shared::enqueue_audited(
      state, jobs::JobKind::mailbox_delete, boost::json::value(std::move(payload)), std::move(entry)));
}

}  // namespace

http::Router routes(AppState state) {
  http::Router r;
  r.get("/accounts/{aid}/mail/mailboxes", bind(state, &list_mailboxes));
  r.post("/accounts/{aid}/mail/mailboxes", bind(state, &create_mailbox));
  r.patch("/accounts/{aid}/mail/mailboxes/{id}", bind(state, &patch_mailbox));
  r.delete_("/accounts/{aid}/mail/mailboxes/{id}", bind(state, &delete_mailbox));
  return r;
}

}  // namespace halvenord::routes::admin::mail
