#pragma once
// The `spam_policy_add` job: adds an allow- or block-list entry to a mail domain's spam policy.

#include "common/json.hpp"
#include "daemon/ids.hpp"
#include "daemon/jobs/kinds/not_implemented.hpp"

#include <boost/describe/class.hpp>
#include <string>

namespace halvenord::jobs::kinds::spam_policy_add {

// The job's input, stored as JSON in jobs.payload (fields in wire order).
struct Payload {
  AccountId account_id;
  std::string domain;
  std::string object_from;
  std::string list;  // wl or bl; only the writer checks it
  friend bool operator==(const Payload&, const Payload&) = default;
};
BOOST_DESCRIBE_STRUCT(Payload, (), (account_id, domain, object_from, list))

// The kind as the runner sees it (daemon/jobs/kind_handler.hpp); its run is not built yet.
struct Kind : NotImplementedKind<JobKind::spam_policy_add, Payload> {};

}  // namespace halvenord::jobs::kinds::spam_policy_add
