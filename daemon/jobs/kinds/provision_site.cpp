/*
 * Brings a new site into service on its account's host, and takes such a run back one step at a
 * time. provision() checks the payload, loads the site joined to its account, picks the helper for
 * that account and makes the document root, then hands over to run_app for a managed application
 * type or run_php for the rest. Both append to the caller's `steps` and write the journal after
 * each recorded effect, before the next one starts. rollback() undoes a single recorded step,
 * while failed() marks the site when the job is given up. Claiming an application's port relies on
 * a unique violation to detect a lost race.
 */
#include "daemon/jobs/kinds/provision_site.hpp"

#include "common/log.hpp"
#include "daemon/jobs/kinds/cert_renew.hpp"
#include "daemon/jobs/kinds/site_files.hpp"
#include "daemon/jobs/queue.hpp"
#include "daemon/runtime/port_alloc.hpp"
#include "daemon/runtime/resolve.hpp"
#include "daemon/templates/templates.hpp"
#include "daemon/validate/validate.hpp"
#include "daemon/vhost/vhost.hpp"
#include "helper_client/client.hpp"
#include "pg/pool.hpp"

#include <boost/uuid/random_generator.hpp>
#include <fmt/format.h>

#include <filesystem>

// Explicit instantiation: the handler's member code for this kind is generated in this translation
// unit. It needs Kind's functions declared, not defined, so it can stand ahead of their bodies.
template class halvenord::jobs::KindHandler<halvenord::jobs::kinds::provision_site::Kind>;

namespace halvenord::jobs::kinds::provision_site {

namespace {

namespace resolve = runtime::resolve;
using hc::ResponseKind;

constexpr std::string_view log_target = "halvenord::jobs::kinds::provision_site";

// decode_site reads these columns by position, 0 to 8, so a column added or moved here must be
// moved there too. The inner join yields no row for a site whose account row is gone.
constexpr std::string_view site_sql =
    "SELECT a.id, a.os_username, a.os_uid, a.home_dir, s.document_root, s.app_type, s.runtime_version, "
    "s.app_startup, s.app_server FROM sites s JOIN hosting_accounts a ON s.account_id = a.id WHERE s.id = $1";
// claim_app_port depends on this update failing with a unique violation when another site already
// holds the port.
constexpr std::string_view store_app_port_sql = "UPDATE sites SET app_port = $1 WHERE id = $2";
// The site's certificate row at the placeholder paths: a new one, or the one an earlier attempt
// (or a renewal) left there.
constexpr std::string_view placeholder_cert_sql =
    "WITH inserted AS (INSERT INTO certificates (id, site_id, domain, cert_path, key_path, issued_at, expires_at) "
    "SELECT $1, $2, $3, $4, $5, now(), now() WHERE NOT EXISTS "
    "(SELECT 1 FROM certificates WHERE site_id = $2 AND cert_path = $4 AND key_path = $5) "
    "ON CONFLICT DO NOTHING RETURNING id) "
    "SELECT id FROM inserted UNION ALL "
    "(SELECT id FROM certificates WHERE site_id = $2 AND cert_path = $4 AND key_path = $5 "
    "ORDER BY issued_at DESC LIMIT 1) LIMIT 1";
// There is no condition on the old status, so a rerun for a site in 'provisioning_failed' makes it
// active as well.
constexpr std::string_view activate_sql = "UPDATE sites SET status='active' WHERE id = $1";
// The application path ends active but stopped: the site's vhost and unit are in place, and
// run_app makes no call to start the application.
constexpr std::string_view mark_app_stopped_sql =
    "UPDATE sites SET status='active', app_status='stopped' WHERE id = $1";
// Undoing the activation puts the row back as the creating route left it: deleting it would
// lose the site when an interrupted job is resumed. A site marked failed (its job failed for
// good before) stays so.
constexpr std::string_view unactivate_sql =
    "UPDATE sites SET status='provisioning' WHERE id = $1 AND status <> 'provisioning_failed'";
// Back to what the site's creation wrote: an application site starts stopped.
constexpr std::string_view unmark_app_sql =
    "UPDATE sites SET status = CASE WHEN status = 'provisioning_failed' THEN status ELSE 'provisioning' END, "
    "app_status='stopped' WHERE id = $1";
// A job that failed for good: the site is not left waiting for a provisioning that ends no more.
constexpr std::string_view mark_failed_sql =
    "UPDATE sites SET status='provisioning_failed' WHERE id = $1 AND status = 'provisioning'";
// NULL gives the port up: NULLs do not collide under a unique constraint, so many sites may be
// without one at once.
constexpr std::string_view clear_app_port_sql = "UPDATE sites SET app_port = NULL WHERE id = $1";

// The generator keeps state and must not be called from two threads at once, so each thread has
// its own and no lock is needed.
Uuid random_id() {
  static thread_local boost::uuids::random_generator generator;
  return generator();
}

// The optional members are columns that may be NULL. Each path checks those it requires before
// using them, since a PHP site can do without a runtime version or a startup command.
struct SiteRow {
  Uuid account_id{};
  std::optional<std::string> os_username;
  // Signed because PostgreSQL has no unsigned integer type; account_uid turns it into the unsigned
  // uid the helper's requests take.
  std::optional<std::int32_t> os_uid;
  std::optional<std::string> home_dir;
  std::string document_root;
  std::string app_type;
  std::optional<std::string> runtime_version;
  std::optional<std::string> app_startup;
  std::optional<std::string> app_server;
};

// The first column that cannot be decoded ends the function with its error, so a half-filled
// SiteRow is never returned.
hv::Result<SiteRow, JobError> decode_site(const pg::Row& row) {
  SiteRow s;
  s.account_id = HV_TRY(site_column<Uuid>(row, 0));
  s.os_username = HV_TRY(site_column<std::optional<std::string>>(row, 1));
  s.os_uid = HV_TRY(site_column<std::optional<std::int32_t>>(row, 2));
  s.home_dir = HV_TRY(site_column<std::optional<std::string>>(row, 3));
  s.document_root = HV_TRY(site_column<std::string>(row, 4));
  s.app_type = HV_TRY(site_column<std::string>(row, 5));
  s.runtime_version = HV_TRY(site_column<std::optional<std::string>>(row, 6));
  s.app_startup = HV_TRY(site_column<std::optional<std::string>>(row, 7));
  s.app_server = HV_TRY(site_column<std::optional<std::string>>(row, 8));
  return s;
}

// A site being provisioned is served under its first name, whether or not that is stored yet,
// and its pool is the payload's version.
vhost::SiteContextOptions first_name(std::string php_version, std::string domain) {
  vhost::SiteContextOptions options;
  options.php_version = std::move(php_version);
  options.initial_domain = std::move(domain);
  return options;
}

// Gives a failed renewal enqueue its job's name without doubling the prefix: "enqueue: timeout"
// becomes "enqueue cert_renew: timeout", a message without that prefix gets it added, and "notify:
// ..." passes unchanged. All of them come out as database errors.
JobError follow_up_error(const DaemonError& e) {
  if (e.message.starts_with("notify: ")) return JobError::db(e.message);
  std::string_view text = e.message;
  if (text.starts_with("enqueue: ")) text.remove_prefix(std::string_view("enqueue: ").size());
  return JobError::db(fmt::format("enqueue cert_renew: {}", text));
}

// The placeholder certificate row, the `cert_renew` job that obtains the first certificate and
// the activation, committed together: a site is never active without its renewal queued, and a
// renewal never names a row that does not exist.
asio::awaitable<hv::Result<void, JobError>> activate_php_site(pg::Pool pool, SiteId site, std::string domain) {
  const auto site_text = ids::to_string(site.value);
  auto conn = co_await pool.acquire();
  if (!conn) co_return db("placeholder cert row: {}", conn.error());
  auto tx = co_await conn->transaction();
  if (!tx) co_return db("placeholder cert row: {}", tx.error());
  // One query both makes and finds the row. If no placeholder exists, the insert returns the new
  // id. If one exists, the insert selects nothing, the fresh random id goes unused and the second
  // branch returns the newest existing row. Both timestamps are now(), so the placeholder expires
  // the moment it is issued.
  auto row = co_await tx->query_one(placeholder_cert_sql, random_id(), site.value, domain,
                                    fmt::format("/var/lib/halvenore/certs/{}/cert.pem", site_text),
                                    fmt::format("/var/lib/halvenore/certs/{}/key.pem", site_text));
  if (!row) co_return db("placeholder cert row: {}", row.error());
  auto cert_id = row->get<Uuid>(0);
  if (!cert_id) co_return db("placeholder cert row: {}", cert_id.error());

  // A renewal of the site already waiting or under way serves: a rerun queues no second one.
  auto live = co_await live_correlation(*tx, JobKind::cert_renew, PayloadKey::site_id, site.value);
  if (!live) co_return std::unexpected(follow_up_error(live.error()));
  const cert_renew::Payload renewal{site, CertId(*cert_id)};
  // With a live renewal the enqueue reuses that job's correlation id; otherwise the new random id
  // starts a chain of its own. It runs on `tx`, so the job is committed or lost along with the
  // certificate row it names.
  auto queued = co_await queue::enqueue(*tx, JobKind::cert_renew, renewal, live->value_or(random_id()));
  if (!queued) co_return std::unexpected(follow_up_error(queued.error()));

  auto activated = co_await tx->execute(activate_sql, site.value);
  if (!activated) co_return db("activate site: {}", activated.error());
  // Until this succeeds none of the three writes is visible to others, so an error return further
  // up leaves the site's status as it was.
  auto committed = co_await tx->commit();
  if (!committed) co_return db("activate site: {}", committed.error());
  co_return hv::Result<void, JobError>{};
}

// The order follows what depends on what: the pool is written and PHP-FPM reloaded before nginx is
// pointed at it, and the site becomes active last. Each step is pushed after its helper call has
// been confirmed, then journalled before the next call.
asio::awaitable<JobResult> run_php(AppState state, Payload p, std::string domain, SiteRow row,
                                   std::shared_ptr<hc::HelperClient> helper, std::vector<Step>& steps,
                                   Journal<Step>& journal) {
  const SiteId site = p.site_id;
  const auto site_text = ids::to_string(site.value);
  const AccountId account(row.account_id);
  // Rendering comes ahead of the first helper call, so a template error ends the run with no step
  // to undo.
  auto r = HV_CO_TRY(make_renderer());
  auto files = HV_CO_TRY(pool_files(r, site, row.os_username.value_or(""), row.home_dir.value_or(""), p.php_version));

  hc::req::WritePhpFpmPool write_pool{site_text, p.php_version, hc::to_bytes(files.pool),
                                      hc::to_bytes(files.hardening)};
  HV_CO_TRY(co_await call(helper, std::move(write_pool), ResponseKind::PhpFpmPoolWritten,
                          "unexpected response to WritePhpFpmPool: {}"));
  // `steps` belongs to the caller, so the entry is there even when the journal write that follows
  // fails. It carries the account because undoing it has to reach the same account's host.
  steps.push_back(PhpFpmPoolWritten{site, p.php_version, account});
  HV_CO_TRY(co_await journal(steps));

  hc::Request reload_fpm = hc::req::ReloadPhpFpm{p.php_version};
  HV_CO_TRY(co_await call(helper, std::move(reload_fpm), ResponseKind::PhpFpmReloaded,
                          "unexpected response to ReloadPhpFpm: {}"));
  steps.push_back(PhpFpmReloaded{p.php_version, account});
  HV_CO_TRY(co_await journal(steps));

  auto text = HV_CO_TRY(co_await site_vhost_text(*state.db, site, first_name(p.php_version, domain), r));
  hc::req::WriteNginxVhost write_vhost{site_text, hc::to_bytes(text)};
  HV_CO_TRY(co_await call(helper, std::move(write_vhost), ResponseKind::NginxVhostWritten,
                          "unexpected response to WriteNginxVhost (HTTP): {}"));
  steps.push_back(NginxVhostWritten{site, account});
  HV_CO_TRY(co_await journal(steps));

  HV_CO_TRY(co_await site_steps::reload_nginx(helper));
  steps.push_back(NginxReloaded{account});
  HV_CO_TRY(co_await journal(steps));

  // Runs after nginx has reloaded, so the status does not say active while the vhost is still
  // unserved. The commit happens inside, and the step is recorded only once it has succeeded.
  HV_CO_TRY(co_await activate_php_site(*state.db, site, domain));
  steps.push_back(SiteActivated{site});
  HV_CO_TRY(co_await journal(steps));
  co_return JobResult{};
}

// Sets up a managed application behind an nginx proxy: port, vhost, environment file, unit, then
// the database status. The port comes first because the runtime descriptor is built from it.
asio::awaitable<JobResult> run_app(AppState state, Payload p, std::string domain, SiteRow row, resolve::AppKind app,
                                   std::shared_ptr<hc::HelperClient> helper, std::vector<Step>& steps,
                                   Journal<Step>& journal) {
  const SiteId site = p.site_id;
  const auto site_text = ids::to_string(site.value);
  const AccountId account(row.account_id);
  // These three checks precede the port claim, so a site lacking one of the values fails with
  // nothing recorded and no port taken.
  if (!row.os_uid) co_return std::unexpected(JobError::validation("os_uid", "not set on the hosting account"));
  const std::uint32_t uid = HV_CO_TRY(account_uid(*row.os_uid));
  if (!row.runtime_version)
    co_return std::unexpected(JobError::validation("runtime_version", "required for node/python sites"));
  if (!row.app_startup)
    co_return std::unexpected(JobError::validation("app_startup", "required for node/python sites"));

  // The port is already stored in the site's row when this returns. Journalling it at once lets
  // rollback clear the column if a later step fails.
  const std::int32_t port = HV_CO_TRY(co_await claim_app_port(*state.db, site));
  steps.push_back(AppPortAllocated{site, port});
  HV_CO_TRY(co_await journal(steps));

  resolve::SiteRuntimeInput input;
  input.kind = app;
  input.runtime_version = *row.runtime_version;
  input.app_startup = *row.app_startup;
  input.user = row.os_username.value_or("");
  input.app_dir = row.document_root;
  input.app_server = row.app_server;
  input.site_id = site;
  input.app_port = port;
  // A root configured in the state takes precedence over the built-in one.
  const std::string root = state.runtimes_root ? *state.runtimes_root : std::string(resolve::runtimes_root);
  // The descriptor is resolved before the vhost is written, so a runtime that cannot be resolved
  // leaves only the port to undo. Its `drop_in` text is used further down, as the content of the
  // unit.
  auto descriptor = co_await resolve::descriptor(*state.db, std::move(input), root);
  if (!descriptor) {
    co_return std::unexpected(
        JobError::internal(fmt::format("resolve descriptor: {}", descriptor.error().to_string())));
  }

  if (port < 0 || port > 65535) co_return std::unexpected(JobError::internal(fmt::format("port {} > u16", port)));
  auto r = HV_CO_TRY(make_renderer());
  auto text = HV_CO_TRY(co_await site_vhost_text(*state.db, site, first_name(p.php_version, domain), r));
  hc::req::WriteNginxVhost write_vhost{site_text, hc::to_bytes(text)};
  HV_CO_TRY(co_await call(helper, std::move(write_vhost), ResponseKind::NginxVhostWritten,
                          "unexpected response to WriteNginxVhost (app proxy): {}"));
  hc::Request reload_nginx = hc::req::ReloadNginx{};
  HV_CO_TRY(co_await call(helper, std::move(reload_nginx), ResponseKind::NginxReloaded,
                          "unexpected response to ReloadNginx (app): {}"));
  steps.push_back(AppProxyVhostWritten{site, account});
  HV_CO_TRY(co_await journal(steps));

  // The environment file is seeded with zero bytes for the account's uid, and comes before the
  // unit.
  hc::req::WriteAppEnv env{site_text, uid, hc::Bytes{}};
  HV_CO_TRY(co_await call(helper, std::move(env), ResponseKind::AppEnvWritten,
                          "unexpected response to WriteAppEnv (seed): {}"));
  steps.push_back(AppEnvSeeded{site});
  HV_CO_TRY(co_await journal(steps));

  // The helper receives the rendered text and the site's id; the step adds the account so that
  // rollback can find the host to remove the unit from.
  hc::req::WriteAppUnit unit{site_text, hc::to_bytes(descriptor->drop_in)};
  HV_CO_TRY(
      co_await call(helper, std::move(unit), ResponseKind::AppUnitWritten, "unexpected response to WriteAppUnit: {}"));
  steps.push_back(AppUnitWritten{site, account});
  HV_CO_TRY(co_await journal(steps));

  // A single statement on the pool, without a transaction: unlike the PHP path, no certificate row
  // or renewal job has to be committed with it.
  HV_CO_TRY(or_db("mark app site stopped: {}", co_await state.db->execute(mark_app_stopped_sql, site.value)));
  steps.push_back(AppMarkedStopped{site});
  HV_CO_TRY(co_await journal(steps));
  co_return JobResult{};
}

// The document root is made by fs_mkdir, the helper's verb that makes a directory of the account
// as the account's own (the mode of a home, every missing directory on the way). An existing one
// is left as it is: a resumed job makes it again harmlessly, and no rollback removes it (the
// tenant's files may be in it by then).
constexpr std::uint16_t document_root_mode = 0750;

// Turns the stored absolute document root into a path relative to the home, which is what FsMkdir
// takes along with the uid. No step is recorded for it. Both values are checked here since either
// may be NULL in the account's row.
asio::awaitable<JobResult> make_document_root(std::shared_ptr<hc::HelperClient> helper, const SiteRow& row) {
  if (!row.os_uid) co_return std::unexpected(JobError::validation("os_uid", "not set on the hosting account"));
  if (!row.home_dir) co_return std::unexpected(JobError::validation("home_dir", "not set on the hosting account"));
  const std::uint32_t uid = HV_CO_TRY(account_uid(*row.os_uid));
  const auto home = std::filesystem::path(*row.home_dir).lexically_normal();
  // Works on the text alone, because the paths belong to the account's host. With home /srv/h1,
  // the root /srv/h1/web/site gives web/site, while /srv/h1/../h2/web normalises to /srv/h2/web
  // and gives ../h2/web.
  const auto rel = std::filesystem::path(row.document_root).lexically_normal().lexically_relative(home);
  // Three cases are refused: an empty result, as when one path is absolute and the other relative;
  // ".", which is the home itself; and a path that climbs out, starting with "..". Comparing the
  // first component rather than the text keeps a directory named "..data" acceptable.
  if (rel.empty() || rel == "." || *rel.begin() == "..")
    co_return std::unexpected(JobError::validation("document_root", "not under the account's home"));
  hc::req::FsMkdir mkdir{uid, hc::Path(*row.home_dir), rel.generic_string(), document_root_mode};
  HV_CO_TRY(co_await call(helper, std::move(mkdir), ResponseKind::FsDirCreated,
                          "unexpected response to FsMkdir (document root): {}"));
  co_return JobResult{};
}

// Everything up to the branch is common to both kinds of site and adds nothing to `steps`: a
// failure in validation, lookup or making the directory leaves the journal as it was.
asio::awaitable<JobResult> provision(AppState state, Payload payload, std::vector<Step>& steps,
                                     Journal<Step>& journal) {
  // Both reach a root-run nginx and the pool's path: they are checked as a route checks them.
  if (auto version = validate::php_version(payload.php_version); !version) {
    co_return std::unexpected(JobError::validation(version.error().field, version.error().message));
  }
  // From here on the validator's result is used and not the payload's text, so the vhost and the
  // certificate row get the same name. The error is reported under `initial_domain`, the payload's
  // field, instead of the validator's own.
  auto domain = validate::hostname(payload.initial_domain);
  if (!domain) co_return std::unexpected(JobError::validation("initial_domain", domain.error().message));

  const auto found = HV_CO_TRY(co_await site_row(*state.db, site_sql, payload.site_id));
  auto row = HV_CO_TRY(decode_site(found));
  // This one client is used for all helper calls of the run, so the files, reloads and directory
  // land on the account's host.
  auto helper = HV_CO_TRY(co_await helper_for_account(state, row.account_id));
  HV_CO_TRY(co_await make_document_root(helper, row));
  // An application type the parser does not recognise as managed falls through to the PHP path.
  if (const auto app = resolve::parse_managed_app(row.app_type)) {
    co_return co_await run_app(std::move(state), std::move(payload), std::move(*domain), std::move(row), *app,
                               std::move(helper), steps, journal);
  }
  co_return co_await run_php(std::move(state), std::move(payload), std::move(*domain), std::move(row),
                             std::move(helper), steps, journal);
}

}  // namespace

// The pool is checked once here; the functions below dereference state.db without testing it
// again.
asio::awaitable<JobResult> Kind::run(AppState state, Payload payload, std::vector<Step>& steps,
                                     Journal<Step>& journal) {
  if (!state.db) co_return std::unexpected(JobError::internal("no database pool"));
  co_return co_await provision(std::move(state), std::move(payload), steps, journal);
}

// Runs in the caller's transaction and leaves the commit to it. The update matches only a site
// still in 'provisioning', so an active site is untouched, and matching no row is a success too. A
// site activated and then rolled back is in 'provisioning' again and does get marked. The failure
// text is not used.
asio::awaitable<hv::Result<void, pg::Error>> Kind::failed(pg::Transaction& tx, Payload payload, std::string) {
  auto marked = co_await tx.execute(mark_failed_sql, payload.site_id.value);
  if (!marked) co_return std::unexpected(std::move(marked).error());
  co_return hv::Result<void, pg::Error>{};
}

// Undoes exactly one step; a caller with several must call it for each. The final std::get throws
// for an alternative not tested above it, so a new kind of step needs its branch before that line.
asio::awaitable<JobResult> Kind::rollback(AppState state, Step step) {
  if (!state.db) co_return std::unexpected(JobError::internal("no database pool"));
  const pg::Pool pool = *state.db;
  // Two messages because removing a pool is two helper calls, the removal and a PHP-FPM reload,
  // and an unexpected answer is reported for the one it came from.
  if (const auto* s = std::get_if<PhpFpmPoolWritten>(&step)) {
    co_return co_await site_steps::remove_pool(
        state, *s, log_target,
        {"rollback PhpFpmPoolWritten: unexpected response", "rollback PhpFpmPoolWritten reload: unexpected response"});
  }
  if (const auto* s = std::get_if<PhpFpmReloaded>(&step)) {
    co_return co_await site_steps::reload_php_fpm_back(state, *s, log_target, "rollback PhpFpmReloaded: unexpected response");
  }
  if (const auto* s = std::get_if<NginxVhostWritten>(&step)) {
    co_return co_await site_steps::remove_vhost(
        state, *s, log_target,
        {"rollback nginx vhost: unexpected response", "rollback nginx vhost reload: unexpected response"});
  }
  if (const auto* s = std::get_if<NginxReloaded>(&step)) {
    co_return co_await site_steps::reload_nginx_back(state, *s, log_target, "rollback nginx reload: unexpected response");
  }
  // Only the status goes back. The placeholder certificate and a queued renewal stay, and a
  // resumed run picks both up again instead of adding more.
  if (const auto* s = std::get_if<SiteActivated>(&step)) {
    co_return or_db("rollback site row: {}", co_await pool.execute(unactivate_sql, s->site_id.value));
  }
  // Clears the column by site without comparing the port recorded in the step.
  if (const auto* s = std::get_if<AppPortAllocated>(&step)) {
    co_return or_db("rollback app_port: {}", co_await pool.execute(clear_app_port_sql, s->site_id.value));
  }
  if (const auto* s = std::get_if<AppProxyVhostWritten>(&step)) {
    co_return co_await site_steps::remove_vhost(
        state, *s, log_target,
        {"rollback app proxy vhost: unexpected response", "rollback app proxy vhost reload: unexpected response"});
  }
  if (const auto* s = std::get_if<AppUnitWritten>(&step)) {
    co_return co_await site_steps::remove_unit(state, *s, log_target, "rollback app unit: unexpected response");
  }
  // The seed wrote no content, so this step is answered with success and no call to the host.
  if (std::holds_alternative<AppEnvSeeded>(step)) co_return JobResult{};
  const auto& s = std::get<AppMarkedStopped>(step);
  co_return or_db("rollback app site row: {}", co_await pool.execute(unmark_app_sql, s.site_id.value));
}

// Gives the site a port by proposing one and trying to store it; the database decides between
// sites that were offered the same number. It returns the port only after the update has
// succeeded, and sits outside the unnamed namespace so that other translation units can call it.
boost::asio::awaitable<hv::Result<std::int32_t, JobError>> claim_app_port(pg::Pool pool, SiteId site_id) {
  namespace port_alloc = runtime::port_alloc;
  // There is no loop condition: each pass stores the port, fails, or logs the lost race and asks
  // for a fresh proposal.
  for (std::uint32_t attempt = 1;; ++attempt) {
    auto port = co_await port_alloc::allocate(pool);
    if (!port) co_return std::unexpected(JobError::internal(fmt::format("port alloc: {}", port.error().to_string())));

    // The connection is acquired after allocate has returned, so this function does not hold one
    // while the allocator uses the pool. It goes out of scope before the next attempt.
    auto conn = co_await pool.acquire();
    if (!conn) co_return db("persist app_port: {}", conn.error());
    auto stored = co_await conn->execute(store_app_port_sql, *port, site_id.value);
    if (stored) co_return *port;

    // Another site stored the same proposal between our read and our update.
    if (!stored.error().is_unique_violation()) {
      co_return db("persist app_port: {}", stored.error());
    }
    // The bound counts updates tried, not retries. If it were 3, losing attempts 1 and 2 would log
    // and go round again, and losing the third would end with the error.
    if (attempt >= port_alloc::MAX_ALLOC_ATTEMPTS) {
      co_return std::unexpected(JobError::internal(
          fmt::format("app_port allocation lost the race {} times: {}", attempt, stored.error().message())));
    }
    hv::log::warn(log_target, "app_port race lost, retrying allocate", {{"attempt", attempt}, {"port", *port}});
  }
}

}  // namespace halvenord::jobs::kinds::provision_site
