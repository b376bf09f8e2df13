#pragma once
// The `spam_policy_add` job: adds an allow- or block-list entry to a mail domain's spam policy.

#include "common/json.hpp"
#include "daemon/ids.hpp"
#include "daemon/jobs/kind_handler.hpp"

#include <boost/describe/class.hpp>

#include <string>
#include <string_view>
#include <variant>
#include <vector>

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

// The journal: the mail service listed the entry.
struct PolicyAdded {
  friend bool operator==(const PolicyAdded&, const PolicyAdded&) = default;
};
BOOST_DESCRIBE_STRUCT(PolicyAdded, (), ())

using Step = std::variant<PolicyAdded>;

// Undoes nothing: what the mail service did stays.
struct Kind : UndoesNothing {
  static constexpr JobKind kind = JobKind::spam_policy_add;
  using Payload = spam_policy_add::Payload;
  using Step = spam_policy_add::Step;

  static boost::asio::awaitable<JobResult> run(AppState state, Payload payload, std::vector<Step>& steps,
                                               Journal<Step>& journal);
};

}  // namespace halvenord::jobs::kinds::spam_policy_add

template <>
struct hv::json::Traits<halvenord::jobs::kinds::spam_policy_add::Step> : halvenord::jobs::StepTraits {};

extern template class halvenord::jobs::KindHandler<halvenord::jobs::kinds::spam_policy_add::Kind>;
