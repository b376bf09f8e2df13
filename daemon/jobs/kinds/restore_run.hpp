#pragma once
// The `restore_run` job: restores a hosting account, or one of its databases, from a restic
// snapshot.

#include "common/json.hpp"
#include "daemon/ids.hpp"
#include "daemon/jobs/kinds/not_implemented.hpp"
#include "daemon/jobs/kinds/serialisation.hpp"

#include <boost/describe/class.hpp>
#include <array>
#include <string>
#include <string_view>
#include <variant>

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
  std::string snapshot_id;  // any text decodes; only the admin route limits its length
  Mode mode;
  Uuid requested_by;  // the user who asked for the restore
  friend bool operator==(const Payload&, const Payload&) = default;
};
BOOST_DESCRIBE_STRUCT(Payload, (), (account_id, snapshot_id, mode, requested_by))

// The kind as the runner sees it (daemon/jobs/kind_handler.hpp); its run is not built yet.
struct Kind : NotImplementedKind<JobKind::restore_run, Payload> {
  // The account, exclusively.
  static boost::asio::awaitable<KeyResult> serialisation_key(AppState, Payload payload) {
    return account_key(payload.account_id);
  }
};

}  // namespace halvenord::jobs::kinds::restore_run
