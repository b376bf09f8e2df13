/*
 * Installs WordPress on a hosted site in stages and takes them back one step at a time. run_steps
 * first makes the checks that can refuse the job, then provisions the database, downloads and
 * extracts the release, writes the configuration, runs the installer and marks the site. Finished
 * stages are appended to `steps` and handed to the journal before the next begins, so a resumed
 * run skips what is recorded there. Kind::rollback relies on what the step itself recorded, such
 * as the created flags, paths and entry names, to remove only what the job added. Kind::run wraps
 * the stages and announces a failure.
 */
#include "daemon/jobs/kinds/wordpress_install.hpp"

#include "auth/encoding.hpp"
#include "auth/random.hpp"
#include "common/log.hpp"
#include "daemon/databases/privileges.hpp"
#include "daemon/jobs/kinds/mariadb_privilege.hpp"
#include "daemon/jobs/kinds/site_files.hpp"
#include "daemon/jobs/kinds/announce.hpp"
#include "daemon/jobs/webhook_dispatch.hpp"
#include "daemon/times.hpp"
#include "helper_client/client.hpp"
#include "pg/pool.hpp"

#include <boost/json/object.hpp>
#include <boost/uuid/random_generator.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <set>
#include <utility>

template class halvenord::jobs::KindHandler<halvenord::jobs::kinds::wordpress_install::Kind>;

namespace halvenord::jobs::kinds::wordpress_install {

namespace {

using hc::ResponseKind;
using P = hc::MariadbPrivilege;

constexpr std::string_view log_target = "halvenord::jobs::kinds::wordpress_install";

constexpr std::string_view staging_dir = "/var/lib/halvenore/wp-staging/";
// Filled with the version and the site's id, so installations of the same version on two sites use
// different archives.
constexpr std::string_view archive_name = "wordpress-{}-{}.tar.gz";
// Used for creating, granting to and dropping the user, and for the configuration. The SQL for the
// host rows spells out the same name, so the two must change together.
constexpr std::string_view db_host = "localhost";

// The site, its account, and whether WordPress is on it already.
constexpr std::string_view site_sql =
    "SELECT s.document_root, s.account_id, ha.os_username, ha.os_uid, ha.home_dir, ha.host_id, s.wordpress_installed_at IS NOT NULL FROM sites s JOIN hosting_accounts ha ON ha.id = s.account_id WHERE s.id = $1";
constexpr std::string_view primary_domain_sql =
    "SELECT domain FROM domains WHERE site_id = $1 AND is_primary = TRUE LIMIT 1";
constexpr std::string_view fallback_domain_sql =
    "SELECT domain FROM domains WHERE site_id = $1 ORDER BY created_at ASC LIMIT 1";
// The rows of the site's names, whichever account holds them.
constexpr std::string_view db_row_sql = "SELECT id, account_id FROM mariadb_dbs WHERE db_name = $1";
// name_row reads these columns by position: id, account, then the password. The database query
// above has only the first two, which is why it is run without asking for a password.
constexpr std::string_view user_row_sql =
    "SELECT id, account_id, encrypted_password FROM mariadb_db_users WHERE db_username = $1";
// The account is part of the condition, so a user row held by another account counts as no row.
constexpr std::string_view stored_password_sql =
    "SELECT encrypted_password FROM mariadb_db_users WHERE id = $1 AND account_id = $2";
constexpr std::string_view insert_db_sql = "INSERT INTO mariadb_dbs (id, account_id, db_name) VALUES ($1, $2, $3)";
constexpr std::string_view insert_user_sql =
    "INSERT INTO mariadb_db_users (id, account_id, db_username, encrypted_password) VALUES ($1, $2, $3, $4)";
// A user kept from before may have its host row already; the insert then changes nothing and the
// new id is dropped.
constexpr std::string_view insert_host_sql =
    "INSERT INTO mariadb_db_user_hosts (id, account_id, user_id, host) VALUES ($1, $2, $3, 'localhost') ON CONFLICT (user_id, host) DO NOTHING";
// On a conflict the existing row keeps its id and gets the new privilege list.
constexpr std::string_view insert_grant_sql =
    "INSERT INTO mariadb_db_grants (id, account_id, db_id, user_id, privileges) VALUES ($1, $2, $3, $4, $5) ON CONFLICT (db_id, user_id) DO UPDATE SET privileges = EXCLUDED.privileges";
constexpr std::string_view finalise_sql =
    "UPDATE sites SET wordpress_installed_at = $1, wordpress_version = $2 WHERE id = $3";
constexpr std::string_view failed_site_sql =
    "SELECT s.account_id, ha.host_id FROM sites s JOIN hosting_accounts ha ON ha.id = s.account_id WHERE s.id = $1";

// Rollback.
constexpr std::string_view clear_site_sql =
    "UPDATE sites SET wordpress_installed_at = NULL, wordpress_version = NULL WHERE id = $1";
constexpr std::string_view account_home_sql = "SELECT os_uid, home_dir FROM hosting_accounts WHERE id = $1";
constexpr std::string_view site_home_sql =
    "SELECT ha.os_uid, ha.home_dir FROM sites s JOIN hosting_accounts ha ON ha.id = s.account_id WHERE s.id = $1";
constexpr std::string_view delete_grant_sql = "DELETE FROM mariadb_db_grants WHERE db_id = $1 AND user_id = $2";
constexpr std::string_view delete_host_sql =
    "DELETE FROM mariadb_db_user_hosts WHERE user_id = $1 AND host = 'localhost'";
constexpr std::string_view delete_user_sql = "DELETE FROM mariadb_db_users WHERE id = $1";
constexpr std::string_view delete_db_sql = "DELETE FROM mariadb_dbs WHERE id = $1";

constexpr std::string_view admin_undo_message =
    "rollback WpAdminCreated: no automated undo (no DbExec helper verb in v0.2); primary mitigation is the "
    "WpExtracted docroot wipe + DbProvisioned drop. If both also fail an admin must hand-clean wp_users / "
    "wp_usermeta.";

// The eighteen privileges, in the order of the grant.
constexpr std::array<P, 18> all_privileges = {
    P::Select,          P::Insert,      P::Update,   P::Delete,      P::Create,        P::Drop,
    P::Alter,           P::Index,       P::CreateTmpTables, P::LockTables, P::CreateView, P::ShowView,
    P::Trigger,         P::Execute,     P::CreateRoutine, P::AlterRoutine, P::Event,   P::References,
};

// One generator per thread avoids both a lock and a new seeding for each id. It is not held across
// a co_await, so a coroutine that resumes on another thread does no harm.
Uuid random_id() {
  static thread_local boost::uuids::random_generator generator;
  return generator();
}

// `failure` is a format pattern with one placeholder: "select site: {}" and the text "timeout"
// give "select site: timeout". It is parsed at run time, so a pattern that needs a second argument
// would throw here instead of failing to compile.
std::unexpected<JobError> db_error(std::string_view failure, std::string_view text) {
  return std::unexpected(JobError::db(fmt::format(fmt::runtime(failure), text)));
}

// The length is passed explicitly, so a zero byte in the data does not cut the text short.
std::string text_of(const std::vector<std::uint8_t>& bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// What the run reads about the site.
struct Site {
  std::string document_root;
  Uuid account_id{};
  std::uint32_t uid = 0;
  std::string home_dir;
  std::optional<Uuid> host_id;
  bool installed = false;
};

// Separates two kinds of failure: trouble with the connection, the query or a column's type is a
// database error, while a missing site or an account without uid or home is a validation error
// that names the field.
asio::awaitable<hv::Result<Site, JobError>> load_site(pg::Pool pool, SiteId site) {
  auto conn = co_await pool.acquire();
  if (!conn) co_return db_error("select site: {}", conn.error().message());
  auto row = co_await conn->query_opt(site_sql, site.value);
  if (!row) co_return db_error("select site: {}", row.error().message());
  if (!*row) co_return std::unexpected(JobError::validation("site_id", fmt::format("no sites row for {}", ids::to_string(site.value))));
  const pg::Row& r = **row;
  auto docroot = r.get<std::string>(0);
  auto account = r.get<Uuid>(1);
  auto uid = r.get<std::optional<std::int32_t>>(3);
  auto home = r.get<std::optional<std::string>>(4);
  auto host = r.get<std::optional<Uuid>>(5);
  auto installed = r.get<bool>(6);
  if (!docroot) co_return db_error("select site: {}", docroot.error().message());
  if (!account) co_return db_error("select site: {}", account.error().message());
  if (!uid) co_return db_error("select site: {}", uid.error().message());
  if (!home) co_return db_error("select site: {}", home.error().message());
  if (!host) co_return db_error("select site: {}", host.error().message());
  if (!installed) co_return db_error("select site: {}", installed.error().message());
  // The column reads are results that hold optionals: the checks above caught failed reads, and
  // these two catch a NULL in a column that was read well.
  if (!*uid) co_return std::unexpected(JobError::validation("os_uid", "not set on the hosting account"));
  if (!*home) co_return std::unexpected(JobError::validation("home_dir", "not set on the hosting account"));
  Site s;
  s.document_root = std::move(*docroot);
  s.account_id = *account;
  // account_uid may refuse the number, and its error then ends the load.
  s.uid = HV_CO_TRY(account_uid(**uid));
  s.home_dir = std::move(**home);
  s.host_id = *host;
  s.installed = *installed;
  co_return s;
}

// The site's host name: its primary domain, else its earliest.
asio::awaitable<hv::Result<std::string, JobError>> site_domain(pg::Pool pool, SiteId site) {
  auto conn = co_await pool.acquire();
  if (!conn) co_return db_error("select primary domain: {}", conn.error().message());
  // The fallback query runs only when the primary one finds no row. An error in either ends the
  // search at once, under the message that belongs to that query.
  for (const auto& [sql, failure] : {std::pair{primary_domain_sql, std::string_view("select primary domain: {}")},
                                     std::pair{fallback_domain_sql, std::string_view("select fallback domain: {}")}}) {
    auto row = co_await conn->query_opt(sql, site.value);
    if (!row) co_return db_error(failure, row.error().message());
    if (!*row) continue;
    auto name = (*row)->get<std::string>(0);
    if (!name) co_return db_error(failure, name.error().message());
    co_return std::move(*name);
  }
  co_return std::unexpected(JobError::validation("domain", "site has no domain"));
}

hv::Result<std::string, JobError> open_password(const AppState& state, const std::vector<std::uint8_t>& sealed) {
  if (!state.master_key) return std::unexpected(JobError::internal("open db password: no master key"));
  auto opened = secretbox::open(*state.master_key, sealed);
  if (!opened) return std::unexpected(JobError::internal("open db password: " + opened.error().to_string()));
  return text_of(*opened);
}

// The password the database user of an earlier attempt holds, from its row.
asio::awaitable<hv::Result<std::string, JobError>> stored_password(AppState state, DbUserId user, Uuid account) {
  std::vector<std::uint8_t> sealed;
  {
    // The connection lives only in this block, so it is not held while the password is decrypted.
    auto conn = co_await state.db->acquire();
    if (!conn) co_return db_error("select db user password: {}", conn.error().message());
    auto row = co_await conn->query_opt(stored_password_sql, user.value, account);
    if (!row) co_return db_error("select db user password: {}", row.error().message());
    if (!*row) {
      co_return std::unexpected(
          JobError::validation("db_user_id", fmt::format("no mariadb_db_users row for {}", ids::to_string(user.value))));
    }
    auto bytes = (*row)->get<pg::Bytes>(0);
    if (!bytes) co_return db_error("select db user password: {}", bytes.error().message());
    sealed = std::move(*bytes);
  }
  co_return open_password(state, sealed);
}

// A warning with text fields.
void warn(std::string_view message, std::initializer_list<std::pair<std::string_view, std::string>> fields) {
  switch (fields.size()) {
    case 0:
      hv::log::warn(log_target, message);
      return;
    case 1:
      hv::log::warn(log_target, message, {{fields.begin()[0].first, fields.begin()[0].second.c_str()}});
      return;
    case 2:
      hv::log::warn(log_target, message,
                    {{fields.begin()[0].first, fields.begin()[0].second.c_str()},
                     {fields.begin()[1].first, fields.begin()[1].second.c_str()}});
      return;
    // Also serves three fields, and logs the first three of a longer list; a caller that needs a
    // fourth must add a case.
    default:
      hv::log::warn(log_target, message,
                    {{fields.begin()[0].first, fields.begin()[0].second.c_str()},
                     {fields.begin()[1].first, fields.begin()[1].second.c_str()},
                     {fields.begin()[2].first, fields.begin()[2].second.c_str()}});
  }
}

// Undoes what a database stage made (see DbProvisioned): the database and the user on the host,
// then the rows, grant and host rows first. A helper call that fails is reported; the rest is
// logged.
asio::awaitable<JobResult> undo_database(pg::Pool pool, std::shared_ptr<hc::HelperClient> helper, DbProvisioned d) {
  // The flags limit the undo to what the stage itself made. With created_db false and created_user
  // true, the user is dropped and its grant, host and user rows go, while the database and its row
  // stay.
  if (d.created_db) {
    hc::Request drop = hc::req::MariadbDeleteDb{d.db_name};
    // A failed drop returns before any row is deleted, so the rows still describe what the host
    // may hold.
    HV_CO_TRY(co_await undo_call(helper, std::move(drop), ResponseKind::MariadbDbDeleted, log_target,
                                 "rollback DbProvisioned MariadbDeleteDb: unexpected response"));
  }
  if (d.created_user) {
    hc::Request drop = hc::req::MariadbDropUser{d.db_user, std::string(db_host)};
    HV_CO_TRY(co_await undo_call(helper, std::move(drop), ResponseKind::MariadbUserDeleted, log_target,
                                 "rollback DbProvisioned MariadbDropUser: unexpected response"));
  }
  // With neither flag set, the grant joined a database and a user that were there before, so its
  // row stays as well.
  if (!d.created_db && !d.created_user) co_return JobResult{};
  auto conn = co_await pool.acquire();
  if (!conn) {
    warn("rollback DbProvisioned delete db_user row", {{"error", conn.error().message()}});
    co_return JobResult{};
  }
  // The grant row names both the database and the user, so it goes when either of them was made by
  // the stage. From here on a failed delete does not stop the ones after it.
  if (auto gone = co_await conn->execute(delete_grant_sql, d.db_id.value, d.db_user_id.value); !gone)
    warn("rollback DbProvisioned delete grant row", {{"error", gone.error().message()}});
  if (d.created_user) {
    if (auto gone = co_await conn->execute(delete_host_sql, d.db_user_id.value); !gone)
      warn("rollback DbProvisioned delete host row", {{"error", gone.error().message()}});
    if (auto gone = co_await conn->execute(delete_user_sql, d.db_user_id.value); !gone)
      warn("rollback DbProvisioned delete db_user row", {{"error", gone.error().message()}});
  }
  if (d.created_db) {
    if (auto gone = co_await conn->execute(delete_db_sql, d.db_id.value); !gone)
      warn("rollback DbProvisioned delete db row", {{"error", gone.error().message()}});
  }
  co_return JobResult{};
}

// The rows of a database stage, in one transaction: the database's and user's rows when this
// run made them, the host row and the grant.
asio::awaitable<JobResult> write_rows(pg::Pool pool, Uuid account, DbProvisioned d, std::vector<std::uint8_t> sealed) {
  auto conn = co_await pool.acquire();
  if (!conn) co_return db_error("insert mariadb_dbs: {}", conn.error().message());
  auto tx = co_await conn->transaction();
  if (!tx) co_return db_error("insert mariadb_dbs: {}", tx.error().message());
  // `d` carries either fresh ids or those of existing rows. An insert for an existing row is
  // skipped, and the host and grant rows below then refer to the id already in the table.
  if (d.created_db) {
    if (auto done = co_await tx->execute(insert_db_sql, d.db_id.value, account, d.db_name); !done)
      co_return db_error("insert mariadb_dbs: {}", done.error().message());
  }
  if (d.created_user) {
    if (auto done = co_await tx->execute(insert_user_sql, d.db_user_id.value, account, d.db_user, pg::Bytes(sealed));
        !done)
      co_return db_error("insert mariadb_db_users: {}", done.error().message());
  }
  // Runs for a reused user too, where the conflict clause absorbs the repeat.
  if (auto done = co_await tx->execute(insert_host_sql, random_id(), account, d.db_user_id.value); !done)
    co_return db_error("insert mariadb_db_user_hosts: {}", done.error().message());
  // The row stores the privileges as SQL keywords, built from the same array that the helper's
  // grant uses, so the table and the host agree.
  std::vector<std::string> keywords;
  for (const auto p : all_privileges) keywords.emplace_back(databases::sql_keyword(p));
  if (auto done = co_await tx->execute(insert_grant_sql, random_id(), account, d.db_id.value, d.db_user_id.value,
                                       keywords);
      !done)
    co_return db_error("insert mariadb_db_grants: {}", done.error().message());
  // Nothing above counts until this succeeds. A failed commit is reported under the grant's
  // message, that being the last statement before it.
  if (auto done = co_await tx->commit(); !done) co_return db_error("insert mariadb_db_grants: {}", done.error().message());
  co_return JobResult{};
}

// The id and holder of a database or user name. `sealed` is set only when name_row was asked for
// the password.
struct Owner {
  Uuid id{};
  Uuid account{};
  std::optional<std::vector<std::uint8_t>> sealed;
};

// The row of a name, whichever account holds it.
asio::awaitable<hv::Result<std::optional<Owner>, JobError>> name_row(pg::Pool pool, std::string_view sql,
                                                                     std::string name, std::string_view failure,
                                                                     bool with_password) {
  auto conn = co_await pool.acquire();
  if (!conn) co_return db_error(failure, conn.error().message());
  auto row = co_await conn->query_opt(sql, name);
  if (!row) co_return db_error(failure, row.error().message());
  // An empty optional means that nobody holds the name, which is a normal answer and lets the
  // caller create it; failures travel as errors.
  if (!*row) co_return std::nullopt;
  auto id = (*row)->get<Uuid>(0);
  auto account = (*row)->get<Uuid>(1);
  if (!id) co_return db_error(failure, id.error().message());
  if (!account) co_return db_error(failure, account.error().message());
  Owner o{*id, *account, std::nullopt};
  if (with_password) {
    auto bytes = (*row)->get<pg::Bytes>(2);
    if (!bytes) co_return db_error(failure, bytes.error().message());
    o.sealed = std::move(*bytes);
  }
  co_return o;
}

// The database stage: the site's database and user (made unless the account has them already),
// the grant of every privilege, and the rows. `password` is this run's, replaced by the stored
// one of a user the account already has. A failure undoes what the stage made.
asio::awaitable<hv::Result<DbProvisioned, JobError>> provision_database(AppState state, SiteId site, Uuid account,
                                                                        std::shared_ptr<hc::HelperClient> helper,
                                                                        std::string& password) {
  const pg::Pool pool = *state.db;
  DbProvisioned d;
  d.db_name = database_name(site);
  d.db_user = database_user(site);
  d.account_id = AccountId(account);
  // Both names are looked up before the host is touched. They are built from only part of the
  // site's id, so a row may belong to another account, and the stage then refuses instead of
  // sharing that account's database or user.
  const auto db_row = HV_CO_TRY(co_await name_row(pool, db_row_sql, d.db_name, "dedup mariadb_dbs: {}", false));
  const auto user_row =
      HV_CO_TRY(co_await name_row(pool, user_row_sql, d.db_user, "dedup mariadb_db_users: {}", true));
  if (db_row && db_row->account != account) {
    co_return std::unexpected(
        JobError::validation("db_name", fmt::format("database {} belongs to another account", d.db_name)));
  }
  if (user_row && user_row->account != account) {
    co_return std::unexpected(
        JobError::validation("db_user", fmt::format("database user {} belongs to another account", d.db_user)));
  }
  // Keeping the id of an existing row lets the host and grant inserts meet their conflict clauses
  // instead of adding a second row.
  d.db_id = DbId(db_row ? db_row->id : random_id());
  d.db_user_id = DbUserId(user_row ? user_row->id : random_id());
  // The existing user keeps its password on the host, so the caller's variable must take that one
  // or the configuration would hold a password that does not work. `sealed` is set here because
  // the lookup above asked for it.
  if (user_row) password = HV_CO_TRY(open_password(state, *user_row->sealed));

  DbProvisioned made = d;  // what the host holds of this run so far
  // A lambda, so that an early return from a failed call leaves only the stage and the undo below
  // still runs. It captures locals by reference and must therefore be awaited within this
  // function.
  auto stage = [&]() -> asio::awaitable<JobResult> {
    if (!db_row) {
      hc::Request create = hc::req::MariadbCreateDb{d.db_name};
      HV_CO_TRY(co_await call(helper, std::move(create), ResponseKind::MariadbDbCreated,
                              "unexpected response to MariadbCreateDb: {}"));
      // Set only after the helper confirmed the creation. A create that failed leaves the flag
      // false, and the undo will not drop a database this run cannot claim.
      made.created_db = d.created_db = true;
    }
    if (!user_row) {
      // The helper receives a hash of the password and not the password itself.
      hc::Request create = hc::req::MariadbCreateUser{d.db_user, std::string(db_host), native_password_hash(password)};
      HV_CO_TRY(co_await call(helper, std::move(create), ResponseKind::MariadbUserCreated,
                              "unexpected response to MariadbCreateUser: {}"));
      made.created_user = d.created_user = true;
    }
    // Granted even when both the database and the user existed, so a reused pair ends up with the
    // full set of privileges.
    hc::Request grant = hc::req::MariadbGrant{d.db_user, std::string(db_host), d.db_name,
                                              std::vector<P>(all_privileges.begin(), all_privileges.end())};
    HV_CO_TRY(co_await call(helper, std::move(grant), ResponseKind::MariadbGranted,
                            "unexpected response to MariadbGrant: {}"));
    std::vector<std::uint8_t> sealed;
    // Only a new user's row stores the password; for a reused one `sealed` stays empty and
    // write_rows does not look at it.
    if (d.created_user) {
      if (!state.master_key) co_return std::unexpected(JobError::internal("seal db password: no master key"));
      auto s = secretbox::seal(*state.master_key, password);
      if (!s) co_return std::unexpected(JobError::internal("seal db password: " + s.error().to_string()));
      sealed = std::move(*s);
    }
    co_return co_await write_rows(pool, account, d, std::move(sealed));
  };
  auto done = co_await stage();
  if (!done) {
    // If the host made nothing there is nothing to undo. Otherwise the outcome of the undo is only
    // logged, and the caller still gets the error that stopped the stage.
    if (made.created_db || made.created_user) {
      auto undone = co_await undo_database(pool, helper, made);
      if (!undone) {
        warn("undo of the database stage failed",
             {{"error", undone.error().to_string()}, {"db_name", d.db_name}, {"db_user", d.db_user}});
      }
    }
    co_return std::unexpected(std::move(done).error());
  }
  co_return d;
}

asio::awaitable<hv::Result<std::set<std::string>, JobError>> list_names(std::shared_ptr<hc::HelperClient> helper,
                                                                         std::uint32_t uid, std::string home,
                                                                         std::string rel) {
  hc::Request list = hc::req::FsReadDir{uid, home, rel};
  // Listing changes nothing on the host, so this call may be repeated. The expected kind is named
  // here, which is why the reply is read below without a null check.
  auto reply = HV_CO_TRY(co_await call(helper, std::move(list), ResponseKind::FsDirListed,
                                       "unexpected response to FsReadDir: {}", Repeat::safe));
  std::set<std::string> names;
  for (const auto& e : reply.get_if<hc::resp::FsDirListed>()->listing.entries) names.insert(e.name);
  co_return names;
}

// The stages; on success the site is marked and the success event queued.
asio::awaitable<JobResult> run_steps(AppState state, Payload payload, std::vector<Step>& steps, Journal<Step>& journal) {
  if (!state.db) co_return std::unexpected(JobError::internal("no database pool"));
  if (!state.clock) co_return std::unexpected(JobError::internal("no clock"));
  const pg::Pool pool = *state.db;
  // Taken at the start of this attempt, so the duration in the success event leaves out the time
  // of earlier attempts.
  const hv::TimePoint started = state.clock->now();
  const SiteId site_id = payload.site_id;

  // Everything that can refuse the job does so before anything changes.
  const Site site = HV_CO_TRY(co_await load_site(pool, site_id));
  if (site.installed) {
    co_return std::unexpected(JobError::validation("site_id", "WordPress is already installed on this site"));
  }
  // The helper takes paths relative to the home, so a document root elsewhere cannot be served. An
  // empty result is valid and means that the home is itself the document root.
  const auto docroot_rel = relative_to_home(site.document_root, site.home_dir);
  if (!docroot_rel) {
    co_return std::unexpected(JobError::validation(
        "document_root", fmt::format("{} is not under the account's home {}", site.document_root, site.home_dir)));
  }
  const std::string domain = HV_CO_TRY(co_await site_domain(pool, site_id));
  if (!state.master_key) co_return std::unexpected(JobError::internal("open admin password: no master key"));
  // Needed only by the installer at the end, but opened here so that a wrong key or a damaged
  // value fails the job while nothing has been changed.
  auto admin_password = open_admin_password(*state.master_key, payload.admin_password_sealed);
  if (!admin_password) co_return std::unexpected(JobError::internal("open admin password: " + admin_password.error()));
  if (!state.wordpress_pinned_version || !state.wordpress_sha256)
    co_return std::unexpected(JobError::internal("no WordPress version pin"));
  const std::string version = *state.wordpress_pinned_version;
  const std::string sha256 = *state.wordpress_sha256;

  auto helper = HV_CO_TRY(co_await helper_for_account(state, site.account_id));
  const AccountId account(site.account_id);

  // The document root as it is before the run: none of the release's names (nor the
  // configuration) may be there, or a failure could not give the site its own files back.
  std::set<std::string> before;
  // Once the start of an extraction is journalled, release files in the document root may be the
  // job's own. Checking for clashes then would make a resumed run refuse its own work, so the
  // listing is skipped and `before` stays empty.
  const bool listed_before = !has_step<WpExtractStarted>(steps);
  if (listed_before) {
    before = HV_CO_TRY(co_await list_names(helper, site.uid, site.home_dir, *docroot_rel));
    if (const auto clashes = clashing_names(before); !clashes.empty()) {
      co_return std::unexpected(JobError::validation(
          "document_root", fmt::format("{} already holds {}: move them away before installing WordPress",
                                       site.document_root, clashes)));
    }
  }

  // Database.
  std::string password = HV_CO_TRY(database_password());
  DbProvisioned database;
  if (const auto* earlier = find_step<DbProvisioned>(steps)) {
    // The user holds the password of the attempt that made it.
    database = *earlier;
    password = HV_CO_TRY(co_await stored_password(state, database.db_user_id, site.account_id));
  } else {
    database = HV_CO_TRY(co_await provision_database(state, site_id, site.account_id, helper, password));
    // Recorded as soon as the stage is complete, so that a failure in any later stage finds the
    // ids and created flags needed to drop the database and user.
    steps.push_back(database);
    HV_CO_TRY(co_await journal(steps));
  }

  // Download.
  const std::string archive = std::string(staging_dir) + fmt::format(fmt::runtime(archive_name), version,
                                                                     ids::to_string(site_id.value));
  if (!has_step<WpDownloaded>(steps)) {
    hc::Request download = hc::req::WpDownload{version, sha256, archive};
    HV_CO_TRY(co_await call(helper, std::move(download), ResponseKind::WpDownloaded,
                            "unexpected response to WpDownload: {}"));
    // The path goes into the step so that the rollback can name the archive in its log.
    steps.push_back(WpDownloaded{archive, sha256});
    HV_CO_TRY(co_await journal(steps));
  }

  // Extraction: what it adds to the document root is what a rollback takes away. The release's
  // names are journalled before it runs, so a run that dies in it (or cannot list the result)
  // is undone too.
  const std::filesystem::path docroot(site.document_root);
  if (!has_step<WpExtracted>(steps)) {
    // A run resumed after this step was journalled but before WpExtracted does not add it a second
    // time; it goes straight to repeating the extraction.
    if (!has_step<WpExtractStarted>(steps)) {
      steps.push_back(WpExtractStarted{site.document_root, release_names, site_id, account});
      HV_CO_TRY(co_await journal(steps));
    }
    hc::Request extract = hc::req::WpExtract{archive, site.home_dir, *docroot_rel, site.uid};
    HV_CO_TRY(co_await call(helper, std::move(extract), ResponseKind::WpExtracted, "unexpected response to WpExtract: {}"));
    const auto after = HV_CO_TRY(co_await list_names(helper, site.uid, site.home_dir, *docroot_rel));
    // A run resumed after the start was journalled no longer knows what lay there before: it
    // takes away the release's names alone.
    std::vector<std::string> added;
    for (const auto& name : after) {
      // The release's names are left out because WpExtractStarted has them. If the root held a.txt
      // before and now holds a.txt, index.php and extra.txt, only extra.txt is recorded. The
      // binary search depends on release_names being sorted.
      if (listed_before && !before.contains(name) && !std::ranges::binary_search(release_names, name))
        added.push_back(name);
    }
    steps.push_back(WpExtracted{site.document_root, std::move(added), site_id, account});
    HV_CO_TRY(co_await journal(steps));
  }

  // Configuration.
  const std::filesystem::path config_path = docroot / "wp-config.php";
  // With the document root at the home itself, a plain join would give "/wp-config.php", so the
  // slash is added only after a non-empty part: "www" becomes "www/wp-config.php". The absolute
  // path above is what the journal gets.
  const std::string config_rel = docroot_rel->empty() ? "wp-config.php" : *docroot_rel + "/wp-config.php";
  if (!has_step<WpConfigWritten>(steps)) {
    // Each call draws new keys and salts. A resumed run that finds the step below does not come
    // here, so the file keeps the secrets it was written with.
    const auto context = HV_CO_TRY(config_context(database.db_name, database.db_user, password));
    const auto renderer = HV_CO_TRY(make_renderer("renderer: {}"));
    auto rendered = templates::render_wp_config(renderer, context);
    if (!rendered) {
      co_return std::unexpected(JobError::internal(fmt::format("render wp-config: {}", rendered.error().to_string())));
    }
    hc::Request write = hc::req::WpWriteConfig{site.home_dir, config_rel, hc::to_bytes(*rendered), site.uid};
    HV_CO_TRY(co_await call(helper, std::move(write), ResponseKind::WpConfigWritten,
                            "unexpected response to WpWriteConfig: {}"));
    steps.push_back(WpConfigWritten{config_path.string(), site_id, account});
    HV_CO_TRY(co_await journal(steps));
  }

  // The installer.
  if (!has_step<WpAdminCreated>(steps)) {
    hc::Request install = hc::req::WpRunInstall{site.home_dir,
                                                *docroot_rel,
                                                fmt::format("https://{}/", domain),
                                                payload.site_title,
                                                payload.admin_username,
                                                payload.admin_email,
                                                std::move(*admin_password),
                                                site.uid};
    HV_CO_TRY(co_await call(helper, std::move(install), ResponseKind::WpInstalled,
                            "unexpected response to WpRunInstall: {}"));
    // Carries no data, as its rollback can only log that the admin has no undo of its own.
    steps.push_back(WpAdminCreated{});
    HV_CO_TRY(co_await journal(steps));
  }

  // Finalisation.
  const hv::TimePoint installed_at = state.clock->now();
  {
    // Scoped so that the connection is given up before the journal and the event are written.
    auto conn = co_await pool.acquire();
    if (!conn) co_return db_error("update sites: {}", conn.error().message());
    if (auto done = co_await conn->execute(finalise_sql, installed_at, version, site_id.value); !done)
      co_return db_error("update sites: {}", done.error().message());
  }
  // Pushed only after the update succeeded; its rollback sets both columns back to NULL.
  steps.push_back(WordpressInstalledRowFinalised{site_id});
  HV_CO_TRY(co_await journal(steps));

  // The success event: a failure to queue it is logged; the installation stands.
  const auto at_text = times::rfc3339(installed_at);
  if (!at_text) {
    warn("wordpress.install.succeeded: serialise webhook payload: instant out of range",
         {{"site_id", ids::to_string(site_id.value)}});
    // The site is already marked and journalled, so a time that cannot be written as text costs
    // only the event and not the job.
    co_return JobResult{};
  }
  boost::json::object announced;
  ids::put_sorted(announced, "account_id", boost::json::value(ids::to_string(site.account_id)));
  ids::put_sorted(announced, "site_id", boost::json::value(ids::to_string(site_id.value)));
  ids::put_sorted(announced, "db_id", boost::json::value(ids::to_string(database.db_id.value)));
  ids::put_sorted(announced, "version", boost::json::value(version));
  ids::put_sorted(announced, "installed_at", boost::json::value(*at_text));
  ids::put_sorted(announced, "duration_secs",
                  boost::json::value(std::chrono::duration_cast<std::chrono::seconds>(installed_at - started).count()));
  // An account without a host leaves the key out instead of sending null.
  if (site.host_id) ids::insert_host_id(announced, site.host_id);
  const auto site_text = ids::to_string(site_id.value);
  co_await announce(state, "wordpress.install.succeeded", boost::json::value(std::move(announced)), log_target,
                    {"site_id", site_text.c_str()});
  co_return JobResult{};
}

// Announces a failed run; its own failures are logged, never returned.
asio::awaitable<void> announce_failure(AppState state, SiteId site, JobError error) {
  if (!state.db) co_return;
  const std::string site_text = ids::to_string(site.value);
  const std::string error_text = error.to_string();
  Uuid account{};
  std::optional<Uuid> host;
  {
    auto conn = co_await state.db->acquire();
    if (!conn) {
      warn("wordpress.install.failed: account_id lookup failed; skipping webhook fan-out",
           {{"error", conn.error().message()}, {"site_id", site_text}});
      co_return;
    }
    auto row = co_await conn->query_opt(failed_site_sql, site.value);
    std::optional<std::string> failed;
    // Gathers the query's failure and those of the column reads into one text, so that a single
    // check below logs them. A missing row is not among them and is handled after it.
    if (!row) failed = row.error().message();
    if (row && *row) {
      auto a = (*row)->get<Uuid>(0);
      auto h = (*row)->get<std::optional<Uuid>>(1);
      if (!a) failed = a.error().message();
      if (!h) failed = h.error().message();
      if (a && h) {
        account = *a;
        host = *h;
      }
    }
    if (failed) {
      warn("wordpress.install.failed: account_id lookup failed; skipping webhook fan-out",
           {{"error", *failed}, {"site_id", site_text}});
      co_return;
    }
    // Reading `row` is valid here because a failed query has already returned above.
    if (!*row) {
      warn("wordpress.install.failed: no site row; skipping webhook fan-out", {{"site_id", site_text}});
      co_return;
    }
  }
  boost::json::object announced;
  ids::put_sorted(announced, "account_id", boost::json::value(ids::to_string(account)));
  ids::put_sorted(announced, "site_id", boost::json::value(site_text));
  ids::put_sorted(announced, "error", boost::json::value(error_text));
  if (host) ids::insert_host_id(announced, host);
  auto queued =
      co_await webhook_dispatch::enqueue(state.db, "wordpress.install.failed", boost::json::value(std::move(announced)));
  if (!queued) warn("wordpress.install.failed: webhook insert failed", {{"error", queued.error().to_string()}});
}

// The account's uid and home for a recorded path: by the step's account, else by its site.
struct Home {
  std::uint32_t uid = 0;
  std::string home;
};
// A recorded account is looked up directly, without needing the site's row. The result is empty
// when there is no row, a NULL uid or home, or a negative uid; rollback then warns and skips the
// step. A database failure is returned as an error instead.
asio::awaitable<hv::Result<std::optional<Home>, JobError>> home_of(pg::Pool pool, std::optional<AccountId> account,
                                                                   SiteId site, std::string_view failure) {
  auto conn = co_await pool.acquire();
  if (!conn) co_return db_error(failure, conn.error().message());
  auto row = account ? co_await conn->query_opt(account_home_sql, account->value)
                     : co_await conn->query_opt(site_home_sql, site.value);
  if (!row) co_return db_error(failure, row.error().message());
  if (!*row) co_return std::nullopt;
  auto uid = (*row)->get<std::optional<std::int32_t>>(0);
  auto home = (*row)->get<std::optional<std::string>>(1);
  if (!uid) co_return db_error(failure, uid.error().message());
  if (!home) co_return db_error(failure, home.error().message());
  if (!*uid || !*home || **uid < 0) co_return std::nullopt;
  co_return Home{static_cast<std::uint32_t>(**uid), std::move(**home)};
}

// One fs_delete of a rollback; every failure is logged.
struct DeleteMessages {
  std::string_view failed;      // "rollback WpExtracted FsDelete failed"
  std::string_view unexpected;  // "rollback WpExtracted FsDelete: unexpected response"
};
constexpr DeleteMessages config_delete{"rollback WpConfigWritten FsDelete failed",
                                       "rollback WpConfigWritten FsDelete: unexpected response"};
constexpr DeleteMessages extracted_delete{"rollback WpExtracted FsDelete failed",
                                          "rollback WpExtracted FsDelete: unexpected response"};
constexpr DeleteMessages started_delete{"rollback WpExtractStarted FsDelete failed",
                                        "rollback WpExtractStarted FsDelete: unexpected response"};

asio::awaitable<void> delete_entry(AppState state, std::optional<AccountId> account, SiteId site, Home home,
                                   std::string rel, bool recursive, DeleteMessages messages) {
  const UndoWarnings warnings{log_target,
                              {messages.failed, std::nullopt},
                              {messages.failed, hv::log::Field{"rel_path", rel.c_str()}},
                              {messages.unexpected, std::nullopt}};
  // `rel` is copied into the request and not moved, because the warnings above hold a pointer to
  // its characters and are used after the request is built.
  hc::Request remove = hc::req::FsDelete{home.uid, home.home, rel, recursive};
  co_await undo_on_host_or_warn(std::move(state), account, site, std::move(remove), ResponseKind::FsDeleted, warnings);
}

// Keeps a recorded name to one entry directly inside the document root. An empty name or "." would
// address the root itself, ".." its parent, and a slash some deeper or other path; a zero byte
// would end the name early for code that reads C strings.
bool plain_entry_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

}  // namespace

// The encoding turns the sealed bytes into plain text that the job's payload can carry as a
// string. open_admin_password reverses the two steps in the opposite order and needs the same key.
hv::Result<std::string, std::string> seal_admin_password(const secretbox::Key& key, std::string_view password) {
  auto sealed = secretbox::seal(key, password);
  if (!sealed) return std::unexpected(sealed.error().to_string());
  return ::auth::base64url_encode(*sealed);
}

hv::Result<std::string, std::string> open_admin_password(const secretbox::Key& key, std::string_view sealed) {
  auto bytes = ::auth::base64url_decode(sealed);
  // Text that does not decode and a box that does not open give different errors; run_steps puts
  // the same prefix before both.
  if (!bytes) return std::unexpected(std::string("invalid base64"));
  auto opened = secretbox::open(key, *bytes);
  if (!opened) return std::unexpected(opened.error().to_string());
  return text_of(*opened);
}

hv::Result<std::string, JobError> database_password() {
  auto made = databases::random_password();
  if (!made) return std::unexpected(JobError::internal(made.error().to_string()));
  return std::move(*made);
}

// Gives 64 random bytes as text. A failing random source is an error, so the zero-filled array is
// never encoded as a secret.
hv::Result<std::string, JobError> config_secret() {
  std::array<std::uint8_t, 64> bytes{};
  if (auto filled = ::auth::fill_random(bytes); !filled)
    return std::unexpected(JobError::internal("random key: " + filled.error().to_string()));
  return ::auth::phc_b64_encode(bytes);
}

// Builds the values for wp-config.php. The password must be the one the database user really
// holds, which is why run_steps settles that before it calls this.
hv::Result<templates::WpConfigContext, JobError> config_context(std::string db_name, std::string db_user,
                                                                std::string db_password) {
  templates::WpConfigContext c;
  c.db_name = std::move(db_name);
  c.db_user = std::move(db_user);
  c.db_password = std::move(db_password);
  c.db_host = std::string(db_host);
  c.db_charset = "utf8mb4";
  c.table_prefix = "wp_";
  // Every key and salt gets its own draw, so no two fields share a secret, and the first failing
  // draw ends the whole build.
  for (std::string* field : {&c.auth_key, &c.secure_auth_key, &c.logged_in_key, &c.nonce_key, &c.auth_salt,
                             &c.secure_auth_salt, &c.logged_in_salt, &c.nonce_salt}) {
    *field = HV_TRY(config_secret());
  }
  return c;
}

// Takes the first twelve hex digits of the id and skips the dashes: a site 3f2a9c1e-7b4d-... gives
// "wp_3f2a9c1e7b4d". The name depends on the id alone, so a later attempt arrives at the same one
// and finds its rows. Shortening means that two sites can share a name, and provision_database
// checks who holds it.
std::string database_name(const SiteId& site) {
  std::string hex;
  for (char c : ids::to_string(site.value)) {
    if (c != '-') hex += c;
    if (hex.size() == 12) break;
  }
  return "wp_" + hex;
}

// Two characters longer than the database's name, 17 in all.
std::string database_user(const SiteId& site) { return database_name(site) + "_u"; }

// Must stay in byte order, because run_steps searches it with a binary search. A name added in the
// wrong place could be missed there and be recorded a second time as an extra entry. The list also
// decides which existing files block an installation and what the rollback of WpExtractStarted
// removes.
const std::vector<std::string> release_names = {
    "index.php",        "license.txt",      "readme.html",         "wp-activate.php",  "wp-admin",
    "wp-blog-header.php", "wp-comments-post.php", "wp-config-sample.php", "wp-content",   "wp-cron.php",
    "wp-includes",      "wp-links-opml.php", "wp-load.php",        "wp-login.php",     "wp-mail.php",
    "wp-settings.php",  "wp-signup.php",    "wp-trackback.php",    "xmlrpc.php",
};

// Returns the clashing names in order, joined by commas, or an empty string if there are none. A
// root with a.txt, index.php and wp-config.php gives "index.php, wp-config.php". The configuration
// is added here because the job writes it although it is not in release_names.
std::string clashing_names(const std::set<std::string>& present) {
  std::vector<std::string> names = release_names;
  names.push_back("wp-config.php");
  std::ranges::sort(names);
  std::string clashes;
  for (const auto& name : names) {
    if (!present.contains(name)) continue;
    clashes += clashes.empty() ? "" : ", ";
    clashes += name;
  }
  return clashes;
}

// An early check that changes nothing. An empty answer means either no clash or that it could not
// be found out: no database, a site of another account, a root outside the home or a helper that
// fails. It therefore does not promise that the run will pass, and run_steps lists the root again
// for itself.
asio::awaitable<std::string> document_root_clashes(AppState state, SiteId site_id, Uuid account) {
  if (!state.db) co_return std::string();
  const auto site = co_await load_site(*state.db, site_id);
  if (!site || site->account_id != account) co_return std::string();
  const auto rel = relative_to_home(site->document_root, site->home_dir);
  if (!rel) co_return std::string();
  auto helper = co_await helper_for_account(state, site->account_id);
  if (!helper) co_return std::string();
  const auto present = co_await list_names(*helper, site->uid, site->home_dir, *rel);
  if (!present) co_return std::string();
  co_return clashing_names(*present);
}

// Compares whole path parts, so "/home/ab" is not under "/home/a". Empty parts and "." are
// dropped: "/home/a//www/./x" under "/home/a/" gives "www/x". A path equal to the home gives an
// empty string, which callers must tell apart from nullopt, the answer for a path outside it.
std::optional<std::string> relative_to_home(std::string_view path, std::string_view home) {
  const auto split = [](std::string_view text) {
    std::vector<std::string_view> parts;
    std::size_t at = 0;
    // The bound includes the end of the text; there the part is empty and is dropped, and the step
    // past the end stops the loop.
    while (at <= text.size()) {
      const std::size_t end = std::min(text.find('/', at), text.size());
      const auto part = text.substr(at, end - at);
      if (!part.empty() && part != ".") parts.push_back(part);
      at = end + 1;
    }
    return parts;
  };
  // Splitting loses the leading slash, so without this test the relative "home/a/www" would pass
  // as lying under "/home/a".
  if (path.starts_with('/') != home.starts_with('/')) return std::nullopt;
  const auto p = split(path);
  const auto h = split(home);
  // The length is compared first because the comparison after it reads as many parts of the path
  // as the home has.
  if (p.size() < h.size() || !std::equal(h.begin(), h.end(), p.begin())) return std::nullopt;
  std::string rel;
  for (std::size_t i = h.size(); i < p.size(); ++i) {
    if (!rel.empty()) rel += '/';
    rel += p[i];
  }
  return rel;
}

std::string Kind::describe(const Step& step) {
  if (const auto* d = std::get_if<DbProvisioned>(&step)) {
    // Written out by hand, and the account's id is not part of this text. The other steps use the
    // shared description.
    return fmt::format("DbProvisioned {{ db_id: {}, db_user_id: {}, db_name: {}, db_user: {}, created_db: {}, "
                       "created_user: {} }}",
                       ids::debug(d->db_id), ids::debug(d->db_user_id), hv::json::debug_quote(d->db_name),
                       hv::json::debug_quote(d->db_user), d->created_db, d->created_user);
  }
  return describe_step(step);
}

asio::awaitable<JobResult> Kind::run(AppState state, Payload payload, std::vector<Step>& steps,
                                     Journal<Step>& journal) {
  // State and payload are passed as copies, since both are still needed for the announcement.
  auto done = co_await run_steps(state, payload, steps, journal);
  // A failure that `defers` accepts is not announced. In either case the caller gets the result of
  // the stages unchanged, whatever becomes of the event.
  if (!done && !defers(state, done.error())) co_await announce_failure(std::move(state), payload.site_id, done.error());
  co_return done;
}

// Undoes one step per call and depends only on that step and the database. The branches for files
// return an error when the account lookup fails, but log and succeed when the account or path
// cannot be resolved, so that such a step does not hold up the rollback.
asio::awaitable<JobResult> Kind::rollback(AppState state, Step step) {
  if (!state.db) co_return std::unexpected(JobError::internal("no database pool"));
  const pg::Pool pool = *state.db;

  if (const auto* s = std::get_if<WordpressInstalledRowFinalised>(&step)) {
    auto conn = co_await pool.acquire();
    std::optional<std::string> failed;
    if (!conn) {
      failed = conn.error().message();
    } else if (auto cleared = co_await conn->execute(clear_site_sql, s->site_id.value); !cleared) {
      failed = cleared.error().message();
    }
    if (failed) warn("rollback WordpressInstalledRowFinalised: update failed", {{"error", *failed}});
    co_return JobResult{};
  }

  if (std::holds_alternative<WpAdminCreated>(step)) {
    warn(admin_undo_message, {});
    co_return JobResult{};
  }

  if (const auto* s = std::get_if<WpConfigWritten>(&step)) {
    const auto home =
        HV_CO_TRY(co_await home_of(pool, s->account_id, s->site_id, "rollback WpConfigWritten lookup: {}"));
    if (!home) {
      warn("rollback WpConfigWritten: cannot resolve account; skipping", {{"config_path", s->config_path}});
      co_return JobResult{};
    }
    const auto rel = relative_to_home(s->config_path, home->home);
    // An empty path would name the home directory itself, so it is skipped like one outside the
    // home.
    if (!rel || rel->empty()) {
      warn("rollback WpConfigWritten: config not under home; skipping",
           {{"config_path", s->config_path}, {"home", home->home}});
      co_return JobResult{};
    }
    // Not recursive, as the configuration is a single file; the extraction's entries below may be
    // directories and are deleted with their contents.
    co_await delete_entry(state, s->account_id, s->site_id, *home, *rel, false, config_delete);
    co_return JobResult{};
  }

  if (const auto* s = std::get_if<WpExtracted>(&step)) {
    const auto home = HV_CO_TRY(co_await home_of(pool, s->account_id, s->site_id, "rollback WpExtracted lookup: {}"));
    if (!home) {
      warn("rollback WpExtracted: cannot resolve account; skipping", {{"docroot", s->docroot}});
      co_return JobResult{};
    }
    const auto rel = relative_to_home(s->docroot, home->home);
    if (!rel) {
      warn("rollback WpExtracted: docroot not under home; skipping", {{"docroot", s->docroot}, {"home", home->home}});
      co_return JobResult{};
    }
    // Only what the extraction added goes; what lay in the document root before stays.
    for (const auto& name : s->added) {
      // A bad name costs only itself, and the names after it are still removed.
      if (!plain_entry_name(name)) {
        warn("rollback WpExtracted: entry name is not a plain name; skipping", {{"name", name}});
        continue;
      }
      // As in run_steps, no slash is put before the name when the document root is the home:
      // "extra.txt" against "www/extra.txt".
      const std::string entry = rel->empty() ? name : *rel + "/" + name;
      co_await delete_entry(state, s->account_id, s->site_id, *home, entry, true, extracted_delete);
    }
    co_return JobResult{};
  }

  if (const auto* s = std::get_if<WpExtractStarted>(&step)) {
    const auto home =
        HV_CO_TRY(co_await home_of(pool, s->account_id, s->site_id, "rollback WpExtractStarted lookup: {}"));
    if (!home) {
      warn("rollback WpExtractStarted: cannot resolve account; skipping", {{"docroot", s->docroot}});
      co_return JobResult{};
    }
    const auto rel = relative_to_home(s->docroot, home->home);
    if (!rel) {
      warn("rollback WpExtractStarted: docroot not under home; skipping",
           {{"docroot", s->docroot}, {"home", home->home}});
      co_return JobResult{};
    }
    // The release's names that are there: none of them was before the run.
    const UndoWarnings unresolved{log_target, {started_delete.failed, std::nullopt}, {}, {}};
    // A missing helper has been logged by this call, so the branch ends without a second warning.
    auto helper = co_await rollback_helper_or_warn(state, s->account_id, s->site_id, unresolved);
    if (!helper) co_return JobResult{};
    // The step was journalled before the extraction ran, so some or all of its names may never
    // have been created. The listing limits the deletions to entries that exist.
    auto present = co_await list_names(helper, home->uid, home->home, *rel);
    if (!present) {
      warn(started_delete.failed, {{"error", present.error().to_string()}, {"rel_path", *rel}});
      co_return JobResult{};
    }
    for (const auto& name : s->names) {
      if (!plain_entry_name(name) || !present->contains(name)) continue;
      const std::string entry = rel->empty() ? name : *rel + "/" + name;
      co_await delete_entry(state, s->account_id, s->site_id, *home, entry, true, started_delete);
    }
    co_return JobResult{};
  }

  if (const auto* s = std::get_if<WpDownloaded>(&step)) {
    warn("rollback WpDownloaded: archive will be pruned by staging sweeper", {{"archive", s->archive_path}});
    co_return JobResult{};
  }

  // The other step types have returned above, which leaves DbProvisioned. A new step type needs
  // its own branch before this line, or std::get would throw.
  const auto& d = std::get<DbProvisioned>(step);
  // Both parts existed before the job, so nothing is dropped and no helper is needed.
  if (!d.created_db && !d.created_user) co_return JobResult{};
  // Unlike the file steps, a helper that cannot be had is returned as an error here, so the
  // created database and user are not silently left on the host.
  auto helper = HV_CO_TRY(co_await rollback_helper(state, d.account_id, std::nullopt));
  co_return co_await undo_database(pool, std::move(helper), d);
}

}  // namespace halvenord::jobs::kinds::wordpress_install
