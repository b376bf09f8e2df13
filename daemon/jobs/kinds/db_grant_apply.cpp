#include "daemon/jobs/kinds/db_grant_apply.hpp"

#include "common/log.hpp"
#include "daemon/databases/privileges.hpp"
#include "helper_client/client.hpp"
#include "pg/pool.hpp"

#include <boost/uuid/random_generator.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <utility>

template class halvenord::jobs::KindHandler<halvenord::jobs::kinds::db_grant_apply::Kind>;

namespace halvenord::jobs::kinds::db_grant_apply {

namespace {


constexpr std::string_view log_target = "halvenord::jobs::kinds::db_grant_apply";

constexpr std::string_view previous_sql = "SELECT privileges FROM mariadb_db_grants WHERE db_id = $1 AND user_id = $2";
constexpr std::string_view upsert_sql = "INSERT INTO mariadb_db_grants (id, account_id, db_id, user_id, privileges) VALUES ($1, $2, $3, $4, $5) ON CONFLICT (db_id, user_id) DO UPDATE SET privileges = EXCLUDED.privileges";
constexpr std::string_view db_row_sql = "SELECT 1 FROM mariadb_dbs WHERE id = $1";
constexpr std::string_view hosts_sql = "SELECT host FROM mariadb_db_user_hosts WHERE user_id = $1 ORDER BY host";
constexpr std::string_view db_named_sql = "SELECT EXISTS (SELECT 1 FROM mariadb_dbs WHERE account_id = $1 AND db_name = $2)";

// The rows as they are when the job runs: whether the database is still there, the user's
// client hosts, and what the user holds on the database by the grant row (none without one).
struct Current {
  bool db_exists = false;
  std::vector<std::string> hosts;
  std::vector<MariadbPrivilege> previous;
};

asio::awaitable<hv::Result<Current, JobError>> read_current(pg::Pool pool, const Payload& p) {
  const auto failed = [](const pg::Error& e) {
    return db("read mariadb_db_grants: {}", e);
  };
  auto conn = co_await pool.acquire();
  if (!conn) co_return failed(conn.error());
  Current out;
  auto db = co_await conn->query_opt(db_row_sql, p.db_id.value);
  if (!db) co_return failed(db.error());
  out.db_exists = db->has_value();
  if (!out.db_exists) co_return out;
  auto hosts = co_await conn->query(hosts_sql, p.user_id.value);
  if (!hosts) co_return failed(hosts.error());
  for (const auto& row : *hosts) {
    auto host = row.get<std::string>(0);
    if (!host) co_return failed(host.error());
    out.hosts.push_back(std::move(*host));
  }
  auto row = co_await conn->query_opt(previous_sql, p.db_id.value, p.user_id.value);
  if (!row) co_return failed(row.error());
  if (*row) {
    auto keywords = (*row)->get<std::vector<std::string>>(0);
    if (!keywords) co_return failed(keywords.error());
    out.previous = databases::read_stored_privileges(*keywords);
  }
  co_return out;
}

Uuid new_id() {
  static thread_local boost::uuids::random_generator generator;
  return generator();
}

}  // namespace

asio::awaitable<JobResult> Kind::run(AppState state, Payload payload, std::vector<Step>& steps,
                                     Journal<Step>& journal) {
  if (payload.privileges.empty()) co_return std::unexpected(JobError::validation("privileges", "empty privilege set"));
  if (!state.db) co_return std::unexpected(JobError::internal("no database pool"));
  auto helper = HV_CO_TRY(co_await helper_for_account(state, payload.account_id.value));
  // Read under the job's key (the account shared, the user exclusively): no deletion of the
  // database and no host change of the user runs until the job ends. The payload's hosts are
  // what the user had when the grant was asked for; the rows are what it has now.
  const auto current = HV_CO_TRY(co_await read_current(*state.db, payload));
  if (!current.db_exists) {
    co_return std::unexpected(
        JobError::validation("db_id", fmt::format("database {} no longer exists", payload.db_name)));
  }

  for (const auto& host : current.hosts) {
    if (has_step<HostGranted>(steps, [&](const HostGranted& s) { return s.host == host; })) continue;
    // Journalled before the host is touched: should the revoke or the grant fail, the rollback
    // gives the host its previous set back.
    steps.push_back(HostGranted{payload.account_id, host, payload.db_username, payload.db_name, current.previous});
    HV_CO_TRY(co_await journal(steps));
    hc::Request revoke = hc::req::MariadbRevoke{payload.db_username, host, payload.db_name};
    HV_CO_TRY(co_await call(helper, std::move(revoke), hc::ResponseKind::MariadbRevoked,
                            "unexpected response to MariadbRevoke: {}"));
    hc::Request grant = hc::req::MariadbGrant{payload.db_username, host, payload.db_name, payload.privileges};
    HV_CO_TRY(co_await call(helper, std::move(grant), hc::ResponseKind::MariadbGranted,
                            "unexpected response to MariadbGrant: {}"));
  }

  if (has_step<GrantRowUpserted>(steps)) co_return JobResult{};
  {
    const auto failed = [](const pg::Error& e) {
      return db("upsert mariadb_db_grants: {}", e);
    };
    auto conn = co_await state.db->acquire();
    if (!conn) co_return failed(conn.error());
    auto written = co_await conn->execute(upsert_sql, new_id(), payload.account_id.value, payload.db_id.value,
                                          payload.user_id.value, databases::privilege_keywords(payload.privileges));
    if (!written) co_return failed(written.error());
  }
  steps.push_back(GrantRowUpserted{});
  HV_CO_TRY(co_await journal(steps));
  co_return JobResult{};
}

namespace {

// Whether the account still has a database of the name (its row; nullopt: unknown).
asio::awaitable<std::optional<bool>> still_named(AppState state, const HostGranted& s) {
  if (!state.db) co_return std::nullopt;
  auto conn = co_await state.db->acquire();
  if (!conn) co_return std::nullopt;
  auto row = co_await conn->query_one(db_named_sql, s.account_id.value, s.db_name);
  if (!row) co_return std::nullopt;
  auto named = row->get<bool>(0);
  if (!named) co_return std::nullopt;
  co_return *named;
}

}  // namespace

asio::awaitable<JobResult> Kind::rollback(AppState state, Step step) {
  if (std::holds_alternative<GrantRowUpserted>(step)) {
    hv::log::warn(log_target,
                  "rollback DbGrantApply GrantRowUpserted: panel row upsert is the final step; nothing after it to undo.");
    co_return JobResult{};
  }
  const auto& s = std::get<HostGranted>(step);
  const hv::log::Field host{"host", s.host.c_str()};
  const UndoWarnings revoke{log_target,
                            {"rollback DbGrantApply HostGranted: host router resolve failed", host},
                            {"rollback DbGrantApply HostGranted MariadbRevoke failed", host},
                            {"rollback DbGrantApply HostGranted MariadbRevoke: unexpected response", host}};
  auto helper = co_await rollback_helper_or_warn(state, s.account_id, std::nullopt, revoke);
  if (!helper) co_return JobResult{};
  // The new set goes, then what the user held before comes back.
  if (!co_await undo_call_or_warn(helper, hc::req::MariadbRevoke{s.db_username, s.host, s.db_name},
                                  hc::ResponseKind::MariadbRevoked, revoke))
    co_return JobResult{};
  if (s.previous_privileges.empty()) co_return JobResult{};
  // Nothing is granted on a name the account no longer holds: another account may hold it
  // next, and MariaDB keeps a grant on a name without a database.
  const auto named = co_await still_named(state, s);
  if (!named || !*named) {
    hv::log::warn(log_target, "rollback DbGrantApply HostGranted: the database is gone; its previous privileges are not granted again",
                  {{"db_name", s.db_name.c_str()}, {"host", s.host.c_str()}});
    co_return JobResult{};
  }
  const UndoWarnings grant{log_target,
                           {},
                           {"rollback DbGrantApply HostGranted MariadbGrant failed", host},
                           {"rollback DbGrantApply HostGranted MariadbGrant: unexpected response", host}};
  co_await undo_call_or_warn(std::move(helper),
                             hc::req::MariadbGrant{s.db_username, s.host, s.db_name, s.previous_privileges},
                             hc::ResponseKind::MariadbGranted, grant);
  co_return JobResult{};
}

std::string Kind::describe(const Step& step) {
  if (const auto* s = std::get_if<HostGranted>(&step)) {
    return fmt::format("HostGranted {{ host: {}, db_username: {}, db_name: {} }}", hv::json::debug_quote(s->host),
                       hv::json::debug_quote(s->db_username), hv::json::debug_quote(s->db_name));
  }
  return "GrantRowUpserted";
}

asio::awaitable<KeyResult> Kind::serialisation_key(AppState, Payload payload) {
  co_return SerialisationKey::db_user(payload.user_id.value, payload.account_id.value);
}

}  // namespace halvenord::jobs::kinds::db_grant_apply
