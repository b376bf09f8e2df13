#pragma once
// The `mailbox_create` job: creates a mailbox on the account's mail server and records it.

#include "common/json.hpp"
#include "daemon/ids.hpp"
#include "daemon/jobs/kinds/not_implemented.hpp"

#include <boost/describe/class.hpp>
#include <cstdint>
#include <string>

namespace halvenord::jobs::kinds::mailbox_create {

// The job's input, stored as JSON in jobs.payload (fields in wire order).
struct Payload {
  AccountId account_id;
  std::string domain;  // the mail domain's name, not its id
  std::string local_part;
  std::string display_name;
  std::int32_t quota_mb{};
  std::string password_bcrypt;  // bcrypt hash; the plain password is never stored
  friend bool operator==(const Payload&, const Payload&) = default;
};
BOOST_DESCRIBE_STRUCT(Payload, (),
                      (account_id, domain, local_part, display_name, quota_mb, password_bcrypt))

// The kind as the runner sees it (daemon/jobs/kind_handler.hpp); its run is not built yet.
struct Kind : NotImplementedKind<JobKind::mailbox_create, Payload> {};

}  // namespace halvenord::jobs::kinds::mailbox_create
