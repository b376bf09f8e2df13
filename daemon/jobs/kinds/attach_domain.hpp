#pragma once
// The `attach_domain` job: records a verified domain of a site and serves it: the site's vhost
// is rendered again with the new name and nginx reloaded. A failure removes the name again,
// and only a row this run inserted: a name the site already has is left as it is.

#include "common/json.hpp"
#include "daemon/ids.hpp"
#include "daemon/jobs/kind_handler.hpp"
#include "daemon/jobs/kinds/helper_calls.hpp"
#include "daemon/jobs/kinds/serialisation.hpp"
#include "daemon/jobs/kinds/site_steps.hpp"

#include <boost/describe/class.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace halvenord::jobs::kinds::attach_domain {

// The job's input, stored as JSON in jobs.payload (fields in wire order).
struct Payload {
  SiteId site_id;
  std::string domain;
  // any value decodes; one a timestamp cannot hold fails in the run
  std::int64_t verified_at_unix_secs{};
  friend bool operator==(const Payload&, const Payload&) = default;
};
BOOST_DESCRIBE_STRUCT(Payload, (), (site_id, domain, verified_at_unix_secs))

// The journal, in the order of the variants: one struct per step. Steps a compensation undoes
// through a helper carry the account whose host the run used.
struct DomainsTableInserted {
  DomainId domain_id;
  friend bool operator==(const DomainsTableInserted&, const DomainsTableInserted&) = default;
};
BOOST_DESCRIBE_STRUCT(DomainsTableInserted, (), (domain_id))
struct NginxVhostUpdated {
  using carries_account = void;
  SiteId site_id;
  std::string attached_domain;
  std::optional<AccountId> account_id;
  friend bool operator==(const NginxVhostUpdated&, const NginxVhostUpdated&) = default;
};
BOOST_DESCRIBE_STRUCT(NginxVhostUpdated, (), (site_id, attached_domain, account_id))
using site_steps::NginxReloaded;

using Step = std::variant<DomainsTableInserted, NginxVhostUpdated, NginxReloaded>;

struct Kind : SiteKeyed, DescribedSteps {
  static constexpr JobKind kind = JobKind::attach_domain;
  using Payload = attach_domain::Payload;
  using Step = attach_domain::Step;

  static boost::asio::awaitable<JobResult> run(AppState state, Payload payload, std::vector<Step>& steps,
                                               Journal<Step>& journal);
  static boost::asio::awaitable<JobResult> rollback(AppState state, Step step);
};

}  // namespace halvenord::jobs::kinds::attach_domain

template <>
struct hv::json::Traits<halvenord::jobs::kinds::attach_domain::Step> : halvenord::jobs::StepTraits {};

extern template class halvenord::jobs::KindHandler<halvenord::jobs::kinds::attach_domain::Kind>;
