#pragma once
// The `provision_site` job: brings a site inserted with status provisioning into service on its
// host. A PHP or static site gets its PHP-FPM pool and vhost, a placeholder certificate row and
// a `cert_renew` job for its first certificate; a Node or Python site gets a loopback port, its
// proxy vhost, an empty environment file and its unit, and stays stopped. The site becomes
// active last.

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

namespace pg {
class Pool;
}

namespace halvenord::jobs::kinds::provision_site {

// The job's input, stored as JSON in jobs.payload (fields in wire order).
struct Payload {
  SiteId site_id;
  Uuid user_id;  // the owner of the site's account
  std::string php_version;
  std::string initial_domain;
  friend bool operator==(const Payload&, const Payload&) = default;
};
BOOST_DESCRIBE_STRUCT(Payload, (), (site_id, user_id, php_version, initial_domain))

// The journal, in the order of the variants: one struct per step. Steps a compensation undoes
// through a helper carry the account whose host the run used.
struct PhpFpmPoolWritten : site_steps::SitePool {};
BOOST_DESCRIBE_STRUCT(PhpFpmPoolWritten, (site_steps::SitePool), ())
struct PhpFpmReloaded : site_steps::PhpFpmReload {};
BOOST_DESCRIBE_STRUCT(PhpFpmReloaded, (site_steps::PhpFpmReload), ())
struct NginxVhostWritten : site_steps::SiteFile {};
BOOST_DESCRIBE_STRUCT(NginxVhostWritten, (site_steps::SiteFile), ())
using site_steps::NginxReloaded;
struct SiteActivated : site_steps::OfSite {};
BOOST_DESCRIBE_STRUCT(SiteActivated, (site_steps::OfSite), ())
struct AppPortAllocated {
  SiteId site_id;
  std::int32_t port = 0;
  friend bool operator==(const AppPortAllocated&, const AppPortAllocated&) = default;
};
BOOST_DESCRIBE_STRUCT(AppPortAllocated, (), (site_id, port))
struct AppProxyVhostWritten : site_steps::SiteFile {};
BOOST_DESCRIBE_STRUCT(AppProxyVhostWritten, (site_steps::SiteFile), ())
struct AppUnitWritten : site_steps::SiteFile {};
BOOST_DESCRIBE_STRUCT(AppUnitWritten, (site_steps::SiteFile), ())
struct AppEnvSeeded : site_steps::OfSite {};
BOOST_DESCRIBE_STRUCT(AppEnvSeeded, (site_steps::OfSite), ())
struct AppMarkedStopped : site_steps::OfSite {};
BOOST_DESCRIBE_STRUCT(AppMarkedStopped, (site_steps::OfSite), ())

using Step = std::variant<PhpFpmPoolWritten, PhpFpmReloaded, NginxVhostWritten, NginxReloaded, SiteActivated,
                          AppPortAllocated, AppProxyVhostWritten, AppUnitWritten, AppEnvSeeded, AppMarkedStopped>;

struct Kind : SiteKeyed, DescribedSteps {
  static constexpr JobKind kind = JobKind::provision_site;
  using Payload = provision_site::Payload;
  using Step = provision_site::Step;

  static boost::asio::awaitable<JobResult> run(AppState state, Payload payload, std::vector<Step>& steps,
                                               Journal<Step>& journal);
  static boost::asio::awaitable<JobResult> rollback(AppState state, Step step);
  // The job failed for good: the site is marked 'provisioning_failed' (from 'provisioning'
  // only). An attempt that will be tried again leaves it provisioning.
  static boost::asio::awaitable<hv::Result<void, pg::Error>> failed(pg::Transaction& tx, Payload payload,
                                                                    std::string error);
};

// Gives a Node or Python site a loopback port: proposes the lowest free port and stores it in
// the site's app_port, proposing again when another site took the same port meanwhile (at most
// runtime::port_alloc::MAX_ALLOC_ATTEMPTS times). The port now stored, or Internal "port alloc:
// {}", Internal "app_port allocation lost the race {} times: {}" or Db "persist app_port: {}".
boost::asio::awaitable<hv::Result<std::int32_t, JobError>> claim_app_port(pg::Pool pool, SiteId site_id);

}  // namespace halvenord::jobs::kinds::provision_site

template <>
struct hv::json::Traits<halvenord::jobs::kinds::provision_site::Step> : halvenord::jobs::StepTraits {};

extern template class halvenord::jobs::KindHandler<halvenord::jobs::kinds::provision_site::Kind>;
