#pragma once
// The `delete_db` job: deletes a MariaDB database together with every grant on it.

#include "common/json.hpp"
#include "daemon/ids.hpp"
#include "daemon/jobs/kinds/not_implemented.hpp"

#include <boost/describe/class.hpp>

namespace halvenord::jobs::kinds::delete_db {

// The job's input, stored as JSON in jobs.payload (fields in wire order).
struct Payload {
  DbId db_id;
  friend bool operator==(const Payload&, const Payload&) = default;
};
BOOST_DESCRIBE_STRUCT(Payload, (), (db_id))

// The kind as the runner sees it (daemon/jobs/kind_handler.hpp); its run is not built yet.
struct Kind : NotImplementedKind<JobKind::delete_db, Payload> {};

}  // namespace halvenord::jobs::kinds::delete_db
