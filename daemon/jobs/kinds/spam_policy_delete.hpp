#pragma once
// The `spam_policy_delete` job: deletes an entry of a mail domain's spam policy.

#include "common/json.hpp"
#include "daemon/ids.hpp"
#include "daemon/jobs/kind_handler.hpp"

#include <boost/describe/class.hpp>

#include <cstdint>
#include <string_view>
#include <variant>
#include <vector>

namespace halvenord::jobs::kinds::spam_policy_delete {

// The job's input, stored as JSON in jobs.payload (fields in wire order).
struct Payload {
  AccountId account_id;
  std::int64_t prefid{};  // the mail server's id of the entry
  friend bool operator==(const Payload&, const Payload&) = default;
};
BOOST_DESCRIBE_STRUCT(Payload, (), (account_id, prefid))

// The journal: the mail service deleted the entry.
struct PolicyDeleted {
  friend bool operator==(const PolicyDeleted&, const PolicyDeleted&) = default;
};
BOOST_DESCRIBE_STRUCT(PolicyDeleted, (), ())

using Step = std::variant<PolicyDeleted>;

// Undoes nothing: what the mail service did stays.
struct Kind : UndoesNothing {
  static constexpr JobKind kind = JobKind::spam_policy_delete;
  using Payload = spam_policy_delete::Payload;
  using Step = spam_policy_delete::Step;

  static boost::asio::awaitable<JobResult> run(AppState state, Payload payload, std::vector<Step>& steps,
                                               Journal<Step>& journal);
};

}  // namespace halvenord::jobs::kinds::spam_policy_delete

template <>
struct hv::json::Traits<halvenord::jobs::kinds::spam_policy_delete::Step> : halvenord::jobs::StepTraits {};

extern template class halvenord::jobs::KindHandler<halvenord::jobs::kinds::spam_policy_delete::Kind>;
