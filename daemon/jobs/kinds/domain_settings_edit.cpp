/*
 * Changes a mail domain's default quota, mailbox limit and active flag, first in the mail service
 * and then in its mail_domains row. The row is read first, because it supplies the domain name the
 * service is called with and a value for each setting the payload leaves out. The merged settings
 * are checked and sent to the service, and the same values are then written back to the row. A
 * step is journaled after each of the two writes, and any failure ends the run at that point.
 */
#include "daemon/jobs/kinds/domain_settings_edit.hpp"

#include "daemon/jobs/kinds/mail_common.hpp"
#include "mailcow/client.hpp"
#include "pg/pool.hpp"

#include <fmt/format.h>

template class halvenord::jobs::KindHandler<halvenord::jobs::kinds::domain_settings_edit::Kind>;

namespace halvenord::jobs::kinds::domain_settings_edit {

namespace {


// The columns are read by position (0 to 3) in select_domain, so their order must match the reads
// there.
constexpr std::string_view select_sql = "SELECT domain, default_quota_mb, max_mailboxes, active FROM mail_domains WHERE id = $1 AND account_id = $2";
constexpr std::string_view update_sql = "UPDATE mail_domains SET default_quota_mb = $1, max_mailboxes = $2, active = $3 WHERE id = $4 AND account_id = $5";

struct Settings {
  std::string domain;
  std::int32_t default_quota_mb = 0;
  std::int32_t max_mailboxes = 0;
  bool active = false;
};

// Matching on both id and account means a domain of another account gives the same validation
// error as an id that does not exist. The connection is local to this coroutine, so none is held
// while the mail service is called.
asio::awaitable<hv::Result<Settings, JobError>> select_domain(pg::Pool pool, Payload p) {
  auto conn = co_await pool.acquire();
  if (!conn) co_return db("select mail_domains: {}", conn.error());
  auto row = co_await conn->query_opt(select_sql, p.domain_id, p.account_id.value);
  if (!row) co_return db("select mail_domains: {}", row.error());
  if (!*row) co_return std::unexpected(JobError::validation("domain_id", "mail domain not found for account"));
  auto domain = (*row)->get<std::string>(0);
  auto quota = (*row)->get<std::int32_t>(1);
  auto max = (*row)->get<std::int32_t>(2);
  auto active = (*row)->get<bool>(3);
  if (!domain) co_return db("select mail_domains: {}", domain.error());
  if (!quota) co_return db("select mail_domains: {}", quota.error());
  if (!max) co_return db("select mail_domains: {}", max.error());
  if (!active) co_return db("select mail_domains: {}", active.error());
  co_return Settings{std::move(*domain), *quota, *max, *active};
}

asio::awaitable<hv::Result<std::uint64_t, pg::Error>> update(pg::Pool pool, Payload p, Settings s) {
  auto conn = co_await pool.acquire();
  if (!conn) co_return std::unexpected(conn.error());
  co_return co_await conn->execute(update_sql, s.default_quota_mb, s.max_mailboxes, s.active, p.domain_id,
                                   p.account_id.value);
}

}  // namespace

asio::awaitable<JobResult> Kind::run(AppState state, Payload payload, std::vector<Step>& steps,
                                     Journal<Step>& journal) {
  if (!state.db) co_return std::unexpected(JobError::internal("no database pool"));
  auto row = co_await select_domain(*state.db, payload);
  if (!row) co_return std::unexpected(std::move(row).error());
  Settings merged = std::move(*row);
  // An absent field keeps its stored value: with 1024, 10 and true stored, a payload holding just
  // max_mailboxes 25 gives 1024, 25 and true. The checks below run on the merged values, so a
  // negative number already in the row is refused too.
  merged.default_quota_mb = payload.default_quota_mb.value_or(merged.default_quota_mb);
  merged.max_mailboxes = payload.max_mailboxes.value_or(merged.max_mailboxes);
  merged.active = payload.active.value_or(merged.active);
  // The service takes both as unsigned numbers: a negative one would reach it as ~4 billion.
  if (merged.default_quota_mb < 0)
    co_return std::unexpected(JobError::validation("default_quota_mb", "must not be negative"));
  if (merged.max_mailboxes < 0) co_return std::unexpected(JobError::validation("max_mailboxes", "must not be negative"));

  auto client = co_await mail_common::client_for_account(state, payload.account_id.value);
  if (!client) co_return std::unexpected(std::move(client).error());
  // If the service refuses the edit, the row still holds the old settings and no step is
  // journaled.
  auto edited = co_await (*client)->edit_domain(merged.domain, static_cast<std::uint32_t>(merged.default_quota_mb),
                                                static_cast<std::uint32_t>(merged.max_mailboxes), merged.active);
  if (!edited) co_return std::unexpected(mail_common::mail_error("mailcow edit_domain: {}", edited.error()));
  steps.push_back(DomainEditedInMailcow{});
  HV_CO_TRY(co_await journal(steps));
  // If this write fails, the service already has the new settings while the row keeps the old
  // ones, and the journal holds just the first step.
  auto updated = co_await update(*state.db, payload, merged);
  if (!updated) co_return db("update mail_domains: {}", updated.error());
  steps.push_back(DomainRowUpdated{});
  HV_CO_TRY(co_await journal(steps));
  co_return JobResult{};
}

}  // namespace halvenord::jobs::kinds::domain_settings_edit
