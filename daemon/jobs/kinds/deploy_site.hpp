#pragma once
// The `deploy_site` job: updates a site's Git checkout to the head of a branch, then builds and
// restarts it.

#include "common/json.hpp"
#include "daemon/ids.hpp"
#include "daemon/jobs/kinds/not_implemented.hpp"
#include "daemon/jobs/kinds/serialisation.hpp"

#include <boost/describe/class.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace halvenord::jobs::kinds::deploy_site {

// The job's input, stored as JSON in jobs.payload (fields in wire order).
// `post_hook` may be absent or null, and may be left off the end of the array form.
// The branch is taken as stored: what a branch name may look like is the deploy run's concern.
struct Payload {
  SiteId site_id;
  std::string branch;  // any text decodes, the empty one included
  std::optional<std::string> post_hook;  // shell command line run after the reset; none: no hook
  friend bool operator==(const Payload&, const Payload&) = default;
};
BOOST_DESCRIBE_STRUCT(Payload, (), (site_id, branch, post_hook))

}  // namespace halvenord::jobs::kinds::deploy_site

template <>
struct hv::json::Traits<halvenord::jobs::kinds::deploy_site::Payload> {
  static constexpr bool defaulted(std::string_view member) { return member == "post_hook"; }
};

namespace halvenord::jobs::kinds::deploy_site {

// The kind as the runner sees it (daemon/jobs/kind_handler.hpp); its run is not built yet.
struct Kind : NotImplementedKind<JobKind::deploy_site, Payload> {
  // The site exclusively, its account shared.
  static boost::asio::awaitable<KeyResult> serialisation_key(AppState state, Payload payload) {
    return site_key(std::move(state), payload.site_id);
  }
};

}  // namespace halvenord::jobs::kinds::deploy_site
