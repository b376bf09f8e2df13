#pragma once
// The `spam_score_edit` job: sets a mailbox's spam score thresholds on the mail server.

#include "common/json.hpp"
#include "daemon/ids.hpp"
#include "daemon/jobs/kinds/not_implemented.hpp"

#include <boost/describe/class.hpp>

namespace halvenord::jobs::kinds::spam_score_edit {

// The job's input, stored as JSON in jobs.payload (fields in wire order).
struct Payload {
  AccountId account_id;
  Uuid mailbox_id;
  float low{};
  float high{};
  friend bool operator==(const Payload&, const Payload&) = default;
};
BOOST_DESCRIBE_STRUCT(Payload, (), (account_id, mailbox_id, low, high))

// The kind as the runner sees it (daemon/jobs/kind_handler.hpp); its run is not built yet.
struct Kind : NotImplementedKind<JobKind::spam_score_edit, Payload> {};

}  // namespace halvenord::jobs::kinds::spam_score_edit
