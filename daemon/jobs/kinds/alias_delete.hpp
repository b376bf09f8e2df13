#pragma once
// The `alias_delete` job: deletes a mail alias on the account's mail server and its row. An
// alias without a row of the account, without a service id, or that the service no longer lists
// (an earlier attempt deleted it) is not asked of the service. Nothing is undone.

#include "common/json.hpp"
#include "daemon/ids.hpp"
#include "daemon/jobs/kind_handler.hpp"
#include "daemon/jobs/kinds/serialisation.hpp"

#include <boost/describe/class.hpp>
#include <string_view>
#include <variant>
#include <vector>

namespace halvenord::jobs::kinds::alias_delete {

// The job's input, stored as JSON in jobs.payload (fields in wire order).
struct Payload {
  AccountId account_id;
  Uuid alias_id;  // the mail_aliases row
  friend bool operator==(const Payload&, const Payload&) = default;
};
BOOST_DESCRIBE_STRUCT(Payload, (), (account_id, alias_id))

// The journal.
struct AliasDeletedInMailcow {
  friend bool operator==(const AliasDeletedInMailcow&, const AliasDeletedInMailcow&) = default;
};
BOOST_DESCRIBE_STRUCT(AliasDeletedInMailcow, (), ())
struct AliasRowDeleted {
  friend bool operator==(const AliasRowDeleted&, const AliasRowDeleted&) = default;
};
BOOST_DESCRIBE_STRUCT(AliasRowDeleted, (), ())

using Step = std::variant<AliasDeletedInMailcow, AliasRowDeleted>;

struct Kind : UndoesNothing {
  static constexpr JobKind kind = JobKind::alias_delete;
  using Payload = alias_delete::Payload;
  using Step = alias_delete::Step;

  static boost::asio::awaitable<JobResult> run(AppState state, Payload payload, std::vector<Step>& steps,
                                               Journal<Step>& journal);
  // One change of a domain's addresses or settings at a time.
  static boost::asio::awaitable<KeyResult> serialisation_key(AppState state, Payload payload) {
    return alias_domain_key(std::move(state), payload.alias_id);
  }
};

}  // namespace halvenord::jobs::kinds::alias_delete

template <>
struct hv::json::Traits<halvenord::jobs::kinds::alias_delete::Step> : halvenord::jobs::StepTraits {};

extern template class halvenord::jobs::KindHandler<halvenord::jobs::kinds::alias_delete::Kind>;
