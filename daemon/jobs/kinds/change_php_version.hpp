#pragma once
// The `change_php_version` job: moves a PHP site to another PHP version. The new version's pool
// comes up first, then the vhost names its socket, then the old pool goes, and the site's row
// learns the new version last. A failure puts back, newest first, what was done.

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

namespace halvenord::jobs::kinds::change_php_version {

// The job's input, stored as JSON in jobs.payload (fields in wire order).
struct Payload {
  SiteId site_id;
  std::string new_php_version;
  friend bool operator==(const Payload&, const Payload&) = default;
};
BOOST_DESCRIBE_STRUCT(Payload, (), (site_id, new_php_version))

// The journal, in the order of the variants: one struct per step. Steps a compensation undoes
// through a helper carry the account whose host the run used.
struct NewPoolWritten : site_steps::SitePool {};
BOOST_DESCRIBE_STRUCT(NewPoolWritten, (site_steps::SitePool), ())
struct NewPoolReloaded : site_steps::PhpFpmReload {};
BOOST_DESCRIBE_STRUCT(NewPoolReloaded, (site_steps::PhpFpmReload), ())
// The shape of a step that the site's old version undoes, on the host the run used.
struct OldVersionStep {
  using carries_account = void;
  SiteId site_id;
  std::string old_php_version;
  std::optional<AccountId> account_id;
  friend bool operator==(const OldVersionStep&, const OldVersionStep&) = default;
};
BOOST_DESCRIBE_STRUCT(OldVersionStep, (), (site_id, old_php_version, account_id))
struct VhostUpdated : OldVersionStep {};
BOOST_DESCRIBE_STRUCT(VhostUpdated, (OldVersionStep), ())
using site_steps::NginxReloaded;
struct OldPoolDeleted : OldVersionStep {};
BOOST_DESCRIBE_STRUCT(OldPoolDeleted, (OldVersionStep), ())
struct OldPoolReloaded : site_steps::PhpFpmReload {};
BOOST_DESCRIBE_STRUCT(OldPoolReloaded, (site_steps::PhpFpmReload), ())
struct SiteUpdated {
  SiteId site_id;
  std::string old_php_version;
  friend bool operator==(const SiteUpdated&, const SiteUpdated&) = default;
};
BOOST_DESCRIBE_STRUCT(SiteUpdated, (), (site_id, old_php_version))

using Step = std::variant<NewPoolWritten, NewPoolReloaded, VhostUpdated, NginxReloaded, OldPoolDeleted, OldPoolReloaded,
                          SiteUpdated>;

struct Kind : SiteKeyed, DescribedSteps {
  static constexpr JobKind kind = JobKind::change_php_version;
  using Payload = change_php_version::Payload;
  using Step = change_php_version::Step;

  static boost::asio::awaitable<JobResult> run(AppState state, Payload payload, std::vector<Step>& steps,
                                               Journal<Step>& journal);
  static boost::asio::awaitable<JobResult> rollback(AppState state, Step step);
};

}  // namespace halvenord::jobs::kinds::change_php_version

template <>
struct hv::json::Traits<halvenord::jobs::kinds::change_php_version::Step> : halvenord::jobs::StepTraits {};

extern template class halvenord::jobs::KindHandler<halvenord::jobs::kinds::change_php_version::Kind>;
