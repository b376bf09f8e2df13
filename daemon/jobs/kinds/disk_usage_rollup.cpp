#include "daemon/jobs/kinds/disk_usage_rollup.hpp"

#include "common/log.hpp"
#include "daemon/jobs/kinds/helper_calls.hpp"
#include "daemon/jobs/webhook_dispatch.hpp"
#include "helper_client/client.hpp"
#include "pg/pool.hpp"

#include <boost/json/object.hpp>
#include <fmt/format.h>

#include <boost/container_hash/hash.hpp>

#include <algorithm>
#include <unordered_set>
#include <limits>

template class halvenord::jobs::KindHandler<halvenord::jobs::kinds::disk_usage_rollup::Kind>;

namespace halvenord::jobs::kinds::disk_usage_rollup {


namespace {

constexpr std::string_view log_target = "halvenord::jobs::kinds::disk_usage_rollup";

constexpr std::string_view list_sql =
    "SELECT ha.id, ha.os_uid, ha.host_id, ha.over_quota_action, COALESCE(ha.disk_bytes_override, p.disk_bytes) FROM hosting_accounts ha JOIN packages p ON p.id = ha.package_id WHERE ha.status = 'active'";
constexpr std::string_view upsert_sql =
    "INSERT INTO account_usage (account_id, day, disk_bytes, inode_count) VALUES ($1, CURRENT_DATE, $2, $3) "
    "ON CONFLICT (account_id, day) DO UPDATE SET disk_bytes = EXCLUDED.disk_bytes, inode_count = EXCLUDED.inode_count";
constexpr std::string_view soft_suspend_sql = "UPDATE hosting_accounts SET suspended_until = $1 WHERE id = $2";

constexpr std::string_view soft_suspend_policy = "soft_suspend";

struct AccountRow {
  AccountId id;
  std::optional<std::int32_t> os_uid;
  std::optional<Uuid> host_id;
  std::string over_quota_action;
  std::int64_t disk_limit = 0;  // 0 or less: no limit
};

asio::awaitable<hv::Result<std::vector<AccountRow>, JobError>> list_accounts(pg::Pool pool) {
  const auto failed = [](const pg::Error& e) { return db("{}", e); };
  auto conn = co_await pool.acquire();
  if (!conn) co_return failed(conn.error());
  auto rows = co_await conn->query(list_sql);
  if (!rows) co_return failed(rows.error());
  std::vector<AccountRow> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) {
    AccountRow a;
    auto id = row.get<Uuid>(0);
    auto uid = row.get<std::optional<std::int32_t>>(1);
    auto host = row.get<std::optional<Uuid>>(2);
    auto action = row.get<std::string>(3);
    auto limit = row.get<std::int64_t>(4);
    if (!id) co_return failed(id.error());
    if (!uid) co_return failed(uid.error());
    if (!host) co_return failed(host.error());
    if (!action) co_return failed(action.error());
    if (!limit) co_return failed(limit.error());
    out.push_back(AccountRow{AccountId(*id), *uid, *host, std::move(*action), *limit});
  }
  co_return out;
}

std::int64_t capped(std::uint64_t v) {
  constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(std::min(v, max));
}

// Queues `event` with `payload`; a failure is logged with `failed` and does not stop the run.
asio::awaitable<void> announce(std::shared_ptr<pg::Pool> pool, std::string event, boost::json::object payload,
                               std::string_view failed, const std::string& account_text) {
  auto queued = co_await webhook_dispatch::enqueue(std::move(pool), std::move(event),
                                                   boost::json::value(std::move(payload)));
  if (!queued) {
    const auto error = queued.error().to_string();
    hv::log::warn(log_target, failed, {{"account_id", account_text.c_str()}, {"error", error.c_str()}});
  }
}

// Measures one account and acts on its limit, appending its steps; an account that cannot be
// measured or stored is logged and skipped. False when the host could not be reached (the rest
// of its accounts are skipped too).
asio::awaitable<bool> roll_up(AppState state, std::shared_ptr<hc::HelperClient> helper, AccountRow account,
                              std::vector<Step>& steps, Sweep& sweep, std::size_t remaining) {
  const pg::Pool pool = *state.db;
  const auto account_text = ids::to_string(account.id.value);
  if (!account.os_uid || *account.os_uid < 0) {
    hv::log::warn(log_target, "negative os_uid; skipping rollup",
                  {{"account_id", account_text.c_str()},
                   {"os_uid", account.os_uid ? boost::json::value(*account.os_uid) : boost::json::value(nullptr)}});
    sweep.skip("account_id", account.id.value, "negative os_uid");
    co_return true;
  }
  const auto uid = static_cast<std::uint32_t>(*account.os_uid);
  hc::Request read = hc::req::ReadUserQuota{uid};
  auto reply = co_await helper->call(std::move(read));
  if (!reply) {
    if (sweep.unreachable(account.host_id, reply.error(), remaining)) co_return false;
    hv::log::warn(log_target, "read_user_quota failed; skipping",
                  {{"account_id", account_text.c_str()}, {"uid", uid}, {"error", reply.error().text().c_str()}});
    sweep.skip("account_id", account.id.value, fmt::format("read_user_quota failed: {}", reply.error()));
    co_return true;
  }
  const auto* usage = reply->get_if<hc::resp::UserQuotaUsage>();
  if (usage == nullptr) {
    const auto other = reply->fmt();
    hv::log::warn(log_target, "unexpected helper response; skipping",
                  {{"account_id", account_text.c_str()}, {"uid", uid}, {"other", other.c_str()}});
    sweep.skip("account_id", account.id.value, fmt::format("unexpected helper response: {}", other));
    co_return true;
  }
  const std::int64_t used = capped(usage->usage.disk_used_bytes);
  const std::int64_t inodes = capped(usage->usage.inode_used);

  if (auto stored = co_await pool.execute(upsert_sql, account.id.value, used, inodes); !stored) {
    const auto error = stored.error().message();
    hv::log::warn(log_target, "account_usage upsert failed; skipping",
                  {{"account_id", account_text.c_str()}, {"error", error.c_str()}});
    sweep.skip("account_id", account.id.value, fmt::format("account_usage upsert failed: {}", error));
    co_return true;
  }
  steps.push_back(AccountRollupApplied{account.id});

  if (account.disk_limit <= 0 || used < account.disk_limit) co_return true;

  boost::json::object over;
  over["account_id"] = account_text;
  over["disk_used_bytes"] = used;
  over["disk_limit_bytes"] = account.disk_limit;
  over["action"] = account.over_quota_action;
  if (account.host_id) over["host_id"] = ids::to_string(*account.host_id);
  co_await announce(state.db, "account.over_quota", std::move(over), "account.over_quota: webhook insert failed",
                    account_text);
  steps.push_back(AccountOverQuotaEmitted{account.id});

  if (account.over_quota_action != soft_suspend_policy) co_return true;
  // Until the next midnight of the application's clock; the hourly cleanup ends it then.
  const hv::TimePoint until = next_utc_midnight(state.clock->now());
  if (auto suspended = co_await pool.execute(soft_suspend_sql, until, account.id.value); !suspended) {
    const auto error = suspended.error().message();
    hv::log::warn(log_target, "soft_suspend failed; webhook fired but suspended_until not set",
                  {{"account_id", account_text.c_str()}, {"error", error.c_str()}});
    co_return true;
  }
  boost::json::object announced;
  announced["account_id"] = account_text;
  announced["reason"] = "over_quota";
  announced["until_unix_secs"] =
      std::chrono::duration_cast<std::chrono::seconds>(until.time_since_epoch()).count();
  if (account.host_id) announced["host_id"] = ids::to_string(*account.host_id);
  co_await announce(state.db, "account.suspended", std::move(announced), "account.suspended: webhook insert failed",
                    account_text);
  steps.push_back(AccountSoftSuspended{account.id});
  co_return true;
}

}  // namespace

hv::TimePoint next_utc_midnight(hv::TimePoint now) {
  const auto today = std::chrono::floor<std::chrono::days>(now);
  return hv::TimePoint(today + std::chrono::days(1));
}

asio::awaitable<JobResult> Kind::run(AppState state, Payload, std::vector<Step>& steps, Journal<Step>& journal) {
  if (!state.db) co_return std::unexpected(JobError::internal("no database pool"));
  SweepJournal<Step> progress(steps, journal);
  // An earlier attempt's accounts are done.
  std::unordered_set<Uuid, boost::hash<Uuid>> done;
  for (const auto& step : HV_CO_TRY(co_await progress.resume())) {
    if (const auto* applied = std::get_if<AccountRollupApplied>(&step)) done.insert(applied->account_id.value);
  }
  auto accounts = HV_CO_TRY(co_await list_accounts(*state.db));
  hv::log::info(log_target, "disk_usage_rollup: starting", {{"count", accounts.size()}});
  steps.push_back(AccountsListed{accounts.size()});
  HV_CO_TRY(co_await progress.flush());

  // Each account is measured on its own host.
  Sweep sweep(state, log_target, "accounts");
  std::erase_if(accounts, [&](const AccountRow& a) { return done.contains(a.id.value); });
  auto groups = group_by_host(std::move(accounts), [](const AccountRow& a) { return a.host_id; });
  for (auto& [host, rows] : groups) {
    auto helper = co_await sweep.helper(host, rows.size());
    if (!helper) continue;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (!co_await roll_up(state, helper, std::move(rows[i]), steps, sweep, rows.size() - i)) break;
      HV_CO_TRY(co_await progress.row_done());
    }
  }
  HV_CO_TRY(co_await progress.finish(sweep.skipped()));
  hv::log::info(log_target, "disk_usage_rollup: done");
  co_return JobResult{};
}

}  // namespace halvenord::jobs::kinds::disk_usage_rollup
