#include "acme/account.hpp"

#include "pg/pool.hpp"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>

namespace acme::account {
namespace {

constexpr std::string_view find_sql =
    "SELECT account_email, account_key_pem FROM acme_accounts WHERE directory_url = $1 LIMIT 1";
constexpr std::string_view insert_sql =
    "INSERT INTO acme_accounts (id, directory_url, account_email, account_key_pem) VALUES ($1, $2, $3, $4) "
    "ON CONFLICT (directory_url) DO NOTHING";

AcmeError lookup_error(const pg::Error& e) { return AcmeError::db("lookup acme_accounts: " + e.message()); }
AcmeError insert_error(const pg::Error& e) { return AcmeError::db("insert acme_accounts: " + e.message()); }

}  // namespace

boost::asio::awaitable<AcmeResult<std::optional<AcmeAccount>>> find_by_directory(pg::Pool pool,
                                                                                 std::string directory_url) {
  auto conn = co_await pool.acquire();
  if (!conn) co_return std::unexpected(lookup_error(conn.error()));
  auto row = co_await conn->query_opt(find_sql, directory_url);
  if (!row) co_return std::unexpected(lookup_error(row.error()));
  if (!*row) co_return std::optional<AcmeAccount>();
  auto email = (*row)->get<std::string>(0);
  auto key = (*row)->get<std::string>(1);
  if (!email) co_return std::unexpected(lookup_error(email.error()));
  if (!key) co_return std::unexpected(lookup_error(key.error()));
  co_return std::optional<AcmeAccount>(AcmeAccount{std::move(directory_url), std::move(*email), std::move(*key)});
}

boost::asio::awaitable<AcmeResult<void>> insert(pg::Pool pool, AcmeAccount account) {
  static thread_local boost::uuids::random_generator ids;
  const boost::uuids::uuid id = ids();
  auto conn = co_await pool.acquire();
  if (!conn) co_return std::unexpected(insert_error(conn.error()));
  auto done = co_await conn->execute(insert_sql, id, account.directory_url, account.account_email,
                                     account.account_key_pem);
  if (!done) co_return std::unexpected(insert_error(done.error()));
  co_return AcmeResult<void>{};
}

}  // namespace acme::account
