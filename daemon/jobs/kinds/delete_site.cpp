/*
 * Takes one site down through its account's helper, then deletes its row. The run records its
 * steps but never reads them back: while the row exists, each attempt starts from the top and
 * sends every request again, so it relies on the helper accepting the deletion of something
 * already gone. The row goes last because it holds the account, application type and PHP version
 * that a further attempt needs.
 */
#include "daemon/jobs/kinds/delete_site.hpp"

#include "common/log.hpp"
#include "daemon/jobs/kinds/site_files.hpp"
#include "daemon/runtime/resolve.hpp"
#include "daemon/validate/validate.hpp"
#include "helper_client/client.hpp"
#include "pg/pool.hpp"

#include <fmt/format.h>

template class halvenord::jobs::KindHandler<halvenord::jobs::kinds::delete_site::Kind>;

namespace halvenord::jobs::kinds::delete_site {

namespace {

using hc::ResponseKind;

constexpr std::string_view log_target = "halvenord::jobs::kinds::delete_site";
constexpr std::string_view site_sql = "SELECT php_version, account_id, app_type FROM sites WHERE id = $1";
constexpr std::string_view delete_sql = "DELETE FROM sites WHERE id = $1";

struct SiteRow {
  std::optional<std::string> php_version;
  Uuid account_id{};
  std::string app_type;
};

// The column numbers follow the select list of `site_sql`, so the two change together.
hv::Result<SiteRow, JobError> decode_site(const pg::Row& row) {
  SiteRow s;
  s.php_version = HV_TRY(site_column<std::optional<std::string>>(row, 0));
  s.account_id = HV_TRY(site_column<Uuid>(row, 1));
  s.app_type = HV_TRY(site_column<std::string>(row, 2));
  return s;
}

}  // namespace

asio::awaitable<JobResult> Kind::run(AppState state, Payload payload, std::vector<Step>& steps,
                                     Journal<Step>& journal) {
  if (!state.db) co_return std::unexpected(JobError::internal("no database pool"));
  const SiteId site = payload.site_id;
  const auto site_text = ids::to_string(site.value);
  auto found = HV_CO_TRY(co_await find_site_row(*state.db, site_sql, site));
  if (!found) {
    // Deleted by an earlier attempt (or a repeated request): there is nothing left to take down.
    hv::log::info(log_target, "site already deleted", {{"site_id", site_text.c_str()}});
    co_return JobResult{};
  }
  const auto row = HV_CO_TRY(decode_site(*found));
  // A null version falls back to the default, so a PHP site without one has its pool removed from,
  // and the reload sent to, the default version's PHP-FPM.
  const std::string php_version = row.php_version.value_or(std::string(validate::default_php_version));
  // A type that does not parse as a managed application takes the PHP-FPM path below.
  const bool managed_app = runtime::resolve::parse_managed_app(row.app_type).has_value();
  auto helper = HV_CO_TRY(co_await helper_for_account(state, row.account_id));

  if (managed_app) {
    // The application is stopped before its unit goes; whether it was running does not matter.
    hc::Request stop = hc::req::AppControl{site_text, hc::AppAction::Stop};
    (void)co_await helper->call(std::move(stop));
    // Unlike the stop, whose result is dropped, a failure here ends the run with the vhost and the
    // row still in place.
    hc::Request unit = hc::req::DeleteAppUnit{site_text};
    HV_CO_TRY(co_await call(helper, std::move(unit), ResponseKind::AppUnitDeleted,
                            "unexpected response to DeleteAppUnit: {}"));
    steps.push_back(AppTornDown{site});
    HV_CO_TRY(co_await journal(steps));
  }

  // The vhost goes and nginx loads the host's vhosts without it before the certificate it names
  // goes: nginx refuses a configuration that names a missing file, and with it every other site's
  // change on the host, so no step may leave one behind.
  hc::Request vhost = hc::req::DeleteNginxVhost{site_text};
  HV_CO_TRY(co_await call(helper, std::move(vhost), ResponseKind::NginxVhostDeleted,
                          "unexpected response to DeleteNginxVhost: {}"));
  steps.push_back(NginxVhostDeleted{site});
  HV_CO_TRY(co_await journal(steps));

  // A failed reload ends the run before the certificate is touched, so nginx still finds the file
  // if its loaded configuration names it.
  HV_CO_TRY(co_await site_steps::reload_nginx(helper));
  steps.push_back(NginxReloaded{});
  HV_CO_TRY(co_await journal(steps));

  // Sent for managed and PHP sites alike; the row read above does not tell whether the site has a
  // certificate.
  hc::Request cert = hc::req::DeleteCert{site_text};
  HV_CO_TRY(co_await call(helper, std::move(cert), ResponseKind::CertDeleted, "unexpected response to DeleteCert: {}"));
  steps.push_back(CertDeleted{site});
  HV_CO_TRY(co_await journal(steps));

  // By now nginx has reloaded without the vhost, so it no longer passes this site's requests to
  // the pool being removed.
  if (!managed_app) {
    hc::Request pool = hc::req::DeletePhpFpmPool{site_text, php_version};
    HV_CO_TRY(co_await call(helper, std::move(pool), ResponseKind::PhpFpmPoolDeleted,
                            "unexpected response to DeletePhpFpmPool: {}"));
    steps.push_back(PhpFpmPoolDeleted{site, php_version});
    HV_CO_TRY(co_await journal(steps));

    // A running PHP-FPM keeps serving a pool until it reloads its configuration. The request names
    // the version, not the site, as one PHP-FPM can serve the pools of several sites.
    hc::Request reload_fpm = hc::req::ReloadPhpFpm{php_version};
    HV_CO_TRY(co_await call(helper, std::move(reload_fpm), ResponseKind::PhpFpmReloaded,
                            "unexpected response to ReloadPhpFpm: {}"));
    steps.push_back(PhpFpmReloaded{php_version});
    HV_CO_TRY(co_await journal(steps));
  }

  {
    auto conn = co_await state.db->acquire();
    if (!conn) co_return db("delete site row: {}", conn.error());
    auto deleted = co_await conn->execute(delete_sql, site.value);
    // Only an error fails the step; the number of rows deleted is not looked at.
    if (!deleted)
      co_return db("delete site row: {}", deleted.error());
  }
  steps.push_back(SiteRowDeleted{site});
  HV_CO_TRY(co_await journal(steps));
  co_return JobResult{};
}

}  // namespace halvenord::jobs::kinds::delete_site
