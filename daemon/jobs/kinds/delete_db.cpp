/*
 * Takes one MariaDB database out of service: its name and account come from its Postgres row, the
 * account's helper revokes the grants and drops the database, and the row is deleted last. The
 * name, the account and the list of grants are all found through that row, so while it stands a
 * failed run can be started again. Each step is journalled once it has succeeded and before the
 * next begins.
 */
#include "daemon/jobs/kinds/delete_db.hpp"

#include "common/log.hpp"
#include "helper_client/client.hpp"
#include "pg/pool.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <utility>

template class halvenord::jobs::KindHandler<halvenord::jobs::kinds::delete_db::Kind>;

namespace halvenord::jobs::kinds::delete_db {

namespace {


constexpr std::string_view log_target = "halvenord::jobs::kinds::delete_db";

constexpr std::string_view db_sql = "SELECT db_name, account_id FROM mariadb_dbs WHERE id = $1";
// Gives one row per grant and client host: a user with one grant and two hosts gives two rows, a
// user with no host gives none.
constexpr std::string_view grants_sql = "SELECT u.db_username, h.host FROM mariadb_db_grants g JOIN mariadb_db_users u ON u.id = g.user_id JOIN mariadb_db_user_hosts h ON h.user_id = g.user_id WHERE g.db_id = $1";
constexpr std::string_view delete_sql = "DELETE FROM mariadb_dbs WHERE id = $1";

struct DbRow {
  std::string db_name;
  Uuid account_id{};
};

// An empty optional means the row is missing, which the caller takes as success; a failed
// connection, query or column read is an error and fails the job.
asio::awaitable<hv::Result<std::optional<DbRow>, JobError>> read_db(pg::Pool pool, Uuid id) {
  auto conn = co_await pool.acquire();
  if (!conn) co_return db("look up db: {}", conn.error());
  auto row = co_await conn->query_opt(db_sql, id);
  if (!row) co_return db("look up db: {}", row.error());
  if (!*row) co_return std::nullopt;
  auto name = (*row)->get<std::string>(0);
  auto account = (*row)->get<Uuid>(1);
  if (!name) co_return db("look up db: {}", name.error());
  if (!account) co_return db("look up db: {}", account.error());
  co_return DbRow{std::move(*name), *account};
}

asio::awaitable<hv::Result<std::vector<GrantRevoked>, JobError>> read_grants(pg::Pool pool, Uuid id) {
  auto conn = co_await pool.acquire();
  if (!conn) co_return db("list grants for db: {}", conn.error());
  auto rows = co_await conn->query(grants_sql, id);
  if (!rows) co_return db("list grants for db: {}", rows.error());
  std::vector<GrantRevoked> out;
  for (const auto& row : *rows) {
    auto user = row.get<std::string>(0);
    auto host = row.get<std::string>(1);
    if (!user) co_return db("list grants for db: {}", user.error());
    if (!host) co_return db("list grants for db: {}", host.error());
    GrantRevoked pair{std::move(*user), std::move(*host)};
    // A pair the statement gives twice is revoked once.
    if (std::find(out.begin(), out.end(), pair) == out.end()) out.push_back(std::move(pair));
  }
  co_return out;
}

}  // namespace

asio::awaitable<JobResult> Kind::run(AppState state, Payload payload, std::vector<Step>& steps,
                                     Journal<Step>& journal) {
  if (!state.db) co_return std::unexpected(JobError::internal("no database pool"));
  const pg::Pool pool = *state.db;
  const Uuid id = payload.db_id.value;
  auto found = HV_CO_TRY(co_await read_db(pool, id));
  if (!found) {
    // An earlier attempt (or the user's own deletion) got there first.
    const auto text = ids::to_string(id);
    hv::log::info(log_target, "no mariadb_dbs row; nothing left to delete", {{"db_id", text.c_str()}});
    co_return JobResult{};
  }
  auto helper = HV_CO_TRY(co_await helper_for_account(state, found->account_id));
  const auto grants = HV_CO_TRY(co_await read_grants(pool, id));
  for (const auto& grant : grants) {
    // The whole pair is compared because the journal holds one entry per pair: with (u, a)
    // journalled and (u, b) not, only b is revoked. Looking for the step's type alone would skip
    // every pair after the first.
    if (has_step<GrantRevoked>(steps, [&](const GrantRevoked& s) { return s == grant; })) continue;
    hc::Request revoke = hc::req::MariadbRevoke{grant.db_username, grant.host, found->db_name};
    HV_CO_TRY(co_await call(helper, std::move(revoke), hc::ResponseKind::MariadbRevoked,
                            "unexpected response to MariadbRevoke: {}"));
    // Recorded only after the helper has answered, so a run cut short between the two sends this
    // revoke again.
    steps.push_back(grant);
    HV_CO_TRY(co_await journal(steps));
  }
  // MariaDB keeps a database's grants when it is dropped, hence the separate revokes above: a
  // grant left behind would apply to a later database of the same name.
  if (!has_step<HelperDbDeleted>(steps)) {
    hc::Request drop = hc::req::MariadbDeleteDb{found->db_name};
    HV_CO_TRY(co_await call(helper, std::move(drop), hc::ResponseKind::MariadbDbDeleted,
                            "unexpected response to MariadbDeleteDb: {}"));
    steps.push_back(HelperDbDeleted{found->db_name});
    HV_CO_TRY(co_await journal(steps));
  }
  if (!has_step<DbsRowDeleted>(steps)) {
    {
      // The block ends the connection's scope before the journal is written. Only an error is
      // checked, so a delete that matches no row passes too.
      auto conn = co_await pool.acquire();
      if (!conn) co_return db("delete db row: {}", conn.error());
      if (auto gone = co_await conn->execute(delete_sql, id); !gone) co_return db("delete db row: {}", gone.error());
    }
    steps.push_back(DbsRowDeleted{payload.db_id});
    HV_CO_TRY(co_await journal(steps));
  }
  co_return JobResult{};
}

}  // namespace halvenord::jobs::kinds::delete_db
