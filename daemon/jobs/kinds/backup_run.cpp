#include "daemon/jobs/kinds/backup_run.hpp"

#include "common/log.hpp"
#include "common/text.hpp"
#include "daemon/config.hpp"
#include "daemon/jobs/kinds/announce.hpp"
#include "daemon/jobs/kinds/backups.hpp"
#include "daemon/jobs/kinds/follow_ups.hpp"
#include "daemon/jobs/restic_check.hpp"
#include "daemon/jobs/restic_lock.hpp"
#include "daemon/jobs/runner.hpp"
#include "daemon/secretbox.hpp"
#include "helper_client/client.hpp"
#include "helper_client/refusal.hpp"
#include "pg/pool.hpp"

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <set>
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
// The snapshot is in the repository: the row says so at once, whatever a later step does.
constexpr std::string_view snapshot_sql = "UPDATE backups_runs SET snapshot_id=$1, bytes_written=$2 WHERE id=$3";
constexpr std::string_view last_succeeded_sql = "UPDATE backups_config SET last_succeeded_at=$1 WHERE id=$2";
constexpr std::string_view succeeded_event_sql = "INSERT INTO outgoing_webhooks (id, event_type, payload, target_channel) SELECT gen_random_uuid(), 'backup.succeeded', $1, ch FROM alerts_config, unnest(channel_ids) AS ch WHERE alert_type = 'backup.succeeded' AND enabled";
constexpr std::string_view failed_sql = "UPDATE backups_runs SET finished_at=now(), status='failed', restic_stderr=$1 WHERE id=$2";
constexpr std::string_view failed_event_sql = "INSERT INTO outgoing_webhooks (id, event_type, payload, target_channel) SELECT gen_random_uuid(), 'backup.failed', $1, ch FROM alerts_config, unnest(channel_ids) AS ch WHERE alert_type = 'backup.failed' AND enabled";
// A rolled-back attempt: only a row that never ended is marked.
constexpr std::string_view interrupted_sql = "UPDATE backups_runs SET finished_at=now(), status='failed', restic_stderr=$1 WHERE id=$2 AND status='running'";

constexpr std::size_t excerpt_chars = 500;

constexpr std::string_view destination_sql = "SELECT destination_url FROM backups_config WHERE id = $1";

// A run's dumps are kept while its snapshot may be reading them: from just before the snapshot's
// request goes out until its answer is in, and for a snapshot whose answer never came, until
// the host's own deadline for it has passed (restic is stopped there by then).
constexpr std::string_view hold_dumps_sql =
    "UPDATE backups_runs SET dumps_kept_until = now() + $1::int8 * interval '1 second' WHERE id = $2";
constexpr std::string_view release_dumps_sql = "UPDATE backups_runs SET dumps_kept_until = NULL WHERE id = $1";
constexpr std::string_view held_dumps_sql =
    "SELECT id FROM backups_runs WHERE account_id = $1 AND dumps_kept_until > now()";
constexpr std::string_view account_uid_sql = "SELECT os_uid FROM hosting_accounts WHERE id = $1";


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
  std::optional<hc::CallError> call = std::nullopt;  // a helper call's failure
};

Failure plain(JobError e) { return Failure{std::move(e), std::nullopt}; }
// The row and the event get the failure's own text, without the job error's kind and field
// ("no backups_config row for {}", not "validation: config_id: no backups_config row for {}").
Failure reported(JobError e) {
  std::string text = e.kind == JobError::Kind::Requeued ? e.to_string() : e.message;
  return Failure{std::move(e), std::move(text)};
}

// Whether a helper call of the run failed in transit (the helper could not be had, or the reply
// went missing): a step safe to repeat is sent again then.
bool in_transit(const Failure& f) { return f.call && (f.call->helper_unavailable() || f.call->reply_missing()); }

// A step safe to repeat (the retention, the removal of the dumps): sent again after a failure in
// transit, after pauses that double from the restic lock's first one (or a second), `safe_tries`
// in all; its last outcome.
constexpr int safe_tries = 5;
template <class Step>
auto repeated(const AppState& state, std::string_view what, std::string run_text, Step step) -> decltype(step()) {
  auto pause = state.restic_lock_retry ? *state.restic_lock_retry : std::chrono::milliseconds(1'000);
  for (int attempt = 1;; ++attempt) {
    auto done = co_await step();
    if (done || attempt >= safe_tries || !in_transit(done.error())) co_return done;
    hv::log::warn(log_target, "helper call failed in transit; sending it again",
                  {{"run_id", run_text.c_str()},
                   {"step", std::string(what).c_str()},
                   {"error", done.error().error.message.c_str()},
                   {"retry_in_ms", static_cast<std::int64_t>(pause.count())}});
    co_await restic_lock::pause(pause);
    pause *= 2;
  }
}

// A write whose outcome must not be lost (a snapshot's id in hand, its count): sent again while
// the database cannot be reached, at the pace of the journal's own writes, so that an outage
// the journal outlasts does not fail a backup that was taken. A server's refusal is final.
template <class Statement>
auto persistently(std::string_view what, std::string run_text, Statement statement) -> decltype(statement()) {
  const MarkRetry pace{};
  auto pause = pace.first_delay;
  for (int attempt = 1;; ++attempt) {
    auto done = co_await statement();
    if (done || attempt >= pace.attempts || done.error().kind() == pg::Error::Kind::server) co_return done;
    hv::log::warn(log_target, "database write failed; writing again",
                  {{"run_id", run_text.c_str()},
                   {"step", std::string(what).c_str()},
                   {"error", done.error().message().c_str()},
                   {"retry_in_ms", static_cast<std::int64_t>(pause.count())}});
    co_await restic_lock::pause(pause);
    pause = std::min(pause * 2, pace.max_delay);
  }
}

// A helper call's reply as the run judges it: "helper call failed: {}" / "unexpected helper
// response: {}" for the row and the event; Helper with the client's text / "unexpected: {}" for
// the job.
hv::Result<hc::Response, Failure> judged(hc::CallResult reply, hc::ResponseKind expected) {
  if (!reply) {
    const std::string& error = reply.error().text();
    return std::unexpected(Failure{JobError::helper(error), "helper call failed: " + error, reply.error()});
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
// meanwhile, so it waits no longer than restic_lock::held_backoff: then the locked answer is
// the last, and the run gives the turn back (see back_up).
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

// The backups of the repository still to take their turn ($1 its URL): queued (due, or put
// off for a moment while another run holds the turn) or being claimed, not yet backed up (a
// run that has, and waits for the check, is not one); this job ($2) and the other backups of
// its account ($3: one account's runs end one after the other) aside. A run that leaves the
// check to the batch waits until one of them ends.
constexpr std::string_view waiting_sql =
    "SELECT j.id FROM jobs j JOIN backups_config c ON c.id = (j.payload->>'config_id')::uuid "
    "WHERE j.kind = 'backup_run' AND j.status IN ('pending', 'running') AND j.payload->>'account_id' IS NOT NULL "
    "AND j.id <> $2 AND j.payload->>'account_id' <> $3 AND j.scheduled_for <= now() + interval '10 seconds' "
    "AND c.destination_url = $1 "
    "AND NOT (COALESCE(j.result->'steps', '[]'::jsonb) @> '[{\"kind\": \"restic_backed_up\"}]') LIMIT 20";

// The runs of the account whose dumps a snapshot may still be reading.
asio::awaitable<hv::Result<std::set<Uuid>, pg::Error>> runs_with_dumps_held(const AppState& state, Uuid account_id) {
  auto conn = co_await state.db->acquire();
  if (!conn) co_return std::unexpected(conn.error());
  auto rows = co_await conn->query(held_dumps_sql, account_id);
  if (!rows) co_return std::unexpected(rows.error());
  std::set<Uuid> held;
  for (const auto& r : *rows) {
    auto id = r.get<Uuid>(0);
    if (!id) co_return std::unexpected(id.error());
    held.insert(*id);
  }
  co_return held;
}

// Whether a helper call failed because what it was to act on is not there.
bool missing(const hc::CallResult& reply) {
  return !reply && reply.error().code() == hc::refusal::no_such_entry;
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

namespace {

constexpr std::string_view started_sql = "SELECT started_at FROM backups_runs WHERE id = $1";

// One attempt of the job, step by step. Each step is journalled as it ends; an attempt that
// takes up a job put off or parked (its journal kept) goes on with the run row it began and
// skips what its journal holds.
class Run {
 public:
  Run(AppState state, Payload payload, std::vector<Step>& steps, Journal<Step>& journal)
      : state_(std::move(state)), payload_(std::move(payload)), steps_(steps), journal_(journal) {}

  // The helper of the account's host, the host (for the events), and the run's row: the one
  // the journal names, or a new one.
  asio::awaitable<JobResult> begin();
  // The databases dumped, the home backed up, the retention applied, the dumps removed.
  asio::awaitable<hv::Result<void, Failure>> back_up();
  // The check that covers the backup: true once it passed; false when the run waits for the
  // batch's check (the job is parked); a failure with the check's text when it failed.
  asio::awaitable<hv::Result<bool, Failure>> checked();
  // The row 'succeeded', the configuration's last success, the event.
  asio::awaitable<JobResult> succeed();
  // The failure of the run, told (row and event) unless the job is put off to try again.
  asio::awaitable<JobResult> fail(Failure f);

 private:
  asio::awaitable<hv::Result<void, Failure>> read_account();
  asio::awaitable<hv::Result<void, Failure>> read_config();
  asio::awaitable<hv::Result<void, Failure>> dump_databases();
  asio::awaitable<hv::Result<void, Failure>> clear_dumps();
  asio::awaitable<hv::Result<void, Failure>> journalled(Step step);
  template <class T>
  const T* last() const {
    for (auto it = steps_.rbegin(); it != steps_.rend(); ++it)
      if (const auto* s = std::get_if<T>(&*it)) return s;
    return nullptr;
  }

  AppState state_;
  Payload payload_;
  std::vector<Step>& steps_;
  Journal<Step>& journal_;
  Uuid account_id_{};
  std::shared_ptr<hc::HelperClient> helper_;
  std::optional<Uuid> host_id_;
  Uuid run_id_{};
  std::string run_text_;
  hv::TimePoint started_{};
  std::optional<Account> account_;
  std::vector<std::string> dbs_;
  std::optional<Config> config_;
};

asio::awaitable<hv::Result<void, Failure>> Run::journalled(Step step) {
  steps_.push_back(std::move(step));
  if (auto j = co_await journal_(steps_); !j) co_return std::unexpected(reported(std::move(j).error()));
  co_return hv::Result<void, Failure>{};
}

asio::awaitable<JobResult> Run::begin() {
  account_id_ = payload_.account_id.value;
  helper_ = HV_CO_TRY(co_await helper_for_account(state_, account_id_));
  // The host only names where the run went in its events: none when it cannot be read.
  host_id_ = (co_await account_host(*state_.db, account_id_)).value_or(std::nullopt);
  if (const auto* row = find_step<BackupsRunRowInserted>(steps_); row && ids::parse_uuid(row->run_id)) {
    run_id_ = *ids::parse_uuid(row->run_id);
    run_text_ = row->run_id;
    started_ = state_.clock->now();
    auto conn = co_await state_.db->acquire();
    if (!conn) co_return db("select backups_runs: {}", conn.error());
    auto started = co_await conn->query_opt(started_sql, run_id_);
    if (!started) co_return db("select backups_runs: {}", started.error());
    if (*started) started_ = (*started)->get<hv::TimePoint>(0).value_or(started_);
    co_return JobResult{};
  }
  run_id_ = backups::new_run_id();
  run_text_ = ids::to_string(run_id_);
  started_ = state_.clock->now();
  if (auto inserted = co_await execute(state_, insert_sql, run_id_, account_id_, payload_.config_id, started_);
      !inserted)
    co_return db("insert backups_runs: {}", inserted.error());
  steps_.push_back(BackupsRunRowInserted{run_text_});
  co_return co_await journal_(steps_);
}

asio::awaitable<hv::Result<void, Failure>> Run::read_account() {
  if (account_) co_return hv::Result<void, Failure>{};
  auto conn = co_await state_.db->acquire();
  if (!conn) co_return std::unexpected(reported(db("select hosting_accounts: {}", conn.error()).error()));
  auto row = co_await conn->query_opt(account_sql, account_id_);
  if (!row) co_return std::unexpected(reported(db("select hosting_accounts: {}", row.error()).error()));
  if (!*row)
    co_return std::unexpected(reported(JobError::validation(
        "account_id", fmt::format("no hosting_accounts row for {}", ids::to_string(account_id_)))));
  auto home = (*row)->get<std::string>(1);
  auto uid = (*row)->get<std::int32_t>(2);
  if (!home) co_return std::unexpected(reported(db("select hosting_accounts: {}", home.error()).error()));
  if (!uid) co_return std::unexpected(reported(db("select hosting_accounts: {}", uid.error()).error()));
  auto checked = account_uid(*uid);
  if (!checked) co_return std::unexpected(reported(std::move(checked).error()));
  auto rows = co_await conn->query(dbs_sql, account_id_);
  if (!rows) co_return std::unexpected(reported(db("select mariadb_dbs: {}", rows.error()).error()));
  dbs_.clear();
  for (const auto& r : *rows) {
    auto name = r.get<std::string>(0);
    if (!name) co_return std::unexpected(reported(db("select mariadb_dbs: {}", name.error()).error()));
    dbs_.push_back(std::move(*name));
  }
  account_ = Account{std::move(*home), *checked};
  co_return hv::Result<void, Failure>{};
}

asio::awaitable<hv::Result<void, Failure>> Run::read_config() {
  if (config_) co_return hv::Result<void, Failure>{};
  auto conn = co_await state_.db->acquire();
  if (!conn) co_return std::unexpected(reported(db("select backups_config: {}", conn.error()).error()));
  auto row = co_await conn->query_opt(config_sql, payload_.config_id);
  if (!row) co_return std::unexpected(reported(db("select backups_config: {}", row.error()).error()));
  if (!*row)
    co_return std::unexpected(reported(JobError::validation(
        "config_id", fmt::format("no backups_config row for {}", ids::to_string(payload_.config_id)))));
  auto credentials = (*row)->get<std::optional<pg::Bytes>>(0);
  auto repo = (*row)->get<std::string>(1);
  auto daily = (*row)->get<std::int32_t>(2);
  auto weekly = (*row)->get<std::int32_t>(3);
  auto monthly = (*row)->get<std::int32_t>(4);
  for (const pg::Error* e : {credentials ? nullptr : &credentials.error(), repo ? nullptr : &repo.error(),
                             daily ? nullptr : &daily.error(), weekly ? nullptr : &weekly.error(),
                             monthly ? nullptr : &monthly.error()})
    if (e != nullptr) co_return std::unexpected(reported(db("select backups_config: {}", *e).error()));
  // The credentials are opened to prove they are sound; the helper holds the repository's
  // own password, and nothing of them is sent.
  if (*credentials && !(*credentials)->empty()) {
    if (!state_.master_key) co_return std::unexpected(reported(JobError::internal("master_key.open: no master key")));
    auto opened = secretbox::open(*state_.master_key, **credentials);
    if (!opened)
      co_return std::unexpected(reported(JobError::internal("master_key.open: " + opened.error().to_string())));
  }
  config_ = Config{std::move(*credentials), std::move(*repo), *daily, *weekly, *monthly};
  co_return hv::Result<void, Failure>{};
}

asio::awaitable<hv::Result<void, Failure>> Run::clear_dumps() {
  auto held = co_await runs_with_dumps_held(state_, account_id_);
  if (!held) co_return std::unexpected(reported(db("select backups_runs: {}", held.error()).error()));
  if (held->empty()) {
    // No snapshot can be reading any dump of the account: all of them go, whatever run left them.
    auto cleared = co_await ask(helper_, hc::req::CleanupBackupTemp{account_->home_dir}, hc::ResponseKind::BackupTempCleaned);
    if (!cleared) co_return std::unexpected(std::move(cleared).error());
    co_return hv::Result<void, Failure>{};
  }
  // A snapshot cut off with its run may still be reading that run's dumps: those stay, the rest go.
  const std::string top(backups::dump_dir_name);
  auto listed = co_await helper_->call(hc::req::FsReadDir{account_->uid, account_->home_dir, top});
  if (missing(listed)) co_return hv::Result<void, Failure>{};
  auto dir = judged(std::move(listed), hc::ResponseKind::FsDirListed);
  if (!dir) co_return std::unexpected(std::move(dir).error());
  for (const auto& entry : dir->get_if<hc::resp::FsDirListed>()->listing.entries) {
    if (const auto run = ids::parse_uuid(entry.name); run && held->contains(*run)) {
      hv::log::info(log_target, "dumps kept: a snapshot may still be reading them",
                    {{"run_id", run_text_.c_str()}, {"dumps_of", entry.name.c_str()}});
      continue;
    }
    auto removed = co_await helper_->call(hc::req::FsDelete{account_->uid, account_->home_dir, top + "/" + entry.name, true});
    if (missing(removed)) continue;
    if (auto r = judged(std::move(removed), hc::ResponseKind::FsDeleted); !r) co_return std::unexpected(std::move(r).error());
  }
  co_return hv::Result<void, Failure>{};
}

asio::awaitable<hv::Result<void, Failure>> Run::dump_databases() {
  const std::string dump_dir = (std::filesystem::path(account_->home_dir) / backups::run_dump_dir(run_id_)).string();
  // Whatever an interrupted earlier run left goes first (but what a snapshot may still read).
  if (auto r = co_await clear_dumps(); !r) co_return r;
  std::vector<std::string> dumped, skipped;
  for (const auto& name : dbs_) {
    auto still = co_await backups::still_accounts_db(state_, account_id_, name);
    if (!still) co_return std::unexpected(reported(jobs::db("select mariadb_dbs: {}", still.error()).error()));
    if (!*still) {
      hv::log::warn(log_target, "database skipped: no longer one of the account's",
                    {{"run_id", run_text_.c_str()}, {"db_name", name.c_str()}});
      skipped.push_back(name);
      continue;
    }
    hc::req::MariadbDumpDb dump{name, (std::filesystem::path(dump_dir) / (name + ".sql")).string(), account_->uid,
                                account_->uid};
    if (auto r = co_await ask(helper_, std::move(dump), hc::ResponseKind::MariadbDbDumped); !r)
      co_return std::unexpected(std::move(r).error());
    dumped.push_back(name);
  }
  co_return co_await journalled(DbsDumped{run_text_, dump_dir, std::move(dumped), payload_.account_id, std::move(skipped)});
}

asio::awaitable<hv::Result<void, Failure>> Run::back_up() {
  if (auto r = co_await read_account(); !r) co_return r;
  if (auto r = co_await read_config(); !r) co_return r;
  // The account's snapshots carry its id; each also names the run that took it.
  const std::vector<std::string> tags{ids::to_string(account_id_)};
  if (!has_step<ResticBackedUp>(steps_)) {
    // A snapshot that an earlier attempt began, and nobody learnt the end of, is not taken again
    // (nor are its dumps touched, which it may still be reading).
    if (auto unknown = journal_.outcome_unknown()) {
      // The failure's rollback leaves the dumps where they are: the cut-off snapshot may still
      // be reading them. The account's next run dumps its databases afresh.
      std::erase_if(steps_, [](const Step& s) { return std::holds_alternative<DbsDumped>(s); });
      co_return std::unexpected(reported(std::move(*unknown)));
    }
    // A run put off before its backup dumps again: its dumps were cleared.
    std::erase_if(steps_, [](const Step& s) { return std::holds_alternative<DbsDumped>(s); });
    if (auto r = co_await dump_databases(); !r) co_return r;

    hc::ResticArgs backup;
    backup.repo = config_->repo;
    backup.action = hc::ResticAction::Backup;
    backup.paths = {account_->home_dir};
    backup.tags = {ids::to_string(account_id_), backups::run_tag(run_id_)};
    // A second snapshot for one run is never taken: the row says the snapshot is under way from
    // the moment its request goes out until its end is journalled.
    const auto deadline = hc::call_deadline(hc::req::ResticRun{backup});
    // The dumps are kept, by this run and by the account's next ones, while the snapshot may
    // read them: until the call's deadline, unless its answer comes first.
    if (auto held = co_await execute(state_, hold_dumps_sql, static_cast<std::int64_t>(deadline.count()), run_id_); !held)
      co_return std::unexpected(reported(db("update backups_runs: {}", held.error()).error()));
    auto snapshot_call = co_await journal_.unrepeatable_call(
        "restic backup", deadline,
        [&] { return restic(state_, helper_, std::move(backup), run_text_, /*wait_for_lock=*/true); },
        [](const hv::Result<hc::resp::ResticRan, Failure>& r) {
          return !r && r.error().call && r.error().call->nothing_sent();
        });
    // No restic reads the dumps any more once the call answered or never went out; one whose
    // answer went missing may still run, and its hold stays until its deadline.
    const bool may_still_read =
        snapshot_call && !*snapshot_call && snapshot_call->error().call && snapshot_call->error().call->may_have_run();
    if (!may_still_read) {
      if (auto released = co_await persistently("release the dumps", run_text_,
                                                [&] { return execute(state_, release_dumps_sql, run_id_); });
          !released)
        hv::log::warn(log_target, "the dumps stay held until the snapshot's deadline",
                      {{"run_id", run_text_.c_str()}, {"error", released.error().message().c_str()}});
    }
    if (!snapshot_call) {
      // Handed back at shutdown before it went out: the next attempt takes the run up (its row
      // is its to end).
      const bool handed_back = snapshot_call.error().kind == JobError::Kind::Requeued;
      co_return std::unexpected(handed_back ? plain(std::move(snapshot_call).error())
                                            : reported(std::move(snapshot_call).error()));
    }
    auto ran = std::move(*snapshot_call);
    if (!ran && ran.error().call && ran.error().call->may_have_run())
      ran.error().text = *ran.error().text + " (no reply: a snapshot may have been made)";
    if (!ran) co_return std::unexpected(std::move(ran).error());
    const auto& out = *ran;
    if (out.exit_code != 0 && restic_lock::repository_locked(out.stderr)) {
      // Another command holds the repository past the bound: the turn goes to the next run,
      // and this one goes back in line without its dumps.
      if (auto r = co_await clear_dumps(); !r) co_return r;
      std::erase_if(steps_, [](const Step& s) { return std::holds_alternative<DbsDumped>(s); });
      if (auto j = co_await journal_(steps_); !j) co_return std::unexpected(reported(std::move(j).error()));
      const std::string text = fmt::format("restic backup: the repository stayed locked by {}; the backup goes back in line",
                                           restic_lock::lock_owner(out.stderr));
      co_return std::unexpected(Failure{JobError::busy(text), text});
    }
    if (out.exit_code != 0) {
      (void)co_await set_run_failed(state_, run_id_, out.stderr);
      (void)co_await emit_backup_failed(state_, account_id_, run_id_, host_id_,
                                        fmt::format("restic backup exit {}", out.exit_code),
                                        hv::text::first_chars(out.stderr, excerpt_chars));
      if (restic_check::may_mean_damage(hc::ResticAction::Backup, out))
        co_await restic_check::check(state_, helper_, config_->repo);
      co_return std::unexpected(
          plain(JobError::helper(fmt::format("restic backup exit {}: {}", out.exit_code, out.stderr))));
    }
    // Counted among the repository's backups while the run holds its turn: a check that runs
    // from now on covers it.
    auto counted = co_await persistently("count the backup", run_text_,
                                         [&] { return restic_check::record_backup(*state_.db, config_->repo); });
    if (!counted) co_return std::unexpected(reported(db("update backup_repositories: {}", counted.error()).error()));
    ResticBackedUp taken{run_text_, parse_snapshot_id(out.stdout).value_or("unknown"),
                         parse_bytes_added(out.stdout).value_or(0), *counted};
    const std::string snapshot = taken.snapshot_id;
    const std::int64_t bytes = taken.bytes_added;
    if (auto r = co_await journalled(std::move(taken)); !r) co_return r;
    if (auto recorded = co_await persistently("record the snapshot", run_text_,
                                              [&] { return execute(state_, snapshot_sql, snapshot, bytes, run_id_); });
        !recorded)
      co_return std::unexpected(reported(db("update backups_runs: {}", recorded.error()).error()));
  }

  if (!has_step<RetentionApplied>(steps_)) {
    hc::ResticArgs forget;
    forget.repo = config_->repo;
    forget.action = hc::ResticAction::Forget;
    forget.tags = tags;
    // Negative counts are not stored by the administrator's route; none would keep nothing.
    forget.keep_daily = static_cast<std::uint32_t>(std::max(config_->daily, 0));
    forget.keep_weekly = static_cast<std::uint32_t>(std::max(config_->weekly, 0));
    forget.keep_monthly = static_cast<std::uint32_t>(std::max(config_->monthly, 0));
    // A retention that meets the repository locked does not wait, nor one whose helper stays
    // out of reach: the next run applies it. It ends the same however often it is sent.
    auto forgot = co_await repeated(state_, "restic forget", run_text_, [&] {
      return restic(state_, helper_, forget, run_text_, /*wait_for_lock=*/false);
    });
    if (!forgot && !in_transit(forgot.error())) co_return std::unexpected(std::move(forgot).error());
    if (!forgot) {
      hv::log::warn(log_target, "restic forget not sent (continuing)",
                    {{"run_id", run_text_.c_str()}, {"error", forgot.error().error.message.c_str()}});
    } else if (const auto& f = *forgot; f.exit_code != 0) {
      hv::log::warn(log_target, "restic forget non-zero (continuing)",
                    {{"run_id", run_text_.c_str()}, {"exit_code", f.exit_code}, {"stderr", f.stderr.c_str()}});
      if (restic_check::may_mean_damage(hc::ResticAction::Forget, f))
        co_await restic_check::check(state_, helper_, config_->repo);
    }
    if (auto r = co_await journalled(RetentionApplied{run_text_, 0, 0}); !r) co_return r;
  }

  if (!has_step<DumpsCleanedUp>(steps_)) {
    if (auto r = co_await repeated(state_, "remove dumps", run_text_, [&] { return clear_dumps(); }); !r) co_return r;
    if (auto r = co_await journalled(DumpsCleanedUp{run_text_}); !r) co_return r;
  }
  co_return hv::Result<void, Failure>{};
}

asio::awaitable<hv::Result<bool, Failure>> Run::checked() {
  const ResticBackedUp backed_up = *last<ResticBackedUp>();
  const std::string& repo = config_->repo;
  auto covered = co_await restic_check::coverage(*state_.db, repo, backed_up.backup);
  if (!covered) co_return std::unexpected(reported(db("select backup_repositories: {}", covered.error()).error()));
  if (covered->checked) {
    if (covered->damage)
      co_return std::unexpected(reported(JobError::helper(restic_check::damaged_text(repo, *covered->damage))));
    co_return true;
  }
  if (!covered->batch_full) {
    // Others of the repository wait for their turn: the last of them checks for all.
    std::vector<ChildJob> waiting;
    {
      auto conn = co_await state_.db->acquire();
      if (!conn) co_return std::unexpected(reported(db("select jobs: {}", conn.error()).error()));
      const Uuid self = state_.job_wait ? state_.job_wait->job_id : Uuid{};
      auto rows = co_await conn->query(waiting_sql, repo, self, ids::to_string(account_id_));
      if (!rows) co_return std::unexpected(reported(db("select jobs: {}", rows.error()).error()));
      for (const auto& r : *rows) {
        auto id = r.get<Uuid>(0);
        if (!id) co_return std::unexpected(reported(db("select jobs: {}", id.error()).error()));
        waiting.push_back(ChildJob{JobKind::backup_run, *id});
      }
    }
    if (!waiting.empty() && state_.job_wait) {
      hv::log::info(log_target, "backup taken; it waits for the check after its repository's other backups",
                    {{"run_id", run_text_.c_str()}, {"waiting", static_cast<std::uint64_t>(waiting.size())}});
      if (auto parked = co_await park_until_one_ends(state_, std::move(waiting)); !parked)
        co_return std::unexpected(reported(std::move(parked).error()));
      co_return false;
    }
  }
  auto outcome = co_await restic_check::check(state_, helper_, repo);
  switch (outcome.kind) {
    case restic_check::Outcome::Kind::passed: co_return true;
    case restic_check::Outcome::Kind::failed:
      co_return std::unexpected(reported(JobError::helper(restic_check::damaged_text(repo, outcome.text))));
    case restic_check::Outcome::Kind::not_run: break;
  }
  const std::string text = "restic check could not run: " + outcome.text;
  co_return std::unexpected(Failure{JobError::busy(text), text});
}

asio::awaitable<JobResult> Run::succeed() {
  const ResticBackedUp backed_up = *last<ResticBackedUp>();  // a copy: the journal grows below
  const auto finished = state_.clock->now();
  if (auto done = co_await execute(state_, succeeded_sql, finished, backed_up.snapshot_id, backed_up.bytes_added, run_id_);
      !done) {
    auto failed = db("update backups_runs: {}", done.error());
    co_await mark_failed(state_, account_id_, run_id_, host_id_, failed.error().message, std::nullopt);
    co_return failed;
  }
  // The backup is taken and recorded: what follows can no longer fail it.
  if (auto done = co_await execute(state_, last_succeeded_sql, finished, payload_.config_id); !done)
    hv::log::warn(log_target, "backup succeeded; recording it on its configuration failed",
                  {{"run_id", run_text_.c_str()},
                   {"error", fmt::format("update backups_config: {}", done.error().message()).c_str()}});
  steps_.push_back(BackupsRunRowFinalised{run_text_});
  HV_CO_TRY(co_await journal_(steps_));

  const auto duration = std::chrono::duration_cast<std::chrono::seconds>(finished - started_).count();
  object event;
  event["account_id"] = ids::to_string(account_id_);
  event["run_id"] = run_text_;
  event["snapshot_id"] = backed_up.snapshot_id;
  event["bytes_added"] = backed_up.bytes_added;
  event["duration_secs"] = static_cast<std::int64_t>(duration);
  if (host_id_) event["host_id"] = ids::to_string(*host_id_);
  if (auto done = co_await execute(state_, succeeded_event_sql, boost::json::value(std::move(event))); !done)
    hv::log::warn(log_target, "backup succeeded; its event was not queued",
                  {{"run_id", run_text_.c_str()},
                   {"error", fmt::format("fan out webhook: {}", done.error().message()).c_str()}});
  co_return JobResult{};
}

asio::awaitable<JobResult> Run::fail(Failure f) {
  if (f.text && !defers(state_, f.error)) co_await mark_failed(state_, account_id_, run_id_, host_id_, *f.text, std::nullopt);
  co_return std::unexpected(std::move(f.error));
}

}  // namespace

asio::awaitable<JobResult> Kind::run(AppState state, Payload payload, std::vector<Step>& steps,
                                     Journal<Step>& journal) {
  if (!state.db) co_return std::unexpected(JobError::internal("no database pool"));
  Run run(std::move(state), std::move(payload), steps, journal);
  HV_CO_TRY(co_await run.begin());
  // From here on every failing exit ends the row 'failed' and announces it, unless the job is
  // put off to try again.
  if (auto done = co_await run.back_up(); !done) co_return co_await run.fail(std::move(done).error());
  auto checked = co_await run.checked();
  if (!checked) co_return co_await run.fail(std::move(checked).error());
  if (!*checked) co_return JobResult{};  // parked until the check
  co_return co_await run.succeed();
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
    // The dumps of runs whose snapshot may still be reading them stay (this run's own among
    // them when its snapshot's answer never came): the account's next run clears them once
    // they are no longer held.
    if (!state.db) co_return JobResult{};
    const auto run_id = ids::parse_uuid(dumped->run_id);
    // Dumps written before runs had directories of their own are in the dump directory itself.
    const std::filesystem::path dump_dir(dumped->dump_dir);
    const bool own_dir = run_id && dump_dir.filename() == ids::to_string(*run_id);
    const std::string home = (own_dir ? dump_dir.parent_path() : dump_dir).parent_path().string();
    const auto remove_all = [&] {
      return undo_on_host(state, dumped->account_id, std::nullopt, hc::req::CleanupBackupTemp{home},
                          hc::ResponseKind::BackupTempCleaned, log_target, "unexpected response to CleanupBackupTemp");
    };
    if (!dumped->account_id) co_return co_await remove_all();
    const Uuid account_id = dumped->account_id->value;
    auto held = co_await runs_with_dumps_held(state, account_id);
    if (!held) co_return db("select backups_runs: {}", held.error());
    if (held->empty()) co_return co_await remove_all();
    if (!own_dir || held->contains(*run_id)) co_return JobResult{};
    std::int32_t uid = 0;
    {
      auto conn = co_await state.db->acquire();
      if (!conn) co_return db("select hosting_accounts: {}", conn.error());
      auto row = co_await conn->query_opt(account_uid_sql, account_id);
      if (!row) co_return db("select hosting_accounts: {}", row.error());
      if (!*row) co_return JobResult{};  // the account and its home are gone
      auto got = (*row)->get<std::int32_t>(0);
      if (!got) co_return db("select hosting_accounts: {}", got.error());
      uid = *got;
    }
    const auto checked = account_uid(uid);
    if (!checked) co_return std::unexpected(checked.error());
    hc::req::FsDelete remove{*checked, home, backups::run_dump_dir(*run_id), true};
    co_return co_await undo_on_host(state, dumped->account_id, std::nullopt, std::move(remove),
                                    hc::ResponseKind::FsDeleted, log_target, "unexpected response to FsDelete");
  }
  co_return JobResult{};
}

}  // namespace halvenord::jobs::kinds::backup_run
