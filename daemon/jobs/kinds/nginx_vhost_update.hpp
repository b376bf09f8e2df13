#pragma once
// The `nginx_vhost_update` job: renders a site's vhost again from everything stored about it
// (names, certificate, web rules, directory listing), installs the password files of its
// protected locations, and reloads nginx. Nothing is undone when a step fails: the next rewrite
// renders the whole file again.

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

namespace halvenord::jobs::kinds::nginx_vhost_update {

// The job's input: the site alone.
using site_only::Payload;

// The journal, in the order of the variants: one struct per step.
struct NginxVhostRewritten {
  friend bool operator==(const NginxVhostRewritten&, const NginxVhostRewritten&) = default;
};
BOOST_DESCRIBE_STRUCT(NginxVhostRewritten, (), ())
using site_steps::lasting::NginxReloaded;

using Step = std::variant<NginxVhostRewritten, NginxReloaded>;

struct Kind : SiteKeyed, DescribedSteps, UndoesNothing {
  static constexpr JobKind kind = JobKind::nginx_vhost_update;
  using Payload = nginx_vhost_update::Payload;
  using Step = nginx_vhost_update::Step;

  static boost::asio::awaitable<JobResult> run(AppState state, Payload payload, std::vector<Step>& steps,
                                               Journal<Step>& journal);
};

}  // namespace halvenord::jobs::kinds::nginx_vhost_update

template <>
struct hv::json::Traits<halvenord::jobs::kinds::nginx_vhost_update::Step> : halvenord::jobs::StepTraits {};

extern template class halvenord::jobs::KindHandler<halvenord::jobs::kinds::nginx_vhost_update::Kind>;
