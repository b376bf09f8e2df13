#pragma once
// The `dns_zone_apply` job: pushes the records of one DNS zone to the DNS provider.

#include "common/json.hpp"
#include "daemon/ids.hpp"
#include "daemon/jobs/kinds/not_implemented.hpp"

#include <boost/describe/class.hpp>

namespace halvenord::jobs::kinds::dns_zone_apply {

// The job's input, stored as JSON in jobs.payload (fields in wire order).
struct Payload {
  Uuid zone_id;  // the dns_zones row
  friend bool operator==(const Payload&, const Payload&) = default;
};
BOOST_DESCRIBE_STRUCT(Payload, (), (zone_id))

// The kind as the runner sees it (daemon/jobs/kind_handler.hpp); its run is not built yet.
struct Kind : NotImplementedKind<JobKind::dns_zone_apply, Payload> {};

}  // namespace halvenord::jobs::kinds::dns_zone_apply
