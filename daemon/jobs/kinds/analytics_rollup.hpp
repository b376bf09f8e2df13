#pragma once
// The `analytics_rollup` job: rolls the previous day's access logs of the active sites up into
// site_analytics.

#include "common/json.hpp"
#include "daemon/jobs/kinds/not_implemented.hpp"

#include <boost/describe/class.hpp>

namespace halvenord::jobs::kinds::analytics_rollup {

// The job's input: none. Any JSON object and the empty array decode.
struct Payload {
  friend bool operator==(const Payload&, const Payload&) = default;
};
BOOST_DESCRIBE_STRUCT(Payload, (), ())

// The kind as the runner sees it (daemon/jobs/kind_handler.hpp); its run is not built yet.
struct Kind : NotImplementedKind<JobKind::analytics_rollup, Payload> {};

}  // namespace halvenord::jobs::kinds::analytics_rollup
