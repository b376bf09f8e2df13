// The mail routes of the user tree (/api/user/v1/me/mail/...) with the daemon's own sessions
// and API tokens, the real workers behind them, and the mail-service stand-in as the mail
// server of the enrolled host that the accounts live on: what a user asks, followed to the
// mail service and back into the lists.
#include "mail_fixture.hpp"

#include "common/json.hpp"
#include "daemon/routes/user/me/mail/aliases.hpp"
#include "daemon/routes/user/me/mail/mailboxes.hpp"

#include <boost/json/serialize.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

namespace mailtest {
namespace {

// Builds the body of a create request with a quota of 512 and the fixture's password, so the
// checks for 512 further down rest on this line. The doubled braces are fmt's escape for single
// ones. `extra` is pasted in just before the closing brace and has to bring its own leading comma.
// Nothing is escaped, so a quote or backslash in an argument would break the JSON.
std::string mailbox_body(const std::string& domain, const std::string& local, const std::string& extra = {}) {
  return fmt::format(R"({{"domain":"{}","local_part":"{}","quota_mb":512,"password":"{}"{}}})", domain, local, password,
                     extra);
}

// One mailbox is followed from creation to removal, and the steps depend on their order: `job` and
// `id` from the first request are used by the later ones, and the counts of one row and one
// mailbox hold only while nothing else has been created.
TEST_F(MailApi, AMailboxIsCreatedChangedAndDeletedThroughItsJobs) {
  const auto a = tenant("example.org");
  // Before anything: no mail domains, no mailboxes.
  EXPECT_EQ(send(a.as, Method::get, "/me/mail/domains").body, "[]");
  EXPECT_EQ(send(a.as, Method::get, "/me/mail/mailboxes").body, "[]");

  const Reply created = send(a.as, Method::post, "/me/mail/mailboxes", mailbox_body("example.org", "info"));
  // 202 says no more than that a job was queued; whether the mailbox came to be is known from
  // wait_for below. ASSERT stops here because there is no job id to go on with otherwise.
  ASSERT_EQ(created.status, 202) << created.body;
  const std::string job = job_of(created);
  ASSERT_EQ(wait_for(job), "succeeded");
  // The job carried the hash only; the mail service has the domain and the mailbox.
  const std::string hash = value(fmt::format("SELECT payload->>'password_bcrypt' FROM jobs WHERE id = '{}'", job));
  // The bcrypt prefix names variant 2b and cost 12. A complete bcrypt string is 60 characters: 7
  // of prefix, 22 of salt and 31 of digest.
  EXPECT_TRUE(hash.starts_with("$2b$12$")) << hash;
  EXPECT_EQ(hash.size(), 60u);
  // Searches the whole payload text of every job, so the plain password would be found under
  // whatever member name it was stored. A password with % or _ in it would act as a LIKE pattern
  // here.
  EXPECT_EQ(value(fmt::format("SELECT count(*) FROM jobs WHERE payload::text LIKE '%{}%'", password)), "0");
  ASSERT_EQ(mail->mailboxes().size(), 1u);
  // The service got the very hash of the payload behind its scheme prefix. Hashing again in the
  // worker would give another salt and so another string.
  EXPECT_EQ(mail->mailboxes()[0].password, "{BLF-CRYPT}" + hash);
  // Audited after the job, with its correlation id.
  EXPECT_EQ(value("SELECT target_kind || ' ' || target_id || ' ' || (details->>'job_id') || ' ' || "
                  "(details->>'quota_mb') || ' ' || (correlation_id = (SELECT correlation_id FROM jobs WHERE id = '" +
                  job + "')) FROM audit_log WHERE action = 'mail.mailbox.create.enqueue'"),
            "mailbox info@example.org " + job + " 512 true");

  // Listed, the display name defaulting to the local part.
  const auto domains = body_of(send(a.as, Method::get, "/me/mail/domains"));
  // No mail domain was set up in this test, so the one listed here was created along with the
  // mailbox.
  ASSERT_EQ(domains.as_array().size(), 1u);
  EXPECT_EQ(domains.as_array()[0].as_object().at("domain").as_string(), "example.org");
  const Reply listed = send(a.as, Method::get, "/me/mail/mailboxes");
  ASSERT_EQ(listed.status, 200);
  // Plain auto makes an array of its own, so the reference `box` below stays valid after the
  // parsed document, a temporary, is gone.
  const auto boxes = body_of(listed).as_array();
  ASSERT_EQ(boxes.size(), 1u);
  const auto& box = boxes[0].as_object();
  const std::string id(box.at("id").as_string());
  // The text is compared up to created_at, which differs on each run. This pins the order of the
  // members and that no other member, such as a password, stands among them; the time itself is
  // only checked for its UTC suffix.
  EXPECT_EQ(listed.body.substr(0, listed.body.find(",\"created_at\"")),
            fmt::format(R"([{{"id":"{}","domain":"example.org","local_part":"info","display_name":"info","quota_mb":512)", id));
  EXPECT_TRUE(box.at("created_at").as_string().ends_with("Z"));

  // The same request again is a second job, which fails with the service's refusal: the
  // address is taken, and nothing of the second request was applied.
  const Reply again = send(a.as, Method::post, "/me/mail/mailboxes", mailbox_body("example.org", "info"));
  // The route accepts the repeat, as it does not look for a taken address itself; the clash shows
  // only in the outcome of the job.
  ASSERT_EQ(again.status, 202);
  EXPECT_NE(job_of(again), job);
  const std::string repeated = wait_for(job_of(again));
  // The refusal came with HTTP status 200, so the worker has to read the outcome from the answer's
  // body. Going by the status alone would count this job as succeeded.
  EXPECT_TRUE(repeated.starts_with("failed: helper: mailcow add_mailbox: api status 200: ")) << repeated;
  EXPECT_NE(repeated.find("object_exists"), std::string::npos) << repeated;
  EXPECT_EQ(value("SELECT count(*) FROM mailboxes"), "1");

  // Quota and name change the panel's row only; {} changes nothing and is still audited.
  EXPECT_EQ(send(a.as, Method::patch, "/me/mail/mailboxes/" + id, R"({"quota_mb":2048,"display_name":"Info Desk"})")
                .status,
            204);
  EXPECT_EQ(send(a.as, Method::patch, "/me/mail/mailboxes/" + id, "{}").status, 204);
  EXPECT_EQ(value("SELECT quota_mb || ' ' || display_name FROM mailboxes WHERE id = '" + id + "'"), "2048 Info Desk");
  EXPECT_EQ(mail->mailboxes()[0].quota, 512u);
  // Ordered by id so that the two changes come out in the order they were made. A member left out
  // of the request is written as null, not dropped, and the members stand in jsonb's own order,
  // shorter names first.
  EXPECT_EQ(value("SELECT string_agg(details::text, ' ' ORDER BY id) FROM audit_log WHERE action = 'mail.mailbox.patch'"),
            R"({"quota_mb": 2048, "display_name": "Info Desk"} {"quota_mb": null, "display_name": null})");
  EXPECT_EQ(send(a.as, Method::patch, "/me/mail/mailboxes/" + id, R"({"quota_mb":0})").status, 422);

  // The list and the service are read right after this, so it has to return only when the job is
  // through.
  done(a.as, Method::delete_, "/me/mail/mailboxes/" + id);
  EXPECT_EQ(send(a.as, Method::get, "/me/mail/mailboxes").body, "[]");
  EXPECT_TRUE(mail->mailboxes().empty());
  // With the row gone the route itself answers 404 and queues nothing, unlike the repeated
  // creation above, which failed in its job.
  EXPECT_EQ(send(a.as, Method::delete_, "/me/mail/mailboxes/" + id).status, 404);
}

// The table follows the order of the checks: the members of the body, then whether the user has an
// account, then whether the domain is the account's. The cap on mailboxes comes last and is tried
// on its own below, since it needs rows to count.
TEST_F(MailApi, MailboxRequestsAreCheckedInTheirOrder) {
  const auto a = tenant("example.org");
  const uuid d = mail_domain(a, "example.org");
  // A user without an account is told about the body first.
  const uuid lone = add_user_with_role("", "hosting_user", "active");
  // This user has a valid session but no account. With the bad local part the answer is 422, with
  // a good one 404, which shows that the body is checked before the account.
  const As lone_as = session_as(lone, ::auth::SessionOrigin::User, "hv_session_user");
  const std::string jobs_before = jobs();
  struct Case {
    std::string name;
    // A pointer, so that a row can choose its sender; `a` and `lone_as` have to outlive the table.
    const As* as;
    std::string body;
    int status;
    // When empty, only the status is compared, as for the body without a quota.
    std::string detail;
  };
  // 64 characters is the longest local part allowed. One more is refused in the table, and exactly
  // 64 is accepted at the end of the test.
  const std::string l64(64, 'a');
  const std::vector<Case> cases = {
      {"upper case", &a.as, mailbox_body("example.org", "Info"), 422,
       "input validation: local_part: must match ^[a-z0-9._-]{1,64}$"},
      {"plus", &a.as, mailbox_body("example.org", "a+b"), 422,
       "input validation: local_part: must match ^[a-z0-9._-]{1,64}$"},
      {"65", &a.as, mailbox_body("example.org", l64 + "a"), 422,
       "input validation: local_part: must match ^[a-z0-9._-]{1,64}$"},
      {"empty", &a.as, mailbox_body("example.org", ""), 422,
       "input validation: local_part: must match ^[a-z0-9._-]{1,64}$"},
      {"9 bytes", &a.as, R"({"domain":"example.org","local_part":"x","quota_mb":1,"password":"123456789"})", 422,
       "input validation: password: must be >= 10 chars"},
      {"quota 0", &a.as, R"({"domain":"example.org","local_part":"x","quota_mb":0,"password":"1234567890"})", 422,
       "input validation: quota_mb: must be 1..=102400"},
      {"quota over", &a.as, R"({"domain":"example.org","local_part":"x","quota_mb":102401,"password":"1234567890"})",
       422, "input validation: quota_mb: must be 1..=102400"},
      {"no account, bad body", &lone_as, mailbox_body("example.org", "Info"), 422,
       "input validation: local_part: must match ^[a-z0-9._-]{1,64}$"},
      {"no account", &lone_as, mailbox_body("example.org", "info"), 404, "not found"},
      {"domain of nobody's site", &a.as, mailbox_body("elsewhere.org", "info"), 422,
       "input validation: domain: domain not owned by your account"},
      {"domain in other case", &a.as, mailbox_body("Example.org", "info"), 422,
       "input validation: domain: domain not owned by your account"},
      {"no quota", &a.as, R"({"domain":"example.org","local_part":"x","password":"1234567890"})", 422, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Reply r = send(*c.as, Method::post, "/me/mail/mailboxes", c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.detail.empty()) EXPECT_EQ(problem_detail(r), c.detail);
  }
  // Compared once after the loop, which covers all the rows: a refused request must leave no job
  // behind, whichever check refused it.
  EXPECT_EQ(jobs(), jobs_before);

  // The cap counts the rows there are: 3 of 3 refuses, 0 lifts it.
  exec("UPDATE mail_domains SET max_mailboxes = 3 WHERE id = '" + text(d) + "'");
  // Fills the domain up to its cap of 3. The next request has a valid local part that is not
  // taken, so the cap is the only thing that can refuse it.
  for (const char* local : {"a", "b", "c"}) mailbox_row(a, d, local);
  const Reply capped = send(a.as, Method::post, "/me/mail/mailboxes", mailbox_body("example.org", l64));
  EXPECT_EQ(capped.status, 422);
  EXPECT_EQ(problem_detail(capped),
            "input validation: domain: mailbox limit reached for example.org (3 of 3). Raise the limit in Domain "
            "Settings.");
  // The three rows stay in place, so the acceptance that follows shows that 0 means no limit and
  // not a limit of zero.
  exec("UPDATE mail_domains SET max_mailboxes = 0 WHERE id = '" + text(d) + "'");
  // The outer edges in one accepted request: 64 characters of local part, the largest quota of
  // 102400 and a password of exactly 10 characters.
  const Reply open = send(a.as, Method::post, "/me/mail/mailboxes",
                          R"({"domain":"example.org","local_part":")" + l64 +
                              R"(","quota_mb":102400,"password":"1234567890","display_name":""})");
  ASSERT_EQ(open.status, 202) << open.body;
  // The empty display name reaches the job as an empty string, hence nothing before the bar. It is
  // not replaced by the local part, as a missing name is in the first test. A null would have made
  // the whole SQL expression null.
  EXPECT_EQ(value("SELECT payload->>'display_name' || '|' || (payload->>'quota_mb') FROM jobs WHERE id = '" +
                  job_of(open) + "'"),
            "|102400");
}

// User b has a tenant of their own, so the refusals come from whose mail it is and not from
// lacking an account.
TEST_F(MailApi, AnotherUsersMailIsNotFoundAndMakesNoJob) {
  const auto a = tenant("example.org");
  const auto b = tenant("other.example");
  const uuid d = mail_domain(a, "example.org");
  // The mailbox is written as a row, while the alias and the catch-all are made through the
  // routes. Their jobs have to be finished before the number of jobs is noted, or the comparison
  // at the end would mean nothing.
  const uuid box = mailbox_row(a, d, "info");
  done(a.as, Method::post, "/me/mail/aliases",
       fmt::format(R"({{"domain_id":"{}","address":"sales@example.org","goto":["x@y.test"]}})", text(d)));
  done(a.as, Method::put, "/me/mail/catchall", fmt::format(R"({{"domain_id":"{}","target":"discard"}})", text(d)));
  const std::string alias = value("SELECT id FROM mail_aliases WHERE address = 'sales@example.org'");
  const std::string jobs_before = jobs();
  const std::string q = "?domain_id=" + text(d);
  // Every request here names something of a's by its id, in the path, the query or the body. The
  // lists without an id cannot be refused this way and are checked after the loop.
  const struct {
    Method method;
    std::string target;
    std::string body;
  } calls[] = {
      {Method::patch, "/me/mail/mailboxes/" + text(box), R"({"quota_mb":1})"},
      {Method::delete_, "/me/mail/mailboxes/" + text(box), ""},
      {Method::get, "/me/mail/domains/" + text(d) + "/settings", ""},
      {Method::patch, "/me/mail/domains/" + text(d) + "/settings", R"({"max_mailboxes":1})"},
      {Method::get, "/me/mail/aliases" + q, ""},
      // Refused as another's whatever the rest of the body says.
      {Method::post, "/me/mail/aliases", fmt::format(R"({{"domain_id":"{}","address":"@x","goto":[]}})", text(d))},
      {Method::delete_, "/me/mail/aliases/" + alias, ""},
      {Method::get, "/me/mail/catchall" + q, ""},
      {Method::put, "/me/mail/catchall", fmt::format(R"({{"domain_id":"{}","target":"discard"}})", text(d))},
      {Method::delete_, "/me/mail/catchall" + q, ""},
  };
  for (const auto& c : calls) {
    SCOPED_TRACE(c.target);
    const Reply r = send(b.as, c.method, c.target, c.body);
    // The answer is 404 and not 403, the same as for an id that does not exist, so b cannot learn
    // from it which ids are in use.
    EXPECT_EQ(r.status, 404) << r.body;
    EXPECT_EQ(problem_slug(r), "not-found");
  }
  EXPECT_EQ(jobs(), jobs_before);
  // Still the 512 the row started with, though the first call asked for 1.
  EXPECT_EQ(value("SELECT quota_mb FROM mailboxes WHERE id = '" + text(box) + "'"), "512");
  // The lists are not refused; they leave out what belongs to others, so b gets an empty array.
  EXPECT_EQ(send(b.as, Method::get, "/me/mail/domains").body, "[]");
  EXPECT_EQ(send(b.as, Method::get, "/me/mail/mailboxes").body, "[]");
  // Unknown ids are answered the same.
  EXPECT_EQ(send(a.as, Method::delete_, "/me/mail/aliases/" + text(random_id())).status, 404);
  EXPECT_EQ(send(a.as, Method::get, "/me/mail/catchall?domain_id=" + text(random_id())).status, 404);
  // Without credentials: 401 before the path or the query is looked at.
  EXPECT_EQ(send(As{}, Method::get, "/me/mail/aliases").status, 401);
  // The path holds no UUID, yet the answer is 401 and not a complaint about the id.
  EXPECT_EQ(send(As{}, Method::delete_, "/me/mail/mailboxes/nope").status, 401);
  // A query without the domain, or not a UUID, is the extractor's refusal.
  EXPECT_EQ(send(a.as, Method::get, "/me/mail/aliases").body,
            "Failed to deserialize query string: missing field `domain_id`");
  EXPECT_EQ(send(a.as, Method::get, "/me/mail/catchall?domain_id=x").status, 400);
}

// Both tokens belong to the same user, who owns the domain, so only the scopes can make the
// difference.
TEST_F(MailApi, ATokenReadsWithMailReadAndChangesWithMailWrite) {
  const auto a = tenant("example.org");
  const As reader = api_token_as(a.user, {"mail.read"});
  const As writer = api_token_as(a.user, {"mail.write"});
  EXPECT_EQ(send(reader, Method::get, "/me/mail/mailboxes").status, 200);
  const Reply refused = send(reader, Method::post, "/me/mail/mailboxes", mailbox_body("example.org", "info"));
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(problem_detail(refused), "scope denied: mail.write");
  // mail.write does not include mail.read: a token that is to do both needs both scopes.
  EXPECT_EQ(send(writer, Method::get, "/me/mail/mailboxes").status, 403);
  // Setting up a tenant queues no job and neither did the refused request, so the count is still
  // zero before the accepted one.
  EXPECT_EQ(jobs(), "0");
  const Reply accepted = send(writer, Method::post, "/me/mail/mailboxes", mailbox_body("example.org", "info"));
  EXPECT_EQ(accepted.status, 202) << accepted.body;
}

// The stored values have to come back whatever the mail service says about the key; only the two
// DKIM members vary from case to case.
TEST_F(MailApi, DomainSettingsShowTheStoredValuesAndTheDkimRecordAsFarAsItReads) {
  const auto a = tenant("example.org");
  const uuid d = mail_domain(a, "example.org");
  const std::string target = "/me/mail/domains/" + text(d) + "/settings";
  // Left open on purpose: it ends in a comma, and each DKIM text supplies the last two members
  // with the closing brace, so the two joined make the whole expected body.
  const std::string stored = R"({"domain":"example.org","default_quota_mb":1024,"max_mailboxes":100,"active":true,)";
  struct Case {
    std::string name;
    std::optional<MailFault> fault;
    std::string dkim;  // the two members as answered
  };
  // What is shown whenever no key can be read: both members are present as empty strings, neither
  // null nor left out.
  const std::string none = R"("dkim_selector":"","dkim_txt":""})";
  const std::vector<Case> cases = {
      {"object", std::nullopt, R"("dkim_selector":"dkim","dkim_txt":"v=DKIM1;k=rsa;t=s;s=email;p=MIIBIjANBgkq-stub"})"},
      {"array", MailFault(MailFault::Kind::status, 200, R"(["pk","sel","v=DKIM1"])"),
       R"("dkim_selector":"sel","dkim_txt":"v=DKIM1"})"},
      {"empty array", MailFault(MailFault::Kind::empty_list), none},
      {"401", MailFault(MailFault::Kind::status, 401, "{}"), none},
      {"500", MailFault(MailFault::Kind::status, 500, "{}"), none},
      {"not JSON", MailFault(MailFault::Kind::bad_json), none},
      {"null member", MailFault(MailFault::Kind::status, 200, R"({"dkim_selector":null})"), none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Scripted before the request, because the route asks the service while it is answering.
    if (c.fault) mail->script("get/dkim/", *c.fault);
    const Reply r = send(a.as, Method::get, target);
    // A failure at the service does not become a failure of the route, not even a 401 or 500: the
    // user still sees the settings.
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, stored + c.dkim);
  }
  // A host without a mail URL: the stored values, empty DKIM texts.
  exec("UPDATE hosts SET mailcow_api_url = NULL");
  // The entry for the host is dropped after the UPDATE, so that the next request works from the
  // changed row and not from what was kept from the requests above.
  halvenord::jobs::kinds::mail_common::evict_host(state, host.remote->host_id());
  EXPECT_EQ(send(a.as, Method::get, target).body, stored + none);
}

// Accepted and refused changes share one table. The last accepted one decides the values that are
// compared after the loop, so the order of the rows matters.
TEST_F(MailApi, DomainSettingsChangesAreCheckedAndReachServiceAndRow) {
  const auto a = tenant("example.org");
  const uuid d = mail_domain(a, "example.org");
  const std::string target = "/me/mail/domains/" + text(d) + "/settings";
  struct Case {
    std::string body;
    std::string detail;  // empty: accepted
  };
  // The second row has both members out of range and is told about the quota only, so that one is
  // checked first. The two accepted rows take the limits themselves: 1 and 10000, then 102400 and
  // 0.
  const std::vector<Case> cases = {
      {R"({"default_quota_mb":0})", "input validation: default_quota_mb: must be 1..=102400"},
      {R"({"default_quota_mb":102401,"max_mailboxes":-1})", "input validation: default_quota_mb: must be 1..=102400"},
      {R"({"max_mailboxes":10001})", "input validation: max_mailboxes: must be 0..=10000 (0 = unlimited)"},
      {R"({"max_mailboxes":-1})", "input validation: max_mailboxes: must be 0..=10000 (0 = unlimited)"},
      {R"({"default_quota_mb":1,"max_mailboxes":10000})", ""},
      {R"({"default_quota_mb":102400,"max_mailboxes":0,"active":false})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const Reply r = send(a.as, Method::patch, target, c.body);
    if (!c.detail.empty()) {
      EXPECT_EQ(r.status, 422);
      EXPECT_EQ(problem_detail(r), c.detail);
      continue;
    }
    ASSERT_EQ(r.status, 202) << r.body;
    // Each job is waited for before the next change is sent, which keeps the edits at the service
    // in the order of the table.
    EXPECT_EQ(wait_for(job_of(r)), "succeeded");
  }
  EXPECT_EQ(value("SELECT default_quota_mb || ' ' || max_mailboxes || ' ' || active FROM mail_domains"), "102400 0 false");
  // Called on the spot. It picks out the bodies of the edit requests alone, since the service may
  // have been asked other things as well.
  const auto edits = [&] {
    std::vector<std::string> out;
    for (const auto& r : mail->received())
      if (r.path == "edit/domain") out.push_back(r.body);
    return out;
  }();
  // One edit for each accepted row. A refused change that got through to the service would show up
  // here as an extra one.
  ASSERT_EQ(edits.size(), 2u);
  // The names and types change on the way to the service: default_quota_mb becomes defquota,
  // max_mailboxes becomes mailboxes, and active goes out as 0 instead of false.
  EXPECT_EQ(edits[1], R"({"items":["example.org"],"attr":{"defquota":102400,"mailboxes":0,"active":0}})");
  // {} keeps everything: a job whose three settings are null.
  const Reply kept = send(a.as, Method::patch, target, "{}");
  ASSERT_EQ(kept.status, 202);
  // The expected text follows jsonb's order of members, shorter names first, and not the order in
  // which they were written. The payload is fixed when the job is queued, so there is no need to
  // wait for the job.
  EXPECT_EQ(value("SELECT payload::text FROM jobs WHERE id = '" + job_of(kept) + "'"),
            fmt::format(R"({{"active": null, "domain_id": "{}", "account_id": "{}", "max_mailboxes": null, )"
                        R"("default_quota_mb": null}})",
                        text(d), text(a.account)));
  // Several changes were accepted for this one domain, so LIMIT 1 may take whichever row comes
  // first. The target is the domain's name, not its id.
  EXPECT_EQ(value("SELECT target_id FROM audit_log WHERE action = 'mail.domain.settings.enqueue' LIMIT 1"),
            "example.org");
}

TEST_F(MailApi, AliasesForwardersAndADiscardingCatchAllReachTheServiceAndTheLists) {
  const auto a = tenant("example.org");
  const uuid d = mail_domain(a, "example.org");
  mail_domain(a, "second.example");
  const std::string q = "?domain_id=" + text(d);
  EXPECT_EQ(send(a.as, Method::get, "/me/mail/aliases" + q).body, "[]");
  // No catch-all reads as null, while deleting one that is not there is a 404.
  EXPECT_EQ(send(a.as, Method::get, "/me/mail/catchall" + q).body, "null");
  EXPECT_EQ(send(a.as, Method::delete_, "/me/mail/catchall" + q).status, 404);

  // A forwarder (every target elsewhere), and an alias (one target in a domain of the account).
  done(a.as, Method::post, "/me/mail/aliases",
       fmt::format(R"({{"domain_id":"{}","address":"Sales@example.org","goto":["x@y.test","z@w.test"]}})", text(d)));
  done(a.as, Method::post, "/me/mail/aliases",
       fmt::format(R"({{"domain_id":"{}","address":"team@EXAMPLE.org","goto":["x@y.test","info@Second.Example"]}})",
                   text(d)));
  done(a.as, Method::put, "/me/mail/catchall",
       fmt::format(R"({{"domain_id":"{}","target":"discard","address":"ignored"}})", text(d)));

  // Looked up with the capital S: the address goes to the service as typed, not in lower case. The
  // ASSERT guards the access on the next line.
  ASSERT_TRUE(on_stub("Sales@example.org"));
  EXPECT_EQ(on_stub("Sales@example.org")->goto_, "x@y.test,z@w.test");
  EXPECT_EQ(on_stub("team@EXAMPLE.org")->goto_, "x@y.test,info@Second.Example");
  ASSERT_TRUE(on_stub("@example.org"));
  // At the service discarding is a flag with no targets. The panel's row holds a placeholder
  // address instead, which is what the lists further down show.
  EXPECT_TRUE(on_stub("@example.org")->goto_null);
  EXPECT_EQ(on_stub("@example.org")->goto_, "");

  const auto listed = body_of(send(a.as, Method::get, "/me/mail/aliases" + q)).as_array();
  ASSERT_EQ(listed.size(), 3u);
  // Keyed by address, so the comparison does not depend on the order in which the rows are listed.
  std::map<std::string, std::string> kinds;
  for (const auto& row : listed) {
    const auto& o = row.as_object();
    kinds[std::string(o.at("address").as_string())] =
        std::string(o.at("kind").as_string()) + " " + std::string(o.at("goto").as_string());
    EXPECT_EQ(o.at("domain").as_string(), "example.org");
    EXPECT_TRUE(o.at("active").as_bool());
  }
  const std::string discard(mailcow::CATCHALL_DISCARD_ADDRESS);
  EXPECT_EQ(kinds, (std::map<std::string, std::string>{{"Sales@example.org", "forwarder x@y.test,z@w.test"},
                                                       {"team@EXAMPLE.org", "alias x@y.test,info@Second.Example"},
                                                       {"@example.org", "catch_all " + discard}}));
  // The catch-all is a row of mail_aliases like the others. Its id is kept to show below that a
  // new target changes this row and does not replace it.
  const std::string alias_id = value("SELECT id FROM mail_aliases WHERE kind = 'catch_all'");
  EXPECT_EQ(send(a.as, Method::get, "/me/mail/catchall" + q).body,
            fmt::format(R"({{"address":"@example.org","goto":"{}","is_discard":true,"alias_id":"{}"}})", discard,
                        alias_id));
  // The catch-all is missing here because setting it is audited under an action of its own,
  // checked next.
  EXPECT_EQ(value("SELECT string_agg(target_id || ' ' || (details->>'kind'), ',' ORDER BY id) FROM audit_log "
                  "WHERE action = 'mail.alias.create.enqueue'"),
            "Sales@example.org forwarder,team@EXAMPLE.org alias");
  EXPECT_EQ(value("SELECT target_id || ' ' || (details->>'discard') FROM audit_log WHERE action = "
                  "'mail.catchall.set.enqueue'"),
            "example.org true");

  // To a mailbox instead: the same row, the new target.
  done(a.as, Method::put, "/me/mail/catchall",
       fmt::format(R"({{"domain_id":"{}","target":"mailbox","address":"Info@Elsewhere.test"}})", text(d)));
  // is_discard follows the new target, and alias_id is the one from before.
  EXPECT_EQ(send(a.as, Method::get, "/me/mail/catchall" + q).body,
            fmt::format(R"({{"address":"@example.org","goto":"Info@Elsewhere.test","is_discard":false,"alias_id":"{}"}})",
                        alias_id));
  EXPECT_EQ(on_stub("@example.org")->goto_, "Info@Elsewhere.test");

  // Removed through their jobs.
  done(a.as, Method::delete_, "/me/mail/catchall" + q);
  EXPECT_EQ(send(a.as, Method::get, "/me/mail/catchall" + q).body, "null");
  EXPECT_FALSE(on_stub("@example.org"));
  // The audit entry keeps the id of the row that is now gone. The request named only the domain,
  // so the route had to look the id up.
  EXPECT_EQ(value("SELECT details->>'alias_id' FROM audit_log WHERE action = 'mail.catchall.delete.enqueue'"), alias_id);
  done(a.as, Method::delete_, "/me/mail/aliases/" + value("SELECT id FROM mail_aliases WHERE address = 'Sales@example.org'"));
  EXPECT_FALSE(on_stub("Sales@example.org"));
  EXPECT_EQ(body_of(send(a.as, Method::get, "/me/mail/aliases" + q)).as_array().size(), 1u);
}

// Every body is refused, and where more than one thing is wrong the expected text shows which
// check comes first.
TEST_F(MailApi, AliasAndCatchAllBodiesAreCheckedInTheirOrder) {
  const auto a = tenant("example.org");
  const uuid d = mail_domain(a, "example.org");
  const std::string jobs_before = jobs();
  // `targets` is the inside of the JSON array and brings its own quotes, so an empty string makes
  // an empty array.
  const auto alias = [&](const std::string& address, const std::string& targets) {
    return fmt::format(R"({{"domain_id":"{}","address":"{}","goto":[{}]}})", text(d), address, targets);
  };
  // `rest` starts with a comma. When it is empty, domain_id is the only member, which gives the
  // case of the missing target.
  const auto catchall = [&](const std::string& rest) {
    return fmt::format(R"({{"domain_id":"{}"{}}})", text(d), rest);
  };
  struct Case {
    Method method;
    std::string target, body;
    int status;
    std::string detail;  // the problem's detail, or the start of a plain-text refusal
  };
  const std::vector<Case> cases = {
      {Method::post, "/me/mail/aliases", alias("@example.org", R"("x@y.test")"), 422,
       "input validation: address: use the catch-all endpoint for @domain addresses"},
      {Method::post, "/me/mail/aliases", alias("a@b@example.org", R"("x@y.test")"), 422,
       "input validation: address: must be local@domain"},
      {Method::post, "/me/mail/aliases", alias("a b@example.org", R"("x@y.test")"), 422,
       "input validation: address: invalid email address"},
      {Method::post, "/me/mail/aliases", alias("sales@example.org", ""), 422,
       "input validation: goto: at least one target required"},
      {Method::post, "/me/mail/aliases", alias("sales@example.org", R"("x@y.test","nohost")"), 422,
       "input validation: goto: invalid target: nohost"},
      {Method::post, "/me/mail/aliases", alias("sales@example.org", R"("SALES@example.ORG")"), 422,
       "input validation: goto: alias cannot forward to itself"},
      // The targets are checked before the domain.
      {Method::post, "/me/mail/aliases", alias("sales@other.example", R"("bad")"), 422,
       "input validation: goto: invalid target: bad"},
      {Method::post, "/me/mail/aliases", alias("sales@other.example", R"("x@y.test")"), 422,
       "input validation: address: address domain must match the selected mail domain"},
      {Method::post, "/me/mail/aliases", R"({"domain_id":"x","address":"a@b.c","goto":[]})", 422,
       "Failed to deserialize the JSON body into the target type: "},
      {Method::put, "/me/mail/catchall", catchall(R"(,"target":"mailbox","address":"nohost")"), 422,
       "input validation: address: must be local@domain"},
      {Method::put, "/me/mail/catchall", catchall(R"(,"target":"mailbox","address":"a@nodot")"), 422,
       "input validation: address: invalid email address"},
      {Method::put, "/me/mail/catchall", catchall(R"(,"target":"Mailbox","address":"a@b.test")"), 422,
       "Failed to deserialize the JSON body into the target type: unknown variant `Mailbox`"},
      {Method::put, "/me/mail/catchall", catchall(R"(,"target":"mailbox")"), 422,
       "Failed to deserialize the JSON body into the target type: missing field `address`"},
      {Method::put, "/me/mail/catchall", catchall(""), 422,
       "Failed to deserialize the JSON body into the target type: missing field `target`"},
      {Method::put, "/me/mail/catchall", R"({"target":"discard"})", 422,
       "Failed to deserialize the JSON body into the target type: missing field `domain_id`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const Reply r = send(a.as, c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    // There are two forms of refusal. A failed check answers with a problem document whose detail
    // is compared whole; a body that does not fit the type is answered in plain text, of which
    // only the start is compared.
    if (c.detail.starts_with("input validation")) {
      EXPECT_EQ(problem_detail(r), c.detail);
    } else {
      EXPECT_TRUE(r.body.starts_with(c.detail)) << r.body;
    }
  }
  EXPECT_EQ(jobs(), jobs_before);
}

// The job would add the domain to the caller's mail service before finding its row another
// account's: the route refuses first.
TEST_F(MailApi, AMailboxInAMailDomainOfAnotherAccountIsRefusedBeforeAnyJob) {
  const auto a = tenant("shared.example");
  const auto b = tenant("b.example");
  // Stored in other case than the site of a, so the conflict is found only if the mail domains are
  // compared without regard to case.
  mail_domain(b, "Shared.Example");
  const std::string jobs_before = jobs();
  // Noted after the setup, so that whatever the setup asked of the service does not count.
  const auto asked_before = mail->received().size();
  const Reply r = send(a.as, Method::post, "/me/mail/mailboxes", mailbox_body("shared.example", "info"));
  // The site is a's own, so this is a conflict over the mail domain and not the 422 for a domain
  // the account does not own.
  EXPECT_EQ(r.status, 409) << r.body;
  EXPECT_EQ(problem_detail(r), "conflict: domain shared.example belongs to another account");
  EXPECT_EQ(jobs(), jobs_before);
  // Not even a reading request went to the mail service; the panel's own rows were enough to
  // refuse.
  EXPECT_EQ(mail->received().size(), asked_before);
}

// A member given twice is refused, not read as its last value.
TEST_F(MailApi, ACatchAllBodyWithAMemberGivenTwiceIsRefused) {
  const auto a = tenant("example.org");
  const uuid d = mail_domain(a, "example.org");
  const std::string jobs_before = jobs();
  // Each body repeats another member: address, target, domain_id. A parser that kept the last
  // value would accept the first two, so they would queue a job.
  const std::vector<std::string> bodies = {
      fmt::format(R"({{"domain_id":"{}","target":"mailbox","address":"a@x.test","address":"b@x.test"}})", text(d)),
      fmt::format(R"({{"domain_id":"{}","target":"discard","target":"mailbox","address":"a@x.test"}})", text(d)),
      fmt::format(R"({{"domain_id":"{}","domain_id":"{}","target":"discard"}})", text(d), text(random_id())),
  };
  for (const auto& body : bodies) {
    SCOPED_TRACE(body);
    const Reply r = send(a.as, Method::put, "/me/mail/catchall", body);
    EXPECT_EQ(r.status, 422) << r.body;
    // The text is looked for as well, because other faults in the body also give 422.
    EXPECT_NE(r.body.find("duplicate field"), std::string::npos) << r.body;
  }
  EXPECT_EQ(jobs(), jobs_before);
}

// Calls the ownership query directly, without a route, to see what it hands back and how it
// refuses.
TEST_F(MailApi, AMailboxIsOwnedByItsAccountsUserOnly) {
  const auto a = tenant("example.org");
  const auto b = tenant("other.example");
  // The capital E is stored as given and comes back in the address below, which is the local part,
  // an @ and the domain as stored.
  const uuid box = mailbox_row(a, mail_domain(a, "Example.org"), "info");
  auto owned = run(halvenord::authz::owned_mailbox(*state.db, box, a.user));
  ASSERT_TRUE(owned.has_value());
  EXPECT_EQ(owned->account_id, a.account);
  EXPECT_EQ(owned->address, "info@Example.org");
  // An existing mailbox with the wrong user, then an unknown mailbox with a real user. Both give
  // the same error, so a caller cannot tell the two apart.
  for (const auto& [mailbox, user] : {std::pair{box, b.user}, std::pair{random_id(), a.user}}) {
    auto refused = run(halvenord::authz::owned_mailbox(*state.db, mailbox, user));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().to_string(), "not found");
  }
}

// ---- the checks on their own ----

TEST(MailChecks, AddressesTargetsAndKinds) {
  using namespace halvenord::routes::user::mail::aliases;
  // Both sit at the upper limit: 64 characters of local part, and 251 + 4 = 255 characters of
  // domain. The table adds one character to each to get the refusal.
  const std::string l64(64, 'l'), d255 = std::string(251, 'd') + ".org";
  // The message tells which stage refused. Anything but exactly one @ with text on both sides
  // "must be local@domain"; only then do the characters, the lengths and the dot in the domain
  // count. Where dots and hyphens stand is not checked, so ".a..b-@-d..e." passes. The placeholder
  // for discarding is refused, so a user cannot enter it as an address.
  const struct {
    std::string address;
    std::string message;  // empty: accepted
  } addresses[] = {
      {"a.b_c-d+e@Ex-ample.org", ""},
      {".a..b-@-d..e.", ""},
      {l64 + "@example.org", ""},
      {l64 + "x@example.org", "invalid email address"},
      {"a@" + d255, ""},
      {"a@" + d255 + "x", "invalid email address"},
      {"a@b@c.d", "must be local@domain"},
      {"@c.d", "must be local@domain"},
      {"a@", "must be local@domain"},
      {"nohost", "must be local@domain"},
      {"a@nodot", "invalid email address"},
      {"a b@c.d", "invalid email address"},
      {"\xc3\xa9@c.d", "invalid email address"},
      {std::string(mailcow::CATCHALL_DISCARD_ADDRESS), "invalid email address"},
  };
  for (const auto& c : addresses) {
    SCOPED_TRACE(c.address);
    const auto refused = validate_address(c.address);
    // An empty result means accepted, so it has to hold a value exactly when the row has a
    // message.
    EXPECT_EQ(refused.has_value(), !c.message.empty());
    if (refused) EXPECT_EQ(refused->to_string(), "input validation: address: " + c.message);
  }
  // Repeated targets pass; the first failing one decides.
  const std::vector<std::string> repeated{"x@y.test", "x@y.test"};
  EXPECT_FALSE(validate_goto("a@b.test", repeated));
  const std::vector<std::string> self_then_bad{"A@B.test", "bad"};
  EXPECT_EQ(validate_goto("a@b.test", self_then_bad)->to_string(), "input validation: goto: alias cannot forward to itself");

  // The domains of the account, one in mixed case so that the comparison below has to ignore case.
  const std::vector<std::string> domains{"example.org", "Second.Example"};
  const std::vector<std::string> elsewhere{"a@x.test", "b@y.test"};
  const std::vector<std::string> one_own{"a@x.test", "b@SECOND.example"};
  EXPECT_EQ(derive_kind(elsewhere, domains), "forwarder");
  EXPECT_EQ(derive_kind(one_own, domains), "alias");
  // With no domains to match, no target can be the account's own, so the same targets make a
  // forwarder.
  EXPECT_EQ(derive_kind(one_own, {}), "forwarder");
}

}  // namespace
}  // namespace mailtest
