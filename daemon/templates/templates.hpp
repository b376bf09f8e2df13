#pragma once
// The configuration files the daemon generates: the nginx site, the application proxy vhost,
// the PHP-FPM pool with its systemd hardening drop-in, and wp-config.php. Jobs fill a context
// record, render it here and hand the bytes to the helper, which installs them.
//
// The templates print values as they are (no escaping): every value must have passed its rule
// in daemon/validate before it is put into a context. vhost::build_site_context does that for
// the nginx contexts, vhost::pool_context for the pool. wp-config.php is the exception: its
// values stand in single-quoted PHP strings and are written with \ and ' escaped, whatever they
// hold.
#include "common/result.hpp"
#include "daemon/error.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace halvenord::templates {

class Engine;

struct NginxTls {
  std::string cert_path;
  std::string key_path;
  friend bool operator==(const NginxTls&, const NginxTls&) = default;
};

struct NginxErrorPage {
  std::uint16_t code = 0;
  std::string page_path;
  friend bool operator==(const NginxErrorPage&, const NginxErrorPage&) = default;
};

struct NginxProtectedDir {
  std::string location;       // the location prefix
  std::string htpasswd_path;  // absolute path of the password file
  std::string realm;
  friend bool operator==(const NginxProtectedDir&, const NginxProtectedDir&) = default;
};

struct NginxHotlink {
  std::vector<std::string> extensions;  // guarded file extensions, without the dot
  std::vector<std::string> allowed;     // referer host names allowed besides the site's own
  friend bool operator==(const NginxHotlink&, const NginxHotlink&) = default;
};

struct NginxRedirect {
  std::string source_domain;
  std::string target_url;
  std::uint16_t code = 301;  // 301 or 302
  friend bool operator==(const NginxRedirect&, const NginxRedirect&) = default;
};

struct NginxIpRule {
  std::string action;  // "allow" or "deny"
  std::string cidr;
  friend bool operator==(const NginxIpRule&, const NginxIpRule&) = default;
};

// A site's web rules; both vhost forms apply them.
struct WebRules {
  std::vector<NginxErrorPage> error_pages;
  std::vector<NginxProtectedDir> protected_dirs;
  std::optional<NginxHotlink> hotlink;
  std::vector<NginxRedirect> redirects;  // extra port-80 blocks after the site's own
  std::vector<NginxIpRule> ip_rules;     // first match wins
  friend bool operator==(const WebRules&, const WebRules&) = default;
};

// nginx_site.conf: the server blocks of a PHP or static site.
struct NginxSiteContext : WebRules {
  std::vector<std::string> server_names;
  std::string document_root;
  // Where the check of links on the way to a served file starts: the account's home, which its
  // tenant cannot replace (the document root and every directory between them are its to swap).
  std::string home_dir;
  std::string fpm_socket_path;
  std::string access_log_path;
  std::string error_log_path;
  std::optional<NginxTls> tls;  // present: HTTP redirects to an HTTPS block
  bool autoindex = false;
  friend bool operator==(const NginxSiteContext&, const NginxSiteContext&) = default;
};

// nginx_app_proxy.conf: a Node or Python site, proxied to its loopback port, with the site's
// web rules (directory listings aside).
struct NginxAppProxyContext : WebRules {
  std::vector<std::string> server_names;
  std::optional<NginxTls> tls;
  std::uint16_t port = 0;
  friend bool operator==(const NginxAppProxyContext&, const NginxAppProxyContext&) = default;
};

// php_fpm_pool.conf: the on-demand pool of one site.
struct PhpFpmPoolContext {
  std::string site_id;  // hyphenated lower-case UUID text
  std::string user;
  std::string group;
  std::string php_version;
  std::uint32_t pm_max_children = 5;
  std::string open_basedir;
  std::string disable_functions;
  std::string site_root;
  std::string tmp_dir;
  friend bool operator==(const PhpFpmPoolContext&, const PhpFpmPoolContext&) = default;
};

// wp-config.php.
struct WpConfigContext {
  std::string db_name, db_user, db_password, db_host, db_charset, table_prefix;
  std::string auth_key, secure_auth_key, logged_in_key, nonce_key;
  std::string auth_salt, secure_auth_salt, logged_in_salt, nonce_salt;
};

// The parsed templates. Built by each job run that renders, dropped with it.
class Renderer {
 public:
  // Parses every template; a fault is the template error "template {name}: {description}".
  static hv::Result<Renderer, DaemonError> create();

  Renderer(Renderer&&) noexcept;
  Renderer& operator=(Renderer&&) noexcept;
  ~Renderer();

  const Engine& engine() const { return *engine_; }

 private:
  explicit Renderer(std::unique_ptr<Engine> engine);
  std::unique_ptr<Engine> engine_;
};

// Each gives the file text, or a template error: "ctx serialize: path contains invalid UTF-8
// characters" for a path that is not UTF-8, otherwise the engine's description.
hv::Result<std::string, DaemonError> render_nginx_site(const Renderer& r, const NginxSiteContext& ctx);
hv::Result<std::string, DaemonError> render_app_proxy(const Renderer& r, const NginxAppProxyContext& ctx);
hv::Result<std::string, DaemonError> render_php_fpm_pool(const Renderer& r, const PhpFpmPoolContext& ctx);
hv::Result<std::string, DaemonError> render_php_fpm_hardening(const Renderer& r);
hv::Result<std::string, DaemonError> render_wp_config(const Renderer& r, const WpConfigContext& ctx);

}  // namespace halvenord::templates
