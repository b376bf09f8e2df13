/*
 * Issues API tokens, finds them by digest and decides whether a fetched row is acceptable.
 * find_by_digest returns a matching row even when it is revoked or expired, so its caller must
 * pass that row to check_api_token, which touches no database. Neither of them records use;
 * mark_used is a separate call. The store methods share only the pool and the clock, and each runs
 * a single statement on a connection acquired for that call.
 */
#include "auth/api_token_store.hpp"

#include "auth/encoding.hpp"
#include "common/text.hpp"
#include "pg/rows.hpp"

#include <boost/uuid/random_generator.hpp>

#include <algorithm>

namespace auth {
namespace {

namespace asio = boost::asio;

// Columns are decoded by name, so their order is free, but every name that decode_record_of reads
// must be selected here.
constexpr std::string_view kLookup = "SELECT id, user_id, name, token_hash, scopes, last_used_at, revoked_at, created_at, expires_at FROM api_tokens WHERE token_hash = $1";
constexpr std::string_view kMarkUsed = "UPDATE api_tokens SET last_used_at = $1 WHERE id = $2";
// Leaves out token_hash and user_id; decode_summary reads exactly these seven columns.
constexpr std::string_view kList = "SELECT id, name, scopes, last_used_at, revoked_at, created_at, expires_at FROM api_tokens WHERE user_id = $1 ORDER BY created_at DESC";

constexpr std::string_view kInsert = "INSERT INTO api_tokens (id, user_id, name, token_hash, scopes, created_at, expires_at) VALUES ($1, $2, $3, $4, $5, $6, $7)";
// COALESCE makes a repeat harmless: a token revoked at 10:00 and again at 11:00 keeps 10:00.
constexpr std::string_view kRevoke = "UPDATE api_tokens SET revoked_at = COALESCE(revoked_at, $1) WHERE id = $2";

// Only the message text survives, so callers cannot tell a failed acquire from a failed statement
// by kind.
AuthError db_error(const pg::Error& e) { return AuthError::db(e.message()); }

// Reads column `name` into `out`; false (with `err` set) on failure.
template <class T>
bool read(const pg::Row& row, std::string_view name, T& out, AuthError& err) {
  // T is deduced from the target field, so changing a field's type in the record also changes what
  // is asked of the column.
  auto v = row.get<T>(name);
  if (!v) {
    err = db_error(v.error());
    return false;
  }
  out = std::move(*v);
  return true;
}

hv::Result<ApiTokenRecord, AuthError> decode_record_of(const pg::Row& row) {
  ApiTokenRecord r;
  AuthError err;
  // The chain stops at the first column that fails, so err describes that one and the partly
  // filled record is dropped.
  if (!read(row, "id", r.id, err) || !read(row, "user_id", r.user_id, err) || !read(row, "name", r.name, err) ||
      !read(row, "token_hash", r.token_hash, err) || !read(row, "scopes", r.scopes, err) ||
      !read(row, "last_used_at", r.last_used_at, err) || !read(row, "revoked_at", r.revoked_at, err) ||
      !read(row, "created_at", r.created_at, err) || !read(row, "expires_at", r.expires_at, err))
    return std::unexpected(std::move(err));
  return r;
}

hv::Result<ApiTokenSummary, AuthError> decode_summary(const pg::Row& row) {
  ApiTokenSummary r;
  AuthError err;
  if (!read(row, "id", r.id, err) || !read(row, "name", r.name, err) || !read(row, "scopes", r.scopes, err) ||
      !read(row, "last_used_at", r.last_used_at, err) || !read(row, "revoked_at", r.revoked_at, err) ||
      !read(row, "created_at", r.created_at, err) || !read(row, "expires_at", r.expires_at, err))
    return std::unexpected(std::move(err));
  return r;
}

}  // namespace

hv::Result<ApiTokenRecord, AuthError> decode_api_token(const pg::Row& row) { return decode_record_of(row); }

namespace api_token {
bool name_is_blank(std::string_view name) { return hv::text::trim(name).empty(); }
}  // namespace api_token

hv::Result<ApiTokenRecord, AuthError> check_api_token(ApiTokenRecord record,
                                                      std::span<const std::uint8_t> presented_digest,
                                                      std::string_view required_scope, hv::TimePoint now) {
  // The record may come from another query through decode_api_token, so the digest is compared
  // here whatever the lookup matched.
  if (!constant_time_equal(std::span<const std::uint8_t>(record.token_hash), presented_digest))
    return std::unexpected(AuthError::api_token_invalid());
  if (record.revoked_at) return std::unexpected(AuthError::api_token_invalid());
  if (record.expires_at && *record.expires_at < now) return std::unexpected(AuthError::api_token_invalid());
  // Scopes do not imply one another: "sites.write" does not satisfy "sites.read", and a "*" among
  // the token's own scopes grants nothing extra.
  if (required_scope != kAnyScope &&
      std::find(record.scopes.begin(), record.scopes.end(), required_scope) == record.scopes.end())
    return std::unexpected(AuthError::api_token_missing_scope(std::string(required_scope)));
  return record;
}

ApiTokenStore::ApiTokenStore(pg::Pool pool, std::shared_ptr<hv::Clock> clock)
    : pool_(std::move(pool)), clock_(std::move(clock)) {}

asio::awaitable<hv::Result<std::optional<ApiTokenRecord>, AuthError>> ApiTokenStore::find_by_digest(
    Sha256 digest) const {
  const pg::Bytes hash(digest.begin(), digest.end());
  auto conn = co_await pool_.acquire();
  if (!conn) co_return std::unexpected(db_error(conn.error()));
  auto row = co_await conn->query_opt(kLookup, hash);
  if (!row) co_return std::unexpected(db_error(row.error()));
  // No row is a success holding nullopt, so the caller has to turn an unknown token into a
  // refusal.
  if (!*row) co_return std::optional<ApiTokenRecord>{};
  auto rec = decode_record_of(**row);
  if (!rec) co_return std::unexpected(std::move(rec).error());
  co_return std::optional<ApiTokenRecord>(std::move(*rec));
}

asio::awaitable<hv::Result<void, AuthError>> ApiTokenStore::mark_used(boost::uuids::uuid id, hv::TimePoint at) const {
  auto conn = co_await pool_.acquire();
  if (!conn) co_return std::unexpected(db_error(conn.error()));
  auto done = co_await conn->execute(kMarkUsed, at, id);
  if (!done) co_return std::unexpected(db_error(done.error()));
  co_return hv::Result<void, AuthError>{};
}

asio::awaitable<hv::Result<std::vector<ApiTokenSummary>, AuthError>> ApiTokenStore::list(
    boost::uuids::uuid user_id) const {
  auto conn = co_await pool_.acquire();
  if (!conn) co_return std::unexpected(db_error(conn.error()));
  auto rows = co_await conn->query(kList, user_id);
  if (!rows) co_return std::unexpected(db_error(rows.error()));
  std::vector<ApiTokenSummary> out;
  out.reserve(rows->size());
  for (const pg::Row& row : *rows) {
    auto s = decode_summary(row);
    // One row that does not decode fails the whole list; no partial list is returned.
    if (!s) co_return std::unexpected(std::move(s).error());
    out.push_back(std::move(*s));
  }
  co_return out;
}

asio::awaitable<hv::Result<CreatedApiToken, AuthError>> ApiTokenStore::create(
    boost::uuids::uuid user_id, std::string name, std::vector<std::string> scopes,
    std::optional<hv::TimePoint> expires_at) const {
  // Trimming serves only this test; a name such as " ci " is stored with its spaces.
  if (api_token::name_is_blank(name)) co_return std::unexpected(AuthError::input_validation("name", "must not be empty"));
  auto token = api_token::new_token();
  if (!token) co_return std::unexpected(std::move(token).error());
  // The prefix is hashed too, so a lookup must hash the presented text whole.
  const Sha256 digest = sha256(as_bytes(*token));
  ApiTokenRecord rec;
  rec.id = boost::uuids::random_generator()();
  rec.user_id = user_id;
  rec.name = std::move(name);
  rec.token_hash.assign(digest.begin(), digest.end());
  rec.scopes = std::move(scopes);
  rec.created_at = clock_->now();
  rec.expires_at = expires_at;
  const pg::Bytes hash(digest.begin(), digest.end());
  {
    auto conn = co_await pool_.acquire();
    if (!conn) co_return std::unexpected(db_error(conn.error()));
    // Arguments bind by position and must follow the column order in kInsert.
    auto done = co_await conn->execute(kInsert, rec.id, rec.user_id, rec.name, hash, rec.scopes, rec.created_at,
                                       rec.expires_at);
    if (!done) co_return std::unexpected(db_error(done.error()));
  }
  // Reached only after the insert succeeded, so no token text is handed out without its row.
  co_return CreatedApiToken{std::move(*token), std::move(rec)};
}

asio::awaitable<hv::Result<void, AuthError>> ApiTokenStore::revoke(boost::uuids::uuid id) const {
  // Read before waiting for a connection, so a busy pool does not delay the recorded time.
  const hv::TimePoint now = clock_->now();
  auto conn = co_await pool_.acquire();
  if (!conn) co_return std::unexpected(db_error(conn.error()));
  auto done = co_await conn->execute(kRevoke, now, id);
  // The number of updated rows is not examined, so success does not prove that the id existed.
  if (!done) co_return std::unexpected(db_error(done.error()));
  co_return hv::Result<void, AuthError>{};
}

}  // namespace auth
