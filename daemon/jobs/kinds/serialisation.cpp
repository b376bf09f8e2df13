/*
 * Turns the ids in a job's payload into the key that decides which jobs may not run together.
 * Functions handed the account or mail domain itself build the key at once; the others first run
 * one SELECT through lookup(), which keeps three outcomes apart: an error text, no row, or the
 * uuid found. Callers wrap the text in a db error naming the id they were given. No row means no
 * key, except in site_key, which still locks the site.
 */
#include "daemon/jobs/kinds/serialisation.hpp"

#include "pg/pool.hpp"

#include <fmt/format.h>

#include <string_view>

namespace halvenord::jobs::kinds {
namespace {

// With several accounts the lowest id wins, so jobs of one user agree on the account they share;
// without the ORDER BY two of them could pick different ones.
constexpr std::string_view account_of_user_sql =
    "SELECT id FROM hosting_accounts WHERE user_id = $1 ORDER BY id LIMIT 1";
constexpr std::string_view account_of_site_sql = "SELECT account_id FROM sites WHERE id = $1";
constexpr std::string_view account_of_db_sql = "SELECT account_id FROM mariadb_dbs WHERE id = $1";
constexpr std::string_view domain_of_alias_sql = "SELECT domain_id FROM mail_aliases WHERE id = $1";

// The one uuid column of at most one row, or none.
using Lookup = hv::Result<std::optional<Uuid>, std::string>;
boost::asio::awaitable<Lookup> lookup(AppState state, std::string_view sql, Uuid id) {
  if (!state.db) co_return std::unexpected(std::string("no database pool"));
  auto conn = co_await state.db->acquire();
  if (!conn) co_return std::unexpected(conn.error().message());
  auto row = co_await conn->query_opt(sql, id);
  if (!row) co_return std::unexpected(row.error().message());
  // The query worked but matched nothing: a success holding no value, which callers must test
  // separately from a failed lookup.
  if (!*row) co_return std::optional<Uuid>{};
  auto value = (*row)->get<Uuid>(0);
  // An unreadable value is an error, not an empty result, so it cannot pass for a missing row.
  if (!value) co_return std::unexpected(value.error().message());
  co_return std::optional<Uuid>(*value);
}

}  // namespace

boost::asio::awaitable<KeyResult> account_key(AccountId account) {
  co_return std::optional<SerialisationKey>(SerialisationKey::account(account.value));
}

boost::asio::awaitable<KeyResult> account_in_queue_order_key(AccountId account) {
  co_return std::optional<SerialisationKey>(SerialisationKey::account_in_queue_order(account.value));
}

boost::asio::awaitable<KeyResult> account_shared_key_of_user(AppState state, Uuid user_id) {
  auto account = co_await lookup(std::move(state), account_of_user_sql, user_id);
  if (!account) {
    co_return std::unexpected(JobError::db(fmt::format("look up the account of user {}: {}",
                                                       ids::to_string(user_id), account.error())));
  }
  if (!*account) co_return std::optional<SerialisationKey>{};
  co_return std::optional<SerialisationKey>(SerialisationKey::account_shared(**account));
}

boost::asio::awaitable<KeyResult> site_key(AppState state, SiteId site) {
  auto account = co_await lookup(std::move(state), account_of_site_sql, site.value);
  if (!account) {
    co_return std::unexpected(
        JobError::db(fmt::format("look up the account of site {}: {}", site, account.error())));
  }
  // The optional is handed on as it is, not dereferenced: a site whose row is gone gives a key
  // without an account instead of no key.
  co_return std::optional<SerialisationKey>(SerialisationKey::site(*account, site.value));
}

// Jobs on two databases of one account get equal keys and so exclude each other, although their
// payloads name different rows.
boost::asio::awaitable<KeyResult> account_key_of_db(AppState state, DbId db) {
  auto account = co_await lookup(std::move(state), account_of_db_sql, db.value);
  if (!account) {
    co_return std::unexpected(
        JobError::db(fmt::format("look up the account of db {}: {}", ids::to_string(db.value), account.error())));
  }
  if (!*account) co_return std::optional<SerialisationKey>{};
  co_return std::optional<SerialisationKey>(SerialisationKey::account(**account));
}

boost::asio::awaitable<KeyResult> mail_domain_key(Uuid domain_id) {
  co_return std::optional<SerialisationKey>(SerialisationKey::mail_domain(domain_id));
}

// Builds its key with the same factory as mail_domain_key, so a job on an alias and a job on its
// domain meet on one key.
boost::asio::awaitable<KeyResult> alias_domain_key(AppState state, Uuid alias_id) {
  auto domain = co_await lookup(std::move(state), domain_of_alias_sql, alias_id);
  if (!domain) {
    co_return std::unexpected(JobError::db(
        fmt::format("look up the domain of alias {}: {}", ids::to_string(alias_id), domain.error())));
  }
  if (!*domain) co_return std::optional<SerialisationKey>{};
  co_return std::optional<SerialisationKey>(SerialisationKey::mail_domain(**domain));
}

}  // namespace halvenord::jobs::kinds
