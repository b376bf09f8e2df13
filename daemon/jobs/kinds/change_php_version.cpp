/*
 * Switches a site between PHP-FPM versions through the helper of its account's host, and undoes
 * such a switch one step at a time. The forward path reads the site's row, renders the pool files
 * and the vhost in memory, then sends the helper calls, and writes the database row last. After a
 * call succeeds, its step is appended to the shared step list and journalled, so the journal names
 * what rollback has to undo. Rollback gets a single step and depends on being called newest first,
 * because later undos rely on the row and the pools that earlier ones put back.
 */
#include "daemon/jobs/kinds/change_php_version.hpp"

#include "common/log.hpp"
#include "daemon/jobs/kinds/site_files.hpp"
#include "daemon/runtime/resolve.hpp"
#include "daemon/validate/validate.hpp"
#include "helper_client/client.hpp"
#include "pg/pool.hpp"

#include <fmt/format.h>

// The header declares this instantiation extern, so the handler's code is emitted here; without
// this line, users of the header would not link.
template class halvenord::jobs::KindHandler<halvenord::jobs::kinds::change_php_version::Kind>;

namespace halvenord::jobs::kinds::change_php_version {

namespace {

using hc::ResponseKind;

constexpr std::string_view log_target = "halvenord::jobs::kinds::change_php_version";

// decode_site reads these columns by position, so a change to the select list has to be made there
// as well.
constexpr std::string_view site_sql =
    "SELECT s.php_version, s.app_type, a.os_username, a.home_dir, a.id "
    "FROM sites s JOIN hosting_accounts a ON s.account_id = a.id WHERE s.id = $1";
constexpr std::string_view pool_site_sql =
    "SELECT a.os_username, a.home_dir FROM sites s JOIN hosting_accounts a ON s.account_id = a.id "
    "WHERE s.id = $1";
constexpr std::string_view stored_version_sql = "SELECT php_version FROM sites WHERE id = $1";
// Shared by run, which stores the new version, and the rollback of SiteUpdated, which stores the
// old one.
constexpr std::string_view update_version_sql = "UPDATE sites SET php_version = $1 WHERE id = $2";

// A NULL php_version means the default version. Both run and rollback read the column through this
// function, so a NULL row compares equal to a pool written for the default.
std::string version_or_default(const std::optional<std::string>& v) {
  return v.value_or(std::string(validate::default_php_version));
}

struct SiteRow {
  std::string php_version;  // the stored one, or the default
  std::string app_type;
  std::optional<std::string> os_username;
  std::optional<std::string> home_dir;
  Uuid account_id{};
};

// Stops at the first column that fails to decode and returns its error. A NULL is accepted for the
// version, the user name and the home directory, but the application type and the account id must
// be present.
hv::Result<SiteRow, JobError> decode_site(const pg::Row& row) {
  SiteRow s;
  s.php_version = version_or_default(HV_TRY(site_column<std::optional<std::string>>(row, 0)));
  s.app_type = HV_TRY(site_column<std::string>(row, 1));
  s.os_username = HV_TRY(site_column<std::optional<std::string>>(row, 2));
  s.home_dir = HV_TRY(site_column<std::optional<std::string>>(row, 3));
  s.account_id = HV_TRY(site_column<Uuid>(row, 4));
  return s;
}

// Sets just the PHP version and leaves the other options at their defaults. Run passes the new
// version and the rollback of VhostUpdated the old one, so both vhosts are rendered from the same
// options apart from that.
vhost::SiteContextOptions serving(std::string php_version) {
  vhost::SiteContextOptions options;
  options.php_version = std::move(php_version);
  return options;
}

// The version the site's row names now, or nullopt when the row is gone.
asio::awaitable<hv::Result<std::optional<std::string>, JobError>> stored_version(pg::Pool pool, SiteId site) {
  // Only database failures reach here: a missing row is an answer, not an error.
  const auto failed = [&](JobError e) {
    return std::unexpected(rollback_lookup_error(std::move(e), site, "rollback NewPoolWritten look up site: {}",
                                                 "rollback NewPoolWritten: no site row for {}"));
  };
  auto row = co_await find_site_row(std::move(pool), stored_version_sql, site);
  if (!row) co_return failed(std::move(row).error());
  // An empty result counts as success here, and it makes the rollback of NewPoolWritten remove the
  // pool, since no site is left to run it.
  if (!*row) co_return std::optional<std::string>{};
  auto version = site_column<std::optional<std::string>>(**row, 0);
  if (!version) co_return failed(std::move(version).error());
  co_return std::optional<std::string>(version_or_default(*version));
}

// Writes the pool of the old version back from the rows as they are, and loads it.
asio::awaitable<JobResult> restore_pool(AppState state, OldPoolDeleted step) {
  const auto failed = [&](JobError e) {
    return std::unexpected(rollback_lookup_error(std::move(e), step.site_id, "rollback OldPoolDeleted look up site: {}",
                                                 "rollback OldPoolDeleted: no site row for {}"));
  };
  // Unlike in stored_version, a missing row is an error here: the pool cannot be rendered without
  // the account's user name and home directory.
  auto row = co_await site_row(*state.db, pool_site_sql, step.site_id);
  if (!row) co_return failed(std::move(row).error());
  auto os_username = site_column<std::optional<std::string>>(*row, 0);
  auto home_dir = site_column<std::optional<std::string>>(*row, 1);
  if (!os_username) co_return failed(std::move(os_username).error());
  if (!home_dir) co_return failed(std::move(home_dir).error());

  auto r = HV_CO_TRY(make_renderer("rollback OldPoolDeleted renderer init: {}"));
  // The version comes from the step, while the user name and home directory come from the rows as
  // they stand at rollback time.
  auto files = HV_CO_TRY(pool_files(r, step.site_id, os_username->value_or(""), home_dir->value_or(""),
                                    step.old_php_version, "rollback OldPoolDeleted "));
  auto helper = HV_CO_TRY(co_await rollback_helper(state, step.account_id, step.site_id));
  hc::Request write = hc::req::WritePhpFpmPool{ids::to_string(step.site_id.value), step.old_php_version,
                                               hc::to_bytes(files.pool), hc::to_bytes(files.hardening)};
  HV_CO_TRY(co_await undo_call(helper, std::move(write), ResponseKind::PhpFpmPoolWritten, log_target,
                               "rollback OldPoolDeleted: unexpected response"));
  // PHP-FPM picks up pool files on start or reload, so the restored pool has no socket until this
  // call succeeds.
  hc::Request reload = hc::req::ReloadPhpFpm{step.old_php_version};
  co_return co_await undo_call(std::move(helper), std::move(reload), ResponseKind::PhpFpmReloaded, log_target,
                               "rollback OldPoolDeleted reload: unexpected response");
}

}  // namespace

asio::awaitable<JobResult> Kind::run(AppState state, Payload payload, std::vector<Step>& steps,
                                     Journal<Step>& journal) {
  if (!state.db) co_return std::unexpected(JobError::internal("no database pool"));
  const SiteId site = payload.site_id;
  const auto site_text = ids::to_string(site.value);
  const std::string& new_version = payload.new_php_version;

  const auto found = HV_CO_TRY(co_await site_row(*state.db, site_sql, site));
  auto row = HV_CO_TRY(decode_site(found));
  // A proxied application runs no PHP: moving it would put a PHP vhost in place of its proxy.
  if (runtime::resolve::parse_managed_app(row.app_type)) {
    co_return std::unexpected(
        JobError::validation("app_type", fmt::format("a {} site has no PHP version", row.app_type)));
  }
  const std::string old_version = row.php_version;
  const AccountId account(row.account_id);
  auto helper = HV_CO_TRY(co_await helper_for_account(state, row.account_id));

  // Everything is rendered before anything changes on the host.
  auto r = HV_CO_TRY(make_renderer());
  auto files = HV_CO_TRY(
      pool_files(r, site, row.os_username.value_or(""), row.home_dir.value_or(""), new_version));
  // The row still names the old version at this point, so the new one has to be passed in
  // explicitly.
  auto vhost_text = HV_CO_TRY(co_await site_vhost_text(*state.db, site, serving(new_version), r));

  hc::Request write_pool =
      hc::req::WritePhpFpmPool{site_text, new_version, hc::to_bytes(files.pool), hc::to_bytes(files.hardening)};
  HV_CO_TRY(co_await call(helper, std::move(write_pool), ResponseKind::PhpFpmPoolWritten,
                          "unexpected response to WritePhpFpmPool (new): {}"));
  // Pushed only after the helper confirmed the write; a call that fails leaves no step of its own,
  // and rollback covers just the steps before it.
  steps.push_back(NewPoolWritten{site, new_version, account});
  HV_CO_TRY(co_await journal(steps));

  // The new pool must be listening before nginx is pointed at its socket, otherwise requests for
  // PHP pages would fail with a bad gateway.
  hc::Request reload_new = hc::req::ReloadPhpFpm{new_version};
  HV_CO_TRY(co_await call(helper, std::move(reload_new), ResponseKind::PhpFpmReloaded,
                          "unexpected response to ReloadPhpFpm (new): {}"));
  steps.push_back(NewPoolReloaded{new_version, account});
  HV_CO_TRY(co_await journal(steps));

  hc::Request write_vhost = hc::req::WriteNginxVhost{site_text, hc::to_bytes(vhost_text)};
  HV_CO_TRY(co_await call(helper, std::move(write_vhost), ResponseKind::NginxVhostWritten,
                          "unexpected response to WriteNginxVhost: {}"));
  // The step keeps the old version and not the old vhost text; rollback renders the file again
  // from it.
  steps.push_back(VhostUpdated{site, old_version, account});
  HV_CO_TRY(co_await journal(steps));

  // Nginx serves from the old socket until it reloads, so this has to come before the old pool is
  // deleted.
  HV_CO_TRY(co_await site_steps::reload_nginx(helper));
  steps.push_back(NginxReloaded{account});
  HV_CO_TRY(co_await journal(steps));

  // Moving to the version the site already runs rewrote its live pool: that one stays.
  if (new_version != old_version) {
    // A move from 8.1 to 8.3 journals seven steps in all; one from 8.3 to 8.3 skips this block and
    // journals five.
    hc::Request delete_old = hc::req::DeletePhpFpmPool{site_text, old_version};
    HV_CO_TRY(co_await call(helper, std::move(delete_old), ResponseKind::PhpFpmPoolDeleted,
                            "unexpected response to DeletePhpFpmPool (old): {}"));
    steps.push_back(OldPoolDeleted{site, old_version, account});
    HV_CO_TRY(co_await journal(steps));

    // Deleting the file does not stop the running pool; the old version's PHP-FPM drops it on this
    // reload.
    hc::Request reload_old = hc::req::ReloadPhpFpm{old_version};
    HV_CO_TRY(co_await call(helper, std::move(reload_old), ResponseKind::PhpFpmReloaded,
                            "unexpected response to ReloadPhpFpm (old): {}"));
    steps.push_back(OldPoolReloaded{old_version, account});
    HV_CO_TRY(co_await journal(steps));
  }

  {
    // The block ends the connection's scope before the journal is awaited, so it is not held
    // during that wait.
    auto conn = co_await state.db->acquire();
    if (!conn)
      co_return db("update sites.php_version: {}", conn.error());
    auto updated = co_await conn->execute(update_version_sql, new_version, site.value);
    if (!updated) {
      co_return db("update sites.php_version: {}", updated.error());
    }
  }
  steps.push_back(SiteUpdated{site, old_version});
  HV_CO_TRY(co_await journal(steps));
  co_return JobResult{};
}

// Undoes one step and returns; walking through the journal is up to the caller.
asio::awaitable<JobResult> Kind::rollback(AppState state, Step step) {
  if (!state.db) co_return std::unexpected(JobError::internal("no database pool"));
  if (const auto* s = std::get_if<NewPoolWritten>(&step)) {
    // The pool of the version the site runs is its live pool (a move to the same version
    // rewrote it): it stays.
    auto stored = HV_CO_TRY(co_await stored_version(*state.db, s->site_id));
    // SiteUpdated has been undone by now, so the row names the old version. After a failed move
    // from 8.1 to 8.3 it says 8.1, which differs from the step's 8.3, and the new pool is removed.
    // After one from 8.3 to 8.3 the two match and the pool stays.
    if (stored && *stored == s->php_version) {
      hv::log::info(log_target, "rollback NewPoolWritten: the site runs this pool; it stays",
                    {{"site_id", ids::to_string(s->site_id.value).c_str()}, {"php_version", s->php_version.c_str()}});
      co_return JobResult{};
    }
    co_return co_await site_steps::remove_pool(
        state, *s, log_target,
        {"rollback NewPoolWritten: unexpected response", "rollback NewPoolWritten reload: unexpected response"});
  }
  if (const auto* s = std::get_if<NewPoolReloaded>(&step)) {
    co_return co_await site_steps::reload_php_fpm_back(state, *s, log_target, "rollback NewPoolReloaded: unexpected response");
  }
  if (const auto* s = std::get_if<VhostUpdated>(&step)) {
    const site_steps::VhostRestoreTexts texts{
        "rollback VhostUpdated renderer init: {}",    "rollback VhostUpdated render nginx vhost: {}",
        "rollback VhostUpdated look up site: {}",     "rollback VhostUpdated: no site row for {}",
        "rollback VhostUpdated: unexpected response", "rollback VhostUpdated reload: unexpected response"};
    // The old version's pool is already back when this runs, because OldPoolDeleted is a later
    // step and is undone earlier.
    co_return co_await site_steps::restore_vhost(state, s->account_id, s->site_id, serving(s->old_php_version),
                                                 log_target, texts);
  }
  if (const auto* s = std::get_if<NginxReloaded>(&step)) {
    co_return co_await site_steps::reload_nginx_back(state, *s, log_target, "rollback NginxReloaded: unexpected response");
  }
  if (const auto* s = std::get_if<OldPoolDeleted>(&step)) co_return co_await restore_pool(state, *s);
  if (const auto* s = std::get_if<OldPoolReloaded>(&step)) {
    // This runs before OldPoolDeleted is undone, so the old pool's file is still absent;
    // restore_pool therefore does a reload of its own.
    co_return co_await site_steps::reload_php_fpm_back(state, *s, log_target, "rollback OldPoolReloaded: unexpected response");
  }
  // The last remaining alternative. It carries no account because undoing it touches only the
  // database. A row that held NULL before the job gets the default version written out, which
  // version_or_default reads the same way.
  const auto& s = std::get<SiteUpdated>(step);
  auto conn = co_await state.db->acquire();
  if (!conn) co_return db("rollback SiteUpdated reset php_version: {}", conn.error());
  auto reset = co_await conn->execute(update_version_sql, s.old_php_version, s.site_id.value);
  if (!reset) co_return db("rollback SiteUpdated reset php_version: {}", reset.error());
  co_return JobResult{};
}

}  // namespace halvenord::jobs::kinds::change_php_version
