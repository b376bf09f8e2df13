#include "daemon/jobs/kinds/delete_account.hpp"

#include "common/log.hpp"
#include "daemon/databases/change_keys.hpp"
#include "daemon/databases/firewall.hpp"
#include "daemon/jobs/kinds/announce.hpp"
#include "daemon/jobs/kinds/follow_ups.hpp"
#include "daemon/jobs/kinds/jail_provision_run.hpp"
#include "helper_client/client.hpp"
#include "pg/pool.hpp"

#include <boost/json/object.hpp>
#include <fmt/format.h>

template class halvenord::jobs::KindHandler<halvenord::jobs::kinds::delete_account::Kind>;

namespace halvenord::jobs::kinds::delete_account {

namespace {

using hc::ResponseKind;

constexpr std::string_view log_target = "halvenord::jobs::kinds::delete_account";

constexpr std::string_view account_sql =
    "SELECT id, os_username, host_id, status, jail_state FROM hosting_accounts WHERE user_id = $1 ORDER BY id LIMIT 1";
// Nothing but this job's own last step takes an account out of 'terminating' or 'terminated'.
constexpr std::string_view mark_terminating_sql =
    "UPDATE hosting_accounts SET status='terminating', updated_at=now() WHERE id=$1 AND status <> 'terminated'";
constexpr std::string_view list_sites_sql = "SELECT id FROM sites WHERE account_id = $1";
constexpr std::string_view list_dbs_sql = "SELECT id FROM mariadb_dbs WHERE account_id = $1";
constexpr std::string_view list_db_users_sql = "SELECT id, db_username FROM mariadb_db_users WHERE account_id = $1";
constexpr std::string_view list_db_user_hosts_sql = "SELECT host FROM mariadb_db_user_hosts WHERE user_id = $1";
// The remote client hosts of the account's users: the openings it may close.
constexpr std::string_view account_remote_hosts_sql =
    "SELECT DISTINCT host FROM mariadb_db_user_hosts WHERE account_id = $1 AND host <> 'localhost' ORDER BY host";
constexpr std::string_view delete_db_users_sql = "DELETE FROM mariadb_db_users WHERE account_id = $1";
// The jail goes with the Unix user: the host's sshd stops listing it at its next rendering.
constexpr std::string_view mark_terminated_sql =
    "UPDATE hosting_accounts SET status='terminated', jail_state='disabled', updated_at=now() WHERE id=$1";
constexpr std::string_view delete_sessions_sql = "DELETE FROM sessions WHERE user_id = $1";

struct AccountRow {
  AccountId id;
  std::optional<std::string> os_username;
  std::optional<Uuid> host_id;
  std::string status;
  bool jailed = false;  // listed in its host's sshd configuration
};

asio::awaitable<hv::Result<AccountRow, JobError>> read_account(pg::Pool pool, Uuid user) {
  auto conn = co_await pool.acquire();
  if (!conn) co_return db("look up account: {}", conn.error());
  auto row = co_await conn->query_opt(account_sql, user);
  if (!row) co_return db("look up account: {}", row.error());
  if (!*row) {
    co_return std::unexpected(
        JobError::validation("user_id", fmt::format("no hosting_accounts row for user {}", ids::to_string(user))));
  }
  const auto& r = **row;
  auto id = r.get<Uuid>(0);
  auto name = r.get<std::optional<std::string>>(1);
  auto host = r.get<std::optional<Uuid>>(2);
  auto status = r.get<std::string>(3);
  auto jail = r.get<std::string>(4);
  if (!id) co_return db("look up account: {}", id.error());
  if (!name) co_return db("look up account: {}", name.error());
  if (!host) co_return db("look up account: {}", host.error());
  if (!status) co_return db("look up account: {}", status.error());
  if (!jail) co_return db("look up account: {}", jail.error());
  co_return AccountRow{AccountId(*id), std::move(*name), *host, std::move(*status),
                       *jail == "ready" || *jail == "pending"};
}

// The ids a listing gives; `failed` is its Db text ("list sites: {}").
asio::awaitable<hv::Result<std::vector<Uuid>, JobError>> list_ids(pg::Pool pool, std::string_view sql, Uuid account,
                                                                  std::string_view failed) {
  const auto error = [failed](const pg::Error& e) {
    return db(failed, e);
  };
  auto conn = co_await pool.acquire();
  if (!conn) co_return error(conn.error());
  auto rows = co_await conn->query(sql, account);
  if (!rows) co_return error(rows.error());
  std::vector<Uuid> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) {
    auto id = row.get<Uuid>(0);
    if (!id) co_return error(id.error());
    out.push_back(*id);
  }
  co_return out;
}

// The deletion job of each listed row: a live one, else a new one.
asio::awaitable<hv::Result<void, JobError>> queue_deletions(pg::Pool pool, JobKind kind, PayloadKey key,
                                                            std::vector<Uuid> subjects, FollowUpTexts texts,
                                                            std::vector<ChildJob>& children) {
  for (const auto& subject : subjects) {
    boost::json::object payload;
    payload[as_str(key)] = ids::to_string(subject);
    auto job =
        HV_CO_TRY(co_await queue_follow_up(pool, kind, key, subject, boost::json::value(std::move(payload)), texts));
    children.push_back(ChildJob{kind, job});
  }
  co_return hv::Result<void, JobError>{};
}

// The client hosts that `sql` lists for the account ($1), one a row.
asio::awaitable<hv::Result<std::vector<std::string>, JobError>> hosts_of(pg::Pool pool, std::string_view sql,
                                                                        AccountId account) {
  auto conn = co_await pool.acquire();
  if (!conn) co_return db("list db user hosts: {}", conn.error());
  auto rows = co_await conn->query(sql, account.value);
  if (!rows) co_return db("list db user hosts: {}", rows.error());
  std::vector<std::string> out;
  for (const auto& row : *rows) {
    auto host = row.get<std::string>(0);
    if (!host) co_return db("list db user hosts: {}", host.error());
    out.push_back(std::move(*host));
  }
  co_return out;
}

// Closes the openings that no other account on the server needs (while their keys are held).
asio::awaitable<hv::Result<void, JobError>> close_openings(pg::Pool pool, AccountId account,
                                                          std::shared_ptr<hc::HelperClient> helper) {
  const auto openings = HV_CO_TRY(co_await hosts_of(pool, databases::account_openings_to_close_sql, account));
  for (const auto& host : openings) {
    hc::Request close = hc::req::FirewallCloseScopedPort{databases::mariadb_port, hc::FirewallProto::Tcp, {host}};
    HV_CO_TRY(co_await call(helper, std::move(close), ResponseKind::FirewallPortClosed,
                            "unexpected response to FirewallCloseScopedPort: {}"));
  }
  co_return hv::Result<void, JobError>{};
}

// Drops every MariaDB user of the account at each of its client hosts ("localhost" for a user
// without any), then deletes their rows; the ids of the users dropped.
asio::awaitable<hv::Result<std::vector<DbUserId>, JobError>> drop_db_users(AppState state, pg::Pool pool,
                                                                           AccountId account,
                                                                           std::shared_ptr<hc::HelperClient> helper) {
  struct DbUser {
    Uuid id;
    std::string name;
  };
  std::vector<DbUser> users;
  {
    auto conn = co_await pool.acquire();
    if (!conn) co_return db("list db users: {}", conn.error());
    auto rows = co_await conn->query(list_db_users_sql, account.value);
    if (!rows) co_return db("list db users: {}", rows.error());
    for (const auto& row : *rows) {
      auto id = row.get<Uuid>(0);
      auto name = row.get<std::string>(1);
      if (!id) co_return db("list db users: {}", id.error());
      if (!name) co_return db("list db users: {}", name.error());
      users.push_back(DbUser{*id, std::move(*name)});
    }
  }
  // The firewall openings of the users' remote client hosts that no other account on the
  // server needs; their host rows go with the users below. Each opening's key is held while
  // that is decided and the opening closed, as the host jobs and the user deletion hold it: no
  // other account's host is added meanwhile, which would need the opening this closes.
  const auto remote = HV_CO_TRY(co_await hosts_of(pool, account_remote_hosts_sql, account));
  std::vector<std::string> keys;
  for (const auto& host : remote) keys.push_back(databases::opening_key(host));
  if (!keys.empty()) {
    if (!state.run_keys) co_return std::unexpected(JobError::internal("no keys of the attempt"));
    if (!HV_CO_TRY(co_await state.run_keys->take(keys)))
      co_return std::unexpected(JobError::busy(std::string(databases::opening_busy)));
    auto closed = co_await close_openings(pool, account, helper);
    co_await state.run_keys->give_back(std::move(keys));
    if (!closed) co_return std::unexpected(std::move(closed).error());
  }
  std::vector<DbUserId> dropped;
  for (const auto& user : users) {
    std::vector<std::string> hosts;
    {
      auto conn = co_await pool.acquire();
      if (!conn) co_return db("list db user hosts: {}", conn.error());
      auto rows = co_await conn->query(list_db_user_hosts_sql, user.id);
      if (!rows) co_return db("list db user hosts: {}", rows.error());
      for (const auto& row : *rows) {
        auto host = row.get<std::string>(0);
        if (!host) co_return db("list db user hosts: {}", host.error());
        hosts.push_back(std::move(*host));
      }
    }
    if (hosts.empty()) hosts.emplace_back("localhost");
    for (const auto& host : hosts) {
      hc::Request drop = hc::req::MariadbDropUser{user.name, host};
      HV_CO_TRY(co_await call(helper, std::move(drop), ResponseKind::MariadbUserDeleted,
                              "unexpected response to MariadbDropUser: {}"));
    }
    dropped.push_back(DbUserId(user.id));
  }
  HV_CO_TRY(or_db("delete db user rows: {}", co_await pool.execute(delete_db_users_sql, account.value)));
  co_return dropped;
}

// Announces the end of the account; it is terminated whether or not the announcement could be
// queued.
asio::awaitable<void> announce(AppState state, Uuid user, AccountRow account) {
  boost::json::object payload;
  payload["user_id"] = ids::to_string(user);
  payload["account_id"] = ids::to_string(account.id.value);
  payload["os_username"] = account.os_username.value_or("");
  payload["host_id"] =
      account.host_id ? boost::json::value(ids::to_string(*account.host_id)) : boost::json::value(nullptr);
  co_await kinds::announce(std::move(state), "account.terminated", boost::json::value(std::move(payload)), log_target,
                           {"account_id", ids::to_string(account.id.value).c_str()}, std::nullopt,
                           "fan out webhooks: {}");
}

}  // namespace

asio::awaitable<JobResult> Kind::run(AppState state, Payload payload, std::vector<Step>& steps,
                                     Journal<Step>& journal) {
  if (!state.db) co_return std::unexpected(JobError::internal("no database pool"));
  const pg::Pool pool = *state.db;
  auto account = HV_CO_TRY(co_await read_account(pool, payload.user_id));
  const auto account_text = ids::to_string(account.id.value);
  if (account.status == "terminated") {
    hv::log::info(log_target, "account already terminated", {{"account_id", account_text.c_str()}});
    co_return JobResult{};
  }
  if (!account.os_username) {
    co_return std::unexpected(JobError::internal(fmt::format("account {} has no os_username", account_text)));
  }
  auto helper = HV_CO_TRY(co_await helper_for_account(state, account.id.value));

  // The sites' and databases' own jobs take them off the host; this job waits for them parked,
  // without its worker, and goes on from here when they have ended.
  std::vector<ChildJob> children;
  if (auto awaited = take_awaited(state)) {
    children = std::move(*awaited);
  } else {
    HV_CO_TRY(or_db("mark terminating: {}", co_await pool.execute(mark_terminating_sql, account.id.value)));
    const auto site_ids = HV_CO_TRY(co_await list_ids(pool, list_sites_sql, account.id.value, "list sites: {}"));
    const FollowUpTexts site_texts{"dedup check delete_site: {}", "enqueue delete_site: {}", "notify: {}"};
    HV_CO_TRY(
        co_await queue_deletions(pool, JobKind::delete_site, PayloadKey::site_id, site_ids, site_texts, children));
    SitesDeleted sites;
    for (const auto& id : site_ids) sites.site_ids.emplace_back(id);
    steps.push_back(std::move(sites));
    HV_CO_TRY(co_await journal(steps));

    const auto db_ids = HV_CO_TRY(co_await list_ids(pool, list_dbs_sql, account.id.value, "list dbs: {}"));
    const FollowUpTexts db_texts{"dedup check delete_db: {}", "enqueue delete_db: {}", "notify: {}"};
    HV_CO_TRY(co_await queue_deletions(pool, JobKind::delete_db, PayloadKey::db_id, db_ids, db_texts, children));
    DbsDeleted dbs;
    for (const auto& id : db_ids) dbs.db_ids.emplace_back(id);
    steps.push_back(std::move(dbs));
    HV_CO_TRY(co_await journal(steps));
  }

  if (HV_CO_TRY(co_await await_children(state, std::move(children))) == Wait::parked) co_return JobResult{};

  // A run deferred after these steps (a key busy, the host out of reach) does not do them again.
  if (!has_step<DbUsersDropped>(steps)) {
    auto dropped = HV_CO_TRY(co_await drop_db_users(state, pool, account.id, helper));
    steps.push_back(DbUsersDropped{std::move(dropped)});
    HV_CO_TRY(co_await journal(steps));
  }

  if (!has_step<UserDeleted>(steps)) {
    hc::Request remove = hc::req::DeleteUser{*account.os_username, true};
    HV_CO_TRY(
        co_await call(helper, std::move(remove), ResponseKind::UserDeleted, "unexpected response to DeleteUser: {}"));
    steps.push_back(UserDeleted{*account.os_username});
    HV_CO_TRY(co_await journal(steps));
  }

  // The host's sshd stops listing the user. Its entry names a user that no longer exists, so a
  // failed rewrite is logged and left to the host's next jail job rather than failing the end
  // of the account; while another render of the host is under way, the job renders after it.
  if (account.jailed) {
    auto rendered = co_await jail_provision_run::render_sshd(state, helper, account.host_id);
    if (!rendered && defers(state, rendered.error())) co_return std::unexpected(std::move(rendered).error());
    if (!rendered) {
      const auto error = rendered.error().to_string();
      hv::log::warn(log_target, "sshd configuration not rewritten after the user's deletion",
                    {{"account_id", account_text.c_str()}, {"error", error.c_str()}});
    }
  }

  HV_CO_TRY(or_db("mark terminated: {}", co_await pool.execute(mark_terminated_sql, account.id.value)));
  HV_CO_TRY(or_db("delete sessions: {}", co_await pool.execute(delete_sessions_sql, payload.user_id)));
  co_await announce(state, payload.user_id, account);
  steps.push_back(AccountTerminated{});
  HV_CO_TRY(co_await journal(steps));
  co_return JobResult{};
}

}  // namespace halvenord::jobs::kinds::delete_account
