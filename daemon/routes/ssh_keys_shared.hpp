#pragma once
// The SSH keys of hosting accounts as rows of account_ssh_keys, shared by the routes that list
// and change them: the answer form of a key, the list the helper writes authorized keys from,
// the per-account lock of key changes, and the webhooks of added and removed keys.
//
// Key changes of one account are serialised: a change first waits for the account's turn in
// this process (await_turn, without a connection), then runs in one transaction that takes
// lock_account and commits only once the helper has written the new list, so two changes
// never interleave, a failed change leaves no row behind, and the host never gets an older list
// after a newer one. The helper client is found before the connection is taken. So at most one
// pooled connection per account waits on a helper, and a slow host stalls only its own
// account's changes.
#include "common/clock.hpp"
#include "common/result.hpp"
#include "daemon/accounts/turns.hpp"
#include "daemon/app_state.hpp"
#include "daemon/error.hpp"
#include "daemon/ssh_keys/parse.hpp"
#include "helper_client/protocol.hpp"
#include "pg/pool.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/describe/class.hpp>
#include <boost/json/value.hpp>
#include <boost/uuid/uuid.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace helper_client {
class HelperClient;
}

namespace halvenord::routes::ssh_keys_shared {

// A key as its owner or an administrator adds it (its name is the one body errors give).
struct AddBody {
  std::string key_type;
  std::string key_blob;
  std::optional<std::string> label;
  std::optional<std::string> from_clause;
};
BOOST_DESCRIBE_STRUCT(AddBody, (), (key_type, key_blob, label, from_clause))

// A key as the API shows it (never its blob or from clause), members in this order.
struct SshKeyRow {
  std::string id;
  std::string key_type;
  std::string fingerprint_sha256;
  std::optional<std::string> label;
  bool admin_imposed = false;
  std::string created_at;  // RFC 3339, UTC
};

// One key / a list of keys as JSON, members in the order above.
std::string row_text(const SshKeyRow& row);
std::string rows_text(const std::vector<SshKeyRow>& rows);

// The account's keys, newest first. DbError "list keys: {}".
boost::asio::awaitable<hv::Result<std::vector<SshKeyRow>, ApiError>> list_account_keys(pg::Pool db,
                                                                                        boost::uuids::uuid account_id);

// Takes the account's key lock for the rest of the transaction.
boost::asio::awaitable<hv::Result<void, pg::Error>> lock_account(pg::Transaction& tx, boost::uuids::uuid account_id);

// Every key of the account as the helper verb ssh_authorized_keys_write carries it (a NULL
// label as the empty text), administrator keys included. DbError "load keys for helper: {}".
boost::asio::awaitable<hv::Result<std::vector<helper_client::SshAuthorizedKey>, ApiError>> load_keys_for_helper(
    pg::Transaction& tx, boost::uuids::uuid account_id);

// The "from=... type blob label" line of an administrator's key, for the helper verb that takes
// whole lines.
std::string authorized_keys_line(const helper_client::SshAuthorizedKey& key);

// Queue the webhooks "ssh.key.added" {account_id, admin_imposed, fingerprint_sha256, host_id?,
// key_id} and "ssh.key.removed" {account_id, host_id?, key_id}, one per channel of each enabled
// alert configuration of the event ("host_id" only when the account has a host). Failures are
// logged, never returned.
boost::asio::awaitable<void> emit_key_added(pg::Pool db, boost::uuids::uuid account_id, boost::uuids::uuid key_id,
                                            std::string fingerprint, bool admin_imposed);
boost::asio::awaitable<void> emit_key_removed(pg::Pool db, boost::uuids::uuid account_id, boost::uuids::uuid key_id);

// The turn of one account's key changes in this process (accounts::Turn, the line
// "ssh_keys:<account>"), held until destroyed. Changes of one account take their turns one at
// a time, in arrival order; at most turn_queue_limit wait behind the one that runs, and none
// waits longer than turn_wait_limit.
using KeyChangeTurn = ::halvenord::accounts::Turn;

inline constexpr std::size_t turn_queue_limit = ::halvenord::accounts::account_turn_queue;
inline constexpr std::chrono::seconds turn_wait_limit = ::halvenord::accounts::account_turn_wait;

// The account's turn of key changes: accounts::await_account_turn("ssh_keys", account, "key
// changes"): Unavailable "key changes of this account are queued to the limit" (503,
// retry-after) when turn_queue_limit changes wait already, or "timed out waiting for the
// account's earlier key changes" after turn_wait_limit.
boost::asio::awaitable<hv::Result<KeyChangeTurn, ApiError>> await_turn(boost::uuids::uuid account_id);

// In the open transaction that holds the account's lock: inserts the key as a row of the
// account, Conflict "key already added" when the account has it already (found first, or by the
// unique key), Db "dedup: {}" / "insert key: {}" otherwise.
boost::asio::awaitable<hv::Result<void, ApiError>> insert_key(pg::Transaction& tx, boost::uuids::uuid id,
                                                              boost::uuids::uuid account_id,
                                                              const ::halvenord::ssh_keys::ParsedKey& key,
                                                              const std::optional<std::string>& label,
                                                              const std::optional<std::string>& from_clause,
                                                              bool admin_imposed, hv::TimePoint created_at);
// The account's whole key list, as the open transaction sees it, to the helper of its host
// (`client`) for the account's `uid`.
boost::asio::awaitable<hv::Result<void, ApiError>> write_account_keys(std::shared_ptr<helper_client::HelperClient> client,
                                                                      pg::Transaction& tx,
                                                                      boost::uuids::uuid account_id, std::uint32_t uid);

// What a deletion tells of the key it removes.
struct RemovedKey {
  bool admin_imposed = false;
  std::string fingerprint_sha256;
};
BOOST_DESCRIBE_STRUCT(RemovedKey, (), (admin_imposed, fingerprint_sha256))

// In the open transaction that holds the account's lock: the account's key `key_id`, NotFound
// when the account has no such key, Db "load key: {}".
boost::asio::awaitable<hv::Result<RemovedKey, ApiError>> load_key(pg::Transaction& tx, boost::uuids::uuid key_id,
                                                                  boost::uuids::uuid account_id);
// Deletes the key's row; Db "delete key: {}".
boost::asio::awaitable<hv::Result<void, ApiError>> delete_key(pg::Transaction& tx, boost::uuids::uuid key_id);

// "os_uid {} is negative — schema invariant violated"; nullopt for a usable uid.
std::optional<ApiError> negative_uid(std::int32_t os_uid);

}  // namespace halvenord::routes::ssh_keys_shared
