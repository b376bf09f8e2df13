/*
 * Serves the caller's SSH keys: one route lists them, the other replaces the user's own keys as a
 * whole. Both resolve the hosting account from the authenticated user id, so a request cannot name
 * another account. A replacement checks its input first, then takes the account's turn and helper,
 * and only then a connection. Inside the transaction it locks, deletes, loads the remaining keys,
 * inserts the new ones and has the helper write the key list; the commit comes last, so an earlier
 * failure returns with the row changes uncommitted.
 */
#include "daemon/routes/user/ssh_keys.hpp"

#include "common/text.hpp"
#include "daemon/audit.hpp"
#include "daemon/authz.hpp"
#include "daemon/ids.hpp"
#include "daemon/routes/frame.hpp"
#include "daemon/routes/host_helper.hpp"
#include "daemon/routes/user/scopes.hpp"
#include "daemon/ssh_keys/parse.hpp"
#include "daemon/routes/audited.hpp"
#include "helper_client/protocol.hpp"

#include <boost/describe/class.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <fmt/format.h>

#include <string>
#include <vector>

namespace halvenord::routes::user::ssh_keys {

// One submitted line. Boost.Describe exposes the member names, so `key`, like `keys` below,
// belongs to the request format {keys: [{key}]}.
struct PublicKeyRequest {
  std::string key;
};
BOOST_DESCRIBE_STRUCT(PublicKeyRequest, (), (key))

struct ReplaceSshKeysBody {
  std::vector<PublicKeyRequest> keys;
};
BOOST_DESCRIBE_STRUCT(ReplaceSshKeysBody, (), (keys))

namespace {

using ssh_keys_shared::SshKeyRow;

// Limits the submitted lines only: 128 pass and 129 are refused, and imposed keys come on top of
// that.
constexpr std::size_t max_keys = 128;

constexpr std::string_view kDeleteOwn = "DELETE FROM account_ssh_keys WHERE account_id = $1 AND admin_imposed = FALSE";
// Label and from_clause are always NULL here, so a key submitted again comes back as a new row
// with a new id and creation time, and without any label it had.
constexpr std::string_view kInsertLine = "INSERT INTO account_ssh_keys (id, account_id, key_type, key_blob, fingerprint_sha256, label, from_clause, admin_imposed, created_at) VALUES (gen_random_uuid(), $1, $2, $3, $4, NULL, NULL, FALSE, NOW())";

// ---- GET /ssh-keys ----

asio::awaitable<http::Response> list(const AppState& state, http::Request req) {
  auto call = co_await frame(req, state, scopes::route_of(req));
  if (!call) co_return std::move(call).error();
  auto rows = co_await list_keys(state, std::move(call->caller));
  if (!rows) co_return problem(std::move(rows).error());
  // Generic objects: members in the order of their names.
  boost::json::array out;
  out.reserve(rows->size());
  for (auto& r : *rows) {
    boost::json::object o;
    o["admin_imposed"] = r.admin_imposed;
    o["created_at"] = r.created_at;
    o["fingerprint_sha256"] = r.fingerprint_sha256;
    o["id"] = r.id;
    o["key_type"] = r.key_type;
    // A missing label is written as null, so the member is present in every object.
    o["label"] = r.label ? boost::json::value(*r.label) : boost::json::value(nullptr);
    out.push_back(std::move(o));
  }
  co_return http::Response::json(200, hv::json::to_string(boost::json::value(std::move(out))));
}

// ---- PUT /ssh-keys ----

asio::awaitable<http::Response> replace(const AppState& state, http::Request req) {
  auto call = co_await frame<ReplaceSshKeysBody>(req, state, scopes::route_of(req));
  if (!call) co_return std::move(call).error();
  auto account = co_await authz::own_account(*state.db, call->caller.user_id);
  if (!account) co_return problem(std::move(account).error());
  const auto& keys = call->body.keys;
  // An empty list passes: the user's own keys are then all deleted and the helper receives just
  // the imposed ones.
  if (keys.size() > max_keys)
    co_return problem(ApiError::input_validation("keys", "at most 128 SSH keys allowed per account"));
  std::vector<std::string> lines;
  lines.reserve(keys.size());
  for (const auto& k : keys) {
    if (auto bad = ::halvenord::ssh_keys::validate_key_line(k.key); !bad) co_return problem(std::move(bad).error());
    // The trimmed line is both what gets parsed for the table and what the helper receives.
    lines.emplace_back(hv::text::trim(k.key));
  }

  // Refused before waiting for the turn, since the uid is later cast to an unsigned type, where -1
  // would become 4294967295.
  if (auto bad = ssh_keys_shared::negative_uid(account->os_uid)) co_return problem(std::move(*bad));
  // The account's turn and its helper first: no connection is held while either is awaited.
  auto turn = co_await ssh_keys_shared::await_turn(account->id);
  if (!turn) co_return problem(std::move(turn).error());
  auto client = co_await account_helper(state, account->id);
  if (!client) co_return problem(std::move(client).error());

  // The keys, the helper's write and the audit row: all of them or none.
  auto conn = co_await state.db->acquire();
  if (!conn) co_return db_problem(conn.error());
  auto tx = co_await conn->transaction();
  if (!tx) co_return db_problem(tx.error());
  if (auto locked = co_await ssh_keys_shared::lock_account(*tx, account->id); !locked)
    co_return db_problem(locked.error());
  // Deleting first lets a kept key be inserted again: with A and B stored, a request for A and C
  // removes both, so A does not collide with its old row. The load below must stay between this
  // delete and the inserts, or old or new user keys could be sent to the helper as imposed ones.
  if (auto gone = co_await tx->execute(kDeleteOwn, account->id); !gone) co_return db_problem(gone.error());
  // What stays: the administrator's keys, which the helper writes beside the new lines.
  auto imposed = co_await ssh_keys_shared::load_keys_for_helper(*tx, account->id);
  if (!imposed) co_return problem(std::move(imposed).error());
  for (const auto& line : lines) {
    auto parsed = ::halvenord::ssh_keys::parse_key_line(line);
    if (!parsed) co_return problem(std::move(parsed).error());
    auto inserted = co_await tx->execute(kInsertLine, account->id, parsed->key_type, parsed->key_blob,
                                         parsed->fingerprint_sha256);
    if (!inserted) {
      // A key repeated in the request fails at its second insert, which abandons the whole
      // replacement.
      if (duplicate_key(inserted.error())) co_return problem(ApiError::conflict("key already added"));
      co_return db_problem(inserted.error());
    }
  }
  if (auto bad = ssh_keys_shared::negative_uid(account->os_uid)) co_return problem(std::move(*bad));

  hc::req::WriteAuthorizedKeys write;
  write.uid = static_cast<std::uint32_t>(account->os_uid);
  for (const auto& line : lines) write.keys.push_back({line});
  // Imposed keys have no submitted line, so theirs is rebuilt from the stored row.
  for (const auto& key : *imposed) write.keys.push_back({ssh_keys_shared::authorized_keys_line(key)});
  hc::Request request = std::move(write);
  auto reply = co_await call_helper(std::move(*client), std::move(request));
  if (!reply) co_return problem(std::move(reply).error());
  // Any other reply type counts as a failure, and the commit below is not reached.
  if (!reply->is<hc::resp::AuthorizedKeysWritten>())
    co_return problem(ApiError::internal("unexpected helper response: " + reply->fmt()));
  boost::json::object details;
  details["account_id"] = ids::to_string(account->id);
  // Counts the submitted lines, without the imposed keys: two new lines beside one imposed key
  // give 2.
  details["key_count"] = static_cast<std::int64_t>(lines.size());
  auto done = co_await commit_audited(*tx, state,
                                      audit_entry(call->caller.user_id, "ssh_keys.replace_requested",
                                                  "hosting_account", account->id, std::move(details)));
  if (!done) co_return problem(std::move(done).error());

  boost::json::object ok;
  ok["ok"] = true;
  co_return json(200, ok);
}

}  // namespace

// Errors stay ApiError values rather than HTTP answers; the GET handler turns them into a problem
// answer.
asio::awaitable<hv::Result<std::vector<SshKeyRow>, ApiError>> list_keys(AppState state, auth::AuthUser caller) {
  auto account = co_await authz::own_account(*state.db, caller.user_id);
  if (!account) co_return std::unexpected(std::move(account).error());
  co_return co_await ssh_keys_shared::list_account_keys(*state.db, account->id);
}

http::Router routes(AppState state) {
  http::Router r;
  r.get("/ssh-keys", bind(state, &list));
  r.put("/ssh-keys", bind(state, &replace));
  return r;
}

}  // namespace halvenord::routes::user::ssh_keys
