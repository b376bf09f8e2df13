/*
 * Sends the nginx, PHP-FPM and application-unit requests that several site jobs share, both the
 * reloads of a running job and the compensations that take its steps back. The running job passes
 * in the helper it already holds, while a compensation finds the host again from the account or
 * site it is given. Removing a pool or vhost, or writing a vhost back, takes two calls over one
 * helper: the file first, then the reload, which an error from the first call skips. Callers
 * supply the wording for replies of another kind.
 */
#include "daemon/jobs/kinds/site_steps.hpp"

#include "daemon/jobs/kinds/site_files.hpp"
#include "helper_client/client.hpp"
#include "common/log.hpp"
#include "pg/pool.hpp"

#include <boost/json/array.hpp>
#include <boost/json/serialize.hpp>

#include <fmt/format.h>

namespace halvenord::jobs::kinds::site_steps {


boost::asio::awaitable<hv::Result<void, JobError>> reload_nginx(std::shared_ptr<hc::HelperClient> helper) {
  hc::Request reload = hc::req::ReloadNginx{};
  // Only success or failure is kept here. Warnings that come with the reply are dropped; the
  // overload that takes an account records them.
  HV_CO_TRY(co_await call(std::move(helper), std::move(reload), hc::ResponseKind::NginxReloaded,
                          "unexpected response to ReloadNginx: {}"));
  co_return hv::Result<void, JobError>{};
}

namespace {

// The host's alert of a reload's warnings ($2, a JSON array of texts) for the account $1's host,
// fired with its event to the alert's channels unless the same warnings of the same host (by
// what they are of, $3: their texts before the server's own words, which change from one check
// to the next) are fired and not yet acknowledged.
constexpr std::string_view web_alert_sql =
    "WITH acct AS (SELECT host_id FROM hosting_accounts WHERE id = $1), "
    "body AS (SELECT jsonb_build_object('host_id', (SELECT host_id FROM acct), 'warnings', $2::text::jsonb) AS p, "
    "COALESCE((SELECT host_id::text FROM acct), 'panel') || ' ' || md5($3::text) AS f), "
    "fresh AS (SELECT body.p, body.f FROM body WHERE NOT EXISTS (SELECT 1 FROM alerts_fired a "
    "WHERE a.alert_type = 'web.host.degraded' AND a.fingerprint = body.f AND a.acknowledged_at IS NULL)), "
    "fired AS (INSERT INTO alerts_fired (id, alert_type, severity, fingerprint, payload) "
    "SELECT gen_random_uuid(), 'web.host.degraded', 'warning', fresh.f, fresh.p FROM fresh) "
    "INSERT INTO outgoing_webhooks (id, event_type, payload, target_channel) "
    "SELECT gen_random_uuid(), 'web.host.degraded', fresh.p, ch FROM fresh, alerts_config, "
    "unnest(channel_ids) AS ch WHERE alert_type = 'web.host.degraded' AND enabled";

}  // namespace

boost::asio::awaitable<hv::Result<void, JobError>> reload_nginx(AppState state, std::shared_ptr<hc::HelperClient> helper,
                                                                AccountId account) {
  hc::Request reload = hc::req::ReloadNginx{};
  // The reply is kept, unlike in the overload above, because its warnings are read below. An error
  // of the reload itself returns from here and fails the change.
  auto reply = HV_CO_TRY(co_await call(std::move(helper), std::move(reload), hc::ResponseKind::NginxReloaded,
                                       "unexpected response to ReloadNginx: {}"));
  const auto* reloaded = reply.get_if<hc::resp::NginxReloaded>();
  // nginx has already reloaded by now, so having no warnings to record, or no database pool to
  // record them in, still ends in success.
  if (reloaded == nullptr || !reloaded->warnings || reloaded->warnings->empty() || !state.db)
    co_return hv::Result<void, JobError>{};
  boost::json::array warnings;
  std::string heads;
  for (const auto& w : *reloaded->warnings) {
    warnings.emplace_back(w);
    // Keeps the part before the first ": ", so "a.conf left out: bad directive" gives "a.conf left
    // out". A warning without ": " makes find return npos, and substr then takes the whole text.
    heads += w.substr(0, w.find(": "));
    // The newline keeps the boundaries between heads, so "ab", "c" and "a", "bc" give different
    // fingerprints. Order counts too: the same warnings listed in another order hash differently.
    heads += '\n';
  }
  const std::string text = boost::json::serialize(warnings);
  std::string failure;
  // One statement inserts the alert and its webhooks, so an error keeps neither. PostgreSQL runs
  // the `fired` insert although nothing reads it, so the alert is stored even when no enabled
  // configuration names a channel. An account without a host gets "panel" in place of the host id
  // in the fingerprint.
  if (auto conn = co_await state.db->acquire(); !conn) {
    failure = conn.error().message();
  } else if (auto fired = co_await conn->execute_params(std::string(web_alert_sql), pg::make_params(account.value, text, heads));
             !fired) {
    failure = fired.error().message();
  }
  // Failing to get a connection and failing to run the statement both end here, and the full
  // warnings go into the log because no alert row holds them.
  if (!failure.empty()) {
    hv::log::warn("halvenord::jobs::site_steps", "the web server's warnings raised no alert",
                  {{"warnings", text.c_str()}, {"error", failure.c_str()}});
  }
  co_return hv::Result<void, JobError>{};
}

// The two texts are views held by a coroutine, so the caller must keep the characters alive until
// the awaitable has finished.
boost::asio::awaitable<hv::Result<void, JobError>> reload_nginx_back(AppState state, std::optional<AccountId> account,
                                                                     std::optional<SiteId> site,
                                                                     std::string_view target, std::string_view unexpected) {
  hc::Request reload = hc::req::ReloadNginx{};
  co_return co_await undo_on_host(std::move(state), account, site, std::move(reload), hc::ResponseKind::NginxReloaded,
                                  target, std::string(unexpected));
}

boost::asio::awaitable<hv::Result<void, JobError>> reload_nginx_back(AppState state, NginxReloaded step,
                                                                     std::string_view target, std::string_view unexpected) {
  // The step records an account but no site, hence the nullopt.
  co_return co_await reload_nginx_back(std::move(state), step.account_id, std::nullopt, target, unexpected);
}

boost::asio::awaitable<hv::Result<void, JobError>> reload_php_fpm_back(AppState state, PhpFpmReload step,
                                                                       std::string_view target, std::string_view unexpected) {
  // The version comes from the journaled step, so the PHP-FPM reloaded is the one the run touched,
  // whatever version the site has now.
  hc::Request reload = hc::req::ReloadPhpFpm{step.php_version};
  co_return co_await undo_on_host(std::move(state), step.account_id, std::nullopt, std::move(reload),
                                  hc::ResponseKind::PhpFpmReloaded, target, std::string(unexpected));
}

boost::asio::awaitable<hv::Result<void, JobError>> remove_pool(AppState state, SitePool step,
                                                               std::string_view target, RemovalWarnings unexpected) {
  // Both calls below go through this one helper, so the pool is removed and PHP-FPM reloaded on
  // the same host.
  auto helper = HV_CO_TRY(co_await rollback_helper(std::move(state), step.account_id, step.site_id));
  hc::Request remove = hc::req::DeletePhpFpmPool{ids::to_string(step.site_id.value), step.php_version};
  // The helper is copied here and moved only in the last call, since the reload still needs it.
  HV_CO_TRY(
      co_await undo_call(helper, std::move(remove), hc::ResponseKind::PhpFpmPoolDeleted, target, std::string(unexpected.removal)));
  hc::Request reload = hc::req::ReloadPhpFpm{step.php_version};
  co_return co_await undo_call(std::move(helper), std::move(reload), hc::ResponseKind::PhpFpmReloaded, target,
                               std::string(unexpected.reload));
}

boost::asio::awaitable<hv::Result<void, JobError>> remove_vhost(AppState state, SiteFile step,
                                                                std::string_view target, RemovalWarnings unexpected) {
  auto helper = HV_CO_TRY(co_await rollback_helper(std::move(state), step.account_id, step.site_id));
  // The site id alone names the vhost, whereas a pool also needs its PHP version.
  hc::Request remove = hc::req::DeleteNginxVhost{ids::to_string(step.site_id.value)};
  HV_CO_TRY(
      co_await undo_call(helper, std::move(remove), hc::ResponseKind::NginxVhostDeleted, target, std::string(unexpected.removal)));
  // Deleting the file does not change the configuration nginx has loaded; it goes on serving the
  // site until this reload.
  hc::Request reload = hc::req::ReloadNginx{};
  co_return co_await undo_call(std::move(helper), std::move(reload), hc::ResponseKind::NginxReloaded, target,
                               std::string(unexpected.reload));
}

// A single request, with no reload after it, so one text for an unexpected reply is enough.
boost::asio::awaitable<hv::Result<void, JobError>> remove_unit(AppState state, SiteFile step,
                                                               std::string_view target, std::string_view unexpected) {
  hc::Request remove = hc::req::DeleteAppUnit{ids::to_string(step.site_id.value)};
  co_return co_await undo_on_host(std::move(state), step.account_id, step.site_id, std::move(remove),
                                  hc::ResponseKind::AppUnitDeleted, target, std::string(unexpected));
}

boost::asio::awaitable<hv::Result<void, JobError>> restore_vhost(AppState state, std::optional<AccountId> account,
                                                                 SiteId site, vhost::SiteContextOptions options,
                                                                 std::string_view target, VhostRestoreTexts texts) {
  // The vhost text is built from database rows, so without a pool there is nothing to write back.
  if (!state.db) co_return std::unexpected(JobError::internal("no database pool"));
  auto r = HV_CO_TRY(make_renderer(texts.renderer_init));
  // Rendering comes before the host is contacted: if it fails, the vhost file there stays as it
  // was.
  auto text = co_await site_vhost_text(*state.db, site, std::move(options), r, std::string(texts.render));
  if (!text) {
    // Two texts go along so that a failed lookup of the site and a missing site row can be worded
    // differently.
    co_return std::unexpected(
        rollback_lookup_error(std::move(text).error(), site, texts.look_up_site, texts.no_site_row));
  }
  auto helper = HV_CO_TRY(co_await rollback_helper(state, account, site));
  hc::Request write = hc::req::WriteNginxVhost{ids::to_string(site.value), hc::to_bytes(*text)};
  HV_CO_TRY(co_await undo_call(helper, std::move(write), hc::ResponseKind::NginxVhostWritten, target,
                               std::string(texts.unexpected)));
  // Reached only once the write has returned without error, so a failed write triggers no reload.
  hc::Request reload = hc::req::ReloadNginx{};
  co_return co_await undo_call(std::move(helper), std::move(reload), hc::ResponseKind::NginxReloaded, target,
                               std::string(texts.reload_unexpected));
}

}  // namespace halvenord::jobs::kinds::site_steps
