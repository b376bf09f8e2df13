/*
 * Appends audit rows in which each new hash takes in the hash of the row before it, forming a
 * chain in id order. The append step locks the table, reads the newest hash, computes the new one
 * and inserts the row, all in the caller's transaction. The record functions wrap that step with a
 * connection, a transaction and the commit. Hashing and canonical JSON come from recover::verify,
 * so a change there also changes what is written here.
 */
#include "daemon/audit_tx.hpp"

#include "recover/verify.hpp"

namespace halvenord::audit {
namespace {

// This mode conflicts with itself and with other writers but still lets plain SELECTs through.
// PostgreSQL holds it until the transaction ends.
constexpr std::string_view lock_sql = "LOCK TABLE audit_log IN EXCLUSIVE MODE";
// The head is the row with the highest id, not the latest created_at.
constexpr std::string_view head_sql = "SELECT row_hash FROM audit_log ORDER BY id DESC LIMIT 1";
constexpr std::string_view insert_sql =
    "INSERT INTO audit_log (created_at, actor_user_id, action, target_kind, target_id, details, prev_hash, "
    "row_hash, correlation_id) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9)";

DaemonError db(std::string_view context, const pg::Error& e) {
  return DaemonError::db(std::string(context) + ": " + pg::to_string(e));
}

}  // namespace

std::string canonical_json(const boost::json::value& details) { return recover::verify::canonical_json(details); }

boost::asio::awaitable<hv::Result<void, DaemonError>> append(pg::Transaction& tx, std::shared_ptr<hv::Clock> clock,
                                                             Entry entry) {
  // Must come before the head is read: otherwise two transactions could read the same head and
  // both chain their row to it.
  if (auto r = co_await tx.execute(lock_sql); !r) co_return std::unexpected(db("lock audit_log", r.error()));

  // Starts as zero bytes and stays so when the table is empty, so the first row is chained to 32
  // zeros.
  recover::verify::Hash prev{};
  auto head = co_await tx.query_opt(head_sql);
  if (!head) co_return std::unexpected(db("read chain head", head.error()));
  if (*head) {
    auto stored = (*head)->get<pg::Bytes>("row_hash");
    if (!stored) co_return std::unexpected(db("read chain head", stored.error()));
    // Checked before the copy, because longer bytes would run past the fixed array and shorter
    // ones would leave zeros at its end.
    if (stored->size() != prev.size())
      co_return std::unexpected(DaemonError::db("read chain head: stored row_hash is not 32 bytes"));
    std::copy(stored->begin(), stored->end(), prev.begin());
  }

  // Read once, so the hash and the row hold the same time, and read under the lock, so times
  // follow the chain's order unless the clock steps back. A null clock means the system clock.
  const hv::TimePoint created_at = (clock ? clock : hv::system_clock())->now();
  // These are views into the strings of `entry`, which must stay unchanged until the hash is
  // computed.
  std::optional<std::string_view> kind, id;
  if (entry.target_kind) kind = *entry.target_kind;
  if (entry.target_id) id = *entry.target_id;
  // The arguments and their order define the chain. actor_user_id and correlation_id are stored in
  // the row but take no part in the hash.
  const auto hash = recover::verify::row_hash(prev, created_at, entry.action, kind, id, entry.details);
  pg::Bytes prev_bytes(prev.begin(), prev.end());
  pg::Bytes hash_bytes(hash.begin(), hash.end());
  auto inserted = co_await tx.execute(insert_sql, created_at, entry.actor_user_id, entry.action, entry.target_kind,
                                      entry.target_id, entry.details, prev_bytes, hash_bytes, entry.correlation_id);
  if (!inserted) co_return std::unexpected(db("insert audit_log", inserted.error()));
  co_return hv::Result<void, DaemonError>{};
}

boost::asio::awaitable<hv::Result<void, DaemonError>> record(pg::Pool pool, std::shared_ptr<hv::Clock> clock,
                                                             Entry entry) {
  auto conn = co_await pool.acquire();
  if (!conn) co_return std::unexpected(db("begin tx", conn.error()));
  auto tx = co_await conn->transaction();
  if (!tx) co_return std::unexpected(db("begin tx", tx.error()));
  // The error is passed on unchanged because append has already put its context in front. The
  // return comes before the commit.
  if (auto appended = co_await append(*tx, std::move(clock), std::move(entry)); !appended)
    co_return std::unexpected(std::move(appended).error());
  if (auto r = co_await tx->commit(); !r) co_return std::unexpected(db("commit audit_log", r.error()));
  co_return hv::Result<void, DaemonError>{};
}

boost::asio::awaitable<hv::Result<void, DaemonError>> record(pg::Pool pool, std::shared_ptr<hv::Clock> clock,
                                                             std::optional<boost::uuids::uuid> actor_user_id,
                                                             std::string action,
                                                             std::optional<std::string> target_kind,
                                                             std::optional<std::string> target_id,
                                                             boost::json::value details) {
  // Initialised by position, so the order must match the members of Entry. The last one,
  // correlation_id, stays empty in this form.
  Entry entry{actor_user_id, std::move(action), std::move(target_kind), std::move(target_id), std::move(details),
              std::nullopt};
  co_return co_await record(std::move(pool), std::move(clock), std::move(entry));
}

}  // namespace halvenord::audit
