// The cron entries of a hosting account: the schedule dialect, what a replacement installs on
// the account's host and stores, what a refused or failed one leaves behind.
#include "one_account.hpp"
#include "overlap.hpp"

#include "../jobs/local_host.hpp"

#include "daemon/accounts/turns.hpp"
#include "daemon/databases/change_keys.hpp"
#include "daemon/routes/user/crons.hpp"
#include "support/lock_holder.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace usertest {
namespace {

namespace hc = helper_client;
namespace crons = halvenord::routes::user::crons;
using http::Method;
// Sends GET and PUT /crons to a running daemon, then compares what the helper received, the
// crontab file in the helper's sandbox, and the cron_jobs and audit_log rows. The schedule test is
// the exception and calls the validator directly. The Crons fixture supplies the readers for those
// places, and CronsOnHosts adds an enrolled host with its own helper. The overlap tests fix the
// order of events by holding a row lock or a helper reply. Such a hold or fault has to be scripted
// after any preparing PUT and before the request it is meant for.
const Method GET = Method::get;
const Method PUT = Method::put;

TEST(CronSchedule, TheDialectAndTheInstalledForm) {
  struct Case {
    std::string schedule;
    std::string installed;  // empty: refused with `refusal`
    // Defaulted so that an accepted case needs two values. It holds the text that follows the
    // "input validation: schedule: " prefix.
    std::string refusal = {};
  };
  // Given for three, four and seven fields, and also for "@reboot" and "@daily 5": a shorthand
  // counts when it is a known one and stands alone, otherwise its words are counted as fields.
  const std::string five_or_six =
      "invalid cron: Invalid pattern: Pattern must consist of five or six fields (minute, hour, day, month, day of "
      "week, and optional second).";
  // Six fields are a valid count with a leading second, so they get this message instead of the
  // one about the field count.
  const std::string no_seconds =
      "invalid cron: Invalid pattern: Pattern must consist of five fields, seconds are not allowed by configuration.";
  // Meant for the special letters, not for names: "Jul" in a case below holds an L and is still
  // accepted as month 7.
  const std::string no_lw = "invalid cron: L, W and # are not supported";
  // Spaces around a schedule are trimmed but a trailing line break is refused, so this check
  // cannot come after a trim of all white space. A line break let through would start a second
  // line in the crontab.
  const std::string control = "invalid cron: control characters are not allowed";
  // Accepted schedules come back normalised: runs of spaces shrink to one, names become numbers,
  // '?' becomes '*', and a start with a step gets its upper bound, so "5/15" turns into "5-59/15"
  // (minutes 5, 20, 35, 50). Sunday written as 7 stays 7, while "sun" becomes 0.
  const std::vector<Case> cases{
      {"*/5 * * * *", "*/5 * * * *"},
      {"  0   3 * *  1-5 ", "0 3 * * 1-5"},
      {"@daily", "0 0 * * *"},
      {"@DAILY", "0 0 * * *"},
      {" @Weekly ", "0 0 * * 0"},
      {"@yearly", "0 0 1 1 *"},
      {"@annually", "0 0 1 1 *"},
      {"@monthly", "0 0 1 * *"},
      {"@hourly", "0 * * * *"},
      {"@reboot", "", five_or_six},
      {"@daily 5", "", five_or_six},
      {"0 0 ? * ?", "0 0 * * *"},
      {"0 12 * JAN,Jul MON-FRI", "0 12 * 1,7 1-5"},
      {"0 0 * * 7", "0 0 * * 7"},
      {"0 0 * * sun", "0 0 * * 0"},
      {"5/15 0 * * *", "5-59/15 0 * * *"},
      {"0 1-23/2 1,15 * *", "0 1-23/2 1,15 * *"},
      {"* * *", "", five_or_six},
      {"* * * *", "", five_or_six},
      {"0 * * * * *", "", no_seconds},
      {"0 0 * * * * *", "", five_or_six},
      {"", "", "invalid cron: CronPattern cannot be an empty string."},
      {"   ", "", "invalid cron: CronPattern cannot be an empty string."},
      {"0 0 L * *", "", no_lw},
      {"0 0 15W * *", "", no_lw},
      {"0 0 * * 5L", "", no_lw},
      {"0 0 * * 1#2", "", no_lw},
      {"0 0 * * fri#1", "", no_lw},
      {"60 * * * *", "", "invalid cron: invalid minute field \"60\": value 60 out of range 0-59"},
      {"* 24 * * *", "", "invalid cron: invalid hour field \"24\": value 24 out of range 0-23"},
      {"* * 0 * *", "", "invalid cron: invalid day-of-month field \"0\": value 0 out of range 1-31"},
      {"* * * 13 *", "", "invalid cron: invalid month field \"13\": value 13 out of range 1-12"},
      {"* * * * 8", "", "invalid cron: invalid day-of-week field \"8\": value 8 out of range 0-7"},
      {"*/0 * * * *", "", "invalid cron: invalid minute field \"*/0\": step 0 out of range 1-60"},
      {"mon * * * *", "", "invalid cron: invalid minute field \"mon\": \"mon\" is not a number"},
      {"0\t0 * * *", "", control},
      {"0 0 * * *\r\n* * * * *", "", control},
      {"0 0 * * *\n", "", control},
  };
  for (const auto& c : cases) {
    auto got = crons::validate_schedule(c.schedule);
    if (c.installed.empty()) {
      // The message reads *got, which is evaluated when the assertion fails, that is, exactly when
      // there is a value to read. The accepting branch reads error() on the same terms.
      ASSERT_FALSE(got) << c.schedule << " gave " << *got;
      EXPECT_EQ(got.error().field, "schedule");
      EXPECT_EQ(got.error().to_string(), "input validation: schedule: " + c.refusal) << c.schedule;
    } else {
      ASSERT_TRUE(got) << c.schedule << ": " << got.error().to_string();
      EXPECT_EQ(*got, c.installed) << c.schedule;
    }
  }
}

// The readers below look at the fixture's one account, except installed(), which returns what a
// helper received for whatever account. A test with a second tenant must therefore take its count
// before that tenant sends anything.
class Crons : public OneAccount {
 protected:
  // The helper is a parameter because an account may live on another host. The list grows over the
  // whole test unless clear_received() empties it.
  std::vector<hc::req::SetCronJobs> installed(const dev_helper::DevHelper& h) { return received<hc::req::SetCronJobs>(h); }
  std::string rows() {
    // Rows come in position order as "schedule|command" joined by ';', such as "0 1 * * *|b;0 2 *
    // * *|a". string_agg over no rows gives NULL, which coalesce turns into the empty string.
    return value("SELECT coalesce(string_agg(schedule || '|' || command, ';' ORDER BY position), '') FROM cron_jobs "
                 "WHERE account_id = '" + text(account) + "'");
  }
  // The system user number names the account's crontab file in the sandbox and is sent to the
  // helper with each list.
  std::uint32_t uid() {
    return static_cast<std::uint32_t>(
        std::stoul(value("SELECT os_uid FROM hosting_accounts WHERE id = '" + text(account) + "'")));
  }
  // The stored rows as the host's crontab file holds them, and that file.
  std::string rows_as_crontab() {
    // The line break is part of each row's text and the separator is empty, so the last line ends
    // in one too and the file can be compared byte for byte. This holds for commands without '%':
    // the rows keep a command as entered, the file holds it escaped for cron.
    return value("SELECT coalesce(string_agg(schedule || ' ' || command || E'\\n', '' ORDER BY position), '') FROM "
                 "cron_jobs WHERE account_id = '" + text(account) + "'");
  }
  std::string host_crontab() {
    std::ifstream file(local_helper->sandbox() / "cron" / std::to_string(uid()));
    std::ostringstream out;
    // A file that is missing or empty leaves the result empty, which equals rows_as_crontab() for
    // an account with no rows.
    out << file.rdbuf();
    return out.str();
  }
  // Joins ready-made JSON objects without checking them, so the same function builds valid lists
  // and ones meant to be refused.
  static std::string entries(const std::vector<std::string>& items) {
    std::string out = R"({"entries":[)";
    for (std::size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + items[i];
    return out + "]}";
  }
};

TEST_F(Crons, APutInstallsTheListOnTheHostThenTheGetListsIt) {
  Reply r = send(session, GET, "/crons");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"items":[],"next_cursor":null})");

  // A version number puts that interpreter's path in front of the command, null leaves the command
  // alone. The mixed-case "@Daily" also shows that the normalised schedule is what gets sent,
  // stored and audited.
  r = send(session, PUT, "/crons",
           R"({"entries":[{"schedule":"*/5 * * * *","command":"cron.php","php_version":83},)"
           R"({"schedule":"@Daily","command":"backup.sh --all","php_version":null}]})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"ok":true})");
  const auto sent = installed(*local_helper);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].uid, uid());
  EXPECT_EQ(sent[0].entries, (std::vector<hc::CronEntry>{{"*/5 * * * *", "/opt/php83/bin/php cron.php"},
                                                         {"0 0 * * *", "backup.sh --all"}}));
  // The expected text follows the key order of jsonb, shorter keys first: entries, account_id,
  // entry_count. The audit holds the resolved command and schedule, not the request's own fields.
  EXPECT_EQ(value("SELECT details::text FROM audit_log WHERE action = 'crons.replace_requested'"),
            R"({"entries": [{"command": "/opt/php83/bin/php cron.php", "schedule": "*/5 * * * *"}, )"
            R"({"command": "backup.sh --all", "schedule": "0 0 * * *"}], "account_id": ")" + text(account) +
                R"(", "entry_count": 2})");
  EXPECT_EQ(value("SELECT target_kind || ' ' || target_id || ' ' || actor_user_id FROM audit_log WHERE action = "
                  "'crons.replace_requested'"),
            "hosting_account " + text(account) + " " + text(me));

  // Position 1 is the second entry, so the first keeps its nulls in the listing. The fraction of
  // .75 seconds is there to be dropped: the listing gives whole Unix seconds, 1772359200.
  exec("UPDATE cron_jobs SET last_run_at = '2026-03-01 10:00:00.75+00', last_exit_code = 2 WHERE position = 1");
  // A token with the read scope alone is enough to list entries.
  r = send(token(me, {"sites.read"}), GET, "/crons");
  ASSERT_EQ(r.status, 200) << r.body;
  // The ids are generated on insert, so they are read back from the table and split at the single
  // comma between the two.
  const auto ids = value("SELECT string_agg(id::text, ',' ORDER BY position) FROM cron_jobs");
  const auto comma = ids.find(',');
  EXPECT_EQ(r.body, R"({"items":[{"command":"/opt/php83/bin/php cron.php","enabled":true,"id":")" + ids.substr(0, comma) +
                        R"(","last_exit_code":null,"last_run_at":null,"schedule":"*/5 * * * *"},)"
                        R"({"command":"backup.sh --all","enabled":true,"id":")" + ids.substr(comma + 1) +
                        R"(","last_exit_code":2,"last_run_at":1772359200,"schedule":"0 0 * * *"}],"next_cursor":null})");

  // A replacement takes the place of every row; an empty list clears them.
  ASSERT_EQ(send(session, PUT, "/crons", entries({R"({"schedule":"0 1 * * *","command":"b"})",
                                                   R"({"schedule":"0 2 * * *","command":"a"})"}))
                .status,
            200);
  // "b" stays before "a": position follows the order of the request, not the alphabet.
  EXPECT_EQ(rows(), "0 1 * * *|b;0 2 * * *|a");
  ASSERT_EQ(send(session, PUT, "/crons", R"({"entries":[]})").status, 200);
  EXPECT_EQ(rows(), "");
  // Clearing is sent to the helper as an empty list, otherwise the host would go on running the
  // old entries.
  EXPECT_TRUE(installed(*local_helper).back().entries.empty());
  EXPECT_EQ(value("SELECT details->>'entry_count' FROM audit_log WHERE action = 'crons.replace_requested' ORDER BY id "
                  "DESC LIMIT 1"),
            "0");
}

// Two replacements that overlap (the first held up by a writer of the stored rows, the second
// waiting for its turn behind it, holding no session) both answer 200, and the rows are one of
// the two lists.
TEST_F(Crons, TwoOverlappingReplacementsTakeTurns) {
  // Gives the lock holder a row to lock. On an empty table its SELECT ... FOR UPDATE would match
  // nothing and hold nobody up.
  ASSERT_EQ(send(session, PUT, "/crons", entries({R"({"schedule":"0 0 * * *","command":"old"})"})).status, 200);
  hv::test::LockHolder holder(conninfo, "SELECT 1 FROM cron_jobs WHERE account_id = '" + text(account) + "' FOR UPDATE",
                              1);
  // The lock must be in place before the two calls start, or they could finish without ever
  // meeting it.
  ASSERT_EQ(holder.wait_locked(), "");
  const auto [a, b] =
      run(both_at_once(user_port(),
                       put_call(session, "/crons", entries({R"({"schedule":"0 1 * * *","command":"a1"})",
                                                            R"({"schedule":"0 2 * * *","command":"a2"})"})),
                       put_call(session, "/crons", entries({R"({"schedule":"0 3 * * *","command":"b1"})"}))));
  ASSERT_EQ(holder.finish(), "");
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(b.status, 200) << b.body;
  const std::string stored = rows();
  // A mixture such as a1 with b1 would mean that the deletes and inserts of the two had
  // interleaved.
  EXPECT_TRUE(stored == "0 1 * * *|a1;0 2 * * *|a2" || stored == "0 3 * * *|b1") << stored;
  EXPECT_EQ(host_crontab(), rows_as_crontab());
}

// The first replacement's install is carried out on the host but its reply kept back until the
// second replacement has either stored its list or waits for its turn: whichever order the two
// end in, the host and the stored rows hold the same one of the two lists.
TEST_F(Crons, OverlappingReplacementsLeaveTheSameListOnTheHostAndInTheRows) {
  ASSERT_EQ(send(session, PUT, "/crons", entries({R"({"schedule":"0 0 * * *","command":"old"})"})).status, 200);
  const std::string old_rows = rows();
  // Forgets the preparing PUT, so that any install seen from here on belongs to one of the two
  // overlapping calls. The hold is scripted after that PUT as well, since it would otherwise catch
  // that one and keep its answer back.
  local_helper->clear_received();
  local_helper->script(hc::Verb::SetCronJobs, dev_helper::Fault::held());
  const auto let_go = [&]() -> asio::awaitable<bool> {
    asio::steady_timer pause(co_await asio::this_coro::executor);
    for (;;) {
      const bool first_installed = !installed(*local_helper).empty();
      // The first replacement cannot store its list while its helper reply is held, so changed
      // rows mean the second has stored. A count of waiting turns above zero means the second is
      // in line behind the first.
      const bool second_on =
          rows() != old_rows || halvenord::accounts::waiting_turns("crons:" + text(account)) > 0;
      if (first_installed && second_on) break;
      pause.expires_after(std::chrono::milliseconds(10));
      // Waiting on a timer gives the event loop back to the two calls that run beside this
      // coroutine; a blocking sleep would stall them.
      co_await pause.async_wait(asio::use_awaitable);
    }
    // Letting go earlier would allow the two to run one after the other, and the overlap would not
    // be tested.
    local_helper->release_held();
    co_return true;
  };
  using namespace boost::asio::experimental::awaitable_operators;
  // The && from awaitable_operators runs both sides together and ends when both have. Awaiting the
  // replies first would never finish, because they depend on let_go releasing the helper.
  const auto [replies, released] = run(
      both_at_once(user_port(),
                   put_call(session, "/crons", entries({R"({"schedule":"0 1 * * *","command":"a1"})",
                                                        R"({"schedule":"0 2 * * *","command":"a2"})"})),
                   put_call(session, "/crons", entries({R"({"schedule":"0 3 * * *","command":"b1"})"}))) &&
      let_go());
  ASSERT_TRUE(released);
  EXPECT_EQ(replies.first.status, 200) << replies.first.body;
  EXPECT_EQ(replies.second.status, 200) << replies.second.body;
  // One install per replacement: the held one was not sent again.
  EXPECT_EQ(installed(*local_helper).size(), 2u);
  const std::string stored = rows();
  EXPECT_TRUE(stored == "0 1 * * *|a1;0 2 * * *|a2" || stored == "0 3 * * *|b1") << stored;
  EXPECT_EQ(host_crontab(), rows_as_crontab());
}

// Forty replacements of one account at once, from forty addresses, towards a helper that holds
// the first one's reply: the first holds the account's turn and one connection of the pool's
// companion, eight wait in line holding nothing, and the rest are told at once to come back
// later. Meanwhile the companion has connections to spare: another tenant's replacement and a
// job's serialisation key go through. When the helper answers, the waiting ones end in turn.
TEST_F(Crons, OverlappingReplacementsOfOneAccountWaitInABoundedLineHoldingNoConnection) {
  // The pool is kept small so that waiting replacements which held a connection would use it up
  // and block the neighbour's calls further down.
  const auto whole = serve_on_small_pool();
  ASSERT_NE(whole, nullptr);
  const uuid neighbour = add_user();
  make_account(neighbour);
  const As theirs = user_session(neighbour);

  local_helper->script(hc::Verb::SetCronJobs, dev_helper::Fault::held());
  constexpr std::size_t changes = 40;
  // Shared with the detached coroutines, so the vector outlives the test body if an assertion
  // returns early. An empty optional marks a call without an answer yet.
  auto replies = std::make_shared<std::vector<std::optional<Reply>>>(changes);
  for (std::size_t i = 0; i < changes; ++i) {
    Call c = put_call(session, "/crons", entries({R"({"schedule":"0 1 * * *","command":"c)" + std::to_string(i) + "\"}"}));
    c.headers.emplace_back("x-forwarded-for", "198.51.100." + std::to_string(i + 1));
    // The lambda captures nothing and takes everything as parameters, which are kept in the
    // coroutine's frame. Captures would belong to the lambda object, gone at the end of this
    // statement while the coroutine is still running.
    asio::co_spawn(ioc, [](std::uint16_t port, Call c, std::shared_ptr<std::vector<std::optional<Reply>>> out,
                           std::size_t at) -> asio::awaitable<void> {
      (*out)[at] = co_await hv::test::web::send(port, std::move(c));
    }(user_port(), std::move(c), replies, i), asio::detached);
  }
  const auto answered = [&] { return std::ranges::count_if(*replies, [](const auto& r) { return r.has_value(); }); };
  const std::size_t line = halvenord::accounts::account_turn_queue;
  // One call holds the turn and the line takes its fill: with eight places, 40 - 1 - 8 = 31 calls
  // are refused.
  const std::ptrdiff_t over = changes - 1 - line;
  const std::string key = "crons:" + text(account);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Polls until all three hold: the first install has arrived, the line is full and the surplus is
  // answered. At the deadline the loop simply ends, and the assertions after it tell which one was
  // missing.
  while ((installed(*local_helper).empty() || halvenord::accounts::waiting_turns(key) < line || answered() < over) &&
         std::chrono::steady_clock::now() < until) {
    // A context that has stopped or run out of work returns from run_for at once, so it is
    // restarted before each slice.
    ioc.restart();
    ioc.run_for(std::chrono::milliseconds(10));
  }
  // Checked before the neighbour's replacement, which adds a second install to this same helper.
  ASSERT_EQ(installed(*local_helper).size(), 1u);
  ASSERT_EQ(halvenord::accounts::waiting_turns(key), line);
  ASSERT_EQ(answered(), over);
  for (const auto& r : *replies) {
    // Nothing in line can have been answered while the reply is held, so the answers present now
    // are the refusals.
    if (!r) continue;
    EXPECT_EQ(r->status, 503) << r->body;
    EXPECT_EQ(problem_detail(*r), "service unavailable: cron changes of this account are queued to the limit")
        << r->body;
    EXPECT_EQ(r->header("retry-after"), "5");
  }
  const auto companion = whole->companion().stats();
  // Open minus idle is the number in use. The one allowed is for the replacement whose turn it is.
  EXPECT_LE(companion.open - companion.idle, 1u) << "the waiting replacements hold companion connections";

  // Another tenant's replacement, and a job's key on the companion, meanwhile.
  EXPECT_EQ(send(theirs, PUT, "/crons", entries({R"({"schedule":"0 4 * * *","command":"theirs"})"})).status, 200);
  auto keyed = run(halvenord::databases::hold(*whole, {{"account:" + text(neighbour), false}}));
  // Both layers of the result must hold a value before the key can be released.
  ASSERT_TRUE(keyed.has_value() && keyed->has_value());
  run((*keyed)->release());

  local_helper->release_held();
  while (answered() < static_cast<std::ptrdiff_t>(changes) && std::chrono::steady_clock::now() < until) {
    ioc.restart();
    ioc.run_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(answered(), static_cast<std::ptrdiff_t>(changes));
  std::size_t ok = 0;
  for (const auto& r : *replies) ok += r->status == 200 ? 1 : 0;
  // The holder of the turn and the full line succeed, 1 + 8 = 9 with eight places. The refused
  // ones keep their 503 and are not taken up later.
  EXPECT_EQ(ok, line + 1);
  EXPECT_EQ(host_crontab(), rows_as_crontab());
}

// What cron hands the shell of a crontab line's command: a backslash and the character after it
// are a pair ("\%" gives '%', any other pair stays), and the command ends at the first '%'
// outside a pair (the rest is its standard input).
std::string cron_runs(std::string_view line) {
  std::string out;
  for (std::size_t i = 0; i < line.size(); ++i) {
    // A backslash at the very end has no partner and falls through to the last branch, which keeps
    // it.
    if (line[i] == '\\' && i + 1 < line.size()) {
      if (line[i + 1] != '%') out += line[i];
      // Steps over the second character so that it cannot start a pair or end the command itself.
      // For example a\%b%c gives a%b: the first '%' is paired, the second ends the command.
      out += line[++i];
    } else if (line[i] == '%') {
      break;
    } else {
      out += line[i];
    }
  }
  return out;
}

TEST_F(Crons, ACommandWithPercentSignsRunsAsEnteredAndIsListedSo) {
  // Holds bare percent signs, which need escaping, together with the pairs \n and \\, which must
  // come through unchanged.
  const std::string entered = R"x(echo 100% done > "log-$(date +%F)" && printf '%s\n\\' x)x";
  const Reply r = send(session, PUT, "/crons",
                       entries({R"({"schedule":"0 3 * * *","command":)" + boost::json::serialize(boost::json::value(entered)) +
                                "}"}));
  ASSERT_EQ(r.status, 200) << r.body;
  const auto sent = installed(*local_helper);
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_EQ(sent[0].entries.size(), 1u);
  EXPECT_EQ(cron_runs(sent[0].entries[0].command), entered) << sent[0].entries[0].command;
  EXPECT_NE(cron_runs(entered), entered);  // the command as entered would be cut at its first '%'
  std::ifstream file(local_helper->sandbox() / "cron" / std::to_string(uid()));
  std::string line;
  ASSERT_TRUE(std::getline(file, line));
  // Cuts the ten characters of the schedule and its trailing space off the line, leaving the
  // command as cron would read it.
  EXPECT_EQ(cron_runs(line.substr(std::string("0 3 * * * ").size())), entered) << line;

  // The escaping is for the host alone; the row keeps the entered text, which lets the listing
  // return it unchanged.
  EXPECT_EQ(rows(), "0 3 * * *|" + entered);
  const Reply listed = send(session, GET, "/crons");
  ASSERT_EQ(listed.status, 200);
  EXPECT_EQ(std::string(body_of(listed).as_object().at("items").as_array().at(0).as_object().at("command").as_string()), entered);

  // A backslash right before a '%' cannot pass through cron.
  const Reply refused = send(session, PUT, "/crons", entries({R"({"schedule":"0 3 * * *","command":"printf '\\%d' 1"})"}));
  // The JSON \\% is the entered text \%. Escaping its '%' would give \\%, which cron reads as a
  // pair of backslashes and then a bare '%' that ends the command.
  EXPECT_EQ(refused.status, 422) << refused.body;
  EXPECT_EQ(problem_detail(refused), R"(input validation: command: must not hold a backslash before '%' (cron reads \% as %))");
  EXPECT_EQ(installed(*local_helper).size(), 1u);
}

TEST_F(Crons, ARefusedListReachesNeitherTheHelperNorTheAuditNorTheRows) {
  ASSERT_EQ(send(session, PUT, "/crons", entries({R"({"schedule":"0 0 * * *","command":"kept"})"})).status, 200);
  // Drops the install of the kept entry, so the later check for an empty list speaks for the
  // refused requests alone.
  local_helper->clear_received();
  const std::string ok = R"({"schedule":"0 0 * * *","command":"c"})";
  // 4096 times a character that takes two bytes in UTF-8, 8192 bytes in all, to show that the
  // command limit counts characters and not bytes.
  const std::string two_byte = R"({"schedule":"0 0 * * *","command":")" + [] {
    std::string s;
    for (int i = 0; i < 4096; ++i) s += "\xc3\xa9";
    return s;
  }() + R"("})";
  std::vector<std::string> many(257, ok);
  struct Case {
    std::string name;
    std::string body;
    int status;
    std::string detail;  // the problem's detail, or the start of a plain-text refusal
  };
  // Some cases fix the order of the checks. The number of entries is checked before their
  // contents, and every schedule before any version, so the third entry's bad schedule wins over
  // the first one's version 84. Version 84 is read and then refused with the supported list, while
  // 300 already fails when the body is converted.
  const std::vector<Case> cases{
      {"six fields", entries({R"({"schedule":"0 */5 * * * *","command":"c"})"}), 422,
       "input validation: schedule: invalid cron: Invalid pattern: Pattern must consist of five fields, seconds are "
       "not allowed by configuration."},
      {"version 84", entries({R"({"schedule":"0 0 * * *","command":"c","php_version":84})"}), 422,
       "input validation: php_version: unsupported version 84; supported: 74, 80, 81, 82, 83"},
      {"line break", entries({R"({"schedule":"0 0 * * *","command":"a\nb"})"}), 422,
       "input validation: command: must be one line without control characters"},
      {"DEL", entries({R"({"schedule":"0 0 * * *","command":"a\u007fb"})"}), 422,
       "input validation: command: must be one line without control characters"},
      {"empty command", entries({R"({"schedule":"0 0 * * *","command":""})"}), 422,
       "input validation: command: must not be empty"},
      {"4097 characters", entries({R"({"schedule":"0 0 * * *","command":")" + std::string(4097, 'x') + R"("})"}), 422,
       "input validation: command: must be at most 4096 characters"},
      {"257 entries", entries(many), 422, "input validation: entries: at most 256 cron entries allowed per account"},
      {"257 bad entries", entries(std::vector<std::string>(257, R"({"schedule":"x","command":""})")), 422,
       "input validation: entries: at most 256 cron entries allowed per account"},
      {"schedule error before an earlier version error",
       entries({R"({"schedule":"0 0 * * *","command":"c","php_version":84})", ok, R"({"schedule":"0 0 L * *","command":"c"})"}),
       422, "input validation: schedule: invalid cron: L, W and # are not supported"},
      {"version 300", entries({R"({"schedule":"0 0 * * *","command":"c","php_version":300})"}), 422,
       "Failed to deserialize the JSON body into the target type"},
      {"no entries member", R"({"items":[]})", 422, "Failed to deserialize the JSON body into the target type"},
      {"not JSON", "{", 400, "Failed to parse the request body as JSON"},
  };
  for (const auto& c : cases) {
    Reply r = send(session, PUT, "/crons", c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    // Validation errors are problem documents and compared whole. Body errors are plain text and
    // compared by their start, leaving room for the parser's own details after it.
    if (r.header("content-type") == "application/problem+json") EXPECT_EQ(problem_detail(r), c.detail) << c.name;
    else EXPECT_TRUE(r.body.starts_with(c.detail)) << c.name << ": " << r.body;
  }
  // Looks at requests of every kind, not just cron installs.
  EXPECT_TRUE(local_helper->received().empty());
  EXPECT_EQ(audit_rows("crons.replace_requested"), 1);
  EXPECT_EQ(rows(), "0 0 * * *|kept");

  // The limits themselves pass: 256 entries, 4096 characters of two bytes each.
  EXPECT_EQ(send(session, PUT, "/crons", entries(std::vector<std::string>(256, ok))).status, 200);
  EXPECT_EQ(count("SELECT count(*) FROM cron_jobs"), 256);
  Reply r = send(session, PUT, "/crons", entries({two_byte}));
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(installed(*local_helper).back().entries.at(0).command.size(), 8192u);
}

TEST_F(Crons, AFailedInstallKeepsTheAuditRowAndTheOldRows) {
  ASSERT_EQ(send(session, PUT, "/crons", entries({R"({"schedule":"0 0 * * *","command":"kept"})"})).status, 200);
  struct Case {
    std::string name;
    dev_helper::Fault fault;
    std::string prefix;
  };
  const std::vector<Case> cases{
      {"error", dev_helper::Fault::error(-32000, "crontab busy"), "internal: helper: "},
      {"wrong kind", dev_helper::Fault::wrong_kind_of(hc::ResponseKind::Pong), "internal: unexpected helper response: "},
  };
  for (const auto& c : cases) {
    // A scripted fault serves one request, so each case sets its own.
    local_helper->script(hc::Verb::SetCronJobs, c.fault);
    Reply r = send(session, PUT, "/crons", entries({R"({"schedule":"0 1 * * *","command":"new"})"}));
    EXPECT_EQ(r.status, 500) << c.name;
    EXPECT_TRUE(problem_detail(r).starts_with(c.prefix)) << c.name << ": " << problem_detail(r);
  }
  // One row from the kept list and one from each of the two failures: the request is audited
  // before the helper is called, and the row survives the failure. The cron rows are replaced
  // after the helper has succeeded.
  EXPECT_EQ(audit_rows("crons.replace_requested"), 3);
  EXPECT_EQ(rows(), "0 0 * * *|kept");
}

TEST_F(Crons, ACallerWithoutAnAccountOrScopeIsRefusedAfterTheBody) {
  const As lone = user_session(add_user());
  EXPECT_EQ(send(lone, GET, "/crons").status, 404);
  // The broken body gives 400 although this user has no account; with a readable body the same
  // call gives 404. The scope check further down also comes after the body.
  EXPECT_EQ(send(lone, PUT, "/crons", "{").status, 400);
  EXPECT_EQ(send(lone, PUT, "/crons", R"({"entries":[]})").status, 404);
  EXPECT_EQ(send(token(me, {"sites.read"}), PUT, "/crons", "{").status, 400);
  Reply r = send(token(me, {"sites.read"}), PUT, "/crons", R"({"entries":[]})");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(problem_detail(r), "scope denied: sites.write");
  EXPECT_EQ(audit_rows("crons.replace_requested"), 0);
  EXPECT_TRUE(local_helper->received().empty());
}

// The daemon's own host router: an account on an enrolled host has its entries installed
// there, over mutual TLS, and not on the panel's host.
class CronsOnHosts : public Crons {
 protected:
  jobstest::LocalHost host;
  void SetUp() override {
    Crons::SetUp();
    // A failed assertion in the base SetUp returns from that function alone, so this one has to
    // stop by itself before using what was not set up.
    if (HasFatalFailure()) return;
    ASSERT_EQ(host.start(ioc, conninfo, dir / "host", state), "");
    // Serving starts after the host has been started with the shared state.
    serve();
  }
  void TearDown() override {
    // The base fixture is taken down first and the host it was using afterwards, the reverse of
    // SetUp.
    Crons::TearDown();
    host.stop(ioc);
  }
};

TEST_F(CronsOnHosts, AnAccountOnAnEnrolledHostGetsItsEntriesThere) {
  // The account's host_id decides which helper gets the list; nothing in the request names a host.
  exec("UPDATE hosting_accounts SET host_id = '" + host.remote->host_id_text() + "' WHERE id = '" + text(account) + "'");
  Reply r = send(session, PUT, "/crons", entries({R"({"schedule":"@hourly","command":"x"})"}));
  ASSERT_EQ(r.status, 200) << r.body;
  const auto there = installed(host.remote->helper());
  ASSERT_EQ(there.size(), 1u);
  EXPECT_EQ(there[0].uid, uid());
  EXPECT_EQ(there[0].entries, (std::vector<hc::CronEntry>{{"0 * * * *", "x"}}));
  // The other helper that belongs to the host fixture, and the panel's own below, must both stay
  // without an install.
  EXPECT_TRUE(installed(*host.helper).empty());
  EXPECT_TRUE(local_helper->received().empty());
  EXPECT_EQ(rows(), "0 * * * *|x");
}

}  // namespace
}  // namespace usertest
