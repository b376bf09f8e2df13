#pragma once
// The `alias_create` job: creates a mail alias (or catch-all) on the account's mail server and
// records it. The domain's aliases are listed first: an alias the service already holds for the
// address with the same target and state (an earlier attempt of this job made it) is taken as
// it is, so a resumed job ends with its row; one it holds for the address with another target
// or state (a catch-all set again) is deleted first, since the service refuses a second alias
// of one address; then the alias is added (a discarding catch-all, goto
// mailcow::CATCHALL_DISCARD_ADDRESS, as an empty goto with goto_null 1). The
// row is upserted on (domain_id, address): a later job for the address keeps its id. Nothing is
// undone.

#include "common/json.hpp"
#include "daemon/ids.hpp"
#include "daemon/jobs/kind_handler.hpp"
#include "daemon/jobs/kinds/serialisation.hpp"

#include <boost/describe/class.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace halvenord::jobs::kinds::alias_create {

// The job's input, stored as JSON in jobs.payload (fields in wire order).
struct Payload {
  AccountId account_id;
  Uuid domain_id;  // the mail_domains row
  std::string domain;  // the mail domain's name
  std::string address;
  std::string goto_;  // JSON "goto": the delivery targets, comma-separated
  std::string kind;  // alias, forwarder or catch_all as the writer derived it; not checked here
  bool active{};
  friend bool operator==(const Payload&, const Payload&) = default;
};
BOOST_DESCRIBE_STRUCT(Payload, (), (account_id, domain_id, domain, address, goto_, kind, active))

}  // namespace halvenord::jobs::kinds::alias_create

template <>
struct hv::json::Traits<halvenord::jobs::kinds::alias_create::Payload> {
  static constexpr std::string_view rename(std::string_view member) {
    return member == "goto_" ? std::string_view("goto") : member;
  }
};

namespace halvenord::jobs::kinds::alias_create {

// The journal.
struct AliasCreatedInMailcow {
  std::int64_t mailcow_id = 0;
  friend bool operator==(const AliasCreatedInMailcow&, const AliasCreatedInMailcow&) = default;
};
BOOST_DESCRIBE_STRUCT(AliasCreatedInMailcow, (), (mailcow_id))
struct AliasRowUpserted {
  friend bool operator==(const AliasRowUpserted&, const AliasRowUpserted&) = default;
};
BOOST_DESCRIBE_STRUCT(AliasRowUpserted, (), ())

using Step = std::variant<AliasCreatedInMailcow, AliasRowUpserted>;

struct Kind : UndoesNothing {
  static constexpr JobKind kind = JobKind::alias_create;
  using Payload = alias_create::Payload;
  using Step = alias_create::Step;

  static boost::asio::awaitable<JobResult> run(AppState state, Payload payload, std::vector<Step>& steps,
                                               Journal<Step>& journal);
  // One change of a domain's addresses or settings at a time.
  static boost::asio::awaitable<KeyResult> serialisation_key(AppState, Payload payload) {
    return mail_domain_key(payload.domain_id);
  }
};

}  // namespace halvenord::jobs::kinds::alias_create

template <>
struct hv::json::Traits<halvenord::jobs::kinds::alias_create::Step> : halvenord::jobs::StepTraits {};

extern template class halvenord::jobs::KindHandler<halvenord::jobs::kinds::alias_create::Kind>;
