/*
 * Replaces a user's recovery codes as a set and redeems them one by one. Replacement runs in a
 * transaction under a per-user lock, while redemption takes no lock and relies on a conditional
 * update. Both work on the same rows, so a code being redeemed while its set is replaced either
 * counts before the delete or finds its row gone.
 */
#include "daemon/auth/recovery.hpp"

#include "auth/recovery_codes.hpp"
#include "pg/conn.hpp"
#include "pg/rows.hpp"

#include <boost/json/object.hpp>
#include <boost/uuid/random_generator.hpp>

namespace halvenord::auth::recovery_codes {
namespace {

namespace asio = boost::asio;
using ::auth::AuthError;

// One user's replacements of a factor one at a time: each deletes what the one before it
// committed, so the last to commit wins whole. A lock of its own, not the user's row: the
// first-run setup holds that row while it enrols the TOTP factor.
constexpr std::string_view kLockUser =
    "SELECT pg_advisory_xact_lock(hashtextextended('recovery_code:' || $1::uuid::text, 0))";
// Has no condition on consumed_at, so used codes go too and the table keeps only the latest
// generation.
constexpr std::string_view kDelete = "DELETE FROM mfa_factors WHERE user_id = $1 AND kind = 'recovery_code'";
constexpr std::string_view kInsert =
    "INSERT INTO mfa_factors (id, user_id, kind, data) VALUES ($1, $2, 'recovery_code', $3)";
// COALESCE turns a missing hash into empty text, because redeem reads the column as a plain string
// and a null there would fail the redemption over one bad row.
constexpr std::string_view kUnused =
    "SELECT id, COALESCE(data->>'hash', '') AS hash FROM mfa_factors "
    "WHERE user_id = $1 AND kind = 'recovery_code' AND consumed_at IS NULL";
constexpr std::string_view kConsume = "UPDATE mfa_factors SET consumed_at = $1 WHERE id = $2 AND consumed_at IS NULL";

AuthError db_error(const pg::Error& e) { return AuthError::db(e.message()); }

boost::uuids::uuid new_uuid() {
  static thread_local boost::uuids::random_generator gen;
  return gen();
}

}  // namespace

asio::awaitable<hv::Result<std::vector<std::string>, AuthError>> regenerate(pg::Pool pool,
                                                                            boost::uuids::uuid user_id) {
  // Draw every code before touching the database, so a failing random source writes nothing.
  std::vector<std::string> codes;
  for (std::size_t i = 0; i < ::auth::recovery_codes::kCodesPerGeneration; ++i) {
    auto code = ::auth::recovery_codes::generate();
    if (!code) co_return std::unexpected(std::move(code).error());
    codes.push_back(std::move(*code));
  }
  auto conn = co_await pool.acquire();
  if (!conn) co_return std::unexpected(db_error(conn.error()));
  auto tx = co_await conn->transaction();
  if (!tx) co_return std::unexpected(db_error(tx.error()));
  // Must come before the delete. Without it two concurrent calls could each delete the old set,
  // miss the other's uncommitted rows and leave both new sets valid. The lock is bound to the
  // transaction, so commit or rollback releases it.
  auto locked = co_await tx->query(kLockUser, user_id);
  if (!locked) co_return std::unexpected(db_error(locked.error()));
  auto deleted = co_await tx->execute(kDelete, user_id);
  if (!deleted) co_return std::unexpected(db_error(deleted.error()));
  for (const auto& code : codes) {
    boost::json::object data;
    // Only the digest goes into the row; the plain codes stay in the vector that is returned.
    data["hash"] = ::auth::recovery_codes::hash(code);
    const boost::json::value data_value(std::move(data));
    auto inserted = co_await tx->execute(kInsert, new_uuid(), user_id, data_value);
    if (!inserted) co_return std::unexpected(db_error(inserted.error()));
  }
  // The codes are handed out only after this succeeds, so a user is not shown codes the table does
  // not hold. The early returns above leave the transaction uncommitted, which keeps the old set.
  auto committed = co_await tx->commit();
  if (!committed) co_return std::unexpected(db_error(committed.error()));
  co_return codes;
}

asio::awaitable<hv::Result<void, AuthError>> redeem(pg::Pool pool, std::shared_ptr<hv::Clock> clock,
                                                    boost::uuids::uuid user_id, std::string code) {
  auto conn = co_await pool.acquire();
  if (!conn) co_return std::unexpected(db_error(conn.error()));
  auto rows = co_await conn->query(kUnused, user_id);
  if (!rows) co_return std::unexpected(db_error(rows.error()));
  // Parallel lists: position i in both comes from the same row, and the index found in one is used
  // on the other. Both reads are checked before either list grows, so they stay in step.
  std::vector<std::string> hashes;
  std::vector<boost::uuids::uuid> ids;
  for (const auto& row : *rows) {
    auto id = row.get<boost::uuids::uuid>("id");
    auto hash = row.get<std::string>("hash");
    if (!id) co_return std::unexpected(db_error(id.error()));
    if (!hash) co_return std::unexpected(db_error(hash.error()));
    ids.push_back(*id);
    hashes.push_back(std::move(*hash));
  }
  // Yields a position, not an id: a match at 2 consumes ids[2], the third row read.
  const auto index = ::auth::recovery_codes::find_match(code, hashes);
  if (!index) co_return std::unexpected(AuthError::recovery_code_invalid());
  const auto now = clock->now();
  auto changed = co_await conn->execute(kConsume, now, ids[*index]);
  if (!changed) co_return std::unexpected(db_error(changed.error()));
  // The row was unused when read, so zero changes means another request redeemed it or regenerate
  // deleted it in between.
  if (*changed == 0) co_return std::unexpected(AuthError::recovery_code_invalid());
  co_return hv::Result<void, AuthError>{};
}

}  // namespace halvenord::auth::recovery_codes
