// The administrator's mail and database sign-on routes over the admin listener: any account's
// mailboxes (their jobs run against the mail-service stand-in), a host's mail-service settings
// (the token through the host's helper), the mail service's logs, and phpMyAdmin sign-on links.
// Accounts live on the enrolled host of the remote-host fixture, whose mail service is the
// stand-in on plain HTTP (the row is set directly: the settings route stores https URLs only).
#include "../jobs/local_host.hpp"
#include "platform_fixture.hpp"

#include "auth/encoding.hpp"
#include "daemon/jobs/kinds/mail_common.hpp"
#include "daemon/platform.hpp"
#include "daemon/routes/admin/mail_logs.hpp"
#include "daemon/secretbox.hpp"
#include "mailcow/client.hpp"
#include "support/mailcow_stub.hpp"
#include "support/openssl_cli.hpp"

#include <boost/json/serialize.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <sys/stat.h>

#include <fstream>
#include <limits>

namespace admintest {
namespace {

namespace fs = std::filesystem;
namespace hc = helper_client;
namespace mail_logs = halvenord::routes::admin::mail_logs;
using http::Method;
using hv::test::MailFault;

constexpr const char* mail_key = "mail-api-key";

class AdminMail : public PlatformFixture {
 protected:
  jobstest::LocalHost host;
  // Optional because its constructor needs the event loop and the key: SetUp builds it once the
  // base fixture is up, and TearDown drops it explicitly to fix its place in the shutdown order.
  std::optional<hv::test::MailcowStub> mail;
  // Copies of the two keys the state is given. Tests use them to seal a password the route must
  // open and to check a signature the route made, so they have to stay equal to what `state`
  // holds.
  halvenord::Key32 master{};
  halvenord::Key32 pma_key{};
  As root;

  void SetUp() override {
    PlatformFixture::SetUp();
    // A fatal assertion in the base SetUp returns from that function alone, so without this test
    // the steps below would go on with a half-built fixture.
    if (HasFatalFailure()) return;
    // start() gives back an error text, and an empty one means success; comparing with "" prints
    // the reason when the host does not come up.
    ASSERT_EQ(host.start(ioc, conninfo, dir / "host", state), "");
    mail.emplace(ioc.get_executor(), mail_key);
    state.mailcow_clients = std::make_shared<halvenord::MailcowClients>();
    // The keys get different bytes at every index: at i = 0 the master key has 1 and the sign-on
    // key 200, then 2 and 199, one rising while the other falls. The sign-on test relies on this
    // when it expects a token to fail under the master key.
    for (std::size_t i = 0; i < master.size(); ++i) {
      master[i] = static_cast<std::uint8_t>(i + 1);
      pma_key[i] = static_cast<std::uint8_t>(200 - i);
    }
    state.master_key = std::make_shared<const halvenord::Key32>(master);
    state.pma_signon_key = std::make_shared<const halvenord::Key32>(pma_key);
    state.panel_host = std::make_shared<const std::string>("panel.example.test");
    exec(fmt::format("UPDATE hosts SET mailcow_api_url = '{}' WHERE id = '{}'", mail->url(), remote_id()));
    write_host_token(std::string(mail_key) + "\n");
    // Called after the keys, the client cache, the panel host and the database row are in place,
    // so the listener starts on a complete state.
    serve();
    root = admin();
  }
  void TearDown() override {
    host.stop_workers(ioc, *state.db);
    PlatformFixture::TearDown();
    mail.reset();
    host.stop(ioc);
  }

  std::string remote_id() const { return host.remote->host_id_text(); }
  // The host's token file as the test process reaches it, beneath the helper's sandbox. Reading or
  // changing it here sends no helper request, so it leaves the helper's list of received requests
  // alone and still works once the helper is stopped.
  fs::path host_token_file() const { return host.remote->helper().sandbox() / "root/etc/halvenore/mailcow_api.token"; }
  // Replaces the whole file and adds nothing, so a caller that wants a final newline passes it.
  // The stream is a temporary that closes at the end of its statement, so the contents are in the
  // file before the next request is sent.
  void write_host_token(const std::string& contents) {
    fs::create_directories(host_token_file().parent_path());
    std::ofstream(host_token_file(), std::ios::binary | std::ios::trunc) << contents;
  }
  // A CA certificate in a file of its own.
  std::string ca_file() {
    // The first eight characters of a random id go into the name, as in "ca-1f0c22ab.pem", so two
    // calls in one test write two files.
    const fs::path path = dir / ("ca-" + text(random_id()).substr(0, 8) + ".pem");
    std::ofstream(path, std::ios::binary) << hv::test::OpensslCli().make_ca("mail", "p256").cert_pem;
    return path.string();
  }
  // Gives the bytes as they are, line end included. A file that cannot be opened reads as an empty
  // string, so a missing token shows up as a failed comparison, not as an exception.
  std::string host_token() {
    std::ifstream in(host_token_file(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // A hosting account on the enrolled host with `domain` attached to one of its sites.
  uuid account(const std::string& domain) {
    const uuid owner = add_user("", "hosting_user");
    const uuid id = make_account(owner);
    // Puts the account on the enrolled host, which is how a mail call for it finds the URL and the
    // token file. The sign-on test later sets this column back to NULL to get the panel's host.
    exec(fmt::format("UPDATE hosting_accounts SET host_id = '{}' WHERE id = '{}'", remote_id(), text(id)));
    const uuid site = random_id();
    // The domain belongs to an account through a site, so a site row has to come first. Its slug
    // takes eight characters of its own random id, which keeps the slugs of several accounts in
    // one test apart.
    exec(fmt::format("INSERT INTO sites (id, account_id, slug, app_type, php_version, document_root, status) VALUES "
                     "('{}', '{}', 's{}', 'php', '8.2', '/home/u/sites/s/public', 'active')",
                     text(site), text(id), text(site).substr(0, 8)));
    exec(fmt::format("INSERT INTO domains (id, site_id, domain, is_primary) VALUES (gen_random_uuid(), '{}', '{}', true)",
                     text(site), domain));
    return id;
  }
  // Writes the panel's rows directly, without a job, so the mail service knows nothing of this
  // mailbox. Each call also inserts a mail_domains row of its own. The id returned is the
  // mailbox's, not the domain's, and the quota of 512 is what the test of foreign mailboxes later
  // expects to find unchanged.
  uuid mailbox_row(const uuid& account_id, const std::string& domain, const std::string& local) {
    const uuid domain_id = random_id();
    exec(fmt::format("INSERT INTO mail_domains (id, account_id, host_id, domain) VALUES ('{}', '{}', '{}', '{}')",
                     text(domain_id), text(account_id), remote_id(), domain));
    const uuid id = random_id();
    exec(fmt::format("INSERT INTO mailboxes (id, account_id, domain_id, local_part, quota_mb) VALUES "
                     "('{}', '{}', '{}', '{}', 512)",
                     text(id), text(account_id), text(domain_id), local));
    return id;
  }

  // A reply that is no object, or whose job_id is missing or not a string, gives an empty string,
  // where as_object() or as_string() would throw and hide the reply from the test.
  static std::string job_of(const Reply& r) {
    const auto doc = body_of(r);
    const auto* id = doc.is_object() ? doc.as_object().if_contains("job_id") : nullptr;
    return id && id->is_string() ? std::string(id->as_string()) : std::string();
  }
  // The job's final status ("succeeded", "failed: <error>"), once the workers have given it one.
  std::string finished(const std::string& job) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (std::chrono::steady_clock::now() < until) {
      // The query matches a job in one of its two final states, so an empty answer means it is
      // still queued or running. The coalesce is needed because joining text with a NULL error
      // would make the whole result NULL: a job without an error reads "succeeded", one with an
      // error "failed: disk full".
      const std::string status =
          value("SELECT status::text || coalesce(': ' || error, '') FROM jobs WHERE id = '" + job +
                "' AND status IN ('succeeded', 'failed')");
      if (!status.empty()) return status;
      ioc.run_for(std::chrono::milliseconds(50));
    }
    return "still running";
  }
  // The mail service's requests whose path starts with `prefix`.
  std::vector<std::string> mail_paths(const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& r : mail->received())
      if (r.path.starts_with(prefix)) out.push_back(r.path);
    return out;
  }
};

// ---- mailboxes ----

TEST_F(AdminMail, MailboxCreateChecksItsBodyInOrderAndQueuesTheHashOnly) {
  // Two accounts are made so that other.example.test is a real domain with another owner; its
  // refusal below then shows that ownership is checked and not just existence. No workers are
  // started, so each accepted job keeps its payload in the jobs table.
  const uuid a = account("shop.example.test");
  account("other.example.test");
  // One request body and what must come of it. A 422 is judged by `detail` alone, a 202 by the
  // queued payload and the audit row.
  struct Case {
    std::string body;
    int status;
    std::string detail;             // the refusal's, for 422
    std::string display_name = {};  // the queued payload's, for 202
  };
  // Pastes its arguments into the JSON without escaping. The quota goes in as bare text, which
  // lets "-1" or "0" arrive as numbers, and `extra` lands just before the closing brace, so it has
  // to begin with a comma.
  const auto body = [](const std::string& local, const std::string& password, const std::string& quota,
                       const std::string& domain = "shop.example.test", const std::string& extra = "") {
    return fmt::format(R"({{"local_part":"{}","password":"{}","quota_mb":{},"domain":"{}"{}}})", local, password,
                       quota, domain, extra);
  };
  // Exactly ten bytes, the shortest password accepted; "nine-byte" below is one short.
  const std::string ok_pw = "ten-bytes!";
  const std::string local_refused = "input validation: local_part: must match ^[a-z0-9._-]{1,64}$";
  const std::string quota_refused = "input validation: quota_mb: must be 1..=102400";
  const std::string domain_refused = "input validation: domain: domain not owned by target account";
  // Each limit is tried on both sides: 64 and 65 letters, quotas 1 and 0, 102400 and 102401.
  // Password length is counted in bytes: five two-byte letters make 10 and pass. A display name
  // that is absent or null becomes the local part, while an empty one stays empty. The domain is
  // compared with its case, so "Shop.example.test" is refused although the account has
  // shop.example.test.
  const std::vector<Case> cases{
      {body(std::string(64, 'a'), ok_pw, "1"), 202, "", std::string(64, 'a')},
      {body("info", "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", "102400", "shop.example.test", R"(,"display_name":null)"),
       202, "", "info"},
      {body("desk", ok_pw, "5", "shop.example.test", R"(,"display_name":"")"), 202, "", ""},
      {body(std::string(65, 'a'), ok_pw, "1"), 422, local_refused},
      {body("Info", ok_pw, "1"), 422, local_refused},
      {body("a+b", ok_pw, "1"), 422, local_refused},
      {body("\xc3\xa9t\xc3\xa9", ok_pw, "1"), 422, local_refused},
      {body("info", "nine-byte", "1"), 422, "input validation: password: must be >= 10 chars"},
      {body("info", ok_pw, "0"), 422, quota_refused},
      {body("info", ok_pw, "-1"), 422, quota_refused},
      {body("info", ok_pw, "102401"), 422, quota_refused},
      {body("info", ok_pw, "1", "other.example.test"), 422, domain_refused},
      {body("info", ok_pw, "1", "Shop.example.test"), 422, domain_refused},
      // Several faults: only the first in the order local part, password, quota, domain.
      {body("BAD", "short", "0", "nowhere.test"), 422, local_refused},
      {body("info", "short", "0", "nowhere.test"), 422, "input validation: password: must be >= 10 chars"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const Reply r = send(root, Method::post, "/accounts/" + text(a) + "/mail/mailboxes", c.body);
    ASSERT_EQ(r.status, c.status) << r.body;
    if (c.status == 422) {
      EXPECT_EQ(problem_detail(r), c.detail);
      continue;
    }
    const std::string job = job_of(r);
    // The job is looked up by id and kind together, so a job of another kind gives no payload and
    // the assertion on the next line stops the test.
    const auto payload = hv::json::parse(value("SELECT payload FROM jobs WHERE id = '" + job + "' AND kind = 'mailbox_create'"));
    ASSERT_TRUE(payload && payload->is_object()) << job;
    const auto& p = payload->as_object();
    EXPECT_EQ(p.at("account_id").as_string(), text(a));
    EXPECT_EQ(p.at("display_name").as_string(), c.display_name);
    const std::string hash(p.at("password_bcrypt").as_string());
    // A bcrypt string is 60 characters: the 7 of "$2b$12$" (variant and cost 12), then 22 of salt
    // and 31 of hash. Checking both the start and the length tells a full hash from a cut one.
    EXPECT_TRUE(hash.starts_with("$2b$12$") && hash.size() == 60) << hash;
    EXPECT_EQ(boost::json::serialize(p).find("ten-bytes"), std::string::npos);
    // The audit row carries the job's correlation id and no password.
    EXPECT_EQ(count(fmt::format("SELECT count(*) FROM audit_log l JOIN jobs j ON j.correlation_id = l.correlation_id "
                                "WHERE j.id = '{}' AND l.action = 'admin.mail.mailbox.create.enqueue' "
                                "AND l.details->>'job_id' = '{}' AND l.details->>'account_id' = '{}' "
                                "AND l.details::text NOT LIKE '%ten-bytes%'",
                                job, job, text(a))),
              1);
  }
  // An account id that names no account owns no domain.
  EXPECT_EQ(problem_detail(send(root, Method::post, "/accounts/" + text(random_id()) + "/mail/mailboxes",
                                body("info", ok_pw, "1"))),
            domain_refused);
}

TEST_F(AdminMail, MailboxesOfAnAccountAreCreatedListedChangedAndDeletedThroughTheirJobs) {
  const uuid a = account("shop.example.test");
  const uuid other = account("else.example.test");
  const std::string base = "/accounts/" + text(a) + "/mail/mailboxes";
  // Needed here because the test waits for its jobs: finished() would otherwise run out its 90
  // seconds and give "still running".
  host.start_workers(ioc, state);

  const Reply made = send(root, Method::post, base,
                          R"({"local_part":"sales","domain":"shop.example.test","quota_mb":2048,)"
                          R"("password":"correct horse","display_name":"Sales"})");
  ASSERT_EQ(made.status, 202) << made.body;
  ASSERT_EQ(finished(job_of(made)), "succeeded");
  ASSERT_EQ(mail->mailboxes().size(), 1u);
  EXPECT_EQ(mail->mailboxes()[0].local_part, "sales");
  // {BLF-CRYPT} is Dovecot's name for the bcrypt scheme. The queued payload holds the bare hash,
  // so the prefix has to be put on while the job runs.
  EXPECT_TRUE(mail->mailboxes()[0].password.starts_with("{BLF-CRYPT}$2b$12$"));

  const Reply listed = send(root, Method::get, base);
  ASSERT_EQ(listed.status, 200) << listed.body;
  const auto items = body_of(listed).as_array();
  ASSERT_EQ(items.size(), 1u);
  const auto& box = items[0].as_object();
  const std::string id(box.at("id").as_string());
  // Comparing the serialized object as a whole fixes the member names and their order, and fails
  // if a further member, such as a password hash, appears. The id and the creation time are taken
  // from the reply itself, so for these two just the place and the string type are checked.
  EXPECT_EQ(boost::json::serialize(box),
            fmt::format(R"({{"id":"{}","domain":"shop.example.test","local_part":"sales","display_name":"Sales",)"
                        R"("quota_mb":2048,"created_at":"{}"}})",
                        id, std::string(box.at("created_at").as_string())));

  // Another account's mailbox is not found under this account, nor this one under another.
  const uuid foreign = mailbox_row(other, "else.example.test", "info");
  EXPECT_EQ(send(root, Method::patch, base + "/" + text(foreign), R"({"quota_mb":5})").status, 404);
  EXPECT_EQ(send(root, Method::delete_, base + "/" + text(foreign)).status, 404);
  EXPECT_EQ(send(root, Method::patch, "/accounts/" + text(other) + "/mail/mailboxes/" + id, "{}").status, 404);
  // Still the 512 that mailbox_row stored: the refused change to 5 did not reach the row before
  // the 404 was sent.
  EXPECT_EQ(value("SELECT quota_mb FROM mailboxes WHERE id = '" + text(foreign) + "'"), "512");

  // A change touches the panel's row only; an empty one still answers and is audited.
  EXPECT_EQ(send(root, Method::patch, base + "/" + id, R"({"quota_mb":102400})").status, 204);
  EXPECT_EQ(send(root, Method::patch, base + "/" + id, R"({"quota_mb":102401})").status, 422);
  EXPECT_EQ(send(root, Method::patch, base + "/" + id, "{}").status, 204);
  // The sum of three requests: the first stores 102400, the one for 102401 is refused and leaves
  // it, and the empty one changes nothing. The display name is still the one given on creation.
  EXPECT_EQ(value("SELECT quota_mb::text || ' ' || display_name FROM mailboxes WHERE id = '" + id + "'"), "102400 Sales");
  // Two changes succeeded, but the one that set a quota has a number in its details, so exactly
  // one audit row has both members null. The comparison is between jsonb values, so the order of
  // members does not matter.
  EXPECT_EQ(count("SELECT count(*) FROM audit_log WHERE action = 'admin.mail.mailbox.patch' AND target_id = '" + id +
                  "' AND details = '{\"account_id\":\"" + text(a) + "\",\"quota_mb\":null,\"display_name\":null}'::jsonb"),
            1);
  EXPECT_EQ(mail_paths("edit/").size(), 0u);

  const Reply gone = send(root, Method::delete_, base + "/" + id);
  ASSERT_EQ(gone.status, 202) << gone.body;
  ASSERT_EQ(finished(job_of(gone)), "succeeded");
  EXPECT_TRUE(mail->mailboxes().empty());
  // The mailbox inserted for the other account still exists, and this list must not show it. An
  // account id that names nothing also reads as an empty list, not as 404.
  EXPECT_EQ(send(root, Method::get, base).body, "[]");
  EXPECT_EQ(send(root, Method::get, "/accounts/" + text(random_id()) + "/mail/mailboxes").body, "[]");
}

// No API token can hold these routes' scopes: a token is refused even when its row lists the
// scope, before anything is looked up or queued.
TEST_F(AdminMail, AnApiTokenIsRefusedTheRoutesScopeWhateverItsRowHolds) {
  // Ids that match no row: had a route looked something up first, its answer would be a 404, a 422
  // or an empty list in place of the 403 expected below.
  const std::string a = text(random_id()), id = text(random_id());
  struct Case {
    Method method;
    std::string target;
    std::string scope;
    std::string body = {};
  };
  const std::string mailbox = R"({"local_part":"info","domain":"x.test","quota_mb":1,"password":"0123456789"})";
  const std::vector<Case> cases{
      {Method::get, "/accounts/" + a + "/mail/mailboxes", "accounts.mail.read"},
      {Method::post, "/accounts/" + a + "/mail/mailboxes", "accounts.mail.write", mailbox},
      {Method::patch, "/accounts/" + a + "/mail/mailboxes/" + id, "accounts.mail.write", "{}"},
      {Method::delete_, "/accounts/" + a + "/mail/mailboxes/" + id, "accounts.mail.write"},
      {Method::get, "/hosts/" + remote_id() + "/mailcow", "hosts.read"},
      {Method::post, "/hosts/" + remote_id() + "/mailcow", "hosts.write",
       R"({"mailcow_api_url":"https://m.test","api_token":"t"})"},
      {Method::get, "/mail/logs?kind=postfix", "admin.read"},
      {Method::post, "/accounts/" + a + "/dbs/" + id + "/pma_sso", "accounts.dbs.write"},
  };
  // The token's row is given the scope of every case, so no refusal can be put down to a scope
  // missing from the row. Repeats are left in: accounts.mail.write occurs three times.
  std::vector<std::string> all;
  for (const auto& c : cases) all.push_back(c.scope);
  all.insert(all.end(), {"accounts.read", "accounts.write", "system.read"});
  const As holder = token(admin_id, all);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const Reply r = send(holder, c.method, c.target, c.body);
    EXPECT_EQ(r.status, 403) << r.body;
    EXPECT_EQ(problem_detail(r), "scope denied: " + c.scope);
  }
  // Looks for side effects in the three places these routes could leave one: the job queue, the
  // mail service and the host's token file.
  EXPECT_EQ(count("SELECT count(*) FROM jobs"), 0);
  EXPECT_TRUE(mail->received().empty());
  EXPECT_EQ(host_token(), std::string(mail_key) + "\n");
}

// ---- mail-service host settings ----

TEST_F(AdminMail, HostSettingsGoTheTokenToTheHostAndTheUrlToTheRow) {
  const std::string base = "/hosts/" + remote_id() + "/mailcow";
  // A host row without mail settings and without a helper started for it. It shows how GET writes
  // unset columns: null for both, with token_set false.
  const uuid bare = random_id();
  exec("INSERT INTO hosts (id, hostname, address) VALUES ('" + text(bare) + "', 'bare.example.test', '127.0.0.1:1')");
  EXPECT_EQ(send(root, Method::get, "/hosts/" + text(bare) + "/mailcow").body,
            R"({"host_id":")" + text(bare) + R"(","mailcow_api_url":null,"mailcow_ca_path":null,"token_set":false})");
  EXPECT_EQ(send(root, Method::get, "/hosts/" + text(random_id()) + "/mailcow").status, 404);

  struct Case {
    std::string url;
    std::string token;
    int status;
    std::string detail = {};
  };
  const std::string url_refused = "input validation: mailcow_api_url: must start with https://";
  const std::string length_refused = "input validation: api_token: must be 1..=4096 chars";
  const std::vector<Case> cases{
      {"http://mail.example.test", "tok", 422, url_refused},
      {"HTTPS://mail.example.test", "tok", 422, url_refused},
      {"https://mail.example.test", "", 422, length_refused},
      {"https://mail.example.test", std::string(4097, 'k'), 422, length_refused},
      {"https://mail.example.test", "two words", 422, "input validation: api_token: must be printable ASCII without blanks"},
      {"https://mail.example.test", "tab\tin", 422, "input validation: api_token: must be printable ASCII without blanks"},
      {"https://", std::string(4096, 'k'), 204},
      {"https://mail.example.test/", "!~token~!", 204},
  };
  for (const auto& c : cases) {
    // The token is cut to 20 characters in the trace, as two of the cases carry thousands.
    SCOPED_TRACE(c.url + " " + c.token.substr(0, 20));
    const Reply r = send(root, Method::post, base,
                         boost::json::serialize(boost::json::object{{"mailcow_api_url", c.url}, {"api_token", c.token}}));
    EXPECT_EQ(r.status, c.status) << r.body;
    // On success the file must equal the token sent, with no line end added. The last case writes
    // 9 characters over 4096, so a write that did not replace the whole file would leave the old
    // tail and fail here.
    if (c.status == 422) EXPECT_EQ(problem_detail(r), c.detail);
    else EXPECT_EQ(host_token(), c.token);
  }
  // Body checks come before the host is looked up.
  EXPECT_EQ(send(root, Method::post, "/hosts/" + text(random_id()) + "/mailcow",
                 R"({"mailcow_api_url":"http://x","api_token":"t"})").status,
            422);
  // The same unknown host as in the request above, now with a valid body: the lookup is reached
  // and gives the 404.
  EXPECT_EQ(send(root, Method::post, "/hosts/" + text(random_id()) + "/mailcow",
                 R"({"mailcow_api_url":"https://x","api_token":"t"})").status,
            404);

  // A CA path is stored as sent, and dropped by a POST without one.
  const std::string ca = ca_file();
  ASSERT_EQ(send(root, Method::post, base,
                 boost::json::serialize(boost::json::object{{"mailcow_api_url", "https://mail.example.test"},
                                                            {"mailcow_ca_path", ca},
                                                            {"api_token", "first"}}))
                .status,
            204);
  EXPECT_EQ(send(root, Method::get, base).body, R"({"host_id":")" + remote_id() +
                                                    R"(","mailcow_api_url":"https://mail.example.test",)"
                                                    R"("mailcow_ca_path":")" + ca + R"(","token_set":true})");
  ASSERT_EQ(send(root, Method::post, base, R"({"mailcow_api_url":"https://mail2.example.test","api_token":"second"})").status,
            204);
  // coalesce turns a NULL column into the text "null", which keeps it apart from a column holding
  // an empty string.
  EXPECT_EQ(value("SELECT coalesce(mailcow_ca_path, 'null') FROM hosts WHERE id = '" + remote_id() + "'"), "null");

  // The token is on the host, where the mail client reads it back, and nowhere in the database.
  EXPECT_EQ(host_token(), "second");
  // Reads the token the way a job does, through the router and the host's helper. Each failure is
  // returned as text in place of the token, so a failed comparison prints which step went wrong.
  auto read = run([](halvenord::AppState s, uuid h) -> asio::awaitable<std::string> {
    auto helper = co_await s.host_router->client_for_host(h);
    if (!helper) co_return "router: " + helper.error().to_string();
    auto token = co_await halvenord::jobs::kinds::mail_common::read_api_token(*helper);
    co_return token ? *token : token.error().to_string();
  }(state, host.remote->host_id()));
  EXPECT_EQ(read, "second");
  // row_to_json turns the entire row into text, so columns added to these tables later are
  // searched too. The word "second" occurs in the token but not in the URL mail2.example.test, so
  // a match can come from nothing else in that request.
  EXPECT_EQ(count("SELECT count(*) FROM hosts WHERE row_to_json(hosts)::text LIKE '%second%'"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM audit_log WHERE row_to_json(audit_log)::text LIKE '%second%'"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM audit_log WHERE action = 'host.mailcow.set' AND target_id = '" + remote_id() +
                  "' AND details = '{\"api_url\":\"https://mail2.example.test\"}'::jsonb"),
            1);
}

// Every mail client of the host reads the CA file the settings name: only a small regular
// file of PEM certificates is taken, never a device, a FIFO or a large file.
TEST_F(AdminMail, HostSettingsTakeOnlyASmallFileOfCertificatesAsTheCa) {
  const std::string base = "/hosts/" + remote_id() + "/mailcow";
  const fs::path files = dir / "ca-files";
  fs::create_directories(files);
  const fs::path fifo = files / "fifo";
  // Opening a FIFO for reading blocks until a writer appears, and none does here. A check that
  // opened the path plainly before looking at its type would hang the test.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path large = files / "large.pem";
  {
    // Certificates enough to be read as PEM, past the limit.
    std::ofstream out(large, std::ios::binary);
    const std::string pem = hv::test::OpensslCli().make_ca("large", "p256").cert_pem;
    // `written` is tested before each addition, so the loop ends once the total has passed 2097152
    // bytes, twice the limit of 1048576. All of it is valid PEM, which leaves the size as the one
    // ground for refusal.
    for (std::size_t written = 0; written <= 2 * 1024 * 1024; written += pem.size()) out << pem;
  }
  const fs::path key_only = files / "key.pem";
  std::ofstream(key_only, std::ios::binary) << hv::test::OpensslCli().make_ca("key", "p256").key_pem;
  // This variable hides the fixture's text() for the rest of the test, so an id cannot be turned
  // into a string with it below this line.
  const fs::path text = files / "text.pem";
  std::ofstream(text, std::ios::binary) << "not a certificate\n";
  struct Case {
    std::string path;
    std::string detail;
  };
  const std::string field = "input validation: mailcow_ca_path: ";
  // One path for each way a file can fail: a device that yields bytes without end, a FIFO, a
  // directory, too large, missing, relative, a key in place of a certificate, and plain text. The
  // private key has its own message, which tells the administrator that the wrong one of two files
  // was named.
  const std::vector<Case> cases{
      {"/dev/zero", field + "not a regular file"},
      {fifo.string(), field + "not a regular file"},
      {large.string(), field + "larger than 1048576 bytes"},
      {files.string(), field + "not a regular file"},
      {(files / "missing.pem").string(), field + "cannot open: No such file or directory"},
      {"ca.pem", field + "must be an absolute path"},
      {key_only.string(), field + "holds a PRIVATE KEY block, not a certificate"},
      {text.string(), field + "holds no PEM certificate"},
  };
  // Taken before the refused requests and compared after them. Together with the token check it
  // shows that the CA path is examined before the helper or the row is touched.
  const std::string before = send(root, Method::get, base).body;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const Reply r = send(root, Method::post, base,
                         boost::json::serialize(boost::json::object{{"mailcow_api_url", "https://mail.example.test"},
                                                                    {"mailcow_ca_path", c.path},
                                                                    {"api_token", "tok"}}));
    EXPECT_EQ(r.status, 422) << r.body;
    EXPECT_EQ(problem_detail(r), c.detail);
  }
  EXPECT_EQ(send(root, Method::get, base).body, before);
  EXPECT_EQ(host_token(), std::string(mail_key) + "\n");

  // Named in the row before it was checked here: a build refuses it without waiting on it.
  exec(fmt::format("UPDATE hosts SET mailcow_ca_path = '{}' WHERE id = '{}'", fifo.string(), remote_id()));
  const uuid a = account("fifo.example");
  // The cache is new for each test and nothing here has filled it, so this call has to build a
  // client and so comes to the FIFO path now in the row.
  auto built = run(halvenord::jobs::kinds::mail_common::client_for_account(state, a));
  ASSERT_FALSE(built.has_value());
  EXPECT_EQ(built.error().to_string(),
            fmt::format("internal: build mailcow client: network: build client: read mailcow_ca_path {}: not a "
                        "regular file",
                        fifo.string()));
}

// A client built from the settings read before a change committed serves its caller only: the
// change moved the row's version on, and the next use builds from the new row.
TEST_F(AdminMail, ABuildThatReadTheOldSettingsLeavesTheCacheToTheNewOnes) {
  const std::string base = "/hosts/" + remote_id() + "/mailcow";
  namespace mail_common = halvenord::jobs::kinds::mail_common;
  // A build begins: it has read the old URL and the row's version.
  const std::int64_t version = std::stoll(
      value(fmt::format("SELECT mailcow_settings_version FROM hosts WHERE id = '{}'", remote_id())));
  // The same URL that SetUp stored in the row, kept here because the request below replaces it.
  const std::string old_url = mail->url();
  // The administrator changes the settings meanwhile.
  ASSERT_EQ(send(root, Method::post, base, R"({"mailcow_api_url":"https://new.example.test","api_token":"new-token"})")
                .status,
            204);
  // The build ends now, with the old URL and the new token.
  auto stale = run([](halvenord::AppState s, uuid h, std::string url, std::int64_t v)
                       -> asio::awaitable<hv::Result<mail_common::MailClient, halvenord::jobs::JobError>> {
    auto helper = co_await s.host_router->client_for_host(h);
    if (!helper) co_return std::unexpected(halvenord::jobs::JobError::internal(helper.error().to_string()));
    // Passes the version read before the change. That number is what tells the cache that this
    // client belongs to older settings; given the current version, the old URL could be kept for
    // later callers.
    co_return co_await mail_common::build_client(s, h, url, std::nullopt, *helper, v);
  }(state, host.remote->host_id(), old_url, version));
  ASSERT_TRUE(stale.has_value()) << stale.error().to_string();
  EXPECT_EQ((*stale)->base_url(), old_url);
  // Its caller used it; the next use builds from the new row, and that client is the cached one.
  const uuid a = account("after.example");
  // Had the stale client been left in the cache as current, this call would return it and
  // base_url() would still be the old one.
  auto fresh = run(mail_common::client_for_account(state, a));
  ASSERT_TRUE(fresh.has_value()) << fresh.error().to_string();
  EXPECT_EQ((*fresh)->base_url(), "https://new.example.test");
  EXPECT_EQ((*fresh)->api_key(), "new-token");
  // Compares pointers, not settings: the cache must hold the very client that was just handed out.
  EXPECT_EQ(state.mailcow_clients->find(host.remote->host_id()), *fresh);
}

// Two daemons on one database, each with its own cache: the token and URL changed through one
// are those of the other's next mail call, although the other had built and cached its client.
TEST_F(AdminMail, NewHostSettingsReachTheNextMailCallOfEveryDaemon) {
  namespace mail_common = halvenord::jobs::kinds::mail_common;
  // The copy shares the database and the router with `state` through their pointers. The cache
  // pointer has to be replaced on the next line: with one cache between them, the POST below would
  // drop the client for both and the test would pass without showing anything.
  halvenord::AppState other = state;
  other.mailcow_clients = std::make_shared<halvenord::MailcowClients>();
  const uuid a = account("other.example");
  auto before = run(mail_common::client_for_account(other, a));
  ASSERT_TRUE(before.has_value()) << before.error().to_string();
  EXPECT_EQ((*before)->api_key(), mail_key);
  auto cached = run(mail_common::client_for_account(other, a));
  ASSERT_TRUE(cached.has_value()) << cached.error().to_string();
  // Equal pointers prove that the second call was served from the cache. Without this, the later
  // check could pass simply because the other daemon builds a client on every call.
  EXPECT_EQ(*cached, *before) << "the other daemon did not keep its client";

  ASSERT_EQ(send(root, Method::post, "/hosts/" + remote_id() + "/mailcow",
                 R"({"mailcow_api_url":"https://rotated.example.test","api_token":"rotated-token"})")
                .status,
            204);
  auto after = run(mail_common::client_for_account(other, a));
  ASSERT_TRUE(after.has_value()) << after.error().to_string();
  EXPECT_EQ((*after)->api_key(), "rotated-token");
  EXPECT_EQ((*after)->base_url(), "https://rotated.example.test");
}

// The token goes first and the row after it, with its audit row: whatever fails, GET shows the
// settings as they were, and the host's cached client is dropped once the helper was asked.
TEST_F(AdminMail, HostSettingsUnderFailuresKeepTheRowAndDropTheCachedClient) {
  const std::string base = "/hosts/" + remote_id() + "/mailcow";
  const std::string before = send(root, Method::get, base).body;
  ASSERT_NE(before.find(R"("token_set":true)"), std::string::npos) << before;
  // `arrange` runs just before the request and brings about one failure. `token_written` says
  // whether the failure comes after the helper has written the file, and so which token must be on
  // the host afterwards.
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string detail_start;
    bool token_written;
  };
  // The order matters. The trigger stays once it is made and a stopped helper is not started
  // again, so "helper down" has to be last. The trigger is still there in that case, but the
  // helper is asked before the audit row is written, so the error is the helper's.
  const std::vector<Case> cases{
      {"helper error",
       [&] { host.remote->helper().script(hc::Verb::MailcowApiTokenWrite, dev_helper::Fault::error(-32000, "disk full")); },
       "internal: helper: ", false},
      {"wrong reply kind",
       [&] {
         host.remote->helper().script(hc::Verb::MailcowApiTokenWrite,
                                      dev_helper::Fault::wrong_kind_of(hc::ResponseKind::Pong));
       },
       "internal: unexpected response to MailcowApiTokenWrite: Pong", false},
      {"audit refused",
       [&] {
         // Raises an error on every insert into audit_log from here on. The settings row is
         // changed together with its audit row, so the change of URL is undone with it, while the
         // token already written to the host stays.
         exec("CREATE FUNCTION refuse_audit() RETURNS trigger LANGUAGE plpgsql AS "
              "$$ BEGIN RAISE EXCEPTION 'audit refused'; END $$");
         exec("CREATE TRIGGER refuse_audit BEFORE INSERT ON audit_log FOR EACH ROW EXECUTE FUNCTION refuse_audit()");
       },
       "internal: audit: ", true},
      {"helper down", [&] { host.remote->helper().stop(); }, "internal: helper: ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_host_token("old-token");
    auto cached = mailcow::MailcowClient::create(mail->url(), "old-token");
    ASSERT_TRUE(cached.has_value());
    // Puts a client in the cache before each request, so that the null found afterwards is the
    // work of the request and not a cache that was empty from the start.
    state.mailcow_clients->insert(host.remote->host_id(), *cached, 0);
    c.arrange();
    const Reply r = send(root, Method::post, base, R"({"mailcow_api_url":"https://new.example.test","api_token":"new-token"})");
    EXPECT_EQ(r.status, 500) << r.body;
    EXPECT_TRUE(problem_detail(r).starts_with(c.detail_start)) << r.body;
    // This holds in the last case too, with the helper stopped: GET answers without asking the
    // host, token_set included.
    EXPECT_EQ(send(root, Method::get, base).body, before);
    EXPECT_EQ(state.mailcow_clients->find(host.remote->host_id()), nullptr);
    EXPECT_EQ(host_token(), c.token_written ? "new-token" : "old-token");
  }
  EXPECT_EQ(count("SELECT count(*) FROM audit_log WHERE action = 'host.mailcow.set'"), 0);
}

// ---- mail logs ----

TEST_F(AdminMail, MailLogsAskTheServiceForTheClampedCountOfTheKindsLogType) {
  struct Case {
    std::string query;
    int status;
    std::string asked = {};  // the path the service was asked, for 200
  };
  // The count is 100 when absent and is held to 1..500: 0 asks for 1, 501 for 500. It is read as
  // an unsigned 32-bit number, so 4294967295 is clamped while 4294967296 and -1 are malformed and
  // give 400. An unknown kind is 422, a missing or repeated one 400, and an unknown parameter is
  // ignored. The kind rspamd is asked for as "rspamd-history".
  const std::vector<Case> cases{
      {"kind=postfix", 200, "get/logs/postfix/100"},
      {"kind=postfix&count=0", 200, "get/logs/postfix/1"},
      {"kind=dovecot&count=1", 200, "get/logs/dovecot/1"},
      {"kind=postfix&count=500", 200, "get/logs/postfix/500"},
      {"kind=postfix&count=501", 200, "get/logs/postfix/500"},
      {"kind=postfix&count=4294967295&other=x", 200, "get/logs/postfix/500"},
      {"kind=rspamd", 200, "get/logs/rspamd-history/100"},
      {"kind=exim", 422},
      {"kind=Postfix", 422},
      {"count=5", 400},
      {"kind=postfix&count=-1", 400},
      {"kind=postfix&count=4294967296", 400},
      {"kind=postfix&kind=dovecot", 400},
      {"kind=postfix&host_id=nope", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const auto seen = mail->received().size();
    const Reply r = send(root, Method::get, "/mail/logs?" + c.query);
    EXPECT_EQ(r.status, c.status) << r.body;
    const auto received = mail->received();
    if (c.status == 200) {
      EXPECT_EQ(r.body, "[]");
      ASSERT_EQ(received.size(), seen + 1);
      EXPECT_EQ(received.back().path, c.asked);
      EXPECT_EQ(received.back().api_key, mail_key);
    } else {
      EXPECT_EQ(received.size(), seen);
    }
    if (c.status == 422) EXPECT_EQ(problem_detail(r), "input validation: kind: must be postfix|dovecot|rspamd");
  }
  // One client was built and cached: the token was read from the host once.
  EXPECT_NE(state.mailcow_clients->find(host.remote->host_id()), nullptr);
  // Seven cases above reached the mail service, yet the helper was asked for a config file once.
  // The comparison adds 1 for each matching request and 0 for the rest.
  std::size_t reads = 0;
  for (const auto& r : host.remote->helper().received())
    reads += r.verb == hc::Verb::FsReadConfigFile;
  EXPECT_EQ(reads, 1u);
}

TEST_F(AdminMail, MailLogLinesKeepTheirOrderWithTimesReadAsIntegers) {
  // A time counts when the whole string is a signed 64-bit integer, with a leading '+' or '-'
  // allowed; whatever else comes reads as 0. So "12a", a lone "-" and " 1" give 0, and
  // 9223372036854775807 is kept while the next number up overflows to 0.
  const std::vector<std::pair<boost::json::value, std::int64_t>> times{
      {"1700000000", 1700000000},
      {"-5", -5},
      {"+7", 7},
      {"12a", 0},
      {"-", 0},
      {"", 0},
      {" 1", 0},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"9223372036854775808", 0},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {nullptr, 0},  // the member left out
  };
  boost::json::array expected;
  for (std::size_t i = 0; i < times.size(); ++i) {
    // `extra` is a member the expected lines lack, so the reply has to be built from the four
    // known members and not passed through. The numbered message makes a change of order visible.
    boost::json::object line{{"program", "postfix/smtpd"}, {"priority", "info"}, {"message", fmt::format("line {}", i)},
                             {"extra", 1}};
    if (!times[i].first.is_null()) line["time"] = times[i].first;
    mail->service().add_log("postfix", line);
    expected.push_back(boost::json::object{{"time", times[i].second},
                                           {"program", "postfix/smtpd"},
                                           {"priority", "info"},
                                           {"message", fmt::format("line {}", i)}});
  }
  const Reply r = send(root, Method::get, "/mail/logs?kind=postfix");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, boost::json::serialize(expected));
  for (const auto& [text_in, want] : times) {
    // Tries the parser directly on the same table, so a wrong value is reported with its input.
    // The null entry has no text to parse and stands for a member left out, which the reply above
    // has covered.
    if (text_in.is_string()) EXPECT_EQ(mail_logs::time_of(text_in.as_string()), want) << text_in;
  }

  // A member that is not a string makes the whole reply unreadable.
  mail->service().add_log("dovecot", boost::json::object{{"time", 17}, {"message", "m"}});
  const Reply drift = send(root, Method::get, "/mail/logs?kind=dovecot");
  EXPECT_EQ(drift.status, 500);
  EXPECT_TRUE(problem_detail(drift).starts_with("internal: get logs: schema drift: get_logs response: ")) << drift.body;
}

TEST_F(AdminMail, MailLogFailuresNameWhatFailed) {
  // The fault is used up by one request: the same query a few lines below gets a 200 without
  // anything being reset.
  mail->script("get/logs/", MailFault(MailFault::Kind::status, 500, "boom"));
  EXPECT_EQ(problem_detail(send(root, Method::get, "/mail/logs?kind=postfix")), "internal: get logs: api status 500: boom");

  // The cached client keeps the token it was built with; a new token is read once it is dropped.
  write_host_token("wrong-key");
  EXPECT_EQ(send(root, Method::get, "/mail/logs?kind=postfix").status, 200);
  state.mailcow_clients->evict(host.remote->host_id());
  EXPECT_EQ(problem_detail(send(root, Method::get, "/mail/logs?kind=postfix")), "internal: get logs: auth");

  // A named host: unknown, without a mail URL, or whose token cannot be read.
  EXPECT_EQ(send(root, Method::get, "/mail/logs?kind=postfix&host_id=" + text(random_id())).status, 404);
  const uuid bare = random_id();
  exec("INSERT INTO hosts (id, hostname, address) VALUES ('" + text(bare) + "', 'bare.example.test', '127.0.0.1:1')");
  EXPECT_EQ(problem_detail(send(root, Method::get, "/mail/logs?kind=postfix&host_id=" + text(bare))),
            "internal: no Mailcow host configured");
  // Dropping the client forces the next request to read the token again; with it still cached, the
  // missing file would go unnoticed.
  state.mailcow_clients->evict(host.remote->host_id());
  fs::remove(host_token_file());
  EXPECT_TRUE(problem_detail(send(root, Method::get, "/mail/logs?kind=postfix&host_id=" + remote_id()))
                  .starts_with("internal: read mailcow token: helper: "));

  exec("UPDATE hosts SET mailcow_api_url = NULL");
  EXPECT_EQ(problem_detail(send(root, Method::get, "/mail/logs?kind=postfix")), "internal: no Mailcow host configured");
}

// A host the router cannot reach: each route names the failure as its own text does.
TEST_F(AdminMail, AHostWithoutARouteIsNamedByEachRoute) {
  // A hostname with blanks cannot be a TLS server name, so the router fails on the name itself.
  // The two routes get the same inner error and differ in the prefix, "router:" for the settings
  // and "host helper:" for the logs.
  const uuid lost = random_id();
  exec(fmt::format("INSERT INTO hosts (id, hostname, address, mailcow_api_url) VALUES ('{}', 'no such name', "
                   "'127.0.0.1:1', '{}')",
                   text(lost), mail->url()));
  const Reply set = send(root, Method::post, "/hosts/" + text(lost) + "/mailcow",
                         R"({"mailcow_api_url":"https://new.example.test","api_token":"new-token"})");
  EXPECT_EQ(set.status, 500);
  EXPECT_TRUE(problem_detail(set).starts_with("internal: router: internal: network helper: invalid server name"))
      << set.body;
  const Reply logs = send(root, Method::get, "/mail/logs?kind=postfix&host_id=" + text(lost));
  EXPECT_EQ(logs.status, 500);
  EXPECT_TRUE(problem_detail(logs).starts_with("internal: host helper: internal: network helper: invalid server name"))
      << logs.body;
}

// Without host_id the host is the first by name among those with a mail URL.
TEST_F(AdminMail, MailLogsWithoutAHostReadTheFirstMailHostByName) {
  hv::test::MailcowStub first(ioc.get_executor(), "first-key");
  const uuid a = random_id();
  exec(fmt::format("INSERT INTO hosts (id, hostname, address, mailcow_api_url) VALUES ('{}', 'a-first.example.test', "
                   "'127.0.0.1:1', '{}')",
                   text(a), first.url()));
  auto client = mailcow::MailcowClient::create(first.url(), "first-key");
  ASSERT_TRUE(client.has_value());
  state.mailcow_clients->insert(a, *client, 0);
  EXPECT_EQ(send(root, Method::get, "/mail/logs?kind=postfix").status, 200);
  EXPECT_EQ(first.received().size(), 1u);
  EXPECT_TRUE(mail->received().empty());
  EXPECT_EQ(send(root, Method::get, "/mail/logs?kind=postfix&host_id=" + remote_id()).status, 200);
  EXPECT_EQ(mail->received().size(), 1u);
}

// ---- database sign-on ----

struct Claims {
  // False from the start, so a token that decode_token gives up on early reads as unsigned, with
  // empty claims.
  bool signed_ok = false;
  std::string claims;
};
// Takes apart base64url(claims ':' tag), where the tag is the 32-byte HMAC-SHA256 of the claims
// without the colon. The split is counted from the end, because the JSON claims contain colons
// themselves: of 100 bytes, 67 are claims, byte 67 is the colon and 68 to 99 are the tag. Fewer
// than 34 bytes cannot hold even one byte of claims. Claims are filled in even when the tag does
// not match, so callers must look at signed_ok.
Claims decode_token(const std::string& token, const halvenord::Key32& key) {
  Claims out;
  auto raw = ::auth::base64url_decode(token);
  if (!raw || raw->size() < 34) return out;
  const std::size_t n = raw->size() - 33;
  if ((*raw)[n] != ':') return out;
  std::array<unsigned char, EVP_MAX_MD_SIZE> tag{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), raw->data(), n, tag.data(), &len);
  out.signed_ok = len == 32 && std::equal(tag.begin(), tag.begin() + 32, raw->begin() + static_cast<long>(n) + 1);
  out.claims.assign(raw->begin(), raw->begin() + static_cast<long>(n));
  return out;
}

// Adds the database side to the mail fixture: a database, its users and the grants between them,
// inserted as rows without any MariaDB server. A sign-on needs all three, and the helpers are
// separate so that a test can leave one out.
class AdminSignOn : public AdminMail {
 protected:
  uuid db_of(const uuid& account_id, const std::string& name) {
    const uuid id = random_id();
    exec(fmt::format("INSERT INTO mariadb_dbs (id, account_id, db_name) VALUES ('{}', '{}', '{}')", text(id),
                     text(account_id), name));
    return id;
  }
  uuid user_of(const uuid& account_id, const std::string& name, const std::string& password) {
    // Sealed with the same master key that `state` holds, as the route has to open the password to
    // put it in the token.
    auto sealed = halvenord::secretbox::seal(master, password);
    // EXPECT and not ASSERT, since a fatal assertion cannot be used in a function that returns a
    // value. On failure the code goes on with empty bytes.
    EXPECT_TRUE(sealed.has_value());
    std::string hex;
    // Builds a PostgreSQL bytea literal of two hex digits a byte. The fixed width matters: byte 10
    // must become "0a", as a single "a" would shift all the digits after it.
    for (auto b : sealed.value_or(halvenord::secretbox::Bytes{})) hex += fmt::format("{:02x}", b);
    const uuid id = random_id();
    exec(fmt::format("INSERT INTO mariadb_db_users (id, account_id, db_username, encrypted_password) VALUES "
                     "('{}', '{}', '{}', '\\x{}')",
                     text(id), text(account_id), name, hex));
    return id;
  }
  void grant(const uuid& account_id, const uuid& db, const uuid& user) {
    exec(fmt::format("INSERT INTO mariadb_db_grants (id, account_id, db_id, user_id, privileges) VALUES "
                     "(gen_random_uuid(), '{}', '{}', '{}', '{{SELECT}}')",
                     text(account_id), text(db), text(user)));
  }
  // `query` is added to the path as it is, so it brings its own '?'.
  Reply sign_on(const uuid& account_id, const uuid& db, const std::string& query = "") {
    return send(root, Method::post, "/accounts/" + text(account_id) + "/dbs/" + text(db) + "/pma_sso" + query);
  }
};

TEST_F(AdminSignOn, TheLinkCarriesASignedTokenForTheChosenUserValidForAMinute) {
  const uuid a = account("db.example.test");
  const uuid b = account("other-db.example.test");
  const uuid db = db_of(a, "shopdb");
  EXPECT_EQ(problem_detail(sign_on(a, db)), "conflict: this database has no users; create a user and grant access first");

  // The quote and the backslash must be escaped in the claims: pa"ss\word has to appear there as
  // pa\"ss\\word.
  const uuid one = user_of(a, "shop_one", R"(pa"ss\word)");
  grant(a, db, one);
  const Reply single = sign_on(a, db);
  ASSERT_EQ(single.status, 200) << single.body;
  const std::string prefix = "https://" + host.remote->hostname() + "/pma/?token=";
  const std::string url(body_of(single).as_object().at("redirect_url").as_string());
  ASSERT_TRUE(url.starts_with(prefix)) << url;
  EXPECT_EQ(single.body, fmt::format(R"({{"redirect_url":"{}","expires_in_secs":60}})", url));
  const auto token = url.substr(prefix.size());
  // The base64url alphabet without '=' padding, so the token stands in the query string with
  // nothing to escape.
  EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  const auto decoded = decode_token(token, pma_key);
  EXPECT_TRUE(decoded.signed_ok);
  // Taken from the fixture's clock, not the system's, because the expiry is compared to the exact
  // second.
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(clock->now().time_since_epoch()).count();
  EXPECT_EQ(decoded.claims, fmt::format(R"({{"db_name":"shopdb","db_password":"pa\"ss\\word","db_user":"shop_one",)"
                                        R"("expires_at_unix":{}}})",
                                        now + 60));
  // The token must be signed with the sign-on key and not with the key that seals passwords. The
  // check has meaning because SetUp gives the two keys different bytes.
  EXPECT_FALSE(decode_token(token, master).signed_ok);

  const uuid two = user_of(a, "shop_two", "second-pass");
  grant(a, db, two);
  // Belongs to the same account but gets no grant, so the 404 for this user further down can come
  // from the missing grant alone.
  const uuid loner = user_of(a, "shop_loner", "loner-pass");
  EXPECT_EQ(problem_detail(sign_on(a, db)), "conflict: multiple users can access this database; specify ?user_id=");
  const Reply named = sign_on(a, db, "?user_id=" + text(two));
  ASSERT_EQ(named.status, 200) << named.body;
  const auto named_claims =
      decode_token(std::string(body_of(named).as_object().at("redirect_url").as_string()).substr(prefix.size()), pma_key);
  EXPECT_TRUE(named_claims.signed_ok);
  EXPECT_NE(named_claims.claims.find(R"("db_password":"second-pass","db_user":"shop_two")"), std::string::npos);

  // A user without a grant, a user or a database of another account: not found.
  EXPECT_EQ(sign_on(a, db, "?user_id=" + text(loner)).status, 404);
  // This user does have a grant, on a database of account b, so the 404 below shows that a grant
  // elsewhere does not open this database.
  const uuid theirs = user_of(b, "their_user", "their-pass");
  grant(b, db_of(b, "theirdb"), theirs);
  EXPECT_EQ(sign_on(a, db, "?user_id=" + text(theirs)).status, 404);
  EXPECT_EQ(sign_on(b, db).status, 404);
  EXPECT_EQ(sign_on(a, db, "?user_id=nope").status, 400);

  // An account without a host gets a link to the panel's host.
  exec("UPDATE hosting_accounts SET host_id = NULL WHERE id = '" + text(a) + "'");
  // The user has to be named, since by now two users have a grant and a bare request would end in
  // the conflict above.
  const Reply local = sign_on(a, db, "?user_id=" + text(one));
  EXPECT_TRUE(std::string(body_of(local).as_object().at("redirect_url").as_string())
                  .starts_with("https://panel.example.test/pma/?token="))
      << local.body;

  // Each link is audited with the account, the user and the host, never a secret.
  EXPECT_EQ(count("SELECT count(*) FROM audit_log WHERE action = 'admin.db.pma_sso.mint' AND target_kind = 'db' "
                  "AND target_id = '" + text(db) + "' AND details->>'account_id' = '" + text(a) + "'"),
            3);
  EXPECT_EQ(count("SELECT count(*) FROM audit_log WHERE action = 'admin.db.pma_sso.mint' AND details = "
                  "'{\"account_id\":\"" + text(a) + "\",\"db_user\":\"shop_one\",\"host\":\"panel.example.test\"}'::jsonb"),
            1);
  // "pass" would match the second user's password and also the claim name db_password, so claims
  // copied into the details of an audit row would be found as well.
  EXPECT_EQ(count("SELECT count(*) FROM audit_log WHERE details::text LIKE '%pass%'"), 0);
}

}  // namespace
}  // namespace admintest
