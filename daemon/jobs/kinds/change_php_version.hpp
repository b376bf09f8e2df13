#pragma once
// The `change_php_version` job: moves a site to another PHP version.

#include "common/json.hpp"
#include "daemon/ids.hpp"
#include "daemon/jobs/kinds/not_implemented.hpp"
#include "daemon/jobs/kinds/serialisation.hpp"

#include <boost/describe/class.hpp>
#include <string>

namespace halvenord::jobs::kinds::change_php_version {

// The job's input, stored as JSON in jobs.payload (fields in wire order).
struct Payload {
  SiteId site_id;
  std::string new_php_version;  // not checked against the offered versions here
  friend bool operator==(const Payload&, const Payload&) = default;
};
BOOST_DESCRIBE_STRUCT(Payload, (), (site_id, new_php_version))

// The kind as the runner sees it (daemon/jobs/kind_handler.hpp); its run is not built yet.
struct Kind : NotImplementedKind<JobKind::change_php_version, Payload> {
  // The site exclusively, its account shared.
  static boost::asio::awaitable<KeyResult> serialisation_key(AppState state, Payload payload) {
    return site_key(std::move(state), payload.site_id);
  }
};

}  // namespace halvenord::jobs::kinds::change_php_version
