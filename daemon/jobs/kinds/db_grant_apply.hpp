#pragma once
// The `db_grant_apply` job: applies a MariaDB user's privilege set on one database at every
// client host of the user, and records it.

#include "common/json.hpp"
#include "daemon/ids.hpp"
#include "daemon/jobs/kinds/not_implemented.hpp"
#include "daemon/jobs/kinds/mariadb_privilege.hpp"

#include <boost/describe/class.hpp>
#include <string>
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
  std::vector<std::string> hosts;  // the user's client hosts when the grant was requested
  std::vector<MariadbPrivilege> privileges;
  friend bool operator==(const Payload&, const Payload&) = default;
};
BOOST_DESCRIBE_STRUCT(Payload, (),
                      (account_id, user_id, db_id, db_username, db_name, hosts, privileges))

// The kind as the runner sees it (daemon/jobs/kind_handler.hpp); its run is not built yet.
struct Kind : NotImplementedKind<JobKind::db_grant_apply, Payload> {};

}  // namespace halvenord::jobs::kinds::db_grant_apply
