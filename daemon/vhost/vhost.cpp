/*
 * Turns one site's database rows into the values its nginx vhost and PHP-FPM pool are printed
 * from, then renders the vhost text. build_site_context fetches everything with one statement,
 * read_state unpacks the row, and assemble runs the field rules and fills a SiteVhost, stopping at
 * the first refusal; render then picks the suspended, proxy or plain form. pool_context and
 * current_certificate do their own checks, since they start from bare arguments or a separate
 * query. No state is kept between calls, and the path helpers build on the site id, so equal
 * inputs give equal paths.
 */
#include "daemon/vhost/vhost.hpp"

#include "auth/token.hpp"
#include "daemon/runtime/resolve.hpp"
#include "daemon/validate/validate.hpp"
#include "pg/pool.hpp"

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace halvenord::vhost {

namespace {

namespace json = boost::json;
using jobs::JobError;

// The site's certificate, where every reader asks it: the latest of its rows whose expiry is
// still ahead (a placeholder row, whose expiry is its insertion time, never is). `s` is the
// site.
#define HV_CURRENT_CERTIFICATE                                                                   \
  "FROM certificates c WHERE c.site_id = s.id AND c.expires_at > now() "                         \
  "ORDER BY c.issued_at DESC, c.expires_at DESC LIMIT 1"

// The macro refers to the site as `s`, hence the LATERAL join under that alias. An unknown site
// and a site without a current certificate both give no row. current_certificate reads the two
// columns by position, so their order matters.
constexpr std::string_view current_certificate_sql =
    "SELECT t.cert_path, t.key_path FROM sites s CROSS JOIN LATERAL "
    "(SELECT c.cert_path, c.key_path " HV_CURRENT_CERTIFICATE ") t WHERE s.id = $1";

// The whole state a vhost is rendered from, in one round trip. Lists come as JSON arrays of
// rows (each row an array of its columns), NULL when the table holds none.
constexpr std::string_view site_state_sql =
    "SELECT s.app_type, s.php_version, s.document_root, s.autoindex, s.app_port, "
    "a.id AS account_id, a.os_username, a.os_uid, a.home_dir, a.status AS account_status, "
    "ARRAY(SELECT d.domain FROM domains d WHERE d.site_id = s.id "
    "ORDER BY d.is_primary DESC, d.created_at ASC, d.id) AS domains, "
    "(SELECT json_build_array(c.cert_path, c.key_path) " HV_CURRENT_CERTIFICATE ") AS tls, "
    "(SELECT json_agg(json_build_array(r.source_domain, r.target_url, r.kind) ORDER BY r.created_at ASC, r.id) "
    "FROM site_redirects r WHERE r.site_id = s.id) AS redirects, "
    "(SELECT json_agg(json_build_array(e.http_code, e.page_path) ORDER BY e.http_code ASC) "
    "FROM site_error_pages e WHERE e.site_id = s.id) AS error_pages, "
    "(SELECT json_agg(json_build_array(p.location, p.username, p.password_hash, p.realm) ORDER BY p.location ASC) "
    "FROM site_protected_dirs p WHERE p.site_id = s.id) AS protected_dirs, "
    "(SELECT json_build_array(h.enabled, h.allowed_domains, h.file_extensions) "
    "FROM site_hotlink_protection h WHERE h.site_id = s.id) AS hotlink, "
    "(SELECT json_agg(json_build_array(i.action, i.cidr) ORDER BY i.sort_order ASC, i.created_at ASC, i.id) "
    "FROM site_ip_rules i WHERE i.site_id = s.id) AS ip_rules "
    "FROM sites s JOIN hosting_accounts a ON a.id = s.account_id WHERE s.id = $1";

constexpr std::string_view disabled_functions = "exec,system,passthru,shell_exec,proc_open,popen";

JobError invalid(validate::FieldError e) { return JobError::validation(std::move(e.field), std::move(e.message)); }

// A rule's refusal as the job's Validation error.
template <class T>
hv::Result<T, JobError> as_job(hv::Result<T, validate::FieldError> r) {
  return hv::map_error(std::move(r), invalid);
}

// The columns of one listed row; a malformed list is a database fault.
struct Cells {
  // Points into the JSON held by SiteState and owns nothing: a Cells, and any view text() returns,
  // must not outlive that state.
  const json::array* cells = nullptr;
  std::string_view text(std::size_t i) const {
    // A missing column, a NULL or another type reads as empty text, which then has to get past the
    // field's own rule; config_path, for one, refuses it.
    const auto* s = i < cells->size() ? (*cells)[i].if_string() : nullptr;
    return s == nullptr ? std::string_view() : std::string_view(*s);
  }
  std::int64_t integer(std::size_t i) const {
    const auto* n = i < cells->size() ? (*cells)[i].if_int64() : nullptr;
    // The smallest int64 stands for "no number", so it can't be mistaken for a stored code.
    return n == nullptr ? std::numeric_limits<std::int64_t>::min() : *n;
  }
  bool boolean(std::size_t i) const {
    const auto* b = i < cells->size() ? (*cells)[i].if_bool() : nullptr;
    return b != nullptr && *b;
  }
  std::vector<std::string> strings(std::size_t i) const {
    std::vector<std::string> out;
    const auto* list = i < cells->size() ? (*cells)[i].if_array() : nullptr;
    if (list == nullptr) return out;
    for (const auto& v : *list) {
      if (const auto* s = v.if_string()) out.emplace_back(*s);
    }
    return out;
  }
};

// NULL, which json_agg gives for a table without rows of the site, becomes an empty vector, so the
// loops in assemble need no case of their own for it. Row order is kept as the SQL sorted it.
std::vector<Cells> rows_of(const std::optional<json::value>& list) {
  std::vector<Cells> out;
  const auto* rows = list ? list->if_array() : nullptr;
  if (rows == nullptr) return out;
  for (const auto& row : *rows) {
    if (const auto* cells = row.if_array()) out.push_back(Cells{cells});
  }
  return out;
}

// The row as stored, before any rule has run: nothing here may be printed into a configuration
// until assemble has checked it.
struct SiteState {
  std::string app_type;
  std::optional<std::string> php_version;
  std::string document_root;
  bool autoindex = false;
  std::optional<std::int32_t> app_port;
  Uuid account_id{};
  std::optional<std::string> os_username;
  std::optional<std::int32_t> os_uid;
  std::optional<std::string> home_dir;
  std::string account_status;
  std::vector<std::string> domains;
  // `tls` and `hotlink` hold a single flat row, the other four an array of rows; assemble
  // therefore wraps the first two in Cells directly and passes the rest through rows_of.
  std::optional<json::value> tls, redirects, error_pages, protected_dirs, hotlink, ip_rules;
};

// Columns are fetched by name, so a name here must change together with its alias in
// site_state_sql. The first column that fails to convert ends the reading, and build_site_context
// reports it as a Db error.
hv::Result<SiteState, pg::Error> read_state(const pg::Row& row) {
  SiteState s;
  s.app_type = HV_TRY(row.get<std::string>("app_type"));
  s.php_version = HV_TRY(row.get<std::optional<std::string>>("php_version"));
  s.document_root = HV_TRY(row.get<std::string>("document_root"));
  s.autoindex = HV_TRY(row.get<bool>("autoindex"));
  s.app_port = HV_TRY(row.get<std::optional<std::int32_t>>("app_port"));
  s.account_id = HV_TRY(row.get<Uuid>("account_id"));
  s.os_username = HV_TRY(row.get<std::optional<std::string>>("os_username"));
  s.os_uid = HV_TRY(row.get<std::optional<std::int32_t>>("os_uid"));
  s.home_dir = HV_TRY(row.get<std::optional<std::string>>("home_dir"));
  s.account_status = HV_TRY(row.get<std::string>("account_status"));
  s.domains = HV_TRY(row.get<std::vector<std::string>>("domains"));
  s.tls = HV_TRY(row.get<std::optional<json::value>>("tls"));
  s.redirects = HV_TRY(row.get<std::optional<json::value>>("redirects"));
  s.error_pages = HV_TRY(row.get<std::optional<json::value>>("error_pages"));
  s.protected_dirs = HV_TRY(row.get<std::optional<json::value>>("protected_dirs"));
  s.hotlink = HV_TRY(row.get<std::optional<json::value>>("hotlink"));
  s.ip_rules = HV_TRY(row.get<std::optional<json::value>>("ip_rules"));
  return s;
}

// Only NULL is refused here; an empty string passes and is left to the rule the caller runs next.
hv::Result<std::string, JobError> required(const std::optional<std::string>& value, std::string_view field) {
  if (!value) return std::unexpected(JobError::validation(std::string(field), "not set on the hosting account"));
  return *value;
}

// Fills and checks every context value from the stored state.
hv::Result<SiteVhost, JobError> assemble(const SiteId& site_id, SiteState s, const SiteContextOptions& options) {
  SiteVhost v;
  v.site_id = site_id;
  v.account_id = s.account_id;
  // Only a flag: a suspended account's site still goes through every check below, so a bad stored
  // value fails the build in that case too.
  v.account_suspended = s.account_status == "suspended";
  v.os_username = HV_TRY(required(s.os_username, "os_username"));
  HV_TRY(as_job(validate::os_name("os_username", v.os_username)));
  // A password file is owned by this uid: a missing one never becomes root's.
  if (!s.os_uid) return std::unexpected(JobError::internal("os_uid NULL — schema invariant violated"));
  // A negative id must not reach code that sets an owner: converted to an unsigned uid, -1 tells
  // chown to leave the owner unchanged.
  if (*s.os_uid < 0) {
    return std::unexpected(JobError::internal(fmt::format("os_uid {} negative — schema invariant violated", *s.os_uid)));
  }
  v.os_uid = *s.os_uid;
  v.home_dir = HV_TRY(required(s.home_dir, "home_dir"));
  HV_TRY(as_job(validate::config_path("home_dir", v.home_dir)));
  HV_TRY(as_job(validate::config_path("document_root", s.document_root)));
  // The caller's version wins over the stored one, and the default fills in last: stored "8.1"
  // with option "8.2" gives "8.2". The check follows the choice, so it covers all three sources.
  v.php_version = options.php_version.value_or(s.php_version.value_or(std::string(validate::default_php_version)));
  HV_TRY(as_job(validate::php_version(v.php_version)));

  auto& names = v.site.server_names;
  std::optional<std::string> left_out;
  if (options.without_domain) {
    auto name = validate::hostname(*options.without_domain);
    // Lower-cased like the stored names, so "Shop.Example" leaves out "shop.example". Text that is
    // no host name is kept as it is; it can equal no checked name, so nothing is left out and the
    // build goes on.
    left_out = name ? *name : *options.without_domain;
  }
  for (const auto& domain : s.domains) {
    auto name = HV_TRY(as_job(validate::hostname(domain)));
    // Without the option `left_out` is empty, which equals no name, so all stored names stay, the
    // primary one first.
    if (name != left_out) names.push_back(std::move(name));
  }
  if (options.initial_domain) {
    auto initial = HV_TRY(as_job(validate::hostname(*options.initial_domain)));
    // A name already stored is not listed twice. The comparison works because both sides are in
    // the lower-case form.
    if (std::ranges::find(names, initial) == names.end()) names.push_back(std::move(initial));
  }
  // Tested after both options: a new site with only an initial domain passes, while leaving out a
  // site's sole domain is refused.
  if (names.empty()) return std::unexpected(JobError::validation("domains", "no domain to serve"));

  if (options.tls) {
    HV_TRY(as_job(validate::config_path("cert_path", options.tls->cert_path)));
    HV_TRY(as_job(validate::config_path("key_path", options.tls->key_path)));
    v.site.tls = *options.tls;
  } else if (const auto* tls = s.tls ? s.tls->if_array() : nullptr) {
    const Cells cells{tls};
    templates::NginxTls pair{std::string(cells.text(0)), std::string(cells.text(1))};
    HV_TRY(as_job(validate::config_path("cert_path", pair.cert_path)));
    HV_TRY(as_job(validate::config_path("key_path", pair.key_path)));
    v.site.tls = std::move(pair);
  }

  const bool managed_app = runtime::resolve::parse_managed_app(s.app_type).has_value();
  if (managed_app) {
    if (!s.app_port) return std::unexpected(JobError::validation("app_port", "no port allocated"));
    // Checked ahead of the 16-bit cast further down, which would otherwise wrap silently: 70000
    // would become port 4464.
    if (*s.app_port < 0 || *s.app_port > 65535) {
      return std::unexpected(JobError::validation("app_port", fmt::format("port {} > u16", *s.app_port)));
    }
  }

  const auto logs = log_dir(v.home_dir, site_id);
  v.site.document_root = s.document_root;
  v.site.home_dir = v.home_dir;
  // Uses the version chosen above, not the stored one, so during a version change the vhost
  // already names the new pool's socket.
  v.site.fpm_socket_path = fpm_socket_path(v.php_version, site_id);
  v.site.access_log_path = logs + "/access.log";
  v.site.error_log_path = logs + "/error.log";
  v.site.autoindex = s.autoindex;

  for (const auto& row : rows_of(s.error_pages)) {
    const auto code = row.integer(0);
    // The check has to precede the cast below: the "no number" value of integer() would be cut
    // down to 0 in 16 bits.
    HV_TRY(as_job(validate::error_page_code(code)));
    HV_TRY(as_job(validate::page_path(row.text(1))));
    v.site.error_pages.push_back({static_cast<std::uint16_t>(code), std::string(row.text(1))});
  }

  for (const auto& row : rows_of(s.protected_dirs)) {
    const auto location = row.text(0);
    const auto username = row.text(1);
    const auto hash = row.text(2);
    HV_TRY(as_job(validate::location(location)));
    HV_TRY(as_job(validate::basic_auth_username(username)));
    // A password file holds one "user:hash" per line, so a line break inside the hash would add a
    // second entry.
    HV_TRY(as_job(validate::single_line("password_hash", hash)));
    HV_TRY(as_job(validate::realm(row.text(3))));
    // The same path serves twice: under the home directory in the vhost, and relative in the list
    // of files to install. It is moved only in the second use, so the two pushes must keep their
    // order.
    auto rel = htpasswd_rel_path(site_id, location);
    v.site.protected_dirs.push_back({std::string(location), fmt::format("{}/{}", v.home_dir, rel), std::string(row.text(3))});
    v.htpasswd_files.push_back({std::move(rel), fmt::format("{}:{}\n", username, hash)});
  }

  if (const auto* hotlink = s.hotlink ? s.hotlink->if_array() : nullptr) {
    const Cells cells{hotlink};
    auto extensions = cells.strings(2);
    // Protection that is switched off, or has no extensions to guard, leaves `hotlink` unset, and
    // its stored lists are not checked.
    if (cells.boolean(0) && !extensions.empty()) {
      for (const auto& ext : extensions) HV_TRY(as_job(validate::file_extension(ext)));
      templates::NginxHotlink h{std::move(extensions), {}};
      for (const auto& name : cells.strings(1)) h.allowed.push_back(HV_TRY(as_job(validate::hostname(name))));
      v.site.hotlink = std::move(h);
    }
  }

  for (const auto& row : rows_of(s.redirects)) {
    auto source = HV_TRY(as_job(validate::hostname(row.text(0))));
    const auto target = row.text(1);
    HV_TRY(as_job(validate::target_url(target)));
    // nginx expands variables in a return target; '$' stays literal as its escape.
    std::string escaped;
    // Runs after the rule has seen the stored text. A target ending in "?p=$1" is printed as
    // "?p=%241".
    for (char c : target) {
      if (c == '$') {
        escaped += "%24";
      } else {
        escaped += c;
      }
    }
    // Only "temporary_302" gives 302; any other stored kind gives the permanent 301.
    v.site.redirects.push_back({std::move(source), std::move(escaped), row.text(2) == "temporary_302" ? std::uint16_t{302} : std::uint16_t{301}});
  }

  // nginx applies the first allow or deny that matches, so the rules must stay in the stored sort
  // order.
  for (const auto& row : rows_of(s.ip_rules)) {
    HV_TRY(as_job(validate::ip_action(row.text(0))));
    v.site.ip_rules.push_back({std::string(row.text(0)), HV_TRY(as_job(validate::cidr(row.text(1))))});
  }

  // Comes last because it copies the web rules, names and certificate out of `v.site`; a rule
  // added to `v.site` after this point would be missing from the proxy vhost.
  if (managed_app) {
    templates::NginxAppProxyContext proxy;
    // Assigns just the WebRules base, the part both contexts share; the names, the certificate and
    // the port are set one by one.
    static_cast<templates::WebRules&>(proxy) = v.site;
    proxy.server_names = v.site.server_names;
    proxy.tls = v.site.tls;
    proxy.port = static_cast<std::uint16_t>(*s.app_port);
    v.app_proxy = std::move(proxy);
  }
  return v;
}

}  // namespace

std::string log_dir(std::string_view home_dir, const SiteId& site_id) {
  return fmt::format("{}/sites/{}/logs", home_dir, ids::to_string(site_id.value));
}

// The version is part of the name, so changing a site's PHP version changes its socket path as
// well.
std::string fpm_socket_path(std::string_view php_version, const SiteId& site_id) {
  return fmt::format("/run/php/php{}-fpm-{}.sock", php_version, ids::to_string(site_id.value));
}

std::string htpasswd_dir(const SiteId& site_id) {
  return fmt::format(".halvenore/htpasswd/{}", ids::to_string(site_id.value));
}

// Hashing turns a location with slashes into a single fixed-length file name, and the same
// location always leads to the same file.
std::string htpasswd_rel_path(const SiteId& site_id, std::string_view location) {
  return fmt::format("{}/{}", htpasswd_dir(site_id), ::auth::sha256_hex(location));
}

boost::asio::awaitable<hv::Result<SiteVhost, JobError>> build_site_context(pg::Pool pool, SiteId site_id,
                                                                            SiteContextOptions options) {
  const auto db = [](const pg::Error& e) { return std::unexpected(JobError::db(fmt::format("look up site: {}", e.message()))); };
  auto conn = co_await pool.acquire();
  if (!conn) co_return db(conn.error());
  auto row = co_await conn->query_opt(site_state_sql, site_id.value);
  if (!row) co_return db(row.error());
  // Two levels: the outer result is a failed query, the inner optional a missing row. The inner
  // join means a site without its account row also ends here.
  if (!*row) {
    co_return std::unexpected(JobError::validation("site_id", fmt::format("no site row for {}", ids::to_string(site_id.value))));
  }
  auto state = read_state(**row);
  if (!state) co_return db(state.error());
  co_return assemble(site_id, std::move(*state), options);
}

boost::asio::awaitable<hv::Result<std::optional<templates::NginxTls>, JobError>> current_certificate(
    pg::Pool pool, SiteId site_id, std::string failed) {
  const auto db = [&failed](const pg::Error& e) {
    // `failed` is parsed at run time, so the compiler can't check it: it needs to be a valid
    // format string, with one {} for the database's text.
    return std::unexpected(JobError::db(fmt::format(fmt::runtime(failed), e.message())));
  };
  auto conn = co_await pool.acquire();
  if (!conn) co_return db(conn.error());
  auto row = co_await conn->query_opt(current_certificate_sql, site_id.value);
  if (!row) co_return db(row.error());
  // Having no certificate is a normal answer, not an error.
  if (!*row) co_return std::optional<templates::NginxTls>{};
  auto cert = (*row)->get<std::string>(0);
  auto key = (*row)->get<std::string>(1);
  if (!cert) co_return db(cert.error());
  if (!key) co_return db(key.error());
  templates::NginxTls pair{std::move(*cert), std::move(*key)};
  HV_CO_TRY(as_job(validate::config_path("cert_path", pair.cert_path)));
  HV_CO_TRY(as_job(validate::config_path("key_path", pair.key_path)));
  co_return std::optional<templates::NginxTls>(std::move(pair));
}

hv::Result<std::string, DaemonError> render(const templates::Renderer& renderer, const SiteVhost& vhost) {
  // Tested first, so that a suspended Node or Python site gets the 503 page and not its proxy.
  if (vhost.account_suspended) return suspended_vhost(vhost.site.server_names, vhost.site.tls);
  if (vhost.app_proxy) return templates::render_app_proxy(renderer, *vhost.app_proxy);
  return templates::render_nginx_site(renderer, vhost.site);
}

hv::Result<templates::PhpFpmPoolContext, JobError> pool_context(const SiteId& site_id, std::string_view os_username,
                                                               std::string_view home_dir, std::string_view php_version) {
  // The values arrive as plain arguments and may not have passed through assemble, so they are
  // checked again here.
  HV_TRY(as_job(validate::os_name("os_username", os_username)));
  HV_TRY(as_job(validate::config_path("home_dir", home_dir)));
  HV_TRY(as_job(validate::php_version(php_version)));
  templates::PhpFpmPoolContext c;
  c.site_id = ids::to_string(site_id.value);
  c.user = std::string(os_username);
  c.group = std::string(os_username);
  c.php_version = std::string(php_version);
  c.pm_max_children = 5;
  // PHP splits this list at ':', a character config_path refuses, so the home can't bring in a
  // further directory: "/home/u1" gives "/home/u1:/tmp".
  c.open_basedir = fmt::format("{}:/tmp", home_dir);
  c.disable_functions = std::string(disabled_functions);
  // Not the document root: its tenant may remove it, and PHP-FPM refuses every pool of the host
  // while one's working directory is missing.
  c.site_root = std::string(home_dir);
  // Lies under the home, and so within open_basedir.
  c.tmp_dir = fmt::format("{}/tmp", home_dir);
  return c;
}

std::string suspended_vhost(const std::vector<std::string>& server_names,
                            const std::optional<templates::NginxTls>& tls) {
  // The list must not be empty, as nginx rejects a server_name without an argument; assemble
  // refuses such a site beforehand.
  std::string names;
  for (const auto& name : server_names) {
    if (!names.empty()) names += ' ';
    names += name;
  }
  // With a certificate the block answers on 443 too, with the site's own certificate: without
  // it another server block would answer the site's HTTPS visitors with its certificate.
  std::string https;
  if (tls) {
    https = fmt::format(
        "    listen 443 ssl http2;\n"
        "    listen [::]:443 ssl http2;\n");
  }
  std::string certificate;
  if (tls) {
    certificate = fmt::format(
        "    ssl_certificate {};\n"
        "    ssl_certificate_key {};\n",
        tls->cert_path, tls->key_path);
  }
  // Doubled braces print as single ones, and the three {} take the listen lines, the names and the
  // certificate lines in that order. The plain 503 of "location /" is handed by error_page to
  // @suspended, which sends the page. "always" is needed because nginx otherwise leaves add_header
  // out of a 503 answer.
  return fmt::format(
      "# Halvenore: account suspended — generated by account_suspend job.\n"
      "server {{\n"
      "    listen 80;\n"
      "    listen [::]:80;\n"
      "{}"
      "    server_name {};\n"
      "{}"
      "\n"
      "    location / {{\n"
      "        return 503;\n"
      "    }}\n"
      "\n"
      "    error_page 503 @suspended;\n"
      "    location @suspended {{\n"
      "        internal;\n"
      "        default_type text/html;\n"
      "        add_header Retry-After 3600 always;\n"
      "        return 503 \"<!doctype html><html><head><meta charset=\\\"utf-8\\\""
      "><title>Account Suspended</title></head><body><h1>Account Suspended</h1><p>This account has been suspended. Please contact your hosting provider.</p></body></html>"
      "\";\n"
      "    }}\n"
      "}}\n",
      https, names, certificate);
}

}  // namespace halvenord::vhost
