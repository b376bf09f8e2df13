#pragma once
// The `account_suspend` job: suspends a hosting account, or lifts its suspension.

#include "common/json.hpp"
#include "daemon/ids.hpp"
#include "daemon/jobs/kinds/not_implemented.hpp"
#include "daemon/jobs/kinds/serialisation.hpp"

#include <boost/describe/class.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace halvenord::jobs::kinds::account_suspend {

// The job's input, stored as JSON in jobs.payload (fields in wire order).
// `reason` may also be left off the end of the array form.
struct Payload {
  AccountId account_id;
  bool suspend{};  // true suspends, false lifts the suspension
  std::optional<std::string> reason;  // kept as suspend_reason when suspending
  friend bool operator==(const Payload&, const Payload&) = default;
};
BOOST_DESCRIBE_STRUCT(Payload, (), (account_id, suspend, reason))

}  // namespace halvenord::jobs::kinds::account_suspend

template <>
struct hv::json::Traits<halvenord::jobs::kinds::account_suspend::Payload> {
  static constexpr bool defaulted(std::string_view member) { return member == "reason"; }
};

namespace halvenord::jobs::kinds::account_suspend {

// The kind as the runner sees it (daemon/jobs/kind_handler.hpp); its run is not built yet.
struct Kind : NotImplementedKind<JobKind::account_suspend, Payload> {
  // The account, exclusively.
  static boost::asio::awaitable<KeyResult> serialisation_key(AppState, Payload payload) {
    return account_key(payload.account_id);
  }
};

}  // namespace halvenord::jobs::kinds::account_suspend
