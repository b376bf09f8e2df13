#pragma once
// The `service_restart` job: restarts one system service through the local helper.

#include "common/json.hpp"
#include "daemon/jobs/kinds/not_implemented.hpp"

#include <boost/describe/class.hpp>
#include <string>

namespace halvenord::jobs::kinds::service_restart {

// The job's input, stored as JSON in jobs.payload (fields in wire order).
struct Payload {
  std::string service;  // any text decodes; the admin route admits only its four names
  friend bool operator==(const Payload&, const Payload&) = default;
};
BOOST_DESCRIBE_STRUCT(Payload, (), (service))

// The kind as the runner sees it (daemon/jobs/kind_handler.hpp); its run is not built yet.
struct Kind : NotImplementedKind<JobKind::service_restart, Payload> {};

}  // namespace halvenord::jobs::kinds::service_restart
