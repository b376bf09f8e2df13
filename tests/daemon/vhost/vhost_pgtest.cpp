// The vhost builder on real tables: what it reads, in which order, what it leaves out, and
// that no stored value reaches a template without passing its rule.
#include "daemon/vhost/vhost.hpp"

#include "auth/token.hpp"
#include "site_fixture.hpp"
#include "support/config_check.hpp"

namespace {

using namespace vhosttest;
namespace t = halvenord::templates;
namespace vh = halvenord::vhost;
using halvenord::SiteId;
using halvenord::jobs::JobError;

// The fixture of the database tests: it adds a shortcut to the builder and one nginx checker to
// the shared database fixture. It has the same name as the builder's result type, so inside the
// class that type has to be written vh::SiteVhost.
class SiteVhost : public SiteDb {
 protected:
  // Runs the builder for one site to its end and returns its context or its error. The id is
  // parsed and dereferenced without a check, so callers must pass a well-formed one, even where no
  // such site exists. Options left out mean no overrides, and the stored rows alone decide.
  hv::Result<vh::SiteVhost, JobError> build(const std::string& site, vh::SiteContextOptions options = {}) {
    return run(vh::build_site_context(pool_, *SiteId::parse(site), std::move(options)));
  }

  // Created on first use and shared by the tests of this program. Its directory and its
  // certificate pair are real files, which matters because nginx -t opens the logs and
  // certificates a configuration names.
  static hv::test::NginxCheck& nginx() {
    static hv::test::NginxCheck check;
    return check;
  }
};

// Stores one of each kind of row, mostly in an order other than the expected one, so a query that
// lost its ordering would show up. The context is then compared as a whole, and the rendered text
// goes through nginx.
TEST_F(SiteVhost, CarriesEveryNameTheCurrentCertificateAndEveryRule) {
  // The home lies inside the checker's directory, since the log paths are derived from it and
  // nginx -t opens them.
  const auto home = nginx().dir() + "/home/acct1";
  add_account(home);
  const auto site = add_site("blog", "php");
  const auto id = site;
  sql(fmt::format(
      "INSERT INTO domains (id, site_id, domain, is_primary, created_at) VALUES "
      "('{}', '{}', 'second.example', false, now() - interval '2 days'), "
      "('{}', '{}', 'WWW.Example.com', false, now() - interval '1 day'), "
      "('{}', '{}', 'example.com', true, now())",
      new_id(), id, new_id(), id, new_id(), id));
  // The placeholder of provisioning (expired at birth), an expired pair, and two current ones:
  // the latest issued wins.
  sql(fmt::format(
      "INSERT INTO certificates (id, site_id, domain, cert_path, key_path, issued_at, expires_at) VALUES "
      "('{0}', '{1}', 'example.com', '/placeholder/cert.pem', '/placeholder/key.pem', now(), now()), "
      "('{2}', '{1}', 'example.com', '/expired/cert.pem', '/expired/key.pem', now() - interval '100 days', now() - interval '1 day'), "
      "('{3}', '{1}', 'example.com', '/older/cert.pem', '/older/key.pem', now() - interval '30 days', now() + interval '60 days'), "
      "('{4}', '{1}', 'example.com', '{5}', '{6}', now() - interval '1 day', now() + interval '89 days')",
      new_id(), id, new_id(), new_id(), new_id(), nginx().cert_path(), nginx().key_path()));
  // Inserted in reverse of the expected order. The $promo in the target must come out as %24promo,
  // because nginx would read $promo as one of its variables and refuse the configuration when it
  // knows none by that name.
  sql(fmt::format(
      "INSERT INTO site_redirects (id, site_id, source_domain, target_url, kind, created_at) VALUES "
      "('{}', '{}', 'Promo.example.com', 'https://example.com/sale?ref=$promo', 'temporary_302', now()), "
      "('{}', '{}', 'old.example.com', 'https://example.com/', 'permanent_301', now() - interval '1 hour')",
      new_id(), id, new_id(), id));
  // 503 is inserted before 404 and is expected after it, so the pages have to be sorted and not
  // taken as stored.
  sql(fmt::format("INSERT INTO site_error_pages (site_id, http_code, page_path) VALUES "
                  "('{0}', 503, '/errors/503.html'), ('{0}', 404, '/errors/404.html')",
                  id));
  // /private is stored first and /admin expected first. Each directory has its own user and hash,
  // so a mix-up between the two password files would be seen.
  sql(fmt::format(
      "INSERT INTO site_protected_dirs (id, site_id, location, username, password_hash, realm) VALUES "
      "('{}', '{}', '/private', 'bob', '$2b$12$abcdefghijklmnopqrstuuABCDEFGHIJKLMNOPQRSTUVWXYZ01234', 'Members only'), "
      "('{}', '{}', '/admin', 'alice', '$2b$12$zyxwvutsrqponmlkjihgfeZYXWVUTSRQPONMLKJIHGFEDCBA98765', 'Admin area')",
      new_id(), id, new_id(), id));
  // fmt::format turns the doubled braces into single ones, so PostgreSQL receives the array
  // literals {cdn.example.net} and {jpg,png}.
  sql(fmt::format("INSERT INTO site_hotlink_protection (site_id, enabled, allowed_domains, file_extensions) "
                  "VALUES ('{}', true, '{{cdn.example.net}}', '{{jpg,png}}')",
                  id));
  // Order matters here because nginx applies the first rule that matches: with the deny on top, no
  // IPv4 visitor would reach the allow. The sort order comes first and age breaks a tie, so of the
  // two rules with order 1 the IPv6 one, a minute older, leads. The /+24 must be rendered as /24.
  sql(fmt::format(
      "INSERT INTO site_ip_rules (id, site_id, action, cidr, sort_order, created_at) VALUES "
      "('{}', '{}', 'deny', '0.0.0.0/0', 2, now()), "
      "('{}', '{}', 'allow', '203.0.113.0/+24', 1, now()), "
      "('{}', '{}', 'allow', '2001:db8::/32', 1, now() - interval '1 minute')",
      new_id(), id, new_id(), id, new_id(), id));

  auto built = build(site);
  ASSERT_TRUE(built) << built.error().to_string();
  const auto& v = *built;
  EXPECT_EQ(v.php_version, "8.3");
  // A PHP site is served through its FPM socket, so the proxy context has to stay empty.
  EXPECT_FALSE(v.app_proxy);

  // Built by hand and compared in one go, so a value the builder fills in unexpectedly fails the
  // test as much as a missing one.
  t::NginxSiteContext expected;
  expected.server_names = {"example.com", "second.example", "www.example.com"};
  // The document root belongs to the site row and is not derived from the account's home, which is
  // why it stays under /home/acct1 while the home points into the checker's directory.
  expected.document_root = "/home/acct1/sites/blog/public";
  expected.home_dir = home;
  // The socket name holds both the PHP version and the site id, so sites do not share a socket and
  // a version change moves a site to another one.
  expected.fpm_socket_path = fmt::format("/run/php/php8.3-fpm-{}.sock", id);
  expected.access_log_path = fmt::format("{}/sites/{}/logs/access.log", home, id);
  expected.error_log_path = fmt::format("{}/sites/{}/logs/error.log", home, id);
  expected.tls = t::NginxTls{nginx().cert_path(), nginx().key_path()};
  expected.error_pages = {{404, "/errors/404.html"}, {503, "/errors/503.html"}};
  // The file is named by the hash of the location, so slashes in a location never end up in the
  // file name. The path is relative to the home here; the rendered context below gets it with the
  // home in front.
  const auto admin_file = fmt::format(".halvenore/htpasswd/{}/{}", id, auth::sha256_hex("/admin"));
  const auto private_file = fmt::format(".halvenore/htpasswd/{}/{}", id, auth::sha256_hex("/private"));
  expected.protected_dirs = {{"/admin", home + "/" + admin_file, "Admin area"},
                             {"/private", home + "/" + private_file, "Members only"}};
  // The two lists swap places against the columns of the table: extensions first, then the allowed
  // referers.
  expected.hotlink = t::NginxHotlink{{"jpg", "png"}, {"cdn.example.net"}};
  expected.autoindex = false;
  // The stored kinds become status codes, permanent_301 giving 301 and temporary_302 giving 302.
  expected.redirects = {{"old.example.com", "https://example.com/", 301},
                        {"promo.example.com", "https://example.com/sale?ref=%24promo", 302}};
  expected.ip_rules = {{"allow", "2001:db8::/32"}, {"allow", "203.0.113.0/24"}, {"deny", "0.0.0.0/0"}};
  EXPECT_EQ(v.site, expected);
  // One file per protected directory, in the same order as the directories, each holding a single
  // "user:hash" line with its newline. The paths are relative to the home.
  EXPECT_EQ(v.htpasswd_files,
            (std::vector<vh::HtpasswdFile>{
                {admin_file, "alice:$2b$12$zyxwvutsrqponmlkjihgfeZYXWVUTSRQPONMLKJIHGFEDCBA98765\n"},
                {private_file, "bob:$2b$12$abcdefghijklmnopqrstuuABCDEFGHIJKLMNOPQRSTUVWXYZ01234\n"}}));

  // The comparison above proves the values; this last step proves that nginx takes the text made
  // from them.
  auto renderer = t::Renderer::create();
  ASSERT_TRUE(renderer);
  auto text = vh::render(*renderer, v);
  ASSERT_TRUE(text) << text.error().to_string();
  EXPECT_EQ(nginx().check(*text), "");
}

// Follows the PHP version from the row into the socket path, then the same build with an override.
TEST_F(SiteVhost, StoredVersionAutoindexAndTheVersionChangeOverride) {
  add_account("/home/acct1");
  // The third argument of add_site is put into the SQL as written, so a version needs its own
  // single quotes and a missing one is spelled NULL.
  const auto site = add_site("shop", "static", "'7.4'");
  sql(fmt::format("UPDATE sites SET autoindex = true WHERE id = '{}'", site));
  sql(fmt::format("INSERT INTO domains (id, site_id, domain) VALUES ('{}', '{}', 'shop.example')", new_id(), site));

  auto stored = build(site);
  ASSERT_TRUE(stored) << stored.error().to_string();
  EXPECT_EQ(stored->php_version, "7.4");
  EXPECT_EQ(stored->site.fpm_socket_path, fmt::format("/run/php/php7.4-fpm-{}.sock", site));
  EXPECT_TRUE(stored->site.autoindex);
  // With no certificate row and no hotlink row, these parts stay empty instead of being filled
  // with blank paths or lists.
  EXPECT_FALSE(stored->site.tls);
  EXPECT_FALSE(stored->site.hotlink);

  // The row still says 7.4, so the socket path below can only come from the option: a version
  // change can be rendered while the old version is still stored.
  auto changed = build(site, {.php_version = "8.2", .initial_domain = std::nullopt, .without_domain = std::nullopt, .tls = std::nullopt});
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->site.fpm_socket_path, fmt::format("/run/php/php8.2-fpm-{}.sock", site));
}

// A virtual host needs at least one name, so a site with no domain rows is refused. The option
// supplies a first name before any row exists.
TEST_F(SiteVhost, SiteWithoutANameIsRefusedUnlessGivenItsFirstOne) {
  add_account("/home/acct1");
  const auto site = add_site("fresh", "php", "'8.3'");

  auto nameless = build(site);
  ASSERT_FALSE(nameless);
  // Compares kind, field and message together, so a refusal for another reason would not pass.
  EXPECT_EQ(nameless.error(), JobError::validation("domains", "no domain to serve"));

  // Still no domain row: the name comes from the option alone, and it is lowered like a stored
  // one, Fresh.Example becoming fresh.example.
  auto first = build(site, {.php_version = std::nullopt, .initial_domain = "Fresh.Example", .without_domain = std::nullopt, .tls = std::nullopt});
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_EQ(first->site.server_names, std::vector<std::string>{"fresh.example"});
}

// Protection needs both the switch and at least one file extension. Two rows each lack one of them
// and must leave the context without it; the third has both.
TEST_F(SiteVhost, HotlinkOnlyWhenEnabledWithExtensions) {
  add_account("/home/acct1");
  // Both texts are pasted into the INSERT as they are: enabled as an SQL boolean, extensions as a
  // PostgreSQL array literal.
  struct Case {
    const char* enabled;
    const char* extensions;
    bool present;
  };
  for (const auto& c : {Case{"false", "{jpg}", false}, Case{"true", "{}", false}, Case{"true", "{gif}", true}}) {
    // Each round adds another site to the same account, so the slug is taken from a fresh id to
    // keep the three apart.
    const auto site = add_site(fmt::format("s{}", new_id().substr(0, 8)), "php");
    sql(fmt::format("INSERT INTO domains (id, site_id, domain) VALUES ('{}', '{}', '{}.example')", new_id(), site,
                    site.substr(0, 8)));
    // The '{{}}' is part of the format string and becomes an empty array, while the extensions
    // arrive as an argument and are therefore written with single braces in the rows above.
    sql(fmt::format("INSERT INTO site_hotlink_protection (site_id, enabled, allowed_domains, file_extensions) "
                    "VALUES ('{}', {}, '{{}}', '{}')",
                    site, c.enabled, c.extensions));
    auto built = build(site);
    ASSERT_TRUE(built) << built.error().to_string();
    EXPECT_EQ(built->site.hotlink.has_value(), c.present) << c.enabled << " " << c.extensions;
  }
}

// An application site is rendered from the proxy context. It must carry the names with the primary
// one first, the current certificate and the port, and it cannot be built without a port.
TEST_F(SiteVhost, ApplicationSiteGetsTheProxyWithEveryNameAndItsCertificate) {
  const auto home = nginx().dir() + "/home/acct1";
  add_account(home);
  // The fourth argument is the application's port; the version is NULL.
  const auto site = add_site("api", "node", "NULL", "20007");
  sql(fmt::format("INSERT INTO domains (id, site_id, domain, is_primary) VALUES ('{}', '{}', 'api.example', true), "
                  "('{}', '{}', 'www.api.example', false)",
                  new_id(), site, new_id(), site));
  // The expiry one day ahead makes this the current certificate; the builder passes over expired
  // ones. The paths are the checker's own files, which nginx -t has to open.
  sql(fmt::format("INSERT INTO certificates (id, site_id, domain, cert_path, key_path, expires_at) "
                  "VALUES ('{}', '{}', 'api.example', '{}', '{}', now() + interval '1 day')",
                  new_id(), site, nginx().cert_path(), nginx().key_path()));
  auto built = build(site);
  ASSERT_TRUE(built) << built.error().to_string();
  // The next line dereferences the optional, so the test must stop here if it is empty.
  ASSERT_TRUE(built->app_proxy);
  // The empty braces in front are the web rules the proxy context shares with the ordinary one:
  // nothing is stored for this site, so they must be empty.
  EXPECT_EQ(*built->app_proxy, (t::NginxAppProxyContext{{}, {"api.example", "www.api.example"},
                                                       t::NginxTls{nginx().cert_path(), nginx().key_path()}, 20007}));
  auto renderer = t::Renderer::create();
  ASSERT_TRUE(renderer);
  auto text = vh::render(*renderer, *built);
  ASSERT_TRUE(text);
  // The stored port has to reach the upstream address, on the loopback interface.
  EXPECT_NE(text->find("proxy_pass http://127.0.0.1:20007;"), std::string::npos);
  EXPECT_NE(text->find("listen 443 ssl http2;"), std::string::npos);
  EXPECT_EQ(nginx().check(*text), "");

  // This site gets no port. It does get a domain, so that the refusal comes from the port and not
  // from a missing name.
  const auto portless = add_site("worker", "python");
  sql(fmt::format("INSERT INTO domains (id, site_id, domain) VALUES ('{}', '{}', 'worker.example')", new_id(), portless));
  auto refused = build(portless);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), JobError::validation("app_port", "no port allocated"));
}

// Undoing a domain attachment renders the site without that name while its row still exists.
TEST_F(SiteVhost, ANameLeftOutIsLeftOutWhateverItsCase) {
  add_account("/home/acct1");
  const auto site = add_site("two", "php", "'8.3'");
  sql(fmt::format("INSERT INTO domains (id, site_id, domain, is_primary) VALUES ('{}', '{}', 'two.example', true), "
                  "('{}', '{}', 'extra.example', false)",
                  new_id(), site, new_id(), site));
  // The stored name is extra.example and the option is written Extra.EXAMPLE, so an exact
  // comparison would leave the name in.
  auto without = build(site, {.php_version = std::nullopt, .initial_domain = std::nullopt,
                              .without_domain = "Extra.EXAMPLE", .tls = std::nullopt});
  ASSERT_TRUE(without) << without.error().to_string();
  EXPECT_EQ(without->site.server_names, std::vector<std::string>{"two.example"});
  // Leaving out the primary name must work too, and then the secondary one stands alone.
  auto only = build(site, {.php_version = std::nullopt, .initial_domain = std::nullopt,
                           .without_domain = "two.example", .tls = std::nullopt});
  ASSERT_TRUE(only);
  EXPECT_EQ(only->site.server_names, std::vector<std::string>{"extra.example"});
}

// A stored deny rule or password protection is enforced for a proxied application too: leaving
// it out would report a rule as applied that nginx never sees.
TEST_F(SiteVhost, ApplicationSiteEnforcesItsStoredWebRules) {
  // Inside the checker's directory again, because the rendered text is handed to nginx at the end.
  const auto home = nginx().dir() + "/home/acct1";
  add_account(home);
  const auto site = add_site("guarded", "python", "NULL", "20011");
  sql(fmt::format("INSERT INTO domains (id, site_id, domain, is_primary) VALUES ('{}', '{}', 'guarded.example', true)",
                  new_id(), site));
  sql(fmt::format("INSERT INTO site_ip_rules (id, site_id, action, cidr, sort_order) VALUES "
                  "('{}', '{}', 'allow', '192.0.2.0/24', 0), ('{}', '{}', 'deny', '0.0.0.0/0', 1)",
                  new_id(), site, new_id(), site));
  sql(fmt::format("INSERT INTO site_protected_dirs (id, site_id, location, username, password_hash, realm) VALUES "
                  "('{}', '{}', '/admin', 'boss', '$2b$12$abcdefghijklmnopqrstuuABCDEFGHIJKLMNOPQRSTUVWXYZ01234', 'Staff')",
                  new_id(), site));
  sql(fmt::format("INSERT INTO site_error_pages (site_id, http_code, page_path) VALUES ('{}', 403, '/denied.html')", site));
  // An empty list of allowed referers is valid, unlike an empty list of extensions, which switches
  // the protection off.
  sql(fmt::format("INSERT INTO site_hotlink_protection (site_id, enabled, allowed_domains, file_extensions) "
                  "VALUES ('{}', true, '{{}}', '{{png}}')",
                  site));
  sql(fmt::format("INSERT INTO site_redirects (id, site_id, source_domain, target_url, kind) "
                  "VALUES ('{}', '{}', 'old.guarded.example', 'https://guarded.example/', 'permanent_301')",
                  new_id(), site));
  auto built = build(site);
  ASSERT_TRUE(built) << built.error().to_string();
  ASSERT_TRUE(built->app_proxy);
  // The casts cut both contexts down to the rules they share. The builder fills the ordinary
  // context for an application site as well, and the two copies must not differ.
  EXPECT_EQ(static_cast<const t::WebRules&>(*built->app_proxy), static_cast<const t::WebRules&>(built->site));
  // One protected directory needs one password file, without which nginx could not check the
  // password it asks for.
  ASSERT_EQ(built->htpasswd_files.size(), 1u);

  auto renderer = t::Renderer::create();
  ASSERT_TRUE(renderer);
  auto text = vh::render(*renderer, *built);
  ASSERT_TRUE(text);
  // The first text spans three lines on purpose: it pins the order of the two address rules and
  // their place right before the main location, which separate searches would not.
  for (const char* line : {"    allow 192.0.2.0/24;\n    deny 0.0.0.0/0;\n    location / {", "location ^~ /admin {",
                           "auth_basic \"Staff\";", "error_page 403 /denied.html;", "location ~* \\.(png)$ {",
                           "server_name old.guarded.example;"}) {
    // EXPECT reports each missing line in one run, with the whole configuration beside it.
    EXPECT_NE(text->find(line), std::string::npos) << line << "\n" << *text;
  }
  // Every location that lets a request through hands it to the application.
  std::size_t proxies = 0;
  // Searching on from at + 1 moves past the match just counted; starting at the same place would
  // find it again without end.
  for (auto at = text->find("proxy_pass http://127.0.0.1:20011;"); at != std::string::npos;
       at = text->find("proxy_pass http://127.0.0.1:20011;", at + 1)) {
    ++proxies;
  }
  // The three match the location blocks looked for above: the main one, /admin and the png one.
  // With fewer, one of these blocks would answer requests without passing them to the application.
  EXPECT_EQ(proxies, 3u);
  EXPECT_EQ(nginx().check(*text), "");
}

TEST_F(SiteVhost, MissingSiteIsAValidationError) {
  // A well-formed id that no row has, so parsing succeeds and the refusal has to come from the
  // builder's lookup.
  const auto id = new_id();
  auto built = build(id);
  ASSERT_FALSE(built);
  // The text is made of the kind, the field and the message, in that order, so the site id in it
  // points to the row that was not found.
  EXPECT_EQ(built.error().to_string(), fmt::format("validation: site_id: no site row for {}", id));
}

// An account without a Unix user id has no owner for the site's password files: the build
// stops instead of handing them to root.
TEST_F(SiteVhost, AnAccountWithoutAUidIsRefused) {
  add_account("/home/acct1");
  const auto site = add_site("s", "php");
  // The site gets a name and a protected directory, so it is otherwise ready to build and the
  // missing user id is what stops it.
  sql(fmt::format("INSERT INTO domains (id, site_id, domain) VALUES ('{}', '{}', 'nouid.example')", new_id(), site));
  sql(fmt::format("INSERT INTO site_protected_dirs (id, site_id, location, username, password_hash, realm) VALUES "
                  "('{}', '{}', '/private', 'u', 'h', 'r')",
                  new_id(), site));
  // account_ is the id of the account the fixture is working with, so this clears the user id of
  // the account just added.
  sql(fmt::format("UPDATE hosting_accounts SET os_uid = NULL WHERE id = '{}'", account_));
  auto built = build(site);
  ASSERT_FALSE(built) << "built with uid " << built->os_uid;
  // Reported as internal and not as validation: the value is one the schema is expected to
  // guarantee, not something a user typed.
  EXPECT_EQ(built.error().to_string(), "internal: os_uid NULL — schema invariant violated");
}

// A value that slipped past its route (or was written by hand) never reaches nginx: the build
// stops on the first value that fails its rule.
TEST_F(SiteVhost, HostileStoredValuesAreRefusedBeforeRendering) {
  // The statement is itself a format string, so braces that must reach the database are doubled:
  // '/x {{' stores "/x {" and '{{jpg}}' the array {jpg}.
  struct Case {
    const char* what;
    std::string sql;  // {0} the site id, {1} a fresh id
    const char* field;
  };
  // The E'...' strings let PostgreSQL turn \n into a real line break. Each row keeps its
  // neighbours acceptable, so that the spoiled value is what the builder trips over: the
  // certificate expires tomorrow, since an expired one would be passed over with its path unread,
  // and the referer row keeps the jpg extension, without which the protection is left out.
  const std::vector<Case> cases = {
      {"domain", "INSERT INTO domains (id, site_id, domain) VALUES ('{1}', '{0}', E'evil.example;\\ninclude /etc/passwd')", "hostname"},
      {"redirect source", "INSERT INTO site_redirects (id, site_id, source_domain, target_url, kind) VALUES ('{1}', '{0}', 'a b', 'https://x/', 'permanent_301')", "hostname"},
      {"redirect target", "INSERT INTO site_redirects (id, site_id, source_domain, target_url, kind) VALUES ('{1}', '{0}', 'a.example', 'https://x/;return 200', 'permanent_301')", "target_url"},
      {"error page path", "INSERT INTO site_error_pages (site_id, http_code, page_path) VALUES ('{0}', 404, '/x; root /')", "page_path"},
      {"error page code", "INSERT INTO site_error_pages (site_id, http_code, page_path) VALUES ('{0}', 200, '/x')", "http_code"},
      {"location", "INSERT INTO site_protected_dirs (id, site_id, location, username, password_hash, realm) VALUES ('{1}', '{0}', '/x {{', 'u', 'h', 'r')", "location"},
      {"username", "INSERT INTO site_protected_dirs (id, site_id, location, username, password_hash, realm) VALUES ('{1}', '{0}', '/x', E'u\\nroot', 'h', 'r')", "username"},
      {"password hash", "INSERT INTO site_protected_dirs (id, site_id, location, username, password_hash, realm) VALUES ('{1}', '{0}', '/x', 'u', E'h\\nroot:x', 'r')", "password_hash"},
      {"realm", "INSERT INTO site_protected_dirs (id, site_id, location, username, password_hash, realm) VALUES ('{1}', '{0}', '/x', 'u', 'h', 'r\"; allow all; \"')", "realm"},
      {"hotlink extension", "INSERT INTO site_hotlink_protection (site_id, enabled, allowed_domains, file_extensions) VALUES ('{0}', true, '{{}}', '{{\"jpg)$|(.*\"}}')", "file_extension"},
      {"hotlink referer", "INSERT INTO site_hotlink_protection (site_id, enabled, allowed_domains, file_extensions) VALUES ('{0}', true, '{{\"a.example;\"}}', '{{jpg}}')", "hostname"},
      {"ip rule address", "INSERT INTO site_ip_rules (id, site_id, action, cidr, sort_order) VALUES ('{1}', '{0}', 'deny', '1.2.3.4; allow all', 0)", "cidr"},
      {"ip rule action", "INSERT INTO site_ip_rules (id, site_id, action, cidr, sort_order) VALUES ('{1}', '{0}', 'return 200', '1.2.3.4', 0)", "action"},
      {"certificate", "INSERT INTO certificates (id, site_id, domain, cert_path, key_path, expires_at) VALUES ('{1}', '{0}', 'a', '/c.pem;', '/k.pem', now() + interval '1 day')", "cert_path"},
      {"document root", "UPDATE sites SET document_root = '/srv/x; autoindex on' WHERE id = '{0}'", "document_root"},
      {"php version", "UPDATE sites SET php_version = '8.3;' WHERE id = '{0}'", "php_version"},
      {"home", "UPDATE hosting_accounts SET home_dir = E'/home/a\\n' WHERE id = (SELECT account_id FROM sites WHERE id = '{0}')", "home_dir"},
      {"os user", "UPDATE hosting_accounts SET os_username = 'a b' WHERE id = (SELECT account_id FROM sites WHERE id = '{0}')", "os_username"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new account for each case, set before add_account. The last two rows damage the account
    // itself, and on a shared account their values would spoil the cases that come after.
    account_ = new_id();
    // The counter gives each account its own user name: acct1, acct2 and so on.
    add_account("/home/acct1", "acct" + std::to_string(++n));
    const auto site = add_site("s", "php");
    // A valid name goes in first, so the build cannot end with "no domain to serve". The site id
    // makes it different for each case, and at 36 characters it fits in one label.
    sql(fmt::format("INSERT INTO domains (id, site_id, domain) VALUES ('{}', '{}', '{}.example')", new_id(), site, site));
    // The statement comes from the table and is not a compile-time constant, hence fmt::runtime.
    // Rows without {1} leave the second argument unused, which fmt allows.
    sql(fmt::format(fmt::runtime(c.sql), site, new_id()));
    auto built = build(site);
    ASSERT_FALSE(built) << "built a vhost from a hostile " << c.what;
    // An internal error would also stop the build, but it would not show that a rule judged the
    // value.
    EXPECT_EQ(built.error().kind, JobError::Kind::Validation);
    // Without this check a case could pass because of some unrelated refusal; the field ties the
    // error to the spoiled value.
    EXPECT_EQ(built.error().field, c.field) << built.error().to_string();
  }
}

// Needs no database, so it is a plain TEST: the pool context is made from its arguments alone.
TEST(PoolContext, FillsTheSiteAndChecksEveryValue) {
  const auto id = *SiteId::parse("3f2a9c4e-8b1d-4e6f-a2c3-5d7e9f1a2b3c");
  // The user name serves as the group too, and the home is used three ways: as the working
  // directory, as the first part of "/home/acct1:/tmp" and as the base of "/home/acct1/tmp".
  auto c = vh::pool_context(id, "acct1", "/home/acct1", "8.1");
  ASSERT_TRUE(c) << c.error().to_string();
  // The workers start in the home: a document root its tenant removed fails no pool.
  EXPECT_EQ(*c, (t::PhpFpmPoolContext{"3f2a9c4e-8b1d-4e6f-a2c3-5d7e9f1a2b3c", "acct1", "acct1", "8.1", 5,
                                      "/home/acct1:/tmp", "exec,system,passthru,shell_exec,proc_open,popen",
                                      "/home/acct1", "/home/acct1/tmp"}));
  // A line break would let the rest of the value stand as a directive of its own in the pool file,
  // here one that changes the user. The next line tries the same with the working directory.
  EXPECT_EQ(vh::pool_context(id, "acct1\nuser = root", "/home/acct1", "8.1").error().field, "os_username");
  EXPECT_EQ(vh::pool_context(id, "acct1", "/home/acct1\nchdir = /", "8.1").error().field, "home_dir");
  // Even a lone trailing line break is refused: the version must match a supported one exactly.
  EXPECT_EQ(vh::pool_context(id, "acct1", "/home/acct1", "8.1\n").error().field, "php_version");
}

}  // namespace
