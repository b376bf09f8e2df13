#pragma once
// The `restore_run` job: brings a hosting account back from one restic snapshot of its
// repository, either whole (`full_account`: the home directory and every database dumped in
// it) or one database (`single_db`, the home left alone). Each attempt is a restore_runs row; a
// restore that ends well is announced as the event `restore.completed`.
//
// The snapshot must be one of the account's own (tagged with its id, listed on its host) before
// anything is restored. The dumps are read from `.halvenore-backup-tmp` of the restored home
// only, through the helper of the account's host (a snapshot without it holds none); only
// dumps named after the account's own databases are imported, each only if the account still
// holds the name just before its import (a name freed meanwhile is skipped and named in the
// journal's DbsImported). Rolling the journal back marks a row still 'running' as failed and
// removes the attempt's staging directory.

#include "common/json.hpp"
#include "daemon/ids.hpp"
#include "daemon/jobs/kind_handler.hpp"
#include "daemon/jobs/kinds/helper_calls.hpp"
#include "daemon/jobs/kinds/serialisation.hpp"

#include <boost/describe/class.hpp>
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace halvenord::jobs::kinds::restore_run {

// The whole account is restored.
struct FullAccount {
  friend bool operator==(const FullAccount&, const FullAccount&) = default;
};
BOOST_DESCRIBE_STRUCT(FullAccount, (), ())

// Only the named database is restored, from its dump in the snapshot.
struct SingleDb {
  std::string db_name;
  friend bool operator==(const SingleDb&, const SingleDb&) = default;
};
BOOST_DESCRIBE_STRUCT(SingleDb, (), (db_name))

// What is restored: a JSON object tagged by its own member "mode", {"mode":"full_account"} or
// {"mode":"single_db","db_name":"..."}; members a variant does not know are ignored.
using Mode = std::variant<FullAccount, SingleDb>;

}  // namespace halvenord::jobs::kinds::restore_run

template <>
struct hv::json::Traits<halvenord::jobs::kinds::restore_run::Mode> {
  static constexpr std::string_view name = "Mode";
  static constexpr hv::json::Tagging tagging = hv::json::Tagging::internal;
  static constexpr std::string_view tag = "mode";
  static constexpr std::array<std::string_view, 2> variants = {"full_account", "single_db"};
};

namespace halvenord::jobs::kinds::restore_run {

// The job's input, stored as JSON in jobs.payload (fields in wire order; all required).
struct Payload {
  AccountId account_id;
  std::string snapshot_id;  // checked again by the run before restic is given it
  Mode mode;
  Uuid requested_by;  // the user who asked for the restore
  friend bool operator==(const Payload&, const Payload&) = default;
};
BOOST_DESCRIBE_STRUCT(Payload, (), (account_id, snapshot_id, mode, requested_by))

// The journal, in the order of the variants; `run_id` is the attempt's restore_runs row.
struct RestoreRunRowInserted {
  std::string run_id;
  friend bool operator==(const RestoreRunRowInserted&, const RestoreRunRowInserted&) = default;
};
BOOST_DESCRIBE_STRUCT(RestoreRunRowInserted, (), (run_id))
struct ResticRestored {
  using carries_account = void;
  std::string run_id;
  std::string staging_path;
  std::optional<AccountId> account_id;
  friend bool operator==(const ResticRestored&, const ResticRestored&) = default;
};
BOOST_DESCRIBE_STRUCT(ResticRestored, (), (run_id, staging_path, account_id))
struct DbsImported {
  std::string run_id;
  std::vector<std::string> dbs;  // in import order
  // Dumps of names the account no longer held when their turn came: not imported (absent:
  // none).
  std::vector<std::string> skipped = {};
  friend bool operator==(const DbsImported&, const DbsImported&) = default;
};
BOOST_DESCRIBE_STRUCT(DbsImported, (), (run_id, dbs, skipped))
struct DbImported {
  std::string run_id;
  std::string db_name;
  friend bool operator==(const DbImported&, const DbImported&) = default;
};
BOOST_DESCRIBE_STRUCT(DbImported, (), (run_id, db_name))
struct HomeDirSwapped {
  std::string run_id;
  friend bool operator==(const HomeDirSwapped&, const HomeDirSwapped&) = default;
};
BOOST_DESCRIBE_STRUCT(HomeDirSwapped, (), (run_id))
struct StagingCleanedUp {
  std::string run_id;
  friend bool operator==(const StagingCleanedUp&, const StagingCleanedUp&) = default;
};
BOOST_DESCRIBE_STRUCT(StagingCleanedUp, (), (run_id))
struct RestoreRunRowFinalised {
  std::string run_id;
  friend bool operator==(const RestoreRunRowFinalised&, const RestoreRunRowFinalised&) = default;
};
BOOST_DESCRIBE_STRUCT(RestoreRunRowFinalised, (), (run_id))

using Step = std::variant<RestoreRunRowInserted, ResticRestored, DbsImported, DbImported, HomeDirSwapped,
                          StagingCleanedUp, RestoreRunRowFinalised>;

// Where an attempt restores the snapshot to, on the account's host.
inline constexpr std::string_view staging_root = "/var/lib/halvenore/restore-staging";

// The home directory as restored below the staging directory.
std::string restored_home(std::string_view staging, std::string_view home_dir);

struct Kind : DescribedSteps {
  static constexpr JobKind kind = JobKind::restore_run;
  using Payload = restore_run::Payload;
  using Step = restore_run::Step;

  static boost::asio::awaitable<JobResult> run(AppState state, Payload payload, std::vector<Step>& steps,
                                               Journal<Step>& journal);
  // The row of an attempt that did not end is marked failed; its staging directory removed.
  static boost::asio::awaitable<JobResult> rollback(AppState state, Step step);
  // The account, exclusively.
  static boost::asio::awaitable<KeyResult> serialisation_key(AppState, Payload payload) {
    return account_key(payload.account_id);
  }
};

}  // namespace halvenord::jobs::kinds::restore_run

template <>
struct hv::json::Traits<halvenord::jobs::kinds::restore_run::Step> : halvenord::jobs::StepTraits {};

template <>
struct hv::json::Traits<halvenord::jobs::kinds::restore_run::DbsImported> {
  static constexpr bool defaulted(std::string_view member) { return member == "skipped"; }
};
extern template class halvenord::jobs::KindHandler<halvenord::jobs::kinds::restore_run::Kind>;
