#pragma once
// The `domain_settings_edit` job: changes a mail domain's settings; each setting left none keeps
// the stored value.

#include "common/json.hpp"
#include "daemon/ids.hpp"
#include "daemon/jobs/kinds/not_implemented.hpp"

#include <boost/describe/class.hpp>
#include <cstdint>
#include <optional>

namespace halvenord::jobs::kinds::domain_settings_edit {

// The job's input, stored as JSON in jobs.payload (fields in wire order).
// The three settings may be absent or null in the object form; the array form carries all five
// elements, null standing for none.
struct Payload {
  AccountId account_id;
  Uuid domain_id;  // the mail_domains row
  std::optional<std::int32_t> default_quota_mb;
  std::optional<std::int32_t> max_mailboxes;
  std::optional<bool> active;
  friend bool operator==(const Payload&, const Payload&) = default;
};
BOOST_DESCRIBE_STRUCT(Payload, (), (account_id, domain_id, default_quota_mb, max_mailboxes, active))

// The kind as the runner sees it (daemon/jobs/kind_handler.hpp); its run is not built yet.
struct Kind : NotImplementedKind<JobKind::domain_settings_edit, Payload> {};

}  // namespace halvenord::jobs::kinds::domain_settings_edit
