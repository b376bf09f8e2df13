/*
 * Restores an account, or one of its databases, from a restic snapshot through the helper on the
 * account's host. The run first inserts a restore_runs row, then checks the request, restores the
 * snapshot into a staging directory of its own, imports the dumps found there and, for a full
 * account, swaps in the restored home. Completed steps are appended to the journal as they happen,
 * and rollback later takes them one at a time. A failure after the insert is written to the row
 * before the error is returned, while a failure to queue the final event is merely logged.
 */
#include "daemon/jobs/kinds/restore_run.hpp"

#include "common/log.hpp"
#include "daemon/jobs/kinds/announce.hpp"
#include "daemon/jobs/kinds/backups.hpp"
#include "helper_client/client.hpp"
#include "pg/pool.hpp"

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <utility>

// Emits the handler's code in this file. Kind's functions can be defined further down because the
// instantiation needs just their declarations from the header.
template class halvenord::jobs::KindHandler<halvenord::jobs::kinds::restore_run::Kind>;

namespace halvenord::jobs::kinds::restore_run {

namespace {

using boost::json::object;
using backups::execute;

constexpr std::string_view log_target = "halvenord::jobs::kinds::restore_run";

// No status is given here, yet rollback's update matches rows whose status is 'running', so that
// value has to come from the column's default.
constexpr std::string_view insert_sql = "INSERT INTO restore_runs (id, account_id, snapshot_id, mode, db_name, requested_by) VALUES ($1, $2, $3, $4, $5, $6)";
constexpr std::string_view account_sql = "SELECT os_username, home_dir, os_uid FROM hosting_accounts WHERE id = $1";
constexpr std::string_view dbs_sql = "SELECT db_name FROM mariadb_dbs WHERE account_id = $1";
constexpr std::string_view config_sql = "SELECT destination_url FROM backups_config WHERE account_id = $1";
// The text is $1 and the id $2, whereas the success update takes the id as $1. Unlike the update
// used by rollback, this one does not look at the current status, so run must not issue it after
// recording success.
constexpr std::string_view failed_sql = "UPDATE restore_runs SET finished_at=now(), status='failed', restic_stderr=$1 WHERE id=$2";
constexpr std::string_view succeeded_sql = "UPDATE restore_runs SET finished_at=now(), status='succeeded' WHERE id=$1";
// Inserts one row per channel: an enabled config with two channel ids yields two webhooks. With no
// enabled config or an empty channel list the select yields nothing, and the statement still
// succeeds.
constexpr std::string_view event_sql = "INSERT INTO outgoing_webhooks (id, event_type, payload, target_channel) SELECT gen_random_uuid(), 'restore.completed', $1, ch FROM alerts_config, unnest(channel_ids) AS ch WHERE alert_type = 'restore.completed' AND enabled";
// A rolled-back attempt: only a row that never ended is marked.
constexpr std::string_view interrupted_sql = "UPDATE restore_runs SET finished_at=now(), status='failed', restic_stderr=$1 WHERE id=$2 AND status='running'";

// A run's helper request: Helper with the client's text, or "unexpected: {}".
asio::awaitable<hv::Result<hc::Response, JobError>> ask(std::shared_ptr<hc::HelperClient>& helper, hc::Request request,
                                                       hc::ResponseKind expected) {
  // The expected kind is checked inside call, which is why callers dereference get_if on the reply
  // without testing it for null.
  co_return co_await call(helper, std::move(request), expected, "unexpected: {}");
}

struct Account {
  std::string home_dir;
  std::uint32_t uid = 0;
  // Doubles as the allow list: a dump is imported only if its database name is in here.
  std::vector<std::string> dbs;
  std::string repo;
};

// Collects what a restore needs with three queries on one connection. A missing account or backup
// config is a validation error, but an account without databases is fine and leaves dbs empty.
asio::awaitable<hv::Result<Account, JobError>> read_account(AppState state, Uuid account_id) {
  Account a;
  auto conn = co_await state.db->acquire();
  if (!conn) co_return db("select hosting_accounts: {}", conn.error());
  auto row = co_await conn->query_opt(account_sql, account_id);
  if (!row) co_return db("select hosting_accounts: {}", row.error());
  if (!*row)
    co_return std::unexpected(
        JobError::validation("account_id", fmt::format("no hosting_accounts row for {}", ids::to_string(account_id))));
  auto home = (*row)->get<std::string>(1);
  if (!home) co_return db("select hosting_accounts: {}", home.error());
  auto uid = (*row)->get<std::int32_t>(2);
  if (!uid) co_return db("select hosting_accounts: {}", uid.error());
  a.home_dir = std::move(*home);
  // The column is read as a signed integer, while helper requests carry an unsigned uid. A value
  // account_uid rejects ends the read here.
  a.uid = HV_CO_TRY(account_uid(*uid));
  auto rows = co_await conn->query(dbs_sql, account_id);
  if (!rows) co_return db("select mariadb_dbs: {}", rows.error());
  for (const auto& r : *rows) {
    auto name = r.get<std::string>(0);
    if (!name) co_return db("select mariadb_dbs: {}", name.error());
    a.dbs.push_back(std::move(*name));
  }
  auto config = co_await conn->query_opt(config_sql, account_id);
  if (!config) co_return db("select backups_config: {}", config.error());
  if (!*config)
    co_return std::unexpected(
        JobError::validation("account_id", fmt::format("no backups_config for {}", ids::to_string(account_id))));
  auto repo = (*config)->get<std::string>(0);
  if (!repo) co_return db("select backups_config: {}", repo.error());
  a.repo = std::move(*repo);
  co_return a;
}

// One of the account's snapshots: its full id, and the run that took it (none for a snapshot
// taken before snapshots named their run).
struct Snapshot {
  std::string id;
  std::optional<Uuid> run;
};

// The account's snapshot that `wanted` names (the whole id or a prefix of it), from the
// snapshots restic lists with the account's tag on the account's host.
asio::awaitable<hv::Result<Snapshot, JobError>> own_snapshot(std::shared_ptr<hc::HelperClient>& helper,
                                                               const std::string& repo, Uuid account_id,
                                                               const std::string& wanted) {
  hc::ResticArgs args;
  args.repo = repo;
  args.action = hc::ResticAction::Snapshots;
  // The tag ties a snapshot to its account. Without it, the listing could offer another account's
  // snapshots from the same repository.
  args.tags = {ids::to_string(account_id)};
  auto reply = HV_CO_TRY(co_await ask(helper, hc::req::ResticRun{std::move(args)}, hc::ResponseKind::ResticRan));
  const auto& ran = *reply.get_if<hc::resp::ResticRan>();
  // A failed restic command still arrives as a successful helper reply, so the exit code must be
  // checked before stdout is parsed as JSON.
  if (ran.exit_code != 0) {
    co_return std::unexpected(JobError::helper(fmt::format("restic snapshots exit {}: {}", ran.exit_code, ran.stderr)));
  }
  boost::system::error_code ec;
  const boost::json::value listed = boost::json::parse(ran.stdout, ec);
  if (ec) co_return std::unexpected(JobError::internal("parse restic JSON: " + ec.message()));
  std::vector<Snapshot> matches;
  // Valid JSON that is not an array leaves matches empty and ends in the same validation error as
  // an unknown snapshot.
  if (listed.is_array()) {
    for (const auto& s : listed.get_array()) {
      const auto* id = s.is_object() ? s.get_object().if_contains("id") : nullptr;
      if (id == nullptr || !id->is_string()) continue;
      const std::string_view full = id->get_string();
      // For wanted "ab12", the ids "ab12cd" and "ab12ef" both match and the request is refused
      // below. The same id listed twice counts once, so a repeated entry does not make a prefix
      // ambiguous.
      if (!full.starts_with(wanted) ||
          std::any_of(matches.begin(), matches.end(), [&](const Snapshot& m) { return m.id == full; }))
        continue;
      std::vector<std::string> tags;
      if (const auto* t = s.get_object().if_contains("tags"); t != nullptr && t->is_array())
        for (const auto& e : t->get_array())
          if (e.is_string()) tags.emplace_back(e.get_string());
      // The id is copied because full is a view into the parsed JSON, which is destroyed when this
      // function returns.
      matches.push_back(Snapshot{std::string(full), backups::tagged_run(tags)});
    }
  }
  // A prefix that names several of the account's snapshots names none.
  if (matches.size() != 1)
    co_return std::unexpected(
        JobError::validation("snapshot_id", fmt::format("snapshot {} does not belong to this account", wanted)));
  co_return std::move(matches.front());
}

// The entries of a directory below a home, as the helper lists them.
asio::awaitable<hv::Result<std::vector<hc::FsEntry>, JobError>> list_dir(std::shared_ptr<hc::HelperClient>& helper,
                                                                       std::uint32_t uid, std::string home,
                                                                       std::string rel) {
  // Used in the error text alone; the helper receives home and rel separately. An empty rel means
  // the home itself.
  const std::string shown = rel.empty() ? home : (std::filesystem::path(home) / rel).string();
  hc::req::FsReadDir read{uid, home, rel};
  auto listed = co_await helper->call(std::move(read));
  if (!listed) co_return std::unexpected(JobError::internal(fmt::format("read_dir {}: {}", shown, listed.error())));
  auto* dir = listed->get_if<hc::resp::FsDirListed>();
  if (dir == nullptr) co_return std::unexpected(JobError::helper("unexpected: " + listed->fmt()));
  co_return std::move(dir->listing.entries);
}

}  // namespace

std::string restored_home(std::string_view staging, std::string_view home_dir) {
  // Joining a path with an absolute one discards the left side. With staging "/s/r1" and home
  // "/home/bob" the result is "/s/r1/home/bob"; if the slash stayed it would be "/home/bob", the
  // live home instead of the restored copy.
  if (home_dir.starts_with('/')) home_dir.remove_prefix(1);
  return (std::filesystem::path(staging) / home_dir).string();
}

asio::awaitable<JobResult> Kind::run(AppState state, Payload payload, std::vector<Step>& steps,
                                     Journal<Step>& journal) {
  if (!state.db) co_return std::unexpected(JobError::internal("no database pool"));
  const Uuid account_id = payload.account_id.value;
  auto helper = HV_CO_TRY(co_await helper_for_account(state, account_id));
  // The host only names where the run went in its events: none when it cannot be read.
  const std::optional<Uuid> host_id = (co_await account_host(*state.db, account_id)).value_or(std::nullopt);
  // Null for a full-account restore. The pointer refers into payload, which lives in this
  // coroutine's frame for the whole run.
  const SingleDb* single = std::get_if<SingleDb>(&payload.mode);
  const std::string mode_text = single ? "single_db" : "full_account";
  const std::optional<std::string> db_name = single ? std::optional<std::string>(single->db_name) : std::nullopt;

  const Uuid run_id = backups::new_run_id();
  const std::string run_text = ids::to_string(run_id);
  // The row is inserted before the request is validated, so a refused request also leaves a row
  // that shows why it failed.
  if (auto inserted = co_await execute(state, insert_sql, run_id, account_id, payload.snapshot_id, mode_text, db_name,
                                       payload.requested_by);
      !inserted)
    co_return db("insert restore_runs: {}", inserted.error());
  steps.push_back(RestoreRunRowInserted{run_text});
  HV_CO_TRY(co_await journal(steps));

  // From here on a failing exit ends the row 'failed' (restic's own failure with its stderr).
  bool recorded = false;
  // Wrapping the work in a coroutine makes each co_return, including those hidden in HV_CO_TRY,
  // leave just this lambda, so that the code after it can close the row. Capturing by reference
  // works because run awaits it while its own locals are still alive.
  auto attempt = [&]() -> asio::awaitable<JobResult> {
    if (!backups::snapshot_id_shape(payload.snapshot_id))
      co_return std::unexpected(JobError::validation("snapshot_id", "must be a restic snapshot id"));
    const Account account = HV_CO_TRY(co_await read_account(state, account_id));
    if (db_name && std::find(account.dbs.begin(), account.dbs.end(), *db_name) == account.dbs.end())
      co_return std::unexpected(JobError::validation("db_name", "no such database in this account"));
    const Snapshot found_snapshot = HV_CO_TRY(co_await own_snapshot(helper, account.repo, account_id, payload.snapshot_id));
    // From here on the full id from the listing is used, not the prefix the caller may have sent.
    const std::string& snapshot = found_snapshot.id;

    // The run id is new on each call of run, so another attempt for the same account gets a
    // different directory.
    const std::string staging = fmt::format("{}/{}-{}", staging_root, ids::to_string(account_id), run_text);
    hc::ResticArgs restore;
    restore.repo = account.repo;
    restore.action = hc::ResticAction::Restore;
    restore.paths = {staging};
    restore.snapshot_id = snapshot;
    auto reply = HV_CO_TRY(co_await ask(helper, hc::req::ResticRun{std::move(restore)}, hc::ResponseKind::ResticRan));
    if (const auto& ran = *reply.get_if<hc::resp::ResticRan>(); ran.exit_code != 0) {
      (void)co_await execute(state, failed_sql, ran.stderr, run_id);
      // Stops the handler after the lambda from replacing restic's plain stderr with the formatted
      // error message.
      recorded = true;
      co_return std::unexpected(JobError::helper(fmt::format("restic restore exit {}: {}", ran.exit_code, ran.stderr)));
    }
    // The path and account are stored in the step because rollback has nothing else from which to
    // find the host and directory to clean.
    steps.push_back(ResticRestored{run_text, staging, payload.account_id});
    HV_CO_TRY(co_await journal(steps));

    // The dumps of the snapshot, read where its run wrote them and nowhere else (the dumps of
    // another run the snapshot may hold are not its own). A snapshot without that directory (a
    // backup of an account without databases) holds no dumps.
    const std::string home = restored_home(staging, account.home_dir);
    const std::string dump_rel =
        found_snapshot.run ? backups::run_dump_dir(*found_snapshot.run) : std::string(backups::dump_dir_name);
    const std::string dump_dir = (std::filesystem::path(home) / dump_rel).string();
    // Stays empty when the dump directory is missing. A single-database restore then fails for
    // lack of its dump, while a full restore imports nothing and goes on to swap the home.
    std::vector<hc::FsEntry> entries;
    {
      // Level by level: each directory listed only once its parent's listing shows it.
      std::filesystem::path at;
      bool present = true;
      // For a path "a/b" this lists the home and looks for "a", then lists "a" and looks for "b";
      // the call after the loop lists "a/b" itself. An entry of the right name that is not a
      // directory also ends the walk.
      for (const auto& part : std::filesystem::path(dump_rel)) {
        auto level = HV_CO_TRY(co_await list_dir(helper, account.uid, home, at.string()));
        present = std::any_of(level.begin(), level.end(), [&](const hc::FsEntry& e) {
          return e.kind == hc::FsEntryKind::Dir && e.name == part.string();
        });
        if (!present) break;
        at /= part;
      }
      if (present) entries = HV_CO_TRY(co_await list_dir(helper, account.uid, home, dump_rel));
    }
    const auto import = [&](const std::string& db) -> asio::awaitable<JobResult> {
      // The parameter db hides the error helper of the same name inside this lambda, so failures
      // here have to go through ask.
      hc::req::MariadbImportDump request{db, (std::filesystem::path(dump_dir) / (db + ".sql")).string(), true};
      HV_CO_TRY(co_await ask(helper, std::move(request), hc::ResponseKind::MariadbDumpImported));
      co_return JobResult{};
    };
    // Asked just before each import: the name may have been freed since the run began.
    const auto still_ours = [&](const std::string& name) -> asio::awaitable<hv::Result<bool, JobError>> {
      auto still = co_await backups::still_accounts_db(state, account_id, name);
      if (!still) co_return db("select mariadb_dbs: {}", still.error());
      co_return *still;
    };

    // This branch replaces one database and leaves the live home alone; the swap belongs to the
    // full restore.
    if (single) {
      const auto found = std::find_if(entries.begin(), entries.end(), [&](const hc::FsEntry& e) {
        return e.kind == hc::FsEntryKind::File && e.name == single->db_name + ".sql";
      });
      if (found == entries.end())
        co_return std::unexpected(
            JobError::validation("snapshot", fmt::format("dump for db `{}` not found in snapshot", single->db_name)));
      if (!HV_CO_TRY(co_await still_ours(single->db_name)))
        co_return std::unexpected(JobError::validation("db_name", "no such database in this account"));
      HV_CO_TRY(co_await import(single->db_name));
      steps.push_back(DbImported{run_text, single->db_name});
      HV_CO_TRY(co_await journal(steps));
    } else {
      std::vector<std::string> imported, skipped;
      for (const auto& e : entries) {
        // "shop.sql" has 8 characters, so its stem is the first 4, "shop". A file named just
        // ".sql" would give an empty database name and is passed over.
        if (!e.name.ends_with(".sql") || e.name.size() == 4) continue;
        const std::string stem = e.name.substr(0, e.name.size() - 4);
        // Only the account's own databases: the restored home is the tenant's to write, and a
        // planted dump of another database (mysql.sql) must never reach the server.
        if (e.kind != hc::FsEntryKind::File || std::find(account.dbs.begin(), account.dbs.end(), stem) == account.dbs.end()) {
          hv::log::warn(log_target, "dump skipped: not a database of this account",
                        {{"run_id", run_text.c_str()}, {"file", e.name.c_str()}});
          continue;
        }
        if (!HV_CO_TRY(co_await still_ours(stem))) {
          hv::log::warn(log_target, "dump skipped: the database is no longer the account's",
                        {{"run_id", run_text.c_str()}, {"db_name", stem.c_str()}});
          // Holds names that were the account's at the start but no longer are. Files rejected by
          // the check above are logged and do not appear in the journal step.
          skipped.push_back(stem);
          continue;
        }
        HV_CO_TRY(co_await import(stem));
        imported.push_back(stem);
      }
      steps.push_back(DbsImported{run_text, imported, skipped});
      HV_CO_TRY(co_await journal(steps));
      // Swapped after the imports, so a failing import ends the run with the live home untouched.
      HV_CO_TRY(co_await ask(helper, hc::req::SwapHomeDir{account.home_dir, home}, hc::ResponseKind::HomeDirSwapped));
      steps.push_back(HomeDirSwapped{run_text});
      HV_CO_TRY(co_await journal(steps));
    }

    // Must come after the imports and the swap, since both take their data from this directory.
    HV_CO_TRY(co_await ask(helper, hc::req::DeleteRestoreStaging{staging}, hc::ResponseKind::RestoreStagingDeleted));
    steps.push_back(StagingCleanedUp{run_text});
    HV_CO_TRY(co_await journal(steps));
    if (auto done = co_await execute(state, succeeded_sql, run_id); !done) co_return db("update restore_runs: {}", done.error());
    // Set before the last journal write: if that write fails, the job reports an error but the row
    // keeps its 'succeeded' status.
    recorded = true;
    steps.push_back(RestoreRunRowFinalised{run_text});
    HV_CO_TRY(co_await journal(steps));
    co_return JobResult{};
  };
  if (auto done = co_await attempt(); !done) {
    // Best effort: if this update fails as well, its error is dropped and the caller still gets
    // the one that ended the restore.
    if (!recorded) (void)co_await execute(state, failed_sql, done.error().to_string(), run_id);
    co_return done;
  }

  // The restore is done and recorded: its announcement can no longer fail it.
  object event;
  event["account_id"] = ids::to_string(account_id);
  event["run_id"] = run_text;
  event["mode"] = mode_text;
  // The id as requested, which may be a prefix of the snapshot actually restored.
  event["snapshot_id"] = payload.snapshot_id;
  event["status"] = "succeeded";
  if (host_id) event["host_id"] = ids::to_string(*host_id);
  if (auto done = co_await execute(state, event_sql, boost::json::value(std::move(event))); !done) {
    const std::string error = "fan out webhook: " + done.error().message();
    hv::log::warn(log_target, "restore succeeded; its event was not queued",
                  {{"run_id", run_text.c_str()}, {"error", error.c_str()}});
  }
  co_return JobResult{};
}

// Undoes two kinds of step: the run's row and the staging directory. For the others it reports
// success without acting, so imported databases and a swapped home stay as the run left them.
asio::awaitable<JobResult> Kind::rollback(AppState state, Step step) {
  if (const auto* inserted = std::get_if<RestoreRunRowInserted>(&step)) {
    const auto run_id = ids::parse_uuid(inserted->run_id);
    // Without a pool or a readable id there is no row to update, and the step counts as undone.
    if (!state.db || !run_id) co_return JobResult{};
    // A run that failed on its own has already left 'running', so its recorded error text is kept
    // and this message is not written.
    auto done = co_await execute(state, interrupted_sql, std::string("the restore did not finish"), *run_id);
    if (!done) co_return db("update restore_runs: {}", done.error());
    co_return JobResult{};
  }
  if (const auto* restored = std::get_if<ResticRestored>(&step)) {
    co_return co_await undo_on_host(state, restored->account_id, std::nullopt,
                                    hc::req::DeleteRestoreStaging{restored->staging_path},
                                    hc::ResponseKind::RestoreStagingDeleted, log_target,
                                    "unexpected response to DeleteRestoreStaging");
  }
  co_return JobResult{};
}

}  // namespace halvenord::jobs::kinds::restore_run
