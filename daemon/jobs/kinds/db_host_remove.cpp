/*
 * Takes one client host away from a MariaDB user: the account on the server first, then the
 * firewall opening if `opening_needed` finds no other use for it, and the host row last. Each
 * stage leaves a step in the journal, and a resumed run skips the stages it finds there. The check
 * and the closing are only sound together under the key from `serialisation_key`, which covers the
 * opening as well as the user.
 */
#include "daemon/jobs/kinds/db_host_remove.hpp"

#include "common/log.hpp"
#include "daemon/databases/firewall.hpp"
#include "daemon/databases/hosts.hpp"
#include "helper_client/client.hpp"
#include "pg/pool.hpp"

#include <algorithm>
#include <utility>

template class halvenord::jobs::KindHandler<halvenord::jobs::kinds::db_host_remove::Kind>;

namespace halvenord::jobs::kinds::db_host_remove {

namespace {


constexpr std::string_view log_target = "halvenord::jobs::kinds::db_host_remove";

constexpr std::string_view delete_sql = "DELETE FROM mariadb_db_user_hosts WHERE id = $1";

// Whether another host row on the account's server names the host (its opening stays).
asio::awaitable<hv::Result<bool, JobError>> opening_needed(pg::Pool pool, const Payload& p) {
  const auto failed = [](const pg::Error& e) {
    return db("look up the users of the opening: {}", e);
  };
  auto conn = co_await pool.acquire();
  if (!conn) co_return failed(conn.error());
  auto row = co_await conn->query_one(databases::opening_needed_sql, p.host, p.account_id.value, p.host_row_id);
  if (!row) co_return failed(row.error());
  auto needed = row->get<bool>(0);
  if (!needed) co_return failed(needed.error());
  co_return *needed;
}

}  // namespace

asio::awaitable<JobResult> Kind::run(AppState state, Payload payload, std::vector<Step>& steps,
                                     Journal<Step>& journal) {
  if (!state.db) co_return std::unexpected(JobError::internal("no database pool"));
  // Resolved before the first change, so an account whose server cannot be reached this way fails
  // with nothing dropped.
  auto helper = HV_CO_TRY(co_await helper_for_account(state, payload.account_id.value));
  if (!has_step<UserDropped>(steps)) {
    hc::Request drop = hc::req::MariadbDropUser{payload.db_username, payload.host};
    HV_CO_TRY(co_await call(helper, std::move(drop), hc::ResponseKind::MariadbUserDeleted,
                            "unexpected response to MariadbDropUser: {}"));
    steps.push_back(UserDropped{});
    HV_CO_TRY(co_await journal(steps));
  }
  // The decision on the opening, its closing and the row's delete together, under the
  // opening's key: an addition of the host for another user never falls in between.
  if (!has_step<FirewallClosed>(steps)) {
    if (HV_CO_TRY(co_await opening_needed(*state.db, payload))) {
      hv::log::info(log_target, "another database user on the server has the host; its opening stays",
                    {{"host", payload.host.c_str()}});
    } else {
      hc::Request close = hc::req::FirewallCloseScopedPort{databases::mariadb_port, hc::FirewallProto::Tcp, {payload.host}};
      HV_CO_TRY(co_await call(helper, std::move(close), hc::ResponseKind::FirewallPortClosed,
                              "unexpected response to FirewallCloseScopedPort: {}"));
    }
    // Journalled in both cases, so it means that the opening has been dealt with, not that it was
    // closed. A resumed run does not decide again.
    steps.push_back(FirewallClosed{});
    HV_CO_TRY(co_await journal(steps));
  }
  // The row goes last: while the server's part is unfinished it still records the host, and the
  // removal can be asked for again.
  if (!has_step<HostRowDeleted>(steps)) {
    {
      const auto failed = [](const pg::Error& e) {
        return db("delete mariadb_db_user_hosts: {}", e);
      };
      auto conn = co_await state.db->acquire();
      if (!conn) co_return failed(conn.error());
      // Only an error fails the job; the number of rows deleted is not looked at, so a row already
      // gone passes.
      if (auto gone = co_await conn->execute(delete_sql, payload.host_row_id); !gone) co_return failed(gone.error());
    }
    steps.push_back(HostRowDeleted{});
    HV_CO_TRY(co_await journal(steps));
  }
  co_return JobResult{};
}

asio::awaitable<KeyResult> Kind::serialisation_key(AppState, Payload payload) {
  // "localhost" has no opening.
  std::optional<std::string> opening;
  if (payload.host != databases::default_host) opening = payload.host;
  co_return SerialisationKey::db_user(payload.user_id.value, payload.account_id.value, std::move(opening));
}

}  // namespace halvenord::jobs::kinds::db_host_remove
