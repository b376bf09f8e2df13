#pragma once
// The `db_host_remove` job: withdraws one client host of a MariaDB user. It drops the account
// user-at-host, closes the opening of port 3306/tcp for the host unless another host row on the
// same server (of any account) still names it, and deletes the row. Dropping an account or
// closing an opening that is already gone succeeds, so a failed removal is finished by asking
// again; nothing is undone. Jobs of one database user run one at a time.

#include "common/json.hpp"
#include "daemon/ids.hpp"
#include "daemon/jobs/kind_handler.hpp"
#include "daemon/jobs/kinds/helper_calls.hpp"
#include "daemon/jobs/kinds/serialisation.hpp"

#include <boost/describe/class.hpp>
#include <string>
#include <variant>
#include <vector>

namespace halvenord::jobs::kinds::db_host_remove {

// The job's input, stored as JSON in jobs.payload (fields in wire order).
struct Payload {
  AccountId account_id;
  DbUserId user_id;  // the mariadb_db_users row
  Uuid host_row_id;  // the mariadb_db_user_hosts row the run deletes
  std::string db_username;
  std::string host;
  friend bool operator==(const Payload&, const Payload&) = default;
};
BOOST_DESCRIBE_STRUCT(Payload, (), (account_id, user_id, host_row_id, db_username, host))

// The journal, in the order of the run.
struct UserDropped {
  friend bool operator==(const UserDropped&, const UserDropped&) = default;
};
BOOST_DESCRIBE_STRUCT(UserDropped, (), ())
struct FirewallClosed {
  friend bool operator==(const FirewallClosed&, const FirewallClosed&) = default;
};
BOOST_DESCRIBE_STRUCT(FirewallClosed, (), ())
struct HostRowDeleted {
  friend bool operator==(const HostRowDeleted&, const HostRowDeleted&) = default;
};
BOOST_DESCRIBE_STRUCT(HostRowDeleted, (), ())

using Step = std::variant<UserDropped, FirewallClosed, HostRowDeleted>;

struct Kind : DescribedSteps, UndoesNothing {
  static constexpr JobKind kind = JobKind::db_host_remove;
  using Payload = db_host_remove::Payload;
  using Step = db_host_remove::Step;

  static boost::asio::awaitable<JobResult> run(AppState state, Payload payload, std::vector<Step>& steps,
                                               Journal<Step>& journal);
  // The database user, exclusively.
  static boost::asio::awaitable<KeyResult> serialisation_key(AppState state, Payload payload);
};

}  // namespace halvenord::jobs::kinds::db_host_remove

template <>
struct hv::json::Traits<halvenord::jobs::kinds::db_host_remove::Step> : halvenord::jobs::StepTraits {};

extern template class halvenord::jobs::KindHandler<halvenord::jobs::kinds::db_host_remove::Kind>;
