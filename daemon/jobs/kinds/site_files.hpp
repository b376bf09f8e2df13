#pragma once
// The files the site job kinds render for a site: its vhost, from everything stored about it,
// and its PHP-FPM pool with the hardening drop-in. Every kind (and every compensation) that
// writes one of them renders it here.
#include "common/result.hpp"
#include "daemon/ids.hpp"
#include "daemon/jobs/job_error.hpp"
#include "daemon/templates/templates.hpp"
#include "daemon/vhost/vhost.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>

namespace pg {
class Pool;
}

namespace halvenord::jobs::kinds {

// The template engine, or Internal `failure` ("renderer init: {}") filled with the engine's
// error.
hv::Result<templates::Renderer, JobError> make_renderer(std::string_view failure = "renderer init: {}");

// The site's vhost (vhost::build_site_context with `options`, then vhost::render): the
// builder's errors, or Internal `failure` ("render nginx vhost: {}") filled with the template
// error. `renderer` must outlive the awaited call.
boost::asio::awaitable<hv::Result<std::string, JobError>> site_vhost_text(
    pg::Pool pool, SiteId site, vhost::SiteContextOptions options, const templates::Renderer& renderer,
    std::string failure = "render nginx vhost: {}");

// A site's pool for `php_version` and the PHP-FPM hardening drop-in that travels with it:
// Validation on a value that fails its rule, Internal "{prefix}render fpm pool: {}" or
// "{prefix}render fpm hardening: {}".
struct PoolFiles {
  std::string pool;
  std::string hardening;
};
hv::Result<PoolFiles, JobError> pool_files(const templates::Renderer& renderer, const SiteId& site,
                                           std::string_view os_username, std::string_view home_dir,
                                           std::string_view document_root, std::string_view php_version,
                                           std::string_view prefix = "");

// A compensation that renders from the rows as they are names itself in the errors of the
// builder's lookup: Db `db_failure` ("rollback VhostUpdated look up site: {}") filled with the
// database's text, and for a missing site row, which leaves nothing to render, Internal
// `missing` ("rollback VhostUpdated: no site row for {}") filled with the site id. Other errors
// are kept.
JobError rollback_lookup_error(JobError error, const SiteId& site, std::string_view db_failure,
                               std::string_view missing);

}  // namespace halvenord::jobs::kinds
