#pragma once
// The `cert_renew` job: renews a site's certificate over ACME.

#include "common/json.hpp"
#include "daemon/ids.hpp"
#include "daemon/jobs/kinds/not_implemented.hpp"
#include "daemon/jobs/kinds/serialisation.hpp"

#include <boost/describe/class.hpp>

namespace halvenord::jobs::kinds::cert_renew {

// The job's input, stored as JSON in jobs.payload (fields in wire order).
struct Payload {
  SiteId site_id;
  CertId cert_id;
  friend bool operator==(const Payload&, const Payload&) = default;
};
BOOST_DESCRIBE_STRUCT(Payload, (), (site_id, cert_id))

// The kind as the runner sees it (daemon/jobs/kind_handler.hpp); its run is not built yet.
struct Kind : NotImplementedKind<JobKind::cert_renew, Payload> {
  // The site exclusively, its account shared.
  static boost::asio::awaitable<KeyResult> serialisation_key(AppState state, Payload payload) {
    return site_key(std::move(state), payload.site_id);
  }
};

}  // namespace halvenord::jobs::kinds::cert_renew
