#pragma once
// The fixture of the mail route tests: the user listener with the daemon's own sessions and
// tokens, the real workers, and the mail-service stand-in as the mail server of the enrolled
// host that the tenants' accounts live on.
#include "../jobs/local_host.hpp"
#include "../web/web_support.hpp"

#include "common/json.hpp"
#include "daemon/auth/authenticate.hpp"
#include "daemon/authz.hpp"
#include "daemon/ids.hpp"
#include "daemon/jobs/kinds/mail_common.hpp"
#include "daemon/platform.hpp"
#include "mailcow/client.hpp"
#include "pg/listener.hpp"
#include "support/mailcow_stub.hpp"

#include <boost/json/serialize.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>

namespace mailtest {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using boost::uuids::uuid;
using hv::test::MailFault;
using hv::test::web::As;
using hv::test::web::Call;
using hv::test::web::problem_detail;
using hv::test::web::problem_slug;
using hv::test::web::random_id;
using hv::test::web::Reply;
using hv::test::web::text;
using http::Method;

inline constexpr const char* mail_key = "mail-api-key";
inline constexpr const char* password = "correct horse";

class MailApi : public hv::test::web::WebFixture {
 protected:
  jobstest::LocalHost host;
  // Optional because it needs the event loop's executor and is built in SetUp; TearDown resets it
  // explicitly.
  std::optional<hv::test::MailcowStub> mail;
  fs::path dir;

  void SetUp() override {
    WebFixture::SetUp();
    // A fatal failure in the base class returns from that function alone, so without this check
    // the set-up would go on with a half-built fixture.
    if (HasFatalFailure()) return;
    // Writing to a connection the other side has closed would otherwise end the whole test process
    // by signal.
    std::signal(SIGPIPE, SIG_IGN);
    halvenord::auth::set_authenticate_hook(&halvenord::auth::authenticate);
    // The roles come before any tenant, since tenant() gives its user the role "hosting_user".
    exec("INSERT INTO roles (id, name) VALUES (gen_random_uuid(), 'admin'), (gen_random_uuid(), 'hosting_user')");
    dir = fs::path(hv::test::temp_dir()) / ("mail-api-" + text(random_id()).substr(0, 8));
    // The start function returns its error as text, empty on success, so a failure shows its
    // reason in the assertion.
    ASSERT_EQ(host.start(ioc, conninfo, dir, state), "");
    mail.emplace(ioc.get_executor(), mail_key);
    state.mailcow_clients = std::make_shared<halvenord::MailcowClients>();
    exec(fmt::format("UPDATE hosts SET mailcow_api_url = '{}' WHERE id = '{}'", mail->url(), host.remote->host_id_text()));
    const fs::path token = host.remote->helper().sandbox() / "root/etc/halvenore/mailcow_api.token";
    fs::create_directories(token.parent_path());
    // The stream is a temporary and closes at the end of this statement, so the key is completely
    // on disk before the workers start.
    std::ofstream(token, std::ios::binary) << mail_key << "\n";
    announce_job_ends();
    serve();
    host.start_workers(ioc, state);
  }
  void TearDown() override {
    host.stop_workers(ioc, *state.db);
    WebFixture::TearDown();
    halvenord::auth::set_authenticate_hook(nullptr);
    mail.reset();
    host.stop(ioc);
    std::error_code ec;
    // The error code form does not throw, so a leftover file cannot fail a test that has passed.
    fs::remove_all(dir, ec);
  }

  // A hosting user on the enrolled host, with a session, and `domain` attached to a site.
  struct Tenant {
    uuid user{}, account{};
    As as;
  };
  Tenant tenant(const std::string& domain) {
    Tenant t;
    t.user = add_user_with_role("", "hosting_user", "active");
    t.account = make_account(t.user);
    exec(fmt::format("UPDATE hosting_accounts SET host_id = '{}' WHERE id = '{}'", host.remote->host_id_text(),
                     text(t.account)));
    const uuid site = random_id();
    exec(fmt::format("INSERT INTO sites (id, account_id, slug, app_type, php_version, document_root, status) VALUES "
                     "('{}', '{}', 's{}', 'php', '8.2', '/home/u/sites/s/public', 'active')",
                     text(site), text(t.account), text(site).substr(0, 8)));
    exec(fmt::format("INSERT INTO domains (id, site_id, domain, is_primary) VALUES (gen_random_uuid(), '{}', '{}', true)",
                     text(site), domain));
    t.as = session_as(t.user, ::auth::SessionOrigin::User, "hv_session_user");
    return t;
  }
  // A mail domain of the tenant as the mail jobs leave it: on the service and in the table.
  uuid mail_domain(const Tenant& t, const std::string& domain) {
    const auto made = mail->service().handle("POST", "/api/v1/add/domain", std::string_view(mail_key),
                                             fmt::format(R"({{"domain":"{}"}})", domain));
    EXPECT_EQ(made.status, 200);
    const uuid id = random_id();
    exec(fmt::format("INSERT INTO mail_domains (id, account_id, host_id, domain) VALUES ('{}', '{}', '{}', '{}')",
                     text(id), text(t.account), host.remote->host_id_text(), domain));
    return id;
  }
  uuid mailbox_row(const Tenant& t, const uuid& domain_id, const std::string& local) {
    const uuid id = random_id();
    exec(fmt::format("INSERT INTO mailboxes (id, account_id, domain_id, local_part, quota_mb) VALUES "
                     "('{}', '{}', '{}', '{}', 512)",
                     text(id), text(t.account), text(domain_id), local));
    return id;
  }

  Reply send(const As& who, Method method, const std::string& target, std::string body = {}) {
    Call c{method, "/api/user/v1" + target, {}, std::move(body)};
    hv::test::web::add_credentials(c, who);
    // Set on each request, including those without a body.
    c.headers.emplace_back("content-type", "application/json");
    return call(user_port(), std::move(c));
  }

  std::string value(const std::string& query) {
    // The pool and query are passed as parameters because a coroutine keeps copies of those in its
    // frame, whereas captures would live in the lambda object.
    return run([](pg::Pool p, std::string q) -> asio::awaitable<std::string> {
      auto conn = co_await p.acquire();
      if (!conn) co_return "no connection";
      // The query is wrapped as a scalar expression and cast to text, so counts and booleans read
      // alike. It must give one column and at most one row; an SQL error comes back as text
      // beginning "error: ". No row and NULL both give an empty string.
      auto row = co_await conn->query_opt("SELECT (" + q + ")::text");
      if (!row) co_return "error: " + row.error().message();
      if (!*row) co_return "";
      auto v = (*row)->get<std::optional<std::string>>(0);
      co_return v && *v ? **v : std::string();
    }(*state.db, query));
  }
  std::string jobs() { return value("SELECT count(*) FROM jobs"); }
  static boost::json::value body_of(const Reply& r) {
    auto doc = hv::json::parse(r.body);
    // A body that is not JSON becomes a JSON null, so callers asking for an array or object fail
    // there.
    return doc ? *doc : boost::json::value(nullptr);
  }
  static std::string job_of(const Reply& r) {
    const auto doc = body_of(r);
    const auto* id = doc.is_object() ? doc.as_object().if_contains("job_id") : nullptr;
    return id && id->is_string() ? std::string(id->as_string()) : std::string();
  }

  // Each job that reaches a final status is announced on "test_job_ended" with its id.
  void announce_job_ends() {
    // The trigger fires on each update that leaves a job in a final status, so one job may be
    // announced more than once; wait_for reads the row itself and is not misled.
    for (const char* sql :
         {"CREATE OR REPLACE FUNCTION test_announce_job_end() RETURNS trigger LANGUAGE plpgsql AS "
          "$$ BEGIN PERFORM pg_notify('test_job_ended', NEW.id::text); RETURN NEW; END $$",
          "CREATE OR REPLACE TRIGGER test_job_ended AFTER UPDATE ON jobs FOR EACH ROW "
          "WHEN (NEW.status IN ('succeeded', 'failed')) EXECUTE FUNCTION test_announce_job_end()"})
      exec(sql);
  }
  // The job's final status and error ("succeeded", "failed: <error>"), once it has one.
  std::string wait_for(const std::string& job) {
    auto wait = [](pg::Pool pool, std::string id) -> asio::awaitable<std::string> {
      pg::Listener listener(pool, {"test_job_ended"});
      auto final_status = [&]() -> asio::awaitable<std::optional<std::string>> {
        auto conn = co_await pool.acquire();
        if (!conn) co_return std::nullopt;
        auto row = co_await conn->query_opt(
            "SELECT status::text || coalesce(': ' || error, '') FROM jobs WHERE id = $1::uuid "
            "AND status IN ('succeeded', 'failed')",
            id);
        // A failed query counts as "not finished yet", and the wait goes on until the next event
        // or the time limit.
        if (!row || !*row) co_return std::nullopt;
        auto status = (*row)->get<std::string>(0);
        if (!status) co_return std::nullopt;
        co_return *status;
      };
      for (;;) {
        auto event = co_await listener.next();
        const auto* note = std::get_if<pg::Notification>(&event);
        // A job may end before the subscription is in place, and that notification is lost.
        // Looking once upon Subscribed covers this case; after that, a notification with this
        // job's id leads to a look and those of other jobs are skipped.
        const bool look = std::holds_alternative<pg::Listener::Subscribed>(event) || (note && note->payload == id);
        if (!look) continue;
        if (auto status = co_await final_status()) co_return *status;
      }
    };
    // The limit of 90 seconds keeps a job that never ends from hanging the test run.
    return hv::test::run_co(ioc, wait(*state.db, job), std::chrono::seconds(90), 4);
  }
  // Sends a change, expects 202 and waits for its job to succeed.
  void done(const As& who, Method method, const std::string& target, std::string body = {}) {
    // A fatal assertion leaves this helper but not the test that called it, so the test's later
    // checks still run.
    const Reply r = send(who, method, target, std::move(body));
    ASSERT_EQ(r.status, 202) << target << " " << r.body;
    ASSERT_EQ(wait_for(job_of(r)), "succeeded") << target;
  }
  // Returns a copy of the first alias with exactly this address, or nothing.
  std::optional<hv::test::StubAlias> on_stub(const std::string& address) {
    for (auto& a : mail->aliases())
      if (a.address == address) return a;
    return std::nullopt;
  }
};

}  // namespace mailtest
