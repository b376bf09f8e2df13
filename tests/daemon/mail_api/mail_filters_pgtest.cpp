// The filter, spam-policy and spam-score routes of the user tree, with the real workers behind
// them and the mail-service stand-in holding the filters, policy entries and scores: what a
// user asks, followed to the mail service and back into the live reads.
#include "mail_fixture.hpp"

#include "common/json.hpp"
#include "daemon/jobs/kinds/mail_common.hpp"
#include "daemon/routes/user/me/mail/filters.hpp"
#include "recover/verify.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace mailtest {
namespace {

class MailFilterApi : public MailApi {
 protected:
  // A tenant with the mail domain `domain` and its mailbox `local`.
  struct Boxed {
    Tenant t;
    uuid domain{}, box{};
  };
  Boxed boxed(const std::string& domain, const std::string& local = "info") {
    Boxed b{tenant(domain), {}, {}};
    b.domain = mail_domain(b.t, domain);
    b.box = mailbox_row(b.t, b.domain, local);
    return b;
  }
  // A filter put on the service as a job would put it.
  std::int64_t filter_on_service(const std::string& username, const std::string& description, int active = 1,
                                 const std::string& type = "prefilter", const std::string& script = "keep;") {
    // The handler is called directly with the API key, so the route's checks do not apply: an
    // `active` of 2, an odd spelling of the address or an oversized script can be planted this
    // way.
    const auto answer = mail->service().handle(
        "POST", "/api/v1/add/filter", std::string_view(mail_key),
        hv::json::to_string(boost::json::object{{"username", username},
                                                {"filter_type", type},
                                                {"script_desc", description},
                                                {"script_data", script},
                                                {"active", active}}));
    // EXPECT rather than ASSERT, because a fatal assertion needs a function that returns void and
    // this one returns the id.
    EXPECT_EQ(answer.status, 200);
    return mail->filters().back().id;
  }
  std::int64_t policy_on_service(const std::string& domain, const std::string& sender, const std::string& list) {
    // The sender goes in as `object_from`, while the stored entry is later read through its
    // `object` member; the prefid returned is what deletion routes take in their path.
    const auto answer = mail->service().handle(
        "POST", "/api/v1/add/domain-policy", std::string_view(mail_key),
        hv::json::to_string(boost::json::object{{"domain", domain}, {"object_from", sender}, {"object_list", list}}));
    EXPECT_EQ(answer.status, 200);
    return mail->policies().back().prefid;
  }
  void score_on_service(const std::string& address, const std::string& score) {
    // The score is one text holding both numbers, such as "5,12". It is stored without being
    // checked here, so malformed texts can be planted for the read tests.
    const auto answer = mail->service().handle(
        "POST", "/api/v1/edit/spam-score", std::string_view(mail_key),
        hv::json::to_string(boost::json::object{{"items", boost::json::array{address}},
                                                {"attr", boost::json::object{{"spam_score", score}}}}));
    EXPECT_EQ(answer.status, 200);
  }
  // The mail domain's account loses its mail service.
  void no_mail_service() {
    exec(fmt::format("UPDATE hosts SET mailcow_api_url = NULL WHERE id = '{}'", host.remote->host_id_text()));
  }
  std::string sent_body(const std::string& path) {
    std::string out;
    // Later matches overwrite earlier ones, so the result is the body of the last request to that
    // path. The path must match exactly and stands without the "/api/v1/" prefix; with no match
    // the result is empty.
    for (const auto& r : mail->received())
      if (r.path == path) out = r.body;
    return out;
  }
};

// The match value and the folder are serialised as JSON strings and bring their own quotes, so a
// value such as Invoice "Q1" stays valid inside the body. The description is fixed to "Invoices",
// which the audit and listing checks expect.
std::string form_body(const uuid& box, const std::string& value, const std::string& folder) {
  return fmt::format(R"({{"mode":"form","mailbox_id":"{}","description":"Invoices","rule":{{"field":"subject",)"
                     R"("op":"contains","value":{},"action":{{"kind":"move_to_folder","folder":{}}}}}}})",
                     text(box), hv::json::to_string(value), hv::json::to_string(folder));
}

TEST_F(MailFilterApi, AFormFilterReachesTheServiceAsItsSieveScriptAndIsListedAndDeleted) {
  const auto a = boxed("example.org");
  const std::string q = "?mailbox_id=" + text(a.box);
  // A mailbox of the caller's without filters answers an empty array, not 404.
  EXPECT_EQ(send(a.t.as, Method::get, "/me/mail/filters" + q).body, "[]");

  // The quotes in the value have to survive two encodings: JSON on the way in and a Sieve string
  // in the rendered script.
  const Reply created = send(a.t.as, Method::post, "/me/mail/filters", form_body(a.box, "Invoice \"Q1\"", "Billing"));
  ASSERT_EQ(created.status, 202) << created.body;
  const std::string job = job_of(created);
  ASSERT_EQ(wait_for(job), "succeeded");
  // Each quote of the value appears as \" in the script; unescaped it would end the Sieve string
  // early. The `require` line comes first because `fileinto` is a Sieve extension that must be
  // declared before use.
  const std::string script = "require [\"fileinto\"];\nif header :contains \"subject\" \"Invoice \\\"Q1\\\"\" {\n"
                             "    fileinto \"Billing\";\n}\n";
  ASSERT_EQ(mail->filters().size(), 1u);
  // This is a copy, so its id is still at hand for the checks made after the service has dropped
  // the filter.
  const auto f = mail->filters()[0];
  EXPECT_EQ(f.username, "info@example.org");
  EXPECT_EQ(f.filter_type, "prefilter");
  EXPECT_EQ(f.script_desc, "Invoices");
  EXPECT_EQ(f.script_data, script);
  EXPECT_EQ(f.active, 1);

  // The route's audit row carries the job's correlation id; the job's own row the filter id.
  EXPECT_EQ(value("SELECT target_kind || ' ' || target_id || ' ' || (details->>'filter_type') || ' ' || "
                  "(details->>'job_id') || ' ' || (correlation_id = (SELECT correlation_id FROM jobs WHERE id = '" +
                  job + "')) FROM audit_log WHERE action = 'mail.filter.create.enqueue'"),
            fmt::format("mail_filter {} prefilter {} true", text(a.box), job));
  // The worker's row has no acting user, hence the first "true". The keys are compared as text and
  // stand in jsonb order, shorter keys first, so "username" precedes "account_id" whatever order
  // the code wrote them in.
  EXPECT_EQ(value("SELECT target_id || ' ' || (actor_user_id IS NULL) || ' ' || details::text FROM audit_log "
                  "WHERE action = 'mail.filter.created'"),
            fmt::format(R"({} true {{"username": "info@example.org", "account_id": "{}", "mailbox_id": "{}", )"
                        R"("filter_type": "prefilter", "script_desc": "Invoices"}})",
                        f.id, text(a.t.account), text(a.box)));
  // The job's result keeps the id that the service gave the filter, under a step of its own.
  EXPECT_EQ(value("SELECT result->'steps' FROM jobs WHERE id = '" + job + "'"),
            fmt::format(R"([{{"kind": "filter_created_in_mailcow", "filter_id": {}}}])", f.id));

  // The stored 1 is listed as the boolean true. The expected script is serialised again because
  // its quotes and line feeds are escaped in the answer.
  EXPECT_EQ(send(a.t.as, Method::get, "/me/mail/filters" + q).body,
            fmt::format(R"([{{"id":{},"filter_type":"prefilter","script_desc":"Invoices","script_data":{},"active":true}}])",
                        f.id, hv::json::to_string(script)));

  // A raw postfilter of the user's goes as written.
  done(a.t.as, Method::post, "/me/mail/filters",
       fmt::format(R"({{"mode":"raw","mailbox_id":"{}","description":" Mine ","filter_type":"postfilter",)"
                   R"("script_data":"if true {{ keep; }}"}})",
                   text(a.box)));
  ASSERT_EQ(mail->filters().size(), 2u);
  EXPECT_EQ(mail->filters()[1].filter_type, "postfilter");
  // The blanks around the description are kept; the value of a spam-policy entry, in contrast, is
  // trimmed.
  EXPECT_EQ(mail->filters()[1].script_desc, " Mine ");
  EXPECT_EQ(mail->filters()[1].script_data, "if true { keep; }");

  // Deleted through its job.
  const Reply deleted = send(a.t.as, Method::delete_, fmt::format("/me/mail/filters/{}{}", f.id, q));
  ASSERT_EQ(deleted.status, 202) << deleted.body;
  ASSERT_EQ(wait_for(job_of(deleted)), "succeeded");
  // The service takes a bare JSON array of ids: for filter 7 the body would be "[7]".
  EXPECT_EQ(sent_body("delete/filter"), fmt::format("[{}]", f.id));
  ASSERT_EQ(mail->filters().size(), 1u);
  // Here the filter id is already known, so it is the target even in the route's own row, and the
  // mailbox moves into the details.
  EXPECT_EQ(value("SELECT target_id || ' ' || (details->>'mailbox_id') FROM audit_log WHERE action = "
                  "'mail.filter.delete.enqueue'"),
            fmt::format("{} {}", f.id, text(a.box)));
  EXPECT_EQ(value("SELECT target_id || ' ' || (details->>'filter_id') FROM audit_log WHERE action = "
                  "'mail.filter.deleted'"),
            fmt::format("{} {}", f.id, f.id));
  // The filter is looked up before a job is made, so repeating the deletion is refused at once
  // instead of being accepted and failing later.
  EXPECT_EQ(send(a.t.as, Method::delete_, fmt::format("/me/mail/filters/{}{}", f.id, q)).status, 404);
}

// Seven filters are planted and three of them carry exactly the mailbox's address. The others
// differ by domain, letter case, local part or a leading blank, and each difference is enough to
// keep a filter out of the list.
TEST_F(MailFilterApi, TheListShowsTheCallersMailboxOnlyByteForByte) {
  const auto a = boxed("example.org");
  const auto b = boxed("other.org");
  const uuid second = mailbox_row(a.t, a.domain, "sales");
  // An `active` of 0 is listed as false, while the 2 and the -1 planted below are listed as true:
  // the value is tested for being non-zero, not for being 1.
  const auto mine_off = filter_on_service("info@example.org", "off", 0);
  filter_on_service("info@other.org", "theirs");
  filter_on_service("Info@example.org", "other case");
  filter_on_service("sales@example.org", "same account, other mailbox");
  const auto mine_two = filter_on_service("info@example.org", "two", 2, "postfilter");
  filter_on_service(" info@example.org", "blank");
  const auto mine_neg = filter_on_service("info@example.org", "minus", -1);

  const Reply listed = send(a.t.as, Method::get, "/me/mail/filters?mailbox_id=" + text(a.box));
  ASSERT_EQ(listed.status, 200);
  // The expected array follows the order in which the filters were planted, with the foreign ones
  // left out between them.
  EXPECT_EQ(listed.body,
            fmt::format(R"([{{"id":{},"filter_type":"prefilter","script_desc":"off","script_data":"keep;","active":false}},)"
                        R"({{"id":{},"filter_type":"postfilter","script_desc":"two","script_data":"keep;","active":true}},)"
                        R"({{"id":{},"filter_type":"prefilter","script_desc":"minus","script_data":"keep;","active":true}}])",
                        mine_off, mine_two, mine_neg));
  // The other user sees theirs alone; nobody reads a mailbox that is not theirs.
  EXPECT_EQ(body_of(send(b.t.as, Method::get, "/me/mail/filters?mailbox_id=" + text(b.box))).as_array().size(), 1u);
  // Someone else's mailbox gives the same 404 as the random id on the next line, so the status
  // does not tell whether the mailbox exists.
  EXPECT_EQ(send(b.t.as, Method::get, "/me/mail/filters?mailbox_id=" + text(a.box)).status, 404);
  EXPECT_EQ(send(a.t.as, Method::get, "/me/mail/filters?mailbox_id=" + text(random_id())).status, 404);
  // Ownership of the account is not enough to mix mailboxes: the second mailbox shows the "sales"
  // filter and none of those planted for "info".
  EXPECT_EQ(body_of(send(a.t.as, Method::get, "/me/mail/filters?mailbox_id=" + text(second))).as_array().size(), 1u);
}

// A filter larger than a listing holds (one made before scripts were bounded) fails no other
// tenant's filter list, creation or deletion on the host, and its owner can still delete it.
TEST_F(MailFilterApi, OneTenantsOversizedFilterFailsNoOtherTenantAndItsOwnerDeletesIt) {
  const auto a = boxed("example.org");
  const auto b = boxed("other.org");
  const auto mine = filter_on_service("info@example.org", "mine");
  // The script alone is one byte over the row limit, 1,048,577 bytes against 1,048,576, so the row
  // is too large whatever its other fields add.
  const auto old = filter_on_service("info@other.org", "old", 1, "prefilter",
                                     std::string(mailcow::max_filter_row_bytes + 1, 's'));

  const Reply listed = send(a.t.as, Method::get, "/me/mail/filters?mailbox_id=" + text(a.box));
  ASSERT_EQ(listed.status, 200) << listed.body;
  ASSERT_EQ(body_of(listed).as_array().size(), 1u);
  EXPECT_EQ(body_of(listed).as_array()[0].as_object().at("id").as_int64(), mine);
  // Creating counts the mailbox's filters and deleting looks the id up, so both depend on reading
  // the host's filters and are tried while the oversized row is still there.
  const Reply created = send(a.t.as, Method::post, "/me/mail/filters", form_body(a.box, "x", "Junk"));
  ASSERT_EQ(created.status, 202) << created.body;
  EXPECT_EQ(wait_for(job_of(created)), "succeeded");
  const Reply deleted =
      send(a.t.as, Method::delete_, fmt::format("/me/mail/filters/{}?mailbox_id={}", mine, text(a.box)));
  ASSERT_EQ(deleted.status, 202) << deleted.body;
  EXPECT_EQ(wait_for(job_of(deleted)), "succeeded");

  // Its owner cannot list it, but deletes it.
  const Reply own = send(b.t.as, Method::get, "/me/mail/filters?mailbox_id=" + text(b.box));
  // The owner's list fails as a whole. The row is not silently left out, as that would show the
  // owner an incomplete list.
  EXPECT_EQ(own.status, 500);
  EXPECT_EQ(problem_detail(own),
            "internal: mailcow list_filters: schema drift: list_filters response: a row larger than 1048576 bytes");
  // Deletion needs the id and the owner of the row, not its script, so it succeeds where listing
  // fails. Once the row is gone the same mailbox lists normally again.
  const Reply gone = send(b.t.as, Method::delete_, fmt::format("/me/mail/filters/{}?mailbox_id={}", old, text(b.box)));
  ASSERT_EQ(gone.status, 202) << gone.body;
  EXPECT_EQ(wait_for(job_of(gone)), "succeeded");
  EXPECT_EQ(send(b.t.as, Method::get, "/me/mail/filters?mailbox_id=" + text(b.box)).body, "[]");
}

TEST_F(MailFilterApi, FilterRequestsAreRefusedInTheirOrderAndMakeNoJob) {
  const auto a = boxed("example.org");
  const auto b = boxed("other.org");
  mailbox_row(a.t, a.domain, "sales");
  const auto theirs = filter_on_service("info@other.org", "theirs");
  const auto sibling = filter_on_service("sales@example.org", "sibling");
  // Taken after the seeding and compared after the last case: an equal count means that none of
  // the refused requests was queued.
  const std::string jobs_before = jobs();
  const std::string q = "?mailbox_id=" + text(a.box);
  // The script is placed between JSON quotes without escaping, so callers may pass only text that
  // is already valid inside a JSON string.
  const auto raw = [&](const uuid& box, const std::string& type, const std::string& script) {
    return fmt::format(R"({{"mode":"raw","mailbox_id":"{}","description":"d","filter_type":"{}","script_data":"{}"}})",
                       text(box), type, script);
  };
  struct Case {
    std::string name;
    Method method;
    std::string target, body;
    int status;
    std::string detail;  // the problem's detail, or the start of a plain-text refusal
  };
  // Some cases are wrong in two ways, and the answer shows which check comes first: an empty
  // script for another user's mailbox gives 422, not 404. Ids are parsed as signed 64-bit numbers,
  // so -7 is well formed and merely not found, while 9223372036854775808, one above the largest
  // value, is refused while the path is parsed.
  const std::vector<Case> cases = {
      {"raw type in other case", Method::post, "/me/mail/filters", raw(a.box, "Prefilter", "keep;"), 422,
       "input validation: filter_type: must be prefilter or postfilter"},
      {"checks before the mailbox", Method::post, "/me/mail/filters", raw(b.box, "prefilter", ""), 422,
       "input validation: script_data: must not be empty"},
      {"another user's mailbox", Method::post, "/me/mail/filters", raw(b.box, "prefilter", "keep;"), 404, "not found"},
      {"no mode", Method::post, "/me/mail/filters", fmt::format(R"({{"mailbox_id":"{}"}})", text(a.box)), 422,
       "Failed to deserialize the JSON body into the target type: missing field `mode`"},
      {"another user's filter", Method::delete_, fmt::format("/me/mail/filters/{}{}", theirs, q), "", 404, "not found"},
      {"another mailbox's filter", Method::delete_, fmt::format("/me/mail/filters/{}{}", sibling, q), "", 404,
       "not found"},
      {"a negative id nobody has", Method::delete_, "/me/mail/filters/-7" + q, "", 404, "not found"},
      {"another user's mailbox", Method::delete_, fmt::format("/me/mail/filters/{}?mailbox_id={}", theirs, text(b.box)),
       "", 404, "not found"},
      {"not an integer", Method::delete_, "/me/mail/filters/abc" + q, "", 400,
       "Invalid URL: Cannot parse `abc` to a `i64`"},
      {"over 64 bits", Method::delete_, "/me/mail/filters/9223372036854775808" + q, "", 400,
       "Invalid URL: Cannot parse `9223372036854775808` to a `i64`"},
      {"no mailbox", Method::delete_, fmt::format("/me/mail/filters/{}", sibling), "", 400,
       "Failed to deserialize query string: missing field `mailbox_id`"},
      {"no mailbox to list", Method::get, "/me/mail/filters", "", 400,
       "Failed to deserialize query string: missing field `mailbox_id`"},
      {"mailbox twice", Method::get, "/me/mail/filters" + q + "&mailbox_id=" + text(a.box), "", 400,
       "Failed to deserialize query string: duplicate field `mailbox_id`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Reply r = send(a.t.as, c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    // Refusals made while parsing the path, query or body are plain text and compared by their
    // start, since the parser may add a position. The rest are problem documents whose detail must
    // match in full.
    if (c.detail.starts_with("Failed") || c.detail.starts_with("Invalid URL")) {
      EXPECT_TRUE(r.body.starts_with(c.detail)) << r.body;
    } else {
      EXPECT_EQ(problem_detail(r), c.detail);
    }
  }
  EXPECT_EQ(jobs(), jobs_before);
  // Refusals leave no audit row either, and the two planted filters below were made without one,
  // so zero is the exact expectation.
  EXPECT_EQ(value("SELECT count(*) FROM audit_log WHERE action LIKE 'mail.filter.%'"), "0");
  EXPECT_EQ(mail->filters().size(), 2u);
  // Without credentials, nothing is looked at.
  Call anon{Method::delete_, "/api/user/v1/me/mail/filters/abc", {}, {}};
  // The same path gives 400 for a signed-in user, so the 401 shows that credentials are checked
  // before the id is parsed.
  EXPECT_EQ(call(user_port(), std::move(anon)).status, 401);
}

// A service that fails and a host without a service are told apart: the first makes reads an
// error, the second makes them empty. Only creation is accepted in the second state, and its job
// then reports the reason.
TEST_F(MailFilterApi, WithoutAMailServiceTheListIsEmptyDeletionFailsAndCreationFailsInItsJob) {
  const auto a = boxed("example.org");
  const auto held = filter_on_service("info@example.org", "held");
  // The service cannot be read: reads and deletions say so.
  mail->script("get/filters/all", MailFault(MailFault::Kind::status, 500, "boom", 2));
  const std::string q = "?mailbox_id=" + text(a.box);
  const Reply failing = send(a.t.as, Method::get, "/me/mail/filters" + q);
  EXPECT_EQ(failing.status, 500);
  EXPECT_EQ(problem_detail(failing), "internal: mailcow list_filters: api status 500: boom");
  // The deletion reports the error of list_filters because it reads the filters first to find the
  // id and its owner; it gets no further and makes no job.
  EXPECT_EQ(problem_detail(send(a.t.as, Method::delete_, fmt::format("/me/mail/filters/{}{}", held, q))),
            "internal: mailcow list_filters: api status 500: boom");

  no_mail_service();
  EXPECT_EQ(send(a.t.as, Method::get, "/me/mail/filters" + q).body, "[]");
  const Reply refused = send(a.t.as, Method::delete_, fmt::format("/me/mail/filters/{}{}", held, q));
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(problem_detail(refused), "internal: mailcow unavailable");
  const Reply accepted = send(a.t.as, Method::post, "/me/mail/filters", form_body(a.box, "x", "y"));
  ASSERT_EQ(accepted.status, 202);
  // The leading "failed: " is put there by wait_for, which joins the job's status and error; the
  // rest is the job's error text.
  EXPECT_EQ(wait_for(job_of(accepted)), "failed: validation: host.mailcow_api_url: host has no Mailcow URL");
  EXPECT_EQ(mail->filters().size(), 1u);
}

// One mailbox's filters are bounded in number and each script in size, the form's as the
// raw one: the service's listing of every mailbox's filters stays within reach.
TEST_F(MailFilterApi, FilterScriptsAndFiltersPerMailboxAreBounded) {
  const auto a = boxed("example.org");
  // A form rule whose rendered script passes 8,192 bytes.
  const Reply long_form = send(a.t.as, Method::post, "/me/mail/filters", form_body(a.box, std::string(8200, 'v'), "Junk"));
  // The value of 8,200 bytes passes the limit even before the script around it is counted. The
  // limit applies to the rendered script, so the message names the rule and not the value.
  EXPECT_EQ(long_form.status, 422) << long_form.body;
  EXPECT_EQ(problem_detail(long_form), "input validation: rule: rendered script must be <= 8192 bytes");
  // Just inside the bound it is taken.
  namespace mf = halvenord::routes::user::mail::filters;
  // Rendering the same rule with an empty value measures the fixed part of the script. For
  // subject, contains and the folder "Junk" that is 80 bytes, so the value below gets 8,112 bytes
  // and the script is exactly 8,192. The letter v needs no escaping, so each one adds a single
  // byte.
  const auto frame_bytes = mf::build_sieve(mf::FilterRule{mf::FilterField::subject, mf::FilterOp::contains, "",
                                                          mf::MoveToFolder{"Junk"}})
                               .size();
  const std::string fits(8192 - frame_bytes, 'v');
  const Reply fitting = send(a.t.as, Method::post, "/me/mail/filters", form_body(a.box, fits, "Junk"));
  EXPECT_EQ(fitting.status, 202) << fitting.body;
  ASSERT_EQ(wait_for(job_of(fitting)), "succeeded");

  // A mailbox at its limit takes no more; another mailbox's filters do not count.
  for (std::size_t i = 1; i < halvenord::jobs::kinds::mail_common::max_filters_per_mailbox; ++i)
    filter_on_service("info@example.org", fmt::format("f{}", i));
  // The fitting form filter is the first of the mailbox and the loop adds 49, which makes 50. This
  // one has another username and would make it 51 if the count ran over the whole service.
  filter_on_service("other@example.org", "theirs");
  const std::string before_full = jobs();
  const Reply full = send(a.t.as, Method::post, "/me/mail/filters", form_body(a.box, "x", "Junk"));
  EXPECT_EQ(full.status, 422) << full.body;
  EXPECT_EQ(problem_detail(full), "input validation: mailbox_id: filter limit reached (50 of 50)");
  // The limit is applied by the route itself, so a full mailbox is reported in the answer and not
  // through a failed job.
  EXPECT_EQ(jobs(), before_full);
}

TEST_F(MailFilterApi, SpamPolicyEntriesAreAddedListedAndDeletedPerDomainAndList) {
  const auto a = boxed("example.org");
  const auto b = boxed("other.org");
  // Both queries name the same domain and differ in the list alone, so a result in the wrong one
  // shows that the list was ignored.
  const std::string wl = fmt::format("?domain_id={}&list=wl", text(a.domain));
  const std::string bl = fmt::format("?domain_id={}&list=bl", text(a.domain));
  EXPECT_EQ(send(a.t.as, Method::get, "/me/mail/spam-policy" + wl).body, "[]");

  // The value has two blanks before and one after; the payload checked below holds it without
  // them, so trimming happens before the job is made.
  const Reply added = send(a.t.as, Method::post, "/me/mail/spam-policy",
                           fmt::format(R"({{"domain_id":"{}","list":"wl","value":"  friend@partner.test "}})",
                                       text(a.domain)));
  ASSERT_EQ(added.status, 202) << added.body;
  const std::string job = job_of(added);
  ASSERT_EQ(wait_for(job), "succeeded");
  // The job carries the domain's name and the account, not the domain id from the request. The
  // keys stand in jsonb order, shortest first.
  EXPECT_EQ(value("SELECT payload::text FROM jobs WHERE id = '" + job + "'"),
            fmt::format(R"({{"list": "wl", "domain": "example.org", "account_id": "{}", "object_from": "friend@partner.test"}})",
                        text(a.t.account)));
  ASSERT_EQ(mail->policies().size(), 1u);
  // A copy, as its prefid is used below after other entries have been added and deleted.
  const auto entry = mail->policies()[0];
  EXPECT_EQ(entry.object, "friend@partner.test");
  EXPECT_EQ(entry.list, "wl");
  EXPECT_EQ(value("SELECT target_kind || ' ' || target_id || ' ' || (details->>'list') || ' ' || "
                  "(details->>'job_id' = '" + job + "') FROM audit_log WHERE action = 'mail.spam_policy.add.enqueue'"),
            "mail_domain example.org wl true");
  EXPECT_EQ(value("SELECT target_id || ' ' || (details->>'object_from') FROM audit_log WHERE action = "
                  "'mail.spam_policy.added'"),
            "example.org friend@partner.test");

  // Listed under its list only, as the sender it names (not the service's score).
  EXPECT_EQ(send(a.t.as, Method::get, "/me/mail/spam-policy" + wl).body,
            fmt::format(R"([{{"prefid":{},"value":"friend@partner.test"}}])", entry.prefid));
  EXPECT_EQ(send(a.t.as, Method::get, "/me/mail/spam-policy" + bl).body, "[]");
  // One entry of the caller's other list and one of another tenant's domain: both exist on the
  // service, so the 404s below come from the check of list and domain and not from a missing id.
  const auto blocked = policy_on_service("example.org", "spam.test", "bl");
  const auto theirs = policy_on_service("other.org", "x@y.test", "wl");

  const std::string jobs_before = jobs();
  struct Case {
    std::string name;
    Method method;
    std::string target, body;
    int status;
    std::string detail;
  };
  // The value goes into the JSON text as it stands. The case written as a\\nb therefore sends the
  // JSON escape \n, which becomes a real line feed once the body is parsed.
  const auto add = [&](const uuid& domain, const std::string& list, const std::string& v) {
    return fmt::format(R"({{"domain_id":"{}","list":"{}","value":"{}"}})", text(domain), list, v);
  };
  // The doubly wrong cases fix the order of the checks. The path id is parsed before the query,
  // the domain's owner is looked up before the list is judged on reading, and on adding the list
  // is judged before the value, so "black" with "localhost" complains about the list.
  const std::vector<Case> cases = {
      {"entry of the other list", Method::delete_, fmt::format("/me/mail/spam-policy/{}{}", blocked, wl), "", 404,
       "not found"},
      {"entry of another domain", Method::delete_, fmt::format("/me/mail/spam-policy/{}{}", theirs, wl), "", 404,
       "not found"},
      {"list in upper case", Method::delete_, fmt::format("/me/mail/spam-policy/{}?domain_id={}&list=WL", entry.prefid,
                                                          text(a.domain)),
       "", 422, "input validation: list: must be bl|wl"},
      {"another user's domain, bad list", Method::get,
       fmt::format("/me/mail/spam-policy?domain_id={}&list=xx", text(b.domain)), "", 404, "not found"},
      {"not a number", Method::delete_, "/me/mail/spam-policy/1x?list=zz", "", 400,
       "Invalid URL: Cannot parse `1x` to a `i64`"},
      {"no list", Method::get, fmt::format("/me/mail/spam-policy?domain_id={}", text(a.domain)), "", 400,
       "Failed to deserialize query string: missing field `list`"},
      {"bare host name", Method::post, "/me/mail/spam-policy", add(a.domain, "bl", "localhost"), 422,
       "input validation: value: must be an email or domain pattern"},
      {"a line feed", Method::post, "/me/mail/spam-policy", add(a.domain, "bl", "a\\nb@c.test"), 422,
       "input validation: value: must be an email or domain pattern"},
      {"markup", Method::post, "/me/mail/spam-policy", add(a.domain, "bl", "<script>@a.test"), 422,
       "input validation: value: must be an email or domain pattern"},
      {"list before value", Method::post, "/me/mail/spam-policy", add(a.domain, "black", "localhost"), 422,
       "input validation: list: must be bl|wl"},
      {"another user's domain", Method::post, "/me/mail/spam-policy", add(b.domain, "wl", "a@b.test"), 404, "not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Reply r = send(a.t.as, c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    // In this table the 400s are the plain-text parse refusals; the 404s and 422s are problem
    // documents.
    if (c.status == 400) {
      EXPECT_TRUE(r.body.starts_with(c.detail)) << r.body;
    } else {
      EXPECT_EQ(problem_detail(r), c.detail);
    }
  }
  EXPECT_EQ(jobs(), jobs_before);

  // Deleted through its job.
  done(a.t.as, Method::delete_, fmt::format("/me/mail/spam-policy/{}{}", blocked, bl));
  EXPECT_EQ(sent_body("delete/domain-policy"), fmt::format("[{}]", blocked));
  // Three entries existed: the one added through the route and the two planted. Two are left, so
  // nothing but the blocked sender was removed.
  EXPECT_EQ(mail->policies().size(), 2u);
  // The route's row names the domain as its target and keeps the prefid in the details; the
  // worker's row below has the prefid in both places.
  EXPECT_EQ(value("SELECT target_id || ' ' || (details->>'prefid') FROM audit_log WHERE action = "
                  "'mail.spam_policy.delete.enqueue'"),
            fmt::format("example.org {}", blocked));
  EXPECT_EQ(value("SELECT target_id || ' ' || (details->>'prefid') FROM audit_log WHERE action = "
                  "'mail.spam_policy.deleted'"),
            fmt::format("{} {}", blocked, blocked));

  // The service's empty answer "{}" is an empty list; without a service, reads are empty and
  // deletions refused.
  EXPECT_EQ(send(a.t.as, Method::get, "/me/mail/spam-policy" + bl).body, "[]");
  // Refused credentials are an error for the reader, unlike a host with no URL, which reads as an
  // empty list a few lines below.
  mail->script("get/policy_wl_domain", MailFault(MailFault::Kind::status, 401));
  EXPECT_EQ(problem_detail(send(a.t.as, Method::get, "/me/mail/spam-policy" + wl)), "internal: list policy: auth");
  no_mail_service();
  EXPECT_EQ(send(a.t.as, Method::get, "/me/mail/spam-policy" + wl).body, "[]");
  EXPECT_EQ(problem_detail(send(a.t.as, Method::delete_, fmt::format("/me/mail/spam-policy/{}{}", entry.prefid, wl))),
            "internal: mailcow unavailable");
}

TEST_F(MailFilterApi, ASpamScoreIsSetThroughItsJobAndReadBack) {
  const auto a = boxed("example.org");
  const std::string q = "?mailbox_id=" + text(a.box);
  // The two numbers are inserted as raw JSON text, which lets a case pass a quoted string in place
  // of a number.
  const auto patch = [&](const uuid& box, const std::string& low, const std::string& high) {
    return fmt::format(R"({{"mailbox_id":"{}","low":{},"high":{}}})", text(box), low, high);
  };
  const Reply set = send(a.t.as, Method::patch, "/me/mail/spam-score", patch(a.box, "5", "12.5"));
  ASSERT_EQ(set.status, 202) << set.body;
  const std::string job = job_of(set);
  ASSERT_EQ(wait_for(job), "succeeded");
  // Both values travel in one comma-separated text, and a whole number loses its fraction: 5 is
  // sent as "5" although the API answers it as 5.0.
  EXPECT_EQ(sent_body("edit/spam-score"), R"({"items":["info@example.org"],"attr":{"spam_score":"5,12.5"}})");
  EXPECT_EQ(send(a.t.as, Method::get, "/me/mail/spam-score" + q).body, R"({"low":5.0,"high":12.5})");
  EXPECT_EQ(value("SELECT target_kind || ' ' || target_id || ' ' || (details->>'low') || ' ' || (details->>'high') || "
                  "' ' || (details->>'job_id' = '" + job + "') FROM audit_log WHERE action = 'mail.spam_score.set.enqueue'"),
            fmt::format("mailbox {} 5.0 12.5 true", text(a.box)));
  // As with filters, the row written by the job has no acting user, while the enqueue row above is
  // the route's.
  EXPECT_EQ(value("SELECT (actor_user_id IS NULL) || ' ' || (details->>'username') || ' ' || (details->>'low') FROM "
                  "audit_log WHERE action = 'mail.spam_score.set'"),
            "true info@example.org 5.0");
  // Rows holding such numbers still verify: the chain is read back as it was hashed.
  const auto verified = run(recover::verify::verify_chain(*state.db));
  // The result must hold a value before it is dereferenced, so this check is fatal and the next
  // one is not.
  ASSERT_TRUE(verified);
  EXPECT_TRUE(verified->verified) << verified->broken_reason.value_or("");

  // 7.3 travels as its 32-bit value widened, and reaches the service as 7.3.
  const Reply widened = send(a.t.as, Method::patch, "/me/mail/spam-score", patch(a.box, "7.3", "7.3"));
  ASSERT_EQ(widened.status, 202);
  // The 32-bit value nearest to 7.3 is slightly larger, and widened to 64 bits it prints as
  // 7.300000190734863. The job has to shorten it again, or the service would be sent the long
  // form.
  EXPECT_EQ(value("SELECT payload->>'low' FROM jobs WHERE id = '" + job_of(widened) + "'"), "7.300000190734863");
  ASSERT_EQ(wait_for(job_of(widened)), "succeeded");
  EXPECT_EQ(mail->spam_score("info@example.org"), "7.3,7.3");

  // The pair is checked first, then the mailbox.
  const auto b = boxed("other.org");
  const std::string jobs_before = jobs();
  struct Case {
    std::string body;
    int status;
  };
  // The first two pairs are out of range and name another user's mailbox, so 422 shows that the
  // pair is judged first. The pair 1 and 15 lies on both inclusive bounds and gets as far as the
  // 404. In the last case "5" is a string, so the body itself is refused.
  for (const auto& c : std::vector<Case>{{patch(b.box, "0.5", "15"), 422},
                                         {patch(b.box, "1", "15.5"), 422},
                                         {patch(a.box, "9", "8"), 422},
                                         {patch(b.box, "1", "15"), 404},
                                         {patch(a.box, R"("5")", "9"), 422}}) {
    SCOPED_TRACE(c.body);
    const Reply r = send(a.t.as, Method::patch, "/me/mail/spam-score", c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    // The quoted number is left out here, because its refusal comes from parsing the body and has
    // a different text.
    if (r.status == 422 && !c.body.contains(R"("5")"))
      EXPECT_EQ(problem_detail(r), "input validation: spam_score: low<=high, both in 1..=15");
  }
  // The count was taken after both accepted changes, so it covers the refused requests alone.
  EXPECT_EQ(jobs(), jobs_before);
  EXPECT_EQ(send(a.t.as, Method::get, "/me/mail/spam-score?mailbox_id=" + text(b.box)).status, 404);
}

TEST_F(MailFilterApi, TheSpamScoreReadFallsBackToTheDefaultPair) {
  const auto a = boxed("example.org");
  const std::string q = "/me/mail/spam-score?mailbox_id=" + text(a.box);
  // The pair is replaced as a whole: "x,12" gives 8 and 15, not 8 and 12.
  const std::string fallback = R"({"low":8.0,"high":15.0})";
  struct Case {
    std::string score;  // as the service keeps it
    std::string answer;
  };
  // The text is split at commas, blanks are trimmed and a third part is ignored. "inf" and "NaN"
  // count as numbers but have no JSON form, so they come out as null, while "5," fails because its
  // second part is empty.
  const std::vector<Case> cases = {
      {"5,12", R"({"low":5.0,"high":12.0})"},   {" 5 , 12 ", R"({"low":5.0,"high":12.0})"},
      {"5,12,3", R"({"low":5.0,"high":12.0})"}, {"inf,NaN", R"({"low":null,"high":null})"},
      {"5", fallback},                          {"5,", fallback},
      {"x,12", fallback},                       {"", fallback},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.score);
    // Each pass overwrites the score of the same mailbox, so the cases need no cleaning up between
    // them.
    score_on_service("info@example.org", c.score);
    const Reply r = send(a.t.as, Method::get, q);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.answer);
  }
  // The record as a list: the array of its member, or a list holding the object.
  score_on_service("info@example.org", "2,3");
  // The stored score is 2,3 and the scripted answer says 6,7, so the result shows which of the two
  // was read.
  mail->script("get/spam-score/", MailFault(MailFault::Kind::status, 200, R"(["6,7"])"));
  EXPECT_EQ(send(a.t.as, Method::get, q).body, R"({"low":6.0,"high":7.0})");
  mail->script("get/spam-score/", MailFault(MailFault::Kind::status, 200, R"([{"score":"6,9"}])"));
  EXPECT_EQ(send(a.t.as, Method::get, q).body, R"({"low":6.0,"high":9.0})");
  // Whatever the service answers otherwise, the default pair.
  for (const MailFault& fault : {MailFault(MailFault::Kind::status, 401), MailFault(MailFault::Kind::status, 404),
                                 MailFault(MailFault::Kind::status, 500), MailFault(MailFault::Kind::bad_json),
                                 MailFault(MailFault::Kind::status, 200, "{}"),
                                 MailFault(MailFault::Kind::status, 200, ""), MailFault(MailFault::Kind::stall)}) {
    // The trace joins kind and status in one number whose last three digits are the status.
    SCOPED_TRACE(static_cast<int>(fault.kind) * 1000 + fault.status);
    mail->script("get/spam-score/", fault);
    const Reply r = send(a.t.as, Method::get, q);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, fallback);
  }
  // And without a mail service at all.
  no_mail_service();
  // The stored score is again out of reach, this time because there is no URL to ask.
  EXPECT_EQ(send(a.t.as, Method::get, q).body, fallback);
}

}  // namespace
}  // namespace mailtest
