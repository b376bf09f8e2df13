#include "daemon/jobs/kinds/change_php_version.hpp"

#include "common/log.hpp"
#include "daemon/jobs/kinds/site_files.hpp"
#include "daemon/runtime/resolve.hpp"
#include "daemon/validate/validate.hpp"
#include "helper_client/client.hpp"
#include "pg/pool.hpp"

#include <fmt/format.h>

template class halvenord::jobs::KindHandler<halvenord::jobs::kinds::change_php_version::Kind>;

namespace halvenord::jobs::kinds::change_php_version {

namespace {

namespace asio = boost::asio;
namespace hc = helper_client;
using hc::ResponseKind;

constexpr std::string_view log_target = "halvenord::jobs::kinds::change_php_version";

constexpr std::string_view site_sql =
    "SELECT s.php_version, s.app_type, s.document_root, a.os_username, a.home_dir, a.id "
    "FROM sites s JOIN hosting_accounts a ON s.account_id = a.id WHERE s.id = $1";
constexpr std::string_view pool_site_sql =
    "SELECT s.document_root, a.os_username, a.home_dir FROM sites s JOIN hosting_accounts a ON s.account_id = a.id "
    "WHERE s.id = $1";
constexpr std::string_view stored_version_sql = "SELECT php_version FROM sites WHERE id = $1";
constexpr std::string_view update_version_sql = "UPDATE sites SET php_version = $1 WHERE id = $2";

std::string version_or_default(const std::optional<std::string>& v) {
  return v.value_or(std::string(validate::default_php_version));
}

struct SiteRow {
  std::string php_version;  // the stored one, or the default
  std::string app_type;
  std::string document_root;
  std::optional<std::string> os_username;
  std::optional<std::string> home_dir;
  Uuid account_id{};
};

asio::awaitable<hv::Result<SiteRow, JobError>> read_site(pg::Pool pool, SiteId site) {
  const auto failed = [](const pg::Error& e) {
    return std::unexpected(JobError::db(fmt::format("look up site: {}", e.message())));
  };
  auto conn = co_await pool.acquire();
  if (!conn) co_return failed(conn.error());
  auto row = co_await conn->query_opt(site_sql, site.value);
  if (!row) co_return failed(row.error());
  if (!*row) co_return std::unexpected(JobError::validation("site_id", fmt::format("no site row for {}", site)));
  const auto decode = [](const pg::Row& r) -> hv::Result<SiteRow, pg::Error> {
    SiteRow s;
    s.php_version = version_or_default(HV_TRY(r.get<std::optional<std::string>>(0)));
    s.app_type = HV_TRY(r.get<std::string>(1));
    s.document_root = HV_TRY(r.get<std::string>(2));
    s.os_username = HV_TRY(r.get<std::optional<std::string>>(3));
    s.home_dir = HV_TRY(r.get<std::optional<std::string>>(4));
    s.account_id = HV_TRY(r.get<Uuid>(5));
    return s;
  };
  auto decoded = decode(**row);
  if (!decoded) co_return failed(decoded.error());
  co_return std::move(*decoded);
}

vhost::SiteContextOptions serving(std::string php_version) {
  vhost::SiteContextOptions options;
  options.php_version = std::move(php_version);
  return options;
}

// The version the site's row names now, or nullopt when the row is gone.
asio::awaitable<hv::Result<std::optional<std::string>, JobError>> stored_version(pg::Pool pool, SiteId site) {
  const auto failed = [](const pg::Error& e) {
    return std::unexpected(JobError::db(fmt::format("rollback NewPoolWritten look up site: {}", e.message())));
  };
  auto conn = co_await pool.acquire();
  if (!conn) co_return failed(conn.error());
  auto row = co_await conn->query_opt(stored_version_sql, site.value);
  if (!row) co_return failed(row.error());
  if (!*row) co_return std::optional<std::string>{};
  auto version = (*row)->get<std::optional<std::string>>(0);
  if (!version) co_return failed(version.error());
  co_return std::optional<std::string>(version_or_default(*version));
}

// Writes the pool of `version` back from the rows as they are, and loads it.
asio::awaitable<JobResult> restore_pool(AppState state, OldPoolDeleted step) {
  const auto failed = [](const pg::Error& e) {
    return std::unexpected(JobError::db(fmt::format("rollback OldPoolDeleted look up site: {}", e.message())));
  };
  std::string document_root, os_username, home_dir;
  {
    auto conn = co_await state.db->acquire();
    if (!conn) co_return failed(conn.error());
    auto row = co_await conn->query_opt(pool_site_sql, step.site_id.value);
    if (!row) co_return failed(row.error());
    if (!*row) {
      co_return std::unexpected(
          JobError::internal(fmt::format("rollback OldPoolDeleted: no site row for {}", step.site_id)));
    }
    auto root = (*row)->get<std::string>(0);
    auto user = (*row)->get<std::optional<std::string>>(1);
    auto home = (*row)->get<std::optional<std::string>>(2);
    if (!root) co_return failed(root.error());
    if (!user) co_return failed(user.error());
    if (!home) co_return failed(home.error());
    document_root = std::move(*root);
    os_username = user->value_or("");
    home_dir = home->value_or("");
  }
  auto r = HV_CO_TRY(make_renderer("rollback OldPoolDeleted renderer init: {}"));
  auto files = HV_CO_TRY(pool_files(r, step.site_id, os_username, home_dir, document_root, step.old_php_version,
                                    "rollback OldPoolDeleted "));
  auto helper = HV_CO_TRY(co_await rollback_helper(state, step.account_id, step.site_id));
  hc::Request write = hc::req::WritePhpFpmPool{ids::to_string(step.site_id.value), step.old_php_version,
                                               hc::to_bytes(files.pool), hc::to_bytes(files.hardening)};
  HV_CO_TRY(co_await undo_call(helper, std::move(write), ResponseKind::PhpFpmPoolWritten, log_target,
                               "rollback OldPoolDeleted: unexpected response"));
  hc::Request reload = hc::req::ReloadPhpFpm{step.old_php_version};
  co_return co_await undo_call(std::move(helper), std::move(reload), ResponseKind::PhpFpmReloaded, log_target,
                               "rollback OldPoolDeleted reload: unexpected response");
}

// Writes the vhost for the old version back from the rows as they are, and loads it.
asio::awaitable<JobResult> restore_vhost(AppState state, VhostUpdated step) {
  auto r = HV_CO_TRY(make_renderer("rollback VhostUpdated renderer init: {}"));
  auto text = co_await site_vhost_text(*state.db, step.site_id, serving(step.old_php_version), r,
                                       "rollback VhostUpdated render nginx vhost: {}");
  if (!text) {
    co_return std::unexpected(rollback_lookup_error(std::move(text).error(), step.site_id,
                                                    "rollback VhostUpdated look up site: {}",
                                                    "rollback VhostUpdated: no site row for {}"));
  }
  auto helper = HV_CO_TRY(co_await rollback_helper(state, step.account_id, step.site_id));
  hc::Request write = hc::req::WriteNginxVhost{ids::to_string(step.site_id.value), hc::to_bytes(*text)};
  HV_CO_TRY(co_await undo_call(helper, std::move(write), ResponseKind::NginxVhostWritten, log_target,
                               "rollback VhostUpdated: unexpected response"));
  hc::Request reload = hc::req::ReloadNginx{};
  co_return co_await undo_call(std::move(helper), std::move(reload), ResponseKind::NginxReloaded, log_target,
                               "rollback VhostUpdated reload: unexpected response");
}

}  // namespace

asio::awaitable<JobResult> Kind::run(AppState state, Payload payload, std::vector<Step>& steps,
                                     Journal<Step>& journal) {
  if (!state.db) co_return std::unexpected(JobError::internal("no database pool"));
  const SiteId site = payload.site_id;
  const auto site_text = ids::to_string(site.value);
  const std::string& new_version = payload.new_php_version;

  auto row = HV_CO_TRY(co_await read_site(*state.db, site));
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
      pool_files(r, site, row.os_username.value_or(""), row.home_dir.value_or(""), row.document_root, new_version));
  auto vhost_text = HV_CO_TRY(co_await site_vhost_text(*state.db, site, serving(new_version), r));

  hc::Request write_pool =
      hc::req::WritePhpFpmPool{site_text, new_version, hc::to_bytes(files.pool), hc::to_bytes(files.hardening)};
  HV_CO_TRY(co_await call(helper, std::move(write_pool), ResponseKind::PhpFpmPoolWritten,
                          "unexpected response to WritePhpFpmPool (new): {}"));
  steps.push_back(NewPoolWritten{site, new_version, account});
  HV_CO_TRY(co_await journal(steps));

  hc::Request reload_new = hc::req::ReloadPhpFpm{new_version};
  HV_CO_TRY(co_await call(helper, std::move(reload_new), ResponseKind::PhpFpmReloaded,
                          "unexpected response to ReloadPhpFpm (new): {}"));
  steps.push_back(NewPoolReloaded{new_version, account});
  HV_CO_TRY(co_await journal(steps));

  hc::Request write_vhost = hc::req::WriteNginxVhost{site_text, hc::to_bytes(vhost_text)};
  HV_CO_TRY(co_await call(helper, std::move(write_vhost), ResponseKind::NginxVhostWritten,
                          "unexpected response to WriteNginxVhost: {}"));
  steps.push_back(VhostUpdated{site, old_version, account});
  HV_CO_TRY(co_await journal(steps));

  hc::Request reload_nginx = hc::req::ReloadNginx{};
  HV_CO_TRY(co_await call(helper, std::move(reload_nginx), ResponseKind::NginxReloaded,
                          "unexpected response to ReloadNginx: {}"));
  steps.push_back(NginxReloaded{account});
  HV_CO_TRY(co_await journal(steps));

  // Moving to the version the site already runs rewrote its live pool: that one stays.
  if (new_version != old_version) {
    hc::Request delete_old = hc::req::DeletePhpFpmPool{site_text, old_version};
    HV_CO_TRY(co_await call(helper, std::move(delete_old), ResponseKind::PhpFpmPoolDeleted,
                            "unexpected response to DeletePhpFpmPool (old): {}"));
    steps.push_back(OldPoolDeleted{site, old_version, account});
    HV_CO_TRY(co_await journal(steps));

    hc::Request reload_old = hc::req::ReloadPhpFpm{old_version};
    HV_CO_TRY(co_await call(helper, std::move(reload_old), ResponseKind::PhpFpmReloaded,
                            "unexpected response to ReloadPhpFpm (old): {}"));
    steps.push_back(OldPoolReloaded{old_version, account});
    HV_CO_TRY(co_await journal(steps));
  }

  {
    auto conn = co_await state.db->acquire();
    if (!conn)
      co_return std::unexpected(JobError::db(fmt::format("update sites.php_version: {}", conn.error().message())));
    auto updated = co_await conn->execute(update_version_sql, new_version, site.value);
    if (!updated) {
      co_return std::unexpected(JobError::db(fmt::format("update sites.php_version: {}", updated.error().message())));
    }
  }
  steps.push_back(SiteUpdated{site, old_version});
  HV_CO_TRY(co_await journal(steps));
  co_return JobResult{};
}

asio::awaitable<JobResult> Kind::rollback(AppState state, Step step) {
  if (!state.db) co_return std::unexpected(JobError::internal("no database pool"));
  if (const auto* s = std::get_if<NewPoolWritten>(&step)) {
    // The pool of the version the site runs is its live pool (a move to the same version
    // rewrote it): it stays.
    auto stored = HV_CO_TRY(co_await stored_version(*state.db, s->site_id));
    if (stored && *stored == s->php_version) {
      hv::log::info(log_target, "rollback NewPoolWritten: the site runs this pool; it stays",
                    {{"site_id", ids::to_string(s->site_id.value).c_str()}, {"php_version", s->php_version.c_str()}});
      co_return JobResult{};
    }
    hc::Request remove = hc::req::DeletePhpFpmPool{ids::to_string(s->site_id.value), s->php_version};
    HV_CO_TRY(co_await undo_on_host(state, s->account_id, s->site_id, std::move(remove),
                                    ResponseKind::PhpFpmPoolDeleted, log_target,
                                    "rollback NewPoolWritten: unexpected response"));
    hc::Request reload = hc::req::ReloadPhpFpm{s->php_version};
    co_return co_await undo_on_host(state, s->account_id, s->site_id, std::move(reload), ResponseKind::PhpFpmReloaded,
                                    log_target, "rollback NewPoolWritten reload: unexpected response");
  }
  if (const auto* s = std::get_if<NewPoolReloaded>(&step)) {
    hc::Request reload = hc::req::ReloadPhpFpm{s->php_version};
    co_return co_await undo_on_host(state, s->account_id, std::nullopt, std::move(reload), ResponseKind::PhpFpmReloaded,
                                    log_target, "rollback NewPoolReloaded: unexpected response");
  }
  if (const auto* s = std::get_if<VhostUpdated>(&step)) co_return co_await restore_vhost(state, *s);
  if (const auto* s = std::get_if<NginxReloaded>(&step)) {
    hc::Request reload = hc::req::ReloadNginx{};
    co_return co_await undo_on_host(state, s->account_id, std::nullopt, std::move(reload), ResponseKind::NginxReloaded,
                                    log_target, "rollback NginxReloaded: unexpected response");
  }
  if (const auto* s = std::get_if<OldPoolDeleted>(&step)) co_return co_await restore_pool(state, *s);
  if (const auto* s = std::get_if<OldPoolReloaded>(&step)) {
    hc::Request reload = hc::req::ReloadPhpFpm{s->php_version};
    co_return co_await undo_on_host(state, s->account_id, std::nullopt, std::move(reload), ResponseKind::PhpFpmReloaded,
                                    log_target, "rollback OldPoolReloaded: unexpected response");
  }
  const auto& s = std::get<SiteUpdated>(step);
  auto conn = co_await state.db->acquire();
  if (!conn) {
    co_return std::unexpected(
        JobError::db(fmt::format("rollback SiteUpdated reset php_version: {}", conn.error().message())));
  }
  auto reset = co_await conn->execute(update_version_sql, s.old_php_version, s.site_id.value);
  if (!reset) {
    co_return std::unexpected(
        JobError::db(fmt::format("rollback SiteUpdated reset php_version: {}", reset.error().message())));
  }
  co_return JobResult{};
}

}  // namespace halvenord::jobs::kinds::change_php_version
