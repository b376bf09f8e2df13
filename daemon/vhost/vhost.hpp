#pragma once
// A site's nginx vhost and PHP-FPM pool, built from everything stored about the site. Every
// writer of a vhost (provisioning, domain attachment, rule changes, certificate renewal, PHP
// version change, unsuspension) and every compensation that puts a vhost back uses
// build_site_context, so whichever job writes last, the file carries all names, the current
// certificate and every web rule.
#include "common/result.hpp"
#include "daemon/error.hpp"
#include "daemon/ids.hpp"
#include "daemon/jobs/job_error.hpp"
#include "daemon/templates/templates.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pg {
class Pool;
}

namespace halvenord::vhost {

// A basic-auth password file to install before the vhost that names it.
struct HtpasswdFile {
  std::string rel_path;  // relative to the account's home
  std::string content;   // "{username}:{hash}\n"
  friend bool operator==(const HtpasswdFile&, const HtpasswdFile&) = default;
};

struct SiteVhost {
  SiteId site_id;
  Uuid account_id;
  std::string os_username;
  std::int32_t os_uid = 0;
  std::string home_dir;
  std::string php_version;  // the version whose pool the vhost names
  // Node and Python sites: their proxy vhost, rendered instead of `site`.
  std::optional<templates::NginxAppProxyContext> app_proxy;
  templates::NginxSiteContext site;
  std::vector<HtpasswdFile> htpasswd_files;
  // The account is suspended: the vhost answers every request with 503 (suspended_vhost).
  bool account_suspended = false;
};

struct SiteContextOptions {
  // Renders the pool socket of this version instead of the stored one (a version change).
  std::optional<std::string> php_version;
  // A name served besides the stored ones, after them (a site being provisioned has no stored
  // name yet).
  std::optional<std::string> initial_domain;
  // A stored name left out (a domain attachment being undone, before its row goes).
  std::optional<std::string> without_domain;
  // The certificate served instead of the stored one (a certificate being installed, before
  // its row names it).
  std::optional<templates::NginxTls> tls;
};

// Reads the site, its account, its domains (primary first, then by attachment), its current
// certificate (the latest whose expiry is still ahead) and its five rule tables in one
// statement, checks every value with its rule, and fills the contexts. Errors: Db "look up
// site: {}"; Validation "site_id" "no site row for {id}"; Validation on the field of the
// first value that fails its rule, "domains" "no domain to serve" when the site has no
// name, "app_port" "no port allocated" for an application site without a port.
boost::asio::awaitable<hv::Result<SiteVhost, jobs::JobError>> build_site_context(pg::Pool pool, SiteId site_id,
                                                                                  SiteContextOptions options = {});

// The site's vhost text: the suspended form while its account is suspended, else the proxy
// form for an application site and nginx_site.conf otherwise.
hv::Result<std::string, DaemonError> render(const templates::Renderer& renderer, const SiteVhost& vhost);

// The vhost of a site whose account is suspended: port 80 for all its names (checked host
// names, joined by single spaces), and port 443 with the site's certificate when it has one
// (checked paths), every request answered with 503, a one-line "Account Suspended" page and
// Retry-After 3600.
std::string suspended_vhost(const std::vector<std::string>& server_names,
                            const std::optional<templates::NginxTls>& tls = std::nullopt);

// The site's current certificate, by the one rule every vhost writer and the certificate
// renewal follow: the latest row of the site whose expiry is still ahead; nullopt for none.
// Errors: Db `failed` ("look up cert: {}") filled with the database's text; Validation on a
// path that fails its rule.
boost::asio::awaitable<hv::Result<std::optional<templates::NginxTls>, jobs::JobError>> current_certificate(
    pg::Pool pool, SiteId site_id, std::string failed);

// ---- values every writer derives the same way ----

std::string log_dir(std::string_view home_dir, const SiteId& site_id);         // "{home}/sites/{id}/logs"
std::string fpm_socket_path(std::string_view php_version, const SiteId& site_id);  // "/run/php/php{v}-fpm-{id}.sock"
// ".halvenore/htpasswd/{id}/{hex SHA-256 of the location}", in the directory
// ".halvenore/htpasswd/{id}" that holds only the site's password files.
std::string htpasswd_rel_path(const SiteId& site_id, std::string_view location);
std::string htpasswd_dir(const SiteId& site_id);

// The pool of a site for `php_version`, every value checked: user and group the account's OS
// user, 5 workers, open_basedir "{home}:/tmp", the disabled process functions, chdir the home
// (what its tenant may remove, as the document root, must never fail the host's pools), uploads
// and sessions in "{home}/tmp". Validation on the failing field.
hv::Result<templates::PhpFpmPoolContext, jobs::JobError> pool_context(const SiteId& site_id, std::string_view os_username,
                                                                     std::string_view home_dir,
                                                                     std::string_view php_version);

}  // namespace halvenord::vhost
