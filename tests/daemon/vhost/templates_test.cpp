// The generated files, byte for byte against reviewed copies in golden/, and each accepted by
// the program that reads it (nginx -t, php-fpm -t).
#include "daemon/templates/templates.hpp"

#include "support/config_check.hpp"
#include "support/services.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

namespace {

namespace t = halvenord::templates;

constexpr std::string_view site_id = "3f2a9c4e-8b1d-4e6f-a2c3-5d7e9f1a2b3c";

std::string golden(const std::string& name) {
  std::ifstream in(std::filesystem::path(HV_GOLDEN_DIR) / name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Compares with golden/<name>; on a difference the rendered text is left in a file to diff.
void expect_golden(const std::string& name, const std::string& rendered) {
  const auto expected = golden(name);
  if (rendered == expected) return;
  const auto actual = std::filesystem::path(hv::test::temp_dir()).parent_path() / ("rendered-" + name);
  std::ofstream(actual, std::ios::binary) << rendered;
  ADD_FAILURE() << name << " differs from its golden copy; rendered text kept in " << actual << ":\n" << rendered;
}

const t::Renderer& renderer() {
  static const t::Renderer r = [] {
    auto created = t::Renderer::create();
    if (!created) throw std::runtime_error(created.error().to_string());
    return std::move(*created);
  }();
  return r;
}

hv::test::NginxCheck& nginx() {
  static hv::test::NginxCheck check;
  return check;
}

// Where a context's files live: fixed for the golden copies, inside the check's prefix for
// nginx -t (which opens logs and certificates).
struct Paths {
  std::string home;
  std::string cert;
  std::string key;
};
Paths golden_paths() {
  return {"/home/acct1", fmt::format("/var/lib/halvenore/certs/{}/cert.pem", site_id),
          fmt::format("/var/lib/halvenore/certs/{}/key.pem", site_id)};
}
Paths check_paths() { return {nginx().dir() + "/home/acct1", nginx().cert_path(), nginx().key_path()}; }

t::NginxSiteContext base_site(const Paths& p, std::vector<std::string> names) {
  t::NginxSiteContext c;
  c.server_names = std::move(names);
  c.document_root = p.home + "/sites/blog/public";
  c.home_dir = p.home;
  c.fpm_socket_path = fmt::format("/run/php/php8.3-fpm-{}.sock", site_id);
  c.access_log_path = fmt::format("{}/sites/{}/logs/access.log", p.home, site_id);
  c.error_log_path = fmt::format("{}/sites/{}/logs/error.log", p.home, site_id);
  return c;
}

struct SiteCase {
  const char* name;  // golden/<name>.conf
  std::function<t::NginxSiteContext(const Paths&)> context;
  bool nginx_accepts = true;
};

const std::vector<SiteCase>& site_cases() {
  static const std::vector<SiteCase> cases = {
      {"php_minimal", [](const Paths& p) { return base_site(p, {"example.com"}); }},
      {"php_tls_every_rule",
       [](const Paths& p) {
         auto c = base_site(p, {"example.com", "www.example.com"});
         c.tls = t::NginxTls{p.cert, p.key};
         c.error_pages = {{404, "/errors/404.html"}, {503, "/errors/503.html"}};
         c.protected_dirs = {
             {"/admin", p.home + "/.halvenore/htpasswd/3f2a/aa", "Admin area"},
             {"/private/", p.home + "/.halvenore/htpasswd/3f2a/bb", "Members only"},
         };
         c.hotlink = t::NginxHotlink{{"jpg", "png"}, {"cdn.example.net", "partner.example.org"}};
         c.autoindex = true;
         c.redirects = {{"old.example.com", "https://example.com/", 301},
                        {"promo.example.com", "https://example.com/sale?ref=%24promo#top", 302}};
         c.ip_rules = {{"allow", "203.0.113.0/24"}, {"allow", "2001:db8::/32"}, {"deny", "0.0.0.0/0"}};
         return c;
       }},
      {"static_rules_without_tls",
       [](const Paths& p) {
         auto c = base_site(p, {"static.example"});
         c.error_pages = {{403, "/403.html"}};
         // The site's own name and a repeat are left out: nginx refuses a name listed twice.
         c.hotlink = t::NginxHotlink{{"mp4"}, {"Static.Example", "cdn.example.net", "CDN.example.net"}};
         c.redirects = {{"old.static.example", "http://static.example", 301}};
         c.ip_rules = {{"deny", "198.51.100.7"}};
         return c;
       }},
      // Without a name every server_name line is left empty (the builder never gets here).
      {"no_server_names", [](const Paths& p) { return base_site(p, {}); }, false},
  };
  return cases;
}

TEST(NginxSite, RendersEachSiteStateByteForByte) {
  for (const auto& c : site_cases()) {
    SCOPED_TRACE(c.name);
    auto text = t::render_nginx_site(renderer(), c.context(golden_paths()));
    ASSERT_TRUE(text) << text.error().to_string();
    expect_golden(std::string(c.name) + ".conf", *text);
  }
}

TEST(NginxSite, EveryRenderedSiteStatePassesNginxCheck) {
  for (const auto& c : site_cases()) {
    if (!c.nginx_accepts) continue;
    SCOPED_TRACE(c.name);
    auto text = t::render_nginx_site(renderer(), c.context(check_paths()));
    ASSERT_TRUE(text) << text.error().to_string();
    EXPECT_EQ(nginx().check(*text), "");
  }
}

// Host names may be 253 bytes long: such a server name, redirect source and hot-link referer
// must not make nginx refuse the host's configuration (its default hash buckets take 46 bytes).
TEST(NginxSite, NamesOfTheLongestLengthPassNginxCheck) {
  const auto long_name = [](char c) {
    return std::string(63, c) + "." + std::string(63, c) + "." + std::string(63, c) + "." + std::string(61, c);
  };
  ASSERT_EQ(long_name('a').size(), 253u);
  auto c = base_site(check_paths(), {long_name('a'), "www.example.com"});
  c.hotlink = t::NginxHotlink{{"jpg"}, {long_name('b'), "cdn.example.net"}};
  c.redirects = {{long_name('c'), "https://example.com/", 301}};
  auto text = t::render_nginx_site(renderer(), c);
  ASSERT_TRUE(text) << text.error().to_string();
  EXPECT_EQ(nginx().check(*text), "");
}

// The checker itself must tell a broken vhost apart, or the checks above prove nothing.
TEST(NginxSite, NginxCheckRefusesWhatNginxRefuses) {
  auto c = base_site(check_paths(), {"example.com"});
  c.redirects = {{"promo.example.com", "https://example.com/$unknown_variable", 302}};
  auto text = t::render_nginx_site(renderer(), c);
  ASSERT_TRUE(text);
  EXPECT_NE(nginx().check(*text).find("unknown \"unknown_variable\" variable"), std::string::npos);
  EXPECT_NE(nginx().check("server { listen 80; location / { }"), "");
}

TEST(NginxSite, PathThatIsNotUtf8IsRefusedBeforeRendering) {
  auto c = base_site(golden_paths(), {"example.com"});
  c.document_root = "/home/acct1/\xff";
  auto text = t::render_nginx_site(renderer(), c);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().to_string(), "template error: ctx serialize: path contains invalid UTF-8 characters");
}

struct ProxyCase {
  const char* name;
  std::function<t::NginxAppProxyContext(const Paths&)> context;
};

TEST(AppProxy, RendersAndPassesNginxCheck) {
  const std::vector<ProxyCase> cases = {
      {"node_proxy", [](const Paths&) { return t::NginxAppProxyContext{{}, {"app.example"}, std::nullopt, 20000}; }},
      {"python_proxy_tls",
       [](const Paths& p) {
         return t::NginxAppProxyContext{{}, {"py.example", "www.py.example"}, t::NginxTls{p.cert, p.key}, 20001};
       }},
      // A proxied application keeps its access rules: addresses, passwords, referers.
      {"node_proxy_rules",
       [](const Paths& p) {
         t::NginxAppProxyContext c{{}, {"app.example"}, t::NginxTls{p.cert, p.key}, 20002};
         c.error_pages = {{403, "/forbidden.html"}};
         c.protected_dirs = {{"/admin", p.home + "/.halvenore/htpasswd/3f2a/aa", "Admin area"}};
         c.hotlink = t::NginxHotlink{{"jpg", "png"}, {"cdn.example.net"}};
         c.redirects = {{"old.app.example", "https://app.example/", 301}};
         c.ip_rules = {{"allow", "203.0.113.0/24"}, {"deny", "0.0.0.0/0"}};
         return c;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto text = t::render_app_proxy(renderer(), c.context(golden_paths()));
    ASSERT_TRUE(text) << text.error().to_string();
    expect_golden(std::string(c.name) + ".conf", *text);
    auto checked = t::render_app_proxy(renderer(), c.context(check_paths()));
    ASSERT_TRUE(checked);
    EXPECT_EQ(nginx().check(*checked), "");
  }
}

t::PhpFpmPoolContext pool(std::string user, std::string home) {
  return {std::string(site_id), user, user, "8.2", 5, home + ":/tmp",
          "exec,system,passthru,shell_exec,proc_open,popen", home, home + "/tmp"};
}

TEST(PhpFpmPool, RendersByteForByteAndPassesPhpFpmCheck) {
  auto text = t::render_php_fpm_pool(renderer(), pool("acct1", "/home/acct1"));
  ASSERT_TRUE(text) << text.error().to_string();
  expect_golden("php_fpm_pool.conf", *text);

  // php-fpm -t wants the user, the group (named like the user) and the working directory to
  // exist.
  const auto home = hv::test::temp_dir();
  std::filesystem::create_directories(home + "/sites/blog/public");
  auto checked = t::render_php_fpm_pool(renderer(), pool("www-data", home));
  ASSERT_TRUE(checked);
  EXPECT_EQ(hv::test::php_fpm_check(*checked), "");
  // ...and the check tells a broken pool apart.
  EXPECT_NE(hv::test::php_fpm_check(*checked + "pm.max_children = many\n"), "");
}

TEST(PhpFpmHardening, SameBytesEveryTime) {
  auto first = t::render_php_fpm_hardening(renderer());
  auto second = t::render_php_fpm_hardening(renderer());
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, *second);
  expect_golden("php_fpm_hardening.conf", *first);
}

TEST(WpConfig, RendersEveryField) {
  t::WpConfigContext c{"wp_db", "wp_user", "secret", "localhost", "utf8mb4", "wp_", "k1", "k2", "k3", "k4",
                       "s1", "s2", "s3", "s4"};
  auto text = t::render_wp_config(renderer(), c);
  ASSERT_TRUE(text) << text.error().to_string();
  expect_golden("wp-config.php", *text);
}

// Runs `php` with `args` in `dir`; its output and exit status.
std::pair<std::string, int> php(const std::filesystem::path& dir, const std::string& args) {
  const std::string cmd = "cd '" + dir.string() + "' && php " + args + " 2>&1";
  std::string out;
  int status = -1;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    status = ::pclose(p);
  }
  return {out, status};
}

// Whatever a value holds, it stays inside its PHP string: the file parses, and PHP reads back
// every value as it was given.
TEST(WpConfig, HostileValuesStayInsideTheirStrings) {
  const std::string hostile[] = {"it's", "back\\slash\\", "tail\\", "?>", "'); system('id'); //",
                                 "<?php echo 1; ?>", "line\nbreak", "\\'", "$var {$x}"};
  const auto dir = std::filesystem::path(hv::test::temp_dir());
  // wp-config.php ends by loading wp-settings.php from its own directory: here it prints what
  // the configuration defined.
  std::ofstream(dir / "wp-settings.php")
      << "<?php echo json_encode([DB_NAME, DB_USER, DB_PASSWORD, DB_HOST, DB_CHARSET, $table_prefix, AUTH_KEY, "
         "SECURE_AUTH_KEY, LOGGED_IN_KEY, NONCE_KEY, AUTH_SALT, SECURE_AUTH_SALT, LOGGED_IN_SALT, NONCE_SALT]);\n";
  for (const auto& v : hostile) {
    SCOPED_TRACE(v);
    t::WpConfigContext c;
    std::vector<std::string*> fields = {&c.db_name,       &c.db_user,   &c.db_password,      &c.db_host,
                                        &c.db_charset,    &c.table_prefix, &c.auth_key,      &c.secure_auth_key,
                                        &c.logged_in_key, &c.nonce_key, &c.auth_salt,        &c.secure_auth_salt,
                                        &c.logged_in_salt, &c.nonce_salt};
    std::string expected = "[";
    for (std::size_t i = 0; i < fields.size(); ++i) {
      *fields[i] = v + std::to_string(i);
      expected += (i ? "," : "") + boost::json::serialize(boost::json::value(*fields[i]));
    }
    expected += "]";
    auto text = t::render_wp_config(renderer(), c);
    ASSERT_TRUE(text) << text.error().to_string();
    std::ofstream(dir / "wp-config.php", std::ios::binary | std::ios::trunc) << *text;
    const auto [lint, lint_status] = php(dir, "-l wp-config.php");
    EXPECT_EQ(lint_status, 0) << lint;
    const auto [out, status] = php(dir, "-d display_errors=stderr wp-config.php");
    EXPECT_EQ(status, 0) << out;
    // json_encode escapes some characters: compare as JSON values.
    boost::system::error_code ec;
    const auto read = boost::json::parse(out, ec);
    ASSERT_FALSE(ec) << out;
    EXPECT_EQ(read, boost::json::parse(expected));
  }
}

}  // namespace
