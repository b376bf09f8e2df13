/*
 * Lists, creates, edits and deletes the mailboxes of the caller's hosting account. Each handler
 * resolves the account through authz::own_account and passes its id to the later queries, which
 * ties them to that account. Creating and deleting only check and then queue a job through
 * enqueue_audited, while editing updates the row directly, in one transaction with its audit
 * entry. Creating also goes through the domain's ownership and mailbox cap, then hashes the
 * password in create_payload before anything is queued.
 */
#include "daemon/routes/user/me/mail/mailboxes.hpp"

#include "daemon/auth/passwords.hpp"
#include "daemon/authz.hpp"
#include "daemon/routes/actions.hpp"
#include "daemon/routes/audited.hpp"
#include "daemon/routes/frame.hpp"
#include "daemon/routes/user/me/mail/frame.hpp"
#include "daemon/routes/user/scopes.hpp"
#include "pg/pool.hpp"
#include "pg/struct_rows.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include <algorithm>

namespace halvenord::routes::user::mail::mailboxes {

namespace {

using boost::json::object;

// Newest first. The selected columns and the members of MailboxRow belong together; change them as
// a pair.
constexpr std::string_view list_sql = "SELECT m.id, d.domain, m.local_part, m.display_name, m.quota_mb, m.created_at FROM mailboxes m JOIN mail_domains d ON d.id = m.domain_id WHERE m.account_id = $1 ORDER BY m.created_at DESC";
constexpr std::string_view cap_sql = "SELECT id, max_mailboxes FROM mail_domains WHERE domain = $1 AND account_id = $2";
constexpr std::string_view count_sql = "SELECT COUNT(*) FROM mailboxes WHERE domain_id = $1";
// Has no account filter and ignores case on both sides, so it finds the domain's owner whichever
// account that is.
constexpr std::string_view domain_owner_sql = "SELECT account_id FROM mail_domains WHERE lower(domain) = lower($1)";

// The mail domain of a new mailbox and its cap (0: none).
struct CapRow {
  Uuid id{};
  std::int32_t max_mailboxes = 0;
};
BOOST_DESCRIBE_STRUCT(CapRow, (), (id, max_mailboxes))

bool local_part_char(char c) {
  // Plain ASCII ranges keep the test independent of the locale. Capitals are outside them, so
  // "anna.b" passes and "Anna.b" does not.
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
}

// ---- GET /me/mail/mailboxes ----

struct MailboxRow {
  Uuid id{};
  std::string domain;
  std::string local_part;
  // Optional because the column may hold NULL, which mailbox_item writes as a JSON null.
  std::optional<std::string> display_name;
  std::int32_t quota_mb = 0;
  hv::TimePoint created_at{};
};
BOOST_DESCRIBE_STRUCT(MailboxRow, (), (id, domain, local_part, display_name, quota_mb, created_at))

object mailbox_item(MailboxRow row) {
  object o;
  o["id"] = ids::to_string(row.id);
  o["domain"] = std::move(row.domain);
  o["local_part"] = std::move(row.local_part);
  o["display_name"] = or_null(row.display_name);
  o["quota_mb"] = row.quota_mb;
  o["created_at"] = time_text(row.created_at);
  return o;
}

asio::awaitable<http::Response> list(const AppState& state, http::Request req) {
  auto call = co_await frame(req, state, scopes::route_of(req));
  if (!call) co_return std::move(call).error();
  auto account = co_await authz::own_account(*state.db, call->caller.user_id);
  if (!account) co_return problem(std::move(account).error());
  auto items = co_await list_of_account(state, account->id);
  if (!items) co_return problem(std::move(items).error());
  co_return http::Response::json(200, boost::json::serialize(*items));
}

// ---- POST /me/mail/mailboxes ----

asio::awaitable<http::Response> create(const AppState& state, http::Request req) {
  auto call = co_await frame<CreateBody>(req, state, scopes::route_of(req));
  if (!call) co_return std::move(call).error();
  const CreateBody& body = call->body;
  // Runs before the account lookup and the costly password hash, so a malformed body is refused
  // cheaply.
  if (auto bad = validate_create_body(body)) co_return problem(std::move(*bad));
  auto account = co_await authz::own_account(*state.db, call->caller.user_id);
  if (!account) co_return problem(std::move(account).error());
  {
    // The enclosing braces end the connection's life before the hashing and before enqueue_audited
    // acquires its own. Held longer, it would be idle during bcrypt and the request would need two
    // connections at once.
    auto conn = co_await state.db->acquire();
    if (!conn) co_return db_problem("verify domain: ", conn.error());
    auto owned = co_await conn->query_opt(sql::domain_owned, body.domain, account->id);
    if (!owned) co_return db_problem("verify domain: ", owned.error());
    if (!*owned) co_return problem(ApiError::input_validation("domain", "domain not owned by your account"));
    // A second ownership test, from the other side: the mail domain row itself may already be held
    // by a different account, which is answered as a conflict.
    if (auto taken = co_await domain_of_another_account(*conn, body.domain, account->id))
      co_return problem(std::move(*taken));
    auto cap = co_await conn->query_opt(cap_sql, body.domain, account->id);
    if (!cap) co_return db_problem("select mail domain cap: ", cap.error());
    // No row means no cap yet: the mailbox_create job is what makes mail domains, so the first
    // mailbox of a domain comes through here without one.
    if (*cap) {
      auto read = pg::as<CapRow>(**cap);
      if (!read) co_return db_problem("select mail domain cap: ", read.error());
      // A cap of 0 means unlimited, and the count query is skipped.
      if (read->max_mailboxes > 0) {
        auto counted = co_await conn->query_opt(count_sql, read->id);
        if (!counted) co_return db_problem("count mailboxes: ", counted.error());
        // COUNT(*) without grouping yields exactly one row, so the row is read without an
        // emptiness test; its type is a 64-bit integer.
        auto n = (*counted)->get<std::int64_t>(0);
        if (!n) co_return db_problem("count mailboxes: ", n.error());
        // The new mailbox is not yet counted, hence ">=": with a cap of 5, a count of 4 lets the
        // fifth through and a count of 5 is refused.
        if (*n >= read->max_mailboxes)
          co_return problem(ApiError::input_validation(
              "domain", fmt::format("mailbox limit reached for {} ({} of {}). Raise the limit in Domain Settings.",
                                    body.domain, *n, read->max_mailboxes)));
      }
    }
  }
  auto payload = co_await create_payload(account->id, body);
  if (!payload) co_return problem(std::move(payload).error());
  object details;
  // Only the quota goes into the audit details; the password and its hash stay out of them.
  details["quota_mb"] = body.quota_mb;
  auto entry = audit_entry(call->caller.user_id, "mail.mailbox.create.enqueue", "mailbox", fmt::format("{}@{}", body.local_part, body.domain), std::move(details));
  co_return job_accepted_response(co_await enqueue_audited(state, jobs::JobKind::mailbox_create,
                                                           boost::json::value(std::move(*payload)), std::move(entry)));
}

// ---- PATCH /me/mail/mailboxes/{id} ----

asio::awaitable<http::Response> patch(const AppState& state, http::Request req) {
  auto call = co_await frame<PatchBody>(req, state, scopes::route_of(req, "id"));
  if (!call) co_return std::move(call).error();
  auto account = co_await authz::own_account(*state.db, call->caller.user_id);
  if (!account) co_return problem(std::move(account).error());
  const PatchBody& body = call->body;
  // A quota left out is not checked; one that is sent must meet the same range as at creation.
  if (body.quota_mb) {
    if (auto bad = quota_error(*body.quota_mb)) co_return problem(std::move(*bad));
  }
  auto conn = co_await state.db->acquire();
  if (!conn) co_return db_problem("update mailbox: ", conn.error());
  auto tx = co_await conn->transaction();
  if (!tx) co_return db_problem("update mailbox: ", tx.error());
  // Both optionals are passed even when empty. The account id goes along with the mailbox id, so
  // no separate ownership query is made.
  auto updated = co_await tx->execute(sql::patch, body.quota_mb, body.display_name, call->id, account->id);
  if (!updated) co_return db_problem("update mailbox: ", updated.error());
  // Zero rows changed is answered as not found, and returning here leaves no audit entry, since
  // commit_audited is not reached.
  if (*updated == 0) co_return problem(ApiError::not_found());
  object details;
  // Null in the audit details marks a setting the request left out.
  details["quota_mb"] = or_null(body.quota_mb);
  details["display_name"] = or_null(body.display_name);
  auto entry = audit_entry(call->caller.user_id, "mail.mailbox.patch", "mailbox", call->id, std::move(details));
  if (auto done = co_await commit_audited(*tx, state, std::move(entry)); !done)
    co_return problem(std::move(done).error());
  co_return http::Response(204);
}

// ---- DELETE /me/mail/mailboxes/{id} ----

asio::awaitable<http::Response> remove(const AppState& state, http::Request req) {
  auto call = co_await frame(req, state, scopes::route_of(req, "id"));
  if (!call) co_return std::move(call).error();
  auto account = co_await authz::own_account(*state.db, call->caller.user_id);
  if (!account) co_return problem(std::move(account).error());
  // The ownership check comes before queueing. A response coming back is the final answer, and an
  // empty optional lets the deletion go on.
  if (auto refused = co_await account_row_refusal(state, sql::select, call->id, account->id, "select: "))
    co_return std::move(*refused);
  object payload;
  payload["account_id"] = ids::to_string(account->id);
  payload["mailbox_id"] = ids::to_string(call->id);
  auto entry = audit_entry(call->caller.user_id, "mail.mailbox.delete.enqueue", "mailbox", ids::to_string(call->id));
  co_return job_accepted_response(co_await enqueue_audited(state, jobs::JobKind::mailbox_delete,
                                                           boost::json::value(std::move(payload)), std::move(entry)));
}

}  // namespace

asio::awaitable<std::optional<ApiError>> domain_of_another_account(pg::Conn& conn, std::string domain,
                                                                 boost::uuids::uuid account_id) {
  // conn is borrowed, so the caller must keep it alive until this coroutine ends; domain and
  // account_id are the coroutine's own copies.
  auto row = co_await conn.query_opt(domain_owner_sql, domain);
  if (!row) co_return db_error("select mail domain: ", row.error());
  // A domain without a row belongs to nobody yet, which is no conflict.
  if (!*row) co_return std::nullopt;
  auto owner = (*row)->get<Uuid>(0);
  if (!owner) co_return db_error("select mail domain: ", owner.error());
  if (*owner == account_id) co_return std::nullopt;
  co_return ApiError::conflict(fmt::format("domain {} belongs to another account", domain));
}

std::optional<ApiError> quota_error(std::int32_t quota) {
  // Both ends are allowed: 1 and 102400 pass, 0 and 102401 are refused. Zero is not a way to ask
  // for an unlimited quota.
  if (quota < 1 || quota > max_quota_mb) return ApiError::input_validation("quota_mb", "must be 1..=102400");
  return std::nullopt;
}

asio::awaitable<hv::Result<boost::json::array, ApiError>> list_of_account(AppState state, boost::uuids::uuid account_id) {
  auto conn = co_await state.db->acquire();
  if (!conn) co_return std::unexpected(db_error("list mailboxes: ", conn.error()));
  auto rows = co_await conn->query(list_sql, account_id);
  if (!rows) co_return std::unexpected(db_error("list mailboxes: ", rows.error()));
  // One unreadable row fails the whole list, so a partial list is not returned.
  auto mailboxes = pg::all_as<MailboxRow>(*rows);
  if (!mailboxes) co_return std::unexpected(db_error("list mailboxes: ", mailboxes.error()));
  boost::json::array items;
  items.reserve(mailboxes->size());
  for (auto& row : *mailboxes) items.push_back(mailbox_item(std::move(row)));
  co_return items;
}

asio::awaitable<hv::Result<boost::json::object, ApiError>> create_payload(boost::uuids::uuid account_id,
                                                                         const CreateBody& body) {
  // Off the I/O threads, with no connection held.
  auto hashed = co_await auth::hash_bcrypt(body.password);
  // body is a reference read again after the hash is awaited, so the caller must keep it alive;
  // create does, as call lives in its coroutine frame.
  if (!hashed) co_return std::unexpected(ApiError::internal("bcrypt: " + hashed.error().to_string()));
  object payload;
  payload["account_id"] = ids::to_string(account_id);
  payload["domain"] = body.domain;
  payload["local_part"] = body.local_part;
  // The local part stands in only when no display name was sent; an empty one that was sent is
  // kept.
  payload["display_name"] = body.display_name.value_or(body.local_part);
  payload["quota_mb"] = body.quota_mb;
  // The job gets the bcrypt hash; the plain password is not put in the payload.
  payload["password_bcrypt"] = std::move(*hashed);
  co_return payload;
}

std::optional<ApiError> validate_create_body(const CreateBody& body) {
  // The empty test is needed on its own, because all_of is true for an empty range. The first
  // failing field is the one reported: local part, password, then quota.
  if (body.local_part.empty() || body.local_part.size() > 64 || !std::ranges::all_of(body.local_part, local_part_char))
    return ApiError::input_validation("local_part", "must match ^[a-z0-9._-]{1,64}$");
  if (body.password.size() < 10) return ApiError::input_validation("password", "must be >= 10 chars");
  return quota_error(body.quota_mb);
}

http::Router routes(AppState state) {
  http::Router r;
  r.get("/me/mail/mailboxes", bind(state, &list));
  r.post("/me/mail/mailboxes", bind(state, &create));
  // The "{id}" here and in the DELETE path must match the "id" that patch and remove give to
  // route_of.
  r.patch("/me/mail/mailboxes/{id}", bind(state, &patch));
  r.delete_("/me/mail/mailboxes/{id}", bind(state, &remove));
  return r;
}

}  // namespace halvenord::routes::user::mail::mailboxes
