// The caller's jobs (GET /jobs/{id}) and the latest notifications about the caller's account
// (GET /webhooks/recent), with the daemon's own authentication: who sees which job, the answer's
// exact form, and which queued webhooks are the account's.
#include "user_fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace usertest {
namespace {

using http::Method;
const Method GET = Method::get;

// Jobs are tied to a user only through the audit log: the row in jobs names no user, so these
// tests build ownership by giving a job and an audit row the same correlation id.
class JobLookup : public UserFixture {
 protected:
  // A job whose enqueueing request was `actor`'s (an audit row under its correlation id).
  uuid job_of(const uuid& actor, const std::string& columns = "", const std::string& values = "") {
    // The two ids are drawn fresh on each call, so one test can make several jobs without clashes.
    const uuid job = random_id(), corr = random_id();
    // The extra columns and values are pasted in as raw SQL. Both strings must begin with a comma,
    // list their entries in the same order and bring their own quotes; left empty, the row keeps
    // the table's defaults.
    exec("INSERT INTO jobs (id, correlation_id, kind, payload" + columns + ") VALUES ('" + text(job) + "', '" +
         text(corr) + "', 'provision_site', '{}'" + values + ")");
    // This row is what makes the job the actor's. Without it the lookup answers 404, as it does
    // for the orphan job further down.
    exec("INSERT INTO audit_log (created_at, actor_user_id, action, correlation_id, prev_hash, row_hash) VALUES "
         "(now(), '" + text(actor) + "', 'site.create_requested', '" + text(corr) + "', '\\x00', '\\x00')");
    return job;
  }
};

std::string upper(std::string s) {
  // The parameter is unsigned char because std::toupper is undefined for negative values, which a
  // plain char can hold.
  std::ranges::transform(s, s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}
std::string without_hyphens(std::string s) {
  std::erase(s, '-');
  return s;
}

TEST_F(JobLookup, AnOwnJobInItsExactFormWhateverTheIdsSpelling) {
  const uuid me = add_user();
  // The fractions of a second and the unsorted result keys are deliberate: they show what the
  // answer does to stored values.
  const uuid job = job_of(me, ", status, error, result, queued_at, started_at, finished_at",
                          ", 'failed', 'helper: disk full', "
                          "'{\"steps\":[{\"kind\":\"site_row_inserted\",\"b\":1,\"a\":2}],\"rollback\":{\"rollback_failures\":[]}}', "
                          "'2026-03-01 12:00:00.999+00', '2026-03-01 12:00:01.5+00', '2026-03-01 12:00:02+00'");
  // job_of returns just the job id, so the correlation id it generated is read back from the row.
  const std::string corr = value("SELECT correlation_id::text FROM jobs WHERE id = '" + text(job) + "'");
  // Times are whole Unix seconds with the fraction cut off, not rounded: 12:00:00.999 gives
  // 1772366400 and 12:00:01.5 gives 1772366401. Keys are in alphabetical order at every level, so
  // the stored "b", "a" comes back as "a", "b", and "rollback" precedes "steps".
  const std::string expected =
      R"({"correlation_id":")" + corr + R"(","error":"helper: disk full","finished_at":1772366402,"id":")" +
      text(job) +
      R"(","kind":"provision_site","queued_at":1772366400,"result":{"rollback":{"rollback_failures":[]},)"
      R"("steps":[{"a":2,"b":1,"kind":"site_row_inserted"}]},"started_at":1772366401,"status":"failed"})";
  const As session = user_session(me);
  // The scope has nothing to do with jobs; the token is still expected to get the same answer as
  // the session.
  const As any_token = token(me, {"files.read"});
  // The id is accepted in lower case, upper case and as 32 digits without hyphens, but the
  // expected body is one and the same, so the answer does not echo the caller's spelling.
  for (const std::string& spelled : {text(job), upper(text(job)), without_hyphens(text(job))}) {
    for (const As* who : {&session, &any_token}) {
      SCOPED_TRACE(spelled);
      Reply r = send(*who, GET, "/jobs/" + spelled);
      EXPECT_EQ(r.status, 200) << r.body;
      EXPECT_EQ(r.header("content-type"), "application/json");
      EXPECT_EQ(r.body, expected);
    }
  }
}

TEST_F(JobLookup, AJobNotStartedAnswersNulls) {
  const uuid me = add_user();
  const uuid job = job_of(me);
  Reply r = send(user_session(me), GET, "/jobs/" + text(job));
  ASSERT_EQ(r.status, 200) << r.body;
  const auto o = body_of(r).as_object();
  // Nine keys even for a pending job: fields without a value are sent as null, not left out.
  EXPECT_EQ(o.size(), 9u);
  EXPECT_EQ(o.at("status").as_string(), "pending");
  for (const char* k : {"started_at", "finished_at", "result", "error"}) EXPECT_TRUE(o.at(k).is_null()) << k;
  EXPECT_TRUE(o.at("queued_at").is_int64());
}

TEST_F(JobLookup, OtherUsersJobsAndNoJobAnswerTheSameNotFound) {
  const uuid me = add_user(), other = add_user();
  const uuid theirs = job_of(other);
  // A job of nobody's request: no audit row carries its correlation id.
  const uuid orphan = random_id();
  exec("INSERT INTO jobs (id, correlation_id, kind, payload) VALUES ('" + text(orphan) + "', '" + text(random_id()) +
       "', 'provision_site', '{}')");
  // Someone else's job, a job without an audit row and an id that does not exist must look alike,
  // so that an answer never reveals that a job exists.
  for (const uuid& id : {theirs, orphan, random_id()}) {
    for (const As& who : {user_session(me), token(me, {"sites.read"})}) {
      Reply r = send(who, GET, "/jobs/" + text(id));
      EXPECT_EQ(r.status, 404) << r.body;
      EXPECT_EQ(problem_detail(r), "not found");
    }
  }
  // The owner still sees it.
  EXPECT_EQ(send(user_session(other), GET, "/jobs/" + text(theirs)).status, 200);
}

TEST_F(JobLookup, AMalformedIdIsRefusedInPlainTextAfterAuthentication) {
  const uuid me = add_user();
  Reply bad = send(user_session(me), GET, "/jobs/not-a-uuid");
  EXPECT_EQ(bad.status, 400);
  EXPECT_TRUE(bad.body.starts_with("Invalid URL: ")) << bad.body;
  EXPECT_EQ(bad.header("content-type"), "text/plain; charset=utf-8");
  // The same malformed id without credentials gives 401 instead of 400, which shows that
  // authentication comes before the id is parsed.
  EXPECT_EQ(send(nobody(), GET, "/jobs/not-a-uuid").status, 401);
}

// The lookup reads the caller's account in its own statement, the gate leaving the route to it:
// the owner of a closed account is refused as on every other route, before the path is read,
// by session and by token alike; an account open again (or a limit run out) lets the job through.
TEST_F(JobLookup, TheOwnerOfASuspendedAccountIsRefusedAsTheGateRefuses) {
  struct Case {
    std::string status, until;
    std::string detail;  // empty: the job is answered
  };
  // Gives a quoted SQL literal relative to the fixture's clock, so whether a limit has run out
  // does not depend on the real time.
  const auto at = [this](std::chrono::seconds offset) {
    return "'" + hv::format_rfc3339(clock->now() + offset) + "'";
  };
  // The until values go to make_account as SQL text, hence a bare NULL beside quoted times. An
  // active account is refused while its limit lies ahead (+86400 s) and let through once it has
  // passed (-60 s).
  for (const auto& c : std::vector<Case>{
           {"suspended", "NULL", "forbidden: account suspended by administrator"},
           {"terminating", "NULL", "forbidden: account suspended by administrator"},
           {"active", at(std::chrono::seconds(86400)), "forbidden: account temporarily suspended (resource limit)"},
           {"active", at(std::chrono::seconds(-60)), ""},
           {"active", "NULL", ""},
       }) {
    SCOPED_TRACE(c.status + " until " + c.until);
    const uuid me = add_user();
    make_account(me, c.status, c.until);
    const uuid job = job_of(me);
    for (const As& who : {user_session(me), token(me, {"sites.read"})}) {
      Reply own = send(who, GET, "/jobs/" + text(job));
      // For a refused account this must be 403, not 400, and the unknown id 403, not 404: the
      // account is judged before the id matters.
      Reply malformed = send(who, GET, "/jobs/not-a-uuid");
      Reply unknown = send(who, GET, "/jobs/" + text(random_id()));
      if (c.detail.empty()) {
        EXPECT_EQ(own.status, 200) << own.body;
        EXPECT_EQ(malformed.status, 400) << malformed.body;
        EXPECT_EQ(unknown.status, 404) << unknown.body;
        continue;
      }
      for (const Reply* r : {&own, &malformed, &unknown}) {
        EXPECT_EQ(r->status, 403) << r->body;
        EXPECT_EQ(problem_detail(*r), c.detail);
      }
    }
  }
  // Without an account nothing is refused.
  const uuid loner = add_user();
  EXPECT_EQ(send(user_session(loner), GET, "/jobs/" + text(job_of(loner))).status, 200);
}

class RecentWebhooks : public UserFixture {
 protected:
  // Payload and event are quoted here, while created_at, delivered_at and last_error are inserted
  // as SQL expressions, so callers pass NULL, now() or a literal with its own quotes. The row's id
  // is handed back only if a pointer is given.
  void webhook(const std::string& payload, const std::string& created_at, const std::string& delivered_at = "NULL",
               const std::string& last_error = "NULL", const std::string& event = "fs.bulk_delete",
               uuid* id = nullptr) {
    const uuid row = random_id();
    if (id) *id = row;
    exec("INSERT INTO outgoing_webhooks (id, event_type, payload, target_channel, created_at, delivered_at, "
         "last_error) VALUES ('" + text(row) + "', '" + event + "', '" + payload + "', '" + text(random_id()) +
         "', " + created_at + ", " + delivered_at + ", " + last_error + ")");
  }
};

TEST_F(RecentWebhooks, TheTwentyNewestOfTheOwnAccountOnly) {
  const uuid me = add_user(), other = add_user();
  const uuid account = make_account(me);
  const uuid theirs = make_account(other);
  const std::string mine = R"({"account_id":")" + text(account) + R"("})";
  // Rows are one minute apart, from 12:00 to 12:24. The twenty newest are therefore minutes 24
  // down to 5, and the five oldest drop out.
  for (int i = 0; i < 25; ++i) {
    webhook(mine, "'2026-03-01 12:00:00+00'::timestamptz + interval '" + std::to_string(i) + " minutes'");
  }
  // Newer than all of them, but not the caller's: another account, an account_id that is no
  // UUID, none at all.
  webhook(R"({"account_id":")" + text(theirs) + R"("})", "'2026-04-01 00:00:00+00'");
  webhook(R"({"account_id":"not-a-uuid"})", "'2026-04-01 00:00:00+00'");
  webhook(R"({"account_id":null})", "'2026-04-01 00:00:00+00'");
  webhook(R"({"site_id":"x"})", "'2026-04-01 00:00:00+00'");

  for (const As& who : {user_session(me), token(me, {"mail.read"})}) {
    // The larger limit in the query does not raise the count: twenty events are still expected.
    Reply r = send(who, GET, "/webhooks/recent?limit=100");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.header("content-type"), "application/json");
    const auto events = body_of(r).as_object().at("events").as_array();
    ASSERT_EQ(events.size(), 20u);
    // Checking both ends pins the order and the cut. A foreign row let in would stand first with
    // its April date.
    EXPECT_EQ(events.front().as_object().at("fired_at").as_string(), "2026-03-01T12:24:00Z");
    EXPECT_EQ(events.back().as_object().at("fired_at").as_string(), "2026-03-01T12:05:00Z");
  }
  // The other account sees its own one.
  Reply r = send(user_session(other), GET, "/webhooks/recent");
  ASSERT_EQ(r.status, 200) << r.body;
  // Exactly one: the rows with an unusable or absent account_id belong to no account, so they do
  // not turn up here either.
  EXPECT_EQ(body_of(r).as_object().at("events").as_array().size(), 1u);
}

TEST_F(RecentWebhooks, StatusAndTimeOfEachRowInTheExactForm) {
  const uuid me = add_user();
  const uuid account = make_account(me);
  const std::string mine = R"({"account_id":")" + text(account) + R"("})";
  uuid delivered, failed, pending;
  // This row has both a delivery time and an error, and delivery wins: its status is "delivered".
  // An error alone means "failed", and neither means "pending".
  webhook(mine, "'2026-03-01 12:00:03+00'", "now()", "'500 Internal Server Error'", "site.deploy.failed", &delivered);
  webhook(mine, "'2026-03-01 12:00:02.25+00'", "NULL", "'connect: refused'", "fs.bulk_delete", &failed);
  webhook(mine, "'2026-03-01 12:00:01.123456+00'", "NULL", "NULL", "fs.bulk_delete", &pending);
  Reply r = send(user_session(me), GET, "/webhooks/recent");
  ASSERT_EQ(r.status, 200) << r.body;
  // Events run from newest to oldest. The fraction of fired_at is kept to the microsecond but
  // without trailing zeros: none for :03, .25 for :02.25 and .123456 in full.
  EXPECT_EQ(r.body, R"({"events":[{"id":")" + text(delivered) +
                        R"(","event_type":"site.deploy.failed","fired_at":"2026-03-01T12:00:03Z","status":"delivered"},)"
                        R"({"id":")" + text(failed) +
                        R"(","event_type":"fs.bulk_delete","fired_at":"2026-03-01T12:00:02.25Z","status":"failed"},)"
                        R"({"id":")" + text(pending) +
                        R"(","event_type":"fs.bulk_delete","fired_at":"2026-03-01T12:00:01.123456Z","status":"pending"}]})");
}

TEST_F(RecentWebhooks, NoEventsIsAnEmptyListAndNoAccountIsNotFound) {
  const uuid with_account = add_user(), without = add_user();
  make_account(with_account);
  // An account with nothing queued is a success with an empty array, whereas a user without an
  // account gets 404, so a client can tell the two apart.
  Reply empty = send(user_session(with_account), GET, "/webhooks/recent");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, R"({"events":[]})");
  Reply none = send(user_session(without), GET, "/webhooks/recent");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(problem_detail(none), "not found");
  EXPECT_EQ(send(nobody(), GET, "/webhooks/recent").status, 401);
}

}  // namespace
}  // namespace usertest
