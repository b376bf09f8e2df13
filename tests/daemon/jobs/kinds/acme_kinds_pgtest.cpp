// The certificate renewal and the ACME external-account registration through the real worker
// pool and dispatcher, on PostgreSQL, against pebble (a server of the test's own for orders,
// scripts/services' external-account one for the registration) with the development helper in
// process: its nginx -t check is on, and the HTTP-01 answers it is asked to write are served to
// pebble by the test's responder. Names resolve to 127.0.0.1 through the throwaway PowerDNS.
#include "daemon/jobs/jobs_fixture.hpp"

#include "acme/jose.hpp"
#include "acme/lets_encrypt.hpp"
#include "daemon/jobs/kinds/acme_eab_register.hpp"
#include "daemon/jobs/kinds/cert_renew.hpp"
#include "daemon/secretbox.hpp"
#include "dev_helper/dev_helper.hpp"
#include "helper_client/host_router.hpp"
#include "helper_client/unix_client.hpp"
#include "support/pebble.hpp"
#include "../../../libs/helper-client/test_pki.hpp"

#include <boost/json/array.hpp>
#include <fmt/format.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace jobstest {
namespace {

namespace fs = std::filesystem;
namespace hc = helper_client;
namespace kinds = halvenord::jobs::kinds;
using dev_helper::DevHelper;
using dev_helper::Fault;
using halvenord::CertId;
using halvenord::SiteId;
using jobs::JobKind;
using jobs::JobRow;

std::string text(const Uuid& id) { return halvenord::ids::to_string(id); }

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool contains(const std::string& haystack, std::string_view needle) {
  return haystack.find(needle) != std::string::npos;
}

class AcmeJobs : public JobsTest {
 protected:
  void SetUp() override {
    JobsTest::SetUp();
    std::signal(SIGPIPE, SIG_IGN);
    dir_ = fs::path(hv::test::temp_dir()) / ("acme-jobs-" + text(new_id()).substr(0, 8));
    auto local = DevHelper::create(ioc.get_executor(), dir_ / "sandbox", {.nginx_check = "nginx"});
    ASSERT_TRUE(local.has_value()) << local.error();
    helper_ = *local;
    ASSERT_TRUE(helper_->listen_unix((dir_ / "helper.sock").string()).has_value());
    auto client = hc::UnixHelperClient::create((dir_ / "helper.sock").string());
    // Every account here is on the local host: the router's client certificate is never used.
    const hv::test::TestCa ca("acme jobs test CA");
    const auto client_pair = ca.issue("daemon", {}, {}, true);
    auto router = hc::HostRouter::create(*pool, client, ca.cert_pem(), client_pair.cert_pem, client_pair.key_pem);
    ASSERT_TRUE(router.has_value()) << router.error();

    fs::create_directories(sandbox() / "acme-challenge");
    responder_ = std::make_unique<hv::test::Http01Responder>(ioc.get_executor(), sandbox() / "acme-challenge");
    pebble_ = std::make_unique<hv::test::PebbleServer>(
        hv::test::PebbleServer::Options{.http_port = responder_->port(), .env = {{"PEBBLE_AUTHZREUSE", "0"}}});

    acme::TransportOptions transport;
    transport.extra_ca_pem = hv::test::pebble().ca_pem;
    auto key = std::make_shared<halvenord::Key32>();
    for (std::size_t i = 0; i < key->size(); ++i) (*key)[i] = static_cast<std::uint8_t>(i * 7 + 3);
    state.helper = client;
    state.host_router = *router;
    state.master_key = key;
    state.acme = std::make_shared<acme::LetsEncryptClient>(pebble_->directory_url(), transport);
    state.acme_transport = std::make_shared<const acme::TransportOptions>(transport);
    state.acme_account_email = std::make_shared<const std::string>("certs@panel.test");
    state.zerossl_directory_url = std::make_shared<const std::string>(hv::test::pebble().eab_directory_url);
    auto config = quick_config();
    config.handlers = &jobs::handler_for;
    // nginx -t and the orders take their time on a busy machine: no heartbeat is late enough
    // to hand a running job to a second attempt.
    config.stale_after = 10min;
    start_pool(config);
  }
  void TearDown() override {
    JobsTest::TearDown();
    if (helper_) helper_->stop();
    responder_.reset();
    pebble_.reset();
    ioc.poll();
  }

  void sql(const std::string& statement) { ASSERT_EQ(hv::test::exec_sql(conninfo, statement), "") << statement; }
  std::string value(const std::string& query) { return hv::test::query_text(conninfo, query); }

  // A PHP site of a local account serving `names` (the first one primary), with a redirect and
  // an address rule, and the placeholder certificate row that provisioning leaves.
  struct Site {
    Uuid id;
    CertId cert;
    std::vector<std::string> names;
  };
  Site add_site() {
    const std::string zone = hv::test::loopback_zone({"www", "old"});
    const Uuid account = new_id();
    const Uuid site = new_id();
    const Uuid cert = new_id();
    // User names and uids are unique: each site's account has its own.
    ++accounts_;
    sql(fmt::format("INSERT INTO hosting_accounts (id, os_username, os_uid, home_dir) VALUES ('{}', 'acct{}', {}, "
                    "'/home/acct1')",
                    text(account), accounts_, 10000 + accounts_));
    sql(fmt::format("INSERT INTO sites (id, account_id, slug, app_type, php_version, document_root, status) VALUES "
                    "('{}', '{}', 'blog', 'php', '8.2', '/home/acct1/sites/blog/public', 'active')",
                    text(site), text(account)));
    sql(fmt::format("INSERT INTO domains (id, site_id, domain, is_primary) VALUES ('{}', '{}', '{}', true), "
                    "('{}', '{}', 'www.{}', false)",
                    text(new_id()), text(site), zone, text(new_id()), text(site), zone));
    sql(fmt::format("INSERT INTO site_redirects (id, site_id, source_domain, target_url, kind) VALUES "
                    "('{}', '{}', 'old.{}', 'https://{}/', 'temporary_302')",
                    text(new_id()), text(site), zone, zone));
    sql(fmt::format("INSERT INTO site_ip_rules (id, site_id, action, cidr, sort_order) VALUES "
                    "('{}', '{}', 'deny', '198.51.100.0/24', 0)",
                    text(new_id()), text(site)));
    sql(fmt::format("INSERT INTO certificates (id, site_id, domain, cert_path, key_path, issued_at, expires_at) "
                    "VALUES ('{0}', '{1}', '{2}', '/var/lib/halvenore/certs/{1}/cert.pem', "
                    "'/var/lib/halvenore/certs/{1}/key.pem', now(), now())",
                    text(cert), text(site), zone));
    return {site, CertId(cert), {zone, "www." + zone}};
  }

  int accounts_ = 0;

  template <class P>
  JobRow run_job(JobKind kind, const P& payload) {
    Uuid id{};
    run([&]() -> asio::awaitable<void> {
      id = JOBS_REQUIRE(co_await jobs::queue::enqueue(*pool, kind, hv::json::to_value(payload), new_id()));
    }());
    const bool ended = run_until(
        [this, id]() -> asio::awaitable<bool> {
          const auto s = co_await status_of(id);
          co_return s == "succeeded" || s == "failed";
        },
        300s);
    EXPECT_TRUE(ended) << "job " << text(id) << " did not end";
    auto row = run(row_of(id));
    if (!row) throw std::runtime_error("no job row");
    return *row;
  }
  JobRow renew(const Site& s) { return run_job(JobKind::cert_renew, kinds::cert_renew::Payload{SiteId(s.id), s.cert}); }

  static std::string journal(const JobRow& row) {
    std::string out;
    if (!row.result) return out;
    const auto* steps = row.result->as_object().if_contains("steps");
    if (!steps || !steps->is_array()) return out;
    for (const auto& s : steps->as_array()) out += (out.empty() ? "" : " ") + std::string(s.as_object().at("kind").as_string());
    return out;
  }

  fs::path sandbox() const { return helper_->sandbox(); }
  fs::path cert_file(const Site& s) const {
    return sandbox() / "root/var/lib/halvenore/certs" / text(s.id) / "cert.pem";
  }
  fs::path key_file(const Site& s) const { return sandbox() / "root/var/lib/halvenore/certs" / text(s.id) / "key.pem"; }
  std::string vhost(const Site& s) const { return slurp(sandbox() / "nginx" / (text(s.id) + ".conf")); }
  std::string expiry(const Site& s) const {
    return hv::test::query_text(
        conninfo, fmt::format("SELECT extract(epoch FROM expires_at)::bigint FROM certificates WHERE id = '{}'",
                              text(s.cert.value)));
  }
  // The vhost provisioning left: the site without TLS.
  void install_plain_vhost(const Site& s) {
    const auto written = run_job(JobKind::nginx_vhost_update, kinds::cert_renew::Payload{SiteId(s.id), s.cert});
    ASSERT_EQ(written.status, "succeeded") << written.error.value_or("");
    ASSERT_FALSE(contains(vhost(s), "listen 443"));
  }
  // Makes the run's update of the certificate row fail (not the compensation's).
  void fail_certificate_update() {
    sql("CREATE FUNCTION scripted_failure() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
        "RAISE EXCEPTION 'scripted failure'; END $$; "
        "CREATE TRIGGER scripted_failure BEFORE UPDATE ON certificates FOR EACH ROW "
        "WHEN (NEW.last_renewed_at IS DISTINCT FROM OLD.last_renewed_at) EXECUTE FUNCTION scripted_failure()");
  }

  fs::path dir_;
  std::shared_ptr<DevHelper> helper_;
  std::unique_ptr<hv::test::Http01Responder> responder_;
  std::unique_ptr<hv::test::PebbleServer> pebble_;
};

TEST_F(AcmeJobs, ASiteGetsACertificateThatChainsToTheAuthorityAndKeepsItsRules) {
  const Site s = add_site();
  install_plain_vhost(s);
  const auto row = renew(s);
  ASSERT_EQ(row.status, "succeeded") << row.error.value_or("");
  EXPECT_EQ(journal(row),
            "acme_account_ready acme_challenge_written acme_order_finalised acme_challenge_cleaned cert_written "
            "nginx_vhost_rewritten nginx_reloaded cert_row_updated");

  // The chain verifies against pebble's root and names both names; the row's expiry is the
  // leaf's notAfter.
  const auto root = dir_ / "root.pem";
  std::ofstream(root) << hv::test::pebble_root(pebble_->management_url());
  auto [verified, out] = hv::test::shell(fmt::format(
      "openssl x509 -in {0} -out {0}.leaf && openssl verify -CAfile {1} -untrusted {0} {0}.leaf",
      cert_file(s).string(), root.string()));
  EXPECT_EQ(verified, 0) << out;
  auto [s1, sans] = hv::test::shell(fmt::format("openssl x509 -in {} -noout -ext subjectAltName", cert_file(s).string()));
  for (const auto& n : s.names) EXPECT_TRUE(contains(sans, "DNS:" + n)) << sans;
  auto [s2, end] = hv::test::shell(fmt::format(
      "date -u -d \"$(openssl x509 -in {} -noout -enddate | cut -d= -f2)\" +%s", cert_file(s).string()));
  EXPECT_EQ(expiry(s) + "\n", end);
  EXPECT_EQ(value(fmt::format("SELECT count(*) FROM certificates WHERE id = '{}' AND last_renewed_at IS NOT NULL",
                              text(s.cert.value))),
            "1");
  auto [s3, pair] = hv::test::shell(fmt::format(
      "[ \"$(openssl pkey -in {} -pubout)\" = \"$(openssl x509 -in {}.leaf -noout -pubkey)\" ] && echo same",
      key_file(s).string(), cert_file(s).string()));
  EXPECT_EQ(pair, "same\n");

  // The vhost (accepted by nginx -t) serves TLS with the new pair and keeps the site's rules.
  const auto v = vhost(s);
  EXPECT_TRUE(contains(v, "listen 443")) << v;
  EXPECT_TRUE(contains(v, fmt::format("ssl_certificate /var/lib/halvenore/certs/{}/cert.pem;", text(s.id)))) << v;
  EXPECT_TRUE(contains(v, "deny 198.51.100.0/24;")) << v;
  EXPECT_TRUE(contains(v, "server_name old." + s.names[0] + ";")) << v;

  // The answers are gone; the account is stored once, its credentials sealed.
  EXPECT_TRUE(fs::is_empty(sandbox() / "acme-challenge"));
  EXPECT_EQ(value("SELECT count(*) FROM acme_accounts"), "1");
  EXPECT_EQ(value("SELECT account_email FROM acme_accounts"), "certs@panel.test");
  EXPECT_EQ(value("SELECT count(*) FROM acme_accounts WHERE position('key_pkcs8' in encode(account_key_sealed, "
                  "'escape')) > 0"),
            "0");

  // A renewal orders again with the stored account.
  const auto again = renew(s);
  ASSERT_EQ(again.status, "succeeded") << again.error.value_or("");
  EXPECT_EQ(value("SELECT count(*) FROM acme_accounts"), "1");
}

// A failure at each step after the order, on a site's first certificate: the steps are undone
// newest first, the certificate files are removed and the vhost serves without TLS again.
TEST_F(AcmeJobs, AFailedFirstIssueLeavesTheSiteAsItWas) {
  struct Case {
    std::string name;
    std::optional<hc::Verb> verb;  // none: the row's update fails
    Fault fault;
    std::string error_prefix;
    std::string journal;
  };
  const std::vector<Case> cases = {
      {"challenge not written", hc::Verb::WriteAcmeChallenge, Fault::error(-32000, "disk full"),
       "internal: acme request_certificate: acme: helper: ", "acme_account_ready acme_challenge_written"},
      {"certificate not written", hc::Verb::WriteCert, Fault::error(-32000, "disk full"), "helper: ",
       "acme_account_ready acme_challenge_written acme_order_finalised acme_challenge_cleaned"},
      {"vhost answered with another kind", hc::Verb::WriteNginxVhost, Fault::wrong_kind_of(hc::ResponseKind::Pong),
       "helper: unexpected response to WriteNginxVhost: ",
       "acme_account_ready acme_challenge_written acme_order_finalised acme_challenge_cleaned cert_written"},
      // The TLS vhost is installed but nothing says so: the pair it names goes only after it.
      {"vhost written, its reply lost", hc::Verb::WriteNginxVhost, Fault::lost(), "helper: ",
       "acme_account_ready acme_challenge_written acme_order_finalised acme_challenge_cleaned cert_written"},
      {"nginx not reloaded", hc::Verb::ReloadNginx, Fault::error(-32000, "reload failed"), "helper: ",
       "acme_account_ready acme_challenge_written acme_order_finalised acme_challenge_cleaned cert_written "
       "nginx_vhost_rewritten"},
      {"row not updated", std::nullopt, Fault{}, "db: update certificates: ",
       "acme_account_ready acme_challenge_written acme_order_finalised acme_challenge_cleaned cert_written "
       "nginx_vhost_rewritten nginx_reloaded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Site s = add_site();
    install_plain_vhost(s);
    const auto before = expiry(s);
    if (c.verb) {
      helper_->script(c.verb, c.fault);
    } else {
      fail_certificate_update();
    }
    const auto row = renew(s);
    helper_->clear_faults();
    if (!c.verb) sql("DROP TRIGGER scripted_failure ON certificates; DROP FUNCTION scripted_failure()");
    ASSERT_EQ(row.status, "failed");
    EXPECT_TRUE(row.error.value_or("").starts_with(c.error_prefix)) << row.error.value_or("");
    EXPECT_EQ(journal(row), c.journal);
    EXPECT_FALSE(row.result->as_object().contains("rollback") &&
                 !row.result->as_object().at("rollback").as_object().at("rollback_failures").as_array().empty())
        << hv::json::to_string(*row.result);
    EXPECT_FALSE(fs::exists(cert_file(s)));
    EXPECT_FALSE(contains(vhost(s), "listen 443")) << vhost(s);
    EXPECT_EQ(expiry(s), before);
  }
}

// A renewal that fails after the new pair was written keeps it (it is valid, and the vhost
// names its paths) and leaves the row as it was.
TEST_F(AcmeJobs, AFailedRenewalKeepsAWorkingCertificate) {
  const Site s = add_site();
  install_plain_vhost(s);
  ASSERT_EQ(renew(s).status, "succeeded");
  const auto before = expiry(s);
  for (const auto verb : {hc::Verb::ReloadNginx, hc::Verb::WriteNginxVhost}) {
    SCOPED_TRACE(hc::verb_wire_name(verb));
    helper_->script(verb, Fault::error(-32000, "scripted"));
    const auto row = renew(s);
    helper_->clear_faults();
    ASSERT_EQ(row.status, "failed");
    EXPECT_TRUE(fs::exists(cert_file(s)));
    EXPECT_TRUE(fs::exists(key_file(s)));
    const auto v = vhost(s);
    EXPECT_TRUE(contains(v, fmt::format("ssl_certificate /var/lib/halvenore/certs/{}/cert.pem;", text(s.id)))) << v;
    EXPECT_EQ(expiry(s), before);
  }
  fail_certificate_update();
  const auto row = renew(s);
  ASSERT_EQ(row.status, "failed");
  EXPECT_TRUE(row.error.value_or("").starts_with("db: update certificates: ")) << row.error.value_or("");
  EXPECT_TRUE(fs::exists(cert_file(s)));
  EXPECT_TRUE(contains(vhost(s), "listen 443"));
  EXPECT_EQ(expiry(s), before);
}

// A renewal after the certificate expired: the site has no current certificate, so the vhost put
// back names none, and the pair the run wrote goes with it (no valid pair is left unnamed).
TEST_F(AcmeJobs, AFailedRenewalOfAnExpiredCertificateLeavesNoPairTheVhostDoesNotName) {
  const Site s = add_site();
  install_plain_vhost(s);
  ASSERT_EQ(renew(s).status, "succeeded");
  sql(fmt::format("UPDATE certificates SET issued_at = now() - interval '100 days', "
                  "expires_at = now() - interval '10 days' WHERE id = '{}'",
                  text(s.cert.value)));
  fail_certificate_update();
  const auto row = renew(s);
  ASSERT_EQ(row.status, "failed");
  EXPECT_TRUE(row.error.value_or("").starts_with("db: update certificates: ")) << row.error.value_or("");
  EXPECT_FALSE(contains(vhost(s), "listen 443")) << vhost(s);
  EXPECT_FALSE(fs::exists(cert_file(s)));
  EXPECT_FALSE(fs::exists(key_file(s)));
}

TEST_F(AcmeJobs, RefusalsBeforeAnyHelperCall) {
  const Site s = add_site();
  struct Case {
    std::string name;
    std::string setup;
    kinds::cert_renew::Payload payload;
    std::string error;
  };
  const CertId missing(new_id());
  const std::vector<Case> cases = {
      {"no certificate row", "", {SiteId(s.id), missing},
       fmt::format("validation: cert_id: no certificates row for {}", text(missing.value))},
      {"zerossl without its account",
       fmt::format("UPDATE sites SET acme_provider = 'zerossl' WHERE id = '{}'", text(s.id)),
       {SiteId(s.id), s.cert},
       "validation: acme_account: no zerossl acme account; admin must POST /admin/v1/acme/eab and POST "
       "/admin/v1/acme/eab/register before issuing certs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.setup.empty()) sql(c.setup);
    helper_->clear_received();
    const auto row = run_job(JobKind::cert_renew, c.payload);
    ASSERT_EQ(row.status, "failed");
    EXPECT_EQ(row.error.value_or(""), c.error);
    EXPECT_EQ(journal(row), "");
    EXPECT_TRUE(helper_->received().empty());
  }
}

TEST_F(AcmeJobs, ExternalAccountRegistrationStoresOneAccountAndAnnouncesIt) {
  const auto& p = hv::test::pebble();
  const Uuid channel = new_id();
  sql(fmt::format("INSERT INTO alerts_config (id, alert_type, channel_ids) VALUES "
                  "('{}', 'acme.eab.registered', ARRAY['{}'::uuid]), ('{}', 'acme.eab.register.failed', ARRAY['{}'::uuid])",
                  text(new_id()), text(channel), text(new_id()), text(channel)));
  const kinds::acme_eab_register::Payload payload{std::nullopt, "ops@panel.test"};

  // No binding stored: refused, and the failure is announced with the job's error.
  const auto refused = run_job(JobKind::acme_eab_register, payload);
  ASSERT_EQ(refused.status, "failed");
  const std::string no_row =
      "validation: acme_eab_credentials: no zerossl EAB row; admin must POST /admin/v1/acme/eab first";
  EXPECT_EQ(refused.error.value_or(""), no_row);
  EXPECT_EQ(value(fmt::format("SELECT count(*) FROM outgoing_webhooks WHERE event_type = 'acme.eab.register.failed' "
                              "AND payload = '{}'::jsonb",
                              hv::json::to_string(boost::json::object{{"error", no_row}, {"provider", "zerossl"}}))),
            "1");

  // A binding the authority does not know.
  auto store_binding = [&](const std::string& kid, const std::string& key_b64url) {
    const auto key = acme::jose::b64url_decode(key_b64url);
    ASSERT_TRUE(key);
    auto sealed = halvenord::secretbox::seal(*state.master_key, *key);
    ASSERT_TRUE(sealed);
    sql(fmt::format("INSERT INTO acme_eab_credentials (id, provider, eab_kid, eab_hmac_key_sealed) VALUES "
                    "('{}', 'zerossl', '{}', '\\x{}') ON CONFLICT (provider) DO UPDATE SET eab_kid = EXCLUDED.eab_kid, "
                    "eab_hmac_key_sealed = EXCLUDED.eab_hmac_key_sealed",
                    text(new_id()), kid, [&] {
                      std::string hex;
                      for (auto b : *sealed) hex += fmt::format("{:02x}", b);
                      return hex;
                    }()));
  };
  store_binding("kid-unknown", p.eab_hmac_key);
  const auto unknown = run_job(JobKind::acme_eab_register, payload);
  ASSERT_EQ(unknown.status, "failed");
  EXPECT_TRUE(unknown.error.value_or("").starts_with(
      "internal: acme create_with_external_account: acme: create_with_external_account: "))
      << unknown.error.value_or("");
  EXPECT_EQ(value("SELECT count(*) FROM acme_accounts"), "0");

  // The right binding: one account, announced; a second run reports the same one.
  store_binding(p.eab_kid, p.eab_hmac_key);
  const auto first = run_job(JobKind::acme_eab_register, payload);
  ASSERT_EQ(first.status, "succeeded") << first.error.value_or("");
  EXPECT_EQ(journal(first), "eab_loaded acme_account_created db_row_inserted webhook_fanned_out");
  const auto stored = value("SELECT id FROM acme_accounts WHERE directory_url = '" + p.eab_directory_url + "'");
  ASSERT_FALSE(stored.empty());
  EXPECT_EQ(value("SELECT account_email FROM acme_accounts"), "ops@panel.test");
  auto announced = [&] {
    return value("SELECT payload->>'account_id' FROM outgoing_webhooks WHERE event_type = 'acme.eab.registered' "
                 "ORDER BY created_at DESC LIMIT 1");
  };
  EXPECT_EQ(announced(), stored);
  EXPECT_EQ(value("SELECT payload->>'directory_url' || ' ' || (payload->>'provider') FROM outgoing_webhooks "
                  "WHERE event_type = 'acme.eab.registered'"),
            p.eab_directory_url + " zerossl");
  // Two failures and one registration so far, each to the one channel.
  EXPECT_EQ(value(fmt::format("SELECT count(*) FROM outgoing_webhooks WHERE target_channel = '{}'", text(channel))), "3");

  const auto second = run_job(JobKind::acme_eab_register, payload);
  ASSERT_EQ(second.status, "succeeded") << second.error.value_or("");
  EXPECT_EQ(value("SELECT count(*) FROM acme_accounts"), "1");
  EXPECT_EQ(announced(), stored);

  // With that account stored, a ZeroSSL site is served (through the configured directory).
  const Site s = add_site();
  sql(fmt::format("UPDATE sites SET acme_provider = 'zerossl' WHERE id = '{}'", text(s.id)));
  const auto renewed = renew(s);
  ASSERT_EQ(renewed.status, "succeeded") << renewed.error.value_or("");
}

// The journal is a stored format: read back on resume (also without the account a step
// carries) and shown in rollback failure texts.
TEST(CertRenewJournal, StepsReadBackAndShowTheirDiagnosticForm) {
  const auto* handler = jobs::handler_for(JobKind::cert_renew);
  const std::string site = "0b7e2f3a-1c2d-4e5f-8a9b-0c1d2e3f4a5b";
  const std::string cert = "5a4f3e2d-1c0b-4a9f-8e7d-6c5b4a3f2e1d";
  const struct {
    std::string json;
    std::string shown;
  } cases[] = {
      {R"({"kind":"acme_account_ready"})", "AcmeAccountReady"},
      {R"({"kind":"acme_challenge_written","token_names":[]})", "AcmeChallengeWritten { token_names: [] }"},
      {R"({"kind":"cert_written","site_id":")" + site + R"(","cert_path":"/c","key_path":"/k"})",
       "CertWritten { site_id: SiteId(" + site + R"(), cert_path: "/c", key_path: "/k" })"},
      {R"({"kind":"cert_row_updated","cert_id":")" + cert +
           R"(","prev_expires_at":[2026,348,1,2,3,500000000,0,0,0],"prev_cert_path":"/c","prev_key_path":"/k"})",
       "CertRowUpdated { cert_id: CertId(" + cert +
           R"(), prev_expires_at: 2026-12-14T01:02:03.500000Z, prev_cert_path: "/c", prev_key_path: "/k" })"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const auto parsed = hv::json::parse(c.json);
    ASSERT_TRUE(parsed);
    auto steps = handler->decode_steps({*parsed});
    ASSERT_TRUE(steps) << steps.error();
    EXPECT_EQ(handler->describe(**steps, 0), c.shown);
  }
  // Written back, the date-time is the nine integers it was read from.
  kinds::cert_renew::Step step = kinds::cert_renew::CertRowUpdated{
      CertId(*halvenord::ids::parse_uuid(cert)),
      kinds::cert_renew::OffsetDateTime{hv::TimePoint(std::chrono::seconds(1797210123) + std::chrono::milliseconds(500))},
      "/c", "/k"};
  EXPECT_EQ(hv::json::to_value(step).as_object().at("prev_expires_at"),
            hv::json::parse("[2026,348,1,2,3,500000000,0,0,0]").value());
  auto refused = handler->decode_steps({hv::json::parse(R"({"kind":"cert_written","site_id":")" + site + R"("})").value()});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "missing field `cert_path`");
}

}  // namespace
}  // namespace jobstest
