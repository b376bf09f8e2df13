#pragma once
// The `db_host_add` job: lets a MariaDB user connect from one more client host, replaying the
// user's grants for it and opening the firewall to it.

#include "common/json.hpp"
#include "daemon/ids.hpp"
#include "daemon/jobs/kinds/not_implemented.hpp"
#include "daemon/jobs/kinds/mariadb_privilege.hpp"

#include <boost/describe/class.hpp>
#include <string>
#include <vector>

namespace halvenord::jobs::kinds::db_host_add {

// One grant the user holds when the host is added, replayed for the new host: an object
// {db_name, privileges} or the array of the two.
struct GrantSpec {
  std::string db_name;
  std::vector<MariadbPrivilege> privileges;
  friend bool operator==(const GrantSpec&, const GrantSpec&) = default;
};
BOOST_DESCRIBE_STRUCT(GrantSpec, (), (db_name, privileges))

// The job's input, stored as JSON in jobs.payload (fields in wire order; all required).
struct Payload {
  AccountId account_id;
  DbUserId user_id;  // the mariadb_db_users row
  std::string db_username;
  std::string host;  // the new client host, as the route normalised it
  std::vector<GrantSpec> grants;
  friend bool operator==(const Payload&, const Payload&) = default;
};
BOOST_DESCRIBE_STRUCT(Payload, (), (account_id, user_id, db_username, host, grants))

// The kind as the runner sees it (daemon/jobs/kind_handler.hpp); its run is not built yet.
struct Kind : NotImplementedKind<JobKind::db_host_add, Payload> {};

}  // namespace halvenord::jobs::kinds::db_host_add
