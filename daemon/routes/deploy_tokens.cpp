/*
 * Mints, checks, shows and revokes the deploy token of a site. A mint draws a token, stores its
 * digest over the previous one and answers the clear text after the commit; a later show reads
 * just the two times and masks the rest. verify hashes a presented token the same way as mint did
 * and compares the digests. mint and revoke both write an audit row inside the change's
 * transaction, but a failed row undoes a revoke and not a mint.
 */
#include "daemon/routes/deploy_tokens.hpp"

#include "auth/encoding.hpp"
#include "auth/random.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "daemon/audit_tx.hpp"
#include "daemon/ids.hpp"
#include "daemon/routes/actions.hpp"
#include "daemon/routes/audited.hpp"
#include "daemon/routes/extract.hpp"
#include "pg/pool.hpp"
#include "pg/struct_rows.hpp"

#include <boost/describe/class.hpp>
#include <boost/json/array.hpp>
#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <chrono>
#include <optional>

namespace halvenord::routes::deploy_tokens {

namespace {

namespace asio = boost::asio;
using boost::json::object;

constexpr std::string_view log_target = "halvenord::routes::deploy_tokens";

// site_id is the conflict key, so a site has one row at most: the first mint inserts it and a
// later one overwrites the digest. last_used_at goes back to NULL because the old time belongs to
// the token just replaced, and rotation_count grows by one per re-mint.
constexpr std::string_view upsert_sql =
    "INSERT INTO site_deploy_tokens (site_id, token_hash_sha256, created_at) VALUES ($1, $2, $3) "
    "ON CONFLICT (site_id) DO UPDATE SET token_hash_sha256 = $2, created_at = $3, "
    "rotation_count = site_deploy_tokens.rotation_count + 1, last_used_at = NULL";
constexpr std::string_view delete_sql = "DELETE FROM site_deploy_tokens WHERE site_id = $1";
// A row of show_sql.
struct TokenTimes {
  hv::TimePoint created_at{};
  std::optional<hv::TimePoint> last_used_at;
};
BOOST_DESCRIBE_STRUCT(TokenTimes, (), (created_at, last_used_at))

constexpr std::string_view show_sql = "SELECT created_at, last_used_at FROM site_deploy_tokens WHERE site_id = $1";

struct MintAnswer {
  std::string deploy_url;
  std::string token;
  std::string expires;
};
BOOST_DESCRIBE_STRUCT(MintAnswer, (), (deploy_url, token, expires))

struct ShowAnswer {
  std::optional<std::string> deploy_url;
  std::optional<std::string> token_last4;
  // A JSON value and not a string, because it is either null or the array that time_array builds.
  boost::json::value created_at;
  boost::json::value last_used_at;
};
BOOST_DESCRIBE_STRUCT(ShowAnswer, (), (deploy_url, token_last4, created_at, last_used_at))

template <class T>
http::Response answer(int status, const T& value) {
  return http::Response::json(status, hv::json::to_string(value));
}

// A time as the token answers write it: year, day of the year, hour, minute, second,
// nanosecond and the UTC offset (0, 0, 0).
boost::json::value time_array(hv::TimePoint t) {
  using namespace std::chrono;
  // floor rounds towards the past, so a time before 1970 still falls in its own day and in_day is
  // never negative; a plain cast would round it up to the following day.
  const auto day = floor<days>(t);
  const year_month_day ymd{sys_days(day)};
  // Days since 1 January, plus one because the count starts at 1: 1 February is 31 days after it
  // and gives 32.
  const auto day_of_year = (sys_days(day) - sys_days(ymd.year() / January / 1)).count() + 1;
  const auto in_day = t - day;
  // Each unit is cut from what the larger ones left over. 2024-02-01 01:02:03.5 UTC ends as [2024,
  // 32, 1, 2, 3, 500000000, 0, 0, 0].
  const auto h = duration_cast<hours>(in_day);
  const auto m = duration_cast<minutes>(in_day - h);
  const auto s = duration_cast<seconds>(in_day - h - m);
  const auto ns = duration_cast<nanoseconds>(in_day - h - m - s);
  return boost::json::array{static_cast<int>(ymd.year()), day_of_year, h.count(), m.count(), s.count(), ns.count(),
                            0, 0, 0};
}

audit::Entry entry_of(const boost::uuids::uuid& site, Audit audit) {
  return audit::Entry{.actor_user_id = audit.actor,
                      .action = std::move(audit.action),
                      .target_kind = std::string("site"),
                      .target_id = ids::to_string(site),
                      .details = boost::json::value(std::move(audit.details)),
                      .correlation_id = std::nullopt};
}

}  // namespace

hv::Result<std::string, ApiError> new_token() {
  auto bytes = ::auth::random_bytes(32);
  if (!bytes) return std::unexpected(ApiError::internal(bytes.error().to_string()));
  return ::auth::base64url_encode(*bytes);
}

// The hash covers the base64url text and not the 32 bytes it encodes, so mint and verify must both
// pass the text as it stands in the URL.
Digest digest(std::string_view token) {
  Digest out{};
  SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), out.data());
  return out;
}

bool verify(std::string_view presented, std::span<const std::uint8_t> stored) {
  // Must come before the comparison, which reads 32 bytes from `stored` whatever its length; a
  // shorter or empty digest would be read past its end.
  if (stored.size() != 32) return false;
  const Digest d = digest(presented);
  return CRYPTO_memcmp(d.data(), stored.data(), d.size()) == 0;
}

std::string deploy_url(const boost::uuids::uuid& site, std::string_view token) {
  return "/sites/" + ids::to_string(site) + "/deploy/" + std::string(token);
}

asio::awaitable<http::Response> mint(AppState state, boost::uuids::uuid site, Audit audit) {
  // Token and digest are made before a connection is taken, so a failing random source is answered
  // without touching the database.
  auto token = new_token();
  if (!token) co_return problem(std::move(token).error());
  const Digest d = digest(*token);
  const pg::Bytes stored(d.begin(), d.end());
  const hv::TimePoint now = state.clock->now();

  auto conn = co_await state.db->acquire();
  if (!conn) co_return db_problem("upsert token: ", conn.error());
  auto tx = co_await conn->transaction();
  if (!tx) co_return db_problem("upsert token: ", tx.error());
  if (auto up = co_await tx->execute(upsert_sql, site, stored, now); !up)
    co_return db_problem("upsert token: ", up.error());
  // The audit row goes in the token's transaction; should it fail, the token still commits
  // (it replaces the previous one, which is then revoked) and is answered.
  if (auto sp = co_await tx->execute("SAVEPOINT audit_row"); !sp)
    co_return db_problem("upsert token: ", sp.error());
  // Appends the row and commits by itself, where revoke uses commit_audited: that helper would
  // drop the new token along with a failed row.
  auto appended = co_await audit::append(*tx, state.clock, entry_of(site, std::move(audit)));
  if (!appended) {
    hv::log::error(log_target, "deploy token minted without its audit row",
                   {{"site_id", boost::json::string(ids::to_string(site))},
                    {"error", boost::json::string(appended.error().to_string())}});
    // PostgreSQL refuses further statements in a transaction once one has failed. Going back to
    // the savepoint lifts that and keeps the upsert, which ran before it.
    if (auto back = co_await tx->execute("ROLLBACK TO SAVEPOINT audit_row"); !back)
      co_return db_problem("upsert token: ", back.error());
  }
  if (auto committed = co_await tx->commit(); !committed)
    co_return db_problem("upsert token: ", committed.error());
  // The members are initialised in the order written, so deploy_url still reads the token before
  // the next member moves it away. Keep deploy_url first.
  co_return answer(201, MintAnswer{.deploy_url = deploy_url(site, *token),
                                   .token = std::move(*token),
                                   .expires = "never (rotate to invalidate)"});
}

asio::awaitable<http::Response> revoke(AppState state, boost::uuids::uuid site, Audit audit) {
  auto conn = co_await state.db->acquire();
  if (!conn) co_return db_problem("delete token: ", conn.error());
  auto tx = co_await conn->transaction();
  if (!tx) co_return db_problem("delete token: ", tx.error());
  // A DELETE that matches no row is no error, so a site without a token still gets its audit row
  // for the attempt.
  if (auto del = co_await tx->execute(delete_sql, site); !del)
    co_return db_problem("delete token: ", del.error());
  if (auto done = co_await commit_audited(*tx, state, entry_of(site, std::move(audit))); !done)
    co_return problem(std::move(done).error());
  co_return http::Response(204);
}

asio::awaitable<http::Response> show(AppState state, boost::uuids::uuid site) {
  // Filled inside the block below and used after it, so that the connection is given back before
  // the answer is built.
  std::optional<hv::TimePoint> created, used;
  bool found = false;
  {
    auto conn = co_await state.db->acquire();
    if (!conn) co_return db_problem("get token: ", conn.error());
    auto row = co_await conn->query_opt(show_sql, site);
    if (!row) co_return db_problem("get token: ", row.error());
    if (*row) {
      auto token = pg::as<TokenTimes>(**row);
      if (!token) co_return db_problem("get token: ", token.error());
      found = true;
      created = token->created_at;
      used = token->last_used_at;
    }
  }
  ShowAnswer out{.deploy_url = std::nullopt,
                 .token_last4 = std::nullopt,
                 .created_at = nullptr,
                 .last_used_at = nullptr};
  if (found) {
    // Both masks are fixed text: show_sql does not read the digest, and the token's characters
    // could not be had from it.
    out.deploy_url = "/sites/" + ids::to_string(site) + "/deploy/********";
    out.token_last4 = "****";
    // `created` holds a value whenever `found` is true. `used` can still be empty: the token has
    // not been presented with success since its last mint.
    out.created_at = time_array(*created);
    if (used) out.last_used_at = time_array(*used);
  }
  co_return answer(200, out);
}

}  // namespace halvenord::routes::deploy_tokens
