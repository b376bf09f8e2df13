// Certificates followed to the host through the real workers: an uploaded pair ends in a vhost
// that nginx -t accepts with TLS on (the development helper checks every vhost so, with the
// certificate files it stored) and keeps the daily renewal check away from the site; a new
// site's first certificate is ordered from pebble, which validates it through the web server
// that serves the helper's challenge directory, and the site is then served over TLS with it.
#include "site_life.hpp"

#include "acme/lets_encrypt.hpp"
#include "daemon/jobs/cert_renew_check.hpp"
#include "daemon/secretbox.hpp"
#include "support/openssl_cli.hpp"
#include "support/pebble.hpp"
#include "support/web_server.hpp"

#include <boost/json/serialize.hpp>
#include <fmt/format.h>

namespace sitestest {
namespace {

using http::Method;
using namespace std::chrono_literals;

std::string json_text(const std::string& s) { return boost::json::serialize(boost::json::value(s)); }

TEST_F(SiteLife, AnUploadedCertificateIsServedWithTlsAndTheDailyCheckLeavesTheSite) {
  const uuid owner = make_owner();
  const As me = session(owner);
  start_workers();
  const std::string site = provisioned_site(me, "shop.example.org");
  ASSERT_FALSE(site.empty());
  // The site's never-issued placeholder row is due for renewal by itself.
  ASSERT_EQ(count("SELECT id FROM certificates WHERE site_id = '" + site + "' AND provider <> 'manual'"), 1);

  hv::test::OpensslCli ssl;
  const std::string d = (ssl.dir() / "shop").string();
  ssl.cmd("req -x509 -nodes -newkey ec -pkeyopt ec_paramgen_curve:P-256 -subj '/CN=shop.example.org' -days 365 "
          "-keyout " + d + ".key -out " + d + ".pem 2>/dev/null");
  const std::string body = "{\"cert_pem\":" + json_text(ssl.read("shop.pem")) + ",\"key_pem\":" +
                           json_text(ssl.read("shop.key")) + "}";
  Reply uploaded = send(me, Method::post, "/sites/" + site + "/certs/upload", body);
  ASSERT_EQ(uploaded.status, 202) << uploaded.body;
  const std::string job = member(uploaded, "job_id");
  ASSERT_EQ(wait_for(job), "succeeded") << job_error(job);

  // Installed only after nginx -t accepted it with the stored pair.
  const std::string conf = slurp(vhost(site));
  EXPECT_NE(conf.find("443"), std::string::npos) << conf;
  EXPECT_NE(conf.find("/var/lib/halvenore/certs/" + site + "/cert.pem"), std::string::npos) << conf;
  EXPECT_NE(conf.find("/var/lib/halvenore/certs/" + site + "/key.pem"), std::string::npos) << conf;

  // Provisioning queued the site's first order (it fails here: no ACME client), which the
  // workers may still retry: they stop, and the orders so far are put aside.
  host.stop_workers(ioc, *state.db);
  host.tasks.clear();
  exec("DELETE FROM jobs WHERE kind = 'cert_renew'");
  const std::string renewals =
      "SELECT id FROM jobs WHERE kind = 'cert_renew' AND payload->>'site_id' = '" + site + "'";
  auto checked = hv::test::run_co(ioc, halvenord::jobs::cert_renew_check(state));
  ASSERT_TRUE(checked) << checked.error().to_string();
  EXPECT_EQ(count(renewals), 0);
  // Without the upload, the same check orders for the site.
  exec("DELETE FROM certificates WHERE site_id = '" + site + "' AND provider = 'manual'");
  checked = hv::test::run_co(ioc, halvenord::jobs::cert_renew_check(state));
  ASSERT_TRUE(checked) << checked.error().to_string();
  EXPECT_EQ(count(renewals), 1);
}

// The stack's web server in front of the helper (its sites, and on the port where pebble
// validates HTTP-01 answers the directory where the helper writes them), and a pebble of the test's own that
// resolves names through the throwaway PowerDNS.
class CertLife : public SiteLife {
 protected:
  std::optional<hv::test::WebServer> web;
  std::optional<hv::test::PebbleServer> ca;
  fs::path root_file;  // pebble's root certificate

  void SetUp() override {
    const fs::path base = fs::path(hv::test::temp_dir()) / ("cert-life-" + text(random_id()).substr(0, 8));
    web.emplace(base / "web", true);
    ca.emplace(hv::test::PebbleServer::Options{.http_port = web->acme_port(), .env = {{"PEBBLE_AUTHZREUSE", "0"}}});
    root_file = base / "root.pem";
    std::ofstream(root_file) << hv::test::pebble_root(ca->management_url());
    helper_options.web = web->backend("local.conf");
    helper_options.acme_challenge_dir = web->acme_dir().string();
    SiteLife::SetUp();
    if (HasFatalFailure()) return;
    acme::TransportOptions transport;
    transport.extra_ca_pem = hv::test::pebble().ca_pem;
    auto key = std::make_shared<halvenord::Key32>();
    for (std::size_t i = 0; i < key->size(); ++i) (*key)[i] = static_cast<std::uint8_t>(i * 5 + 1);
    state.master_key = key;
    state.acme = std::make_shared<acme::LetsEncryptClient>(ca->directory_url(), transport);
    state.acme_transport = std::make_shared<const acme::TransportOptions>(transport);
    state.acme_account_email = std::make_shared<const std::string>("certs@panel.test");
  }
  void TearDown() override {
    SiteLife::TearDown();
    ca.reset();
    web.reset();
  }
};

TEST_F(CertLife, ANewSiteGetsItsCertificateAndIsServedWithIt) {
  const std::string name = hv::test::loopback_zone({});
  const As me = session(make_owner());
  start_workers();
  const std::string site = provisioned_site(me, name);
  ASSERT_FALSE(site.empty());
  // Provisioning queued the site's first order.
  const std::string order =
      value("SELECT id FROM jobs WHERE kind = 'cert_renew' AND payload->>'site_id' = '" + site + "'");
  ASSERT_FALSE(order.empty());
  ASSERT_EQ(wait_for(order), "succeeded") << job_error(order) << web->error_log();

  // Listed with the expiry of the certificate on the host (pebble's), no longer the placeholder's
  // of the day the site was made.
  const fs::path cert = helper->sandbox() / "root/var/lib/halvenore/certs" / site / "cert.pem";
  const auto [read, not_after] = hv::test::shell(
      fmt::format("date -u -d \"$(openssl x509 -in '{}' -noout -enddate | cut -d= -f2)\" +%s", cert.string()));
  ASSERT_EQ(read, 0) << not_after;
  const auto listed = body_of(send(me, Method::get, "/certs"));
  const auto& items = listed.at("items").as_array();
  ASSERT_EQ(items.size(), 1u) << boost::json::serialize(listed);
  const auto& listed_cert = items[0].as_object();
  EXPECT_EQ(listed_cert.at("domain").as_string(), name);
  EXPECT_EQ(std::to_string(listed_cert.at("expires_at").as_int64()) + "\n", not_after);
  EXPECT_GT(listed_cert.at("days_remaining").as_int64(), 30) << boost::json::serialize(listed_cert);
  EXPECT_TRUE(listed_cert.at("last_renew_at").is_int64()) << boost::json::serialize(listed_cert);

  // The site's page, put in its document root through the files route, answers over TLS by the
  // site's name with a certificate that chains to pebble's root.
  const Reply page = send(me, Method::put, "/me/files/raw?path=sites/shop/public/index.html", "served over TLS\n",
                          std::string("application/octet-stream"));
  ASSERT_EQ(page.status, 204) << page.body;
  const auto [fetched, body] = hv::test::shell(
      fmt::format("curl -sS -m 30 --cacert '{}' --resolve '{}:{}:127.0.0.1' 'https://{}:{}/' 2>&1", root_file.string(),
                  name, web->https_port(), name, web->https_port()));
  EXPECT_EQ(fetched, 0) << body << web->error_log();
  EXPECT_EQ(body, "served over TLS\n") << web->error_log();
}

}  // namespace
}  // namespace sitestest
