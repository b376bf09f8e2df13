/*
 * Takes one site from its database rows to a reloaded nginx, journalling after the rewrite and
 * again after the reload.
 */
#include "daemon/jobs/kinds/nginx_vhost_update.hpp"

#include "daemon/jobs/kinds/site_files.hpp"
#include "daemon/vhost/vhost.hpp"
#include "helper_client/client.hpp"
#include "pg/pool.hpp"

#include <fmt/format.h>

// Matches the extern declaration in the header.
template class halvenord::jobs::KindHandler<halvenord::jobs::kinds::nginx_vhost_update::Kind>;

namespace halvenord::jobs::kinds::nginx_vhost_update {

using hc::ResponseKind;

asio::awaitable<JobResult> Kind::run(AppState state, Payload payload, std::vector<Step>& steps,
                                     Journal<Step>& journal) {
  if (!state.db) co_return std::unexpected(JobError::internal("no database pool"));
  const SiteId site = payload.site_id;
  auto built = HV_CO_TRY(co_await vhost::build_site_context(*state.db, site));
  auto helper = HV_CO_TRY(co_await helper_for_account(state, built.account_id));
  const AccountId built_account{built.account_id};
  auto r = HV_CO_TRY(make_renderer());
  // Copied because built is moved into the writer on the next line, while the pruning at the end
  // still has to know which locations were written.
  const vhost::SiteVhost written = built;
  HV_CO_TRY(co_await write_site_vhost(helper, std::move(built), r));
  steps.push_back(NginxVhostRewritten{});
  HV_CO_TRY(co_await journal(steps));

  // The order matters: new files first, then the reload, and old password files last, since the
  // running nginx may refer to them until then.
  HV_CO_TRY(co_await site_steps::reload_nginx(state, helper, built_account));
  steps.push_back(NginxReloaded{});
  HV_CO_TRY(co_await journal(steps));

  // The password files of locations deleted since go once nginx no longer names them.
  HV_CO_TRY(co_await prune_password_files(helper, written));
  co_return JobResult{};
}

}  // namespace halvenord::jobs::kinds::nginx_vhost_update
