#pragma once
// The `spam_policy_delete` job: deletes an entry of a mail domain's spam policy.

#include "common/json.hpp"
#include "daemon/ids.hpp"
#include "daemon/jobs/kinds/not_implemented.hpp"

#include <boost/describe/class.hpp>
#include <cstdint>

namespace halvenord::jobs::kinds::spam_policy_delete {

// The job's input, stored as JSON in jobs.payload (fields in wire order).
struct Payload {
  AccountId account_id;
  std::int64_t prefid{};  // the mail server's id of the entry
  friend bool operator==(const Payload&, const Payload&) = default;
};
BOOST_DESCRIBE_STRUCT(Payload, (), (account_id, prefid))

// The kind as the runner sees it (daemon/jobs/kind_handler.hpp); its run is not built yet.
struct Kind : NotImplementedKind<JobKind::spam_policy_delete, Payload> {};

}  // namespace halvenord::jobs::kinds::spam_policy_delete
