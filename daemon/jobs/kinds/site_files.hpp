#pragma once
// The files the site job kinds render for a site: its vhost, from everything stored about it,
// and its PHP-FPM pool with the hardening drop-in. Every kind (and every compensation) that
// writes one of them renders it here.
#include "common/result.hpp"
#include "daemon/app_state.hpp"
#include "daemon/ids.hpp"
#include "daemon/jobs/job_error.hpp"
#include "daemon/templates/templates.hpp"
#include "daemon/vhost/vhost.hpp"
#include "pg/rows.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>

#include <optional>
#include <string>
#include <string_view>

namespace pg {
class Pool;
}
namespace helper_client {
class HelperClient;
}

namespace halvenord::jobs::kinds {

// The one row `sql` (with $1 the site's id) reads about a site: Db "look up site: {}", or
// Validation on "site_id" "no site row for {id}" when there is none.
boost::asio::awaitable<hv::Result<pg::Row, JobError>> site_row(pg::Pool pool, std::string_view sql, SiteId site);
// The same, nullopt when there is none.
boost::asio::awaitable<hv::Result<std::optional<pg::Row>, JobError>> find_site_row(pg::Pool pool, std::string_view sql,
                                                                                   SiteId site);
// The Db text of a failed site lookup.
inline constexpr std::string_view site_lookup_failed = "look up site: {}";
// A value of a row read by site_row: Db "look up site: {}" when it cannot be read.
template <class T>
hv::Result<T, JobError> site_column(const pg::Row& row, int column) {
  auto v = row.get<T>(column);
  if (!v) return db(site_lookup_failed, v.error());
  return std::move(*v);
}

// The template engine, or Internal `failure` ("renderer init: {}") filled with the engine's
// error.
hv::Result<templates::Renderer, JobError> make_renderer(std::string_view failure = "renderer init: {}");

// The site's vhost (vhost::build_site_context with `options`, then vhost::render): the
// builder's errors, or Internal `failure` ("render nginx vhost: {}") filled with the template
// error. `renderer` must outlive the awaited call.
boost::asio::awaitable<hv::Result<std::string, JobError>> site_vhost_text(
    pg::Pool pool, SiteId site, vhost::SiteContextOptions options, const templates::Renderer& renderer,
    std::string failure = "render nginx vhost: {}");

// Installs a site's vhost as built, without reloading nginx: the password files of its
// protected locations first (nginx must find each one the vhost names once it is loaded), then
// the vhost rendered by `renderer`. Errors: Validation "protected_dirs" for a password file of
// more than one user:hash line, Internal "render nginx vhost: {}", the helper's failures
// ("unexpected response to WriteNginxVhost: {}").
boost::asio::awaitable<hv::Result<void, JobError>> write_site_vhost(std::shared_ptr<helper_client::HelperClient> helper,
                                                                     vhost::SiteVhost built,
                                                                     const templates::Renderer& renderer);

// Removes the password files of the site that its vhost no longer names (their protected
// location was deleted): run once nginx has loaded that vhost, so no running configuration
// names a removed file. A site without the directory has nothing to remove. Errors: the
// helper's failures ("unexpected response to FsReadDir (htpasswd): {}",
// "unexpected response to FsDelete (htpasswd): {}").
boost::asio::awaitable<hv::Result<void, JobError>> prune_password_files(
    std::shared_ptr<helper_client::HelperClient> helper, vhost::SiteVhost built);

// A site's pool for `php_version` and the PHP-FPM hardening drop-in that travels with it:
// Validation on a value that fails its rule, Internal "{prefix}render fpm pool: {}" or
// "{prefix}render fpm hardening: {}".
struct PoolFiles {
  std::string pool;
  std::string hardening;
};
hv::Result<PoolFiles, JobError> pool_files(const templates::Renderer& renderer, const SiteId& site,
                                           std::string_view os_username, std::string_view home_dir,
                                           std::string_view php_version, std::string_view prefix = "");

// A compensation that renders from the rows as they are names itself in the errors of the
// builder's lookup: Db `db_failure` ("rollback VhostUpdated look up site: {}") filled with the
// database's text, and for a missing site row, which leaves nothing to render, Internal
// `missing` ("rollback VhostUpdated: no site row for {}") filled with the site id. Other errors
// are kept.
JobError rollback_lookup_error(JobError error, const SiteId& site, std::string_view db_failure,
                               std::string_view missing);

}  // namespace halvenord::jobs::kinds
