#pragma once
// The `trash_prune` job: deletes expired entries from the trash folders of the active accounts.

#include "common/json.hpp"
#include "daemon/jobs/kinds/not_implemented.hpp"

#include <boost/describe/class.hpp>

namespace halvenord::jobs::kinds::trash_prune {

// The job's input: none. Any JSON object and the empty array decode.
struct Payload {
  friend bool operator==(const Payload&, const Payload&) = default;
};
BOOST_DESCRIBE_STRUCT(Payload, (), ())

// The kind as the runner sees it (daemon/jobs/kind_handler.hpp); its run is not built yet.
struct Kind : NotImplementedKind<JobKind::trash_prune, Payload> {};

}  // namespace halvenord::jobs::kinds::trash_prune
