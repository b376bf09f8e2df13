// The daily sweeps over all accounts and sites (disk use and its policy, trash pruning,
// bandwidth, site analytics) through the real worker pool and dispatcher on PostgreSQL, each
// account or site measured on its own host: the development helper in process as the local
// host and a second one over TLS as an enrolled host.
#include "daemon/jobs/kinds/account_rows_fixture.hpp"

#include "daemon/jobs/kinds/analytics_rollup.hpp"
#include "daemon/jobs/kinds/bandwidth_rollup.hpp"
#include "daemon/jobs/kinds/disk_usage_rollup.hpp"
#include "daemon/jobs/kinds/trash_prune.hpp"
#include "support/services.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include <chrono>
#include <map>
#include <set>

namespace jobstest {
namespace {

using namespace std::chrono;

// 10 March 2026, 15:42:00 UTC.
const hv::TimePoint now_at = hv::TimePoint(sys_days(2026y / March / 10) + hours(15) + minutes(42));
// With the fixed clock this is 1773157320. The trash entry names and the thirty-day cutoff are
// built from it.
const std::int64_t now_secs = duration_cast<seconds>(now_at.time_since_epoch()).count();
// Midnight UTC that follows `now_at`, 1773187200 in epoch seconds: the end expected for a soft
// suspension, in the table and in the webhook alike.
const std::int64_t next_midnight_secs = duration_cast<seconds>((sys_days(2026y / March / 11)).time_since_epoch()).count();

// A scripted failure reply: the helper is reached and answers with an error. That is a different
// case from a stopped helper, where no connection can be had at all.
const auto rpc = [](const char* message) { return Fault::error(dev_helper::operation_failed, message); };

// Adds a frozen application clock and running workers to the account rows of the base. Two notions
// of time meet here: suspension ends and the trash cutoff follow the fake clock, while the `day`
// of the usage and analytics rows is checked against the database's own CURRENT_DATE, which the
// fake clock does not move.
class Rollups : public AccountRows {
 protected:
  void SetUp() override {
    AccountRows::SetUp();
    // A fatal assertion in the base SetUp only returns from that function, so without this check
    // the workers would start on a half-built fixture.
    if (HasFatalFailure()) return;
    // Set before the workers start, so that no job can run against another clock.
    state.clock = std::make_shared<hv::FakeClock>(now_at);
    start_workers();
  }

  // The account's Unix user on its host, its home holding one file of `bytes`.
  void provision(const Account& a, std::size_t bytes = 0) {
    // Goes straight to the helper of the account's host, not through a job. A failed ASSERT here
    // leaves only this function; the test goes on without the user.
    ASSERT_TRUE(helper_of(a).answer(hc::req::ProvisionUser{a.name, a.uid, a.home}).response);
    // One file gives the inode count of 1 in the expected usage texts. With `bytes` at 0 no file
    // is written and the home stays empty.
    if (bytes > 0) std::ofstream(home_of(a) / "data.bin") << std::string(bytes, 'x');
  }

  // The steps of a run as "kind member" texts (the member: account, site or host), unordered.
  static std::multiset<std::string> steps_of(const JobRow& row) {
    // A multiset leaves the order of the steps open but still counts repeats, so a step recorded
    // twice for one account fails the comparison.
    std::multiset<std::string> out;
    for (const auto& s : row.result->as_object().at("steps").as_array()) {
      const auto& o = s.as_object();
      // The sorting makes the text independent of the order of the JSON members: kind, removed and
      // account_id come out as "account_pruned account_id=... removed=2".
      std::map<std::string, std::string> members;  // in byte order of their names
      for (const auto& [key, v] : o) {
        // Strings go in without their JSON quotes; numbers and other values are written as JSON.
        members[std::string(key)] = v.is_string() ? std::string(v.as_string()) : boost::json::serialize(v);
      }
      std::string shown = members.at("kind");
      for (const auto& [key, v] : members)
        if (key != "kind") shown += " " + key + "=" + v;
      out.insert(shown);
    }
    return out;
  }

  // Makes writes of `table` rows for `account` fail in the database.
  void fail_rows_of(const std::string& table, const std::string& column, const Uuid& id) {
    // The trigger fires for INSERT too, so it stops an upsert whether or not the row exists, and
    // its WHEN clause lets the rows of other ids pass. Function and trigger have fixed names and
    // are created without OR REPLACE, so a second call in the same database fails.
    sql(fmt::format("CREATE FUNCTION scripted_failure() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
                    "RAISE EXCEPTION 'scripted failure'; END $$; "
                    "CREATE TRIGGER scripted_failure BEFORE INSERT OR UPDATE ON {} FOR EACH ROW "
                    "WHEN (NEW.{} = '{}') EXECUTE FUNCTION scripted_failure()",
                    table, column, text(id)));
  }

  // `day` is put into the query as an SQL expression, unquoted, which is what lets callers pass
  // "CURRENT_DATE - 1". The result reads "disk inodes bandwidth", and the tests expect an empty
  // text where the account has no row for that day. concat_ws leaves out NULLs, so a NULL column
  // would shorten the text.
  std::string usage_of(const Account& a, const std::string& day = "CURRENT_DATE") {
    return value(fmt::format("SELECT concat_ws(' ', disk_bytes, inode_count, bandwidth_bytes) FROM account_usage "
                             "WHERE account_id = '{}' AND day = {}",
                             text(a.id), day));
  }
  // The "-" stands for an account that exists but has no suspension end, which keeps it apart from
  // an account that was not found.
  std::string suspended_until(const Account& a) {
    return value(fmt::format("SELECT coalesce(extract(epoch FROM suspended_until)::bigint::text, '-') FROM "
                             "hosting_accounts WHERE id = '{}'",
                             text(a.id)));
  }
};

// ---- disk usage --------------------------------------------------------------------------------

TEST_F(Rollups, DiskUsageIsStoredAndAccountsAtTheirLimitAreReportedAndSoftSuspended) {
  // Two channels follow the over-quota event and one the suspension, so each over-quota event is
  // expected as two rows and each suspension as one.
  follow("account.over_quota", 2);
  follow("account.suspended");
  const auto under = add_account();                                                     // 999 of 10000
  // Use equal to the limit already counts as reaching it. The account is reported, but without the
  // soft_suspend policy it is not suspended.
  const auto equal = add_account({.disk_override_sql = "1000"});                         // 1000 of 1000
  const auto soft = add_account({.disk_override_sql = "5000", .policy = "soft_suspend"});  // 6000 of 5000
  // An override of 0 means no limit: 50000 bytes under the soft_suspend policy lead to neither a
  // report nor a suspension.
  const auto unlimited = add_account({.disk_override_sql = "0", .policy = "soft_suspend"});
  const auto far = add_account({.remote = true, .disk_override_sql = "100", .policy = "soft_suspend"});
  const auto broken = add_account();
  const auto suspended = add_account({.status = "suspended"});
  provision(under, 999);
  provision(equal, 1000);
  provision(soft, 6000);
  provision(unlimited, 50000);
  provision(far, 200);
  provision(broken, 10);
  provision(suspended, 99999);
  // The account is still listed and measured; only the write of its row fails, which must not stop
  // the sweep for the others.
  fail_rows_of("account_usage", "account_id", broken.id);
  // The bandwidth roll-up's figure of the day stays as it is.
  sql(fmt::format("INSERT INTO account_usage (account_id, day, bandwidth_bytes) VALUES ('{}', CURRENT_DATE, 77)",
                  text(under.id)));

  const auto row = run_job(JobKind::disk_usage_rollup, kinds::disk_usage_rollup::Payload{});
  ASSERT_EQ(row.status, "succeeded") << row.error.value_or("");
  const auto id = [](const Account& a) { return "account_id=" + text(a.id); };
  // Six are listed because the suspended account is left out. Five are applied, as the write for
  // `broken` fails. Three are at or over their limit, and two of those have the soft_suspend
  // policy.
  EXPECT_EQ(steps_of(row), (std::multiset<std::string>{
                               "accounts_listed count=6",
                               "account_rollup_applied " + id(under),
                               "account_rollup_applied " + id(equal),
                               "account_rollup_applied " + id(soft),
                               "account_rollup_applied " + id(unlimited),
                               "account_rollup_applied " + id(far),
                               "account_over_quota_emitted " + id(equal),
                               "account_over_quota_emitted " + id(soft),
                               "account_over_quota_emitted " + id(far),
                               "account_soft_suspended " + id(soft),
                               "account_soft_suspended " + id(far),
                           }));
  // `steps_of` loses the order, so the one order that matters here, the listing before everything
  // else, is checked on its own.
  EXPECT_EQ(journal(row).front(), "accounts_listed");

  // The 77 was there before the run: the disk sweep fills in its own columns and leaves the
  // bandwidth figure of the same row alone.
  EXPECT_EQ(usage_of(under), "999 1 77");
  EXPECT_EQ(usage_of(equal), "1000 1 0");
  EXPECT_EQ(usage_of(soft), "6000 1 0");
  EXPECT_EQ(usage_of(unlimited), "50000 1 0");
  EXPECT_EQ(usage_of(far), "200 1 0");
  EXPECT_EQ(usage_of(broken), "");
  EXPECT_EQ(usage_of(suspended), "");
  // The remote account was measured on its host, the others locally.
  const auto far_reads = requests<hc::req::ReadUserQuota>(remote_->helper());
  // Five local reads belong to `under`, `equal`, `soft`, `unlimited` and `broken`, whose use is
  // read before its write fails. The suspended account is not measured at all.
  ASSERT_EQ(far_reads.size(), 1u);
  EXPECT_EQ(far_reads[0].uid, far.uid);
  EXPECT_EQ(requests<hc::req::ReadUserQuota>(*local_).size(), 5u);

  // Soft suspensions end at the next midnight of the application's clock.
  EXPECT_EQ(suspended_until(soft), std::to_string(next_midnight_secs));
  EXPECT_EQ(suspended_until(far), std::to_string(next_midnight_secs));
  EXPECT_EQ(suspended_until(equal), "-");
  EXPECT_EQ(suspended_until(unlimited), "-");
  // A soft suspension is carried by `suspended_until` alone; the status of the account does not
  // change.
  EXPECT_EQ(value(fmt::format("SELECT status FROM hosting_accounts WHERE id = '{}'", text(soft.id))), "active");

  const auto over = webhooks("account.over_quota");
  const auto over_of = [&](const Account& a, std::int64_t used, std::int64_t limit, const char* action) {
    auto o = boost::json::object{{"account_id", text(a.id)},
                                 {"disk_used_bytes", used},
                                 {"disk_limit_bytes", limit},
                                 {"action", action}};
    // Only accounts on an enrolled host carry `host_id`; for the local host the member is absent,
    // not null.
    if (a.remote) o["host_id"] = remote_->host_id_text();
    return boost::json::value(std::move(o));
  };
  std::vector<boost::json::value> expected_over;
  for (const auto& v : {over_of(equal, 1000, 1000, "webhook_only"), over_of(soft, 6000, 5000, "soft_suspend"),
                        over_of(far, 200, 100, "soft_suspend")}) {
    expected_over.push_back(v);  // one row per channel: two channels
    expected_over.push_back(v);
  }
  // The comparison of the vectors depends on order, so the expected rows are put in order of the
  // account id's text. The two copies for one account are equal, so it does not matter that
  // std::sort is not stable.
  std::sort(expected_over.begin(), expected_over.end(), [](const auto& a, const auto& b) {
    return a.as_object().at("account_id").as_string() < b.as_object().at("account_id").as_string();
  });
  EXPECT_EQ(over, expected_over);

  const auto announced = webhooks("account.suspended");
  std::vector<boost::json::value> expected_suspended;
  for (const auto* a : {&soft, &far}) {
    // One row per account, as a single channel follows this event. `until_unix_secs` must be the
    // same moment as the one stored in `suspended_until`.
    auto o = boost::json::object{{"account_id", text(a->id)}, {"reason", "over_quota"}, {"until_unix_secs", next_midnight_secs}};
    if (a->remote) o["host_id"] = remote_->host_id_text();
    expected_suspended.emplace_back(std::move(o));
  }
  std::sort(expected_suspended.begin(), expected_suspended.end(), [](const auto& a, const auto& b) {
    return a.as_object().at("account_id").as_string() < b.as_object().at("account_id").as_string();
  });
  EXPECT_EQ(announced, expected_suspended);

  // Run again: the day's figures are replaced, one row each; an account whose helper fails is
  // skipped and the run succeeds.
  std::ofstream(home_of(under) / "data.bin") << std::string(500, 'y');
  // The remote helper answers this time, but with an error, so `far` gets no step and keeps the
  // row of the first run, "200 1 0".
  remote_->helper().script(hc::Verb::ReadUserQuota, rpc("quota tools missing"));
  const auto again = run_job(JobKind::disk_usage_rollup, kinds::disk_usage_rollup::Payload{});
  ASSERT_EQ(again.status, "succeeded") << again.error.value_or("");
  EXPECT_EQ(steps_of(again).count("account_rollup_applied " + id(far)), 0u);
  EXPECT_EQ(usage_of(under), "500 1 77");
  EXPECT_EQ(usage_of(far), "200 1 0");
  // The second run updates the row of the account and day: the disk figure goes from 999 to 500,
  // the 77 stays, and no second row appears.
  EXPECT_EQ(value(fmt::format("SELECT count(*) FROM account_usage WHERE account_id = '{}'", text(under.id))), "1");
}

// A host whose helper cannot be reached is asked once in a run: its accounts are skipped
// together. What a run skipped, and why, is in its result beside the warnings.
TEST_F(Rollups, AnUnreachableHostIsAskedOnceAndTheSkippedAreNamedInTheResult) {
  // Two kinds of failure meet in one run: a database write that fails for one account, and a host
  // that gives no connection for three. `near` shows that the rest is still stored.
  const auto near = add_account();
  const auto broken = add_account();
  provision(near, 10);
  provision(broken, 10);
  fail_rows_of("account_usage", "account_id", broken.id);
  // These need no Unix user, since their host is stopped before the run and nothing is measured
  // there.
  for (int i = 0; i < 3; ++i) add_account({.remote = true});
  remote_->helper().stop();

  const auto row = run_job(JobKind::disk_usage_rollup, kinds::disk_usage_rollup::Payload{});
  ASSERT_EQ(row.status, "succeeded") << row.error.value_or("");
  EXPECT_EQ(usage_of(near), "10 1 0");
  const auto& skipped = row.result->as_object().at("skipped").as_array();
  // Four accounts are skipped but there are two entries: one for the host, with a count of 3, and
  // one for `broken`.
  ASSERT_EQ(skipped.size(), 2u) << boost::json::serialize(skipped);
  std::map<std::string, const boost::json::object*> by;
  // An entry with `host_id` speaks for a whole host, one without it for a single account. With
  // exactly two entries, finding both keys proves there is one of each. The pointers refer into
  // `row.result`, so `row` has to outlive the map.
  for (const auto& s : skipped) by[s.as_object().contains("host_id") ? "host" : "account"] = &s.as_object();
  ASSERT_TRUE(by.contains("host") && by.contains("account")) << boost::json::serialize(skipped);
  EXPECT_EQ(by["host"]->at("host_id"), boost::json::value(remote_->host_id_text()));
  EXPECT_EQ(by["host"]->at("count"), boost::json::value(3));
  EXPECT_EQ(by["host"]->at("what"), boost::json::value("accounts"));
  // The reason comes from getting a connection, before any quota request could be answered.
  EXPECT_EQ(by["host"]->at("reason"), boost::json::value("pool get: TimedOut"));
  EXPECT_EQ(by["account"]->at("account_id"), boost::json::value(text(broken.id)));
  // Only the start is compared, as the rest of the message comes from the database.
  EXPECT_TRUE(std::string(by["account"]->at("reason").as_string()).starts_with("account_usage upsert failed: "))
      << by["account"]->at("reason");
}

// The listing step is written even for a count of 0, so an empty sweep still leaves a trace in the
// result and succeeds.
TEST_F(Rollups, NoActiveAccountGivesOnlyTheListing) {
  add_account({.status = "terminated"});
  const auto row = run_job(JobKind::disk_usage_rollup, kinds::disk_usage_rollup::Payload{});
  ASSERT_EQ(row.status, "succeeded") << row.error.value_or("");
  EXPECT_EQ(steps_of(row), (std::multiset<std::string>{"accounts_listed count=0"}));
}

// ---- trash -------------------------------------------------------------------------------------

TEST_F(Rollups, TrashEntriesOlderThanThirtyDaysGoOnEachAccountsHost) {
  // 1773157320 - 2592000 = 1770565320. The comparison is strict: an entry stamped with the cutoff
  // itself stays, one stamped 1770565319 goes. The age is taken from the number that starts the
  // entry's name, since all these files are written during the test and their file times tell
  // nothing apart.
  const std::int64_t cutoff = now_secs - 30 * 86400;
  const auto name = [](std::int64_t at, std::string_view rest) { return fmt::format("{}__0a1b2c3d__{}", at, rest); };
  const auto trash_of = [&](const Account& a) { return home_of(a) / ".trash"; };
  const auto put = [&](const Account& a, const std::string& entry) {
    fs::create_directories(trash_of(a));
    std::ofstream(trash_of(a) / entry) << "x";
  };
  // Lists the top level only. The iterator throws when the directory does not exist, so this must
  // not be called for `no_trash`.
  const auto left = [&](const Account& a) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(trash_of(a))) out.insert(e.path().filename().string());
    return out;
  };

  const auto mixed = add_account();
  const auto far = add_account({.remote = true});
  const auto recent = add_account();
  // An account without a trash directory is no error: it gives no step and the run succeeds.
  const auto no_trash = add_account();
  const auto inactive = add_account({.status = "suspended"});
  for (const auto* a : {&mixed, &far, &recent, &no_trash, &inactive}) provision(*a);

  // Everything here must survive the run. Apart from the two entries that are too recent and the
  // one whose deletion fails, each name breaks the pattern of decimal seconds, eight lower-case
  // hex digits and the rest in one way, so a looser parser would delete it.
  const std::set<std::string> kept = {
      name(cutoff, "exactly-thirty-days.txt"),
      name(now_secs, "new.txt"),
      "old.txt",                                              // not the file manager's name
      "__0a1b2c3d__x",                                       // no time
      fmt::format("+{}__0a1b2c3d__plus", cutoff - 1),         // a sign
      fmt::format("{}__0A1B2C3D__upper", cutoff - 1),         // upper-case hex digits
      fmt::format("{}__0a1b2c3__short", cutoff - 1),          // seven hex digits
      "99999999999999999999__0a1b2c3d__huge",                // beyond 64 bits
      name(1000, "fails.txt"),                                // its deletion fails (the first asked for)
  };
  for (const auto& e : kept) put(mixed, e);
  put(mixed, name(cutoff - 1, "a-second-too-old.txt"));
  // A directory with content goes as a whole and counts as one removed entry, whatever it holds.
  fs::create_directories(trash_of(mixed) / name(cutoff - 100, "old-dir") / "nested");
  std::ofstream(trash_of(mixed) / name(cutoff - 100, "old-dir") / "nested" / "f") << "x";
  put(far, name(cutoff - 5, "far.txt"));
  put(recent, name(now_secs - 60, "recent.txt"));
  put(inactive, name(cutoff - 5, "inactive.txt"));
  // The trash is the account's own: the helper acts as the account in its home.
  for (const auto* a : {&mixed, &far, &recent, &no_trash, &inactive}) hv::test::give_to_account(home_of(*a).string(), a->uid);
  local_->script(hc::Verb::FsDelete, rpc("device busy"));

  const auto row = run_job(JobKind::trash_prune, kinds::trash_prune::Payload{});
  ASSERT_EQ(row.status, "succeeded") << row.error.value_or("");
  // For `mixed` three entries are old enough, but the scripted error hits the deletion of
  // "fails.txt", so `removed` is 2: successes are counted, not attempts. That failure does not end
  // the pruning of the account. Accounts with nothing removed have no step.
  EXPECT_EQ(steps_of(row), (std::multiset<std::string>{"account_pruned account_id=" + text(mixed.id) + " removed=2",
                                                       "account_pruned account_id=" + text(far.id) + " removed=1"}));
  EXPECT_EQ(left(mixed), kept);
  EXPECT_TRUE(left(far).empty());
  EXPECT_EQ(left(recent).size(), 1u);
  // Its entry is past the cutoff, but the account is suspended and the sweep passes it by.
  EXPECT_EQ(left(inactive).size(), 1u);
  const auto far_deletes = requests<hc::req::FsDelete>(remote_->helper());
  ASSERT_EQ(far_deletes.size(), 1u);
  // The path is relative to the account's home, and the request carries that account's own uid and
  // home.
  EXPECT_EQ(far_deletes[0], (hc::req::FsDelete{far.uid, far.home, ".trash/" + name(cutoff - 5, "far.txt"), true}));
}

// ---- bandwidth ---------------------------------------------------------------------------------

TEST_F(Rollups, BandwidthIsSummedPerAccountOverItsNamesOnItsOwnHost) {
  const auto shop = add_account();
  const auto other = add_account();
  const auto far = add_account({.remote = true});
  const auto broken = add_account();
  // The names of all the account's sites add up, the primary ones and the others alike, so `shop`
  // is spread over two sites and three names.
  const Uuid shop_site = add_site(shop, "shop");
  add_domain(shop_site, "shop.example", true);
  add_domain(shop_site, "www.shop.example", false);
  add_domain(add_site(shop, "blog"), "Blog.Example", true);  // stored in mixed case
  add_domain(add_site(other, "other"), "other.example", true);
  add_domain(add_site(far, "far"), "far.example", true);
  add_domain(add_site(broken, "broken"), "broken.example", true);
  fail_rows_of("account_usage", "account_id", broken.id);
  // Bandwidth is stored under the day before the run. This row shows that the disk figure already
  // there for that day is kept.
  sql(fmt::format("INSERT INTO account_usage (account_id, day, disk_bytes) VALUES ('{}', CURRENT_DATE - 1, 555)",
                  text(shop.id)));

  // For `shop` 100 + 250 + 7 + 1000 = 1357: names match without regard to case, a leading plus is
  // accepted and words after the number are ignored. The line without a number, the negative one
  // and "12kB" add nothing, nor do names that belong to no account.
  const std::vector<std::string> local_log = {
      "shop.example 100",         "Shop.Example 250",  "www.shop.example +7 extra words", "blog.example 1000",
      "other.example 5",          "far.example 999",   // another host's account: not here
      "unknown.example 5",        "203.0.113.1 40",    "onlyhost", "shop.example -5", "shop.example 12kB",
      "broken.example 3"};
  // 11 + 22 = 33 for `far`. The large figure for shop.example must not reach `shop`, because that
  // account lives on the local host and a host's log counts only for its own accounts.
  const std::vector<std::string> far_log = {"FAR.example 11", "far.example 22", "shop.example 1000000"};
  for (const auto& [helper, lines] : {std::pair{local_.get(), local_log}, std::pair{&remote_->helper(), far_log}}) {
    fs::create_directories(helper->sandbox() / "logs");
    std::ofstream out(helper->sandbox() / "logs" / "bandwidth.log.1");
    for (const auto& l : lines) out << l << "\n";
  }

  // If the second run added to the stored values, `shop` would show 2714 in place of 1357.
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run == 0 ? "first run" : "run again: the values are replaced");
    const auto row = run_job(JobKind::bandwidth_rollup, kinds::bandwidth_rollup::Payload{});
    ASSERT_EQ(row.status, "succeeded") << row.error.value_or("");
    // `line_count` covers every line read, also those that add nothing: 12 locally, 3 on the
    // remote host. The names in `host` are in lower case and sorted. `broken` has traffic but no
    // step, because its row could not be written.
    EXPECT_EQ(steps_of(row),
              (std::multiset<std::string>{
                  "log_read line_count=12",
                  "log_read host_id=" + remote_->host_id_text() + " line_count=3",
                  "host_upserted account_id=" + text(shop.id) + " bytes=1357 host=blog.example,shop.example,www.shop.example",
                  "host_upserted account_id=" + text(other.id) + " bytes=5 host=other.example",
                  "host_upserted account_id=" + text(far.id) + " bytes=33 host=far.example",
              }));
    EXPECT_EQ(usage_of(shop, "CURRENT_DATE - 1"), "555 0 1357");
    EXPECT_EQ(usage_of(other, "CURRENT_DATE - 1"), "0 0 5");
    EXPECT_EQ(usage_of(far, "CURRENT_DATE - 1"), "0 0 33");
    EXPECT_EQ(usage_of(broken, "CURRENT_DATE - 1"), "");
  }

  // A host whose log cannot be read is skipped; the others are stored.
  remote_->helper().script(hc::Verb::ReadBandwidthLog, rpc("log rotated away"));
  const auto row = run_job(JobKind::bandwidth_rollup, kinds::bandwidth_rollup::Payload{});
  ASSERT_EQ(row.status, "succeeded") << row.error.value_or("");
  // One log was read, the local one, followed by the rows of `shop` and `other`. `far` gets no
  // step without its log, and `broken` still fails.
  EXPECT_EQ(joined(journal(row)), "log_read host_upserted host_upserted");
}

// ---- analytics ---------------------------------------------------------------------------------

TEST_F(Rollups, AnalyticsRollEachActiveSitesLogUpOnItsHost) {
  const auto near = add_account();
  const auto far = add_account({.remote = true});
  const Uuid busy = add_site(near, "busy");
  const Uuid silent = add_site(near, "silent");   // no log at all
  const Uuid garbled = add_site(near, "garbled");  // only unreadable lines
  const Uuid distant = add_site(far, "distant");
  const Uuid pending = add_site(near, "pending");
  // The site has a readable log below, so its missing row can only come from its status.
  sql(fmt::format("UPDATE sites SET status = 'provisioning' WHERE id = '{}'", text(pending)));
  // Opening the stream truncates the file, so a second call for the same site replaces its log;
  // the last part of the test relies on that.
  const auto write_log = [&](DevHelper& helper, const Uuid& site, const std::vector<std::string>& lines) {
    const auto dir = helper.sandbox() / "logs" / "sites" / text(site);
    fs::create_directories(dir);
    std::ofstream out(dir / "access.log.1");
    for (const auto& l : lines) out << l << "\n";
  };
  const auto line = [](int status, const std::string& request, const std::string& addr) {
    return fmt::format(R"({{"status":{},"request":"{}","remote_addr":"{}","time":"x"}})", status, request, addr);
  };
  // Four of the five lines count. Two share an address, which gives 3 unique ones, and the query
  // strings are dropped, so both requests for /a fall on one path with 2 hits.
  write_log(*local_, busy,
            {line(200, "GET /a?x=1 HTTP/1.1", "192.0.2.1"), line(200, "GET /a?y=2 HTTP/1.1", "192.0.2.2"),
             line(404, "GET /missing HTTP/1.1", "192.0.2.1"), line(502, "POST /api HTTP/1.1", "192.0.2.3"),
             "not json"});
  // The second line is valid JSON, but its status is a string and not a number, so it is passed
  // over like the garbage.
  write_log(*local_, garbled, {"garbage", R"({"status":"200","request":"GET / HTTP/1.1","remote_addr":"a"})"});
  write_log(remote_->helper(), distant, {line(301, "GET / HTTP/1.1", "198.51.100.1")});
  write_log(*local_, pending, {line(200, "GET / HTTP/1.1", "192.0.2.9")});

  // The JSON columns are compared as text, so their spacing and key order are part of the
  // expectation, as is the order of the entries: more hits first, then by path.
  const auto figures = [&](const Uuid& site) {
    return value(fmt::format("SELECT concat_ws(' ', hits, unique_ips, status_2xx, status_3xx, status_4xx, "
                             "status_5xx, top_paths::text, top_errors::text) FROM site_analytics WHERE site_id = '{}' "
                             "AND day = CURRENT_DATE - 1",
                             text(site)));
  };
  const auto row = run_job(JobKind::analytics_rollup, kinds::analytics_rollup::Payload{});
  ASSERT_EQ(row.status, "succeeded") << row.error.value_or("");
  EXPECT_EQ(steps_of(row), (std::multiset<std::string>{"site_rolled_up hits=4 site_id=" + text(busy),
                                                       "site_rolled_up hits=0 site_id=" + text(garbled),
                                                       "site_rolled_up hits=1 site_id=" + text(distant)}));
  EXPECT_EQ(figures(busy),
            R"(4 3 2 0 1 1 [{"hits": 2, "path": "/a"}, {"hits": 1, "path": "/api"}, {"hits": 1, "path": "/missing"}] )"
            R"([{"hits": 1, "path": "/api", "status": 502}, {"hits": 1, "path": "/missing", "status": 404}])");
  // A log with nothing usable in it still gives a row of zeros, whereas `silent`, which has no
  // log, gets neither a row nor a step.
  EXPECT_EQ(figures(garbled), "0 0 0 0 0 0 [] []");
  EXPECT_EQ(figures(distant), R"(1 1 0 1 0 0 [{"hits": 1, "path": "/"}] [])");
  EXPECT_EQ(figures(silent), "");
  EXPECT_EQ(figures(pending), "");
  const auto far_reads = requests<hc::req::ReadAccessLog>(remote_->helper());
  ASSERT_EQ(far_reads.size(), 1u);
  // The request is compared as a whole: it names the site and carries the uid and home of the
  // account that owns it.
  EXPECT_EQ(far_reads[0], (hc::req::ReadAccessLog{far.uid, far.home, text(distant), "access", 1, 268435456, std::nullopt}));

  // A site whose log cannot be read is skipped (its row stays); the others are rolled up again,
  // replacing the day's figures.
  write_log(*local_, busy, {line(200, "GET /only HTTP/1.1", "192.0.2.1")});
  // The log of `distant` is still in place; the error reply alone keeps it from being rolled up,
  // and its earlier figures must remain.
  remote_->helper().script(hc::Verb::ReadAccessLog, rpc("permission denied"));
  const auto again = run_job(JobKind::analytics_rollup, kinds::analytics_rollup::Payload{});
  ASSERT_EQ(again.status, "succeeded") << again.error.value_or("");
  EXPECT_EQ(steps_of(again), (std::multiset<std::string>{"site_rolled_up hits=1 site_id=" + text(busy),
                                                         "site_rolled_up hits=0 site_id=" + text(garbled)}));
  EXPECT_EQ(figures(busy), R"(1 1 1 0 0 0 [{"hits": 1, "path": "/only"}] [])");
  EXPECT_EQ(figures(distant), R"(1 1 0 1 0 0 [{"hits": 1, "path": "/"}] [])");
  // One row each for `busy`, `garbled` and `distant`: the second run replaced rows and did not add
  // to them.
  EXPECT_EQ(value("SELECT count(*) FROM site_analytics"), "3");
}

}  // namespace
}  // namespace jobstest
