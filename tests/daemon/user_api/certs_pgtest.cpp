// The certificate routes of the user tree with the daemon's own authentication: the list, one
// certificate and its renewal (one job per site while one is queued or running), the site's
// ACME authority, and uploads of the user's own certificate, checked against certificates and
// keys that openssl makes at test time and stored through the development helper.
#include "user_fixture.hpp"

#include "daemon/acme/renewal_limits.hpp"
#include "daemon/routes/user/sites/certs_upload.hpp"
#include "support/openssl_cli.hpp"

#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include <ctime>
#include <fstream>
#include <sstream>

namespace usertest {
namespace {

using http::Method;
namespace upload = halvenord::routes::user::sites::certs_upload;

// Gives the string as a JSON literal, quotes included and line feeds escaped, so a PEM text of
// many lines can be joined into a body without adding quotes around it.
std::string json_text(const std::string& s) { return boost::json::serialize(boost::json::value(s)); }

// Sets up tenants, sites and certificate rows straight in the database, and makes real
// certificates with openssl. Each test then sends requests through the routes and compares the
// replies with the rows, jobs, audit entries and host files they leave. Rows inserted here pass no
// route, so they add no job and no audit entry to the counts the tests check.
class Certs : public UserFixture {
 protected:
  // Every file openssl makes lands in this one directory. A name used twice in a test overwrites
  // the earlier file, which matters where a later command reads a key back from disk.
  hv::test::OpensslCli ssl;

  void SetUp() override {
    local_options.nginx_check = "nginx";  // the host's nginx loads every pair before it is kept
    UserFixture::SetUp();
    // A fatal assertion ends only the function it is in, so a failed base SetUp still returns
    // here; without this check the test would go on to serve from a half-built fixture.
    if (HasFatalFailure()) return;
    serve();
  }

  // A user with an account and a session to send requests with. Two of them in one test stand for
  // two customers who must not see each other's sites or certificates.
  struct Tenant {
    uuid user{}, account{};
    As as;
  };
  Tenant tenant() {
    Tenant t;
    t.user = add_user();
    t.account = make_account(t.user);
    t.as = user_session(t.user);
    return t;
  }
  // Without a domain the site gets no row in domains, which is how a site without a primary domain
  // is made. The ACME provider is left out of the insert, so a new site has the column's default,
  // lets_encrypt. Arguments go into the SQL text as they are and must hold no single quote.
  std::string add_site(const Tenant& t, const std::string& slug, const std::string& domain = "") {
    const std::string id = text(random_id());
    exec(fmt::format("INSERT INTO sites (id, account_id, slug, app_type, document_root, status) VALUES "
                     "('{}', '{}', '{}', 'php', '/home/u/{}', 'active')",
                     id, text(t.account), slug, slug));
    if (!domain.empty())
      exec(fmt::format("INSERT INTO domains (id, site_id, domain) VALUES ('{}', '{}', '{}')", text(random_id()), id,
                       domain));
    return id;
  }
  // A certificate row; times as SQL expressions.
  std::string add_cert(const std::string& site, const std::string& issued_sql, const std::string& expires_sql,
                       const std::string& extra_columns = "", const std::string& extra_values = "") {
    // The paths are built from the row's own id, so a test can foretell them from the returned id
    // alone. An empty site becomes NULL. The extra columns and the extra values must each begin
    // with a comma and match in number and order, as ", last_renew_status" with ", 'ok'".
    const std::string id = text(random_id());
    exec(fmt::format("INSERT INTO certificates (id, site_id, domain, cert_path, key_path, issued_at, expires_at{}) "
                     "VALUES ('{}', {}, 'd.test', '/c/{}', '/k/{}', {}, {}{})",
                     extra_columns, id, site.empty() ? "NULL" : "'" + site + "'", id, id, issued_sql, expires_sql,
                     extra_values));
    return id;
  }

  // A self-signed leaf of a P-256 key valid for `days` (from now by the machine's clock).
  struct Leaf {
    std::string cert, key;
  };
  // Makes a new key on each call, so two leaves with the same subject still do not match each
  // other's key. With an empty san the certificate carries no subjectAltName. The subject stands
  // in single quotes for the shell: it may hold double quotes but no single one. The key comes out
  // unencrypted, as PKCS#8.
  Leaf leaf(const std::string& name, const std::string& subject, const std::string& san, int days = 3650) {
    const std::string d = (ssl.dir() / name).string();
    ssl.cmd("req -x509 -nodes -newkey ec -pkeyopt ec_paramgen_curve:P-256 -subj '" + subject + "' -days " +
            std::to_string(days) + " -keyout " + d + ".key -out " + d + ".pem" +
            (san.empty() ? "" : " -addext 'subjectAltName=" + san + "'") + " 2>/dev/null");
    return {ssl.read(name + ".pem"), ssl.read(name + ".key")};
  }
  // The chain is taken as JSON text already, unlike the certificate and the key. A caller can thus
  // send an empty string (two quote characters) or a json_text() value, while nullopt leaves the
  // field out of the body.
  std::string upload_body(const std::string& cert, const std::string& key,
                          const std::optional<std::string>& chain_json = std::nullopt) {
    return "{\"cert_pem\":" + json_text(cert) + ",\"key_pem\":" + json_text(key) +
           (chain_json ? ",\"chain_pem\":" + *chain_json : "") + "}";
  }
  // "notAfter=Jan 13 14:00:00 2027 GMT" as "2027-01-13 14:00:00.0 +00:00:00".
  std::string end_date(const std::string& cert_pem) {
    // The hour is printed without padding, as the expected message has it: nine o'clock gives
    // "9:05:00.0", not "09:05:00.0". struct tm counts years from 1900 and months from 0, so
    // January 2027 is held as 127 and 0 and both need their offset added.
    const std::string out = ssl.x509(cert_pem, "enddate");
    std::tm tm{};
    strptime(out.substr(out.find('=') + 1).c_str(), "%b %d %H:%M:%S %Y", &tm);
    return fmt::format("{:04}-{:02}-{:02} {}:{:02}:{:02}.0 +00:00:00", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min, tm.tm_sec);
  }
  // Reads a file of the site's pair below the helper's sandbox, where the host's absolute path
  // continues under "root". A file that is not there gives an empty string, so a comparison with a
  // PEM text fails rather than throws.
  std::string file_of(const std::string& site, const std::string& name) {
    std::ifstream in(local_helper->sandbox() / "root/var/lib/halvenore/certs" / site / name, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
};

// ---- the coverage rule -------------------------------------------------------------------------

TEST(CertCoverage, ANameCoversItsDomainExactlyOrByOneWildcardLabel) {
  // Fills only the names; the other fields keep their defaults, since the coverage rule is tested
  // on common name and SANs alone.
  const auto info = [](std::optional<std::string> cn, std::vector<std::string> sans) {
    upload::UploadedCertInfo i;
    i.common_name = std::move(cn);
    i.sans = std::move(sans);
    return i;
  };
  // The wildcard cases mark both edges of the rule. "*.b.c" covers a.b.c, but neither b.c, which
  // has no label in the star's place, nor x.a.b.c, which has two. "*.c" does not cover b.c,
  // although one label stands in for the star: a single label after it is not enough. Letter case
  // does not matter, and a matching common name is enough even when the SANs name something else.
  const struct {
    upload::UploadedCertInfo cert;
    std::string domain;
    bool covered;
  } cases[] = {
      {info("A.B.C", {}), "a.b.c", true},
      {info(std::nullopt, {"x.test", "A.b.C"}), "a.B.c", true},
      {info(std::nullopt, {"*.b.c"}), "a.b.c", true},
      {info(std::nullopt, {"*.B.C"}), "A.b.c", true},
      {info(std::nullopt, {"*.b.c"}), "b.c", false},
      {info(std::nullopt, {"*.b.c"}), "x.a.b.c", false},
      {info(std::nullopt, {"*.c"}), "b.c", false},
      {info(std::nullopt, {"*."}), "c", false},
      {info("*.b.c", {}), "a.b.c", false},  // a wildcard common name is compared as written
      {info("a.b.c", {"other.test"}), "a.b.c", true},
      {info(std::nullopt, {}), "a.b.c", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(upload::cert_covers_domain(c.cert, c.domain), c.covered)
        << c.domain << " CN=" << c.cert.common_name.value_or("-") << " SANs=" << c.cert.sans.size();
  }
}

// ---- list, one, renewal --------------------------------------------------------------------------

TEST_F(Certs, CertificatesAreListedBySoonestExpiryWithTheirDaysLeft) {
  const Tenant t = tenant();
  const Tenant other = tenant();
  // An account without certificates gets an empty list, unlike a user without an account, who is
  // refused at the end of this test.
  EXPECT_EQ(send(t.as, Method::get, "/certs").body, R"({"items":[],"next_cursor":null})");
  const std::string site = add_site(t, "blog");
  // The fixture's clock is 1,800,000,000 s; expiries relative to it.
  const std::string later = add_cert(site, "to_timestamp(1700000000)", "to_timestamp(1800000000 + 36 * 3600)",
                                     ", last_renew_status, last_renewed_at", ", 'ok', to_timestamp(1799990000.7)");
  const std::string soon = add_cert(site, "to_timestamp(1700000000)", "to_timestamp(1800000000 + 23 * 3600)");
  const std::string past = add_cert(site, "to_timestamp(1700000000)", "to_timestamp(1800000000 - 36 * 3600)");
  const std::string just_past = add_cert(site, "to_timestamp(1700000000)", "to_timestamp(1800000000 - 23 * 3600)");
  add_cert("", "now()", "now()");                     // no site: nobody's
  add_cert(add_site(other, "theirs"), "now()", "now()");  // another account's

  const auto v = body_of(send(t.as, Method::get, "/certs"));
  const auto& items = v.as_object().at("items").as_array();
  ASSERT_EQ(items.size(), 4U) << boost::json::serialize(v);
  // Days are whole days cut toward zero: 36 hours ahead is 1.5 and gives 1, and 36 hours past
  // gives -1, where rounding down would give -2. Both 23-hour rows give 0, so a count of 0 alone
  // does not tell whether a certificate has ended; only their order and expires_at do.
  const struct {
    std::string id;
    std::int64_t days;
  } expected[] = {{past, -1}, {just_past, 0}, {soon, 0}, {later, 1}};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(items[i].as_object().at("id").as_string(), expected[i].id) << i;
    EXPECT_EQ(items[i].as_object().at("days_remaining").as_int64(), expected[i].days) << i;
  }
  // The last item is the only one with a renewal on record, so it shows the full form. The stored
  // 1799990000.7 comes back as 1799990000, its fraction cut and not rounded up. Issuer and
  // provider were not given in the insert and show what such a row reads as.
  EXPECT_EQ(boost::json::serialize(items[3]),
            fmt::format(R"({{"cert_path":"/c/{0}","days_remaining":1,"domain":"d.test","expires_at":{1},"id":"{0}",)"
                        R"("issued_at":1700000000,"issuer":"acme","key_path":"/k/{0}","last_renew_at":1799990000,)"
                        R"("last_renew_status":"ok","provider":"lets_encrypt","site_id":"{2}"}})",
                        later, 1800000000 + 36 * 3600, site));
  // A certificate that was never renewed keeps both keys with null values; they are not left out.
  EXPECT_TRUE(items[0].as_object().at("last_renew_at").is_null());
  EXPECT_TRUE(items[0].as_object().at("last_renew_status").is_null());

  // One certificate is answered in a shorter form than its list item, without the issuer,
  // provider, renewal fields and days remaining.
  EXPECT_EQ(send(t.as, Method::get, "/certs/" + later).body,
            fmt::format(R"({{"cert_path":"/c/{0}","domain":"d.test","expires_at":{1},"id":"{0}","key_path":"/k/{0}",)"
                        R"("site_id":"{2}"}})",
                        later, 1800000000 + 36 * 3600, site));
  // This user never gets an account through make_account(), and the route answers 404 instead of
  // an empty list.
  const uuid loner = add_user();
  EXPECT_EQ(send(user_session(loner), Method::get, "/certs").status, 404);
}

TEST_F(Certs, ARenewalQueuesOneJobPerSiteUntilItEnds) {
  const Tenant t = tenant();
  const std::string site = add_site(t, "blog");
  const std::string cert = add_cert(site, "now()", "now()");
  // A second certificate of the same site, so that the loop below can tell a limit per site from a
  // limit per certificate.
  const std::string second = add_cert(site, "now()", "now() + interval '1 day'");
  Reply r = send(t.as, Method::post, "/certs/" + cert + "/renew");
  ASSERT_EQ(r.status, 202) << r.body;
  const std::string job = std::string(body_of(r).as_object().at("job_id").as_string());
  EXPECT_EQ(r.body, R"({"job_id":")" + job + "\"}");
  // The column is read back as jsonb text, which puts a space after each colon and comma; the
  // reply body above is serialized without them. The two expectations therefore cannot share a
  // format.
  EXPECT_EQ(value("SELECT payload::text FROM jobs WHERE id = '" + job + "'"),
            fmt::format(R"({{"cert_id": "{}", "site_id": "{}"}})", cert, site));
  EXPECT_EQ(value("SELECT details::text || ' ' || target_kind || ' ' || target_id FROM audit_log WHERE action = "
                  "'cert.renew_requested'"),
            fmt::format(R"({{"site_id": "{}"}} cert {})", site, cert));
  // The audit entry and the job carry the same correlation id, which ties the request to the work
  // it ordered.
  EXPECT_EQ(value("SELECT (a.correlation_id = j.correlation_id)::text FROM audit_log a, jobs j WHERE a.action = "
                  "'cert.renew_requested' AND j.id = '" + job + "'"),
            "true");

  // Pending or running, the site's renewal is the answer to every request of the site.
  for (const std::string status : {"pending", "running"}) {
    SCOPED_TRACE(status);
    exec("UPDATE jobs SET status = '" + status + "' WHERE id = '" + job + "'");
    // Asking for the second certificate also returns the first one's job, whose payload still
    // names the first certificate. A caller therefore cannot take the returned job as a renewal of
    // the certificate it asked for.
    for (const std::string& id : {cert, second}) {
      r = send(t.as, Method::post, "/certs/" + id + "/renew");
      EXPECT_EQ(r.status, 202) << r.body;
      EXPECT_EQ(body_of(r).as_object().at("job_id").as_string(), job);
    }
  }
  EXPECT_EQ(count("SELECT count(*) FROM jobs WHERE kind = 'cert_renew'"), 1);
  // Each accepted request is audited even when it only finds the existing job: one at the start,
  // then two certificates under two statuses, so 1 + 2 * 2 = 5 entries for one job.
  EXPECT_EQ(audit_rows("cert.renew_requested"), 5);
  // Once it has ended, a request orders again.
  exec("UPDATE jobs SET status = 'failed' WHERE id = '" + job + "'");
  r = send(t.as, Method::post, "/certs/" + cert + "/renew");
  EXPECT_EQ(r.status, 202);
  // The failed job is neither reused nor reset; a new one is queued beside it. No last_renewed_at
  // was written for the certificate, so the hour's wait after a renewal does not come into play
  // here.
  EXPECT_NE(body_of(r).as_object().at("job_id").as_string(), job);
  EXPECT_EQ(count("SELECT count(*) FROM jobs WHERE kind = 'cert_renew'"), 2);
}

// Every order goes through the panel's one ACME account: a certificate renewed a moment ago is
// not ordered again on request (429 with retry-after, until the hour since its renewal has
// passed), while another account's renewal goes on.
TEST_F(Certs, ACertificateRenewedAMomentAgoIsNotOrderedAgainOnRequest) {
  // The second tenant's certificate is there to show that the refusal belongs to the renewed
  // certificate and does not hold up the whole panel.
  const Tenant t = tenant(), other = tenant();
  const std::string cert = add_cert(add_site(t, "blog"), "now()", "now()");
  const std::string theirs = add_cert(add_site(other, "shop"), "now()", "now()");
  Reply r = send(t.as, Method::post, "/certs/" + cert + "/renew");
  ASSERT_EQ(r.status, 202) << r.body;
  // The renewal succeeded, as cert_renew ends one.
  exec("UPDATE jobs SET status = 'succeeded', finished_at = now() WHERE kind = 'cert_renew'");
  exec("UPDATE certificates SET expires_at = now() + interval '90 days', last_renewed_at = now() WHERE id = '" + cert +
       "'");

  r = send(t.as, Method::post, "/certs/" + cert + "/renew");
  ASSERT_EQ(r.status, 429) << r.body;
  // The wait is what is left of the hour. It was set a moment ago, so it is at most 3600, and the
  // lower bound leaves ten minutes for a slow run. The same number must appear in the problem
  // text.
  const std::string wait = r.header("retry-after");
  ASSERT_FALSE(wait.empty());
  EXPECT_LE(std::stoll(wait), 3600);
  EXPECT_GT(std::stoll(wait), 3000);
  EXPECT_EQ(problem_detail(r), "rate limited: retry after " + wait + "s");
  // The refused request queued nothing: the one job is the succeeded order from the start of the
  // test.
  EXPECT_EQ(count("SELECT count(*) FROM jobs WHERE kind = 'cert_renew'"), 1);

  EXPECT_EQ(send(other.as, Method::post, "/certs/" + theirs + "/renew").status, 202);
  // An hour on, it may be renewed again.
  exec("UPDATE certificates SET last_renewed_at = now() - interval '61 minutes' WHERE id = '" + cert + "'");
  // At 61 minutes the hour is over. The certificate still has about 90 days left, so a request is
  // judged by the time since the last renewal and not by how near the expiry is.
  EXPECT_EQ(send(t.as, Method::post, "/certs/" + cert + "/renew").status, 202);
}

// An account's orders of a day are bounded (a setting; two here), whichever of its certificates
// they are for: the next waits until the oldest of the day's is a day old. The scheduler's own
// renewals do not count, and other accounts go on meanwhile.
TEST_F(Certs, AnAccountsOrdersOfADayAreBounded) {
  // SetUp has already served with the limits it found, so the state gets its new limits first and
  // serve() is called again before any request is sent. The hour between renewals stays; the day's
  // bound becomes two.
  state.renewal_limits = std::make_shared<const halvenord::acme_orders::RenewalLimits>(
      halvenord::acme_orders::RenewalLimits{std::chrono::hours(1), 2});
  serve();
  const Tenant t = tenant(), other = tenant();
  std::vector<std::string> certs;
  // One site for each certificate. On a shared site the pending job would answer the second
  // request, and no second order would ever be counted.
  for (const std::string slug : {"a", "b", "c"}) certs.push_back(add_cert(add_site(t, slug), "now()", "now()"));
  const std::string theirs = add_cert(add_site(other, "shop"), "now()", "now()");
  // The scheduler's renewals of the account's certificates that expire.
  exec("INSERT INTO jobs (id, correlation_id, kind, payload, status, periodic) SELECT gen_random_uuid(), "
       "gen_random_uuid(), 'cert_renew', jsonb_build_object('site_id', site_id::text, 'cert_id', id::text), "
       "'succeeded', true FROM certificates");

  // Neither order is finished afterwards, so orders count toward the day from the moment they are
  // queued and not only once they succeed.
  for (int i = 0; i < 2; ++i) ASSERT_EQ(send(t.as, Method::post, "/certs/" + certs[i] + "/renew").status, 202);
  // The first order was queued an hour ago: the third may go once it is a day old.
  exec("UPDATE jobs SET queued_at = now() - interval '1 hour' WHERE NOT periodic AND payload->>'cert_id' = '" +
       certs[0] + "'");
  // The third certificate has no job on request and no renewal time of its own, so only the
  // account's count can refuse it.
  const Reply refused = send(t.as, Method::post, "/certs/" + certs[2] + "/renew");
  ASSERT_EQ(refused.status, 429) << refused.body;
  // The oldest order is one hour old and leaves the day's window at 24 hours, so 23 hours remain,
  // 82800 seconds at most. A wait counted from the newer order would be close to 24 hours and
  // break the upper bound.
  const std::int64_t wait = std::stoll(refused.header("retry-after"));
  EXPECT_LE(wait, 23 * 3600);
  EXPECT_GT(wait, 22 * 3600);
  // This account has a scheduler's job in the table as well, and still gets its order through.
  EXPECT_EQ(send(other.as, Method::post, "/certs/" + theirs + "/renew").status, 202);

  exec("UPDATE jobs SET queued_at = now() - interval '25 hours' WHERE NOT periodic AND payload->>'cert_id' = '" +
       certs[0] + "'");
  // With the first order 25 hours old, only the second is left within the day: one of two, so the
  // third certificate may go.
  EXPECT_EQ(send(t.as, Method::post, "/certs/" + certs[2] + "/renew").status, 202);
}

// ---- the ACME authority --------------------------------------------------------------------------

TEST_F(Certs, TheAcmeAuthorityIsOneOfTwoNames) {
  const Tenant t = tenant();
  const Tenant other = tenant();
  const std::string site = add_site(t, "blog");
  const std::string theirs = add_site(other, "theirs");
  // The cases run in order against the same site. Setting the same authority twice succeeds both
  // times, and the names are compared exactly, letter case included. Another tenant's site and an
  // id that does not exist give the same 404, so the answer does not tell them apart.
  const struct {
    std::string site, body;
    int status;
    std::string detail;
  } cases[] = {
      {site, R"({"acme_provider":"zerossl"})", 204, ""},
      {site, R"({"acme_provider":"zerossl"})", 204, ""},
      {site, R"({"acme_provider":"letsencrypt"})", 422, "input validation: acme_provider: unknown acme provider: letsencrypt"},
      {site, R"({"acme_provider":""})", 422, "input validation: acme_provider: unknown acme provider: "},
      {site, R"({"acme_provider":"ZeroSSL"})", 422, "input validation: acme_provider: unknown acme provider: ZeroSSL"},
      {theirs, R"({"acme_provider":"lets_encrypt"})", 404, ""},
      {text(random_id()), R"({"acme_provider":"lets_encrypt"})", 404, ""},
      // The value is judged before the site is looked for.
      {theirs, R"({"acme_provider":"bogus"})", 422, "input validation: acme_provider: unknown acme provider: bogus"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const Reply r = send(t.as, Method::patch, "/sites/" + c.site + "/acme", c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 204) EXPECT_EQ(r.body, "");
    if (!c.detail.empty()) EXPECT_EQ(problem_detail(r), c.detail);
  }
  // The refused values that followed left the stored one alone, and the other tenant's site still
  // has its default.
  EXPECT_EQ(value("SELECT acme_provider FROM sites WHERE id = '" + site + "'"), "zerossl");
  EXPECT_EQ(value("SELECT acme_provider FROM sites WHERE id = '" + theirs + "'"), "lets_encrypt");
  // Both successful changes are audited, even the second one, which set what was already there.
  // Refused requests leave no entry.
  EXPECT_EQ(audit_rows("site.acme.patch"), 2);
  // The two entries hold the same details, so it does not matter which of them LIMIT 1 returns.
  EXPECT_EQ(value("SELECT details::text FROM audit_log WHERE action = 'site.acme.patch' LIMIT 1"),
            R"({"acme_provider": "zerossl"})");
  // Changing the authority queues no renewal; it only alters the site's row.
  EXPECT_EQ(count("SELECT count(*) FROM jobs"), 0);
}

// ---- uploads ---------------------------------------------------------------------------------------

TEST_F(Certs, AnUploadIsCheckedAndStoredOnItsHost) {
  // The certificates below are made by the machine's clock: the fixture's clock stands 60 days
  // past it, after the end of the 30-day one and well within the others, whatever the date.
  clock->set(std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now()) +
             std::chrono::days(60));
  const Tenant t = tenant();
  const std::string site = add_site(t, "blog", "site.example.test");
  // The IP address among the SANs is there for the audit check at the end, which expects the DNS
  // name alone in "sans".
  const Leaf valid = leaf("valid", "/CN=site.example.test", "DNS:site.example.test,IP:192.0.2.1");
  const Leaf wildcard = leaf("wildcard", "/CN=other.test", "DNS:*.example.test");
  const Leaf san_only = leaf("san-only", "/O=Example", "DNS:www.example.test,DNS:SITE.Example.Test");
  const Leaf cn_only = leaf("cn-only", "/CN=Site.Example.TEST", "");
  const Leaf expired = leaf("expired", "/CN=site.example.test", "", 30);  // ended by the fixture's clock
  // Neither SAN covers site.example.test: the wildcard sits below a.example.test, and example.test
  // is the parent itself. The quotes in the common name show how the refusal escapes the names it
  // prints.
  const Leaf elsewhere = leaf("elsewhere", "/CN=other \"q\" test", "DNS:*.a.example.test,DNS:example.test");
  // Same subject as the valid leaf but a key of its own, so only the comparison of key and
  // certificate can refuse the mix of the two.
  const Leaf stranger = leaf("stranger", "/CN=site.example.test", "");
  // The same key as PKCS#1 (an RSA key), as an encrypted PKCS#8 and as a SEC 1 key.
  ssl.cmd("genrsa -traditional -out " + (ssl.dir() / "rsa1.key").string() + " 2048 2>/dev/null");
  // This RSA key belongs to none of the certificates, yet the expected refusal is about its
  // format: the form of the key is judged before it is compared with the certificate.
  const std::string pkcs1 = ssl.read("rsa1.key");
  ssl.cmd("pkcs8 -topk8 -v2 aes-256-cbc -passout pass:secret -in " + (ssl.dir() / "valid.key").string() + " -out " +
          (ssl.dir() / "enc.key").string());
  const std::string encrypted = ssl.read("enc.key");
  ssl.cmd("ec -in " + (ssl.dir() / "valid.key").string() + " -out " + (ssl.dir() / "sec1.key").string() + " 2>/dev/null");
  // This one and the encrypted key are made from valid.key, so they would fit the certificate and
  // are refused for their encoding alone.
  const std::string sec1 = ssl.read("sec1.key");
  // Self-signed, and the issuer of none of the leaves. Uploads that carry it are still accepted,
  // so a chain has to parse as certificates but need not lead on from the leaf.
  const std::string chain = leaf("intermediate", "/CN=Intermediate", "").cert;
  const std::string not_der = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";

  // All cases post to the same site, one after the other. The cut key shows why its message
  // differs from that of a missing key: the last 30 characters are the END line with its line feed
  // (26), the line feed before it and three characters of the key data. The BEGIN line is still
  // there, so a key is found but cannot be parsed.
  const struct {
    std::string name, body;
    int status;
    std::string detail;  // "" for 202; a prefix for texts of OpenSSL's own
  } cases[] = {
      {"valid", upload_body(valid.cert, valid.key), 202, ""},
      {"wildcard", upload_body(wildcard.cert, wildcard.key), 202, ""},
      {"SAN only, other letter case", upload_body(san_only.cert, san_only.key), 202, ""},
      {"CN only, other letter case", upload_body(cn_only.cert, cn_only.key), 202, ""},
      {"with a chain", upload_body(valid.cert + "\n \n", valid.key, json_text(chain)), 202, ""},
      {"with an empty chain", upload_body(valid.cert, valid.key, "\"\""), 202, ""},
      {"expired", upload_body(expired.cert, expired.key), 422,
       "input validation: cert_pem: certificate has already expired at " + end_date(expired.cert)},
      {"PKCS#1 key", upload_body(valid.cert, pkcs1), 422, "input validation: key_pem: no PKCS#8 private key found in PEM"},
      {"encrypted key", upload_body(valid.cert, encrypted), 422,
       "input validation: key_pem: no PKCS#8 private key found in PEM"},
      {"SEC 1 key", upload_body(valid.cert, sec1), 422, "input validation: key_pem: no PKCS#8 private key found in PEM"},
      {"cut key", upload_body(valid.cert, valid.key.substr(0, valid.key.size() - 30)), 422,
       "input validation: key_pem: could not parse PEM (must be PKCS#8 format)"},
      {"another certificate's key", upload_body(valid.cert, stranger.key), 422,
       "input validation: key_pem: private key does not match the certificate"},
      {"bad chain", upload_body(valid.cert, valid.key, json_text("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n")),
       422, "input validation: chain_pem: not a valid certificate chain: "},
      {"a key as chain", upload_body(valid.cert, valid.key, json_text(valid.key)), 422,
       "input validation: chain_pem: not a valid certificate chain: a PRIVATE KEY block"},
      {"not covering", upload_body(elsewhere.cert, elsewhere.key), 422,
       "input validation: cert_pem: cert does not cover the site's primary domain site.example.test "
       "(CN=Some(\"other \\\"q\\\" test\"), SANs=[\"*.a.example.test\", \"example.test\"])"},
      {"key first", upload_body(valid.key + valid.cert, valid.key), 422,
       "input validation: cert_pem: not a valid X.509 certificate: "},
      {"not PEM", upload_body("hello", valid.key), 422, "input validation: cert_pem: not a valid PEM: "},
      {"no key", R"({"cert_pem":"x"})", 422, "missing field `key_pem`"},
      // Every block of what the host's nginx loads is checked, not only the first.
      {"leaf, then a certificate block that is not DER", upload_body(valid.cert + not_der, valid.key), 422,
       "input validation: cert_pem: not a valid X.509 certificate: "},
      {"leaf, then a key block", upload_body(valid.cert + valid.key, valid.key), 422,
       "input validation: cert_pem: not a valid X.509 certificate: a PRIVATE KEY block"},
      {"another key before the matching one", upload_body(valid.cert, pkcs1 + valid.key), 422,
       "input validation: key_pem: more than one private key found in PEM"},
      {"the same key twice, in two forms", upload_body(cn_only.cert, cn_only.key + sec1), 422,
       "input validation: key_pem: more than one private key found in PEM"},
      {"a chain with a block that is not DER", upload_body(valid.cert, valid.key, json_text(chain + not_der)), 422,
       "input validation: chain_pem: not a valid certificate chain: "},
  };
  // The number of accepted uploads so far. Comparing it after every case, and not once at the end,
  // pins a stray row or audit entry to the case that wrote it.
  std::int64_t uploads = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Reply r = send(t.as, Method::post, "/sites/" + site + "/certs/upload", c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 202) {
      ++uploads;
      // Held by value, because body_of() returns a temporary and a reference into it would dangle
      // after this statement.
      const auto a = body_of(r).as_object();
      const std::string cert_id(a.at("cert_id").as_string()), job(a.at("job_id").as_string());
      // The row takes the site's primary domain and not a name from the certificate: the wildcard
      // leaf has the common name other.test and is still stored as site.example.test. The paths
      // depend on the site alone, so each accepted upload replaces the files of the one before
      // while the older rows stay.
      EXPECT_EQ(value("SELECT issuer || ' ' || provider || ' ' || domain || ' ' || cert_path || ' ' || key_path || ' ' "
                      "|| extract(epoch FROM expires_at)::bigint FROM certificates WHERE id = '" + cert_id + "'"),
                fmt::format("manual manual site.example.test /var/lib/halvenore/certs/{0}/cert.pem "
                            "/var/lib/halvenore/certs/{0}/key.pem {1}",
                            site, a.at("expires_at").as_int64()));
      // An accepted upload orders a vhost update for the site and not a renewal.
      EXPECT_EQ(value("SELECT kind || ' ' || payload::text FROM jobs WHERE id = '" + job + "'"),
                R"(nginx_vhost_update {"site_id": ")" + site + "\"}");
      // The join is on the job only, so the entries of all earlier uploads match as well; the
      // highest id picks the one this case has just written.
      EXPECT_EQ(value("SELECT (a.correlation_id = j.correlation_id)::text FROM audit_log a, jobs j WHERE j.id = '" +
                      job + "' AND a.action = 'cert.uploaded_requested' ORDER BY a.id DESC LIMIT 1"),
                "true");
    } else if (c.detail.starts_with("input validation")) {
      // Only the start is compared, since the reasons after some of the prefixes are OpenSSL's own
      // words and may change with its version.
      EXPECT_TRUE(problem_detail(r).starts_with(c.detail)) << problem_detail(r);
    } else {
      // Reached by the body without key_pem, which fails while the request is read, so its text is
      // looked for anywhere in the reply.
      EXPECT_NE(r.body.find(c.detail), std::string::npos) << r.body;
    }
    EXPECT_EQ(count("SELECT count(*) FROM certificates WHERE provider = 'manual'"), uploads);
    EXPECT_EQ(audit_rows("cert.uploaded_requested"), uploads);
  }
  // The last upload's files on the host: the certificate (with its chain) and the key as sent.
  EXPECT_EQ(file_of(site, "cert.pem"), valid.cert);  // the empty chain: trimmed, one line feed
  // Every case after the one with the empty chain is refused, so finding that upload's pair here
  // also shows that no refused upload touched the files.
  EXPECT_EQ(file_of(site, "key.pem"), valid.key);
  // Text from jsonb lists shorter keys first: sans (4 letters), site_id (7), expires_at (10),
  // common_name (11). The expectation must keep that order whatever order the route writes them
  // in.
  EXPECT_EQ(value("SELECT details::text FROM audit_log WHERE action = 'cert.uploaded_requested' ORDER BY id LIMIT 1"),
            fmt::format(R"({{"sans": ["site.example.test"], "site_id": "{}", "expires_at": {}, "common_name": "site.example.test"}})",
                        site, value("SELECT extract(epoch FROM expires_at)::bigint FROM certificates WHERE provider = "
                                    "'manual' ORDER BY issued_at LIMIT 1")));
}

// A pair the host's helper did not write is not stored, and the answer says what the helper did.
TEST_F(Certs, AnUploadTheHostDidNotWriteStoresNothing) {
  const Tenant t = tenant();
  const std::string site = add_site(t, "blog", "site.example.test");
  // A pair that passes every check of the route, so the request gets as far as the helper and the
  // failure can only come from there.
  const Leaf valid = leaf("valid", "/CN=site.example.test", "");
  const struct {
    std::string name;
    dev_helper::Fault fault;
    std::string detail;  // its start
  } cases[] = {
      {"refused", dev_helper::Fault::error(-32000, "disk full"), "internal: helper write_cert: "},
      {"another kind of reply", dev_helper::Fault::wrong_kind_of(helper_client::ResponseKind::Pong),
       "internal: unexpected helper response: Pong"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fault is set for the write_cert verb before each upload. The first is an error from the
    // helper, the second a reply that arrives well but is of the wrong kind; both must end as a
    // 500 and not pass for a stored pair.
    local_helper->script(helper_client::Verb::WriteCert, c.fault);
    const Reply r = send(t.as, Method::post, "/sites/" + site + "/certs/upload", upload_body(valid.cert, valid.key));
    EXPECT_EQ(r.status, 500) << r.body;
    EXPECT_TRUE(problem_detail(r).starts_with(c.detail)) << r.body;
  }
  // The row may only exist once the host has confirmed the files; otherwise the list would show a
  // certificate that was never written.
  EXPECT_EQ(count("SELECT count(*) FROM certificates WHERE provider = 'manual'"), 0);
}

// The pair a vhost of the host loads: uploads that nginx would refuse leave the pair in use, and
// nginx -t over the host's vhosts still passes afterwards. The files are what was parsed, encoded
// afresh: the leaf and the chain, and the one key as PKCS#8.
TEST_F(Certs, AnUploadNeverLeavesTheHostsNginxAPairItRefuses) {
  const Tenant t = tenant();
  const std::string site = add_site(t, "shop", "shop.example.test");
  const Leaf valid = leaf("shop", "/CN=shop.example.test", "");
  const Leaf intermediate = leaf("intermediate", "/CN=Intermediate", "");
  ssl.cmd("genrsa -traditional -out " + (ssl.dir() / "rsa1.key").string() + " 2048 2>/dev/null");
  const std::string pkcs1 = ssl.read("rsa1.key");
  const std::string not_der = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";

  // Blank lines and loose words surround each block on purpose. The stored files are compared byte
  // for byte with the bare PEM texts, so anything outside the blocks must be gone and the chain
  // must follow the leaf directly.
  const Reply first = send(t.as, Method::post, "/sites/" + site + "/certs/upload",
                           upload_body("text before\n" + valid.cert + "\n\n", "\n" + valid.key + "trailing words\n",
                                       json_text("\n" + intermediate.cert + "\n")));
  ASSERT_EQ(first.status, 202) << first.body;
  EXPECT_EQ(file_of(site, "cert.pem"), valid.cert + intermediate.cert);
  EXPECT_EQ(file_of(site, "key.pem"), valid.key);
  // The paths are the ones the upload route stores for the site. They must stay the same as those
  // file_of() reads, or the vhost would test another pair than the one uploaded. Braces are
  // doubled because the text goes through fmt.
  const std::string vhost = fmt::format(
      "server {{\n    listen 443 ssl;\n    server_name shop.example.test;\n"
      "    ssl_certificate /var/lib/halvenore/certs/{0}/cert.pem;\n"
      "    ssl_certificate_key /var/lib/halvenore/certs/{0}/key.pem;\n}}\n",
      site);
  // Writing the same vhost again serves as a probe: it changes nothing in the text, but the helper
  // answers with a response only if nginx accepts the configuration with the pair now on disk.
  const auto write_vhost = [&] {
    return local_helper->answer(helper_client::req::WriteNginxVhost{site, helper_client::to_bytes(vhost)});
  };
  ASSERT_TRUE(write_vhost().response) << write_vhost().message;

  // In both bodies the part that fits comes with a block too many, a broken certificate after the
  // leaf or a foreign key before the right one. Judging only the first certificate, or any key
  // that matches, would let them through to nginx.
  for (const auto& body : {upload_body(valid.cert + not_der, valid.key), upload_body(valid.cert, pkcs1 + valid.key)}) {
    const Reply r = send(t.as, Method::post, "/sites/" + site + "/certs/upload", body);
    EXPECT_EQ(r.status, 422) << r.body;
    const auto again = write_vhost();
    EXPECT_TRUE(again.response) << again.message;
  }
  EXPECT_EQ(count("SELECT count(*) FROM certificates WHERE site_id = '" + site + "'"), 1);

  // The helper itself tests a pair before it replaces the one in use.
  const auto refused = local_helper->answer(helper_client::req::WriteCert{
      site, helper_client::to_bytes(valid.cert + not_der), helper_client::to_bytes(valid.key)});
  // Sent straight to the helper, the broken pair passes none of the route's checks, so this
  // refusal is the helper's own.
  EXPECT_FALSE(refused.response);
  EXPECT_NE(refused.message.find("nginx -t refused the certificate of site " + site), std::string::npos)
      << refused.message;
  // The refused write leaves the chain from the first upload in place as well, so the earlier file
  // is kept whole and not rebuilt from the leaf.
  EXPECT_EQ(file_of(site, "cert.pem"), valid.cert + intermediate.cert);
  EXPECT_TRUE(write_vhost().response);
}

// With no domain on the site there is nothing to cover, so any certificate name is accepted. The
// stored domain is then the common name or, failing that, the slug; the second leaf has the SAN
// x.test, and the row still says "plain".
TEST_F(Certs, ASiteWithoutADomainTakesTheCommonNameOrItsSlug) {
  const Tenant t = tenant();
  const std::string site = add_site(t, "plain");
  const Leaf named = leaf("named", "/CN=anything.test", "");
  const Leaf nameless = leaf("nameless", "/O=Nobody", "DNS:x.test");
  for (const auto& [cert, domain] : {std::pair{named, std::string("anything.test")}, std::pair{nameless, std::string("plain")}}) {
    const Reply r = send(t.as, Method::post, "/sites/" + site + "/certs/upload", upload_body(cert.cert, cert.key));
    ASSERT_EQ(r.status, 202) << r.body;
    EXPECT_EQ(value("SELECT domain FROM certificates WHERE id = '" +
                    std::string(body_of(r).as_object().at("cert_id").as_string()) + "'"),
              domain);
  }
}

TEST_F(Certs, AnotherTenantsCertificatesAndSitesAreUnknown) {
  const Tenant owner = tenant();
  // The intruder has an account and a session of its own, so each 404 below comes from ownership
  // and not from a user without an account.
  const Tenant intruder = tenant();
  const std::string site = add_site(owner, "blog", "blog.example.test");
  const std::string cert = add_cert(site, "now()", "now()");
  const std::string siteless = add_cert("", "now()", "now()");
  // The body sent by the intruder would be accepted from the owner: right domain, matching key.
  // Only the site's ownership stands in its way.
  const Leaf valid = leaf("valid", "/CN=blog.example.test", "");
  const struct {
    Method method;
    std::string path, body;
  } cases[] = {
      {Method::get, "/certs/" + cert, ""},
      {Method::post, "/certs/" + cert + "/renew", ""},
      {Method::get, "/certs/" + siteless, ""},
      {Method::post, "/certs/" + siteless + "/renew", ""},
      {Method::get, "/certs/" + text(random_id()), ""},
      {Method::post, "/sites/" + site + "/certs/upload", upload_body(valid.cert, valid.key)},
      {Method::patch, "/sites/" + site + "/acme", R"({"acme_provider":"zerossl"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const Reply r = send(intruder.as, c.method, c.path, c.body);
    EXPECT_EQ(r.status, 404) << r.body;
  }
  // Nobody owns a certificate without a site, not even the owner of every site.
  EXPECT_EQ(send(owner.as, Method::get, "/certs/" + siteless).status, 404);
  // The refusals leave no trace: no job, no audit entry, and no call to the helper, so the upload
  // was turned away before anything was written on the host.
  EXPECT_EQ(count("SELECT count(*) FROM jobs"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM audit_log"), 0);
  EXPECT_TRUE(local_helper->received().empty());
}

}  // namespace
}  // namespace usertest
