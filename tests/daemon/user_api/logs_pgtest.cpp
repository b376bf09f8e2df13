// A site's logs: the application's journal, the tail of today's access and error log, and
// the download of a whole log; what the helper of the site's host was asked, and how its
// failures and cut logs are answered.
#include "one_account.hpp"

#include "http/client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <optional>
#include <fstream>
#include <utility>
#include <string>
#include <vector>

namespace usertest {
namespace {

namespace hc = helper_client;
using http::Method;
// Sends GETs to the log routes of the user API and checks both ends: the reply the client gets,
// and the typed request that the development helper received. A test puts files into the helper's
// sandbox or scripts a fault for one verb, sends its requests, then reads the helper's received
// list and, for downloads, the audit_log table. That list grows for as long as a test runs, so a
// test that counts requests clears it first, while a test of refusals leaves it alone and expects
// it empty at the end. Two requests in flight at once need a coroutine of their own, built on
// get_status and call_of.
const Method GET = Method::get;

// Gives the one account two sites, because the routes differ by type: the application journal is
// read from the node site, while the access and error logs are mostly read from the php site.
class Logs : public OneAccount {
 protected:
  uuid php{}, node{};

  void SetUp() override {
    OneAccount::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so without this check the
    // inserts below would run with no account to own the sites.
    if (HasFatalFailure()) return;
    php = site(account, "php");
    node = site(account, "node");
  }
  // A file of the local helper's sandbox with this content.
  void write(const fs::path& rel, const std::string& content) {
    // Missing directories are made first, as an ofstream does not create them. The stream is a
    // temporary that closes at the end of its statement, so the content is in the file before a
    // request is sent.
    const fs::path p = local_helper->sandbox() / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
  }
  // A GET whose answer is larger than the fixture's client takes: status and body.
  std::pair<int, std::string> large_get(const std::string& target) {
    Call c{GET, "/api/user/v1" + target, {}, {}};
    hv::test::web::add_credentials(c, session);
    // The coroutine captures nothing and takes its arguments by value, because its frame keeps
    // parameters alive across a suspension but not the captures of a lambda.
    auto get = [](std::uint16_t port, Call c) -> asio::awaitable<std::pair<int, std::string>> {
      http::ClientOptions o;
      // 512 MiB, twice the 268435456 bytes a download asks of the helper, so the client's own
      // limit does not cut the answer short.
      o.max_body = std::uint64_t{512} << 20;
      o.total_timeout = std::chrono::minutes(10);
      auto client = http::Client::make(o);
      // A failure without an HTTP answer becomes status -1 with the error text in place of the
      // body, so the caller's check of the status fails and prints the cause.
      if (!client) co_return std::pair{-1, client.error().to_string()};
      http::ClientRequest req;
      req.url = "http://127.0.0.1:" + std::to_string(port) + c.target;
      for (const auto& [k, v] : c.headers) req.headers.add(k, v);
      auto res = co_await client->send(std::move(req));
      if (!res) co_return std::pair{-1, res.error().to_string()};
      co_return std::pair{static_cast<int>(res->status), std::move(res->body)};
    };
    // Time enough for the sanitized build on a busy machine: the answer, not the deadline, ends
    // it. Several threads, so that the helper, the daemon and the client work side by side.
    return hv::test::run_co(ioc, get(user_port(), std::move(c)), std::chrono::seconds(600), 4);
  }
  // GETs `target` with the fixture's session: status and retry-after header.
  static asio::awaitable<std::pair<int, std::string>> get_status(std::uint16_t port, Call c) {
    // Failures are reported as in large_get, with -1 and the error text. A response without the
    // header gives an empty string, so a refusal that lacks retry-after does not pass for one that
    // has it.
    auto client = http::Client::make(http::ClientOptions{});
    if (!client) co_return std::pair{-1, client.error().to_string()};
    http::ClientRequest req;
    req.url = "http://127.0.0.1:" + std::to_string(port) + c.target;
    for (const auto& [k, v] : c.headers) req.headers.add(k, v);
    auto res = co_await client->send(std::move(req));
    if (!res) co_return std::pair{-1, res.error().to_string()};
    co_return std::pair{static_cast<int>(res->status), std::string(res->headers.get("retry-after").value_or(""))};
  }
  // Builds the request without sending it, so that a test can hand it to get_status inside its own
  // coroutine.
  Call call_of(const std::string& target) {
    Call c{GET, "/api/user/v1" + target, {}, {}};
    hv::test::web::add_credentials(c, session);
    return c;
  }
  // The id comes back as text, and the tail test turns it into a number to compare it with the
  // request.
  std::string uid() { return value("SELECT os_uid FROM hosting_accounts WHERE id = '" + text(account) + "'"); }
};

// Goes from a real read to the bounds on n, then to helper failures, and last to sites that must
// be refused before the helper is asked.
TEST_F(Logs, TheJournalAsksForBoundedLinesAndReportsAFailedReadAsANote) {
  // The journal file is named after the site's id. It has three lines, so n=2 has to drop the
  // oldest.
  write(fs::path("logs/apps") / (text(node) + ".log"), "one\ntwo\nthree\n");
  Reply r = send(session, GET, "/sites/" + text(node) + "/app/logs?n=2");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"lines":["two","three"]})");

  struct Case {
    std::string query;
    std::uint32_t asked;
  };
  // Without n the route asks for 200 lines; 0 is raised to 1 and anything above 5000 is lowered to
  // 5000. %2B is an encoded plus sign, so +5000 is read as 5000. 4294967295 is the largest 32-bit
  // value and is still bounded, not refused.
  const std::vector<Case> cases{{"", 200}, {"?n=0", 1}, {"?n=%2B5000", 5000}, {"?n=100000", 5000},
                                {"?n=4294967295", 5000}};
  for (const auto& c : cases) {
    // Drops the requests of earlier rounds, so that the count of one below belongs to this query
    // alone.
    local_helper->clear_received();
    ASSERT_EQ(send(session, GET, "/sites/" + text(node) + "/app/logs" + c.query).status, 200) << c.query;
    const auto asked = received<hc::req::ReadAppLogs>(*local_helper);
    ASSERT_EQ(asked.size(), 1u) << c.query;
    EXPECT_EQ(asked[0], (hc::req::ReadAppLogs{text(node), c.asked})) << c.query;
  }

  // An error from the helper does not fail the journal route: it answers 200 with no lines and
  // puts the reason in a note.
  local_helper->script(hc::Verb::ReadAppLogs, dev_helper::Fault::error(-32000, "journal gone"));
  r = send(session, GET, "/sites/" + text(node) + "/app/logs");
  EXPECT_EQ(r.status, 200);
  const auto body = body_of(r);
  EXPECT_EQ(body.at("lines").as_array().size(), 0u);
  const std::string note(body.at("note").as_string());
  EXPECT_TRUE(note.starts_with("could not read journal for this app: ")) << note;
  EXPECT_NE(note.find("journal gone"), std::string::npos) << note;

  // A reply of the wrong kind is not softened into a note; it is an internal error with status
  // 500.
  local_helper->script(hc::Verb::ReadAppLogs, dev_helper::Fault::wrong_kind_of(hc::ResponseKind::Pong));
  r = send(session, GET, "/sites/" + text(node) + "/app/logs");
  EXPECT_EQ(r.status, 500);
  EXPECT_TRUE(problem_detail(r).starts_with("internal: unexpected ReadAppLogs response: ")) << problem_detail(r);

  // Cleared once for both refusals below. The php site is the caller's own and is refused for its
  // type with 409, while a node site of another user's account is answered 404.
  local_helper->clear_received();
  r = send(session, GET, "/sites/" + text(php) + "/app/logs");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(problem_detail(r), "conflict: site app_type 'php' is not a managed app (node/python)");
  EXPECT_EQ(send(session, GET, "/sites/" + text(site(make_account(add_user()), "node")) + "/app/logs").status, 404);
  EXPECT_TRUE(local_helper->received().empty());
}

TEST_F(Logs, TheTailAsksForTodaysFileAndBoundedLines) {
  write(fs::path("logs/sites") / text(php) / "error.log", "e1\ne2\ne3\n");
  // A token that holds only sites.read is enough for the tail, and n=2 leaves out the first of the
  // three lines.
  Reply r = send(token(me, {"sites.read"}), GET, "/sites/" + text(php) + "/logs/error/tail?n=2");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"lines":["e2","e3"]})");  // the helper cut it, and says so; that is not passed on

  struct Case {
    std::string query;
    std::uint32_t asked;
  };
  // The default here is 100 lines, not the journal's 200, with the same bounds of 1 and 5000: 5000
  // passes unchanged and 5001 becomes 5000. An unknown parameter beside n is ignored, so the last
  // row asks for 7.
  const std::vector<Case> cases{{"", 100}, {"?n=0", 1}, {"?n=5000", 5000}, {"?n=5001", 5000},
                                {"?n=4294967295", 5000}, {"?n=%2B7&other=x", 7}};
  // The request carries the account's home directory and user id, so the expected values are read
  // from the account's row.
  const std::string home = value("SELECT home_dir FROM hosting_accounts WHERE id = '" + text(account) + "'");
  for (const auto& c : cases) {
    local_helper->clear_received();
    ASSERT_EQ(send(session, GET, "/sites/" + text(php) + "/logs/access/tail" + c.query).status, 200) << c.query;
    const auto asked = received<hc::req::ReadAccessLog>(*local_helper);
    ASSERT_EQ(asked.size(), 1u) << c.query;
    // Compares the whole request: user id, home, site, kind, day offset 0 for today's file, a cap
    // of 268435456 bytes (256 MiB) and the bounded number of lines.
    EXPECT_EQ(asked[0], (hc::req::ReadAccessLog{static_cast<std::uint32_t>(std::stoul(uid())), home, text(php),
                                                "access", 0, 268435456, c.asked}))
        << c.query;
  }
}

TEST_F(Logs, TailRefusalsComeInTheirOrder) {
  const uuid theirs = site(make_account(add_user()), "php");
  struct Case {
    std::string name;
    As who;
    std::string target;
    int status;
    std::string detail;  // the problem's detail ("" for a plain-text refusal)
  };
  // A valid token of the same user that lacks sites.read, to show where the scope check stands
  // among the others.
  const As no_scope = token(me, {"mail.read"});
  const std::string mine = "/sites/" + text(php) + "/logs/";
  // Rows that break two rules show which check comes first. A bad kind on another user's site
  // gives 404, so ownership is settled before the kind; a bad n without the scope gives 400, so
  // the query is read before the scope. 4294967296 is one more than 32 bits hold and is refused,
  // while 4294967295 in the test above is lowered to 5000.
  const std::vector<Case> cases{
      {"capital kind", session, mine + "Error/tail", 422,
       "input validation: log_kind: unsupported log kind 'Error'; allowed: access, error"},
      {"file name as kind", session, mine + "access.log/tail", 422,
       "input validation: log_kind: unsupported log kind 'access.log'; allowed: access, error"},
      {"bad kind on another's site", session, "/sites/" + text(theirs) + "/logs/Error/tail", 404, "not found"},
      {"n too large", session, mine + "access/tail?n=4294967296", 400, ""},
      {"n negative", session, mine + "access/tail?n=-1", 400, ""},
      {"n twice", session, mine + "access/tail?n=1&n=2", 400, ""},
      {"bad n before the scope", no_scope, mine + "access/tail?n=x", 400, ""},
      {"scope", no_scope, mine + "access/tail", 403, "scope denied: sites.read"},
      {"site id", session, "/sites/nope/logs/access/tail", 400, ""},
  };
  for (const auto& c : cases) {
    Reply r = send(c.who, GET, c.target);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    if (!c.detail.empty()) EXPECT_EQ(problem_detail(r), c.detail) << c.name;
  }
  // The list was not cleared in this test, so it proves for all rows together that no refused
  // request reached the helper.
  EXPECT_TRUE(local_helper->received().empty());

  // Unlike the journal, the tail turns an error from the helper into a 500 and adds no note.
  local_helper->script(hc::Verb::ReadAccessLog, dev_helper::Fault::error(-32000, "no such log"));
  Reply r = send(session, GET, mine + "access/tail");
  EXPECT_EQ(r.status, 500);
  EXPECT_TRUE(problem_detail(r).starts_with("internal: helper: ")) << problem_detail(r);
  local_helper->script(hc::Verb::ReadAccessLog, dev_helper::Fault::wrong_kind_of(hc::ResponseKind::Pong));
  r = send(session, GET, mine + "access/tail");
  EXPECT_EQ(r.status, 500);
  EXPECT_TRUE(problem_detail(r).starts_with("internal: unexpected helper response: ")) << problem_detail(r);
}

TEST_F(Logs, ADownloadIsAuditedThenServedAsAnAttachment) {
  // Today's file and the one rotated once differ in content, so the body shows which of them was
  // read.
  write(fs::path("logs/sites") / text(php) / "access.log", "a 1\na 2\n");
  write(fs::path("logs/sites") / text(php) / "access.log.1", "old\n");
  struct Case {
    std::string query;
    std::uint32_t offset;
    std::string body;
  };
  // The file's bytes, its last line feed included.
  const std::vector<Case> cases{{"", 0, "a 1\na 2\n"}, {"?day_offset=0", 0, "a 1\na 2\n"}, {"?day_offset=1", 1, "old\n"},
                                {"?day_offset=7", 1, "old\n"}};
  for (const auto& c : cases) {
    local_helper->clear_received();
    Reply r = send(session, GET, "/sites/" + text(php) + "/logs/access/download" + c.query);
    ASSERT_EQ(r.status, 200) << c.query << ": " << r.body;
    EXPECT_EQ(r.body, c.body) << c.query;
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
    // The name carries the bounded offset, not the one in the query: day_offset=7 is lowered to 1
    // and the file is called access-<site id>-1.log.
    EXPECT_EQ(r.header("content-disposition"),
              fmt::format("attachment; filename=\"access-{}-{}.log\"", text(php), c.offset));
    EXPECT_EQ(r.header("x-log-truncated"), "");
    const auto asked = received<hc::req::ReadAccessLog>(*local_helper);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].day_offset, c.offset);
    EXPECT_EQ(asked[0].max_bytes, 268435456u);
    // No line limit is sent, which sets a download apart from a tail; only the byte cap bounds it.
    EXPECT_EQ(asked[0].tail_lines, std::nullopt);
    // Each round adds a row, so the newest one is the row of this request. It also records the
    // bounded offset. The doubled braces are how fmt writes a literal brace.
    EXPECT_EQ(value("SELECT details::text || ' ' || target_kind || ' ' || target_id FROM audit_log WHERE action = "
                    "'site.access_log.downloaded' ORDER BY id DESC LIMIT 1"),
              fmt::format(R"({{"kind": "access", "site_id": "{0}", "day_offset": {1}}} site {0})", text(php), c.offset));
  }

  // No file: an empty attachment.
  Reply r = send(session, GET, "/sites/" + text(php) + "/logs/error/download");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(r.header("content-disposition"), fmt::format("attachment; filename=\"error-{}-0.log\"", text(php)));

  // A log the helper cut is served as it came, and marked.
  local_helper->script(hc::Verb::ReadAccessLog,
                       dev_helper::Fault::replying(hc::resp::AccessLogLines{{"last", "lines"}, true}));
  // The scripted lines are joined with line feeds and none is added at the end, so two lines give
  // last, a line feed and lines.
  r = send(session, GET, "/sites/" + text(php) + "/logs/access/download");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "last\nlines");
  EXPECT_EQ(r.header("x-log-truncated"), "true");

  // A failed read is still recorded.
  const auto before = audit_rows("site.access_log.downloaded");
  // The row is written before the helper is asked, so a read that then fails still raises the
  // count by one.
  local_helper->script(hc::Verb::ReadAccessLog, dev_helper::Fault::error(-32000, "unreadable"));
  r = send(session, GET, "/sites/" + text(php) + "/logs/access/download");
  EXPECT_EQ(r.status, 500);
  EXPECT_TRUE(problem_detail(r).starts_with("internal: helper: ")) << problem_detail(r);
  EXPECT_EQ(audit_rows("site.access_log.downloaded"), before + 1);
}

// One read held open on the account must turn away both a download and a tail, whichever of the
// two kinds the held read is.
TEST_F(Logs, AnAccountReadsOneLogAtATime) {
  write(fs::path("logs/sites") / text(php) / "access.log", "a 1\n");
  const std::string download = "/sites/" + text(php) + "/logs/access/download";
  const std::string tail = "/sites/" + text(node) + "/logs/error/tail";
  // Starts the first read in the background, sends the others while it is held, then lets it fail.
  // The answers come back with the others first, in their order, and that of the first read last.
  auto overlap = [](std::uint16_t port, Call first, std::vector<Call> others,
                    std::shared_ptr<dev_helper::DevHelper> helper) -> asio::awaitable<std::vector<std::pair<int, std::string>>> {
    auto ex = co_await asio::this_coro::executor;
    // Shared by this coroutine and the completion handler below, so the slot lives until both have
    // let go of it.
    auto first_answer = std::make_shared<std::optional<std::pair<int, std::string>>>();
    asio::co_spawn(ex, get_status(port, std::move(first)),
                   [first_answer](std::exception_ptr, std::pair<int, std::string> r) { *first_answer = std::move(r); });
    asio::steady_timer tick(ex);
    // The others may go out only once the helper has the first request; sent earlier, one of them
    // could start its read before it. The caller clears the received list beforehand, or an old
    // request would end this wait at once.
    while (helper->received().empty()) {
      tick.expires_after(std::chrono::milliseconds(10));
      co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    std::vector<std::pair<int, std::string>> out;
    // Sent one after another, so each of them has to be answered while the first read is still
    // held.
    for (auto& c : others) out.push_back(co_await get_status(port, std::move(c)));
    helper->drop_connections();  // the first read ends (failed)
    while (!*first_answer) {
      tick.expires_after(std::chrono::milliseconds(10));
      co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    out.push_back(**first_answer);
    co_return out;
  };
  // The download is of the php site and the tail of the node site. That each blocks the other
  // shows that the limit belongs to the account, not to a site, a kind of log or a route.
  const struct {
    std::string first;
  } cases[] = {{download}, {tail}};
  for (const auto& c : cases) {
    local_helper->clear_received();
    // The first read holds its helper connection until the test lets it go.
    local_helper->script(hc::Verb::ReadAccessLog, dev_helper::Fault::delayed(std::chrono::minutes(10)));
    // Rows from the round before are still in the table, so the check below compares with this
    // count.
    const auto audited = audit_rows("site.access_log.downloaded");
    auto got = hv::test::run_co(ioc, overlap(user_port(), call_of(c.first), {call_of(download), call_of(tail)}, local_helper),
                                std::chrono::seconds(120), 4);
    ASSERT_EQ(got.size(), 3u);
    // Status 429 with a retry-after of 5 for the download, and the same for the tail on the next
    // line.
    EXPECT_EQ(got[0], (std::pair<int, std::string>{429, "5"})) << c.first;
    EXPECT_EQ(got[1], (std::pair<int, std::string>{429, "5"})) << c.first;
    // The read that ran loses its helper connection and ends as a 500, not as a refusal.
    EXPECT_EQ(got[2].first, 500) << c.first;
    // Only the read that ran asked the helper, and a refused download is not recorded.
    EXPECT_EQ(received<hc::req::ReadAccessLog>(*local_helper).size(), 1u) << c.first;
    // A held download leaves one row although its read failed. A held tail leaves none, and the
    // refused download beside it adds none either.
    EXPECT_EQ(audit_rows("site.access_log.downloaded"), audited + (c.first == download ? 1 : 0)) << c.first;
  }
  // Takes away the ten-minute delay, so that the read below can be answered from the file.
  local_helper->clear_faults();
  // Once a read ended, the next one runs.
  const Reply again = send(session, GET, download);
  EXPECT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(again.body, "a 1\n");
}

TEST_F(Logs, DownloadRefusalsAreAnsweredBeforeTheAuditRow) {
  const uuid theirs = site(make_account(add_user()), "php");
  const std::string mine = "/sites/" + text(php) + "/logs/";
  struct Case {
    std::string name;
    std::string target;
    int status;
    std::string detail;
  };
  // The third row has a bad kind as well as a foreign site and gives 404, so ownership comes
  // before the kind here too. A negative offset is refused with 400, whereas one that is too large
  // is lowered to 1. The wording for a bad kind differs from the tail's.
  const std::vector<Case> cases{
      {"capital kind", mine + "Access/download", 422, "input validation: kind: must be access or error"},
      {"file name", mine + "access.log/download", 422, "input validation: kind: must be access or error"},
      {"another's site", "/sites/" + text(theirs) + "/logs/Access/download", 404, "not found"},
      {"negative offset", mine + "access/download?day_offset=-1", 400, ""},
      {"offset twice", mine + "access/download?day_offset=0&day_offset=1", 400, ""},
  };
  for (const auto& c : cases) {
    Reply r = send(session, GET, c.target);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    if (!c.detail.empty()) EXPECT_EQ(problem_detail(r), c.detail) << c.name;
  }
  // No row at all, as nothing in this test gets as far as a download.
  EXPECT_EQ(audit_rows("site.access_log.downloaded"), 0);
  EXPECT_TRUE(local_helper->received().empty());
}

// A log reply is sized by the request's max_bytes: a log above the helper protocol's usual
// 64 MiB line arrives whole (that other verbs keep the limit is the helper client's test). A
// suite of its own: it moves some hundred MiB through the sanitized helper, client and server.
class LargeLogs : public Logs {};

TEST_F(LargeLogs, ALogAbove64MiBDownloadsWhole) {
  std::string line(1023, 'x');
  line += '\n';
  std::string log;
  log.reserve(66u << 20);
  // Stops at the first line that reaches 64 MiB plus 256 KiB, or 67371008 bytes: 65219 lines,
  // 67371227 bytes. The running number makes each line different, so a lost or swapped piece shows
  // up in the comparison.
  for (std::size_t i = 0; log.size() < (64u << 20) + (256u << 10); ++i) log += fmt::format("{:08} ", i) + line;
  write(fs::path("logs/sites") / text(php) / "access.log", log);
  const auto [status, body] = large_get("/sites/" + text(php) + "/logs/access/download");
  ASSERT_EQ(status, 200) << body.substr(0, 300);
  EXPECT_EQ(body.size(), log.size());
  // Compared inside EXPECT_TRUE, because EXPECT_EQ would print both strings of more than 64 MiB on
  // a mismatch.
  EXPECT_TRUE(body == log);
}

TEST_F(Logs, AnAccountOnAnotherHostIsReadThere) {
  // From here on the account's reads must go to the remote helper: the tail and the download make
  // two log requests, the journal makes one, and the local helper gets none.
  router->mark_remote(account);
  EXPECT_EQ(send(session, GET, "/sites/" + text(php) + "/logs/access/tail").status, 200);
  EXPECT_EQ(send(session, GET, "/sites/" + text(php) + "/logs/access/download").status, 200);
  EXPECT_EQ(send(session, GET, "/sites/" + text(node) + "/app/logs").status, 200);
  EXPECT_EQ(received<hc::req::ReadAccessLog>(*remote_helper).size(), 2u);
  EXPECT_EQ(received<hc::req::ReadAppLogs>(*remote_helper).size(), 1u);
  EXPECT_TRUE(local_helper->received().empty());
}

}  // namespace
}  // namespace usertest
