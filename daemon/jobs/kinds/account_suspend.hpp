#pragma once
// The `account_suspend` job: suspends a hosting account or lifts its suspension. Suspending
// marks the account suspended, replaces the vhost of each of its sites by the 503 page and ends
// its owner's sessions; lifting makes it active again (also ending a soft suspension) and
// renders every site's vhost again in full. Only an active or suspended account can be
// suspended or lifted. Nothing is undone.

#include "common/json.hpp"
#include "daemon/ids.hpp"
#include "daemon/jobs/kind_handler.hpp"
#include "daemon/jobs/kinds/serialisation.hpp"

#include <boost/describe/class.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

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

// The journal, in the order a run records it.
struct DbUpdated {
  friend bool operator==(const DbUpdated&, const DbUpdated&) = default;
};
BOOST_DESCRIBE_STRUCT(DbUpdated, (), ())
struct NginxRewritten {
  std::vector<std::string> site_ids;  // the sites whose vhost was written, in that order
  friend bool operator==(const NginxRewritten&, const NginxRewritten&) = default;
};
BOOST_DESCRIBE_STRUCT(NginxRewritten, (), (site_ids))
struct SessionsKilled {
  friend bool operator==(const SessionsKilled&, const SessionsKilled&) = default;
};
BOOST_DESCRIBE_STRUCT(SessionsKilled, (), ())
struct Audited {
  friend bool operator==(const Audited&, const Audited&) = default;
};
BOOST_DESCRIBE_STRUCT(Audited, (), ())

using Step = std::variant<DbUpdated, NginxRewritten, SessionsKilled, Audited>;

struct Kind : UndoesNothing {
  static constexpr JobKind kind = JobKind::account_suspend;
  using Payload = account_suspend::Payload;
  using Step = account_suspend::Step;

  static boost::asio::awaitable<JobResult> run(AppState state, Payload payload, std::vector<Step>& steps,
                                               Journal<Step>& journal);
  // The account, exclusively and in queue order: a suspension and a lift never interleave, and
  // they apply in the order they were requested.
  static boost::asio::awaitable<KeyResult> serialisation_key(AppState, Payload payload) {
    return account_in_queue_order_key(payload.account_id);
  }
};

}  // namespace halvenord::jobs::kinds::account_suspend

template <>
struct hv::json::Traits<halvenord::jobs::kinds::account_suspend::Payload> {
  static constexpr bool defaulted(std::string_view member) { return member == "reason"; }
};

template <>
struct hv::json::Traits<halvenord::jobs::kinds::account_suspend::Step> : halvenord::jobs::StepTraits {};

extern template class halvenord::jobs::KindHandler<halvenord::jobs::kinds::account_suspend::Kind>;
