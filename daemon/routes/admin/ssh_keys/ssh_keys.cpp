#include "daemon/routes/admin/ssh_keys/ssh_keys.hpp"

#include "daemon/audit.hpp"
#include "daemon/ids.hpp"
#include "daemon/routes/frame.hpp"
#include "daemon/routes/host_helper.hpp"
#include "daemon/routes/ssh_keys_shared.hpp"
#include "daemon/ssh_keys/parse.hpp"
#include "helper_client/client.hpp"
#include "helper_client/protocol.hpp"
#include "helper_client/refusal.hpp"
#include "pg/pool.hpp"

#include <boost/describe/class.hpp>
#include <boost/json/object.hpp>

#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace halvenord::routes::admin::ssh_keys {

namespace {

namespace shared = ssh_keys_shared;
using shared::AddBody;

constexpr std::string_view kUid = "SELECT os_uid FROM hosting_accounts WHERE id = $1";

// A key list the host did not confirm: the answer, and whether the host may have taken it all
// the same (the reply was lost: a time-out, a dropped connection) rather than surely not
// (the helper answered with an error, or was never asked).
struct Unconfirmed {
  http::Response answer;
  bool may_have_acted = false;
};

// The account's whole key list, as the open transaction sees it, to the helper of its host.
asio::awaitable<std::optional<Unconfirmed>> write_keys(Helper client, pg::Transaction& tx, Uuid account_id,
                                                       std::uint32_t uid) {
  auto keys = co_await shared::load_keys_for_helper(tx, account_id);
  if (!keys) co_return Unconfirmed{problem(std::move(keys).error()), false};
  hc::req::SshAuthorizedKeysWrite write;
  write.account_uid = uid;
  write.keys = std::move(*keys);
  auto reply = co_await client->call(hc::Request(std::move(write)));
  if (!reply) {
    co_return Unconfirmed{problem(ApiError::internal("helper: " + reply.error().text())), reply.error().may_have_run()};
  }
  co_return std::nullopt;
}

// What a key change holds before it takes a connection, none of it awaited with one held: the
// account's uid (NotFound for an unknown account), its turn, and the helper of its host.
struct KeyChange {
  std::uint32_t uid = 0;
  shared::KeyChangeTurn turn;
  Helper client;
};

asio::awaitable<hv::Result<KeyChange, ApiError>> begin_change(const AppState& state, Uuid account_id) {
  auto uid = co_await resolve_os_uid(*state.db, account_id);
  if (!uid) co_return std::unexpected(std::move(uid).error());
  auto turn = co_await shared::await_turn(account_id);
  if (!turn) co_return std::unexpected(std::move(turn).error());
  auto client = co_await account_helper(state, account_id);
  if (!client) co_return std::unexpected(std::move(client).error());
  co_return KeyChange{*uid, std::move(*turn), std::move(*client)};
}

// The change of the account's key list (`change` on the open transaction: nothing, or the
// answer that refuses it), under the account's lock, then the whole list to the helper of its
// host. Not committed when the host surely did not take the new list. The error is the answer
// that ends the request; the value is empty, or the helper's failure when the host may have
// taken the list all the same: the change then stands, is audited and announced like a
// confirmed one, and the answer is that failure. The host and the table agree again at the
// account's next key change, which sends the whole list.
template <class Change>
asio::awaitable<hv::Result<std::optional<http::Response>, http::Response>> change_keys(
    const AppState& state, Helper client, Uuid account_id, std::uint32_t uid, Change change) {
  auto conn = co_await state.db->acquire();
  if (!conn) co_return std::unexpected(db_problem(conn.error()));
  auto tx = co_await conn->transaction();
  if (!tx) co_return std::unexpected(db_problem(tx.error()));
  if (auto locked = co_await shared::lock_account(*tx, account_id); !locked)
    co_return std::unexpected(db_problem(locked.error()));
  if (auto refused = co_await change(*tx)) co_return std::unexpected(std::move(*refused));
  std::optional<http::Response> unconfirmed;
  if (auto failed = co_await write_keys(std::move(client), *tx, account_id, uid)) {
    if (!failed->may_have_acted) co_return std::unexpected(std::move(failed->answer));
    unconfirmed = std::move(failed->answer);
  }
  if (auto committed = co_await tx->commit(); !committed) co_return std::unexpected(db_problem(committed.error()));
  co_return unconfirmed;
}

// ---- GET /accounts/{id}/ssh-keys ----

asio::awaitable<http::Response> list(const AppState& state, http::Request req) {
  auto call = co_await frame(req, state, {.scope = "accounts.ssh.read", .path_id = "id"});
  if (!call) co_return std::move(call).error();
  // An unknown account is 404, not an empty list.
  if (auto uid = co_await resolve_os_uid(*state.db, call->id); !uid) co_return problem(std::move(uid).error());
  auto rows = co_await shared::list_account_keys(*state.db, call->id);
  if (!rows) co_return problem(std::move(rows).error());
  co_return http::Response::json(200, shared::rows_text(*rows));
}

// ---- POST /accounts/{id}/ssh-keys ----

asio::awaitable<http::Response> add(const AppState& state, http::Request req) {
  auto call = co_await frame<AddBody>(req, state, {.scope = "accounts.ssh.write", .path_id = "id"});
  if (!call) co_return std::move(call).error();
  const AddBody& body = call->body;
  std::optional<std::string_view> from;
  if (body.from_clause) from = *body.from_clause;
  auto key = ::halvenord::ssh_keys::parse_public_key(body.key_type, body.key_blob, body.label.value_or(""), from);
  if (!key) co_return problem(::halvenord::ssh_keys::key_refusal(key.error()));
  auto change = co_await begin_change(state, call->id);
  if (!change) co_return problem(std::move(change).error());

  const Uuid id = random_uuid();
  const hv::TimePoint created_at = state.clock->now();
  auto unconfirmed = co_await change_keys(
      state, change->client, call->id, change->uid,
      [&](pg::Transaction& tx) -> asio::awaitable<std::optional<http::Response>> {
        auto inserted =
            co_await shared::insert_key(tx, id, call->id, *key, body.label, body.from_clause, true, created_at);
        if (!inserted) co_return problem(std::move(inserted).error());
        co_return std::nullopt;
      });
  if (!unconfirmed) co_return std::move(unconfirmed).error();

  boost::json::object details;
  details["account_id"] = ids::to_string(call->id);
  details["admin_imposed"] = true;
  details["fingerprint"] = key->fingerprint_sha256;
  details["label"] = body.label ? boost::json::value(*body.label) : boost::json::value(nullptr);
  auto written =
      co_await audit(state, audit_entry(call->caller.user_id, "admin.ssh.key.add", "ssh_key", id, std::move(details)));
  if (!written) co_return problem(std::move(written).error());
  co_await shared::emit_key_added(*state.db, call->id, id, key->fingerprint_sha256, true);
  if (*unconfirmed) co_return std::move(**unconfirmed);

  const shared::SshKeyRow row{ids::to_string(id), key->key_type, key->fingerprint_sha256, body.label, true,
                              time_text(created_at)};
  co_return http::Response::json(201, shared::row_text(row));
}

// ---- DELETE /accounts/{id}/ssh-keys/{key_id} ----

asio::awaitable<http::Response> delete_(const AppState& state, http::Request req) {
  auto call = co_await frame(req, state, {.scope = "accounts.ssh.write", .path_id = "id", .path_at = "key_id"});
  if (!call) co_return std::move(call).error();
  const Uuid key_id = call->at;
  auto change = co_await begin_change(state, call->id);
  if (!change) co_return problem(std::move(change).error());

  std::string fingerprint;
  bool imposed = false;
  auto unconfirmed = co_await change_keys(
      state, change->client, call->id, change->uid,
      [&](pg::Transaction& tx) -> asio::awaitable<std::optional<http::Response>> {
        auto key = co_await shared::load_key(tx, key_id, call->id);
        if (!key) co_return problem(std::move(key).error());
        imposed = key->admin_imposed;
        fingerprint = std::move(key->fingerprint_sha256);
        if (auto gone = co_await shared::delete_key(tx, key_id); !gone) co_return problem(std::move(gone).error());
        co_return std::nullopt;
      });
  if (!unconfirmed) co_return std::move(unconfirmed).error();

  boost::json::object details;
  details["account_id"] = ids::to_string(call->id);
  details["admin_imposed"] = imposed;
  details["fingerprint"] = fingerprint;
  auto written = co_await audit(
      state, audit_entry(call->caller.user_id, "admin.ssh.key.delete", "ssh_key", key_id, std::move(details)));
  if (!written) co_return problem(std::move(written).error());
  co_await shared::emit_key_removed(*state.db, call->id, key_id);
  if (*unconfirmed) co_return std::move(**unconfirmed);
  co_return http::Response(204);
}

}  // namespace

asio::awaitable<hv::Result<std::uint32_t, ApiError>> resolve_os_uid(pg::Pool db, Uuid account_id) {
  constexpr std::string_view ctx = "select hosting_accounts: ";
  auto conn = co_await db.acquire();
  if (!conn) co_return std::unexpected(db_error(ctx, conn.error()));
  auto row = co_await conn->query_opt(kUid, account_id);
  if (!row) co_return std::unexpected(db_error(ctx, row.error()));
  if (!*row) co_return std::unexpected(ApiError::not_found());
  auto uid = (*row)->get<std::int32_t>(0);
  if (!uid) co_return std::unexpected(db_error(ctx, uid.error()));
  if (auto bad = ssh_keys_shared::negative_uid(*uid)) co_return std::unexpected(std::move(*bad));
  co_return static_cast<std::uint32_t>(*uid);
}

http::Router routes(AppState state) {
  http::Router r;
  r.get("/accounts/{id}/ssh-keys", bind(state, &list));
  r.post("/accounts/{id}/ssh-keys", bind(state, &add));
  r.delete_("/accounts/{id}/ssh-keys/{key_id}", bind(state, &delete_));
  return r;
}

}  // namespace halvenord::routes::admin::ssh_keys
