#pragma once
// The `account_apply_limits` job: applies an account's effective disk and inode quota on its host.

#include "common/json.hpp"
#include "daemon/ids.hpp"
#include "daemon/jobs/kinds/not_implemented.hpp"

#include <boost/describe/class.hpp>

namespace halvenord::jobs::kinds::account_apply_limits {

// The job's input, stored as JSON in jobs.payload (fields in wire order).
struct Payload {
  AccountId account_id;
  friend bool operator==(const Payload&, const Payload&) = default;
};
BOOST_DESCRIBE_STRUCT(Payload, (), (account_id))

// The kind as the runner sees it (daemon/jobs/kind_handler.hpp); its run is not built yet.
struct Kind : NotImplementedKind<JobKind::account_apply_limits, Payload> {};

}  // namespace halvenord::jobs::kinds::account_apply_limits
