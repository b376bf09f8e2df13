#include "daemon/jobs/kinds/attach_domain.hpp"

#include "common/log.hpp"
#include "daemon/jobs/kinds/site_files.hpp"
#include "daemon/validate/validate.hpp"
#include "helper_client/client.hpp"
#include "pg/pool.hpp"

#include <boost/uuid/random_generator.hpp>
#include <fmt/format.h>

template class halvenord::jobs::KindHandler<halvenord::jobs::kinds::attach_domain::Kind>;

namespace halvenord::jobs::kinds::attach_domain {

namespace {

using hc::ResponseKind;

constexpr std::string_view log_target = "halvenord::jobs::kinds::attach_domain";

// The years -9999 to 9999.
constexpr std::int64_t earliest_unix_secs = -377705116800;
constexpr std::int64_t latest_unix_secs = 253402300799;

constexpr std::string_view site_sql =
    "SELECT a.id FROM sites s JOIN hosting_accounts a ON s.account_id = a.id WHERE s.id = $1";
constexpr std::string_view find_domain_sql = "SELECT id FROM domains WHERE site_id = $1 AND lower(domain) = lower($2)";
constexpr std::string_view insert_domain_sql =
    "INSERT INTO domains (id, site_id, domain, is_primary, verified_at) VALUES ($1, $2, $3, false, "
    "to_timestamp($4::double precision))";
constexpr std::string_view delete_domain_sql = "DELETE FROM domains WHERE id = $1";

// The id of the site's row for the name, if it has one (attached by an earlier job, or the
// site's first name).
asio::awaitable<hv::Result<std::optional<DomainId>, JobError>> present_row(pg::Pool pool, SiteId site,
                                                                           std::string domain) {
  auto conn = co_await pool.acquire();
  if (!conn) co_return db("dedup check domains: {}", conn.error());
  auto found = co_await conn->query_opt(find_domain_sql, site.value, domain);
  if (!found) co_return db("dedup check domains: {}", found.error());
  if (!*found) co_return std::optional<DomainId>();
  auto id = (*found)->get<Uuid>(0);
  if (!id) co_return db("dedup check domains: {}", id.error());
  co_return std::optional<DomainId>(DomainId(*id));
}

asio::awaitable<JobResult> insert_row(pg::Pool pool, DomainId id, SiteId site, std::string domain,
                                      std::int64_t verified_at) {
  auto conn = co_await pool.acquire();
  if (!conn) co_return db("insert domain row: {}", conn.error());
  auto inserted = co_await conn->execute(insert_domain_sql, id.value, site.value, domain, verified_at);
  if (!inserted)
    co_return db("insert domain row: {}", inserted.error());
  co_return JobResult{};
}

}  // namespace

asio::awaitable<JobResult> Kind::run(AppState state, Payload payload, std::vector<Step>& steps,
                                     Journal<Step>& journal) {
  if (!state.db) co_return std::unexpected(JobError::internal("no database pool"));
  const SiteId site = payload.site_id;
  const auto site_text = ids::to_string(site.value);
  if (payload.verified_at_unix_secs < earliest_unix_secs || payload.verified_at_unix_secs > latest_unix_secs) {
    co_return std::unexpected(JobError::validation(
        "verified_at_unix_secs", fmt::format("unix timestamp {} is out of range", payload.verified_at_unix_secs)));
  }
  // The name reaches a root-run nginx: it is checked as the route checks it.
  auto domain = validate::hostname(payload.domain);
  if (!domain) co_return std::unexpected(JobError::validation("domain", domain.error().message));

  const auto site_found = HV_CO_TRY(co_await site_row(*state.db, site_sql, site));
  const Uuid account = HV_CO_TRY(site_column<Uuid>(site_found, 0));
  auto helper = HV_CO_TRY(co_await helper_for_account(state, account));

  // A name the site already has is served already, and not this run's to take back: a
  // duplicate job changes nothing (and so has nothing to undo when it fails).
  if (auto present = HV_CO_TRY(co_await present_row(*state.db, site, *domain))) {
    const auto present_text = ids::to_string(present->value);
    hv::log::info(log_target, "domain already attached; nothing to do",
                  {{"site_id", site_text.c_str()}, {"domain_id", present_text.c_str()}});
    co_return JobResult{};
  }
  // The row is journalled before it is inserted, so a row this run made is always one its
  // rollback removes, also when the process stops between the insert and a journal write; a
  // rollback that finds no row with the id (the insert never happened) has nothing to do.
  static thread_local boost::uuids::random_generator generator;
  const DomainId domain_id(generator());
  steps.push_back(DomainsTableInserted{domain_id});
  HV_CO_TRY(co_await journal(steps));
  HV_CO_TRY(co_await insert_row(*state.db, domain_id, site, *domain, payload.verified_at_unix_secs));

  auto r = HV_CO_TRY(make_renderer());
  const vhost::SiteContextOptions as_stored;
  auto text = HV_CO_TRY(co_await site_vhost_text(*state.db, site, as_stored, r));
  hc::Request write = hc::req::WriteNginxVhost{site_text, hc::to_bytes(text)};
  HV_CO_TRY(co_await call(helper, std::move(write), ResponseKind::NginxVhostWritten,
                          "unexpected response to WriteNginxVhost: {}"));
  steps.push_back(NginxVhostUpdated{site, *domain, AccountId(account)});
  HV_CO_TRY(co_await journal(steps));

  HV_CO_TRY(co_await site_steps::reload_nginx(helper));
  steps.push_back(NginxReloaded{AccountId(account)});
  HV_CO_TRY(co_await journal(steps));
  co_return JobResult{};
}

asio::awaitable<JobResult> Kind::rollback(AppState state, Step step) {
  if (!state.db) co_return std::unexpected(JobError::internal("no database pool"));
  if (const auto* s = std::get_if<NginxReloaded>(&step)) {
    co_return co_await site_steps::reload_nginx_back(state, *s, log_target, "rollback NginxReloaded: unexpected response");
  }
  if (const auto* s = std::get_if<NginxVhostUpdated>(&step)) {
    // The vhost as the rows are now, without the name being undone (its row goes next), and
    // loaded: the name must stop being served.
    vhost::SiteContextOptions options;
    options.without_domain = s->attached_domain;
    const site_steps::VhostRestoreTexts texts{
        "rollback NginxVhostUpdated renderer init: {}",    "rollback NginxVhostUpdated render nginx vhost: {}",
        "rollback NginxVhostUpdated look up site: {}",     "rollback NginxVhostUpdated: no site row for {}",
        "rollback NginxVhostUpdated: unexpected response", "rollback NginxVhostUpdated reload: unexpected response"};
    co_return co_await site_steps::restore_vhost(state, s->account_id, s->site_id, std::move(options), log_target,
                                                 texts);
  }
  const auto& s = std::get<DomainsTableInserted>(step);
  auto conn = co_await state.db->acquire();
  if (!conn) co_return db("rollback DomainsTableInserted delete row: {}", conn.error());
  auto deleted = co_await conn->execute(delete_domain_sql, s.domain_id.value);
  if (!deleted) co_return db("rollback DomainsTableInserted delete row: {}", deleted.error());
  co_return JobResult{};
}

}  // namespace halvenord::jobs::kinds::attach_domain
