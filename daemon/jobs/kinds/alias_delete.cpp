/*
 * Removes an alias in two journaled halves: first from the mail service, then from the database.
 * select_alias() supplies the service id and domain, run() asks the service for a deletion if its
 * listing still has that id, and delete_row() comes last. The order matters because the row is
 * where the service id is kept: an attempt that stops in between can still find it on the next
 * one.
 */
#include "daemon/jobs/kinds/alias_delete.hpp"

#include "daemon/jobs/kinds/mail_common.hpp"
#include "mailcow/client.hpp"
#include "pg/pool.hpp"

#include <fmt/format.h>

#include <algorithm>

// Matches the extern template in the header: users of the header rely on this one instantiation at
// link time.
template class halvenord::jobs::KindHandler<halvenord::jobs::kinds::alias_delete::Kind>;

namespace halvenord::jobs::kinds::alias_delete {

namespace {


// The alias's service id and its domain (whose listing tells whether the service still has it).
constexpr std::string_view select_sql = "SELECT a.mailcow_id, d.domain FROM mail_aliases a JOIN mail_domains d ON d.id = a.domain_id WHERE a.id = $1 AND a.account_id = $2";
// Matching the account as well keeps a payload from deleting another account's alias; no match
// deletes zero rows, which is not an error.
constexpr std::string_view delete_sql = "DELETE FROM mail_aliases WHERE id = $1 AND account_id = $2";

struct Held {
  std::int64_t mailcow_id = 0;
  std::string domain;
};

// The row's service id and domain; nullopt when there is no row of the account or no id.
asio::awaitable<hv::Result<std::optional<Held>, JobError>> select_alias(pg::Pool pool, Payload p) {
  auto conn = co_await pool.acquire();
  if (!conn) co_return db("select mail_aliases: {}", conn.error());
  auto row = co_await conn->query_opt(select_sql, p.alias_id, p.account_id.value);
  if (!row) co_return db("select mail_aliases: {}", row.error());
  if (!*row) co_return std::optional<Held>{};
  // The id column is read as an optional because it may be null, while a null domain would be a
  // read error.
  auto id = (*row)->get<std::optional<std::int64_t>>(0);
  auto domain = (*row)->get<std::string>(1);
  if (!id) co_return db("select mail_aliases: {}", id.error());
  if (!domain) co_return db("select mail_aliases: {}", domain.error());
  // A row without an id looks like no row to run(), which then leaves the service alone but still
  // deletes the row.
  if (!*id) co_return std::optional<Held>{};
  co_return std::optional<Held>(Held{**id, std::move(*domain)});
}

asio::awaitable<hv::Result<std::uint64_t, pg::Error>> delete_row(pg::Pool pool, Payload p) {
  auto conn = co_await pool.acquire();
  if (!conn) co_return std::unexpected(conn.error());
  co_return co_await conn->execute(delete_sql, p.alias_id, p.account_id.value);
}

}  // namespace

asio::awaitable<JobResult> Kind::run(AppState state, Payload payload, std::vector<Step>& steps,
                                     Journal<Step>& journal) {
  if (!state.db) co_return std::unexpected(JobError::internal("no database pool"));
  auto alias = co_await select_alias(*state.db, payload);
  if (!alias) co_return std::unexpected(std::move(alias).error());
  if (*alias) {
    auto client = co_await mail_common::client_for_account(state, payload.account_id.value);
    if (!client) co_return std::unexpected(std::move(client).error());
    // An alias the service no longer lists (an earlier attempt deleted it) is gone already.
    auto listed = co_await (*client)->list_aliases((*alias)->domain);
    if (!listed) co_return std::unexpected(mail_common::mail_error("mailcow list_aliases: {}", listed.error()));
    // Compared by id, not address, so an alias made anew for the same address under another id is
    // left alone.
    if (std::ranges::find(*listed, (*alias)->mailcow_id, &mailcow::AliasRow::id) != listed->end()) {
      auto deleted = co_await (*client)->delete_alias((*alias)->mailcow_id);
      if (!deleted) co_return std::unexpected(mail_common::mail_error("mailcow delete_alias: {}", deleted.error()));
    }
  }
  // Recorded even when nothing was asked of the service: the step says that the alias needs no
  // more work there.
  steps.push_back(AliasDeletedInMailcow{});
  HV_CO_TRY(co_await journal(steps));
  auto removed = co_await delete_row(*state.db, payload);
  if (!removed) co_return db("delete mail_aliases: {}", removed.error());
  steps.push_back(AliasRowDeleted{});
  HV_CO_TRY(co_await journal(steps));
  co_return JobResult{};
}

}  // namespace halvenord::jobs::kinds::alias_delete
