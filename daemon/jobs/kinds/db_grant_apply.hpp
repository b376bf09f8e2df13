#pragma once
// The `db_grant_apply` job: applies a MariaDB user's privilege set on one database at every
// client host of the user, and records it. The database's row, the user's host rows and its
// grant row are read when the job runs, under its key (the account shared, the user
// exclusively), not taken from the payload: a database deleted meanwhile gets nothing, and a
// host added meanwhile gets the new set. At each host the user's privileges on the database
// are revoked and the new set granted; then the grant row is upserted. A failure rolls the
// hosts touched back, newest first, to what the user held there before (the grant row's set
// when the run began: revoked, then granted again, unless the account no longer holds the
// database's name). Jobs of one database user run one at a time.

#include "common/json.hpp"
#include "daemon/ids.hpp"
#include "daemon/jobs/kind_handler.hpp"
#include "daemon/jobs/kinds/helper_calls.hpp"
#include "daemon/jobs/kinds/mariadb_privilege.hpp"
#include "daemon/jobs/kinds/serialisation.hpp"

#include <boost/describe/class.hpp>
#include <string>
#include <variant>
#include <vector>

namespace halvenord::jobs::kinds::db_grant_apply {

// The job's input, stored as JSON in jobs.payload (fields in wire order). Every field is
// required; the lists may be empty as far as decoding goes (the run refuses an empty
// privilege set).
struct Payload {
  AccountId account_id;
  DbUserId user_id;  // the mariadb_db_users row
  DbId db_id;        // the mariadb_dbs row
  std::string db_username;
  std::string db_name;
  // The user's client hosts when the grant was requested; kept for the record, the run reads
  // the host rows instead.
  std::vector<std::string> hosts;
  std::vector<MariadbPrivilege> privileges;
  friend bool operator==(const Payload&, const Payload&) = default;
};
BOOST_DESCRIBE_STRUCT(Payload, (), (account_id, user_id, db_id, db_username, db_name, hosts, privileges))

// The journal. One host about to be revoked and granted anew (journalled before the revoke);
// what the user held there before goes back on a rollback (`previous_privileges`, absent from
// the JSON: none).
struct HostGranted {
  using carries_account = void;
  AccountId account_id;
  std::string host;
  std::string db_username;
  std::string db_name;
  std::vector<MariadbPrivilege> previous_privileges;
  friend bool operator==(const HostGranted&, const HostGranted&) = default;
};
BOOST_DESCRIBE_STRUCT(HostGranted, (), (account_id, host, db_username, db_name, previous_privileges))
struct GrantRowUpserted {
  friend bool operator==(const GrantRowUpserted&, const GrantRowUpserted&) = default;
};
BOOST_DESCRIBE_STRUCT(GrantRowUpserted, (), ())

using Step = std::variant<HostGranted, GrantRowUpserted>;

struct Kind {
  static constexpr JobKind kind = JobKind::db_grant_apply;
  using Payload = db_grant_apply::Payload;
  using Step = db_grant_apply::Step;

  static boost::asio::awaitable<JobResult> run(AppState state, Payload payload, std::vector<Step>& steps,
                                               Journal<Step>& journal);
  // Never fails: what cannot be undone is logged at warn level.
  static boost::asio::awaitable<JobResult> rollback(AppState state, Step step);
  // HostGranted { host: "192.0.2.0/24", db_username: "app", db_name: "shop" }, GrantRowUpserted.
  static std::string describe(const Step& step);
  // The database user, exclusively: two changes of one user's grants never interleave.
  static boost::asio::awaitable<KeyResult> serialisation_key(AppState state, Payload payload);
};

}  // namespace halvenord::jobs::kinds::db_grant_apply

template <>
struct hv::json::Traits<halvenord::jobs::kinds::db_grant_apply::Step> : halvenord::jobs::StepTraits {};
template <>
struct hv::json::Traits<halvenord::jobs::kinds::db_grant_apply::HostGranted> {
  static constexpr bool defaulted(std::string_view member) { return member == "previous_privileges"; }
};

extern template class halvenord::jobs::KindHandler<halvenord::jobs::kinds::db_grant_apply::Kind>;
