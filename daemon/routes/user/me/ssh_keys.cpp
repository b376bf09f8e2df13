/*
 * Lets a caller list, add and delete the SSH keys of their own account. A change goes to the
 * database and to the account's host together: within one transaction the handler locks the
 * account, changes the key row, sends the full resulting key list through write_keys and only then
 * commits. The audit entry and the event follow the commit, so they describe a change that has
 * taken effect. Listing takes none of these steps.
 */
#include "daemon/routes/user/me/ssh_keys.hpp"

#include "daemon/audit.hpp"
#include "daemon/authz.hpp"
#include "daemon/ids.hpp"
#include "daemon/routes/frame.hpp"
#include "daemon/routes/host_helper.hpp"
#include "daemon/routes/ssh_keys_shared.hpp"
#include "daemon/routes/user/scopes.hpp"
#include "daemon/routes/user/ssh_keys.hpp"
#include "daemon/ssh_keys/parse.hpp"
#include "helper_client/protocol.hpp"

#include <boost/describe/class.hpp>
#include <boost/json/object.hpp>

#include <optional>
#include <string>

namespace halvenord::routes::user::me::ssh_keys {

namespace {

namespace shared = ssh_keys_shared;

using shared::AddBody;

// The account's whole key list to the helper of its host (`client`), in the open transaction.
asio::awaitable<std::optional<http::Response>> write_keys(std::shared_ptr<hc::HelperClient> client,
                                                          pg::Transaction& tx, const authz::OwnedAccount& account) {
  // Must come before the cast below: an os_uid of -1 would turn into 4294967295 as std::uint32_t.
  if (auto bad = shared::negative_uid(account.os_uid)) co_return problem(std::move(*bad));
  // Goes through tx so that the insert or delete made just before, still uncommitted, is part of
  // the list sent.
  auto written = co_await shared::write_account_keys(std::move(client), tx, account.id,
                                                     static_cast<std::uint32_t>(account.os_uid));
  if (!written) co_return problem(std::move(written).error());
  // Empty means success; both callers return a value at once, which leaves the transaction
  // uncommitted.
  co_return std::nullopt;
}

// ---- GET /me/ssh-keys ----

asio::awaitable<http::Response> list_mine(const AppState& state, http::Request req) {
  auto call = co_await frame(req, state, scopes::route_of(req));
  if (!call) co_return std::move(call).error();
  auto rows = co_await user::ssh_keys::list_keys(state, std::move(call->caller));
  if (!rows) co_return problem(std::move(rows).error());
  co_return http::Response::json(200, shared::rows_text(*rows));
}

// ---- POST /me/ssh-keys ----

asio::awaitable<http::Response> add_key(const AppState& state, http::Request req) {
  auto call = co_await frame<AddBody>(req, state, scopes::route_of(req));
  if (!call) co_return std::move(call).error();
  const AddBody& body = call->body;
  // A view into body.from_clause, valid because call owns the body for the whole coroutine; it
  // stays empty when the clause is absent.
  std::optional<std::string_view> from;
  if (body.from_clause) from = *body.from_clause;
  // Parsed before the account is looked up, so a malformed key is refused early. A missing label
  // is parsed as empty text but stays absent in the insert, the audit details and the response.
  auto key = ::halvenord::ssh_keys::parse_public_key(body.key_type, body.key_blob, body.label.value_or(""), from);
  if (!key) co_return problem(::halvenord::ssh_keys::key_refusal(key.error()));
  auto account = co_await authz::own_account(*state.db, call->caller.user_id);
  if (!account) co_return problem(std::move(account).error());

  // write_keys tests this again; here it refuses before the wait for the turn and the helper, and
  // before the insert.
  if (auto bad = shared::negative_uid(account->os_uid)) co_return problem(std::move(*bad));
  // The account's turn and its helper first: no connection is held while either is awaited.
  auto turn = co_await shared::await_turn(account->id);
  if (!turn) co_return problem(std::move(turn).error());
  auto client = co_await routes::account_helper(state, account->id);
  if (!client) co_return problem(std::move(client).error());

  // Chosen here rather than read back, so the row, the audit entry, the event and the 201 response
  // carry the same id, and row and response the same time.
  const auto id = random_uuid();
  const hv::TimePoint created_at = state.clock->now();
  {
    auto conn = co_await state.db->acquire();
    if (!conn) co_return db_problem(conn.error());
    auto tx = co_await conn->transaction();
    if (!tx) co_return db_problem(tx.error());
    if (auto locked = co_await shared::lock_account(*tx, account->id); !locked) co_return db_problem(locked.error());
    auto inserted =
        co_await shared::insert_key(*tx, id, account->id, *key, body.label, body.from_clause, false, created_at);
    if (!inserted) co_return problem(std::move(inserted).error());
    if (auto failed = co_await write_keys(*client, *tx, *account)) co_return std::move(*failed);
    if (auto committed = co_await tx->commit(); !committed) co_return db_problem(committed.error());
  }

  boost::json::object details;
  details["fingerprint"] = key->fingerprint_sha256;
  details["label"] = body.label ? boost::json::value(*body.label) : boost::json::value(nullptr);
  // The key is committed and on the host by now; an error here is answered without undoing either.
  auto written = co_await audit(state, audit_entry(call->caller.user_id, "ssh.key.add", "ssh_key", id, std::move(details)));
  if (!written) co_return problem(std::move(written).error());
  co_await shared::emit_key_added(*state.db, account->id, id, key->fingerprint_sha256, false);

  const shared::SshKeyRow row{ids::to_string(id), key->key_type, key->fingerprint_sha256, body.label, false,
                              time_text(created_at)};
  co_return http::Response::json(201, shared::row_text(row));
}

// ---- DELETE /me/ssh-keys/{id} ----

asio::awaitable<http::Response> delete_key(const AppState& state, http::Request req) {
  auto call = co_await frame(req, state, scopes::route_of(req, "id"));
  if (!call) co_return std::move(call).error();
  auto account = co_await authz::own_account(*state.db, call->caller.user_id);
  if (!account) co_return problem(std::move(account).error());

  // The account's turn and its helper first: no connection is held while either is awaited.
  auto turn = co_await shared::await_turn(account->id);
  if (!turn) co_return problem(std::move(turn).error());
  auto client = co_await routes::account_helper(state, account->id);
  if (!client) co_return problem(std::move(client).error());

  std::string fingerprint;
  {
    auto conn = co_await state.db->acquire();
    if (!conn) co_return db_problem(conn.error());
    auto tx = co_await conn->transaction();
    if (!tx) co_return db_problem(tx.error());
    if (auto locked = co_await shared::lock_account(*tx, account->id); !locked) co_return db_problem(locked.error());
    // Given the account id too, so the key is sought within the caller's account rather than by
    // its id alone.
    auto key = co_await shared::load_key(*tx, call->id, account->id);
    if (!key) co_return problem(std::move(key).error());
    if (key->admin_imposed) co_return problem(ApiError::forbidden("admin-imposed key; ask admin to remove"));
    // Saved for the audit details, which are built after the row is gone.
    fingerprint = std::move(key->fingerprint_sha256);
    if (auto gone = co_await shared::delete_key(*tx, call->id); !gone) co_return problem(std::move(gone).error());
    // A negative os_uid is first noticed here, inside write_keys; the refusal returns before the
    // commit, so the deletion is not kept.
    if (auto failed = co_await write_keys(*client, *tx, *account)) co_return std::move(*failed);
    if (auto committed = co_await tx->commit(); !committed) co_return db_problem(committed.error());
  }

  boost::json::object details;
  details["fingerprint"] = fingerprint;
  auto written = co_await audit(state, audit_entry(call->caller.user_id, "ssh.key.delete", "ssh_key", call->id, std::move(details)));
  if (!written) co_return problem(std::move(written).error());
  co_await shared::emit_key_removed(*state.db, account->id, call->id);
  co_return http::Response(204);
}

}  // namespace

http::Router routes(AppState state) {
  http::Router r;
  r.get("/me/ssh-keys", bind(state, &list_mine));
  r.post("/me/ssh-keys", bind(state, &add_key));
  // The name in braces has to match the one delete_key passes to scopes::route_of.
  r.delete_("/me/ssh-keys/{id}", bind(state, &delete_key));
  return r;
}

}  // namespace halvenord::routes::user::me::ssh_keys
