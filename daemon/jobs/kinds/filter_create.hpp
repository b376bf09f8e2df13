#pragma once
// The `filter_create` job: creates a mailbox filter (Sieve script) on the account's mail server.

#include "common/json.hpp"
#include "daemon/ids.hpp"
#include "daemon/jobs/kinds/not_implemented.hpp"

#include <boost/describe/class.hpp>
#include <string>

namespace halvenord::jobs::kinds::filter_create {

// The job's input, stored as JSON in jobs.payload (fields in wire order).
struct Payload {
  AccountId account_id;
  Uuid mailbox_id;
  std::string filter_type;  // prefilter or postfilter; only the writer checks it
  std::string script_desc;
  std::string script_data;
  friend bool operator==(const Payload&, const Payload&) = default;
};
BOOST_DESCRIBE_STRUCT(Payload, (), (account_id, mailbox_id, filter_type, script_desc, script_data))

// The kind as the runner sees it (daemon/jobs/kind_handler.hpp); its run is not built yet.
struct Kind : NotImplementedKind<JobKind::filter_create, Payload> {};

}  // namespace halvenord::jobs::kinds::filter_create
