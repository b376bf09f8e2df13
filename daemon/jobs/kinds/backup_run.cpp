#include "daemon/jobs/kinds/backup_run.hpp"

#include "common/log.hpp"
#include "common/text.hpp"
#include "daemon/config.hpp"
#include "daemon/jobs/kinds/announce.hpp"
#include "daemon/jobs/kinds/backups.hpp"
#include "daemon/jobs/restic_check.hpp"
#include "daemon/jobs/restic_lock.hpp"
#include "daemon/secretbox.hpp"
#include "helper_client/client.hpp"
#include "pg/pool.hpp"

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <utility>

template class halvenord::jobs::KindHandler<halvenord::jobs::kinds::backup_run::Kind>;

namespace halvenord::jobs::kinds::backup_run {

namespace {

using boost::json::object;

constexpr std::string_view log_target = "halvenord::jobs::kinds::backup_run";

constexpr std::string_view insert_sql = "INSERT INTO backups_runs (id, account_id, config_id, started_at, status) VALUES ($1, $2, $3, $4, 'running')";
constexpr std::string_view account_sql = "SELECT os_username, home_dir, os_uid FROM hosting_accounts WHERE id = $1";
constexpr std::string_view dbs_sql = "SELECT db_name FROM mariadb_dbs WHERE account_id = $1 ORDER BY db_name";
constexpr std::string_view config_sql = "SELECT encrypted_credentials, destination_url, retention_daily, retention_weekly, retention_monthly FROM backups_config WHERE id = $1";
constexpr std::string_view succeeded_sql = "UPDATE backups_runs SET finished_at=$1, status='succeeded', snapshot_id=$2, bytes_written=$3 WHERE id=$4";
constexpr std::string_view last_succeeded_sql = "UPDATE backups_config SET last_succeeded_at=$1 WHERE id=$2";
constexpr std::string_view succeeded_event_sql = "INSERT INTO outgoing_webhooks (id, event_type, payload, target_channel) SELECT gen_random_uuid(), 'backup.succeeded', $1, ch FROM alerts_config, unnest(channel_ids) AS ch WHERE alert_type = 'backup.succeeded' AND enabled";
constexpr std::string_view failed_sql = "UPDATE backups_runs SET finished_at=now(), status='failed', restic_stderr=$1 WHERE id=$2";
constexpr std::string_view failed_event_sql = "INSERT INTO outgoing_webhooks (id, event_type, payload, target_channel) SELECT gen_random_uuid(), 'backup.failed', $1, ch FROM alerts_config, unnest(channel_ids) AS ch WHERE alert_type = 'backup.failed' AND enabled";
// A rolled-back attempt: only a row that never ended is marked.
constexpr std::string_view interrupted_sql = "UPDATE backups_runs SET finished_at=now(), status='failed', restic_stderr=$1 WHERE id=$2 AND status='running'";

constexpr std::size_t excerpt_chars = 500;

constexpr std::string_view destination_sql = "SELECT destination_url FROM backups_config WHERE id = $1";


using backups::execute;

struct Account {
  std::string home_dir;
  std::uint32_t uid = 0;
};

struct Config {
  std::optional<pg::Bytes> credentials;
  std::string repo;
  std::int32_t daily = 0, weekly = 0, monthly = 0;
};

// A failure of the run: the job's error, and the text the run row and the event get.
struct Failure {
  JobError error;
  std::optional<std::string> text;  // none: the row is left to the rollback
};

Failure plain(JobError e) { return Failure{std::move(e), std::nullopt}; }
// The row and the event get the failure's own text, without the job error's kind and field
// ("no backups_config row for {}", not "validation: config_id: no backups_config row for {}").
Failure reported(JobError e) {
  std::string text = e.kind == JobError::Kind::Requeued ? e.to_string() : e.message;
  return Failure{std::move(e), std::move(text)};
}

// A helper call's reply as the run judges it: "helper call failed: {}" / "unexpected helper
// response: {}" for the row and the event; Helper with the client's text / "unexpected: {}" for
// the job.
hv::Result<hc::Response, Failure> judged(hc::CallResult reply, hc::ResponseKind expected) {
  if (!reply) {
    const std::string& error = reply.error().text();
    return std::unexpected(Failure{JobError::helper(error), "helper call failed: " + error});
  }
  if (reply->kind() != expected) {
    const std::string shown = reply->fmt();
    return std::unexpected(Failure{JobError::helper("unexpected: " + shown), "unexpected helper response: " + shown});
  }
  return std::move(*reply);
}

// A helper call of the run, judged.
asio::awaitable<hv::Result<hc::Response, Failure>> ask(std::shared_ptr<hc::HelperClient>& helper, hc::Request request,
                                                      hc::ResponseKind expected) {
  co_return judged(co_await helper->call(std::move(request)), expected);
}

// A restic command of the run; its last answer. One that meets the repository locked by
// another command has restic remove the stale locks and runs again (restic_lock::run_unlocking);
// a lock that stays is logged at WARN with its owner, and the command is tried again after
// growing pauses when `wait_for_lock`, else its answer stands. The run holds the repository's turn
// meanwhile, so it waits no longer than restic_lock::held_backoff: then restic's refusal is the
// run's failure, and the turn goes to the next run of the repository.
asio::awaitable<hv::Result<hc::resp::ResticRan, Failure>> restic(const AppState& state,
                                                                std::shared_ptr<hc::HelperClient>& helper,
                                                                hc::ResticArgs args, std::string run_text,
                                                                bool wait_for_lock) {
  const auto backoff = restic_lock::held_backoff(state);
  const std::string repo = config::redact_url(args.repo.value);
  for (int attempt = 1;; ++attempt) {
    auto ran = judged(co_await restic_lock::run_unlocking(helper, args), hc::ResponseKind::ResticRan);
    if (!ran) co_return std::unexpected(std::move(ran).error());
    auto out = *ran->get_if<hc::resp::ResticRan>();
    if (out.exit_code == 0 || !restic_lock::repository_locked(out.stderr)) co_return out;
    const auto pause = wait_for_lock ? restic_lock::pause_before(backoff, attempt) : std::nullopt;
    const std::string owner = restic_lock::lock_owner(out.stderr);
    hv::log::warn(log_target, "restic repository locked",
                  {{"run_id", run_text.c_str()},
                   {"repo", repo.c_str()},
                   {"owner", owner.c_str()},
                   {"retry_in_ms", pause ? static_cast<std::int64_t>(pause->count()) : std::int64_t{-1}}});
    if (!pause) co_return out;
    co_await restic_lock::pause(*pause);
  }
}

// A backup goes only into a repository that passed its last check: one marked damaged, or due
// for a check, is checked first (a damaged one at most once per restic_check::recheck_after),
// and while it fails its check the backup fails with the check's text.
asio::awaitable<hv::Result<void, Failure>> checked_repository(AppState state, std::shared_ptr<hc::HelperClient> helper,
                                                             std::string repo) {
  auto health = co_await restic_check::health(*state.db, repo);
  if (!health) co_return std::unexpected(reported(db("select backup_repositories: {}", health.error()).error()));
  std::optional<std::string> damage = health->damage;
  if ((damage && !health->recently_checked) || (!damage && health->check_due)) {
    auto checked = co_await restic_check::check(state, helper, repo);
    if (checked.kind == restic_check::Outcome::Kind::passed) damage.reset();
    if (checked.kind == restic_check::Outcome::Kind::failed) damage = std::move(checked.text);
  }
  if (damage) co_return std::unexpected(reported(JobError::helper(restic_check::damaged_text(repo, *damage))));
  co_return hv::Result<void, Failure>{};
}

std::optional<boost::json::object> summary_line(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(line, ec);
  if (ec || !v.is_object()) return std::nullopt;
  const auto* type = v.get_object().if_contains("message_type");
  if (type == nullptr || !type->is_string() || type->get_string() != "summary") return std::nullopt;
  return std::move(v.get_object());
}

template <class F>
void each_summary(std::string_view text, F&& f) {
  while (!text.empty()) {
    const auto nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (auto o = summary_line(line); o && f(*o)) return;
  }
}

}  // namespace

std::optional<std::string> parse_snapshot_id(std::string_view stdout_text) {
  std::optional<std::string> out;
  each_summary(stdout_text, [&](const object& o) {
    const auto* id = o.if_contains("snapshot_id");
    if (id == nullptr || !id->is_string()) return false;
    out = std::string(id->get_string());
    return true;
  });
  return out;
}

std::optional<std::int64_t> parse_bytes_added(std::string_view stdout_text) {
  std::optional<std::int64_t> out;
  each_summary(stdout_text, [&](const object& o) {
    const auto* n = o.if_contains("data_added");
    if (n == nullptr) return false;
    if (n->is_int64()) out = n->get_int64();
    else if (n->is_uint64() && n->get_uint64() <= static_cast<std::uint64_t>(INT64_MAX))
      out = static_cast<std::int64_t>(n->get_uint64());
    return out.has_value();
  });
  return out;
}

asio::awaitable<hv::Result<void, JobError>> set_run_failed(AppState state, Uuid run_id, std::string text) {
  auto done = co_await execute(state, failed_sql, text, run_id);
  if (!done) co_return db("update backups_runs: {}", done.error());
  co_return hv::Result<void, JobError>{};
}

asio::awaitable<hv::Result<void, JobError>> emit_backup_failed(AppState state, Uuid account_id, Uuid run_id,
                                                              std::optional<Uuid> host_id, std::string error,
                                                              std::optional<std::string> excerpt) {
  object payload;
  payload["account_id"] = ids::to_string(account_id);
  payload["run_id"] = ids::to_string(run_id);
  payload["error"] = std::move(error);
  payload["restic_stderr_excerpt"] = excerpt ? boost::json::value(*excerpt) : boost::json::value(nullptr);
  if (host_id) payload["host_id"] = ids::to_string(*host_id);
  auto done = co_await execute(state, failed_event_sql, boost::json::value(std::move(payload)));
  if (!done) co_return db("fan out webhook: {}", done.error());
  co_return hv::Result<void, JobError>{};
}

asio::awaitable<void> mark_failed(AppState state, Uuid account_id, Uuid run_id, std::optional<Uuid> host_id,
                                  std::string error, std::optional<std::string> stderr_text) {
  (void)co_await set_run_failed(state, run_id, stderr_text ? *stderr_text : error);
  (void)co_await emit_backup_failed(state, account_id, run_id, host_id, std::move(error), std::move(stderr_text));
}

asio::awaitable<KeyResult> Kind::serialisation_key(AppState state, Payload payload) {
  const Uuid account_id = payload.account_id.value;
  if (!state.db) co_return std::unexpected(JobError::db("select backups_config: no database pool"));
  auto conn = co_await state.db->acquire();
  if (!conn) co_return db("select backups_config: {}", conn.error());
  auto row = co_await conn->query_opt(destination_sql, payload.config_id);
  if (!row) co_return db("select backups_config: {}", row.error());
  if (!*row) co_return SerialisationKey::account(account_id);
  auto url = (*row)->get<std::string>(0);
  if (!url) co_return db("select backups_config: {}", url.error());
  co_return SerialisationKey::account_and_repository(account_id, restic_lock::repository_lock_name(*url));
}

asio::awaitable<JobResult> Kind::run(AppState state, Payload payload, std::vector<Step>& steps,
                                     Journal<Step>& journal) {
  if (!state.db) co_return std::unexpected(JobError::internal("no database pool"));
  const Uuid account_id = payload.account_id.value;
  const auto started = state.clock->now();
  auto helper = HV_CO_TRY(co_await helper_for_account(state, account_id));
  // The host only names where the run went in its events: none when it cannot be read.
  const std::optional<Uuid> host_id = (co_await account_host(*state.db, account_id)).value_or(std::nullopt);

  const Uuid run_id = backups::new_run_id();
  const std::string run_text = ids::to_string(run_id);
  if (auto inserted = co_await execute(state, insert_sql, run_id, account_id, payload.config_id, started); !inserted)
    co_return db("insert backups_runs: {}", inserted.error());
  steps.push_back(BackupsRunRowInserted{run_text});
  HV_CO_TRY(co_await journal(steps));

  // From here on every failing exit ends the row 'failed' and announces it.
  std::optional<std::string> snapshot;
  std::int64_t bytes_added = 0;
  auto attempt = [&]() -> asio::awaitable<hv::Result<void, Failure>> {
    Account account;
    std::vector<std::string> dbs;
    {
      auto conn = co_await state.db->acquire();
      if (!conn) co_return std::unexpected(reported(db("select hosting_accounts: {}", conn.error()).error()));
      auto row = co_await conn->query_opt(account_sql, account_id);
      if (!row) co_return std::unexpected(reported(db("select hosting_accounts: {}", row.error()).error()));
      if (!*row)
        co_return std::unexpected(reported(JobError::validation(
            "account_id", fmt::format("no hosting_accounts row for {}", ids::to_string(account_id)))));
      auto home = (*row)->get<std::string>(1);
      auto uid = (*row)->get<std::int32_t>(2);
      if (!home) co_return std::unexpected(reported(db("select hosting_accounts: {}", home.error()).error()));
      if (!uid) co_return std::unexpected(reported(db("select hosting_accounts: {}", uid.error()).error()));
      auto checked = account_uid(*uid);
      if (!checked) co_return std::unexpected(reported(std::move(checked).error()));
      account = Account{std::move(*home), *checked};
      auto rows = co_await conn->query(dbs_sql, account_id);
      if (!rows) co_return std::unexpected(reported(db("select mariadb_dbs: {}", rows.error()).error()));
      for (const auto& r : *rows) {
        auto name = r.get<std::string>(0);
        if (!name) co_return std::unexpected(reported(db("select mariadb_dbs: {}", name.error()).error()));
        dbs.push_back(std::move(*name));
      }
    }
    const std::string dump_dir = (std::filesystem::path(account.home_dir) / backups::dump_dir_name).string();

    // Whatever an interrupted earlier run left goes first.
    if (auto r = co_await ask(helper, hc::req::CleanupBackupTemp{account.home_dir}, hc::ResponseKind::BackupTempCleaned); !r)
      co_return std::unexpected(std::move(r).error());
    std::vector<std::string> dumped, skipped;
    for (const auto& db : dbs) {
      auto still = co_await backups::still_accounts_db(state, account_id, db);
      if (!still) co_return std::unexpected(reported(jobs::db("select mariadb_dbs: {}", still.error()).error()));
      if (!*still) {
        hv::log::warn(log_target, "database skipped: no longer one of the account's",
                      {{"run_id", run_text.c_str()}, {"db_name", db.c_str()}});
        skipped.push_back(db);
        continue;
      }
      hc::req::MariadbDumpDb dump{db, (std::filesystem::path(dump_dir) / (db + ".sql")).string(), account.uid,
                                  account.uid};
      if (auto r = co_await ask(helper, std::move(dump), hc::ResponseKind::MariadbDbDumped); !r)
        co_return std::unexpected(std::move(r).error());
      dumped.push_back(db);
    }
    steps.push_back(DbsDumped{run_text, dump_dir, std::move(dumped), payload.account_id, std::move(skipped)});
    if (auto j = co_await journal(steps); !j) co_return std::unexpected(reported(std::move(j).error()));

    Config config;
    {
      auto conn = co_await state.db->acquire();
      if (!conn) co_return std::unexpected(reported(db("select backups_config: {}", conn.error()).error()));
      auto row = co_await conn->query_opt(config_sql, payload.config_id);
      if (!row) co_return std::unexpected(reported(db("select backups_config: {}", row.error()).error()));
      if (!*row)
        co_return std::unexpected(reported(JobError::validation(
            "config_id", fmt::format("no backups_config row for {}", ids::to_string(payload.config_id)))));
      auto credentials = (*row)->get<std::optional<pg::Bytes>>(0);
      auto repo = (*row)->get<std::string>(1);
      auto daily = (*row)->get<std::int32_t>(2);
      auto weekly = (*row)->get<std::int32_t>(3);
      auto monthly = (*row)->get<std::int32_t>(4);
      for (const pg::Error* e : {credentials ? nullptr : &credentials.error(), repo ? nullptr : &repo.error(),
                                 daily ? nullptr : &daily.error(), weekly ? nullptr : &weekly.error(),
                                 monthly ? nullptr : &monthly.error()})
        if (e != nullptr) co_return std::unexpected(reported(db("select backups_config: {}", *e).error()));
      config = Config{std::move(*credentials), std::move(*repo), *daily, *weekly, *monthly};
    }
    // The credentials are opened to prove they are sound; the helper holds the repository's
    // own password, and nothing of them is sent.
    if (config.credentials && !config.credentials->empty()) {
      if (!state.master_key)
        co_return std::unexpected(reported(JobError::internal("master_key.open: no master key")));
      auto opened = secretbox::open(*state.master_key, *config.credentials);
      if (!opened) co_return std::unexpected(reported(JobError::internal("master_key.open: " + opened.error().to_string())));
    }
    if (auto sound = co_await checked_repository(state, helper, config.repo); !sound)
      co_return std::unexpected(std::move(sound).error());

    const std::vector<std::string> tags{ids::to_string(account_id)};
    hc::ResticArgs backup;
    backup.repo = config.repo;
    backup.action = hc::ResticAction::Backup;
    backup.paths = {account.home_dir};
    backup.tags = tags;
    auto ran = co_await restic(state, helper, std::move(backup), run_text, /*wait_for_lock=*/true);
    if (!ran) co_return std::unexpected(std::move(ran).error());
    const auto& out = *ran;
    if (out.exit_code != 0) {
      (void)co_await set_run_failed(state, run_id, out.stderr);
      (void)co_await emit_backup_failed(state, account_id, run_id, host_id,
                                        fmt::format("restic backup exit {}", out.exit_code),
                                        hv::text::first_chars(out.stderr, excerpt_chars));
      if (restic_check::may_mean_damage(hc::ResticAction::Backup, out)) co_await restic_check::check(state, helper, config.repo);
      co_return std::unexpected(
          plain(JobError::helper(fmt::format("restic backup exit {}: {}", out.exit_code, out.stderr))));
    }
    snapshot = parse_snapshot_id(out.stdout).value_or("unknown");
    bytes_added = parse_bytes_added(out.stdout).value_or(0);
    steps.push_back(ResticBackedUp{run_text, *snapshot});
    if (auto j = co_await journal(steps); !j) co_return std::unexpected(reported(std::move(j).error()));

    hc::ResticArgs forget;
    forget.repo = config.repo;
    forget.action = hc::ResticAction::Forget;
    forget.tags = tags;
    // Negative counts are not stored by the administrator's route; none would keep nothing.
    forget.keep_daily = static_cast<std::uint32_t>(std::max(config.daily, 0));
    forget.keep_weekly = static_cast<std::uint32_t>(std::max(config.weekly, 0));
    forget.keep_monthly = static_cast<std::uint32_t>(std::max(config.monthly, 0));
    // A retention that meets the repository locked does not wait: the next run applies it.
    auto forgot = co_await restic(state, helper, std::move(forget), run_text, /*wait_for_lock=*/false);
    if (!forgot) co_return std::unexpected(std::move(forgot).error());
    if (const auto& f = *forgot; f.exit_code != 0) {
      hv::log::warn(log_target, "restic forget non-zero (continuing)",
                    {{"run_id", run_text.c_str()}, {"exit_code", f.exit_code}, {"stderr", f.stderr.c_str()}});
      if (restic_check::may_mean_damage(hc::ResticAction::Forget, f)) co_await restic_check::check(state, helper, config.repo);
    }
    steps.push_back(RetentionApplied{run_text, 0, 0});
    if (auto j = co_await journal(steps); !j) co_return std::unexpected(reported(std::move(j).error()));

    if (auto r = co_await ask(helper, hc::req::CleanupBackupTemp{account.home_dir}, hc::ResponseKind::BackupTempCleaned); !r)
      co_return std::unexpected(std::move(r).error());
    steps.push_back(DumpsCleanedUp{run_text});
    if (auto j = co_await journal(steps); !j) co_return std::unexpected(reported(std::move(j).error()));
    co_return hv::Result<void, Failure>{};
  };
  if (auto done = co_await attempt(); !done) {
    Failure f = std::move(done).error();
    if (f.text) co_await mark_failed(state, account_id, run_id, host_id, *f.text, std::nullopt);
    co_return std::unexpected(std::move(f.error));
  }

  const auto finished = state.clock->now();
  if (auto done = co_await execute(state, succeeded_sql, finished, *snapshot, bytes_added, run_id); !done) {
    auto failed = db("update backups_runs: {}", done.error());
    co_await mark_failed(state, account_id, run_id, host_id, failed.error().message, std::nullopt);
    co_return failed;
  }
  // The backup is taken and recorded: what follows can no longer fail it.
  if (auto done = co_await execute(state, last_succeeded_sql, finished, payload.config_id); !done)
    hv::log::warn(log_target, "backup succeeded; recording it on its configuration failed",
                  {{"run_id", run_text.c_str()}, {"error", fmt::format("update backups_config: {}", done.error().message()).c_str()}});
  steps.push_back(BackupsRunRowFinalised{run_text});
  HV_CO_TRY(co_await journal(steps));

  const auto duration = std::chrono::duration_cast<std::chrono::seconds>(finished - started).count();
  object event;
  event["account_id"] = ids::to_string(account_id);
  event["run_id"] = run_text;
  event["snapshot_id"] = *snapshot;
  event["bytes_added"] = bytes_added;
  event["duration_secs"] = static_cast<std::int64_t>(duration);
  if (host_id) event["host_id"] = ids::to_string(*host_id);
  if (auto done = co_await execute(state, succeeded_event_sql, boost::json::value(std::move(event))); !done)
    hv::log::warn(log_target, "backup succeeded; its event was not queued",
                  {{"run_id", run_text.c_str()}, {"error", fmt::format("fan out webhook: {}", done.error().message()).c_str()}});
  co_return JobResult{};
}

asio::awaitable<JobResult> Kind::rollback(AppState state, Step step) {
  if (const auto* inserted = std::get_if<BackupsRunRowInserted>(&step)) {
    if (!state.db) co_return JobResult{};
    const auto run_id = ids::parse_uuid(inserted->run_id);
    if (!run_id) co_return JobResult{};
    auto done = co_await execute(state, interrupted_sql, std::string("the run did not finish"), *run_id);
    if (!done) co_return db("update backups_runs: {}", done.error());
    co_return JobResult{};
  }
  if (const auto* dumped = std::get_if<DbsDumped>(&step)) {
    const std::string home = std::filesystem::path(dumped->dump_dir).parent_path().string();
    co_return co_await undo_on_host(state, dumped->account_id, std::nullopt, hc::req::CleanupBackupTemp{home},
                                    hc::ResponseKind::BackupTempCleaned, log_target,
                                    "unexpected response to CleanupBackupTemp");
  }
  co_return JobResult{};
}

}  // namespace halvenord::jobs::kinds::backup_run
