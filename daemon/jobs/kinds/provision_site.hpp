#pragma once
// The `provision_site` job: brings a site inserted with status provisioning into service on its
// host.

#include "common/json.hpp"
#include "daemon/ids.hpp"
#include "daemon/jobs/kinds/not_implemented.hpp"
#include "daemon/jobs/kinds/serialisation.hpp"

#include <boost/describe/class.hpp>
#include <cstdint>
#include <string>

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

// The kind as the runner sees it (daemon/jobs/kind_handler.hpp); its run is not built yet.
struct Kind : NotImplementedKind<JobKind::provision_site, Payload> {
  // The site exclusively, its account shared.
  static boost::asio::awaitable<KeyResult> serialisation_key(AppState state, Payload payload) {
    return site_key(std::move(state), payload.site_id);
  }
};

// Gives a Node or Python site a loopback port: proposes the lowest free port and stores it in
// the site's app_port, proposing again when another site took the same port meanwhile (at most
// runtime::port_alloc::MAX_ALLOC_ATTEMPTS times). The port now stored, or Internal "port alloc:
// {}", Internal "app_port allocation lost the race {} times: {}" or Db "persist app_port: {}".
boost::asio::awaitable<hv::Result<std::int32_t, JobError>> claim_app_port(pg::Pool pool, SiteId site_id);

}  // namespace halvenord::jobs::kinds::provision_site
