// A site's web rules from the API to nginx: every change queues a vhost rewrite that the real
// workers carry out against the development helper (which installs a vhost only when nginx -t
// accepts it), the rewritten vhost keeps the site's certificate and every other rule; and the
// stack's web server, serving what the helper installed, answers as the rules say.
#include "site_life.hpp"
#include "support/config_check.hpp"
#include "support/services.hpp"
#include "support/web_server.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <optional>

namespace sitestest {
namespace {

using http::Method;
using hv::test::fetch;

class RulesLife : public SiteLife {
 protected:
  uuid owner{}, account{};

  void SetUp() override {
    SiteLife::SetUp();
    owner = make_owner(&account);
    // The account's home is its own, as a provisioned account's is: the helper acts as the
    // account there.
    const auto home = helper->sandbox() / "root" /
                      fs::path(value("SELECT home_dir FROM hosting_accounts WHERE id = '" + text(account) + "'")).relative_path();
    fs::create_directories(home);
    hv::test::give_to_account(home.string(), static_cast<std::uint32_t>(std::stoul(
                                                 value("SELECT os_uid FROM hosting_accounts WHERE id = '" + text(account) + "'"))));
    // With a web server, the home has its workers' group as the helper's homes do (what is made
    // below it, the password files too, gets that group), so they read the site as on a host.
    if (helper_options.web && helper_options.web->group) {
      ASSERT_EQ(::chown(home.c_str(), static_cast<uid_t>(-1), *helper_options.web->group), 0);
      ASSERT_EQ(::chmod(home.c_str(), 02750), 0);
    }
    start_workers();
  }

  // The change is accepted and its job succeeds (the helper ran nginx -t on the new vhost).
  void carried_out(const Reply& r) {
    ASSERT_EQ(r.status, 202) << r.body;
    const std::string job = member(r, "job_id");
    EXPECT_EQ(wait_for(job), "succeeded") << job_error(job);
  }
  Reply as_owner(Method m, const std::string& target, std::string body = {}) {
    return send(session(owner), m, target, std::move(body));
  }
};

// The same with the stack's web server in front of the helper: each reload the jobs ask for
// serves the site as rendered.
class RulesServed : public RulesLife {
 protected:
  std::optional<hv::test::WebServer> web;

  void SetUp() override {
    web.emplace(fs::path(hv::test::temp_dir()) / ("rules-web-" + text(random_id()).substr(0, 8)));
    helper_options.web = web->backend("local.conf");
    RulesLife::SetUp();
  }
  void TearDown() override {
    RulesLife::TearDown();
    web.reset();
  }
};

TEST_F(RulesLife, EveryChangeIsRenderedWithTheCertificateAndEveryOtherRule) {
  hv::test::NginxCheck certs;  // a certificate and key nginx -t can open
  const uuid site = add_site(account, "tls");
  add_domain(site, "tls.example.org", true);
  exec(fmt::format("INSERT INTO certificates (id, site_id, domain, cert_path, key_path, expires_at) VALUES "
                   "(gen_random_uuid(), '{}', 'tls.example.org', '{}', '{}', now() + interval '60 days')",
                   text(site), certs.cert_path(), certs.key_path()));
  const std::string s = "/sites/" + text(site);

  Reply redirect = as_owner(Method::post, s + "/redirects",
                            R"({"source_domain":"Old.Example.org","target_url":"https://tls.example.org/a?b=$1"})");
  Reply protect = as_owner(Method::post, s + "/protected-dirs",
                           R"({"location":"/private","username":"ann","password":"s3cret","realm":"Staff"})");
  Reply rule = as_owner(Method::post, s + "/ip-rules", R"({"action":"allow","cidr":"2001:DB8::/032"})");
  struct Step {
    std::string name;
    Method method;
    std::string target;
    std::string body;
    std::vector<std::string> present;  // texts the vhost carries afterwards
    std::vector<std::string> absent;
  };
  const std::string cert = "ssl_certificate " + certs.cert_path() + ";";
  const std::string redirected = "return 301 https://tls.example.org/a?b=%241;";
  const std::vector<Step> steps{
      {"error page", Method::post, s + "/error-pages", R"({"http_code":404,"page_path":"/404.html"})",
       {"error_page 404 /404.html;", redirected, "location ^~ /private {", "auth_basic \"Staff\";", "allow 2001:db8::/32;"}, {}},
      {"hotlink", Method::put, s + "/hotlink", R"({"enabled":true,"allowed_domains":["CDN.example"],"file_extensions":["jpg","PNG"]})",
       {"location ~* \\.(jpg|PNG)$ {", "valid_referers none blocked server_names cdn.example ;", "error_page 404 /404.html;"}, {}},
      {"deny rule", Method::post, s + "/ip-rules", R"({"action":"deny","cidr":"0.0.0.0/+0"})",
       {"allow 2001:db8::/32;\n    deny 0.0.0.0/0;", "valid_referers"}, {}},
      {"reorder", Method::put, s + "/ip-rules/reorder", "",  // the deny rule, then the allow rule (their ids are known then)
       {"deny 0.0.0.0/0;\n    allow 2001:db8::/32;"}, {}},
      {"error page removed", Method::delete_, s + "/error-pages/404", "", {redirected, "deny 0.0.0.0/0;"}, {"error_page"}},
      {"directory removed", Method::delete_, s + "/protected-dirs/" + member(protect, "id"), "",
       {redirected, "valid_referers"}, {"auth_basic"}},
      {"redirect removed", Method::delete_, s + "/redirects/" + member(redirect, "redirect_id"), "",
       {"valid_referers", "allow 2001:db8::/32;"}, {"old.example.org"}},
  };
  for (const auto& r : {redirect, protect, rule}) carried_out(r);
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    std::string body = step.body;
    if (step.name == "reorder")
      body = R"({"ordered_ids":[")" + value("SELECT id FROM site_ip_rules WHERE action = 'deny'") + R"(",")" +
             value("SELECT id FROM site_ip_rules WHERE action = 'allow'") + R"("]})";
    carried_out(as_owner(step.method, step.target, body));
    const std::string conf = slurp(vhost(text(site)));
    EXPECT_NE(conf.find(cert), std::string::npos) << conf;
    EXPECT_NE(conf.find("server_name tls.example.org;"), std::string::npos) << conf;
    for (const auto& text : step.present) EXPECT_NE(conf.find(text), std::string::npos) << text << "\n" << conf;
    for (const auto& text : step.absent) EXPECT_EQ(conf.find(text), std::string::npos) << text << "\n" << conf;
  }
}

TEST_F(RulesServed, NginxAnswersAsTheRulesSay) {
  const uuid site = add_site(account, "plain");
  add_domain(site, "plain.example.org", true);
  const std::string s = "/sites/" + text(site);
  // The site's files, where the helper's sandbox keeps the account's home.
  const fs::path docroot = helper->sandbox() / "root/home/u/sites/plain/public";
  fs::create_directories(docroot / "private");
  fs::create_directories(docroot / "img");
  std::ofstream(docroot / "private/notes.txt") << "members only\n";
  std::ofstream(docroot / "private/run.php") << "<?php echo 1;\n";
  std::ofstream(docroot / "img/logo.jpg") << "jpeg\n";
  std::ofstream(docroot / "index.html") << "home\n";

  carried_out(as_owner(Method::post, s + "/protected-dirs", R"({"location":"/private","username":"ann","password":"s3cret"})"));
  carried_out(as_owner(Method::put, s + "/hotlink",
                       R"({"enabled":true,"allowed_domains":["friend.example"],"file_extensions":["jpg"]})"));
  carried_out(as_owner(Method::post, s + "/redirects",
                       R"({"source_domain":"old.example.org","target_url":"https://plain.example.org/new?x=$1"})"));

  const auto port = web->http_port();
  const std::string host = "plain.example.org";
  const std::string ann = "Authorization: Basic YW5uOnMzY3JldA==";     // ann:s3cret
  const std::string wrong = "Authorization: Basic YW5uOnNlY3JldA==";   // ann:secret
  struct Case {
    std::string name;
    std::string host;
    std::string path;
    std::vector<std::string> headers;
    int status;
  };
  const std::vector<Case> cases{
      {"open file", host, "/index.html", {}, 200},
      {"protected file without credentials", host, "/private/notes.txt", {}, 401},
      {"protected PHP without credentials", host, "/private/run.php", {}, 401},
      {"protected file, wrong password", host, "/private/notes.txt", {wrong}, 401},
      {"protected PHP, wrong password", host, "/private/run.php", {wrong}, 401},
      {"protected file with the password", host, "/private/notes.txt", {ann}, 200},
      // Past the password the PHP location hands it on (to a PHP-FPM that is not running here).
      {"protected PHP with the password", host, "/private/run.php", {ann}, 502},
      {"guarded file, foreign referer", host, "/img/logo.jpg", {"Referer: https://thief.example/page"}, 403},
      {"guarded file, allowed referer", host, "/img/logo.jpg", {"Referer: https://friend.example/page"}, 200},
      {"guarded file, the site's own referer", host, "/img/logo.jpg", {"Referer: http://plain.example.org/"}, 200},
      {"guarded file, no referer", host, "/img/logo.jpg", {}, 200},
  };
  for (const auto& c : cases)
    EXPECT_EQ(fetch(port, c.host, c.path, c.headers).status, c.status) << c.name << "\n" << web->error_log();
  const auto moved = fetch(port, "old.example.org", "/any/path");
  EXPECT_EQ(moved.status, 301);
  EXPECT_EQ(moved.headers.count("location") ? moved.headers.at("location") : "", "https://plain.example.org/new?x=%241");

  // A deny rule for the loopback address shuts the site (not the redirect) to this client.
  carried_out(as_owner(Method::post, s + "/ip-rules", R"({"action":"deny","cidr":"127.0.0.1"})"));
  EXPECT_EQ(fetch(port, host, "/index.html").status, 403);
  EXPECT_EQ(fetch(port, host, "/private/notes.txt", {ann}).status, 403);
  EXPECT_EQ(fetch(port, "old.example.org", "/").status, 301);
}

// A site whose installed file nginx no longer accepts holds no other site's change up: it is left
// out, the change goes through, and the host's alert names the site left out, once while it is
// not acknowledged.
TEST_F(RulesServed, ASiteLeftOutOfTheReloadRaisesTheHostsAlert) {
  const uuid broken = add_site(account, "broken");
  add_domain(broken, "broken.example.org", true);
  const uuid other = add_site(account, "other");
  add_domain(other, "other.example.org", true);
  carried_out(as_owner(Method::post, "/sites/" + text(broken) + "/ip-rules", R"({"action":"deny","cidr":"10.0.0.0/8"})"));
  const fs::path installed = helper->sandbox() / "nginx" / (text(broken) + ".conf");
  ASSERT_TRUE(fs::exists(installed));
  std::ofstream(installed, std::ios::trunc) << "server {\n    listen 80;\n    no_such_directive on;\n}\n";
  const auto alerts = [&] {
    return value("SELECT count(*) FROM alerts_fired WHERE alert_type = 'web.host.degraded'");
  };
  EXPECT_EQ(alerts(), "0");

  carried_out(as_owner(Method::post, "/sites/" + text(other) + "/ip-rules", R"({"action":"deny","cidr":"10.0.0.0/8"})"));
  // The web server serves the other site and not the broken one.
  std::ifstream served_in(helper_options.web->sites_file);
  const std::string served((std::istreambuf_iterator<char>(served_in)), {});
  EXPECT_NE(served.find("other.example.org"), std::string::npos) << served;
  EXPECT_EQ(served.find("no_such_directive"), std::string::npos) << served;
  EXPECT_EQ(alerts(), "1");
  const std::string payload = value("SELECT payload::text FROM alerts_fired WHERE alert_type = 'web.host.degraded'");
  EXPECT_NE(payload.find("site " + text(broken) + " is left out"), std::string::npos) << payload;
  EXPECT_EQ(payload.find(text(other)), std::string::npos) << payload;

  // The same warning again raises no second alert while the first waits for its acknowledgement.
  carried_out(as_owner(Method::post, "/sites/" + text(other) + "/ip-rules", R"({"action":"allow","cidr":"10.1.0.0/16"})"));
  EXPECT_EQ(alerts(), "1");
}

}  // namespace
}  // namespace sitestest
