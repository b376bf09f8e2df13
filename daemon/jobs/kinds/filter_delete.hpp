#pragma once
// The `filter_delete` job: deletes a mailbox filter on the account's mail server.
//
// The service refuses an id it does not hold. That refusal is taken as done only by a run taken
// up after an interrupted attempt that had journalled FilterDeletionSent (the earlier request may
// have deleted the filter before its answer was lost); any other run fails with it.

#include "common/json.hpp"
#include "daemon/ids.hpp"
#include "daemon/jobs/kind_handler.hpp"

#include <boost/describe/class.hpp>

#include <cstdint>
#include <string_view>
#include <variant>
#include <vector>

namespace halvenord::jobs::kinds::filter_delete {

// The job's input, stored as JSON in jobs.payload (fields in wire order).
struct Payload {
  AccountId account_id;
  Uuid mailbox_id;  // not read by the run
  std::int64_t filter_id{};  // the mail server's id of the filter
  friend bool operator==(const Payload&, const Payload&) = default;
};
BOOST_DESCRIBE_STRUCT(Payload, (), (account_id, mailbox_id, filter_id))

// The journal: the mail service is about to be asked; it deleted the filter.
struct FilterDeletionSent {
  friend bool operator==(const FilterDeletionSent&, const FilterDeletionSent&) = default;
};
BOOST_DESCRIBE_STRUCT(FilterDeletionSent, (), ())
struct FilterDeletedInMailcow {
  friend bool operator==(const FilterDeletedInMailcow&, const FilterDeletedInMailcow&) = default;
};
BOOST_DESCRIBE_STRUCT(FilterDeletedInMailcow, (), ())

using Step = std::variant<FilterDeletionSent, FilterDeletedInMailcow>;

// Undoes nothing: what the mail service did stays.
struct Kind : UndoesNothing {
  static constexpr JobKind kind = JobKind::filter_delete;
  using Payload = filter_delete::Payload;
  using Step = filter_delete::Step;

  static boost::asio::awaitable<JobResult> run(AppState state, Payload payload, std::vector<Step>& steps,
                                               Journal<Step>& journal);
};

}  // namespace halvenord::jobs::kinds::filter_delete

template <>
struct hv::json::Traits<halvenord::jobs::kinds::filter_delete::Step> : halvenord::jobs::StepTraits {};

extern template class halvenord::jobs::KindHandler<halvenord::jobs::kinds::filter_delete::Kind>;
