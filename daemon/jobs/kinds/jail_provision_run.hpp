#pragma once
// The `jail_provision_run` job: sets up the SFTP jail of a hosting account.

#include "common/json.hpp"
#include "daemon/ids.hpp"
#include "daemon/jobs/kinds/not_implemented.hpp"

#include <boost/describe/class.hpp>

namespace halvenord::jobs::kinds::jail_provision_run {

// The job's input, stored as JSON in jobs.payload (fields in wire order).
struct Payload {
  AccountId account_id;
  friend bool operator==(const Payload&, const Payload&) = default;
};
BOOST_DESCRIBE_STRUCT(Payload, (), (account_id))

// The kind as the runner sees it (daemon/jobs/kind_handler.hpp); its run is not built yet.
struct Kind : NotImplementedKind<JobKind::jail_provision_run, Payload> {};

}  // namespace halvenord::jobs::kinds::jail_provision_run
