#pragma once
// The `backup_run` job: one restic snapshot of a hosting account. The account's databases are
// dumped into `.halvenore-backup-tmp/<run id>` of its home (so every snapshot holds them), the
// home is backed up into the account's repository tagged with the account id and the run
// ("run:<id>": a snapshot is offered for restore only once its run succeeded), the retention
// applied, the dumps removed; each job is a backups_runs row, and its end is announced as the event
// `backup.succeeded` or `backup.failed`. Every root step is asked of the helper of the
// account's host.
//
// The run is reported succeeded only once restic's check has passed on the repository after
// its backup (jobs/restic_check.hpp). The backups of one repository take turns on it; a run
// that has backed up while others of the repository wait for their turn leaves the check to
// the last of them (within the batch's bound) and waits for it: it is parked until one of them
// ends, keeping its row 'running', and then finds its backup covered by a check (passed: it
// succeeds; failed: it fails with the check's text) or looks again. The run that finds no
// other waiting checks the repository itself, still in its turn.
//
// A backup that meets the repository locked by another command waits for it (jobs/restic_lock.hpp),
// no longer than the bound of a run that holds the repository's turn; then it gives the turn
// back and goes back in line: the job is put off (its dumps cleared; the journal's wait record
// says why) and goes on with its row when it comes round again. A check that cannot run (the
// repository locked, the helper out of reach) puts the job off the same way. Its retention
// does not wait.
//
// A run row ends 'failed' (with finished_at) on every failing exit of the job's last attempt.
// Rolling the journal back (after a failure, or when an interrupted job is resumed) marks a row
// still 'running' as failed and clears the dumps the attempt left; a resumed job then starts a
// new run.
//
// The snapshot is a step not safe to repeat (a second one would be a second backup): once it
// has begun, a job taken up again goes on with its row and its journal instead, and a snapshot
// whose outcome nobody learnt (its attempt was cut off) is not taken again: the run fails saying
// so. The dumps such a snapshot may still be reading are kept (the row's dumps_kept_until: the
// host's deadline for the snapshot), by the failure's rollback and by the account's next runs,
// which dump beside them and remove them once that time has passed. The snapshot's id goes into the row as soon as it is taken, whatever a later step does;
// the retention and the removal of the dumps are sent again after a failure in transit (they
// end the same), and a retention that cannot be sent is left to the next run.

#include "common/json.hpp"
#include "common/result.hpp"
#include "daemon/ids.hpp"
#include "daemon/jobs/kind_handler.hpp"
#include "daemon/jobs/kinds/helper_calls.hpp"
#include "daemon/jobs/kinds/serialisation.hpp"

#include <boost/describe/class.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace halvenord::jobs::kinds::backup_run {

// The job's input, stored as JSON in jobs.payload (fields in wire order).
struct Payload {
  AccountId account_id;
  Uuid config_id;  // the backups_config row
  bool manual{};  // asked for by a person (true) or by the scheduler (false); runs alike
  friend bool operator==(const Payload&, const Payload&) = default;
};
BOOST_DESCRIBE_STRUCT(Payload, (), (account_id, config_id, manual))

// The journal, in the order of the variants; `run_id` is the attempt's backups_runs row.
struct BackupsRunRowInserted {
  std::string run_id;
  friend bool operator==(const BackupsRunRowInserted&, const BackupsRunRowInserted&) = default;
};
BOOST_DESCRIBE_STRUCT(BackupsRunRowInserted, (), (run_id))
struct DbsDumped {
  using carries_account = void;
  std::string run_id;
  std::string dump_dir;
  std::vector<std::string> dbs;  // in dump order
  std::optional<AccountId> account_id;
  // Names the account no longer held when their turn came: not dumped (absent: none).
  std::vector<std::string> skipped = {};
  friend bool operator==(const DbsDumped&, const DbsDumped&) = default;
};
BOOST_DESCRIBE_STRUCT(DbsDumped, (), (run_id, dump_dir, dbs, account_id, skipped))
struct ResticBackedUp {
  std::string run_id;
  std::string snapshot_id;
  std::int64_t bytes_added = 0;  // restic's data_added
  std::int64_t backup = 0;       // its number among the repository's backups (restic_check)
  friend bool operator==(const ResticBackedUp&, const ResticBackedUp&) = default;
};
BOOST_DESCRIBE_STRUCT(ResticBackedUp, (), (run_id, snapshot_id, bytes_added, backup))
struct RetentionApplied {
  std::string run_id;
  std::uint64_t kept = 0;  // restic's forget output is not read: both stay 0
  std::uint64_t removed = 0;
  friend bool operator==(const RetentionApplied&, const RetentionApplied&) = default;
};
BOOST_DESCRIBE_STRUCT(RetentionApplied, (), (run_id, kept, removed))
struct DumpsCleanedUp {
  std::string run_id;
  friend bool operator==(const DumpsCleanedUp&, const DumpsCleanedUp&) = default;
};
BOOST_DESCRIBE_STRUCT(DumpsCleanedUp, (), (run_id))
struct BackupsRunRowFinalised {
  std::string run_id;
  friend bool operator==(const BackupsRunRowFinalised&, const BackupsRunRowFinalised&) = default;
};
BOOST_DESCRIBE_STRUCT(BackupsRunRowFinalised, (), (run_id))

using Step = std::variant<BackupsRunRowInserted, DbsDumped, ResticBackedUp, RetentionApplied, DumpsCleanedUp,
                          BackupsRunRowFinalised>;

// The snapshot id of restic's `backup --json` output: `snapshot_id` of the first summary line
// (message_type "summary") that holds it as a string; none without one.
std::optional<std::string> parse_snapshot_id(std::string_view stdout_text);
// `data_added` of the first summary line that holds it as an integer fitting 64 signed bits.
std::optional<std::int64_t> parse_bytes_added(std::string_view stdout_text);

// The failing update of the run row ('failed', finished_at now(), restic_stderr = text).
boost::asio::awaitable<hv::Result<void, JobError>> set_run_failed(AppState state, Uuid run_id, std::string text);
// The `backup.failed` event: {account_id, run_id, error, restic_stderr_excerpt, host_id?}.
boost::asio::awaitable<hv::Result<void, JobError>> emit_backup_failed(AppState state, Uuid account_id, Uuid run_id,
                                                                     std::optional<Uuid> host_id, std::string error,
                                                                     std::optional<std::string> excerpt);
// set_run_failed with the standard error (else the error text), then emit_backup_failed;
// their own failures are dropped.
boost::asio::awaitable<void> mark_failed(AppState state, Uuid account_id, Uuid run_id, std::optional<Uuid> host_id,
                                         std::string error, std::optional<std::string> stderr_text);

struct Kind : DescribedSteps {
  static constexpr JobKind kind = JobKind::backup_run;
  using Payload = backup_run::Payload;
  using Step = backup_run::Step;

  static boost::asio::awaitable<JobResult> run(AppState state, Payload payload, std::vector<Step>& steps,
                                               Journal<Step>& journal);
  // The row of an attempt that did not end is marked failed; its dumps are removed, unless a
  // snapshot may still be reading them.
  static boost::asio::awaitable<JobResult> rollback(AppState state, Step step);
  // The account, exclusively: runs and restores of one account never overlap; and the
  // configuration's repository: runs that share one take turns on it (the account alone when
  // the configuration is gone).
  static boost::asio::awaitable<KeyResult> serialisation_key(AppState state, Payload payload);
};

}  // namespace halvenord::jobs::kinds::backup_run

template <>
struct hv::json::Traits<halvenord::jobs::kinds::backup_run::Step> : halvenord::jobs::StepTraits {};
template <>
struct hv::json::Traits<halvenord::jobs::kinds::backup_run::DbsDumped> {
  static constexpr bool defaulted(std::string_view member) { return member == "skipped"; }
};
template <>
struct hv::json::Traits<halvenord::jobs::kinds::backup_run::ResticBackedUp> {
  static constexpr bool defaulted(std::string_view member) { return member == "bytes_added" || member == "backup"; }
};

extern template class halvenord::jobs::KindHandler<halvenord::jobs::kinds::backup_run::Kind>;
