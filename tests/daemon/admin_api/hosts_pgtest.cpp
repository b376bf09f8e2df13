// The host registry and enrolment: the name and address rules, the host object, retirement
// and deletion, enrolment tokens, and certificates checked with the openssl command line.
#include "platform_fixture.hpp"

#include "daemon/confirm_token.hpp"
#include "dev_helper/dev_helper.hpp"
#include "helper_client/host_router.hpp"
#include "redis/pool.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/uuid/string_generator.hpp>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <sstream>
#include <vector>

namespace admintest {
namespace {

using http::Method;

class HostsTest : public PlatformFixture {
 protected:
  As root;
  void SetUp() override {
    PlatformFixture::SetUp();
    state.panel_host = std::make_shared<const std::string>("Panel.Example");
    serve();
    root = admin();
  }

  Reply create(const std::string& hostname, const std::string& address) {
    boost::json::object body;
    body["hostname"] = hostname;
    body["address"] = address;
    return send(root, Method::post, "/hosts", hv::json::to_string(boost::json::value(body)));
  }
  // A registered host and its first enrolment token.
  std::pair<std::string, std::string> registered(const std::string& hostname) {
    const Reply r = create(hostname, hostname + ":8443");
    EXPECT_EQ(r.status, 201) << r.body;
    const auto b = body_of(r);
    return {std::string(b.at("host_id").as_string()), std::string(b.at("enrollment_token").as_string())};
  }
  Reply enroll(const std::string& token, const std::string& csr, const As& who = nobody()) {
    boost::json::object body;
    body["token"] = token;
    body["csr_pem"] = csr;
    return send(who, Method::post, "/hosts/enroll", hv::json::to_string(boost::json::value(body)));
  }
  void add_account_on(const std::string& host_id) {
    static int n = 0;
    ++n;
    exec(fmt::format("INSERT INTO hosting_accounts (id, host_id, os_username, os_uid, home_dir) VALUES "
                     "(gen_random_uuid(), '{}', 'hv-h{}', {}, '/home/h{}')",
                     host_id, n, 30000 + n, n));
  }
  static std::string field_error(const Reply& r) { return problem_detail(r); }
};

TEST_F(HostsTest, NameAndAddressRules) {
  struct Case {
    std::string hostname;
    std::string address;
    std::string detail;  // empty: accepted; a prefix when it ends with '*'
    std::string stored = {};  // the name as stored, when not the one given
  };
  // 253 bytes in labels of at most 63.
  const std::string name253 = std::string(63, 'a') + "." + std::string(63, 'a') + "." + std::string(63, 'a') + "." +
                              std::string(57, 'a') + ".com";
  const std::string site_rule = "input validation: hostname: *";
  const std::vector<Case> cases{
      {name253, "10.0.0.5:8443", ""},
      {"Host-1.Example.COM", "node1:+22", "", "host-1.example.com"},
      {name253 + "x", "h:1", "input validation: hostname: must be 1..=253 chars"},
      {"", "h:1", "input validation: hostname: must be 1..=253 chars"},
      {"web_1.example", "h:1", "input validation: hostname: forbidden char '_'"},
      {"tab\there", "h:1", "input validation: hostname: forbidden char '\\t'"},
      {"caf\xc3\xa9.test", "h:1", "input validation: hostname: forbidden char '\xc3\xa9'"},
      // The hostname rule of sites: no empty label, no label that begins or ends with '-'.
      {".evil", "h:1", site_rule},
      {"a..b", "h:1", site_rule},
      {"-x", "h:1", site_rule},
      {"x-.example", "h:1", site_rule},
      {"node.example.", "h:1", site_rule},
      {"-bad", "also bad", site_rule},  // the name's failure first
      {"node2", "node1", "input validation: address: must be host:port"},
      {"node3", "node1:", "input validation: address: port must be 1..=65535"},
      {"node4", "node1:70000", "input validation: address: port must be 1..=65535"},
      {"node5", "node1:8x", "input validation: address: port must be 1..=65535"},
      {"node6", "node1:0", "input validation: address: port must be > 0"},
      {"node7", "[::1]:8443", "input validation: hostname: forbidden char '['"},
      {"node8", "a:b:80", "input validation: hostname: forbidden char ':'"},
      {"bad name", "also bad", "input validation: hostname: forbidden char ' '"},  // the name's failure first
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hostname + " / " + c.address);
    const Reply r = create(c.hostname, c.address);
    if (c.detail.empty()) {
      EXPECT_EQ(r.status, 201) << r.body;
      const std::string stored = c.stored.empty() ? c.hostname : c.stored;
      EXPECT_EQ(count("SELECT COUNT(*) FROM hosts WHERE hostname = '" + stored + "' AND address = '" + c.address + "'"),
                1);
    } else {
      EXPECT_EQ(r.status, 422) << r.body;
      if (c.detail.ends_with('*')) EXPECT_TRUE(field_error(r).starts_with(c.detail.substr(0, c.detail.size() - 1))) << r.body;
      else EXPECT_EQ(field_error(r), c.detail);
    }
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM hosts"), 2);
}

TEST_F(HostsTest, RegisterListAndRead) {
  EXPECT_EQ(body_of(send(root, Method::get, "/hosts")), boost::json::value(boost::json::array{}));

  const Reply made = create("node-b.test", "10.0.0.2:8443");
  ASSERT_EQ(made.status, 201) << made.body;
  const auto b = body_of(made);
  const std::string id(b.at("host_id").as_string());
  const std::string token(b.at("enrollment_token").as_string());
  EXPECT_EQ(token.size(), 43u);
  EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_EQ(b.at("ttl_secs").as_int64(), 3600);
  const auto created = audit_rows("host.create");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].at("actor_user_id"), boost::json::value(text(admin_id)));
  EXPECT_EQ(created[0].at("target_kind"), boost::json::value("host"));
  EXPECT_EQ(created[0].at("target_id"), boost::json::value(id));
  EXPECT_EQ(hv::json::to_string(created[0].at("details")), R"({"address":"10.0.0.2:8443","hostname":"node-b.test"})");

  const auto got = body_of(send(root, Method::get, "/hosts/" + id));
  EXPECT_EQ(hv::json::to_string(got),
            fmt::format(R"({{"address":"10.0.0.2:8443","cert_expires_at":null,"cert_fingerprint":null,)"
                        R"("enrolled_at":null,"hostname":"node-b.test","id":"{}","last_seen_at":null,"status":"pending"}})",
                        id));

  // Listed by name whatever their status; times as nine integers.
  ASSERT_EQ(create("node-a.test", "10.0.0.1:8443").status, 201);
  ASSERT_EQ(create("node-c.test", "10.0.0.3:8443").status, 201);
  exec("UPDATE hosts SET status = 'retiring', last_seen_at = '2027-02-14T08:30:05.25Z' WHERE hostname = 'node-c.test'");
  const auto list = body_of(send(root, Method::get, "/hosts"));
  ASSERT_TRUE(list.is_array());
  ASSERT_EQ(list.as_array().size(), 3u);
  EXPECT_EQ(list.as_array()[0].at("hostname"), boost::json::value("node-a.test"));
  EXPECT_EQ(list.as_array()[2].at("status"), boost::json::value("retiring"));
  EXPECT_EQ(hv::json::to_string(list.as_array()[2].at("last_seen_at")), "[2027,45,8,30,5,250000000,0,0,0]");

  EXPECT_EQ(send(root, Method::get, "/hosts/" + text(random_id())).status, 404);
  EXPECT_EQ(send(root, Method::get, "/hosts/not-a-uuid").status, 400);
}

// Helper certificates name their host without regard to case: a name that differs from a
// registered one, or from the panel's own, by case alone would be given a certificate that
// passes for the other's.
TEST_F(HostsTest, DuplicateNameIsAConflictWhateverItsCase) {
  ASSERT_EQ(create("node.test", "10.0.0.1:8443").status, 201);
  for (const std::string name : {"node.test", "NODE.test", "Node.Test"}) {
    const Reply again = create(name, "10.0.0.2:8443");
    EXPECT_EQ(again.status, 409) << again.body;
    EXPECT_EQ(problem_detail(again), "conflict: host node.test already registered");
  }
  for (const std::string name : {"panel.example", "PANEL.EXAMPLE"}) {
    const Reply panel = create(name, "10.0.0.3:8443");
    EXPECT_EQ(panel.status, 409) << panel.body;
    EXPECT_EQ(problem_detail(panel), "conflict: host panel.example is the panel's own host");
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM hosts"), 1);
  EXPECT_EQ(audit_rows("host.create").size(), 1u);
}

TEST_F(HostsTest, RetireAndDelete) {
  const auto [busy, busy_token] = registered("busy.test");
  add_account_on(busy);
  add_account_on(busy);
  Reply r = send(root, Method::post, "/hosts/" + busy + "/retire");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(problem_detail(r), "conflict: host has 2 accounts; migrate them first");
  r = send(root, Method::delete_, "/hosts/" + busy);
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(problem_detail(r), "conflict: host status is 'pending'; retire first via POST /hosts/{id}/retire");

  const auto [idle, idle_token] = registered("idle.test");
  EXPECT_EQ(send(root, Method::post, "/hosts/" + idle + "/retire").status, 204);
  EXPECT_EQ(send(root, Method::post, "/hosts/" + idle + "/retire").status, 204) << "retiring again";
  EXPECT_EQ(value("SELECT status FROM hosts WHERE id = '" + idle + "'"), "retiring");
  // An account that arrived after the retirement still holds the host.
  add_account_on(idle);
  r = send(root, Method::delete_, "/hosts/" + idle);
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(problem_detail(r), "conflict: host still has accounts");
  exec("DELETE FROM hosting_accounts WHERE host_id = '" + idle + "'");
  EXPECT_EQ(send(root, Method::delete_, "/hosts/" + idle).status, 204);
  EXPECT_EQ(count("SELECT COUNT(*) FROM hosts WHERE id = '" + idle + "'"), 0);

  const std::string nobody_there = text(random_id());
  EXPECT_EQ(send(root, Method::post, "/hosts/" + nobody_there + "/retire").status, 404);
  EXPECT_EQ(send(root, Method::delete_, "/hosts/" + nobody_there).status, 404);
  EXPECT_EQ(audit_rows("host.retire").size(), 2u);
  EXPECT_EQ(audit_rows("host.delete").size(), 1u);
}

TEST_F(HostsTest, TokensNeverReachTheRegistry) {
  // No token can be granted the host scopes, whatever its row says.
  const auto [id, token] = registered("node.test");
  const As holder = this->token(admin_id, {"hosts.read", "hosts.write"});
  Reply r = send(holder, Method::get, "/hosts");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(problem_detail(r), "scope denied: hosts.read");
  r = send(holder, Method::post, "/hosts/" + id + "/enrollment-token");
  EXPECT_EQ(problem_detail(r), "scope denied: hosts.write");
  // The body is read before the scope is tested.
  EXPECT_EQ(send(holder, Method::post, "/hosts", "{").status, 400);
  EXPECT_EQ(send(nobody(), Method::get, "/hosts").status, 401);
}

TEST_F(HostsTest, EnrolmentIssuesACertificateForTheRegisteredName) {
  const auto [id, token] = registered("node1.hosts.test");
  // The host asks for other names; it gets its registered one.
  const auto csr = cli.make_csr("node1", "p256", "/CN=evil.test", "subjectAltName=DNS:evil.test");

  const Reply r = enroll(token, csr.pem);
  ASSERT_EQ(r.status, 200) << r.body;
  const auto b = body_of(r);
  const std::string cert(b.at("cert_pem").as_string());
  EXPECT_EQ(b.at("ca_cert_pem"), boost::json::value(ca.cert_pem));
  EXPECT_EQ(cli.verify(ca.cert_pem, cert), "");
  EXPECT_EQ(cli.x509(cert, "ext subjectAltName"), "X509v3 Subject Alternative Name: \n    DNS:node1.hosts.test\n");
  EXPECT_NE(cli.x509(cert, "text").find("CA:FALSE"), std::string::npos);
  const std::string fingerprint = cli.fingerprint(cert);

  const auto host = body_of(send(root, Method::get, "/hosts/" + id));
  EXPECT_EQ(host.at("cert_fingerprint"), boost::json::value(fingerprint));
  EXPECT_EQ(host.at("status"), boost::json::value("pending"));
  EXPECT_TRUE(host.at("enrolled_at").is_array());
  // The expiry as openssl reads it ("notAfter=Dec 14 05:00:00 2027 GMT").
  EXPECT_EQ(value("SELECT to_char(cert_expires_at AT TIME ZONE 'UTC', '\"notAfter=\"Mon FMDD HH24:MI:SS YYYY \"GMT\"') "
                  "FROM hosts WHERE id = '" + id + "'") + "\n",
            [&] {
              std::string e = cli.x509(cert, "enddate");
              // openssl pads a one-digit day with a space
              const auto sp = e.find("  ");
              if (sp != std::string::npos) e.erase(sp, 1);
              return e;
            }());

  const auto enrolled = audit_rows("host.enroll");
  ASSERT_EQ(enrolled.size(), 1u);
  EXPECT_TRUE(enrolled[0].at("actor_user_id").is_null());
  EXPECT_EQ(enrolled[0].at("target_id"), boost::json::value(id));
  EXPECT_EQ(enrolled[0].at("details").at("fingerprint"), boost::json::value(fingerprint));

  // Spent.
  const Reply again = enroll(token, csr.pem);
  EXPECT_EQ(again.status, 422);
  EXPECT_EQ(problem_detail(again), "input validation: token: missing or expired");
}

TEST_F(HostsTest, EnrolmentRefusals) {
  const auto [id, token] = registered("node.test");
  const auto csr = cli.make_csr("node", "ed25519", "/CN=node.test");

  // A request that is no CSR spends the token all the same.
  Reply r = enroll(token, "not a request");
  EXPECT_EQ(r.status, 422);
  EXPECT_TRUE(problem_detail(r).starts_with("input validation: csr_pem: sign: invalid csr: parse csr: "))
      << problem_detail(r);
  r = enroll(token, csr.pem);
  EXPECT_EQ(problem_detail(r), "input validation: token: missing or expired");
  EXPECT_EQ(value("SELECT cert_fingerprint FROM hosts WHERE id = '" + id + "'"), "");

  // A session is no credential here.
  r = enroll("", csr.pem, root);
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(problem_detail(r), "input validation: token: missing or expired");

  // A reboot token: wrong intent, and then gone for the reboot too.
  const Reply minted = send(root, Method::post, "/system/reboot", "{}");
  ASSERT_EQ(minted.status, 200) << minted.body;
  const std::string reboot_token(body_of(minted).at("confirm_token").as_string());
  r = enroll(reboot_token, csr.pem);
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(problem_detail(r), "input validation: token: wrong intent");
  r = send(root, Method::post, "/system/reboot", R"({"confirm_token":")" + reboot_token + "\"}");
  EXPECT_EQ(problem_detail(r), "input validation: confirm_token: missing or expired");
  EXPECT_EQ(helper->reboots_requested(), 0u);

  // The host went away after its token was minted.
  const Reply fresh = send(root, Method::post, "/hosts/" + id + "/enrollment-token");
  ASSERT_EQ(fresh.status, 200);
  exec("DELETE FROM hosts WHERE id = '" + id + "'");
  EXPECT_EQ(enroll(std::string(body_of(fresh).at("enrollment_token").as_string()), csr.pem).status, 404);

  // Missing members are body rejections.
  r = send(nobody(), Method::post, "/hosts/enroll", R"({"token":"x"})");
  EXPECT_EQ(r.status, 422);
  EXPECT_NE(r.body.find("missing field `csr_pem`"), std::string::npos) << r.body;
}

TEST_F(HostsTest, MintedTokensAreEachGoodOnce) {
  const auto [id, first] = registered("node.test");
  exec("UPDATE hosts SET status = 'retiring' WHERE id = '" + id + "'");
  std::vector<std::string> tokens{first};
  for (int i = 0; i < 2; ++i) {
    const Reply r = send(root, Method::post, "/hosts/" + id + "/enrollment-token");
    ASSERT_EQ(r.status, 200) << r.body;
    const auto b = body_of(r);
    EXPECT_EQ(b.at("host_id"), boost::json::value(id));
    EXPECT_EQ(b.at("ttl_secs").as_int64(), 3600);
    tokens.emplace_back(b.at("enrollment_token").as_string());
  }
  EXPECT_NE(tokens[1], tokens[2]);
  EXPECT_EQ(audit_rows("host.enrollment_token.mint").size(), 2u);
  const auto csr = cli.make_csr("node", "p256", "/CN=node.test");
  std::vector<std::string> fingerprints;
  for (const auto& t : tokens) {
    const Reply r = enroll(t, csr.pem);
    ASSERT_EQ(r.status, 200) << r.body;
    fingerprints.push_back(cli.fingerprint(std::string(body_of(r).at("cert_pem").as_string())));
    EXPECT_EQ(enroll(t, csr.pem).status, 422);
  }
  // The latest enrolment is the one recorded.
  EXPECT_EQ(value("SELECT cert_fingerprint FROM hosts WHERE id = '" + id + "'"), fingerprints.back());
  EXPECT_EQ(send(root, Method::post, "/hosts/" + text(random_id()) + "/enrollment-token").status, 404);
}

TEST_F(HostsTest, StoreFailureIsNotAnExpiredToken) {
  const auto [id, token] = registered("node.test");
  const auto csr = cli.make_csr("node", "p256", "/CN=node.test");
  redis::PoolSettings settings;
  settings.wait_timeout = std::chrono::milliseconds(300);
  auto dead = redis::RedisPool::open(ioc.get_executor(), "redis://127.0.0.1:1/", settings);
  ASSERT_TRUE(dead);
  const auto live = state.confirms;
  state.confirms = std::make_shared<halvenord::RedisConfirmStore>(*dead, clock);
  serve();
  const Reply r = enroll(token, csr.pem);
  // The store is out of reach: the client is told to come back, with no text of the store's.
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(problem_detail(r), "service unavailable: confirmation tokens are unavailable for now") << r.body;
  EXPECT_EQ(r.header("retry-after"), "5");

  // The token was never taken: it still enrols once the store is back.
  state.confirms = live;
  serve();
  EXPECT_EQ(enroll(token, csr.pem).status, 200);
}

TEST_F(HostsTest, CertificateIsDeliveredWhenTheAuditRowFails) {
  const auto [id, token] = registered("node.test");
  const auto csr = cli.make_csr("node", "p256", "/CN=node.test");
  exec("ALTER TABLE audit_log RENAME TO audit_log_away");
  const Reply r = enroll(token, csr.pem);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(value("SELECT cert_fingerprint FROM hosts WHERE id = '" + id + "'"),
            cli.fingerprint(std::string(body_of(r).at("cert_pem").as_string())));
}

// An enrolment token is as good as the administrator who minted it: demoting or locking them
// revokes their pending tokens (promoting them again does not bring them back), and a token of a
// minter who is no longer an active administrator is refused even where nothing revoked it.
TEST_F(HostsTest, TokensOfAMinterWhoLostTheirStandingAreRefused) {
  const auto csr = cli.make_csr("node", "p256", "/CN=node.test");
  struct Case {
    std::string name;
    std::vector<std::string> changes;  // PATCH bodies sent by root for the minter
    std::string sql;                   // or a change made behind the daemon's back ({} the minter)
    bool enrols;
  };
  const std::vector<Case> cases = {
      {"still an administrator", {}, "", true},
      {"demoted", {R"({"role":"hosting_user"})"}, "", false},
      {"demoted and promoted again", {R"({"role":"hosting_user"})", R"({"role":"admin"})"}, "", false},
      {"locked", {R"({"status":"locked"})"}, "", false},
      {"suspended and reactivated", {R"({"status":"suspended"})", R"({"status":"active"})"}, "", false},
      {"locked in the database only", {}, "UPDATE users SET status = 'locked' WHERE id = '{}'", false},
      {"role removed in the database only", {}, "DELETE FROM user_roles WHERE user_id = '{}'", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const uuid minter = add_user(fmt::format("minter{}@example.test", ++n), "admin");
    const As session = admin_session(minter);
    const Reply made = send(session, Method::post, "/hosts", fmt::format(R"({{"hostname":"n{}.test","address":"n{}.test:1"}})", n, n));
    ASSERT_EQ(made.status, 201) << made.body;
    const std::string host(body_of(made).at("host_id").as_string());
    const std::string first(body_of(made).at("enrollment_token").as_string());
    const Reply again = send(session, Method::post, "/hosts/" + host + "/enrollment-token");
    ASSERT_EQ(again.status, 200) << again.body;
    const std::string second(body_of(again).at("enrollment_token").as_string());

    for (const auto& change : c.changes)
      ASSERT_EQ(send(root, Method::patch, "/users/" + text(minter), change).status, 200) << change;
    if (!c.sql.empty()) exec(fmt::format(fmt::runtime(c.sql), text(minter)));

    for (const auto& token : {first, second}) {
      const Reply r = enroll(token, csr.pem);
      if (c.enrols) {
        EXPECT_EQ(r.status, 200) << r.body;
      } else {
        EXPECT_EQ(r.status, 422) << r.body;
        EXPECT_EQ(problem_detail(r), "input validation: token: missing or expired");
      }
    }
    EXPECT_EQ(value("SELECT cert_fingerprint IS NOT NULL FROM hosts WHERE id = '" + host + "'"),
              c.enrols ? "t" : "f");
  }
}

// Deleting an administrator revokes the tokens they minted.
TEST_F(HostsTest, TokensOfADeletedAdministratorAreRefused) {
  const uuid minter = add_user("gone@example.test", "admin");
  const Reply made = send(admin_session(minter), Method::post, "/hosts", R"({"hostname":"n.test","address":"n.test:1"})");
  ASSERT_EQ(made.status, 201) << made.body;
  ASSERT_EQ(send(root, Method::delete_, "/users/" + text(minter)).status, 204);
  const Reply r = enroll(std::string(body_of(made).at("enrollment_token").as_string()),
                         cli.make_csr("node", "p256", "/CN=n.test").pem);
  EXPECT_EQ(r.status, 422) << r.body;
  EXPECT_EQ(problem_detail(r), "input validation: token: missing or expired");
}

// Enrolment and the host router: the helper of a registered host is reached with the
// certificate of its latest enrolment only, from the moment that enrolment is answered; the
// certificate of the enrolment before is refused, even by connections already open.
TEST_F(HostsTest, TheRouterFollowsEachEnrolment) {
  // The panel's client certificate, from a CA of its own (the helper's trust in the panel is not
  // under test here).
  const auto panel_ca = cli.make_ca("panel-ca", "p256");
  const auto panel_csr = cli.make_csr("panel", "p256", "/CN=panel");
  const std::string panel_cert = cli.sign(panel_ca, panel_csr.pem, "extendedKeyUsage=clientAuth");
  const auto read = [](const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  };
  auto router = helper_client::HostRouter::create(*state.db, state.helper, ca.cert_pem, panel_cert, read(panel_csr.key));
  ASSERT_TRUE(router.has_value()) << router.error();
  state.host_router = *router;
  serve();

  asio::ip::tcp::acceptor probe(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = probe.local_endpoint().port();
  probe.close();
  const Reply made = create("node1.hosts.test", fmt::format("127.0.0.1:{}", port));
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string id(body_of(made).at("host_id").as_string());
  const auto host = boost::uuids::string_generator()(id);

  // Enrols with a new key, and runs the host's helper with the certificate it received.
  std::vector<std::shared_ptr<dev_helper::DevHelper>> helpers;
  int enrolments = 0;
  const auto enrol_and_serve = [&](const std::string& token) {
    const auto csr = cli.make_csr(fmt::format("node-{}", ++enrolments), "p256", "/CN=node1.hosts.test");
    const Reply r = enroll(token, csr.pem);
    EXPECT_EQ(r.status, 200) << r.body;
    const std::string cert(body_of(r).at("cert_pem").as_string());
    for (const auto& h : helpers) h->stop();
    ioc.poll();
    auto h = dev_helper::DevHelper::create(ioc.get_executor(), dir / fmt::format("remote-{}", enrolments));
    EXPECT_TRUE(h.has_value());
    helpers.push_back(*h);
    const dev_helper::TlsServerConfig tls{cert, read(csr.key), panel_ca.cert_pem};
    auto bound = (*h)->listen_tls({asio::ip::make_address("127.0.0.1"), port}, tls);
    EXPECT_TRUE(bound.has_value()) << (bound ? "" : bound.error());
    return cli.fingerprint(cert);
  };
  const auto ping = [&] { return run(helper_client::ping_one(state.host_router, host)).second; };

  const std::string first = enrol_and_serve(std::string(body_of(made).at("enrollment_token").as_string()));
  auto r = ping();
  EXPECT_TRUE(r.has_value()) << r.error();

  // The host enrols again; until its helper presents the new certificate, the old one is refused.
  const Reply minted = send(root, Method::post, "/hosts/" + id + "/enrollment-token");
  ASSERT_EQ(minted.status, 200) << minted.body;
  const auto csr = cli.make_csr("node-again", "p256", "/CN=node1.hosts.test");
  const Reply again = enroll(std::string(body_of(minted).at("enrollment_token").as_string()), csr.pem);
  ASSERT_EQ(again.status, 200) << again.body;
  const std::string second = cli.fingerprint(std::string(body_of(again).at("cert_pem").as_string()));
  r = ping();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "tls: the certificate of host node1.hosts.test is not the one it enrolled (presented sha256 " +
                           first + ", enrolled sha256 " + second + ")");

  // The helper restarted with the certificate of a third enrolment serves again.
  const Reply third = send(root, Method::post, "/hosts/" + id + "/enrollment-token");
  ASSERT_EQ(third.status, 200) << third.body;
  enrol_and_serve(std::string(body_of(third).at("enrollment_token").as_string()));
  r = ping();
  EXPECT_TRUE(r.has_value()) << r.error();

  for (const auto& h : helpers) h->stop();
  ioc.poll();
}

}  // namespace
}  // namespace admintest
