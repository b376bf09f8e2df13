#pragma once
// The `account_apply_limits` job: applies an account's effective disk and inode quota (its own
// override where set, else its package's value) to its Unix user on the account's host. Only
// the quota: the package's CPU, memory and process limits are not touched. Nothing is undone.

#include "common/json.hpp"
#include "daemon/ids.hpp"
#include "daemon/jobs/kind_handler.hpp"
#include "daemon/jobs/kinds/helper_calls.hpp"

#include <boost/describe/class.hpp>
#include <variant>
#include <vector>

namespace halvenord::jobs::kinds::account_apply_limits {

// The job's input, stored as JSON in jobs.payload (fields in wire order).
struct Payload {
  AccountId account_id;
  friend bool operator==(const Payload&, const Payload&) = default;
};
BOOST_DESCRIBE_STRUCT(Payload, (), (account_id))

// The journal: the one step of a run.
struct QuotaApplied {
  friend bool operator==(const QuotaApplied&, const QuotaApplied&) = default;
};
BOOST_DESCRIBE_STRUCT(QuotaApplied, (), ())

using Step = std::variant<QuotaApplied>;

// Undoes nothing: the quota stays as set.
struct Kind : UndoesNothing {
  static constexpr JobKind kind = JobKind::account_apply_limits;
  using Payload = account_apply_limits::Payload;
  using Step = account_apply_limits::Step;

  static boost::asio::awaitable<JobResult> run(AppState state, Payload payload, std::vector<Step>& steps,
                                               Journal<Step>& journal);
};

}  // namespace halvenord::jobs::kinds::account_apply_limits

template <>
struct hv::json::Traits<halvenord::jobs::kinds::account_apply_limits::Step> : halvenord::jobs::StepTraits {};

extern template class halvenord::jobs::KindHandler<halvenord::jobs::kinds::account_apply_limits::Kind>;
