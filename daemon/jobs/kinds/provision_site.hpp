#pragma once
// The `provision_site` job: brings a site inserted with status provisioning into service on its
// host.

#include "common/json.hpp"
#include "daemon/ids.hpp"
#include "daemon/jobs/kinds/not_implemented.hpp"
#include "daemon/jobs/kinds/serialisation.hpp"

#include <boost/describe/class.hpp>
#include <string>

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

}  // namespace halvenord::jobs::kinds::provision_site
