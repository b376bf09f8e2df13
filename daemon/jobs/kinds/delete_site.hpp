#pragma once
// The `delete_site` job: takes a site off its host (the application unit of a Node or Python
// site, the vhost with nginx's reload, then the certificate the vhost named, the PHP-FPM pool of
// any other site with its reload) and deletes its row. Whichever step it stops after, the host's
// configuration names no file that is gone. A site whose row is already gone counts as deleted. Nothing is undone when a
// step fails: the deletion stays as far as it got, and running the job again finishes it.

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

namespace halvenord::jobs::kinds::delete_site {

// The job's input: the site alone.
using site_only::Payload;

// The journal, in the order of the variants: one struct per step.
struct AppTornDown : site_steps::OfSite {};
BOOST_DESCRIBE_STRUCT(AppTornDown, (site_steps::OfSite), ())
struct CertDeleted : site_steps::OfSite {};
BOOST_DESCRIBE_STRUCT(CertDeleted, (site_steps::OfSite), ())
struct NginxVhostDeleted : site_steps::OfSite {};
BOOST_DESCRIBE_STRUCT(NginxVhostDeleted, (site_steps::OfSite), ())
using site_steps::lasting::NginxReloaded;
struct PhpFpmPoolDeleted {
  SiteId site_id;
  std::string php_version;
  friend bool operator==(const PhpFpmPoolDeleted&, const PhpFpmPoolDeleted&) = default;
};
BOOST_DESCRIBE_STRUCT(PhpFpmPoolDeleted, (), (site_id, php_version))
struct PhpFpmReloaded {
  std::string php_version;
  friend bool operator==(const PhpFpmReloaded&, const PhpFpmReloaded&) = default;
};
BOOST_DESCRIBE_STRUCT(PhpFpmReloaded, (), (php_version))
struct SiteRowDeleted : site_steps::OfSite {};
BOOST_DESCRIBE_STRUCT(SiteRowDeleted, (site_steps::OfSite), ())

using Step = std::variant<AppTornDown, CertDeleted, NginxVhostDeleted, NginxReloaded, PhpFpmPoolDeleted, PhpFpmReloaded,
                          SiteRowDeleted>;

// Undoes nothing: what was removed stays removed.
struct Kind : SiteKeyed, DescribedSteps, UndoesNothing {
  static constexpr JobKind kind = JobKind::delete_site;
  using Payload = delete_site::Payload;
  using Step = delete_site::Step;

  static boost::asio::awaitable<JobResult> run(AppState state, Payload payload, std::vector<Step>& steps,
                                               Journal<Step>& journal);
};

}  // namespace halvenord::jobs::kinds::delete_site

template <>
struct hv::json::Traits<halvenord::jobs::kinds::delete_site::Step> : halvenord::jobs::StepTraits {};

extern template class halvenord::jobs::KindHandler<halvenord::jobs::kinds::delete_site::Kind>;
