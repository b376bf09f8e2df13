#pragma once
// The `disk_usage_rollup` job: measures the disk and inode use of every active account on the
// account's own host, stores it in account_usage under the database's current day, announces
// accounts at or over their disk limit and, where the account's policy says so, suspends them
// softly until the next midnight (UTC). One account's failure is logged and skipped. Nothing is
// undone.

#include "common/clock.hpp"
#include "common/json.hpp"
#include "daemon/ids.hpp"
#include "daemon/jobs/kind_handler.hpp"

#include <boost/describe/class.hpp>
#include <cstdint>
#include <variant>
#include <vector>

namespace halvenord::jobs::kinds::disk_usage_rollup {

// The job's input: none. Any JSON object and the empty array decode.
struct Payload {
  friend bool operator==(const Payload&, const Payload&) = default;
};
BOOST_DESCRIBE_STRUCT(Payload, (), ())

// The journal.
struct AccountsListed {
  std::uint64_t count = 0;  // the active accounts listed
  friend bool operator==(const AccountsListed&, const AccountsListed&) = default;
};
BOOST_DESCRIBE_STRUCT(AccountsListed, (), (count))
struct AccountRollupApplied {  // the account's usage is stored
  AccountId account_id;
  friend bool operator==(const AccountRollupApplied&, const AccountRollupApplied&) = default;
};
BOOST_DESCRIBE_STRUCT(AccountRollupApplied, (), (account_id))
struct AccountOverQuotaEmitted {  // the over-quota announcement was attempted
  AccountId account_id;
  friend bool operator==(const AccountOverQuotaEmitted&, const AccountOverQuotaEmitted&) = default;
};
BOOST_DESCRIBE_STRUCT(AccountOverQuotaEmitted, (), (account_id))
struct AccountSoftSuspended {  // suspended_until is set
  AccountId account_id;
  friend bool operator==(const AccountSoftSuspended&, const AccountSoftSuspended&) = default;
};
BOOST_DESCRIBE_STRUCT(AccountSoftSuspended, (), (account_id))

using Step = std::variant<AccountsListed, AccountRollupApplied, AccountOverQuotaEmitted, AccountSoftSuspended>;

// 00:00:00 UTC of the day after `now`'s (UTC) day.
hv::TimePoint next_utc_midnight(hv::TimePoint now);

struct Kind : UndoesNothing {
  static constexpr JobKind kind = JobKind::disk_usage_rollup;
  using Payload = disk_usage_rollup::Payload;
  using Step = disk_usage_rollup::Step;

  static boost::asio::awaitable<JobResult> run(AppState state, Payload payload, std::vector<Step>& steps,
                                               Journal<Step>& journal);
};

}  // namespace halvenord::jobs::kinds::disk_usage_rollup

template <>
struct hv::json::Traits<halvenord::jobs::kinds::disk_usage_rollup::Step> : halvenord::jobs::StepTraits {};

extern template class halvenord::jobs::KindHandler<halvenord::jobs::kinds::disk_usage_rollup::Kind>;
