// The certificate upload and the DNS record routes followed to the host through the real
// workers: an uploaded pair ends in a vhost that nginx -t accepts with TLS on (the development
// helper checks every vhost so, with the certificate files it stored) and keeps the daily
// renewal check away from the site; a created record is served by the throwaway PowerDNS once
// its zone-apply job has run.
#include "site_life.hpp"

#include "daemon/jobs/cert_renew_check.hpp"
#include "pdns/rest.hpp"
#include "support/openssl_cli.hpp"
#include "support/powerdns.hpp"

#include <boost/json/serialize.hpp>
#include <fmt/format.h>

namespace sitestest {
namespace {

using http::Method;
using namespace std::chrono_literals;

// Returns the text as a JSON string literal with its own quotes. A PEM's line feeds come out as \n
// escapes, so the result can be spliced into a hand-built body.
std::string json_text(const std::string& s) { return boost::json::serialize(boost::json::value(s)); }

TEST_F(SiteLife, AnUploadedCertificateIsServedWithTlsAndTheDailyCheckLeavesTheSite) {
  const uuid owner = make_owner();
  const As me = session(owner);
  // The workers run before the first request because the test waits on jobs: a 202 only says that
  // a job was queued.
  start_workers();
  Reply created = send(me, Method::post, "/sites",
                       R"({"slug":"shop","app_type":"php","php_version":"8.2","initial_domain":"shop.example.org"})");
  ASSERT_EQ(created.status, 202) << created.body;
  const std::string site = member(created, "site_id");
  ASSERT_EQ(wait_for(member(created, "job_id")), "succeeded") << job_error(member(created, "job_id"));
  // The site's never-issued placeholder row is due for renewal by itself.
  ASSERT_EQ(count("SELECT id FROM certificates WHERE site_id = '" + site + "' AND provider <> 'manual'"), 1);

  hv::test::OpensslCli ssl;
  // A path without an extension, which the command below completes to shop.key and shop.pem, the
  // names read back afterwards.
  const std::string d = (ssl.dir() / "shop").string();
  // Self-signed, so no CA is needed. -nodes leaves the key without a passphrase, which openssl
  // would otherwise prompt for, and 365 days keep the expiry far off.
  ssl.cmd("req -x509 -nodes -newkey ec -pkeyopt ec_paramgen_curve:P-256 -subj '/CN=shop.example.org' -days 365 "
          "-keyout " + d + ".key -out " + d + ".pem 2>/dev/null");
  const std::string body = "{\"cert_pem\":" + json_text(ssl.read("shop.pem")) + ",\"key_pem\":" +
                           json_text(ssl.read("shop.key")) + "}";
  Reply uploaded = send(me, Method::post, "/sites/" + site + "/certs/upload", body);
  ASSERT_EQ(uploaded.status, 202) << uploaded.body;
  const std::string job = member(uploaded, "job_id");
  // The vhost is read only after this wait, since the upload's answer comes before its job has
  // finished.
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
  // The counts below take cert_renew rows in whatever state they are, so an order left from
  // provisioning would turn the expected 0 into 1.
  exec("DELETE FROM jobs WHERE kind = 'cert_renew'");
  // Used for both counts. The ->> operator gives the payload's field as text, which compares
  // directly with the site id.
  const std::string renewals =
      "SELECT id FROM jobs WHERE kind = 'cert_renew' AND payload->>'site_id' = '" + site + "'";
  // Run directly on the test's own context. With the workers stopped, an order it queues stays as
  // it was inserted until it is counted.
  auto checked = hv::test::run_co(ioc, halvenord::jobs::cert_renew_check(state));
  ASSERT_TRUE(checked) << checked.error().to_string();
  EXPECT_EQ(count(renewals), 0);
  // Without the upload, the same check orders for the site.
  exec("DELETE FROM certificates WHERE site_id = '" + site + "' AND provider = 'manual'");
  // The control for the 0 above: only the manual row has gone in between, so an order now shows
  // that the upload was what held the check back.
  checked = hv::test::run_co(ioc, halvenord::jobs::cert_renew_check(state));
  ASSERT_TRUE(checked) << checked.error().to_string();
  EXPECT_EQ(count(renewals), 1);
}

TEST_F(SiteLife, ACreatedRecordIsServedByPowerDnsAfterItsJob) {
  const hv::test::PowerDns server = hv::test::powerdns();
  auto pdns = pdns::PdnsClient::create(server.api_url, server.api_key);
  ASSERT_TRUE(pdns.has_value());
  // Set before the workers start, so that the zone-apply job has a client for the throwaway
  // server.
  state.dns = *pdns;
  // The name has no final dot. The database row takes it so, while the server's API and the names
  // read back from it use the absolute form with the dot.
  const std::string zone = hv::test::unique_zone();
  auto made = hv::test::run_co(ioc, (*pdns)->create_zone(zone + ".", pdns::ZoneKind::Native));
  ASSERT_TRUE(made) << made.error().to_string();
  uuid account;
  // Also fills in the owner's account, which the zone row below must carry for the zone to belong
  // to this session's user.
  const uuid owner = make_owner(&account);
  const std::string zone_id = text(random_id());
  // The zone has to exist on both sides: it was created on the server above, and this row gives
  // the routes an id to address it by.
  exec(fmt::format("INSERT INTO dns_zones (id, name, account_id) VALUES ('{}', '{}', '{}')", zone_id, zone,
                   text(account)));
  start_workers();

  Reply r = send(session(owner), Method::post, "/zones/" + zone_id + "/records",
                 R"({"name":"www","rtype":"A","content":"192.0.2.44","ttl":120})");
  ASSERT_EQ(r.status, 201) << r.body;
  // The job is looked up by the zone in its payload, newest first, rather than taken from the
  // route's answer.
  const std::string job = value("SELECT id FROM jobs WHERE kind = 'dns_zone_apply' AND payload->>'zone_id' = '" +
                                zone_id + "' ORDER BY queued_at DESC LIMIT 1");
  ASSERT_EQ(wait_for(job), "succeeded") << job_error(job);
  const auto read = hv::test::run_co(ioc, hv::test::read_zone(zone + "."));
  ASSERT_TRUE(read.zone) << read.error;
  const auto it = read.zone->find({"www." + zone + ".", "A"});
  ASSERT_NE(it, read.zone->end());
  // Compares the whole list, so an additional address in the set would fail too.
  EXPECT_EQ(it->second.contents, std::vector<std::string>{"192.0.2.44"});
  EXPECT_EQ(it->second.ttl, 120U);
  hv::test::run_co(ioc, (*pdns)->delete_zone(zone + "."));
}

// A write the zone-apply job would refuse would stop every later change of the zone from being
// published: the routes refuse it, and the zone's next record is served.
TEST_F(SiteLife, ARecordTheZoneCannotHoldIsRefusedAndTheZoneStaysPublishable) {
  const hv::test::PowerDns server = hv::test::powerdns();
  auto pdns = pdns::PdnsClient::create(server.api_url, server.api_key);
  ASSERT_TRUE(pdns.has_value());
  state.dns = *pdns;
  const std::string zone = hv::test::unique_zone();
  auto made = hv::test::run_co(ioc, (*pdns)->create_zone(zone + ".", pdns::ZoneKind::Native));
  ASSERT_TRUE(made) << made.error().to_string();
  uuid account;
  const uuid owner = make_owner(&account);
  const As me = session(owner);
  const std::string zone_id = text(random_id());
  exec(fmt::format("INSERT INTO dns_zones (id, name, account_id) VALUES ('{}', '{}', '{}')", zone_id, zone,
                   text(account)));
  // No worker runs until every write below has been answered, so the refusals come from the routes
  // themselves and not from a job that failed.
  const std::string records = "/zones/" + zone_id + "/records";
  // Three valid records that the refused writes then collide with or try to change. The targets
  // www and mail are relative to the zone.
  for (const std::string body : {R"({"name":"www","rtype":"A","content":"192.0.2.44"})",
                                 R"({"name":"blog","rtype":"CNAME","content":"www"})",
                                 R"({"name":"@","rtype":"MX","content":"mail","prio":10})"}) {
    const Reply r = send(me, Method::post, records, body);
    ASSERT_EQ(r.status, 201) << r.body;
  }
  // The PATCH case below needs the id of an existing record.
  const std::string mx = value("SELECT id FROM dns_records WHERE zone_id = '" + zone_id + "' AND rtype = 'MX'");

  // Each case is one request and the exact problem detail expected. The details use the absolute
  // lower-case name, so BLOG is reported as blog. under the zone, and a target made only of blanks
  // counts as empty.
  const struct {
    std::string name;
    Method method;
    std::string target, body, detail;
  } refused[] = {
      {"a CNAME beside an A", Method::post, records, R"({"name":"www","rtype":"CNAME","content":"elsewhere.test."})",
       "input validation: name: www." + zone + ". has a CNAME beside other records (A)"},
      {"an A beside a CNAME", Method::post, records, R"({"name":"BLOG","rtype":"A","content":"192.0.2.45"})",
       "input validation: name: blog." + zone + ". has a CNAME beside other records (A)"},
      {"a second CNAME at a name", Method::post, records, R"({"name":"blog","rtype":"CNAME","content":"other"})",
       "input validation: name: blog." + zone + ". has more than one CNAME"},
      {"a CNAME without a target", Method::post, records, R"({"name":"ftp","rtype":"CNAME","content":"  "})",
       "input validation: content: ftp." + zone + ". CNAME has an empty target"},
      {"an NS without a target", Method::post, records, R"({"name":"sub","rtype":"NS","content":""})",
       "input validation: content: sub." + zone + ". NS has an empty target"},
      {"an MX without a target", Method::post, records, R"({"name":"@","rtype":"MX","content":"","prio":20})",
       "input validation: content: " + zone + ". MX has an empty target"},
      {"an MX changed to no target", Method::patch, records + "/" + mx, R"({"content":" "})",
       "input validation: content: " + zone + ". MX has an empty target"},
  };
  for (const auto& c : refused) {
    // Names the case in a failure. The checks inside the loop are EXPECTs, so one wrong answer
    // does not hide the cases after it.
    SCOPED_TRACE(c.name);
    const Reply r = send(me, c.method, c.target, c.body);
    EXPECT_EQ(r.status, 422) << r.body;
    EXPECT_EQ(hv::test::web::problem_detail(r), c.detail) << r.body;
  }
  // Still the three records written first: none of the six refused POSTs left a row.
  EXPECT_EQ(count("SELECT id FROM dns_records WHERE zone_id = '" + zone_id + "'"), 3);
  // The refused PATCH kept the old target, which is stored as it was sent, without the zone's
  // name.
  EXPECT_EQ(value("SELECT content FROM dns_records WHERE id = '" + mx + "'"), "mail");
  // One entry for each of the three accepted writes and none for a refusal. The query is not
  // limited to this zone, so it relies on no other record write having been logged.
  EXPECT_EQ(count("SELECT id FROM audit_log WHERE action IN ('dns.record_added', 'dns.record_updated')"), 3);

  const Reply later = send(me, Method::post, records, R"({"name":"shop","rtype":"A","content":"192.0.2.46"})");
  ASSERT_EQ(later.status, 201) << later.body;
  start_workers();
  // The newest job belongs to the last write. Earlier writes queued theirs while no worker was
  // running.
  const std::string job = value("SELECT id FROM jobs WHERE kind = 'dns_zone_apply' AND payload->>'zone_id' = '" +
                                zone_id + "' ORDER BY queued_at DESC LIMIT 1");
  ASSERT_EQ(wait_for(job), "succeeded") << job_error(job);
  const auto read = hv::test::run_co(ioc, hv::test::read_zone(zone + "."));
  ASSERT_TRUE(read.zone) << read.error;
  const auto shop = read.zone->find({"shop." + zone + ".", "A"});
  ASSERT_NE(shop, read.zone->end());
  EXPECT_EQ(shop->second.contents, std::vector<std::string>{"192.0.2.46"});
  // The CNAME comes from before the refusals, so finding it shows that the earlier records were
  // published as well as the last one.
  const auto blog = read.zone->find({"blog." + zone + ".", "CNAME"});
  ASSERT_NE(blog, read.zone->end());
  // The stored target www is served as an absolute name, completed with the zone.
  EXPECT_EQ(blog->second.contents, std::vector<std::string>{"www." + zone + "."});
  hv::test::run_co(ioc, (*pdns)->delete_zone(zone + "."));
}

}  // namespace
}  // namespace sitestest
