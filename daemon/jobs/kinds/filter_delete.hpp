#pragma once
// The `filter_delete` job: deletes a mailbox filter on the account's mail server.

#include "common/json.hpp"
#include "daemon/ids.hpp"
#include "daemon/jobs/kinds/not_implemented.hpp"

#include <boost/describe/class.hpp>
#include <cstdint>

namespace halvenord::jobs::kinds::filter_delete {

// The job's input, stored as JSON in jobs.payload (fields in wire order).
struct Payload {
  AccountId account_id;
  Uuid mailbox_id;  // not read by the run
  std::int64_t filter_id{};  // the mail server's id of the filter
  friend bool operator==(const Payload&, const Payload&) = default;
};
BOOST_DESCRIBE_STRUCT(Payload, (), (account_id, mailbox_id, filter_id))

// The kind as the runner sees it (daemon/jobs/kind_handler.hpp); its run is not built yet.
struct Kind : NotImplementedKind<JobKind::filter_delete, Payload> {};

}  // namespace halvenord::jobs::kinds::filter_delete
