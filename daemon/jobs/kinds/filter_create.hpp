#pragma once
// The `filter_create` job: creates a mailbox filter (Sieve script) on the account's mail server.

#include "common/json.hpp"
#include "daemon/ids.hpp"
#include "daemon/jobs/kind_handler.hpp"

#include <boost/describe/class.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace halvenord::jobs::kinds::filter_create {

// The job's input, stored as JSON in jobs.payload (fields in wire order).
struct Payload {
  AccountId account_id;
  Uuid mailbox_id;
  std::string filter_type;  // prefilter or postfilter; only the writer checks it
  std::string script_desc;
  std::string script_data;
  friend bool operator==(const Payload&, const Payload&) = default;
};
BOOST_DESCRIBE_STRUCT(Payload, (), (account_id, mailbox_id, filter_type, script_desc, script_data))

// The journal: the mail service's id of the filter it created.
struct FilterCreatedInMailcow {
  std::int64_t filter_id{};
  friend bool operator==(const FilterCreatedInMailcow&, const FilterCreatedInMailcow&) = default;
};
BOOST_DESCRIBE_STRUCT(FilterCreatedInMailcow, (), (filter_id))

using Step = std::variant<FilterCreatedInMailcow>;

// Undoes nothing: what the mail service did stays.
struct Kind : UndoesNothing {
  static constexpr JobKind kind = JobKind::filter_create;
  using Payload = filter_create::Payload;
  using Step = filter_create::Step;

  static boost::asio::awaitable<JobResult> run(AppState state, Payload payload, std::vector<Step>& steps,
                                               Journal<Step>& journal);
};

}  // namespace halvenord::jobs::kinds::filter_create

template <>
struct hv::json::Traits<halvenord::jobs::kinds::filter_create::Step> : halvenord::jobs::StepTraits {};

extern template class halvenord::jobs::KindHandler<halvenord::jobs::kinds::filter_create::Kind>;
