// The mail domain and mailbox kinds, run through the workers on PostgreSQL against the
// mail-service stand-in: the mail host is the enrolled host of the remote-host fixture, whose
// helper holds the mail API token in its sandbox.
#include "daemon/jobs/kinds/account_rows_fixture.hpp"
#include "daemon/jobs/kinds/alias_create.hpp"
#include "daemon/jobs/kinds/alias_delete.hpp"
#include "daemon/jobs/kinds/domain_settings_edit.hpp"
#include "daemon/jobs/kinds/filter_create.hpp"
#include "daemon/jobs/kinds/filter_delete.hpp"
#include "daemon/jobs/kinds/mail_common.hpp"
#include "daemon/jobs/kinds/mail_domain_create.hpp"
#include "daemon/jobs/kinds/mailbox_create.hpp"
#include "daemon/jobs/kinds/mailbox_delete.hpp"
#include "daemon/jobs/kinds/spam_policy_add.hpp"
#include "daemon/jobs/kinds/spam_policy_delete.hpp"
#include "daemon/jobs/kinds/spam_score_edit.hpp"
#include "daemon/platform.hpp"
#include "mailcow/client.hpp"
#include "support/logged.hpp"
#include "support/mailcow_stub.hpp"

#include <gtest/gtest.h>

namespace jobstest {
namespace {

using halvenord::AccountId;
using hv::test::MailFault;
namespace mdc = kinds::mail_domain_create;
namespace mbc = kinds::mailbox_create;
namespace mbd = kinds::mailbox_delete;
namespace ac = kinds::alias_create;
namespace ad = kinds::alias_delete;
namespace dse = kinds::domain_settings_edit;
namespace fc = kinds::filter_create;
namespace fd = kinds::filter_delete;
namespace spa = kinds::spam_policy_add;
namespace spd = kinds::spam_policy_delete;
namespace sse = kinds::spam_score_edit;

constexpr const char* mail_key = "mail-api-key";
// Goes into payloads as a finished bcrypt string. The tests expect the service to get it behind
// the {BLF-CRYPT} scheme prefix and the jobs.result column not to contain it.
constexpr const char* hash = "$2b$12$R9h/cIPz0gi.URNNX3kh2OPST9/PgBkqquzi.Ss7KIUgO2t0jWMUW";

// Joins the account fixture to a running mail service: the service listens on the test's io
// context, the host row points at it, and the token file lies in the helper's sandbox. Members are
// public because the case tables hold lambdas that take a MailJobs&. A derived test class may not
// reach protected members through a reference to its base, so making them protected would stop
// those tables compiling.
class MailJobs : public AccountRows {
 public:
  // The order matters. The base provides ioc, state and remote_, which the lines below use. The
  // workers start last, so no job can run before the host has its URL and token.
  void SetUp() override {
    AccountRows::SetUp();
    // A fatal assertion in the base's SetUp returns from that function alone, so this one has to
    // look for itself before it dereferences remote_.
    if (HasFatalFailure()) return;
    mail_.emplace(ioc.get_executor(), mail_key);
    state.mailcow_clients = std::make_shared<halvenord::MailcowClients>();
    // The URL is stored with a trailing slash on purpose. TheTokenIsReadThroughTheHostsHelper
    // expects the client's base_url() to equal the bare url(), so the slash has to be dropped on
    // the way.
    sql(fmt::format("UPDATE hosts SET mailcow_api_url = '{}/' WHERE id = '{}'", mail_->url(), remote_->host_id_text()));
    // The newline stands for the way such files usually end. The requests pass the service's key
    // check only if it has been trimmed from the token.
    write_token(std::string(mail_key) + "\n");
    // These are the events whose notices the tests read back with webhooks(). A test that looks
    // for another event needs it added here, before the workers start.
    for (const auto* event : {"mail.domain.created", "mail.mailbox.created", "mail.mailbox.create.failed",
                              "mail.mailbox.deleted"})
      follow(event);
    start_workers();
  }
  // Runs in the reverse order of SetUp: the base is taken down while the mail service still
  // exists, and the service goes while ioc, whose executor it was built on, is still there.
  void TearDown() override {
    AccountRows::TearDown();
    mail_.reset();
  }

  fs::path token_file() const { return remote_->helper().sandbox() / "root/etc/halvenore/mailcow_api.token"; }
  // The stream truncates the file, so each call replaces the token. Binary mode keeps the bytes
  // exactly as given, which the white-space and non-UTF-8 cases depend on. A client that is
  // already cached does not notice the change until evict_host is called.
  void write_token(const std::string& contents) {
    fs::create_directories(token_file().parent_path());
    std::ofstream(token_file(), std::ios::binary) << contents;
  }
  // Counts on the helper's side, from the requests it received.
  // state.mailcow_clients->token_reads() counts on the client cache's side. The caching tests
  // check both, so a read that bypasses the cache's own count still shows here.
  int token_reads() {
    int n = 0;
    for (const auto& r : requests<hc::req::FsReadConfigFile>(remote_->helper())) n += r.path == kinds::mail_common::token_path;
    return n;
  }

  // The remote flag places the account on the enrolled host, the one whose row has the mail URL.
  // An account added without it has no mail service to ask, which two tests use as a case of its
  // own.
  Account mail_account() { return add_account({.remote = true}); }
  // The display name and the quota of 512 are the same as in mailbox_row, so a row made by a job
  // and one made by a test look alike. Tests that need other values change the returned payload.
  static mbc::Payload mailbox(const Account& a, std::string domain, std::string local = "info") {
    return {AccountId(a.id), std::move(domain), std::move(local), "Info Desk", 512, hash};
  }
  // The requests of `path` the mail service received.
  std::vector<hv::test::MailRequest> sent(const std::string& path) {
    // Keeps the order of arrival, so [0] is the oldest request and back() the newest. Requests
    // made through on_service are included, so a test that prepares the service that way must
    // count them or take a baseline first.
    std::vector<hv::test::MailRequest> out;
    for (auto& r : mail_->received()) {
      if (r.path == path) out.push_back(std::move(r));
    }
    return out;
  }
  // Queues `kind` with `payload` as an earlier attempt left it: running, then handed back with
  // the steps it had recorded.
  template <class P>
  Uuid resumed(JobKind kind, const P& payload, const std::string& steps) {
    const Uuid job = new_id();
    // The journal is the steps array inside result, so the given text is pasted in as raw JSON and
    // must be a complete array, "[]" for an attempt that recorded nothing. Values go into the SQL
    // unescaped, so payloads must not contain a single quote.
    sql(fmt::format("INSERT INTO jobs (id, correlation_id, kind, payload, status, result, attempt) VALUES "
                    "('{}', '{}', '{}', '{}', 'pending', '{{\"steps\": {}}}', 1)",
                    text(job), text(new_id()), jobs::as_str(kind),
                    hv::json::to_string(hv::json::to_value(payload)), steps));
    // The row was inserted by plain SQL and not through queue(), so the workers are told of it
    // here. The lambda is a temporary whose captures live until the end of this full expression,
    // which is long enough because run() returns only when the coroutine is done.
    run([&]() -> asio::awaitable<void> { co_await exec("NOTIFY jobs_inserted"); }());
    return job;
  }
  // What the mail service holds after a request made to it directly.
  void on_service(const std::string& path, const std::string& body) {
    // Calls the service's handler in place, without HTTP, the client or a worker, yet the request
    // still shows up in received(). The assertion below it ends this helper only, and the calling
    // test carries on after a failure.
    const auto answer = mail_->service().handle("POST", "/api/v1/" + path, std::string_view(mail_key), body);
    ASSERT_EQ(answer.status, 200) << answer.body;
  }
  // Writes the panel's row only and tells the service nothing, which lets a test make the two
  // sides disagree. Quota, mailbox limit and active flag are left to the table's defaults, which
  // the settings test reads as 1024, 100 and true.
  Uuid domain_row(const Account& a, const std::string& domain) {
    const Uuid id = new_id();
    sql(fmt::format("INSERT INTO mail_domains (id, account_id, host_id, domain) VALUES ('{}', '{}', '{}', '{}')",
                    text(id), text(a.id), remote_->host_id_text(), domain));
    return id;
  }
  // Also the panel's side only. The domain row has to exist first, because its id goes into this
  // one. A test that wants the service to hold the mailbox too must add it with on_service.
  Uuid mailbox_row(const Account& a, const Uuid& domain_id, const std::string& local) {
    const Uuid id = new_id();
    sql(fmt::format("INSERT INTO mailboxes (id, account_id, domain_id, local_part, display_name, quota_mb) VALUES "
                    "('{}', '{}', '{}', '{}', 'Info Desk', 512)",
                    text(id), text(a.id), text(domain_id), local));
    return id;
  }
  // Returns the number as text, so callers compare with "1" and not with 1. The condition is
  // pasted into the query, and without one every row of the table is counted.
  std::string count(const std::string& table, const std::string& where = "true") {
    return value(fmt::format("SELECT count(*)::text FROM {} WHERE {}", table, where));
  }

  // Optional because it needs ioc and can be built only once the base's SetUp has run. It also
  // lets TearDown destroy it at a chosen moment.
  std::optional<hv::test::MailcowStub> mail_;
};

// Follows one job from start to finish. The account has no domain yet, so the mailbox job first
// creates the domain in place and then the mailbox. The test looks at the journal, the service,
// both rows and both notices, then at how the client is shared between jobs.
TEST_F(MailJobs, AMailboxOnAFreshAccountCreatesItsDomainAndIsRecordedAndAnnounced) {
  const auto a = mail_account();
  const auto row = run_job(JobKind::mailbox_create, mailbox(a, "example.org"));
  ASSERT_EQ(row.status, "succeeded") << row.error.value_or("");
  // A "_sent" step is journalled before its request and the result step after the answer. That
  // order lets a later attempt tell a request it may already have made from one it never made, so
  // swapping them would break resumption.
  EXPECT_EQ(joined(journal(row)),
            "domain_creation_sent domain_ensured mailbox_creation_sent mailbox_created_in_mailcow "
            "mailbox_row_inserted webhook_fanned_out");

  // The service has the domain and the mailbox, and only ever saw the hash.
  EXPECT_EQ(mail_->domains(), std::set<std::string>{"example.org"});
  ASSERT_EQ(mail_->mailboxes().size(), 1u);
  EXPECT_EQ(mail_->mailboxes()[0].password, std::string("{BLF-CRYPT}") + hash);
  ASSERT_EQ(sent("add/mailbox").size(), 1u);
  // The body is compared as text, so the order of the fields counts as well. The prefixed hash
  // appears twice, as password and as password2, and both must be the same string.
  EXPECT_EQ(sent("add/mailbox")[0].body,
            fmt::format(R"({{"local_part":"info","domain":"example.org","name":"Info Desk","quota":512,)"
                        R"("password":"{{BLF-CRYPT}}{0}","password2":"{{BLF-CRYPT}}{0}","active":1,)"
                        R"("force_pw_update":0,"tls_enforce_in":1,"tls_enforce_out":1}})",
                        hash));

  // Both rows, the domain's with its host and the defaults it was created with.
  const auto domain_id = row.result->as_object().at("steps").as_array()[1].as_object().at("domain_id").as_string();
  // The id comes from step 1, counted from zero: domain_creation_sent is 0 and domain_ensured,
  // which carries domain_id, is 1. Quota and limit are expected as 1024 and 100, the same numbers
  // the service is sent for a new domain.
  EXPECT_EQ(value(fmt::format("SELECT account_id || ' ' || host_id || ' ' || domain || ' ' || default_quota_mb || ' ' "
                              "|| max_mailboxes || ' ' || active FROM mail_domains WHERE id = '{}'",
                              std::string(domain_id))),
            fmt::format("{} {} example.org 1024 100 true", text(a.id), remote_->host_id_text()));
  // Step 4 is mailbox_row_inserted, after the two domain steps and the two mailbox steps at the
  // service. A step added to the journal before it would shift this index.
  const auto mailbox_id = row.result->as_object().at("steps").as_array()[4].as_object().at("mailbox_id").as_string();
  EXPECT_EQ(value(fmt::format("SELECT account_id || ' ' || domain_id || ' ' || local_part || ' ' || display_name || ' ' "
                              "|| quota_mb || ' ' || (created_at IS NOT NULL) FROM mailboxes WHERE id = '{}'",
                              std::string(mailbox_id))),
            fmt::format("{} {} info Info Desk 512 true", text(a.id), std::string(domain_id)));

  // Announced, with the host.
  const auto domains = webhooks("mail.domain.created");
  ASSERT_EQ(domains.size(), 1u);
  const auto& d = domains[0].as_object();
  EXPECT_EQ(d.at("domain_id").as_string(), domain_id);
  EXPECT_EQ(d.at("domain").as_string(), "example.org");
  EXPECT_EQ(d.at("host_id").as_string(), remote_->host_id_text());
  // The time itself differs from run to run, so only the UTC suffix is checked.
  EXPECT_TRUE(d.at("created_at").as_string().ends_with("Z"));
  const auto boxes = webhooks("mail.mailbox.created");
  ASSERT_EQ(boxes.size(), 1u);
  const auto& m = boxes[0].as_object();
  EXPECT_EQ(m.at("mailbox_id").as_string(), mailbox_id);
  EXPECT_EQ(m.at("account_id").as_string(), text(a.id));
  EXPECT_EQ(m.at("local_part").as_string(), "info");
  EXPECT_EQ(m.at("quota_mb").as_int64(), 512);
  EXPECT_EQ(m.at("host_id").as_string(), remote_->host_id_text());
  EXPECT_TRUE(webhooks("mail.mailbox.create.failed").empty());
  // Nothing of the password anywhere in the job row.
  EXPECT_EQ(count("jobs", fmt::format("result::text LIKE '%{}%'", hash)), "0");

  // A second mailbox of another account on the same host: the client is reused.
  const auto b = mail_account();
  // The first job built the client for account a, and this one belongs to account b. The counts
  // stay at 1 because the client is kept per host and not per account.
  ASSERT_EQ(run_job(JobKind::mailbox_create, mailbox(b, "other.example", "sales")).status, "succeeded");
  EXPECT_EQ(token_reads(), 1);
  EXPECT_EQ(state.mailcow_clients->builds(), 1u);
  EXPECT_EQ(state.mailcow_clients->token_reads(), 1u);
  // Evicted (the host's mail settings changed): the next use reads the token again.
  kinds::mail_common::evict_host(state, remote_->host_id());
  ASSERT_EQ(run_job(JobKind::mailbox_create, mailbox(b, "other.example", "support")).status, "succeeded");
  EXPECT_EQ(token_reads(), 2);
}

// Calls the client lookup directly, without jobs, so that four lookups overlap for certain. The
// accounts differ but share one host, so all four must end with the client of the first build.
TEST_F(MailJobs, TasksMissingTheCacheAtOnceBuildOneClient) {
  std::vector<Account> accounts;
  for (int i = 0; i < 4; ++i) accounts.push_back(mail_account());
  // All four ask before the first build has read the token (each build waits for the helper).
  auto clients = run([&]() -> asio::awaitable<std::vector<kinds::mail_common::MailClient>> {
    auto ex = co_await asio::this_coro::executor;
    std::vector<kinds::mail_common::MailClient> got(accounts.size());
    int left = int(accounts.size());
    // The timer never expires by itself and serves as a signal: the last task cancels it and so
    // wakes the wait below. A cancel wakes only a wait that has already begun. That holds here
    // because the lookups need the helper's answer, which comes after this coroutine has
    // suspended.
    asio::steady_timer all_answered(ex, asio::steady_timer::time_point::max());  // one thread: no race
    for (std::size_t i = 0; i < accounts.size(); ++i) {
      // The index is captured by value because the loop moves on before the tasks run. The rest is
      // captured by reference, which is sound because this frame stays suspended until all four
      // have stored their result.
      asio::co_spawn(
          ex,
          [&, i]() -> asio::awaitable<void> {
            got[i] = co_await kinds::mail_common::client_for_account_opt(state, accounts[i].id);
            if (--left == 0) all_answered.cancel();
          },
          asio::detached);
    }
    // Cancelling ends the wait with an error code. as_tuple returns that code as a value, where
    // plain use_awaitable would throw it and lose the results.
    co_await all_answered.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return got;
  }());
  for (const auto& c : clients) {
    ASSERT_TRUE(c);
    // Compares the pointers: every caller holds the same client object, not an equal one built
    // separately.
    EXPECT_EQ(c, clients[0]);
  }
  EXPECT_EQ(state.mailcow_clients->builds(), 1u);
  EXPECT_EQ(state.mailcow_clients->token_reads(), 1u);
  EXPECT_EQ(token_reads(), 1);
}

// The same rule seen through the workers. All four jobs are queued before the first wait, so they
// can overlap. Each has a domain of its own, so none of them can be refused because of another.
TEST_F(MailJobs, MailboxJobsOfOneHostRunningAtOnceBuildOneClient) {
  std::vector<Uuid> jobs;
  for (int i = 0; i < 4; ++i) {
    const auto a = mail_account();
    jobs.push_back(queue(JobKind::mailbox_create, mailbox(a, fmt::format("at-once-{}.example", i))));
  }
  for (const auto& job : jobs) ASSERT_EQ(wait_for(job).status, "succeeded");
  EXPECT_EQ(state.mailcow_clients->builds(), 1u);
  EXPECT_EQ(token_reads(), 1);
}

TEST_F(MailJobs, TwoAccountsRacingForOneDomainEndWithOneRowAndOneRefusal) {
  const auto a = mail_account();
  const auto b = mail_account();
  const Uuid first = queue(JobKind::mailbox_create, mailbox(a, "race.example"));
  // Spelled with capitals on purpose: the two payloads name one domain, and the single row
  // expected below holds only if the spelling does not matter.
  const Uuid second = queue(JobKind::mailbox_create, mailbox(b, "Race.Example", "sales"));
  const auto one = wait_for(first);
  const auto two = wait_for(second);
  EXPECT_EQ(count("mail_domains"), "1");
  // The later one is refused: by the panel when the first one's row was there when it looked,
  // else by the service, which holds the domain already (and which it never asked for before).
  std::vector<std::string> outcomes{one.status + " " + one.error.value_or(""), two.status + " " + two.error.value_or("")};
  // Sorting makes the test independent of which job won. "failed ..." comes before "succeeded ",
  // so index 0 is the loser and index 1 the winner. The winner's text ends in a space because its
  // error is empty.
  std::ranges::sort(outcomes);
  EXPECT_EQ(outcomes[1], "succeeded ");
  // Cuts off the status word to get the bare error. For "failed validation: ..." the space is at
  // position 6 and the text from 7 on is kept, to be compared with the error in the notice below.
  const std::string refusal = outcomes[0].substr(outcomes[0].find(' ') + 1);
  EXPECT_TRUE(outcomes[0] == "failed validation: domain: mail domain belongs to another account" ||
              (outcomes[0].starts_with("failed helper: mailcow add_domain: api status 200: ") &&
               contains(outcomes[0], "domain_exists")))
      << outcomes[0];
  // The refused account got no mailbox row, and its failure is announced with its host.
  EXPECT_EQ(count("mailboxes"), "1");
  const auto failed = webhooks("mail.mailbox.create.failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].as_object().at("error").as_string(), refusal);
  EXPECT_EQ(failed[0].as_object().at("host_id").as_string(), remote_->host_id_text());
}

// Builds by hand what an attempt leaves behind when it stops after a given step: what the service
// holds, the panel's rows and the journal, all in agreement. Whatever the starting point, the job
// must finish with one domain row and one mailbox row.
TEST_F(MailJobs, AMailboxCreationResumedAfterEachStepEndsInOneMailbox) {
  for (int done = 0; done <= 4; ++done) {
    SCOPED_TRACE(done);
    const auto a = mail_account();
    const std::string domain = fmt::format("resumed{}.example", done);
    const auto payload = mailbox(a, domain);
    std::string steps = "[";
    std::optional<Uuid> domain_id, mailbox_id;
    // The conditions accumulate, so done = 3 also does the work of 1 and 2. From 1 on the journal
    // opens with domain_ensured, and for that reason the expected journal has domain_creation_sent
    // only when done is 0.
    if (done >= 1) {
      on_service("add/domain", fmt::format(R"({{"domain":"{}"}})", domain));
      domain_id = domain_row(a, domain);
      steps += fmt::format(R"({{"kind":"domain_ensured","domain_id":"{}"}})", text(*domain_id));
    }
    if (done >= 2) {
      on_service("add/mailbox", fmt::format(R"({{"local_part":"info","domain":"{}","password":"p","password2":"p"}})",
                                            domain));
      steps += R"(,{"kind":"mailbox_creation_sent"},{"kind":"mailbox_created_in_mailcow"})";
    }
    if (done >= 3) {
      mailbox_id = mailbox_row(a, *domain_id, "info");
      steps += fmt::format(R"(,{{"kind":"mailbox_row_inserted","mailbox_id":"{}"}})", text(*mailbox_id));
    }
    if (done >= 4) steps += R"(,{"kind":"webhook_fanned_out"})";
    steps += "]";
    // The finished journal lists each step once. Steps that were already recorded are kept and not
    // written a second time.
    const auto row = wait_for(resumed(JobKind::mailbox_create, payload, steps));
    ASSERT_EQ(row.status, "succeeded") << row.error.value_or("");
    EXPECT_EQ(joined(journal(row)),
              std::string(done == 0 ? "domain_creation_sent " : "") +
                  "domain_ensured mailbox_creation_sent mailbox_created_in_mailcow mailbox_row_inserted "
                  "webhook_fanned_out");
    EXPECT_EQ(count("mail_domains", fmt::format("domain = '{}'", domain)), "1");
    EXPECT_EQ(count("mailboxes", fmt::format("account_id = '{}'", text(a.id))), "1");
    // When the earlier attempt had already written the row, the job must keep that row with its
    // id. A delete followed by a new insert would still pass the count above but not this check.
    if (mailbox_id) {
      EXPECT_EQ(value(fmt::format("SELECT id::text FROM mailboxes WHERE account_id = '{}'", text(a.id))),
                text(*mailbox_id));
    }
  }
  // One mailbox for each pass, 0 to 4. The job made it in the first two passes and the test in the
  // other three, and no pass left a second one behind.
  EXPECT_EQ(mail_->mailboxes().size(), 5u);
}

// The domain goes to the service spelled as given, while the resumed jobs below use small letters
// and must still find the same row. Capitals therefore matter in the request but not in the
// lookup.
TEST_F(MailJobs, AMailDomainJobRecordsAnnouncesAndResumes) {
  const auto a = mail_account();
  const auto row = run_job(JobKind::mail_domain_create, mdc::Payload{AccountId(a.id), "Mixed.Example"});
  ASSERT_EQ(row.status, "succeeded") << row.error.value_or("");
  EXPECT_EQ(joined(journal(row)),
            "domain_creation_sent domain_created_in_mailcow domain_row_inserted webhook_fanned_out");
  ASSERT_EQ(sent("add/domain").size(), 1u);
  EXPECT_EQ(sent("add/domain")[0].body,
            R"({"domain":"Mixed.Example","description":"Created by halvenore for Mixed.Example","aliases":100,)"
            R"("mailboxes":100,"defquota":1024,"maxquota":10240,"quota":102400,"active":1,"rl_value":0,)"
            R"("rl_frame":"s","backupmx":0,"relay_all_recipients":0})");
  const std::string id = value("SELECT id::text FROM mail_domains");

  // Resumed after each step: the same row, announced again once the announcement had been made.
  const std::string sent_and_made = R"({"kind":"domain_creation_sent"},{"kind":"domain_created_in_mailcow"})";
  // The journals stop after the service's answer, after the row and after the notice. The first
  // one does not carry the row's id, so the job has to find the existing row by its domain name.
  const std::vector<std::string> journals = {
      "[" + sent_and_made + "]",
      fmt::format(R"([{},{{"kind":"domain_row_inserted","domain_id":"{}"}}])", sent_and_made, id),
      fmt::format(R"([{},{{"kind":"domain_row_inserted","domain_id":"{}"}},{{"kind":"webhook_fanned_out"}}])",
                  sent_and_made, id),
  };
  for (const auto& steps : journals) {
    const auto again = wait_for(resumed(JobKind::mail_domain_create, mdc::Payload{AccountId(a.id), "mixed.example"}, steps));
    ASSERT_EQ(again.status, "succeeded") << again.error.value_or("");
    EXPECT_EQ(joined(journal(again)),
              "domain_creation_sent domain_created_in_mailcow domain_row_inserted webhook_fanned_out");
  }
  EXPECT_EQ(value("SELECT count(*) || ' ' || string_agg(id::text, ',') FROM mail_domains"), "1 " + id);
  // One notice from the first job and one from each of the three resumed jobs. Receivers can
  // therefore get the same domain more than once, and a recorded webhook_fanned_out does not hold
  // back a repeat.
  EXPECT_EQ(webhooks("mail.domain.created").size(), 4u);
}

// A notice that cannot be queued leaves the work standing: each job succeeds, and its journal
// holds no notice, since none was made.
TEST_F(MailJobs, WorkStandsUnannouncedWhenItsNoticeCannotBeQueued) {
  const auto a = mail_account();
  sql("CREATE FUNCTION refuse_notices() RETURNS trigger LANGUAGE plpgsql AS "
      "$$ BEGIN RAISE EXCEPTION 'notices refused'; END $$");
  // A statement-level trigger fires on every INSERT into this table, even one that would add no
  // row. Only the notices are hit: the job's own rows and its journal go to other tables.
  sql("CREATE TRIGGER refuse_notices BEFORE INSERT ON outgoing_webhooks FOR EACH STATEMENT "
      "EXECUTE FUNCTION refuse_notices()");

  JobRow domain;
  // The job runs inside the log capture, so its row is assigned to a variable declared outside and
  // can be examined afterwards.
  const std::string out = hv::test::logged(
      [&] { domain = run_job(JobKind::mail_domain_create, mdc::Payload{AccountId(a.id), "quiet.example"}); });
  ASSERT_EQ(domain.status, "succeeded") << domain.error.value_or("");
  // The notice's failure is logged with the job error the queueing gave.
  const auto logged_error = hv::test::logged_field(out, "mail.domain.created: webhook insert failed", "error");
  ASSERT_TRUE(logged_error) << out;
  EXPECT_TRUE(logged_error->starts_with("db: fan out webhook: ")) << *logged_error;
  EXPECT_TRUE(contains(*logged_error, "notices refused")) << *logged_error;
  EXPECT_EQ(joined(journal(domain)), "domain_creation_sent domain_created_in_mailcow domain_row_inserted");
  EXPECT_EQ(count("mail_domains"), "1");

  // The domain's row is there from the job above, so the journal begins with domain_ensured and
  // has no domain_creation_sent.
  const auto created = run_job(JobKind::mailbox_create, mailbox(a, "quiet.example"));
  ASSERT_EQ(created.status, "succeeded") << created.error.value_or("");
  EXPECT_EQ(joined(journal(created)),
            "domain_ensured mailbox_creation_sent mailbox_created_in_mailcow mailbox_row_inserted");
  EXPECT_EQ(mail_->mailboxes().size(), 1u);

  const Uuid box = halvenord::ids::parse_uuid(value("SELECT id::text FROM mailboxes")).value();
  const auto deleted = run_job(JobKind::mailbox_delete, mbd::Payload{AccountId(a.id), box});
  ASSERT_EQ(deleted.status, "succeeded") << deleted.error.value_or("");
  EXPECT_EQ(joined(journal(deleted)), "mailbox_deleted_in_mailcow mailbox_row_deleted");
  EXPECT_TRUE(mail_->mailboxes().empty());
  EXPECT_EQ(count("mailboxes"), "0");
  // Three jobs tried to announce something and the trigger refused each one, so the empty table
  // shows that no notice slipped through.
  EXPECT_EQ(count("outgoing_webhooks"), "0");
}

// A deletion must be repeatable, because a job can be queued or taken up again after the work is
// done. The test covers a full run, a run with nothing left to delete, and a run resumed between
// the service and the row.
TEST_F(MailJobs, MailboxDeletionRunTwiceSucceedsTwice) {
  const auto a = mail_account();
  on_service("add/domain", R"({"domain":"gone.example"})");
  on_service("add/mailbox", R"({"local_part":"old","domain":"gone.example","password":"p","password2":"p"})");
  const Uuid domain = domain_row(a, "gone.example");
  const Uuid box = mailbox_row(a, domain, "old");
  const mbd::Payload payload{AccountId(a.id), box};

  const auto first = run_job(JobKind::mailbox_delete, payload);
  ASSERT_EQ(first.status, "succeeded") << first.error.value_or("");
  EXPECT_EQ(joined(journal(first)), "mailbox_deleted_in_mailcow mailbox_row_deleted webhook_fanned_out");
  ASSERT_EQ(sent("delete/mailbox").size(), 1u);
  EXPECT_EQ(sent("delete/mailbox")[0].body, R"(["old@gone.example"])");
  EXPECT_TRUE(mail_->mailboxes().empty());
  EXPECT_EQ(count("mailboxes"), "0");

  // The row is gone: done, announced again, nothing sent to the service.
  const auto second = run_job(JobKind::mailbox_delete, payload);
  ASSERT_EQ(second.status, "succeeded") << second.error.value_or("");
  EXPECT_EQ(joined(journal(second)), "webhook_fanned_out");
  // Still the one request of the first run. The address is built from the mailbox row, and with
  // the row gone there is none to send.
  EXPECT_EQ(sent("delete/mailbox").size(), 1u);
  const auto deleted = webhooks("mail.mailbox.deleted");
  ASSERT_EQ(deleted.size(), 2u);
  EXPECT_EQ(deleted[0].as_object().at("mailbox_id").as_string(), text(box));
  EXPECT_EQ(deleted[0].as_object().at("host_id").as_string(), remote_->host_id_text());

  // Resumed after its first step: the service is asked again, the row goes.
  on_service("add/mailbox", R"({"local_part":"next","domain":"gone.example","password":"p","password2":"p"})");
  const Uuid other = mailbox_row(a, domain, "next");
  const auto again = wait_for(resumed(JobKind::mailbox_delete, mbd::Payload{AccountId(a.id), other},
                                      R"([{"kind":"mailbox_deleted_in_mailcow"}])"));
  ASSERT_EQ(again.status, "succeeded") << again.error.value_or("");
  EXPECT_EQ(joined(journal(again)), "mailbox_deleted_in_mailcow mailbox_row_deleted webhook_fanned_out");
  EXPECT_EQ(count("mailboxes"), "0");
}

// The payload names account b but the mailbox of a. The lookup takes both into account, and the
// error reads as if the row did not exist, so it does not reveal that someone else has it.
TEST_F(MailJobs, MailboxDeletionOfAnotherAccountsMailboxIsRefused) {
  const auto a = mail_account();
  const auto b = mail_account();
  const Uuid box = mailbox_row(a, domain_row(a, "mine.example"), "info");
  const auto row = run_job(JobKind::mailbox_delete, mbd::Payload{AccountId(b.id), box});
  ASSERT_EQ(row.status, "failed");
  EXPECT_EQ(row.error.value_or(""), fmt::format("validation: mailbox_id: no mailbox row for {}", text(box)));
  // The rows were written by SQL alone, so any request in this list would have come from the job.
  EXPECT_TRUE(mail_->received().empty());
  EXPECT_EQ(count("mailboxes"), "1");
}

// The service refuses a repeat ("exists", "not found"). A job taken up after an attempt whose
// journal shows it asked the service takes that refusal as its own earlier request's work; a job
// whose journal shows no such request (a new one, or one cut off before it asked) fails with it.
TEST_F(MailJobs, OnlyAJobWhoseJournalShowsItAskedTakesTheServicesRefusalOfARepeatAsDone) {
  const auto a = mail_account();
  on_service("add/domain", R"({"domain":"cut1.example"})");  // its row never written
  // Here the panel knows the domain and the service has both the domain and the mailbox. The job
  // therefore gets past the domain step and meets the refusal at the mailbox.
  const Uuid d = domain_row(a, "cut2.example");
  on_service("add/domain", R"({"domain":"cut2.example"})");
  on_service("add/mailbox", R"({"local_part":"info","domain":"cut2.example","password":"p","password2":"p"})");
  on_service("add/domain", R"({"domain":"cut3.example"})");
  const std::string ensured = fmt::format(R"({{"kind":"domain_ensured","domain_id":"{}"}})", text(d));
  struct Case {
    std::string name;
    std::function<Uuid(const std::string&)> queue;  // the job, taken up with the given journal
    std::string unasked, asked;                      // journals without and with the request
    std::string refusal;                             // the unasked job's error, up to the service's body
    std::string code;                                // the service's word in it
  };
  const std::vector<Case> cases = {
      {"domain created in place",
       [&](const std::string& j) { return resumed(JobKind::mailbox_create, mailbox(a, "cut1.example"), j); }, "[]",
       R"([{"kind":"domain_creation_sent"}])", "helper: mailcow add_domain: api status 200: ", "domain_exists"},
      {"mailbox", [&](const std::string& j) { return resumed(JobKind::mailbox_create, mailbox(a, "cut2.example"), j); },
       "[" + ensured + "]", "[" + ensured + R"(,{"kind":"mailbox_creation_sent"}])",
       "helper: mailcow add_mailbox: api status 200: ", "object_exists"},
      {"mail domain",
       [&](const std::string& j) {
         return resumed(JobKind::mail_domain_create, mdc::Payload{AccountId(a.id), "cut3.example"}, j);
       },
       "[]", R"([{"kind":"domain_creation_sent"}])", "helper: mailcow add_domain: api status 200: ", "domain_exists"},
      {"filter deletion",
       [&](const std::string& j) { return resumed(JobKind::filter_delete, fd::Payload{AccountId(a.id), d, 4242}, j); },
       "[]", R"([{"kind":"filter_deletion_sent"}])", "helper: mailcow delete_filter: api status 200: ",
       "filter_not_found"},
  };
  // The unasked job has to run first. For cut1 the asked job writes the domain's row, and after
  // that an unasked job would find the domain settled and be refused at the mailbox instead, with
  // a different error.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto refused = wait_for(c.queue(c.unasked));
    ASSERT_EQ(refused.status, "failed");
    EXPECT_TRUE(refused.error.value_or("").starts_with(c.refusal)) << refused.error.value_or("");
    EXPECT_TRUE(contains(refused.error.value_or(""), c.code)) << refused.error.value_or("");
    const auto taken_up = wait_for(c.queue(c.asked));
    EXPECT_EQ(taken_up.status, "succeeded") << taken_up.error.value_or("");
  }
  // Each made its row once, when it went through.
  EXPECT_EQ(count("mail_domains", "domain IN ('cut1.example', 'cut3.example')"), "2");
  // The two mailboxes are those of cut1 and cut2, each from the job that had asked. The refused
  // jobs wrote none.
  EXPECT_EQ(count("mailboxes", fmt::format("account_id = '{}'", text(a.id))), "2");
}

// A new request for an address the service holds fails with the service's refusal: no second
// announcement, and the new password is not taken for applied.
TEST_F(MailJobs, ASecondMailboxOfOneAddressFailsWithTheServicesRefusal) {
  const auto a = mail_account();
  ASSERT_EQ(run_job(JobKind::mailbox_create, mailbox(a, "twice.example")).status, "succeeded");
  auto again = mailbox(a, "twice.example");
  // The quota and the hash differ from the first request, so the checks at the end would show it
  // if the refused job had changed the row or the service's mailbox.
  again.quota_mb = 2048;
  again.password_bcrypt = "$2b$12$abcdefghijklmnopqrstuu5NFfUXvtGQRuR1Q2yJpWTRMGLszZpS.";
  const auto row = run_job(JobKind::mailbox_create, again);
  ASSERT_EQ(row.status, "failed");
  EXPECT_TRUE(row.error.value_or("").starts_with("helper: mailcow add_mailbox: api status 200: ")) << *row.error;
  EXPECT_TRUE(contains(row.error.value_or(""), "object_exists")) << *row.error;
  // The journal stops at the request. The job recorded that it was about to ask, got the refusal
  // and failed. Its own fresh mailbox_creation_sent does not make the refusal count as success,
  // only one from an earlier attempt does.
  EXPECT_EQ(joined(journal(row)), "domain_ensured mailbox_creation_sent");
  EXPECT_EQ(webhooks("mail.mailbox.created").size(), 1u);
  ASSERT_EQ(webhooks("mail.mailbox.create.failed").size(), 1u);
  EXPECT_EQ(webhooks("mail.mailbox.create.failed")[0].as_object().at("error").as_string(), *row.error);
  EXPECT_EQ(value("SELECT quota_mb::text FROM mailboxes"), "512");
  ASSERT_EQ(mail_->mailboxes().size(), 1u);
  EXPECT_EQ(mail_->mailboxes()[0].password, std::string("{BLF-CRYPT}") + hash);
}

// The mailbox deletion takes the service's "not found" as done: the panel's row of a mailbox the
// service no longer holds goes, whoever removed it there.
TEST_F(MailJobs, AMailboxDeletionFindingTheMailboxGoneOnTheServiceRemovesItsRow) {
  const auto a = mail_account();
  const Uuid d = domain_row(a, "cut2.example");
  on_service("add/domain", R"({"domain":"cut2.example"})");
  const Uuid gone = mailbox_row(a, d, "gone");
  // The empty journal shows that the mailbox deletion needs no earlier request to accept "not
  // found". The filter deletion does need one, as the cases of the test before last show.
  auto row = wait_for(resumed(JobKind::mailbox_delete, mbd::Payload{AccountId(a.id), gone}, "[]"));
  ASSERT_EQ(row.status, "succeeded") << row.error.value_or("");
  EXPECT_EQ(joined(journal(row)), "mailbox_deleted_in_mailcow mailbox_row_deleted webhook_fanned_out");
  EXPECT_EQ(count("mailboxes", fmt::format("id = '{}'", text(gone))), "0");

  // Any other refusal still fails the job and keeps the row.
  const Uuid kept = mailbox_row(a, d, "kept");
  on_service("add/mailbox", R"({"local_part":"kept","domain":"cut2.example","password":"p","password2":"p"})");
  // The service holds this mailbox, so without the scripted answer the deletion would go through.
  // The refusal is of another sort than "not found", and the row must survive it.
  mail_->script("delete/mailbox", {MailFault::Kind::refuse});
  row = run_job(JobKind::mailbox_delete, mbd::Payload{AccountId(a.id), kept});
  ASSERT_EQ(row.status, "failed");
  EXPECT_TRUE(row.error.value_or("").starts_with("helper: mailcow delete_mailbox: api status 200: ")) << *row.error;
  EXPECT_EQ(count("mailboxes", fmt::format("id = '{}'", text(kept))), "1");
}

// Another account's domain never reaches this account's mail service.
TEST_F(MailJobs, AnotherAccountsDomainIsRefusedBeforeTheServiceIsAsked) {
  const auto a = mail_account();
  const auto b = mail_account();
  domain_row(a, "taken.example");
  const std::string refusal = "validation: domain: mail domain belongs to another account";
  // Both kinds must give the same error. The first name is written with capitals, so the check for
  // the owner has to ignore case as well.
  for (const auto& [kind, name] : {std::pair{JobKind::mail_domain_create, "Taken.Example"},
                                   std::pair{JobKind::mailbox_create, "taken.example"}}) {
    SCOPED_TRACE(name);
    const auto row = kind == JobKind::mail_domain_create
                         ? run_job(kind, mdc::Payload{AccountId(b.id), name})
                         : run_job(kind, mailbox(b, name));
    ASSERT_EQ(row.status, "failed");
    EXPECT_EQ(row.error.value_or(""), refusal);
  }
  EXPECT_TRUE(mail_->received().empty());
  EXPECT_TRUE(mail_->domains().empty());
}

// Each failure must appear twice with the same text, in the job row and in the notice. The notice
// has a host_id only when the account has a host, which is what host_in_notice states.
TEST_F(MailJobs, FailuresAreReportedAndAnnounced) {
  struct Case {
    std::string name;
    std::function<void(MailJobs&)> arrange;
    bool remote = true;
    std::string error;
    bool host_in_notice = true;
  };
  const std::vector<Case> cases = {
      {"the service refuses the mailbox",
       [](MailJobs& t) { t.mail_->script("add/mailbox", {MailFault::Kind::refuse}); }, true,
       R"(helper: mailcow add_mailbox: api status 200: {"type":"danger","log":["halvenord-stub"],"msg":["access_denied"]})"},
      {"the service refuses the domain", [](MailJobs& t) { t.mail_->script("add/domain", {MailFault::Kind::status, 500, "down"}); },
       true, "helper: mailcow add_domain: api status 500: down"},
      {"the account's host has no mail service", [](MailJobs&) {}, false,
       "validation: host.mailcow_api_url: host has no Mailcow URL configured", false},
      {"a wrong token", [](MailJobs& t) { t.write_token("not-the-key"); }, true, "helper: mailcow add_domain: auth"},
  };
  int n = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Without this, the cached client of the previous case would be used again with its good key,
    // and the wrong token would not be read at all.
    kinds::mail_common::evict_host(state, remote_->host_id());
    tc.arrange(*this);
    const auto a = add_account({.remote = tc.remote});
    // Every case gets a new account and a new domain, so neither a row nor a domain on the service
    // left by an earlier case can change where the job fails.
    const auto row = run_job(JobKind::mailbox_create, mailbox(a, fmt::format("fail{}.example", ++n)));
    ASSERT_EQ(row.status, "failed");
    EXPECT_EQ(row.error.value_or(""), tc.error);
    const auto failed = webhooks("mail.mailbox.create.failed");
    // Notices of earlier cases are still in the list, so the one wanted is picked by its account,
    // which is new in each case.
    const auto it = std::ranges::find_if(failed, [&](const auto& v) { return v.as_object().at("account_id").as_string() == text(a.id); });
    ASSERT_NE(it, failed.end());
    EXPECT_EQ(it->as_object().at("error").as_string(), tc.error);
    EXPECT_EQ(it->as_object().contains("host_id"), tc.host_in_notice);
    // Puts the right token back for the case that follows. It takes effect there because the loop
    // evicts the client first.
    write_token(mail_key);
  }
}

// Calls the two lookups directly, without a job. client_for_account returns the reason for a
// failure, while client_for_account_opt turns the same failure into a null client.
TEST_F(MailJobs, TheTokenIsReadThroughTheHostsHelper) {
  const auto a = mail_account();
  // White space around the token is not part of it.
  write_token(std::string(" \t") + mail_key + "\r\n");
  auto client = run(kinds::mail_common::client_for_account(state, a.id));
  ASSERT_TRUE(client.has_value()) << client.error().to_string();
  // Tab, space, carriage return and newline around the token are gone, and what remains is exactly
  // the key.
  EXPECT_EQ((*client)->api_key(), mail_key);
  EXPECT_EQ((*client)->base_url(), mail_->url());

  struct Case {
    std::string name;
    std::function<void(MailJobs&)> arrange;
    std::string error;  // its start
  };
  // Only the start of each error is compared. For the missing file everything after "helper: "
  // comes from the helper and is not fixed here.
  const std::vector<Case> cases = {
      {"not UTF-8", [](MailJobs& t) { t.write_token("\xff\xfe"); }, "internal: mailcow_api.token contains non-utf8 bytes"},
      {"no file", [](MailJobs& t) { fs::remove(t.token_file()); },
       "helper: "},
  };
  for (const auto& tc : cases) {
    // A lookup that succeeded leaves its client in the cache, so without the eviction the changed
    // or removed file would go unnoticed and the lookup would still succeed.
    kinds::mail_common::evict_host(state, remote_->host_id());
    tc.arrange(*this);
    auto failed = run(kinds::mail_common::client_for_account(state, a.id));
    ASSERT_FALSE(failed.has_value()) << tc.name;
    EXPECT_TRUE(failed.error().to_string().starts_with(tc.error)) << tc.name << ": " << failed.error().to_string();
    EXPECT_EQ(run(kinds::mail_common::client_for_account_opt(state, a.id)), nullptr) << tc.name;
  }

  // An account without a host, and no account at all.
  const auto local = add_account();
  auto none = run(kinds::mail_common::client_for_account(state, local.id));
  ASSERT_FALSE(none.has_value());
  // The lookup's wording. The mailbox job in the test above reports the same condition with
  // "configured" added, so the two texts have to be kept apart.
  EXPECT_EQ(none.error().to_string(), "validation: host.mailcow_api_url: host has no Mailcow URL");
  auto missing = run(kinds::mail_common::client_for_account(state, new_id()));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().to_string(), "validation: account_id: no hosting_account row");
}

// ---- aliases and the catch-all ----

class MailAliasJobs : public MailJobs {
 protected:
  // A mail domain of `a` known to the service and the panel.
  Uuid mail_domain(const Account& a, const std::string& domain) {
    // Both sides are needed: the service for the requests that name the domain, the panel's row
    // for its id and its owner. Tests that want no request to the service use domain_row alone.
    on_service("add/domain", fmt::format(R"({{"domain":"{}"}})", domain));
    return domain_row(a, domain);
  }
  // The trailing true is the active flag. For a catch-all the address is "@" followed by the
  // domain, and the kind must be given, because the default is a forwarder.
  static ac::Payload alias(const Account& a, const Uuid& domain_id, std::string domain, std::string address,
                           std::string goto_, std::string kind = "forwarder") {
    return {AccountId(a.id), domain_id, std::move(domain), std::move(address), std::move(goto_), std::move(kind), true};
  }
  // address goto kind mailcow_id of the row of `address`.
  std::string alias_row(const std::string& address) {
    // The row's own id comes first, so its 36 characters can be cut off to compare two states of a
    // row. coalesce is needed because joining a NULL mailcow_id would make the whole text NULL.
    return value(fmt::format("SELECT id || ' ' || goto || ' ' || kind || ' ' || coalesce(mailcow_id::text, '-') || ' ' "
                             "|| active FROM mail_aliases WHERE address = '{}'",
                             address));
  }
  std::optional<hv::test::StubAlias> on_stub(const std::string& address) {
    // Returns a copy of the first alias with this address as the service holds it now, or nothing
    // when there is none. Callers that dereference it directly rely on the alias being there.
    for (auto& x : mail_->aliases())
      if (x.address == address) return x;
    return std::nullopt;
  }
};

// The changes of one domain's addresses and settings run one at a time: they share its key.
TEST_F(MailAliasJobs, ChangesOfOneDomainsAddressesAndSettingsShareTheDomainsKey) {
  using halvenord::jobs::SerialisationKey;
  const auto a = mail_account();
  const Uuid d = domain_row(a, "keyed.example");
  const Uuid row = new_id();
  // A catch-all row is used, so the deletion's key is checked for an alias that stands for the
  // whole domain and not for one address.
  sql(fmt::format("INSERT INTO mail_aliases (id, account_id, domain_id, address, goto, kind, mailcow_id, active) "
                  "VALUES ('{}', '{}', '{}', '@keyed.example', 'x@y.test', 'catch_all', 7, true)",
                  text(row), text(a.id), text(d)));
  const std::optional<SerialisationKey> expected = SerialisationKey::mail_domain(d);
  auto created = run(ac::Kind::serialisation_key(state, alias(a, d, "keyed.example", "@keyed.example", "x@y.test")));
  ASSERT_TRUE(created.has_value());
  EXPECT_EQ(*created, expected);
  // The payload names only the alias row, not its domain, so the key can come only from a lookup
  // of that row. With the wrong key, a deletion could run beside a creation in the same domain.
  auto deleted = run(ad::Kind::serialisation_key(state, ad::Payload{AccountId(a.id), row}));
  ASSERT_TRUE(deleted.has_value());
  EXPECT_EQ(*deleted, expected);
  auto edited = run(dse::Kind::serialisation_key(state, dse::Payload{AccountId(a.id), d, 2048, std::nullopt, std::nullopt}));
  ASSERT_TRUE(edited.has_value());
  EXPECT_EQ(*edited, expected);
  // An alias row already gone has nothing left to order.
  auto gone = run(ad::Kind::serialisation_key(state, ad::Payload{AccountId(a.id), new_id()}));
  ASSERT_TRUE(gone.has_value());
  // No key is a valid answer and not an error: the job may still run, but it does not wait for
  // others of the domain.
  EXPECT_EQ(*gone, std::nullopt);
}

// The service assigns the alias id, so the row can be written only after the service has answered.
// The same id must be in the service's list, in the row and in the journal.
TEST_F(MailAliasJobs, AForwarderIsCreatedOnTheServiceThenRecordedWithItsId) {
  const auto a = mail_account();
  const Uuid d = mail_domain(a, "example.org");
  const auto row = run_job(JobKind::alias_create, alias(a, d, "example.org", "sales@example.org", "a@x.test,b@y.test"));
  ASSERT_EQ(row.status, "succeeded") << row.error.value_or("");
  EXPECT_EQ(joined(journal(row)), "alias_created_in_mailcow alias_row_upserted");
  ASSERT_EQ(sent("add/alias").size(), 1u);
  EXPECT_EQ(sent("add/alias")[0].body,
            R"({"address":"sales@example.org","goto":"a@x.test,b@y.test","active":1,"goto_null":0})");
  const auto listed = on_stub("sales@example.org");
  ASSERT_TRUE(listed);
  const auto stored = alias_row("sales@example.org");
  // The row's own id is random, so only the part after it is compared.
  EXPECT_TRUE(stored.ends_with(fmt::format(" a@x.test,b@y.test forwarder {} true", listed->id))) << stored;
  EXPECT_EQ(row.result->as_object().at("steps").as_array()[0].as_object().at("mailcow_id").as_int64(), listed->id);
}

// The marker address means "discard". It is not sent as a target: the request has an empty goto
// and goto_null 1, while the row keeps the marker so that the panel can tell what was chosen.
TEST_F(MailAliasJobs, ADiscardingCatchAllIsSentAsGotoNullAndKeepsTheMarkerInItsRow) {
  const auto a = mail_account();
  const Uuid d = mail_domain(a, "example.org");
  const std::string discard(mailcow::CATCHALL_DISCARD_ADDRESS);
  const auto row = run_job(JobKind::alias_create, alias(a, d, "example.org", "@example.org", discard, "catch_all"));
  ASSERT_EQ(row.status, "succeeded") << row.error.value_or("");
  ASSERT_EQ(sent("add/alias").size(), 1u);
  EXPECT_EQ(sent("add/alias")[0].body, R"({"address":"@example.org","goto":"","active":1,"goto_null":1})");
  EXPECT_TRUE(alias_row("@example.org").ends_with(" " + discard + " catch_all " +
                                                  std::to_string(on_stub("@example.org")->id) + " true"));

  // Set again to a mailbox: the same row (same id), the new target on the service and in the row.
  const std::string before = alias_row("@example.org").substr(0, 36);
  ASSERT_EQ(run_job(JobKind::alias_create, alias(a, d, "example.org", "@example.org", "info@example.org", "catch_all"))
                .status,
            "succeeded");
  // The first 36 characters are the row's UUID. The repeated creation has to update the row of
  // this address, so that references to its id stay valid.
  EXPECT_EQ(alias_row("@example.org").substr(0, 36), before);
  EXPECT_EQ(on_stub("@example.org")->goto_, "info@example.org");
  EXPECT_FALSE(on_stub("@example.org")->goto_null);
  EXPECT_EQ(count("mail_aliases"), "1");
  // The service held one alias of the address throughout: the former went before the new one.
  EXPECT_EQ(sent("delete/alias").size(), 1u);
  EXPECT_EQ(mail_->aliases().size(), 1u);
  // The replacement has a new id on the service, since the old alias was deleted and another
  // added. The row must take over that id, or a later deletion would look for an alias that is
  // gone.
  EXPECT_TRUE(alias_row("@example.org").ends_with(" " + std::to_string(on_stub("@example.org")->id) + " true"));
}

TEST_F(MailAliasJobs, AResumedCreationFindsTheAliasItsFirstAttemptMadeAndRecordsIt) {
  const auto a = mail_account();
  const Uuid d = mail_domain(a, "example.org");
  // The first attempt created the alias and journalled it, then its worker was lost.
  on_service("add/alias", R"({"address":"team@example.org","goto":"a@x.test","active":1,"goto_null":0})");
  const auto id = on_stub("team@example.org")->id;
  const Uuid job = resumed(JobKind::alias_create, alias(a, d, "example.org", "team@example.org", "a@x.test"),
                           fmt::format(R"([{{"kind":"alias_created_in_mailcow","mailcow_id":{}}}])", id));
  const auto row = wait_for(job);
  ASSERT_EQ(row.status, "succeeded") << row.error.value_or("");
  // Listed, not added again (the one request is the first attempt's); the row has its id.
  EXPECT_EQ(sent("add/alias").size(), 1u);
  // The job asks for the domain's list once and finds the address there. Had it added the alias
  // without looking, the count above would be 2.
  EXPECT_EQ(sent("get/alias/all/example.org").size(), 1u);
  EXPECT_TRUE(alias_row("team@example.org").ends_with(fmt::format(" a@x.test forwarder {} true", id)));
  EXPECT_EQ(mail_->aliases().size(), 1u);
}

// Alias creation journals nothing before its request, unlike mailbox creation, so after a refusal
// the journal is empty and no row is written.
TEST_F(MailAliasJobs, ACreationTheServiceRefusesRecordsNothing) {
  const auto a = mail_account();
  const Uuid d = mail_domain(a, "example.org");
  mail_->script("add/alias", MailFault(MailFault::Kind::refuse));
  const auto row = run_job(JobKind::alias_create, alias(a, d, "example.org", "x@example.org", "a@x.test"));
  ASSERT_EQ(row.status, "failed");
  EXPECT_TRUE(row.error.value_or("").starts_with("helper: mailcow add_alias: api status 200: ")) << *row.error;
  EXPECT_TRUE(journal(row).empty());
  EXPECT_EQ(count("mail_aliases"), "0");
}

TEST_F(MailAliasJobs, DeletionRemovesTheListedAliasAndCountsAnUnlistedOneAsGone) {
  const auto a = mail_account();
  const auto b = mail_account();
  const Uuid d = mail_domain(a, "example.org");
  for (const char* address : {"one@example.org", "two@example.org", "three@example.org"})
    ASSERT_EQ(run_job(JobKind::alias_create, alias(a, d, "example.org", address, "a@x.test")).status, "succeeded");
  const auto id_of = [&](const std::string& address) {
    return *halvenord::ids::parse_uuid(value(fmt::format("SELECT id FROM mail_aliases WHERE address = '{}'", address)));
  };
  const auto two = on_stub("two@example.org")->id;
  // "two" is gone from the service already (an earlier attempt deleted it); "three" has no id.
  on_service("delete/alias", fmt::format("[{}]", two));
  // With no id in the row there is nothing to ask the service to delete. The job is expected to
  // remove the row without a request.
  sql("UPDATE mail_aliases SET mailcow_id = NULL WHERE address = 'three@example.org'");

  struct Case {
    std::string address;
    const Account* as;
    std::size_t deletes;  // delete/alias requests it makes
    std::string rows_left;
  };
  // The number of rows goes 3, 3, 2, 1, 0. The first case names account b with a's alias: the job
  // succeeds and journals both steps, yet sends nothing and leaves the row. The second case then
  // finds the same row and deletes it.
  const std::vector<Case> cases = {
      {"one@example.org", &b, 0, "3"},  // another account's: nothing
      {"one@example.org", &a, 1, "2"},
      {"two@example.org", &a, 0, "1"},
      {"three@example.org", &a, 0, "0"},
  };
  std::size_t deletes = sent("delete/alias").size();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    // The id is read just before each job. That works because every address is still in the table
    // when its turn comes, including the one that the first case leaves alone.
    const auto row = run_job(JobKind::alias_delete, ad::Payload{AccountId(c.as->id), id_of(c.address)});
    ASSERT_EQ(row.status, "succeeded") << row.error.value_or("");
    EXPECT_EQ(joined(journal(row)), "alias_deleted_in_mailcow alias_row_deleted");
    EXPECT_EQ(sent("delete/alias").size() - deletes, c.deletes);
    deletes = sent("delete/alias").size();
    EXPECT_EQ(count("mail_aliases"), c.rows_left);
  }
  EXPECT_EQ(on_stub("one@example.org"), std::nullopt);
}

// ---- domain settings ----

TEST_F(MailAliasJobs, DomainSettingsMergeWithTheRowAndReachServiceAndRow) {
  // The cases build on each other and must stay in this order. A field left out keeps the row's
  // value but is still sent, so each request carries all three settings.
  const auto a = mail_account();
  const auto b = mail_account();
  const Uuid d = mail_domain(a, "example.org");
  struct Case {
    dse::Payload payload;
    std::string body;  // sent to edit/domain; empty: no request
    std::string row;   // quota cap active after the job
    std::string error;
  };
  // Traced through the row: the first case sends the defaults, the second sets active to 0, and
  // the third sends active 0 again because the second stored it. The limit of 0 in the third is a
  // real value and not "left out". In the fourth, b does not own the domain, so nothing changes.
  const std::vector<Case> cases = {
      {{AccountId(a.id), d, std::nullopt, std::nullopt, std::nullopt},
       R"({"items":["example.org"],"attr":{"defquota":1024,"mailboxes":100,"active":1}})", "1024 100 true", ""},
      {{AccountId(a.id), d, std::nullopt, std::nullopt, false},
       R"({"items":["example.org"],"attr":{"defquota":1024,"mailboxes":100,"active":0}})", "1024 100 false", ""},
      {{AccountId(a.id), d, 2048, 0, std::nullopt},
       R"({"items":["example.org"],"attr":{"defquota":2048,"mailboxes":0,"active":0}})", "2048 0 false", ""},
      {{AccountId(b.id), d, 1, 1, true}, "", "2048 0 false",
       "validation: domain_id: mail domain not found for account"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const std::size_t before = sent("edit/domain").size();
    const auto row = run_job(JobKind::domain_settings_edit, c.payload);
    if (c.error.empty()) {
      ASSERT_EQ(row.status, "succeeded") << row.error.value_or("");
      EXPECT_EQ(joined(journal(row)), "domain_edited_in_mailcow domain_row_updated");
      ASSERT_EQ(sent("edit/domain").size(), before + 1);
      EXPECT_EQ(sent("edit/domain").back().body, c.body);
    } else {
      EXPECT_EQ(row.status, "failed");
      EXPECT_EQ(row.error.value_or(""), c.error);
      EXPECT_EQ(sent("edit/domain").size(), before);
    }
    EXPECT_EQ(value(fmt::format("SELECT default_quota_mb || ' ' || max_mailboxes || ' ' || active FROM mail_domains "
                                "WHERE id = '{}'",
                                text(d))),
              c.row);
  }
  // A refusal of the service leaves the row and records nothing.
  mail_->script("edit/domain", MailFault(MailFault::Kind::refuse));
  const auto refused = run_job(JobKind::domain_settings_edit, dse::Payload{AccountId(a.id), d, 4096, 7, true});
  ASSERT_EQ(refused.status, "failed");
  EXPECT_TRUE(refused.error.value_or("").starts_with("helper: mailcow edit_domain: api status 200: "));
  EXPECT_TRUE(journal(refused).empty());
  EXPECT_EQ(value(fmt::format("SELECT default_quota_mb || ' ' || max_mailboxes FROM mail_domains WHERE id = '{}'", text(d))),
            "2048 0");
}

// ---- filters, spam policy and spam score ----

class MailFilterJobs : public MailJobs {
 protected:
  // A mailbox `local`@`domain` of `a` in the panel's tables.
  Uuid mailbox_of(const Account& a, const std::string& domain, const std::string& local = "info") {
    // Makes the domain's row as well, on every call, so a second mailbox in the same domain should
    // be added with mailbox_row. The service is told of neither.
    return mailbox_row(a, domain_row(a, domain), local);
  }
  // action target_id details of the audit rows of `action`, oldest first.
  std::string audited(const std::string& action) {
    // The leading "true" means that the row has no acting user, as expected of work done by a job.
    // The details are compared in PostgreSQL's jsonb text form, with a space after each colon and
    // shorter keys first, which is why username stands before account_id.
    return value(fmt::format("SELECT string_agg((actor_user_id IS NULL) || ' ' || target_kind || ' ' || target_id || "
                             "' ' || details::text, ' | ' ORDER BY id) FROM audit_log WHERE action = '{}'",
                             action));
  }
};

TEST_F(MailFilterJobs, AMailboxHoldingItsLimitOfFiltersGetsNoMore) {
  const auto a = mail_account();
  const Uuid box = mailbox_of(a, "full.example");
  // Fills the mailbox exactly to the limit, with a different description for each filter. The job
  // has to count them from the service, because the filters were added there directly.
  for (std::size_t i = 0; i < kinds::mail_common::max_filters_per_mailbox; ++i)
    on_service("add/filter", fmt::format(R"({{"username":"info@full.example","filter_type":"prefilter",)"
                                         R"("script_desc":"f{}","script_data":"keep;","active":1}})",
                                         i));
  // Another mailbox's filters do not count.
  on_service("add/filter", R"({"username":"other@full.example","filter_type":"prefilter","script_desc":"o",)"
                           R"("script_data":"keep;","active":1})");
  const auto before = sent("add/filter").size();
  const auto row = run_job(JobKind::filter_create, fc::Payload{AccountId(a.id), box, "prefilter", "one more", "keep;"});
  ASSERT_EQ(row.status, "failed");
  EXPECT_EQ(row.error.value_or(""), "validation: mailbox_id: filter limit reached (50 of 50)");
  // The baseline already contains the 51 filters added directly, so an equal count means that the
  // job sent no further add request.
  EXPECT_EQ(sent("add/filter").size(), before);
}

// The test takes the id from the service's list and expects the same one in the journal and in the
// audit row. The older filter with the same description is there to catch a lookup that stops at
// the first match.
TEST_F(MailFilterJobs, AFilterIsCreatedForTheMailboxAddressWithTheHighestIdOfItsDescription) {
  const auto a = mail_account();
  const Uuid box = mailbox_of(a, "example.org");
  // An older filter of the same description: the new one has the higher id.
  on_service("add/filter", R"({"username":"info@example.org","filter_type":"prefilter","script_desc":"Inv",)"
                           R"("script_data":"keep;","active":1})");
  const auto row = run_job(JobKind::filter_create,
                           fc::Payload{AccountId(a.id), box, "postfilter", "Inv", "require [\"fileinto\"];\n"});
  ASSERT_EQ(row.status, "succeeded") << row.error.value_or("");
  ASSERT_EQ(sent("add/filter").size(), 2u);  // the older filter's, then the job's
  EXPECT_EQ(sent("add/filter")[1].body,
            R"({"username":"info@example.org","filter_type":"postfilter","script_desc":"Inv",)"
            R"("script_data":"require [\"fileinto\"];\n","active":1})");
  const auto id = mail_->filters().back().id;
  // Guards the premise of the checks below: the newest filter has the higher id, so choosing the
  // highest id finds the job's own.
  EXPECT_GT(id, mail_->filters().front().id);
  EXPECT_EQ(hv::json::to_string(row.result->as_object().at("steps")),
            fmt::format(R"([{{"filter_id":{},"kind":"filter_created_in_mailcow"}}])", id));
  EXPECT_EQ(audited("mail.filter.created"),
            fmt::format(R"(true mail_filter {} {{"username": "info@example.org", "account_id": "{}", "mailbox_id": "{}", )"
                        R"("filter_type": "postfilter", "script_desc": "Inv"}})",
                        id, text(a.id), text(box)));

  // Deleted by id, whatever mailbox id the payload names.
  const Uuid gone = new_id();
  // The mailbox id is one that no row has, and the deletion still succeeds. It is copied into the
  // audit row as given, which the last check of this test relies on.
  const auto deleted = run_job(JobKind::filter_delete, fd::Payload{AccountId(a.id), gone, id});
  ASSERT_EQ(deleted.status, "succeeded") << deleted.error.value_or("");
  EXPECT_EQ(sent("delete/filter")[0].body, fmt::format("[{}]", id));
  EXPECT_EQ(mail_->filters().size(), 1u);
  EXPECT_EQ(joined(journal(deleted)), "filter_deletion_sent filter_deleted_in_mailcow");
  EXPECT_EQ(audited("mail.filter.deleted"),
            fmt::format(R"(true mail_filter {} {{"filter_id": {}, "account_id": "{}", "mailbox_id": "{}"}})", id, id,
                        text(a.id), text(gone)));
}

// The mailbox exists but belongs to b. Both kinds look it up for the account in the payload before
// anything else, so there is no step, no request and no audit row.
TEST_F(MailFilterJobs, AMailboxOfAnotherAccountIsRefusedBeforeTheServiceIsAsked) {
  const auto a = mail_account();
  const auto b = mail_account();
  const Uuid theirs = mailbox_of(b, "other.org");
  const auto filter = run_job(JobKind::filter_create, fc::Payload{AccountId(a.id), theirs, "prefilter", "d", "keep;"});
  ASSERT_EQ(filter.status, "failed");
  EXPECT_EQ(filter.error, fmt::format("validation: mailbox_id: no mailbox row for {}", text(theirs)));
  const auto score = run_job(JobKind::spam_score_edit, sse::Payload{AccountId(a.id), theirs, 5, 9});
  ASSERT_EQ(score.status, "failed");
  EXPECT_EQ(score.error, fmt::format("validation: mailbox_id: no mailbox row for {}", text(theirs)));
  EXPECT_TRUE(journal(filter).empty());
  EXPECT_TRUE(journal(score).empty());
  EXPECT_TRUE(mail_->received().empty());
  EXPECT_EQ(count("audit_log", "action LIKE 'mail.%'"), "0");
}

TEST_F(MailFilterJobs, RefusalsOfTheServiceFailTheJobWithoutAStep) {
  const auto a = mail_account();
  const Uuid box = mailbox_of(a, "example.org");
  // The payloads are of different types, so they are stored as JSON values and queued in that
  // form. An empty journal in a case means that the kind records nothing before it asks.
  struct Case {
    JobKind kind;
    boost::json::value payload;
    std::string path;
    std::string error;
    std::string journal = "";  // what it journalled before it asked (a deletion: that it asks)
  };
  const std::vector<Case> cases = {
      {JobKind::filter_create, hv::json::to_value(fc::Payload{AccountId(a.id), box, "prefilter", "d", "keep;"}),
       "add/filter", "helper: mailcow add_filter: api status 200: "},
      {JobKind::filter_delete, hv::json::to_value(fd::Payload{AccountId(a.id), box, 4}), "delete/filter",
       "helper: mailcow delete_filter: api status 200: ", "filter_deletion_sent"},
      {JobKind::spam_policy_add, hv::json::to_value(spa::Payload{AccountId(a.id), "example.org", "x@y.test", "bl"}),
       "add/domain-policy", "helper: mailcow add_domain_policy: api status 200: "},
      {JobKind::spam_policy_delete, hv::json::to_value(spd::Payload{AccountId(a.id), 4}), "delete/domain-policy",
       "helper: mailcow delete_domain_policy: api status 200: "},
      {JobKind::spam_score_edit, hv::json::to_value(sse::Payload{AccountId(a.id), box, 5, 9}), "edit/spam-score",
       "helper: mailcow edit_spam_score: api status 200: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // The refusal is scripted for the path of this case. It also answers the two deletions of id
    // 4, though no such filter or policy was ever added.
    mail_->script(c.path, MailFault(MailFault::Kind::refuse));
    const auto row = wait_for(queue(c.kind, c.payload));
    ASSERT_EQ(row.status, "failed");
    EXPECT_TRUE(row.error.value_or("").starts_with(c.error)) << row.error.value_or("");
    EXPECT_EQ(joined(journal(row)), c.journal);
  }
  // The audit row is written only once the service has accepted the change, so five refused jobs
  // leave none.
  EXPECT_EQ(count("audit_log", "action LIKE 'mail.%'"), "0");
}

// The domain has no row in the panel and the jobs still succeed: these kinds pass the name on
// without looking it up.
TEST_F(MailFilterJobs, PolicyEntriesGoToTheListTheyNameAndOtherTextToTheBlockList) {
  const auto a = mail_account();
  // Only the exact text "wl" means the allow list. "WL" goes to the block list, as any other text
  // would, but the audit row keeps the word as it was given.
  for (const std::string list : {"wl", "bl", "WL"}) {
    const auto row = run_job(JobKind::spam_policy_add,
                             spa::Payload{AccountId(a.id), "gone.example", list + "@sender.test", list});
    ASSERT_EQ(row.status, "succeeded") << row.error.value_or("");
    EXPECT_EQ(joined(journal(row)), "policy_added");
  }
  std::vector<std::string> held;
  for (const auto& p : mail_->policies()) held.push_back(p.object + " " + p.list + " " + p.domain);
  EXPECT_EQ(held, (std::vector<std::string>{"wl@sender.test wl gone.example", "bl@sender.test bl gone.example",
                                            "WL@sender.test bl gone.example"}));
  EXPECT_EQ(value("SELECT string_agg(target_id || ' ' || (details->>'list') || ' ' || (details->>'object_from'), ',' "
                  "ORDER BY id) FROM audit_log WHERE action = 'mail.spam_policy.added'"),
            "gone.example wl wl@sender.test,gone.example bl bl@sender.test,gone.example WL WL@sender.test");

  // Index 1 is the "bl" entry, the second one added. The deletion knows only this number, so its
  // audit row has the number as target and does not name the domain.
  const std::int64_t prefid = mail_->policies()[1].prefid;
  const auto deleted = run_job(JobKind::spam_policy_delete, spd::Payload{AccountId(a.id), prefid});
  ASSERT_EQ(deleted.status, "succeeded") << deleted.error.value_or("");
  EXPECT_EQ(joined(journal(deleted)), "policy_deleted");
  EXPECT_EQ(sent("delete/domain-policy")[0].body, fmt::format("[{}]", prefid));
  EXPECT_EQ(mail_->policies().size(), 2u);
  EXPECT_EQ(audited("mail.spam_policy.deleted"),
            fmt::format(R"(true mail_domain {} {{"prefid": {}, "account_id": "{}"}})", prefid, prefid, text(a.id)));
}

TEST_F(MailFilterJobs, ASpamScoreIsSentLowFirstInShortestFormAndAudited) {
  const auto a = mail_account();
  const Uuid box = mailbox_of(a, "example.org", "desk");
  struct Case {
    float low, high;
    std::string text, audit;
  };
  // The service gets the shortest text that gives the same float, so 7.3F is sent as 7.3 and 5
  // without a decimal point. The audit row holds the float widened to a double, where 7.3F becomes
  // 7.300000190734863. Equal limits, as in the third case, are accepted.
  const std::vector<Case> cases = {{5, 12.5F, "5,12.5", "5.0 12.5"},
                                   {1, 15, "1,15", "1.0 15.0"},
                                   {7.5F, 7.5F, "7.5,7.5", "7.5 7.5"},
                                   {7.3F, 9, "7.3,9", "7.300000190734863 9.0"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto row = run_job(JobKind::spam_score_edit, sse::Payload{AccountId(a.id), box, c.low, c.high});
    ASSERT_EQ(row.status, "succeeded") << row.error.value_or("");
    EXPECT_EQ(joined(journal(row)), "score_set");
    EXPECT_EQ(sent("edit/spam-score").back().body,
              fmt::format(R"({{"items":["desk@example.org"],"attr":{{"spam_score":"{}"}}}})", c.text));
    EXPECT_EQ(value("SELECT (details->>'low') || ' ' || (details->>'high') FROM audit_log WHERE action = "
                    "'mail.spam_score.set' ORDER BY id DESC LIMIT 1"),
              c.audit);
  }
  // DISTINCT reduces the audit rows of all four jobs to one value. If any of them named another
  // mailbox, address or account, the text would not match.
  EXPECT_EQ(value("SELECT DISTINCT target_id || ' ' || (details->>'username') || ' ' || (details->>'account_id') FROM "
                  "audit_log WHERE action = 'mail.spam_score.set'"),
            fmt::format("{} desk@example.org {}", text(box), text(a.id)));
}

// Unlike aliases, a filter is not looked up and taken over on a second attempt, so the service
// ends up with two of the same description.
TEST_F(MailFilterJobs, AResumedFilterCreationAddsTheFilterAgainAndReportsTheNewerOne) {
  const auto a = mail_account();
  const Uuid box = mailbox_of(a, "example.org");
  const fc::Payload payload{AccountId(a.id), box, "prefilter", "Again", "keep;"};
  // The first attempt created the filter and journalled it, then its worker was lost.
  on_service("add/filter", R"({"username":"info@example.org","filter_type":"prefilter","script_desc":"Again",)"
                           R"("script_data":"keep;","active":1})");
  const auto first = mail_->filters().back().id;
  const auto row = wait_for(resumed(JobKind::filter_create, payload,
                                    fmt::format(R"([{{"kind":"filter_created_in_mailcow","filter_id":{}}}])", first)));
  ASSERT_EQ(row.status, "succeeded") << row.error.value_or("");
  ASSERT_EQ(mail_->filters().size(), 2u);
  // The journal has one entry and not two: the new id took the place of the one recorded by the
  // first attempt.
  EXPECT_EQ(hv::json::to_string(row.result->as_object().at("steps")),
            fmt::format(R"([{{"filter_id":{},"kind":"filter_created_in_mailcow"}}])", mail_->filters().back().id));
}

}  // namespace
}  // namespace jobstest
