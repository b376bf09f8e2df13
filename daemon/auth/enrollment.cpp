/*
 * Issues a random enrolment token, stores only its digest, and later turns a presented token back
 * into the row and user it belongs to. The lookup is shared: match returns its result as it is,
 * consume goes on to mark the row used, and authenticate wraps match for HTTP requests. Nothing is
 * kept in memory between calls, so the table alone decides whether a token is open. Looking up and
 * consuming are separate statements, and the update's own condition settles races between them.
 */
#include "daemon/auth/enrollment.hpp"

#include "auth/token.hpp"
#include "daemon/auth/authenticate.hpp"
#include "pg/conn.hpp"
#include "pg/rows.hpp"

#include <boost/json/object.hpp>
#include <boost/uuid/random_generator.hpp>

#include <optional>

namespace halvenord::auth::enrollment {
namespace {

namespace asio = boost::asio;
using ::auth::AuthError;

constexpr std::string_view kInsert =
    "INSERT INTO mfa_factors (id, user_id, kind, data) VALUES ($1, $2, 'enrollment_token', $3)";
// Not narrowed to a user, because the token text is all the caller brings and the user is what the
// lookup must find out.
constexpr std::string_view kOpenTokens =
    "SELECT id, user_id, data->>'hash' AS hash, created_at FROM mfa_factors WHERE kind = 'enrollment_token' AND consumed_at IS NULL";
// The IS NULL condition makes the token single-use: of two concurrent updates of one row, the
// first changes 1 row and the second 0.
constexpr std::string_view kConsume = "UPDATE mfa_factors SET consumed_at = $1 WHERE id = $2 AND consumed_at IS NULL";

AuthError db_error(const pg::Error& e) { return AuthError::db(e.message()); }

// The generator is not safe to share between threads, so each thread keeps its own. No suspension
// happens in here, so a coroutine cannot change threads while using it.
boost::uuids::uuid new_uuid() {
  static thread_local boost::uuids::random_generator gen;
  return gen();
}

// Carries the instant the age was judged at, so that consume stamps consumed_at with that same
// time instead of reading the clock again.
struct Matched {
  TokenMatch match;
  hv::TimePoint now;
};

asio::awaitable<hv::Result<Matched, AuthError>> find(pg::Pool pool, std::shared_ptr<hv::Clock> clock,
                                                     std::string token) {
  // Text of another kind is turned away before a connection is taken or a row read.
  if (!token.starts_with(::auth::kEnrollmentTokenPrefix))
    co_return std::unexpected(AuthError::enrollment_token_invalid());
  const auto digest = ::auth::enrollment::hash_token(token);
  auto conn = co_await pool.acquire();
  if (!conn) co_return std::unexpected(db_error(conn.error()));
  auto rows = co_await conn->query(kOpenTokens);
  if (!rows) co_return std::unexpected(db_error(rows.error()));
  const auto now = clock->now();
  std::optional<TokenMatch> found;
  for (const auto& row : *rows) {
    // Read as optional so that a row whose data lacks a hash counts as a mismatch; a plain string
    // read would fail the lookup for every user.
    auto hash = row.get<std::optional<std::string>>("hash");
    if (!hash) co_return std::unexpected(db_error(hash.error()));
    const bool equal = ::auth::constant_time_equal(hash->value_or(std::string()), digest);
    if (!equal) continue;
    auto created = row.get<hv::TimePoint>("created_at");
    if (!created) co_return std::unexpected(db_error(created.error()));
    // The limit is inclusive: a row created at 12:00:00 still passes at 12:15:00, an age of
    // exactly 900 seconds, and fails after that. A stale match is skipped, not returned as an
    // error, so the scan carries on.
    if (now - *created > kTokenLifetime) continue;
    auto id = row.get<boost::uuids::uuid>("id");
    auto user = row.get<boost::uuids::uuid>("user_id");
    if (!id) co_return std::unexpected(db_error(id.error()));
    if (!user) co_return std::unexpected(db_error(user.error()));
    found = TokenMatch{*id, *user};
  }
  if (!found) co_return std::unexpected(AuthError::enrollment_token_invalid());
  co_return Matched{*found, now};
}

}  // namespace

asio::awaitable<hv::Result<std::string, AuthError>> issue(pg::Pool pool, boost::uuids::uuid user_id) {
  auto token = ::auth::enrollment::new_token();
  if (!token) co_return std::unexpected(std::move(token).error());
  boost::json::object data;
  data["hash"] = ::auth::enrollment::hash_token(*token);
  const boost::json::value data_value(std::move(data));
  // Taken only once the token and its digest exist, so a failing random source costs no
  // connection. The user's earlier open tokens are left as they are.
  auto conn = co_await pool.acquire();
  if (!conn) co_return std::unexpected(db_error(conn.error()));
  auto done = co_await conn->execute(kInsert, new_uuid(), user_id, data_value);
  if (!done) co_return std::unexpected(db_error(done.error()));
  // The only time the plain text leaves this function; the table can give back just the digest.
  co_return std::move(*token);
}

asio::awaitable<hv::Result<TokenMatch, AuthError>> match(pg::Pool pool, std::shared_ptr<hv::Clock> clock,
                                                         std::string token) {
  auto found = co_await find(std::move(pool), std::move(clock), std::move(token));
  if (!found) co_return std::unexpected(std::move(found).error());
  co_return found->match;
}

asio::awaitable<hv::Result<boost::uuids::uuid, AuthError>> consume(std::string token, pg::Pool pool,
                                                                   std::shared_ptr<hv::Clock> clock) {
  auto found = co_await find(pool, std::move(clock), std::move(token));
  if (!found) co_return std::unexpected(std::move(found).error());
  // The connection used by the lookup went out of scope when find returned, so this call does not
  // hold two at once.
  auto conn = co_await pool.acquire();
  if (!conn) co_return std::unexpected(db_error(conn.error()));
  auto changed = co_await conn->execute(kConsume, found->now, found->match.row_id);
  if (!changed) co_return std::unexpected(db_error(changed.error()));
  // Zero rows means the row was consumed or removed after find read it; the caller gets the same
  // error as for an unknown token.
  if (*changed == 0) co_return std::unexpected(AuthError::enrollment_token_invalid());
  co_return found->match.user_id;
}

asio::awaitable<hv::Result<boost::uuids::uuid, ApiError>> authenticate(http::Headers headers, AppState state) {
  auto token = bearer_token(headers);
  if (!token) co_return std::unexpected(ApiError::must_enroll_mfa());
  auto found = co_await match(*state.db, state.clock, std::move(*token));
  // The AuthError is dropped on purpose of the contract: even a database failure answers as a
  // missing enrolment.
  if (!found) co_return std::unexpected(ApiError::must_enroll_mfa());
  co_return found->user_id;
}

}  // namespace halvenord::auth::enrollment
