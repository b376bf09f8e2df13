// One host shared by several tenants, from the API through the real workers to the stack's nginx
// and PHP-FPM in front of the development helper: what one tenant does to its own site or files
// never stops another tenant's site from being provisioned and served, and a site's deletion,
// whichever step it stops after, leaves the host's configuration one that nginx and PHP-FPM load.
#include "site_life.hpp"

#include "dev_helper/wire.hpp"
#include "support/openssl_cli.hpp"
#include "support/web_server.hpp"

#include <boost/json/serialize.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

namespace sitestest {
namespace {

using http::Method;
namespace hc = helper_client;

constexpr const char* php_fpm_82 = "/usr/sbin/php-fpm8.2";

class SharedHost : public SiteLife {
 protected:
  std::optional<hv::test::WebServer> web;

  void SetUp() override {
    web.emplace(fs::path(hv::test::temp_dir()) / ("shared-host-" + text(random_id()).substr(0, 8)));
    helper_options.web = web->backend("local.conf");
    helper_options.php_fpm = "/usr/sbin/php-fpm";
    SiteLife::SetUp();
    if (HasFatalFailure()) return;
    if (::access(php_fpm_82, X_OK) != 0) GTEST_SKIP() << "PHP-FPM 8.2 is not installed";
    start_workers();
  }
  void TearDown() override {
    SiteLife::TearDown();
    web.reset();
  }

  // A tenant of its own: a hosting account whose home is its own, known to the host as a
  // provisioned account's is.
  As tenant() {
    uuid account{};
    const uuid owner = make_owner(&account);
    const std::string id = text(account);
    exec("UPDATE hosting_accounts SET home_dir = '/home/' || os_username WHERE id = '" + id + "'");
    const std::string name = value("SELECT os_username FROM hosting_accounts WHERE id = '" + id + "'");
    const auto uid = static_cast<std::uint32_t>(std::stoul(value("SELECT os_uid FROM hosting_accounts WHERE id = '" + id + "'")));
    const auto made = helper->answer(hc::req::ProvisionUser{name, uid, "/home/" + name});
    EXPECT_TRUE(made.response.has_value()) << made.message;
    return session(owner);
  }

  // A certificate of the site's name uploaded and loaded: its vhost names the pair installed for
  // the site.
  void upload_certificate(const As& who, const std::string& site, const std::string& domain) {
    hv::test::OpensslCli ssl;
    const std::string d = (ssl.dir() / "site").string();
    ssl.cmd("req -x509 -nodes -newkey ec -pkeyopt ec_paramgen_curve:P-256 -subj '/CN=" + domain +
            "' -days 365 -keyout " + d + ".key -out " + d + ".pem 2>/dev/null");
    const auto json_text = [](const std::string& s) { return boost::json::serialize(boost::json::value(s)); };
    const Reply uploaded = send(who, Method::post, "/sites/" + site + "/certs/upload",
                                "{\"cert_pem\":" + json_text(ssl.read("site.pem")) +
                                    ",\"key_pem\":" + json_text(ssl.read("site.key")) + "}");
    ASSERT_EQ(uploaded.status, 202) << uploaded.body;
    const std::string job = member(uploaded, "job_id");
    ASSERT_EQ(wait_for(job), "succeeded") << job_error(job);
    ASSERT_NE(slurp(vhost(site)).find("/var/lib/halvenore/certs/" + site + "/cert.pem"), std::string::npos);
  }

  // The body the stack's nginx answers for the site's page `path` (PHP run by its pool), once a
  // tenant put `content` there through the files route.
  std::string served_page(const As& who, const std::string& domain, const std::string& path, const std::string& content) {
    const Reply put = send(who, Method::put, "/me/files/raw?path=sites/shop/public" + path, content,
                           std::string("application/octet-stream"));
    EXPECT_EQ(put.status, 204) << put.body;
    const auto got = hv::test::fetch(web->http_port(), domain, path);
    EXPECT_EQ(got.status, 200) << got.body << web->error_log();
    return got.body;
  }

  // The host's whole configuration loads: nginx reloads every installed vhost, PHP-FPM every pool.
  void host_loads() {
    const auto nginx = helper->answer(hc::req::ReloadNginx{});
    EXPECT_TRUE(nginx.response.has_value()) << nginx.message;
    const auto php = helper->answer(hc::req::ReloadPhpFpm{"8.2"});
    EXPECT_TRUE(php.response.has_value()) << php.message;
  }

  // The kinds of the steps the job journalled, in order.
  std::string journal_of(const std::string& job) {
    return value("SELECT coalesce(string_agg(s->>'kind', ' ' ORDER BY o), '') FROM jobs, "
                 "jsonb_array_elements(result->'steps') WITH ORDINALITY AS e(s, o) WHERE jobs.id = '" + job + "'");
  }
};

// PHP-FPM checks every pool of a version together: a tenant that removes its own document root
// must not make it refuse the next tenant's pool.
TEST_F(SharedHost, ATenantRemovingItsDocumentRootStopsNoOtherTenantsPhpSite) {
  const As first = tenant();
  const As second = tenant();
  ASSERT_FALSE(provisioned_site(first, "first.example.org").empty());
  const Reply removed = send(first, Method::delete_, "/me/files?path=sites/shop/public&recursive=true");
  ASSERT_EQ(removed.status, 204) << removed.body;

  ASSERT_FALSE(provisioned_site(second, "second.example.org").empty());
  EXPECT_EQ(served_page(second, "second.example.org", "/index.php", "<?php echo 'the second tenant', \"\\n\";\n"),
            "the second tenant\n");
  host_loads();
}

// Six sites, each with its certificate, deleted at once while a seventh tenant's site is
// provisioned on the same host: every job succeeds, and the seventh site is served.
TEST_F(SharedHost, SixDeletionsAtOnceLeaveTheSeventhSiteToBeProvisioned) {
  struct Doomed {
    As who;
    std::string site;
  };
  std::vector<Doomed> doomed;
  for (int i = 0; i < 6; ++i) {
    const As who = tenant();
    const std::string domain = fmt::format("doomed{}.example.org", i);
    const std::string site = provisioned_site(who, domain);
    ASSERT_FALSE(site.empty());
    ASSERT_NO_FATAL_FAILURE(upload_certificate(who, site, domain));
    doomed.push_back({who, site});
  }
  const As seventh = tenant();

  std::vector<std::string> jobs;
  for (const auto& d : doomed) {
    const Reply deleted = send(d.who, Method::delete_, "/sites/" + d.site);
    ASSERT_EQ(deleted.status, 202) << deleted.body;
    jobs.push_back(member(deleted, "job_id"));
  }
  const Reply created = send(seventh, Method::post, "/sites",
                             R"({"slug":"shop","app_type":"php","php_version":"8.2","initial_domain":"seventh.example.org"})");
  ASSERT_EQ(created.status, 202) << created.body;
  jobs.push_back(member(created, "job_id"));
  for (const auto& job : jobs) EXPECT_EQ(wait_for(job), "succeeded") << job_error(job);

  for (const auto& d : doomed) {
    EXPECT_FALSE(fs::exists(vhost(d.site))) << d.site;
    EXPECT_FALSE(fs::exists(helper->sandbox() / "root/var/lib/halvenore/certs" / d.site)) << d.site;
  }
  EXPECT_EQ(served_page(seventh, "seventh.example.org", "/index.php", "<?php echo 'the seventh', \"\\n\";\n"),
            "the seventh\n");
  host_loads();
}

// A deletion that stops after any of its steps (the next one refused by the host) leaves a
// configuration that nginx and PHP-FPM load, and another tenant's new site is provisioned.
TEST_F(SharedHost, ADeletionStoppedAfterAnyStepLeavesTheHostLoadingAndProvisioning) {
  const struct {
    const char* after;
    hc::Verb refused;
    const char* journal;
  } stops[] = {
      {"no step", hc::Verb::DeleteNginxVhost, ""},
      {"the vhost's removal", hc::Verb::ReloadNginx, "nginx_vhost_deleted"},
      {"nginx's reload", hc::Verb::DeleteCert, "nginx_vhost_deleted nginx_reloaded"},
      {"the certificate's removal", hc::Verb::DeletePhpFpmPool, "nginx_vhost_deleted nginx_reloaded cert_deleted"},
      {"the pool's removal", hc::Verb::ReloadPhpFpm,
       "nginx_vhost_deleted nginx_reloaded cert_deleted php_fpm_pool_deleted"},
  };
  int n = 0;
  for (const auto& stop : stops) {
    SCOPED_TRACE(std::string("stopped after ") + stop.after);
    ++n;
    const As owner = tenant();
    const std::string domain = fmt::format("stopped{}.example.org", n);
    const std::string site = provisioned_site(owner, domain);
    ASSERT_FALSE(site.empty());
    ASSERT_NO_FATAL_FAILURE(upload_certificate(owner, site, domain));

    helper->script(stop.refused, dev_helper::Fault::error(dev_helper::operation_failed, "the host went away"));
    const Reply deleted = send(owner, Method::delete_, "/sites/" + site);
    ASSERT_EQ(deleted.status, 202) << deleted.body;
    const std::string job = member(deleted, "job_id");
    EXPECT_EQ(wait_for(job), "failed");
    helper->clear_faults();
    EXPECT_EQ(journal_of(job), stop.journal) << job_error(job);

    host_loads();
    const std::string other = fmt::format("after{}.example.org", n);
    const As next = tenant();
    ASSERT_FALSE(provisioned_site(next, other).empty());
    EXPECT_EQ(served_page(next, other, "/index.php", "<?php echo 'served', \"\\n\";\n"), "served\n");
  }
}

}  // namespace
}  // namespace sitestest
