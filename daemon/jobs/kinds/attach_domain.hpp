#pragma once
// The `attach_domain` job: records a verified domain of a site and rewrites the site's vhost.

#include "common/json.hpp"
#include "daemon/ids.hpp"
#include "daemon/jobs/kinds/not_implemented.hpp"
#include "daemon/jobs/kinds/serialisation.hpp"

#include <boost/describe/class.hpp>
#include <cstdint>
#include <string>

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

// The kind as the runner sees it (daemon/jobs/kind_handler.hpp); its run is not built yet.
struct Kind : NotImplementedKind<JobKind::attach_domain, Payload> {
  // The site exclusively, its account shared.
  static boost::asio::awaitable<KeyResult> serialisation_key(AppState state, Payload payload) {
    return site_key(std::move(state), payload.site_id);
  }
};

}  // namespace halvenord::jobs::kinds::attach_domain
