/*
 * Renders a site's vhost and PHP-FPM texts and has the helper write or delete the files that
 * belong to the vhost. A built SiteVhost drives both halves of an update: write_site_vhost
 * installs its password files and then the vhost, and prune_password_files, called after nginx has
 * loaded it, deletes the password files it does not list. Failures travel as JobError values, and
 * rollback_lookup_error rewords those of a site lookup for a compensation.
 */
#include "daemon/jobs/kinds/site_files.hpp"

#include "daemon/jobs/kinds/helper_calls.hpp"
#include "helper_client/client.hpp"
#include "pg/pool.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace halvenord::jobs::kinds {


namespace {
// How the vhost builder's database errors begin.
constexpr std::string_view site_lookup_prefix = "look up site: ";

// Password files are readable by the nginx workers.
constexpr std::uint16_t htpasswd_mode = 0644;

// A password file holds exactly one "user:hash" line: a further ':' or a line break in the
// user name or the hash would let one protected location's password open another.
hv::Result<void, JobError> one_htpasswd_line(const vhost::HtpasswdFile& file) {
  const std::string_view line = file.content;
  // The only line feed must be the last character: "bob:x\n" passes, while "bob:x" has none and
  // "bob:x\namy:y\n" has two. An empty file fails here as well.
  const bool one_line = line.ends_with('\n') && std::count(line.begin(), line.end(), '\n') == 1 &&
                        line.find('\r') == std::string_view::npos;
  // One colon separates user and hash, so "bob:x:y\n" with two is refused.
  if (one_line && std::count(line.begin(), line.end(), ':') == 1) return {};
  return std::unexpected(JobError::validation(
      "protected_dirs",
      fmt::format("password file {} must hold one user:hash line (no ':', CR or LF in either)", file.rel_path)));
}
}  // namespace

// The coroutine keeps only a view of `sql`, so the statement's text must outlive the awaited call;
// a constant does.
boost::asio::awaitable<hv::Result<std::optional<pg::Row>, JobError>> find_site_row(pg::Pool pool, std::string_view sql,
                                                                                   SiteId site) {
  auto conn = co_await pool.acquire();
  if (!conn) co_return db(site_lookup_failed, conn.error());
  auto row = co_await conn->query_opt(sql, site.value);
  if (!row) co_return db(site_lookup_failed, row.error());
  co_return std::move(*row);
}

boost::asio::awaitable<hv::Result<pg::Row, JobError>> site_row(pg::Pool pool, std::string_view sql, SiteId site) {
  auto row = HV_CO_TRY(co_await find_site_row(std::move(pool), sql, site));
  // The field "site_id" is what rollback_lookup_error goes by to tell a missing row from other
  // validation errors, so the two must change together.
  if (!row) co_return std::unexpected(JobError::validation("site_id", fmt::format("no site row for {}", site)));
  co_return std::move(*row);
}

hv::Result<templates::Renderer, JobError> make_renderer(std::string_view failure) {
  auto r = templates::Renderer::create();
  // `failure` is a format string read at run time: the compiler cannot check it, and one asking
  // for more than a single argument throws when it is filled.
  if (!r) return std::unexpected(JobError::internal(fmt::format(fmt::runtime(failure), r.error().to_string())));
  return std::move(*r);
}

// Only returns the text and installs nothing. `failure` is owned by the coroutine because it is
// read after the suspension, when a caller's temporary could be gone.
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

boost::asio::awaitable<hv::Result<void, JobError>> write_site_vhost(std::shared_ptr<hc::HelperClient> helper,
                                                                     vhost::SiteVhost built,
                                                                     const templates::Renderer& renderer) {
  // The uid is worked out only when there is a password file to write, so a site without protected
  // locations cannot fail on it.
  if (!built.htpasswd_files.empty()) {
    const std::uint32_t uid = HV_CO_TRY(account_uid(built.os_uid));
    for (const auto& file : built.htpasswd_files) {
      // Each file is checked just before its own write, not all of them up front: if the second is
      // malformed, the first is already written, but the vhost has not been sent.
      HV_CO_TRY(one_htpasswd_line(file));
      hc::Request write =
          hc::req::FsWriteFile{uid, built.home_dir, file.rel_path, hc::to_bytes(file.content), htpasswd_mode};
      HV_CO_TRY(co_await call(helper, std::move(write), hc::ResponseKind::FsFileWritten,
                              "unexpected response to FsWriteFile (htpasswd): {}"));
    }
  }
  // Rendering comes after the password files, so a template error leaves those written and the
  // installed vhost as it was.
  auto text = vhost::render(renderer, built);
  if (!text)
    co_return std::unexpected(JobError::internal(fmt::format("render nginx vhost: {}", text.error().to_string())));
  hc::Request write_vhost = hc::req::WriteNginxVhost{ids::to_string(built.site_id.value), hc::to_bytes(*text)};
  HV_CO_TRY(co_await call(std::move(helper), std::move(write_vhost), hc::ResponseKind::NginxVhostWritten,
                          "unexpected response to WriteNginxVhost: {}"));
  co_return hv::Result<void, JobError>{};
}

// `built` must be the vhost nginx has loaded, as its htpasswd_files is the list of files to keep.
// When that list is empty, every plain file in the directory is removed.
boost::asio::awaitable<hv::Result<void, JobError>> prune_password_files(std::shared_ptr<hc::HelperClient> helper,
                                                                         vhost::SiteVhost built) {
  const std::uint32_t uid = HV_CO_TRY(account_uid(built.os_uid));
  const std::string dir = vhost::htpasswd_dir(built.site_id);
  hc::Request list = hc::req::FsReadDir{uid, built.home_dir, dir};
  // Calls the helper directly because a refusal has to be told apart from a missing answer here:
  // the first ends in success, the second in an error.
  auto listed = co_await helper->call(std::move(list));
  if (!listed) {
    // The helper answered: there is no such directory, so no file to remove. Without an answer
    // the files stay for the next rewrite.
    if (listed.error().refused()) co_return hv::Result<void, JobError>{};
    co_return std::unexpected(JobError::helper(listed.error().text()));
  }
  const auto* entries = listed->get_if<hc::resp::FsDirListed>();
  if (!entries) {
    co_return std::unexpected(
        JobError::helper(fmt::format("unexpected response to FsReadDir (htpasswd): {}", listed->fmt())));
  }
  for (const auto& entry : entries->listing.entries) {
    const std::string rel = fmt::format("{}/{}", dir, entry.name);
    // Whole relative paths are compared, not bare names, so rel_path must have the form
    // "{dir}/{name}" used above; a file listed in another form would be deleted while still in
    // use.
    const bool named = std::ranges::any_of(built.htpasswd_files, [&](const auto& f) { return f.rel_path == rel; });
    // Subdirectories and other entries that are not plain files stay, even when the vhost does not
    // name them.
    if (named || entry.kind != hc::FsEntryKind::File) continue;
    hc::Request remove = hc::req::FsDelete{uid, built.home_dir, rel, false};
    // The first failed deletion ends the loop; files not reached are listed again by a later call.
    HV_CO_TRY(co_await call(helper, std::move(remove), hc::ResponseKind::FsDeleted,
                            "unexpected response to FsDelete (htpasswd): {}"));
  }
  co_return hv::Result<void, JobError>{};
}

hv::Result<PoolFiles, JobError> pool_files(const templates::Renderer& renderer, const SiteId& site,
                                           std::string_view os_username, std::string_view home_dir,
                                           std::string_view php_version, std::string_view prefix) {
  // A value that fails its rule returns its error unchanged, without `prefix`, which goes only
  // before the two rendering errors.
  auto context = HV_TRY(vhost::pool_context(site, os_username, home_dir, php_version));
  auto pool = templates::render_php_fpm_pool(renderer, context);
  // `prefix` is put in front as it stands and must bring its own separator: "rollback: " gives
  // "rollback: render fpm pool: ...".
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
    // The lookup's own opening is cut off because `db_failure` brings its own: "look up site:
    // timeout" becomes "rollback VhostUpdated look up site: timeout", not the phrase twice. A
    // message without that opening is used whole.
    if (detail.starts_with(site_lookup_prefix)) detail.remove_prefix(site_lookup_prefix.size());
    return JobError::db(fmt::format(fmt::runtime(db_failure), detail));
  }
  // Both kind and field must match, so a validation error on "protected_dirs", for instance, is
  // returned unchanged below.
  if (error.kind == JobError::Kind::Validation && error.field == "site_id") {
    return JobError::internal(fmt::format(fmt::runtime(missing), ids::to_string(site.value)));
  }
  return error;
}

}  // namespace halvenord::jobs::kinds
