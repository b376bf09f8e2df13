// The mail-service client against the in-test stand-in: what each operation sends, how each
// kind of answer is classified, redirects, and TLS against a private CA (pebble's).
#include "mailcow/client.hpp"

#include "support/mailcow_stub.hpp"
#include "support/pebble.hpp"
#include "support/run_co.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using hv::test::MailFault;
using mailcow::MailcowClient;
using Client = std::shared_ptr<const MailcowClient>;

// The stub is built with this key and client() sends it by default, so a test that names no key is
// let in; one that passes another key gets "auth".
constexpr const char* key = "k3y-Of-the-host";

// "ok", or the error's display text.
template <class T>
std::string outcome(const mailcow::MailcowResult<T>& r) {
  // Success loses its value here: a case that expects "ok" checks that the answer was accepted,
  // not what was read from it.
  return r ? std::string("ok") : r.error().to_string();
}

using Op = std::function<asio::awaitable<std::string>(Client)>;

// Hides the result type of an operation behind its outcome text, so calls that return void, an id
// or a list of rows can sit in one table of cases.
template <class F>
Op op(F f) {
  // The lambda is itself a coroutine: c is a parameter and lives in its frame, but f is a capture
  // and lives in the Op. The Op must therefore outlive the awaitable it returns, which holds for
  // run(), where the Op stays alive until the coroutine is done.
  return [f](Client c) -> asio::awaitable<std::string> { co_return outcome(co_await f(*c)); };
}

// Gives each test its own io_context and stub, so domains, scripts and recorded requests do not
// carry over. Client and stub share the one context: while run() drives a call, the stub gets to
// answer it.
class MailClient : public ::testing::Test {
 protected:
  // Declared before the stub, which takes its executor and must be destroyed first.
  asio::io_context ioc;
  hv::test::MailcowStub mail{ioc.get_executor(), key};

  // The defaults make a client the stub accepts; tests override the key or the limits one at a
  // time. The base URL is not checked here: an empty one still yields a client, and the failure
  // shows at the first operation.
  Client client(std::string base, std::string api_key = key, mailcow::ClientOptions options = {}) {
    auto c = MailcowClient::create(std::move(base), std::move(api_key), std::move(options));
    // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that has a result.
    EXPECT_TRUE(c.has_value());
    return c ? *c : nullptr;
  }
  // For table cases, which compare text. The 60s limit is far above the client time-outs the tests
  // set (300ms and 2s), so those run out first.
  std::string run(const Op& f, Client c) { return hv::test::run_co(ioc, f(c), 60s); }
  // For tests that look into the value or the error itself; T is deduced from the awaitable of the
  // operation.
  template <class T>
  mailcow::MailcowResult<T> run(asio::awaitable<mailcow::MailcowResult<T>> aw) {
    return hv::test::run_co(ioc, std::move(aw), 60s);
  }
};

// Checks the exact requests of each operation, then what they left in the stub. A change to a
// path, a member or even the order of members in a body fails here, since bodies are compared as
// text.
TEST_F(MailClient, EachOperationSendsItsRequest) {
  // The path is the part after /api/v1/, and a GET is expected with an empty body.
  struct Sent {
    std::string method, path, body;
  };
  struct Case {
    std::string name;
    Op call;
    // A list, because add_alias and add_filter send two requests: the POST, then a GET of the
    // listing in which the new entry's id is looked up.
    std::vector<Sent> sent;
  };
  // A std::string copy that the lambda below captures by value. Given this address as the target,
  // add_alias sends an empty "goto" with "goto_null" 1 instead of the address.
  const std::string discard(mailcow::CATCHALL_DISCARD_ADDRESS);
  // The order matters, as the cases share one stub and build on each other: the domain is added
  // before its mailbox, the mailbox before its deletion. The checks after the loop count what this
  // sequence leaves behind.
  const std::vector<Case> cases = {
      {"add_domain", op([](const MailcowClient& c) { return c.add_domain("example.org"); }),
       {{"POST", "add/domain",
         R"({"domain":"example.org","description":"Created by halvenore for example.org","aliases":100,)"
         R"("mailboxes":100,"defquota":1024,"maxquota":10240,"quota":102400,"active":1,"rl_value":0,"rl_frame":"s",)"
         R"("backupmx":0,"relay_all_recipients":0})"}}},
      {"edit_domain", op([](const MailcowClient& c) { return c.edit_domain("example.org", 2048, 50, false); }),
       {{"POST", "edit/domain", R"({"items":["example.org"],"attr":{"defquota":2048,"mailboxes":50,"active":0}})"}}},
      {"add_mailbox",
       op([](const MailcowClient& c) { return c.add_mailbox("info", "example.org", "Info Desk", 512, "$2b$12$abc"); }),
       {{"POST", "add/mailbox",
         R"({"local_part":"info","domain":"example.org","name":"Info Desk","quota":512,)"
         R"("password":"{BLF-CRYPT}$2b$12$abc","password2":"{BLF-CRYPT}$2b$12$abc","active":1,)"
         R"("force_pw_update":0,"tls_enforce_in":1,"tls_enforce_out":1})"}}},
      {"delete_mailbox", op([](const MailcowClient& c) { return c.delete_mailbox("info", "example.org"); }),
       {{"POST", "delete/mailbox", R"(["info@example.org"])"}}},
      {"add_alias",
       op([](const MailcowClient& c) { return c.add_alias("sales@example.org", "a@x.test,b@x.test", true, "example.org"); }),
       {{"POST", "add/alias", R"({"address":"sales@example.org","goto":"a@x.test,b@x.test","active":1,"goto_null":0})"},
        {"GET", "get/alias/all/example.org", ""}}},
      {"add_alias discarding",
       op([discard](const MailcowClient& c) { return c.add_alias("@example.org", discard, false, "example.org"); }),
       {{"POST", "add/alias", R"({"address":"@example.org","goto":"","active":0,"goto_null":1})"},
        {"GET", "get/alias/all/example.org", ""}}},
      {"list_aliases", op([](const MailcowClient& c) { return c.list_aliases("example.org"); }),
       {{"GET", "get/alias/all/example.org", ""}}},
      {"delete_alias", op([](const MailcowClient& c) { return c.delete_alias(42); }),
       {{"POST", "delete/alias", "[42]"}}},
      {"add_filter",
       op([](const MailcowClient& c) {
         // The script holds double quotes on purpose: the expected body shows them escaped, so a
         // script reaches the service as one intact JSON string.
         return c.add_filter("info@example.org", "prefilter", "spam to junk", "require \"fileinto\";");
       }),
       {{"POST", "add/filter",
         R"({"username":"info@example.org","filter_type":"prefilter","script_desc":"spam to junk",)"
         R"("script_data":"require \"fileinto\";","active":1})"},
        {"GET", "get/filters/all", ""}}},
      {"list_filters", op([](const MailcowClient& c) { return c.list_filters("u@example.org"); }), {{"GET", "get/filters/all", ""}}},
      {"delete_filter", op([](const MailcowClient& c) { return c.delete_filter(7); }),
       {{"POST", "delete/filter", "[7]"}}},
      {"add_domain_policy",
       op([](const MailcowClient& c) {
         // The list is named in two ways: Block is "bl" in the body when a policy is added, but
         // picks the path get/policy_bl_domain when policies are listed; Allow picks
         // get/policy_wl_domain.
         return c.add_domain_policy("example.org", "*@spam.test", mailcow::PolicyList::Block);
       }),
       {{"POST", "add/domain-policy", R"({"domain":"example.org","object_from":"*@spam.test","object_list":"bl"})"}}},
      {"list_domain_policy allow",
       op([](const MailcowClient& c) { return c.list_domain_policy("example.org", mailcow::PolicyList::Allow); }),
       {{"GET", "get/policy_wl_domain/example.org", ""}}},
      {"list_domain_policy block",
       op([](const MailcowClient& c) { return c.list_domain_policy("example.org", mailcow::PolicyList::Block); }),
       {{"GET", "get/policy_bl_domain/example.org", ""}}},
      {"delete_domain_policy", op([](const MailcowClient& c) { return c.delete_domain_policy(9); }),
       {{"POST", "delete/domain-policy", "[9]"}}},
      {"get_domain_dkim", op([](const MailcowClient& c) { return c.get_domain_dkim("example.org"); }),
       {{"GET", "get/dkim/example.org", ""}}},
      {"get_spam_score", op([](const MailcowClient& c) { return c.get_spam_score("info@example.org"); }),
       {{"GET", "get/spam-score/info@example.org", ""}}},
      {"edit_spam_score", op([](const MailcowClient& c) { return c.edit_spam_score("info@example.org", 5, 12.5F); }),
       {{"POST", "edit/spam-score", R"({"items":["info@example.org"],"attr":{"spam_score":"5,12.5"}})"}}},
      {"get_logs", op([](const MailcowClient& c) { return c.get_logs("postfix", 100); }),
       {{"GET", "get/logs/postfix/100", ""}}},
  };
  // Trailing slashes of the base URL make no difference.
  auto c = client(mail.url() + "//");
  // The ids deleted are none the stand-in holds: it answers as the service does for ones it has.
  for (const char* path : {"delete/alias", "delete/filter"})
    mail.script(path, {MailFault::Kind::status, 200, R"({"type":"success","msg":[]})"});
  for (const auto& tc : cases) {
    // The stub's record grows over the whole test, so the requests of this case are those from
    // this index on.
    const auto before = mail.received().size();
    EXPECT_EQ(run(tc.call, c), "ok") << tc.name;
    const auto all = mail.received();
    // ASSERT, since the loop below indexes by the expected count and would run past the end if
    // fewer came. Comparing the counts also catches a request too many.
    ASSERT_EQ(all.size() - before, tc.sent.size()) << tc.name;
    for (std::size_t i = 0; i < tc.sent.size(); ++i) {
      const auto& got = all[before + i];
      EXPECT_EQ(got.method, tc.sent[i].method) << tc.name;
      EXPECT_EQ(got.path, tc.sent[i].path) << tc.name;
      EXPECT_EQ(got.body, tc.sent[i].body) << tc.name;
      // Checked for the second request of a case too: the listing after an add must carry the key
      // as the POST did.
      EXPECT_EQ(got.api_key, std::optional<std::string>(key)) << tc.name;
    }
  }
  // What was added is there.
  EXPECT_EQ(mail.domains(), std::set<std::string>{"example.org"});
  ASSERT_EQ(mail.mailboxes().size(), 0u);  // added, then deleted
  // The alias for sales@ and the catch-all. delete_alias(42) took neither away, as its answer was
  // scripted.
  ASSERT_EQ(mail.aliases().size(), 2u);
  // Index 1 is the catch-all, added second; the flag shows that the stub read "goto_null" from the
  // body.
  EXPECT_TRUE(mail.aliases()[1].goto_null);
}

// Pins how status and body together become a result: 401 is "auth" before the body is looked at,
// other failing statuses and refusals are api errors, and a body of the wrong shape is schema
// drift with the operation's name in most texts.
TEST_F(MailClient, RepliesAreClassified) {
  struct Case {
    std::string name;
    // The start of a path is enough: "get/logs/" catches get/logs/dovecot/5.
    std::string path;  // scripted
    MailFault fault;
    Op call;
    std::string expected;  // the whole display text, or its start when `prefix`
    // Set where the text may go on after the part that matters here, such as the details a parser
    // adds to a syntax error.
    bool prefix = false;
  };
  const auto add_domain = op([](const MailcowClient& c) { return c.add_domain("example.org"); });
  const auto delete_alias = op([](const MailcowClient& c) { return c.delete_alias(1); });
  const auto add_policy =
      op([](const MailcowClient& c) { return c.add_domain_policy("example.org", "a@b.test", mailcow::PolicyList::Allow); });
  // Two requests, so a case can fail either half: scripting add/alias tests the answer to the
  // POST, scripting get/alias/all/ tests the search for the new alias.
  const auto add_alias = op([](const MailcowClient& c) { return c.add_alias("a@example.org", "b@x.test", true, "example.org"); });
  const auto list_filters = op([](const MailcowClient& c) { return c.list_filters("u@example.org"); });
  const auto list_aliases = op([](const MailcowClient& c) { return c.list_aliases("example.org"); });
  const auto list_policy =
      op([](const MailcowClient& c) { return c.list_domain_policy("example.org", mailcow::PolicyList::Block); });
  const auto get_logs = op([](const MailcowClient& c) { return c.get_logs("dovecot", 5); });
  const auto add_mailbox = op([](const MailcowClient& c) { return c.add_mailbox("a", "example.org", "A", 1, "h"); });
  // Two rules are easy to break. A refusal sent with 201 is still reported as status 200. And "{}"
  // stands for an empty list, with blanks around it allowed, while an object with members, such as
  // {"id":1}, is schema drift.
  const std::vector<Case> cases = {
      {"401 whatever its body", "add/domain", {MailFault::Kind::status, 401, "{\"type\":\"success\"}"}, add_domain,
       "auth"},
      {"403", "add/domain", {MailFault::Kind::status, 403, "forbidden here"}, add_domain,
       "api status 403: forbidden here"},
      {"500", "get/filters/all", {MailFault::Kind::status, 500, "boom"}, list_filters, "api status 500: boom"},
      {"201 refusal reads as 200", "add/domain", {MailFault::Kind::status, 201, R"({"type":"danger","msg":["x"]})"},
       add_domain, R"(api status 200: {"type":"danger","msg":["x"]})"},
      {"type compared exactly", "delete/alias", {MailFault::Kind::status, 200, R"({"type":"Success"})"}, delete_alias,
       R"(api status 200: {"type":"Success"})"},
      {"success without msg", "delete/alias", {MailFault::Kind::status, 200, R"({"type":"success"})"}, delete_alias,
       "ok"},
      {"msg not a list", "delete/alias", {MailFault::Kind::status, 200, R"({"type":"success","msg":"x"})"},
       delete_alias, "schema drift: delete_alias response: invalid type: string \"x\", expected a sequence", true},
      {"empty list is a refusal", "add/domain-policy", {MailFault::Kind::empty_list}, add_policy,
       "api status 200: []"},
      {"one success in a list is enough", "add/domain-policy",
       {MailFault::Kind::status, 200, R"([{"type":"danger","msg":[]},{"type":"success","msg":[]}])"}, add_policy,
       "ok"},
      {"list where one object is expected", "add/mailbox", {MailFault::Kind::empty_list}, add_mailbox,
       "schema drift: response: invalid length 0, expected struct MailcowGenericResponse", true},
      {"one object where a list is expected", "add/alias", {MailFault::Kind::status, 200, R"({"type":"success"})"},
       add_alias, "schema drift: add_alias response: invalid type: map, expected a sequence", true},
      {"not JSON", "get/filters/all", {MailFault::Kind::bad_json}, list_filters,
       "schema drift: list_filters response: syntax error", true},
      {"cut short", "get/filters/all", {MailFault::Kind::status, 200, R"([{"id":1,)"}, list_filters,
       "schema drift: list_filters response: EOF while parsing a value", true},
      {"a scalar where the list is", "get/filters/all", {MailFault::Kind::status, 200, "7"}, list_filters,
       "schema drift: list_filters response: invalid type: a scalar, expected a sequence", true},
      {"an object with members where the list is", "get/filters/all",
       {MailFault::Kind::status, 200, R"({"id":1})"}, list_filters,
       "schema drift: list_filters response: invalid type: map, expected a sequence", true},
      {"trailing bytes", "get/filters/all", {MailFault::Kind::status, 200, "[] x"}, list_filters,
       "schema drift: list_filters response: trailing characters", true},
      // A row of the asked mailbox is checked (another's: see the filter listing's own test).
      {"a row of the wrong shape", "get/filters/all",
       {MailFault::Kind::status, 200,
        R"([{"id":"1","username":"u@example.org","filter_type":"f","script_desc":"d","script_data":"s"}])"},
       list_filters, "schema drift: list_filters response: invalid type: string \"1\", expected i64", true},
      {"{} is an empty list", "get/filters/all", {MailFault::Kind::status, 200, " \n{} \t"}, list_filters, "ok"},
      {"{} for policies", "get/policy_bl_domain/", {MailFault::Kind::status, 200, "{}"}, list_policy, "ok"},
      {"{} for logs", "get/logs/", {MailFault::Kind::status, 200, "{}"}, get_logs, "ok"},
      {"{} for aliases", "get/alias/all/", {MailFault::Kind::status, 200, " {}\n"}, list_aliases, "ok"},
      {"an error body is echoed in part", "get/logs/", {MailFault::Kind::status, 502, std::string(2000, 'x')},
       get_logs, "api status 502: " + std::string(mailcow::max_echoed_body, 'x') + "..."},
      {"created alias not listed", "get/alias/all/", {MailFault::Kind::status, 200, "[]"}, add_alias,
       "schema drift: add_alias: created alias not found in get/alias/all"},
      {"the listing after add_alias fails with its own context", "get/alias/all/",
       {MailFault::Kind::status, 502, "gateway"},
       op([](const MailcowClient& c) { return c.add_alias("b@example.org", "b@x.test", true, "example.org"); }),
       "api status 502: gateway"},
  };
  auto c = client(mail.url());
  // Some cases below script just the listing and leave add/alias to the stub itself, so the domain
  // is put in place first. The last of them uses b@ because a@ has been posted by then.
  ASSERT_EQ(run(add_domain, c), "ok");
  for (const auto& tc : cases) {
    // The script is used up by the request it answers, so it has to be set anew for each case and
    // does not leak into the next.
    mail.script(tc.path, tc.fault);
    const auto got = run(tc.call, c);
    if (tc.prefix) {
      // starts_with yields just a bool, so the text received is printed with the failure.
      EXPECT_TRUE(got.starts_with(tc.expected)) << tc.name << ": " << got;
    } else {
      EXPECT_EQ(got, tc.expected) << tc.name;
    }
  }
}

// Covers answers that are valid but hold less, or more, than the client's types: an empty list, an
// empty object, a row with one member absent and one unknown.
TEST_F(MailClient, EmptyListsAndAbsentMembersReadAsEmpty) {
  auto c = client(mail.url());
  mail.script("get/filters/all", {MailFault::Kind::status, 200, "[]"});
  auto filters = run(c->list_filters("u@example.org"));
  ASSERT_TRUE(filters.has_value());
  EXPECT_TRUE(filters->empty());
  mail.script("get/dkim/", {MailFault::Kind::status, 200, "{}"});
  auto dkim = run(c->get_domain_dkim("example.org"));
  ASSERT_TRUE(dkim.has_value()) << dkim.error().to_string();
  // "{}" is no error for a domain without a key: the record comes back with its default values,
  // and a caller has to tell that from a real one.
  EXPECT_EQ(*dkim, mailcow::DkimRecord{});
  mail.script("get/filters/all",
              {MailFault::Kind::status, 200, R"([{"id":3,"username":"u@example.org","filter_type":"postfilter",)"
                                             R"("script_desc":"d","script_data":"s","extra":true}])"});
  filters = run(c->list_filters("u@example.org"));
  ASSERT_TRUE(filters.has_value());
  ASSERT_EQ(filters->size(), 1u);
  // The third value is the member the row above does not have: it reads as 0 instead of failing
  // the row. The unknown "extra" is passed over.
  EXPECT_EQ((*filters)[0], (mailcow::FilterRow{3, "u@example.org", 0, "postfilter", "d", "s"}));
}

// The answer to add/filter is not where the id comes from, so add_filter searches the listing.
// Both user and description must match: 90 belongs to another user and 40 has another description,
// which leaves 5 and 12, and the higher one wins.
TEST_F(MailClient, AddFilterAnswersTheHighestIdOfItsUserAndDescription) {
  auto c = client(mail.url());
  mail.script("get/filters/all",
              {MailFault::Kind::status, 200,
               R"([{"id":5,"username":"u@example.org","filter_type":"f","script_desc":"d","script_data":"s"},)"
               R"({"id":90,"username":"v@example.org","filter_type":"f","script_desc":"d","script_data":"s"},)"
               R"({"id":12,"username":"u@example.org","filter_type":"f","script_desc":"d","script_data":"s"},)"
               R"({"id":40,"username":"u@example.org","filter_type":"f","script_desc":"other","script_data":"s"}])"});
  // Just the listing is scripted; the POST before it is answered by the stub.
  auto id = run(c->add_filter("u@example.org", "f", "d", "s"));
  ASSERT_TRUE(id.has_value()) << id.error().to_string();
  EXPECT_EQ(*id, 12);
  mail.script("get/filters/all", {MailFault::Kind::status, 200, "{}"});
  id = run(c->add_filter("u@example.org", "f", "nothing like it", "s"));
  ASSERT_FALSE(id.has_value());
  // The POST was accepted but the listing is empty. That must be an error and not some default id,
  // which a caller could later use to delete the wrong filter.
  EXPECT_EQ(id.error().to_string(), "schema drift: add_filter: created filter not found");
}

// Callers use already_exists() and not_found() to treat a repeated add or delete as done, so both
// must stay false for a refusal of another kind.
TEST_F(MailClient, RefusalsOfARepeatAreToldFromOtherRefusals) {
  auto c = client(mail.url());
  ASSERT_TRUE(run(c->add_domain("example.org")).has_value());
  ASSERT_TRUE(run(c->add_mailbox("a", "example.org", "A", 1, "h")).has_value());
  struct Case {
    std::string name;
    // A function and not a ready awaitable, so the scripts inside some cases are set when the case
    // runs and not while the table is built.
    std::function<asio::awaitable<mailcow::MailcowResult<void>>()> call;
    bool exists, missing;
  };
  const std::vector<Case> cases = {
      {"the domain again", [&] { return c->add_domain("example.org"); }, true, false},
      {"the mailbox again", [&] { return c->add_mailbox("a", "example.org", "A", 1, "h"); }, true, false},
      {"a mailbox that is not there", [&] { return c->delete_mailbox("b", "example.org"); }, false, true},
      {"another refusal",
       [&] {
         mail.script("delete/mailbox", {MailFault::Kind::refuse});
         return c->delete_mailbox("a", "example.org");
       },
       false, false},
      {"the same word with another status",
       [&] {
         // The word alone does not decide. With status 404 in place of the service's usual
         // refusal, not_found() stays false even though the body says mailbox_not_found.
         mail.script("delete/mailbox", {MailFault::Kind::status, 404, R"({"type":"danger","msg":["mailbox_not_found"]})"});
         return c->delete_mailbox("a", "example.org");
       },
       false, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // tc.call() sets the script, if there is one, and creates the awaitable; run() then drives it.
    auto r = run(tc.call());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().already_exists(), tc.exists) << r.error().to_string();
    EXPECT_EQ(r.error().not_found(), tc.missing) << r.error().to_string();
  }
}

// The service lists every mailbox's filters at once: the listing is read row by row, past the
// bound of a whole answer, and only the asked mailbox's rows are kept.
TEST_F(MailClient, TheFilterListingIsReadPastTheReplyBoundKeepingOneMailboxsRows) {
  mailcow::ClientOptions small;
  // 16384 bytes, the number in the error text at the end of this test. The hundred foreign scripts
  // alone make 102400 bytes, over six times as much.
  small.max_reply_bytes = 16 * 1024;
  auto c = client(mail.url(), key, small);
  // Fills the stub by calling its service directly, without a client, so that seeding sends no
  // HTTP requests and does not depend on add_filter, which is under test below.
  const auto add = [&](const std::string& user, const std::string& desc, std::size_t script_bytes) {
    const auto body = boost::json::serialize(boost::json::object{{"username", user},
                                                                 {"filter_type", "prefilter"},
                                                                 {"script_desc", desc},
                                                                 {"script_data", std::string(script_bytes, 's')},
                                                                 {"active", 1}});
    ASSERT_EQ(mail.service().handle("POST", "/api/v1/add/filter", std::string_view(key), body).status, 200);
  };
  // One own row comes before the foreign ones and one after, so both are found only if the listing
  // is read to its end.
  add("u@example.org", "mine", 10);
  for (int i = 0; i < 100; ++i) add(fmt::format("other{}@example.org", i), "theirs", 1024);
  add("u@example.org", "mine too", 10);
  auto rows = run(c->list_filters("u@example.org"));
  ASSERT_TRUE(rows.has_value()) << rows.error().to_string();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].script_desc, "mine");
  EXPECT_EQ((*rows)[1].script_desc, "mine too");
  // The new filter's id is found the same way.
  auto id = run(c->add_filter("u@example.org", "prefilter", "mine", "s"));
  ASSERT_TRUE(id.has_value()) << id.error().to_string();
  // The first row has the same user and the description "mine" too, so this also shows that the
  // newer, higher id is chosen.
  EXPECT_EQ(*id, mail.filters().back().id);
  // An answer read whole keeps its bound.
  for (int i = 0; i < 40; ++i)
    mail.service().add_log("dovecot", boost::json::object{{"message", std::string(1024, 'm')}});
  // Forty messages of 1024 bytes make at least 40960 bytes, well over the 16384 allowed. get_logs
  // collects the whole answer before parsing it, so here the bound holds.
  EXPECT_EQ(run(op([](const MailcowClient& m) { return m.get_logs("dovecot", 40); }), c),
            "network: read body: response body larger than 16384 bytes");
}

// One mailbox's rows are all a listing reads: another's row is passed over whatever its size or
// shape, so one tenant's old large filter fails no other tenant's listing, and its owner can
// still find its id (to delete it) though the listing refuses to hold it.
TEST_F(MailClient, OnlyTheAskedMailboxsRowsAreBoundedOrChecked) {
  // The script alone is ten bytes over the bound, so the row is too large whatever its other
  // members add.
  const std::string big(mailcow::max_filter_row_bytes + 10, 's');
  // Builds a row as raw text. The id is inserted as it stands, so passing it with quotes gives an
  // id of the wrong type. An empty user leaves the member out; user_last puts it after the script
  // and needs a user that is not empty.
  const auto row = [](std::string_view id, std::string_view user, std::string_view script, bool user_last = false) {
    // Ends in a comma, as the member normally comes before others. When it goes last, the comma is
    // cut off and put in front instead.
    const auto named = user.empty() ? std::string() : fmt::format(R"("username":"{}",)", user);
    return fmt::format(R"({{"id":{},{}"filter_type":"prefilter","script_desc":"d","script_data":"{}"{}}})", id,
                       user_last ? "" : named, script, user_last ? "," + named.substr(0, named.size() - 1) : "");
  };
  const std::string mine = row("7", "u@example.org", "keep;");
  struct Case {
    std::string name;
    std::string listed;      // the rows besides the asked mailbox's small one (id 7)
    std::string listing;     // list_filters: "7" (the ids kept) or the error's text
    std::string ids;         // filter_ids: the ids, or the error's text
  };
  // The number is mailcow::max_filter_row_bytes written out, so a change of that constant has to
  // be followed here.
  const std::string too_large = "schema drift: list_filters response: a row larger than 1048576 bytes";
  // An own large row fails list_filters, yet filter_ids still gives "7 9", so its owner can delete
  // it. A large row without an owner fails both, since it cannot be ruled out that it is the asked
  // mailbox's. Where the username stands in the row makes no difference.
  const std::vector<Case> cases = {
      {"another's large row", row("8", "x@example.org", big), "7", "7"},
      {"another's large row naming its owner last", row("8", "x@example.org", big, true), "7", "7"},
      {"another's row of the wrong shape", row(R"("8")", "x@example.org", "keep;"), "7", "7"},
      {"another's row in other letter case", row("8", "U@example.org", big), "7", "7"},
      {"an own large row", row("9", "u@example.org", big), too_large, "7 9"},
      {"an own large row naming its owner last", row("9", "u@example.org", big, true), too_large, "7 9"},
      {"a large row naming no owner", row("9", "", big), too_large, too_large},
  };
  // Gives the ids in listing order with a blank between them, such as "7 9", or the error's text.
  // id_of lets it serve both whole rows and bare ids.
  const auto shown = [](const auto& r, auto id_of) {
    if (!r) return r.error().to_string();
    std::string out;
    for (const auto& x : *r) out += (out.empty() ? "" : " ") + std::to_string(id_of(x));
    return out;
  };
  auto c = client(mail.url());
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const MailFault listing{MailFault::Kind::status, 200, "[" + mine + "," + tc.listed + "]"};
    mail.script("get/filters/all", listing);
    EXPECT_EQ(shown(run(c->list_filters("u@example.org")), [](const mailcow::FilterRow& r) { return r.id; }),
              tc.listing);
    // Set a second time because the call above used the script up.
    mail.script("get/filters/all", listing);
    EXPECT_EQ(shown(run(c->filter_ids("u@example.org")), [](std::int64_t id) { return id; }), tc.ids);
  }
}

// A head that came in time followed by a body that does not: a failure to read the body.
TEST_F(MailClient, AnAnswerStalledInItsBodyIsAReadFailureNotATimeout) {
  // Port 0 lets the system pick a free one. A bare socket is used because the stall has to come in
  // the middle of a body, after a complete head.
  asio::ip::tcp::acceptor acceptor(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = acceptor.local_endpoint().port();
  // Keeps the connections open. Were a socket destroyed after the write, the client would see the
  // body end early, not stall.
  std::vector<asio::ip::tcp::socket> held;
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        for (;;) {
          auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
          // An accept that fails, as it does once the acceptor is closed, ends the loop instead of
          // being tried again without end.
          if (ec) co_return;
          // One read is enough and its content is ignored: the answer is the same for any request.
          std::array<char, 4096> request{};
          (void)co_await socket.async_read_some(asio::buffer(request), asio::as_tuple(asio::use_awaitable));
          // Promises 100 bytes and sends one, the "[", so the client has a valid start of a list
          // and waits for 99 bytes that do not come.
          const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n[";
          (void)co_await asio::async_write(socket, asio::buffer(head), asio::as_tuple(asio::use_awaitable));
          held.push_back(std::move(socket));
        }
      },
      asio::detached);
  mailcow::ClientOptions options;
  // Ends the wait for the body. The expected text is still a read failure and not "timeout", as
  // the head had arrived.
  options.total_timeout = 2s;
  auto c = client("http://127.0.0.1:" + std::to_string(port), key, options);
  // The listing is read row by row and the logs as a whole, so the two ways of reading a body are
  // both held to the same error.
  for (const auto& call : {op([](const MailcowClient& m) { return m.list_filters("u@example.org"); }),
                           op([](const MailcowClient& m) { return m.get_logs("dovecot", 5); })}) {
    const auto got = run(call, c);
    EXPECT_TRUE(got.starts_with("network: read body: ")) << got;
  }
  acceptor.close();
}

TEST_F(MailClient, FailuresBeforeAnAnswer) {
  // A stalled answer is a time-out.
  mailcow::ClientOptions quick;
  // Short, to keep the test quick: the stub does not answer, so the call takes this long.
  quick.total_timeout = 300ms;
  mail.script("get/filters/all", {MailFault::Kind::stall});
  EXPECT_EQ(run(op([](const MailcowClient& c) { return c.list_filters("u@example.org"); }), client(mail.url(), key, quick)),
            "timeout");

  // Nothing listens: the operation's send context, then the transport's text.
  const auto refused = run(op([](const MailcowClient& c) { return c.delete_mailbox("a", "b.test"); }),
                           client("http://127.0.0.1:1"));
  // The operation's name is part of the text, and only the start is compared because the rest
  // comes from the system.
  EXPECT_TRUE(refused.starts_with("network: delete_mailbox: ")) << refused;

  // A key that cannot be a header value is never sent.
  const auto before = mail.received().size();
  const auto bad_key = run(op([](const MailcowClient& c) { return c.add_domain("example.org"); }),
                           client(mail.url(), "key\nX-Injected: 1"));
  EXPECT_TRUE(bad_key.starts_with("network: add_domain: ")) << bad_key;
  // Shows the refusal came before sending: the line break would otherwise have ended the header
  // and started one of the key's own choosing.
  EXPECT_EQ(mail.received().size(), before);

  // No URL at all.
  const auto empty = run(op([](const MailcowClient& c) { return c.list_filters("u@example.org"); }), client(""));
  EXPECT_TRUE(empty.starts_with("network: list_filters: ")) << empty;

  // A wrong key.
  EXPECT_EQ(run(op([](const MailcowClient& c) { return c.list_filters("u@example.org"); }), client(mail.url(), "other")), "auth");
}

// The key goes along with each followed redirect, so where a redirect may lead decides who gets to
// see the key.
TEST_F(MailClient, RedirectsStayWithTheService) {
  const auto list = op([](const MailcowClient& c) { return c.list_filters("u@example.org"); });
  auto c = client(mail.url());

  // Same scheme, host and port: followed, with the key.
  mail.script("get/filters/all", {MailFault::Kind::redirect, 302, "/api/v1/get/filters/all?page=2"});
  EXPECT_EQ(run(list, c), "ok");
  auto seen = mail.received();
  // The redirected request and the one that followed it. ASSERT, because the next lines read index
  // 1.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].path, "get/filters/all?page=2");
  EXPECT_EQ(seen[1].api_key, std::optional<std::string>(key));

  // Anywhere else (another port of the same address): not followed, the key stays home.
  hv::test::MailcowStub elsewhere(ioc.get_executor(), key);
  mail.script("get/filters/all", {MailFault::Kind::redirect, 307, elsewhere.url() + "/api/v1/get/filters/all"});
  // A redirect that is not followed becomes a network error with its status, not an api error.
  EXPECT_EQ(run(list, c), "network: mailcow: unexpected status 307");
  EXPECT_TRUE(elsewhere.received().empty());

  // At most ten in a row.
  const auto before = mail.received().size();
  // The last value, 0, keeps the script in force for every request instead of one, which makes the
  // redirect point to itself without end.
  mail.script("get/filters/all", {MailFault::Kind::redirect, 301, "/api/v1/get/filters/all", 0});
  EXPECT_EQ(run(list, c), "network: mailcow: unexpected status 301");
  // The first request and ten followed redirects make 11; the eleventh answer is still a 301 and
  // is the one reported.
  EXPECT_EQ(mail.received().size() - before, 11u);
}

TEST(SpamScoreText, ShortestFormsWithoutExponent) {
  EXPECT_EQ(mailcow::spam_score_text(5, 15), "5,15");
  EXPECT_EQ(mailcow::spam_score_text(2.5F, 7.25F), "2.5,7.25");
  EXPECT_EQ(mailcow::spam_score_text(5, 12.5F), "5,12.5");
  // 0.1F must be written as a float: widened to double first, it would show digits such as
  // 0.10000000149. And 1000000 must not become 1e+06, the shorter form.
  EXPECT_EQ(mailcow::spam_score_text(0.1F, 1000000), "0.1,1000000");
}

// Other tests here compare these texts whole or by their start, so a change of wording has to be
// carried through their tables as well.
TEST(MailErrorText, EachVariant) {
  using E = mailcow::MailcowError;
  EXPECT_EQ(E::network("x").to_string(), "network: x");
  EXPECT_EQ(E::api(418, "teapot").to_string(), "api status 418: teapot");
  EXPECT_EQ(E::schema_drift("y").to_string(), "schema drift: y");
  EXPECT_EQ(E::timeout().to_string(), "timeout");
  EXPECT_EQ(E::auth().to_string(), "auth");
}

TEST(CatchallDiscardAddress, IsNoDeliverableAddress) {
  const std::string_view a = mailcow::CATCHALL_DISCARD_ADDRESS;
  // ASSERT, since the next line cuts at the '@' and substr would throw if there were none.
  ASSERT_EQ(std::count(a.begin(), a.end(), '@'), 1);
  // A domain without a dot is no name that mail could be sent to on the public internet, so the
  // address cannot belong to a real recipient.
  EXPECT_EQ(a.substr(a.find('@')).find('.'), std::string_view::npos);
}

// A service behind a private CA is reached only when its CA is given (pebble's TLS stands in).
TEST(MailClientTls, PrivateCaOnlyWhenGiven) {
  asio::io_context ioc;
  const auto& pebble = hv::test::pebble();
  // Makes a new client for each set of options, because the extra CA is handed over when the
  // client is created.
  const auto list = [&](mailcow::ClientOptions options) {
    auto c = MailcowClient::create(pebble.directory_url, key, std::move(options));
    EXPECT_TRUE(c.has_value());
    return hv::test::run_co(ioc, (*c)->list_filters("u@example.org"), 60s);
  };
  auto untrusted = list({});
  ASSERT_FALSE(untrusted.has_value());
  // With default options the certificate's issuer is unknown, so the handshake fails and no HTTP
  // answer exists: the kind must be Network.
  EXPECT_EQ(untrusted.error().kind, mailcow::MailcowError::Kind::Network) << untrusted.error().to_string();
  mailcow::ClientOptions trusted;
  trusted.extra_ca_pem = pebble.ca_pem;
  auto reached = list(trusted);
  // pebble has no such path: an answer, not a transport failure.
  ASSERT_FALSE(reached.has_value());
  // The error kind is the proof: Api means that a status came back, so the TLS connection was made
  // with the added CA.
  EXPECT_EQ(reached.error().kind, mailcow::MailcowError::Kind::Api) << reached.error().to_string();
}

// The development stack's tour reads the stand-in's mailboxes as an operator reads the
// service's: the address under "username", never the password, and "{}" while there are none.
TEST(MailStandIn, ListsItsMailboxesWithoutTheirPasswords) {
  // Called directly, without sockets or an io_context: handle() takes method, path, key and body
  // and returns the answer.
  hv::test::MailcowService service(key);
  const auto get = [&] { return service.handle("GET", "/api/v1/get/mailbox/all", key, ""); };
  EXPECT_EQ(get().body, "{}");
  // The domain comes first, as the mailbox is added to it.
  ASSERT_EQ(service.handle("POST", "/api/v1/add/domain", key, R"({"domain":"example.org"})").status, 200);
  ASSERT_EQ(service.handle("POST", "/api/v1/add/mailbox", key,
                           R"({"local_part":"info","domain":"example.org","name":"Info","quota":100,)"
                           R"("password":"s3cret-pass","password2":"s3cret-pass"})")
                .status,
            200);
  const auto listed = get();
  EXPECT_EQ(listed.status, 200);
  // The address was never sent as such: it is put together from "local_part" and "domain".
  EXPECT_NE(listed.body.find(R"("username":"info@example.org")"), std::string::npos) << listed.body;
  // Searches the whole body, so the password is found under whatever member name it might appear.
  EXPECT_EQ(listed.body.find("s3cret-pass"), std::string::npos) << listed.body;
  EXPECT_EQ(service.handle("GET", "/api/v1/get/mailbox/all", "wrong key", "").status, 401);
}

}  // namespace
