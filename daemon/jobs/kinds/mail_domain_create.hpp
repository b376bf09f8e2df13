#pragma once
// The `mail_domain_create` job: creates a mail domain on the account's mail server and records it.

#include "common/json.hpp"
#include "daemon/ids.hpp"
#include "daemon/jobs/kinds/not_implemented.hpp"

#include <boost/describe/class.hpp>
#include <string>

namespace halvenord::jobs::kinds::mail_domain_create {

// The job's input, stored as JSON in jobs.payload (fields in wire order).
struct Payload {
  AccountId account_id;
  std::string domain;
  friend bool operator==(const Payload&, const Payload&) = default;
};
BOOST_DESCRIBE_STRUCT(Payload, (), (account_id, domain))

// The kind as the runner sees it (daemon/jobs/kind_handler.hpp); its run is not built yet.
struct Kind : NotImplementedKind<JobKind::mail_domain_create, Payload> {};

}  // namespace halvenord::jobs::kinds::mail_domain_create
