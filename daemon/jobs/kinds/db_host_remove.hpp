#pragma once
// The `db_host_remove` job: withdraws one client host of a MariaDB user.

#include "common/json.hpp"
#include "daemon/ids.hpp"
#include "daemon/jobs/kinds/not_implemented.hpp"

#include <boost/describe/class.hpp>
#include <string>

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

// The kind as the runner sees it (daemon/jobs/kind_handler.hpp); its run is not built yet.
struct Kind : NotImplementedKind<JobKind::db_host_remove, Payload> {};

}  // namespace halvenord::jobs::kinds::db_host_remove
