/*
 * Creates, checks and removes a user's TOTP factor, keeping its secret sealed in the database.
 * store_secret draws and seals a secret, then replaces the old row under a per-user lock; verify
 * reads that row, opens the secret, checks the code and records its step. The calls share no state
 * in memory: the stored last_used_step is what links one verification to the next. The recording
 * UPDATE must succeed before a code counts as accepted.
 */
#include "daemon/auth/totp.hpp"

#include "auth/encoding.hpp"
#include "auth/totp.hpp"
#include "daemon/secretbox.hpp"
#include "pg/conn.hpp"
#include "pg/rows.hpp"

#include <boost/json/object.hpp>
#include <boost/uuid/random_generator.hpp>
#include <fmt/format.h>

namespace halvenord::auth::totp {
namespace {

namespace asio = boost::asio;
using ::auth::AuthError;

// One user's replacements of a factor one at a time: each deletes what the one before it
// committed, so the last to commit wins whole. A lock of its own, not the user's row: the
// first-run setup holds that row while it enrols the TOTP factor.
constexpr std::string_view kLockUser =
    "SELECT pg_advisory_xact_lock(hashtextextended('totp:' || $1::uuid::text, 0))";
// Deletes every TOTP row of the user, so store_secret leaves just the row it inserts, and remove
// leaves none.
constexpr std::string_view kDeleteTotp = "DELETE FROM mfa_factors WHERE user_id = $1 AND kind = 'totp'";
constexpr std::string_view kInsertTotp =
    "INSERT INTO mfa_factors (id, user_id, kind, data) VALUES ($1, $2, 'totp', $3)";
constexpr std::string_view kSelectTotp = "SELECT id, data FROM mfa_factors WHERE user_id = $1 AND kind = 'totp' LIMIT 1";
// Records step $1 only while the stored step is absent (or not a number) or smaller.
constexpr std::string_view kRecordStep =
    "UPDATE mfa_factors SET data = jsonb_set(data, '{last_used_step}', to_jsonb($1::bigint)) "
    "WHERE id = $2 AND (jsonb_typeof(data->'last_used_step') IS DISTINCT FROM 'number' "
    "OR (data->>'last_used_step')::numeric < $1::bigint)";

AuthError db_error(const pg::Error& e) { return AuthError::db(e.message()); }

boost::uuids::uuid new_uuid() {
  // One generator per thread, because a Boost generator must not be used by several threads at
  // once without a lock.
  static thread_local boost::uuids::random_generator gen;
  return gen();
}

}  // namespace

TotpService::TotpService(pg::Pool pool, std::shared_ptr<hv::Clock> clock, std::shared_ptr<const Key32> master_key)
    : pool_(std::move(pool)), clock_(std::move(clock)), master_key_(std::move(master_key)) {}

TotpService TotpService::from_state(const AppState& state) {
  // Both state.db and state.master_key must be set: the first is dereferenced here, the second on
  // each call of master_key().
  return TotpService(*state.db, state.clock, state.master_key);
}

std::string_view TotpService::issuer() const noexcept { return ::auth::totp::kIssuer; }

hv::Result<boost::json::value, AuthError> sealed_data(const Key32& key, std::span<const std::uint8_t> secret) {
  auto sealed = secretbox::seal(key, secret);
  if (!sealed) return std::unexpected(AuthError::internal(fmt::format("totp secret seal: {}", sealed.error())));
  boost::json::object data;
  // The sealed bytes are binary, so they are turned into text to fit in a JSON string; open_secret
  // undoes the two steps in reverse order.
  data["secret_sealed"] = ::auth::base64url_encode(*sealed);
  // A JSON null is not of type 'number', so kRecordStep lets the first accepted code through
  // whatever its step is.
  data["last_used_step"] = nullptr;
  return boost::json::value(std::move(data));
}

hv::Result<::auth::Bytes, AuthError> open_secret(const Key32& key, const boost::json::value& data) {
  // Data that is not an object, lacks the member or holds a non-string there all end in the same
  // error, since each lookup passes null on to the next.
  const auto* obj = data.if_object();
  const auto* member = obj ? obj->if_contains("secret_sealed") : nullptr;
  if (member == nullptr || !member->is_string())
    return std::unexpected(AuthError::internal("totp row missing secret_sealed"));
  auto blob = ::auth::base64url_decode(member->get_string());
  if (!blob) return std::unexpected(AuthError::internal("totp secret open: not base64url"));
  auto opened = secretbox::open(key, *blob);
  if (!opened) return std::unexpected(AuthError::internal(fmt::format("totp secret open: {}", opened.error())));
  return ::auth::Bytes(opened->begin(), opened->end());
}

asio::awaitable<hv::Result<StoredSecret, AuthError>> store_secret(pg::Transaction& tx, TotpService service,
                                                                  boost::uuids::uuid user_id,
                                                                  std::string account_name) {
  // Drawing and sealing come before the first statement, so a bad account name or a sealing
  // failure returns with the old factor untouched and the lock not taken.
  auto fresh = ::auth::totp::new_secret(account_name, service.issuer());
  if (!fresh) co_return std::unexpected(std::move(fresh).error());
  auto data = sealed_data(service.master_key(), fresh->secret);
  if (!data) co_return std::unexpected(std::move(data).error());

  // The lock must be taken in a statement before the DELETE. Without it, two replacements could
  // both delete the old row, miss each other's new one and leave two rows. PostgreSQL releases it
  // when the transaction ends, so on the caller's transaction it is held until that commits or
  // rolls back.
  auto locked = co_await tx.query(kLockUser, user_id);
  if (!locked) co_return std::unexpected(db_error(locked.error()));
  auto deleted = co_await tx.execute(kDeleteTotp, user_id);
  if (!deleted) co_return std::unexpected(db_error(deleted.error()));
  const auto factor_id = new_uuid();
  auto inserted = co_await tx.execute(kInsertTotp, factor_id, user_id, *data);
  if (!inserted) co_return std::unexpected(db_error(inserted.error()));
  co_return StoredSecret{factor_id, std::move(fresh->otpauth_url), std::move(fresh->secret_base32)};
}

asio::awaitable<hv::Result<StoredSecret, AuthError>> store_secret(TotpService service, boost::uuids::uuid user_id,
                                                                  std::string account_name) {
  auto conn = co_await service.pool().acquire();
  if (!conn) co_return std::unexpected(db_error(conn.error()));
  auto tx = co_await conn->transaction();
  if (!tx) co_return std::unexpected(db_error(tx.error()));
  auto stored = co_await store_secret(*tx, service, user_id, std::move(account_name));
  // Returns without reaching the commit, so the deletion of the old factor does not take effect.
  if (!stored) co_return stored;
  auto committed = co_await tx->commit();
  if (!committed) co_return std::unexpected(db_error(committed.error()));
  // The secret is handed out only after the commit, so the user is not shown one that the database
  // did not keep.
  co_return stored;
}

asio::awaitable<hv::Result<void, AuthError>> verify(TotpService service, boost::uuids::uuid user_id,
                                                    std::string code) {
  auto conn = co_await service.pool().acquire();
  if (!conn) co_return std::unexpected(db_error(conn.error()));
  auto row = co_await conn->query_opt(kSelectTotp, user_id);
  if (!row) co_return std::unexpected(db_error(row.error()));
  if (!*row) co_return std::unexpected(AuthError::session_invalid());
  auto id = (*row)->get<boost::uuids::uuid>("id");
  if (!id) co_return std::unexpected(db_error(id.error()));
  auto data = (*row)->get<boost::json::value>("data");
  if (!data) co_return std::unexpected(db_error(data.error()));

  auto secret = open_secret(service.master_key(), *data);
  if (!secret) co_return std::unexpected(std::move(secret).error());
  // The stored step is passed in to refuse a replay early; it was read without a lock, so the
  // UPDATE below has to decide again.
  auto accepted =
      ::auth::totp::check_code(*secret, code, service.clock()->now(), ::auth::totp::last_used_step(*data));
  if (!accepted) co_return std::unexpected(std::move(accepted).error());

  const auto step = static_cast<std::int64_t>(accepted->matched_step);
  // With 100 stored, two requests may both pass the check with a code of step 101. The first
  // UPDATE finds 100 < 101 and changes the row; the second finds 101 < 101 false, changes nothing
  // and is refused.
  auto written = co_await conn->execute(kRecordStep, step, *id);
  if (!written) co_return std::unexpected(db_error(written.error()));
  // Another request recorded this step (or a later one) in between.
  if (*written == 0) co_return std::unexpected(AuthError::two_factor_failed(::auth::MfaKind::Totp));
  co_return hv::Result<void, AuthError>{};
}

asio::awaitable<hv::Result<void, AuthError>> remove(TotpService service, boost::uuids::uuid user_id) {
  auto conn = co_await service.pool().acquire();
  if (!conn) co_return std::unexpected(db_error(conn.error()));
  // The number of deleted rows is not looked at, so removing an absent factor succeeds.
  auto deleted = co_await conn->execute(kDeleteTotp, user_id);
  if (!deleted) co_return std::unexpected(db_error(deleted.error()));
  co_return hv::Result<void, AuthError>{};
}

}  // namespace halvenord::auth::totp
