#pragma once
// The `acme_eab_register` job: registers the platform's ZeroSSL ACME account with its external-
// account binding.

#include "common/json.hpp"
#include "daemon/ids.hpp"
#include "daemon/jobs/kinds/not_implemented.hpp"

#include <boost/describe/class.hpp>
#include <optional>
#include <string>

namespace halvenord::jobs::kinds::acme_eab_register {

// The job's input, stored as JSON in jobs.payload (fields in wire order).
struct Payload {
  // not read by the run; its place in the array form must be present (null)
  std::optional<Uuid> host_id;
  std::string contact_email;  // registered as "mailto:{}"
  friend bool operator==(const Payload&, const Payload&) = default;
};
BOOST_DESCRIBE_STRUCT(Payload, (), (host_id, contact_email))

// The kind as the runner sees it (daemon/jobs/kind_handler.hpp); its run is not built yet.
struct Kind : NotImplementedKind<JobKind::acme_eab_register, Payload> {};

}  // namespace halvenord::jobs::kinds::acme_eab_register
