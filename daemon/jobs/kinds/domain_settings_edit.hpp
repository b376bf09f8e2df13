#pragma once
// The `domain_settings_edit` job: changes a mail domain's default quota, mailbox cap and active
// flag on the mail server of the account's host, then in its row; each setting left none keeps
// the stored value. A domain of another account is refused. Nothing is undone.

#include "common/json.hpp"
#include "daemon/ids.hpp"
#include "daemon/jobs/kind_handler.hpp"
#include "daemon/jobs/kinds/serialisation.hpp"

#include <boost/describe/class.hpp>
#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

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

// The journal.
struct DomainEditedInMailcow {
  friend bool operator==(const DomainEditedInMailcow&, const DomainEditedInMailcow&) = default;
};
BOOST_DESCRIBE_STRUCT(DomainEditedInMailcow, (), ())
struct DomainRowUpdated {
  friend bool operator==(const DomainRowUpdated&, const DomainRowUpdated&) = default;
};
BOOST_DESCRIBE_STRUCT(DomainRowUpdated, (), ())

using Step = std::variant<DomainEditedInMailcow, DomainRowUpdated>;

struct Kind : UndoesNothing {
  static constexpr JobKind kind = JobKind::domain_settings_edit;
  using Payload = domain_settings_edit::Payload;
  using Step = domain_settings_edit::Step;

  static boost::asio::awaitable<JobResult> run(AppState state, Payload payload, std::vector<Step>& steps,
                                               Journal<Step>& journal);
  // One change of a domain's addresses or settings at a time.
  static boost::asio::awaitable<KeyResult> serialisation_key(AppState, Payload payload) {
    return mail_domain_key(payload.domain_id);
  }
};

}  // namespace halvenord::jobs::kinds::domain_settings_edit

template <>
struct hv::json::Traits<halvenord::jobs::kinds::domain_settings_edit::Step> : halvenord::jobs::StepTraits {};

extern template class halvenord::jobs::KindHandler<halvenord::jobs::kinds::domain_settings_edit::Kind>;
