/*
 * Reads and changes the rows of account_ssh_keys, hands an account's resulting key list to its
 * host's helper, and queues webhook rows about the change. Functions that take a pg::Transaction
 * work inside the caller's transaction and see its uncommitted rows; those that take a pg::Pool
 * acquire a connection of their own and see only committed data. A change goes through
 * lock_account, then insert_key or load_key and delete_key, then write_account_keys, and the
 * caller commits. Failures on that path come back as results, while the webhook functions only log
 * theirs.
 */
#include "daemon/routes/ssh_keys_shared.hpp"

#include "common/json.hpp"
#include "common/log.hpp"
#include "daemon/ids.hpp"
#include "daemon/routes/actions.hpp"
#include "daemon/routes/extract.hpp"
#include "daemon/routes/host_helper.hpp"
#include "pg/rows.hpp"
#include "pg/struct_rows.hpp"

#include <boost/describe/class.hpp>
#include <boost/json/object.hpp>
#include <fmt/format.h>


namespace halvenord::routes::ssh_keys_shared {

BOOST_DESCRIBE_STRUCT(SshKeyRow, (), (id, key_type, fingerprint_sha256, label, admin_imposed, created_at))

namespace {

namespace asio = boost::asio;
using boost::uuids::uuid;

// Warnings from here carry this target, which differs from the namespace of the code, so log
// filters have to use the text as written.
constexpr std::string_view log_target = "halvenord::routes::user::ssh_keys";

constexpr std::string_view kList = "SELECT id, key_type, fingerprint_sha256, label, admin_imposed, created_at FROM account_ssh_keys WHERE account_id = $1 ORDER BY created_at DESC";
// Matching on both ids makes another account's key look the same as a missing one.
constexpr std::string_view kLoadKey = "SELECT id, account_id, key_type, key_blob, fingerprint_sha256, label, from_clause, admin_imposed, created_at FROM account_ssh_keys WHERE id = $1 AND account_id = $2";
// Matches on the key id alone, so that the key belongs to the account has to be established first,
// by load_key in the same transaction.
constexpr std::string_view kDelete = "DELETE FROM account_ssh_keys WHERE id = $1";
constexpr std::string_view kForHelper = "SELECT key_type, key_blob, label, from_clause FROM account_ssh_keys WHERE account_id = $1";
// Two-key advisory locks live apart from the one-key locks used elsewhere.
constexpr std::string_view kLock = "SELECT pg_advisory_xact_lock(21331, hashtext($1::text))";
constexpr std::string_view kHost = "SELECT host_id FROM hosting_accounts WHERE id = $1";
constexpr std::string_view kDuplicate = "SELECT id FROM account_ssh_keys WHERE account_id = $1 AND fingerprint_sha256 = $2";
constexpr std::string_view kInsert = "INSERT INTO account_ssh_keys (id, account_id, key_type, key_blob, fingerprint_sha256, label, from_clause, admin_imposed, created_at) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9)";
// The select yields one row per channel of each enabled configuration: two enabled ones with 2 and
// 3 channels give 5 rows. With none enabled, or no channels, nothing is inserted and the statement
// still succeeds.
constexpr std::string_view kAddedHooks = "INSERT INTO outgoing_webhooks (id, event_type, payload, target_channel) SELECT gen_random_uuid(), 'ssh.key.added', $1, ch FROM alerts_config, unnest(channel_ids) AS ch WHERE alert_type = 'ssh.key.added' AND enabled";
constexpr std::string_view kRemovedHooks = "INSERT INTO outgoing_webhooks (id, event_type, payload, target_channel) SELECT gen_random_uuid(), 'ssh.key.removed', $1, ch FROM alerts_config, unnest(channel_ids) AS ch WHERE alert_type = 'ssh.key.removed' AND enabled";

// A row of kList, as it reads.
struct ListedKey {
  // The id and time keep their native types here; list_account_keys turns them into text for
  // SshKeyRow.
  uuid id{};
  std::string key_type;
  std::string fingerprint_sha256;
  std::optional<std::string> label;
  bool admin_imposed = false;
  hv::TimePoint created_at{};
};
// The described names equal the column names of kList, so a column added to one belongs in the
// other and in the struct.
BOOST_DESCRIBE_STRUCT(ListedKey, (), (id, key_type, fingerprint_sha256, label, admin_imposed, created_at))

// A whole row, as kLoadKey reads it.
struct KeyRecord {
  uuid id{};
  uuid account_id{};
  std::string key_type;
  std::string key_blob;
  std::string fingerprint_sha256;
  // The label and from clause are optional because both may be stored as NULL, as insert_key does
  // when it is given none.
  std::optional<std::string> label;
  std::optional<std::string> from_clause;
  bool admin_imposed = false;
  hv::TimePoint created_at{};
};
BOOST_DESCRIBE_STRUCT(KeyRecord, (), (id, account_id, key_type, key_blob, fingerprint_sha256, label, from_clause,
                                      admin_imposed, created_at))

// A row of kForHelper.
struct HelperKey {
  std::string key_type;
  std::string key_blob;
  std::optional<std::string> label;
  std::optional<std::string> from_clause;
};
BOOST_DESCRIBE_STRUCT(HelperKey, (), (key_type, key_blob, label, from_clause))

// The account's host, or none (NULL, no row, or a failed lookup: the member is then left out).
asio::awaitable<std::optional<uuid>> host_of(pg::Pool db, uuid account_id) {
  // This connection is local to the coroutine, so an emit function is done with it before queue
  // acquires the next one.
  auto conn = co_await db.acquire();
  if (!conn) co_return std::nullopt;
  auto row = co_await conn->query_opt(kHost, account_id);
  if (!row || !*row) co_return std::nullopt;
  auto host = (*row)->get<std::optional<uuid>>("host_id");
  if (!host) co_return std::nullopt;
  co_return *host;
}

// Queues the event for every channel of its enabled alert configurations; logs a failure.
asio::awaitable<void> queue(pg::Pool db, std::string_view sql, boost::json::value payload,
                            std::string_view failure_message) {
  // The two string views must outlive every suspension here; the callers pass constants and
  // literals, which do.
  auto conn = co_await db.acquire();
  // Holds its own copy of the message, because the result of the insert goes out of scope with the
  // if statement, before the warning is written.
  std::optional<std::string> failure;
  if (!conn) {
    failure = conn.error().message();
  } else if (auto inserted = co_await conn->execute(sql, payload); !inserted) {
    failure = inserted.error().message();
  }
  if (failure) hv::log::warn(log_target, failure_message, {{"error", failure->c_str()}});
}

}  // namespace

std::string row_text(const SshKeyRow& row) { return hv::json::to_string(row); }

std::string rows_text(const std::vector<SshKeyRow>& rows) { return hv::json::to_string(rows); }

// Runs without the account's lock, so a change still in progress does not show. An account without
// keys, or an unknown one, gives an empty list and no error.
asio::awaitable<hv::Result<std::vector<SshKeyRow>, ApiError>> list_account_keys(pg::Pool db, uuid account_id) {
  const auto failed = [](const pg::Error& e) { return ApiError::db("list keys: " + e.message()); };
  auto conn = co_await db.acquire();
  if (!conn) co_return std::unexpected(failed(conn.error()));
  auto rows = co_await conn->query(kList, account_id);
  if (!rows) co_return std::unexpected(failed(rows.error()));
  auto keys = pg::all_as<ListedKey>(*rows);
  if (!keys) co_return std::unexpected(failed(keys.error()));
  std::vector<SshKeyRow> out;
  out.reserve(keys->size());
  for (auto& key : *keys) {
    // The values are matched to SshKeyRow by position. Several members are strings, so swapping
    // two of them would still compile and put the wrong text in the answer.
    out.push_back({ids::to_string(key.id), std::move(key.key_type), std::move(key.fingerprint_sha256),
                   std::move(key.label), key.admin_imposed, time_text(key.created_at)});
  }
  co_return out;
}

// The account id goes in as text because hashtext hashes text. Two accounts with the same hash
// share a lock, which only makes one wait for the other. PostgreSQL releases it at commit or
// rollback, so there is no unlock call.
asio::awaitable<hv::Result<void, pg::Error>> lock_account(pg::Transaction& tx, uuid account_id) {
  auto locked = co_await tx.query(kLock, ids::to_string(account_id));
  if (!locked) co_return std::unexpected(std::move(locked).error());
  co_return hv::Result<void, pg::Error>{};
}

// Reading through the transaction is what makes the list include a key just inserted and omit one
// just deleted, before either is committed. After the last key is deleted the result is an empty
// list, which is a valid one to send.
asio::awaitable<hv::Result<std::vector<helper_client::SshAuthorizedKey>, ApiError>> load_keys_for_helper(
    pg::Transaction& tx, uuid account_id) {
  const auto failed = [](const pg::Error& e) { return ApiError::db("load keys for helper: " + e.message()); };
  auto rows = co_await tx.query(kForHelper, account_id);
  if (!rows) co_return std::unexpected(failed(rows.error()));
  auto keys = pg::all_as<HelperKey>(*rows);
  if (!keys) co_return std::unexpected(failed(keys.error()));
  std::vector<helper_client::SshAuthorizedKey> out;
  out.reserve(keys->size());
  for (auto& key : *keys) {
    out.push_back({std::move(key.key_type), std::move(key.key_blob), key.label.value_or(""),
                   std::move(key.from_clause)});
  }
  co_return out;
}

asio::awaitable<hv::Result<RemovedKey, ApiError>> load_key(pg::Transaction& tx, uuid key_id, uuid account_id) {
  constexpr std::string_view ctx = "load key: ";
  auto row = co_await tx.query_opt(kLoadKey, key_id, account_id);
  // The outer check is a failed query, the next one a query that worked but found no row.
  if (!row) co_return std::unexpected(db_error(ctx, row.error()));
  if (!*row) co_return std::unexpected(ApiError::not_found());
  auto key = pg::as<KeyRecord>(**row);
  if (!key) co_return std::unexpected(db_error(ctx, key.error()));
  // Taken before the row is deleted, since afterwards neither value can be read back from it.
  co_return RemovedKey{key->admin_imposed, std::move(key->fingerprint_sha256)};
}

asio::awaitable<hv::Result<void, ApiError>> delete_key(pg::Transaction& tx, uuid key_id) {
  // Only a failed statement is an error; deleting a row that is already gone counts as success.
  if (auto gone = co_await tx.execute(kDelete, key_id); !gone)
    co_return std::unexpected(db_error("delete key: ", gone.error()));
  co_return hv::Result<void, ApiError>{};
}

// Each separator is added together with its optional part, so an absent one leaves no stray space:
// type ssh-ed25519, blob AAAA and label laptop give "ssh-ed25519 AAAA laptop", and without the
// label the line ends at the blob. No line break is appended.
std::string authorized_keys_line(const helper_client::SshAuthorizedKey& key) {
  std::string line;
  if (key.from_clause) line += "from=\"" + *key.from_clause + "\" ";
  line += key.key_type + " " + key.key_blob;
  if (!key.label.empty()) line += " " + key.label;
  return line;
}

// The payloads are written with their members in name order.
asio::awaitable<void> emit_key_added(pg::Pool db, uuid account_id, uuid key_id, std::string fingerprint,
                                     bool admin_imposed) {
  // Both the host lookup and the webhook insert use pool connections outside any transaction of
  // the caller, so a rollback there would not take the queued event back.
  const auto host = co_await host_of(db, account_id);
  boost::json::object payload;
  // boost::json::object keeps insertion order, so the order of these assignments is what sorts the
  // members; a new one has to go in at its alphabetical place.
  payload["account_id"] = ids::to_string(account_id);
  payload["admin_imposed"] = admin_imposed;
  payload["fingerprint_sha256"] = fingerprint;
  if (host) payload["host_id"] = ids::to_string(*host);
  payload["key_id"] = ids::to_string(key_id);
  co_await queue(std::move(db), kAddedHooks, boost::json::value(std::move(payload)), "ssh.key.added: webhook insert failed");
}

// Needs only the ids and the hosting_accounts row, so it works after the key's own row has been
// deleted.
asio::awaitable<void> emit_key_removed(pg::Pool db, uuid account_id, uuid key_id) {
  const auto host = co_await host_of(db, account_id);
  boost::json::object payload;
  payload["account_id"] = ids::to_string(account_id);
  if (host) payload["host_id"] = ids::to_string(*host);
  payload["key_id"] = ids::to_string(key_id);
  co_await queue(std::move(db), kRemovedHooks, boost::json::value(std::move(payload)),
                 "ssh.key.removed: webhook insert failed");
}

asio::awaitable<hv::Result<void, ApiError>> insert_key(pg::Transaction& tx, uuid id, uuid account_id,
                                                       const ::halvenord::ssh_keys::ParsedKey& key,
                                                       const std::optional<std::string>& label,
                                                       const std::optional<std::string>& from_clause,
                                                       bool admin_imposed, hv::TimePoint created_at) {
  // Looking first lets the usual duplicate be reported while the transaction is still usable; in
  // PostgreSQL a unique violation would abort it. The check is per account, so the same key may
  // exist under another one.
  auto dup = co_await tx.query_opt(kDuplicate, account_id, key.fingerprint_sha256);
  if (!dup) co_return std::unexpected(db_error("dedup: ", dup.error()));
  if (*dup) co_return std::unexpected(ApiError::conflict("key already added"));
  // The arguments follow $1 to $9 of kInsert in order.
  auto inserted = co_await tx.execute(kInsert, id, account_id, key.key_type, key.key_blob, key.fingerprint_sha256,
                                      label, from_clause, admin_imposed, created_at);
  if (!inserted) {
    // Catches a duplicate that the lookup could not see, such as one from a writer that does not
    // take the account's lock, and gives it the same answer.
    if (duplicate_key(inserted.error())) co_return std::unexpected(ApiError::conflict("key already added"));
    co_return std::unexpected(db_error("insert key: ", inserted.error()));
  }
  co_return hv::Result<void, ApiError>{};
}

// Sends the complete list rather than the difference, so it must run after the row change and
// before the commit. An error returned here is the caller's signal not to commit.
asio::awaitable<hv::Result<void, ApiError>> write_account_keys(std::shared_ptr<helper_client::HelperClient> client,
                                                               pg::Transaction& tx, uuid account_id,
                                                               std::uint32_t uid) {
  auto keys = co_await load_keys_for_helper(tx, account_id);
  if (!keys) co_return std::unexpected(std::move(keys).error());
  helper_client::req::SshAuthorizedKeysWrite write;
  write.account_uid = uid;
  write.keys = std::move(*keys);
  auto reply = co_await routes::call_helper(std::move(client), helper_client::Request(std::move(write)));
  if (!reply) co_return std::unexpected(std::move(reply).error());
  co_return hv::Result<void, ApiError>{};
}

// ---- turns of key changes ----

asio::awaitable<hv::Result<KeyChangeTurn, ApiError>> await_turn(uuid account_id) {
  // The returned turn has to be kept in a variable for the whole change; dropping it would let the
  // next change start at once.
  co_return co_await ::halvenord::accounts::await_account_turn("ssh_keys", account_id, "key changes");
}

// A returned value is the error, not a success. The check comes before the conversion to the
// unsigned uid of write_account_keys, where -1 would turn into 4294967295.
std::optional<ApiError> negative_uid(std::int32_t os_uid) {
  if (os_uid >= 0) return std::nullopt;
  return ApiError::internal(fmt::format("os_uid {} is negative — schema invariant violated", os_uid));
}

}  // namespace halvenord::routes::ssh_keys_shared
