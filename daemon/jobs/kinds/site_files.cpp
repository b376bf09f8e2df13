#include "daemon/jobs/kinds/site_files.hpp"

#include "pg/pool.hpp"

#include <fmt/format.h>

namespace halvenord::jobs::kinds {

namespace {
// How the vhost builder's database errors begin.
constexpr std::string_view site_lookup_prefix = "look up site: ";
}  // namespace

hv::Result<templates::Renderer, JobError> make_renderer(std::string_view failure) {
  auto r = templates::Renderer::create();
  if (!r) return std::unexpected(JobError::internal(fmt::format(fmt::runtime(failure), r.error().to_string())));
  return std::move(*r);
}

boost::asio::awaitable<hv::Result<std::string, JobError>> site_vhost_text(pg::Pool pool, SiteId site,
                                                                          vhost::SiteContextOptions options,
                                                                          const templates::Renderer& renderer,
                                                                          std::string failure) {
  auto built = co_await vhost::build_site_context(std::move(pool), site, std::move(options));
  if (!built) co_return std::unexpected(std::move(built).error());
  auto text = vhost::render(renderer, *built);
  if (!text) {
    co_return std::unexpected(JobError::internal(fmt::format(fmt::runtime(failure), text.error().to_string())));
  }
  co_return std::move(*text);
}

hv::Result<PoolFiles, JobError> pool_files(const templates::Renderer& renderer, const SiteId& site,
                                           std::string_view os_username, std::string_view home_dir,
                                           std::string_view document_root, std::string_view php_version,
                                           std::string_view prefix) {
  auto context = HV_TRY(vhost::pool_context(site, os_username, home_dir, document_root, php_version));
  auto pool = templates::render_php_fpm_pool(renderer, context);
  if (!pool)
    return std::unexpected(JobError::internal(fmt::format("{}render fpm pool: {}", prefix, pool.error().to_string())));
  auto hardening = templates::render_php_fpm_hardening(renderer);
  if (!hardening) {
    return std::unexpected(
        JobError::internal(fmt::format("{}render fpm hardening: {}", prefix, hardening.error().to_string())));
  }
  return PoolFiles{std::move(*pool), std::move(*hardening)};
}

JobError rollback_lookup_error(JobError error, const SiteId& site, std::string_view db_failure,
                               std::string_view missing) {
  if (error.kind == JobError::Kind::Db) {
    std::string_view detail = error.message;
    if (detail.starts_with(site_lookup_prefix)) detail.remove_prefix(site_lookup_prefix.size());
    return JobError::db(fmt::format(fmt::runtime(db_failure), detail));
  }
  if (error.kind == JobError::Kind::Validation && error.field == "site_id") {
    return JobError::internal(fmt::format(fmt::runtime(missing), ids::to_string(site.value)));
  }
  return error;
}

}  // namespace halvenord::jobs::kinds
