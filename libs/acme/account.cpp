/*
 * Reads and writes ACME accounts in Postgres, with the credentials sealed on the way in and opened
 * on the way out by the caller's functions. Both operations report failures as Db errors whose
 * prefix names the operation, whether the pool, the statement or the sealing failed.
 */
#include "acme/account.hpp"

#include "pg/pool.hpp"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>

namespace acme::account {
namespace {

constexpr std::string_view find_sql =
    "SELECT account_email, account_key_sealed FROM acme_accounts WHERE directory_url = $1 LIMIT 1";
// Success does not prove that this account was written: when the directory already has a row, the
// new credentials are dropped. find_by_directory tells which account is stored.
constexpr std::string_view insert_sql =
    "INSERT INTO acme_accounts (id, directory_url, account_email, account_key_sealed) VALUES ($1, $2, $3, $4) "
    "ON CONFLICT (directory_url) DO NOTHING";

AcmeError lookup_error(std::string_view text) { return AcmeError::db("lookup acme_accounts: " + std::string(text)); }
AcmeError insert_error(std::string_view text) { return AcmeError::db("insert acme_accounts: " + std::string(text)); }

}  // namespace

boost::asio::awaitable<AcmeResult<std::optional<AcmeAccount>>> find_by_directory(pg::Pool pool, Sealing sealing,
                                                                                 std::string directory_url) {
  auto conn = co_await pool.acquire();
  if (!conn) co_return std::unexpected(lookup_error(conn.error().message()));
  auto row = co_await conn->query_opt(find_sql, directory_url);
  if (!row) co_return std::unexpected(lookup_error(row.error().message()));
  // No row is a success with an empty optional, so callers can tell an unregistered directory from
  // a failed lookup.
  if (!*row) co_return std::optional<AcmeAccount>();
  auto email = (*row)->get<std::string>(0);
  if (!email) co_return std::unexpected(lookup_error(email.error().message()));
  auto sealed = (*row)->get<pg::Bytes>(1);
  if (!sealed) co_return std::unexpected(lookup_error(sealed.error().message()));
  auto credentials = sealing.open(*sealed);
  if (!credentials) co_return std::unexpected(lookup_error("open credentials: " + credentials.error()));
  co_return std::optional<AcmeAccount>(
      AcmeAccount{std::move(directory_url), std::move(*email), std::move(*credentials)});
}

boost::asio::awaitable<AcmeResult<void>> insert(pg::Pool pool, Sealing sealing, AcmeAccount account) {
  // One generator per thread, since a shared one would need locking. The id is drawn before the
  // first co_await, so the coroutine cannot change threads in between.
  static thread_local boost::uuids::random_generator ids;
  const boost::uuids::uuid id = ids();
  // Sealing comes before acquire, so a sealing failure takes no connection from the pool.
  auto sealed = sealing.seal(account.account_key_pem);
  if (!sealed) co_return std::unexpected(insert_error("seal credentials: " + sealed.error()));
  auto conn = co_await pool.acquire();
  if (!conn) co_return std::unexpected(insert_error(conn.error().message()));
  auto done = co_await conn->execute(insert_sql, id, account.directory_url, account.account_email, *sealed);
  if (!done) co_return std::unexpected(insert_error(done.error().message()));
  co_return AcmeResult<void>{};
}

}  // namespace acme::account
