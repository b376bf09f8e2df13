/*
 * Sets an account's disk and inode limits as a user quota through the helper of its host. One
 * joined query yields the uid, both limits and the status, which are checked and gathered into a
 * Limits before the helper is asked for, so a refused account causes no change there. Once the
 * helper confirms, an audit record is attempted and the run's single step is journalled.
 */
#include "daemon/jobs/kinds/account_apply_limits.hpp"

#include "common/log.hpp"
#include "daemon/audit.hpp"
#include "helper_client/client.hpp"
#include "pg/pool.hpp"

#include <boost/json/object.hpp>
#include <fmt/format.h>

template class halvenord::jobs::KindHandler<halvenord::jobs::kinds::account_apply_limits::Kind>;

namespace halvenord::jobs::kinds::account_apply_limits {

namespace {


constexpr std::string_view log_target = "halvenord::jobs::kinds::account_apply_limits";

// COALESCE falls back to the package only on NULL: no override over a package value of 5000 gives
// 5000, while an override of 0 gives 0. The inner join returns no row for an account without a
// matching package either.
constexpr std::string_view limits_sql =
    "SELECT a.os_uid, COALESCE(a.disk_bytes_override, p.disk_bytes), COALESCE(a.inode_count_override, p.inode_count), a.status FROM hosting_accounts a JOIN packages p ON p.id = a.package_id WHERE a.id = $1";

struct Limits {
  std::uint32_t uid = 0;
  std::uint64_t disk_bytes = 0;
  std::uint64_t inode_count = 0;
};

// A limit as the helper takes it: a negative one would wrap to an unlimited quota.
hv::Result<std::uint64_t, JobError> unsigned_limit(std::optional<std::int64_t> value, std::string_view field) {
  if (!value) return std::unexpected(JobError::validation(std::string(field), "no limit set"));
  // Cast unchecked, -1 would become 18446744073709551615.
  if (*value < 0) {
    return std::unexpected(JobError::validation(std::string(field), fmt::format("limit {} is negative", *value)));
  }
  return static_cast<std::uint64_t>(*value);
}

asio::awaitable<hv::Result<Limits, JobError>> effective_limits(pg::Pool pool, AccountId account) {
  const auto failed = [](const pg::Error& e) {
    return db("resolve effective limits: {}", e);
  };
  auto conn = co_await pool.acquire();
  if (!conn) co_return failed(conn.error());
  auto row = co_await conn->query_opt(limits_sql, account.value);
  if (!row) co_return failed(row.error());
  if (!*row) {
    co_return std::unexpected(
        JobError::validation("account_id", fmt::format("no hosting_account row for {}", account)));
  }
  auto uid = (*row)->get<std::optional<std::int32_t>>(0);
  auto disk = (*row)->get<std::optional<std::int64_t>>(1);
  auto inodes = (*row)->get<std::optional<std::int64_t>>(2);
  // The outer result tells a failed read, the inner optional a NULL column; NULLs are dealt with
  // further down, after the status check.
  if (!uid) co_return failed(uid.error());
  if (!disk) co_return failed(disk.error());
  if (!inodes) co_return failed(inodes.error());
  auto status = (*row)->get<std::string>(3);
  if (!status) co_return failed(status.error());
  // A job queued before the account's termination finds its Unix user gone (or going).
  if (*status == "terminating" || *status == "terminated") {
    co_return std::unexpected(JobError::validation("account_id", fmt::format("account is {}", *status)));
  }
  Limits limits;
  // A NULL os_uid reaches account_uid as -1; an error from there ends the job before the helper is
  // involved.
  limits.uid = HV_CO_TRY(account_uid(uid->value_or(-1)));
  limits.disk_bytes = HV_CO_TRY(unsigned_limit(*disk, "disk_bytes"));
  limits.inode_count = HV_CO_TRY(unsigned_limit(*inodes, "inode_count"));
  co_return limits;
}

}  // namespace

asio::awaitable<JobResult> Kind::run(AppState state, Payload payload, std::vector<Step>& steps,
                                     Journal<Step>& journal) {
  if (!state.db) co_return std::unexpected(JobError::internal("no database pool"));
  const pg::Pool pool = *state.db;
  const auto limits = HV_CO_TRY(co_await effective_limits(pool, payload.account_id));
  auto helper = HV_CO_TRY(co_await helper_for_account(state, payload.account_id.value));

  hc::Request quota = hc::req::SetUserQuota{limits.uid, hc::QuotaSpec{limits.disk_bytes, limits.inode_count}};
  // A failed call returns here, so neither the audit record nor the journalled step can claim a
  // quota that was not confirmed.
  HV_CO_TRY(co_await call(helper, std::move(quota), hc::ResponseKind::QuotaSet,
                          "unexpected response to SetUserQuota: {}"));

  // The quota is in force; its record in the audit log cannot take that back.
  boost::json::object details;
  details["disk_bytes"] = limits.disk_bytes;
  details["inode_count"] = limits.inode_count;
  const auto account_text = ids::to_string(payload.account_id.value);
  auto audited = co_await audit::record(pool, state.clock, std::nullopt, "account.limits.applied", "hosting_account",
                                        account_text, boost::json::value(std::move(details)));
  if (!audited) {
    const auto error = fmt::format("audit append: {}", audited.error().to_string());
    hv::log::warn(log_target, "account.limits.applied: audit append failed",
                  {{"account_id", account_text.c_str()}, {"error", error.c_str()}});
  }

  // Pushed whether or not the audit record was written: the step stands for the quota alone. If
  // journalling fails, the job fails with the quota already in force.
  steps.push_back(QuotaApplied{});
  HV_CO_TRY(co_await journal(steps));
  co_return JobResult{};
}

}  // namespace halvenord::jobs::kinds::account_apply_limits
