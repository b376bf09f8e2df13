#pragma once
// The `disk_usage_rollup` job: rolls disk and inode usage of the active accounts up into
// account_usage.

#include "common/json.hpp"
#include "daemon/jobs/kinds/not_implemented.hpp"

#include <boost/describe/class.hpp>

namespace halvenord::jobs::kinds::disk_usage_rollup {

// The job's input: none. Any JSON object and the empty array decode.
struct Payload {
  friend bool operator==(const Payload&, const Payload&) = default;
};
BOOST_DESCRIBE_STRUCT(Payload, (), ())

// The kind as the runner sees it (daemon/jobs/kind_handler.hpp); its run is not built yet.
struct Kind : NotImplementedKind<JobKind::disk_usage_rollup, Payload> {};

}  // namespace halvenord::jobs::kinds::disk_usage_rollup
