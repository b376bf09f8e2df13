// The certificate upload followed to the host through the real workers: an uploaded pair ends
// in a vhost that nginx -t accepts with TLS on (the development helper checks every vhost so,
// with the certificate files it stored) and keeps the daily renewal check away from the site.
#include "site_life.hpp"

#include "daemon/jobs/cert_renew_check.hpp"
#include "support/openssl_cli.hpp"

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
  Reply created = send(me, Method::post, "/sites",
                       R"({"slug":"shop","app_type":"php","php_version":"8.2","initial_domain":"shop.example.org"})");
  ASSERT_EQ(created.status, 202) << created.body;
  const std::string site = member(created, "site_id");
  ASSERT_EQ(wait_for(member(created, "job_id")), "succeeded") << job_error(member(created, "job_id"));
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

}  // namespace
}  // namespace sitestest
