// Usage against limits (the caller's and, for the administrator, any account's), the daily
// usage behind a site, and a site's traffic figures, read from the daily roll-up rows.
#include "one_account.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <string>
#include <vector>

namespace usertest {
namespace {

using http::Method;
const Method GET = Method::get;

// Adds known package limits, writers for the daily rows and a clock that can be tied to the
// database's date. Rows are dated from CURRENT_DATE, so a test whose figures depend on the clock
// sets it with clock_at() first.
class Usage : public OneAccount {
 protected:
  void SetUp() override {
    OneAccount::SetUp();
    // A fatal failure in the base only returns from the base's SetUp, so without this check the
    // update would run with no account to work on.
    if (HasFatalFailure()) return;
    // The four limits all differ, so each figure in a reply can be traced to its own column.
    exec("UPDATE packages SET disk_bytes = 5000, inode_count = 600, max_sites = 7, max_dbs = 3 WHERE id = (SELECT "
         "package_id FROM hosting_accounts WHERE id = '" + text(account) + "')");
  }
  // A daily usage row `ago` days before the database's date.
  void usage(int ago, std::int64_t disk, std::int64_t inodes, std::int64_t bandwidth) {
    exec(fmt::format("INSERT INTO account_usage (account_id, day, disk_bytes, inode_count, bandwidth_bytes) VALUES "
                     "('{}', CURRENT_DATE - {}, {}, {}, {})",
                     text(account), ago, disk, inodes, bandwidth));
  }
  // status_2xx is derived as hits - s4 - s5: 150 hits with s4 = 30 and s5 = 0 store 120.
  // status_3xx is a fixed 1 on top of that and is not part of hits. paths goes into a quoted SQL
  // literal, so its JSON must hold no single quote.
  void traffic(const uuid& s, int ago, std::int64_t hits, std::int64_t ips, std::int64_t s4, std::int64_t s5,
               const std::string& paths = "[]") {
    exec(fmt::format("INSERT INTO site_analytics (site_id, day, hits, unique_ips, status_2xx, status_3xx, status_4xx, "
                     "status_5xx, top_paths, top_errors) VALUES ('{}', CURRENT_DATE - {}, {}, {}, {}, 1, {}, {}, '{}', "
                     "'[]')",
                     text(s), ago, hits, ips, hits - s4 - s5, s4, s5, paths));
  }
  // The clock at noon UTC of the database's date `days` from today.
  void clock_at(const std::string& date_sql) {
    // The brackets let an expression such as a date minus 1 be cast as a whole. The epoch of a
    // timestamp without time zone ignores the session's zone, so this is midnight UTC, and 12 *
    // 3600 = 43200 seconds more make it noon.
    const auto seconds = std::stoll(value("SELECT extract(epoch FROM (" + date_sql + ")::timestamp)::bigint"));
    clock->set(hv::TimePoint(std::chrono::seconds(seconds + 12 * 3600)));
  }
  // Asked of the database, so that the expected text and the stored rows go by the same date.
  std::string day(int ago) { return value(fmt::format("SELECT (CURRENT_DATE - {})::text", ago)); }
};

// Compares the raw body, so the order of the keys counts as well as their values. With no usage
// rows the used figures are 0 and the limits are those set in SetUp.
TEST_F(Usage, TheAccountAgainstItsLimitsWithTheNineKeysInByteOrder) {
  Reply r = send(session, GET, "/me/usage");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"bandwidth_mtd_bytes":0,"dbs_limit":3,"dbs_used":0,"disk_limit_bytes":5000,"disk_used_bytes":0,)"
                    R"("inode_limit":600,"inode_used":0,"sites_limit":7,"sites_used":0})");

  // The newest row of the 40 days gives disk and inodes; an older row is not looked at.
  clock_at("CURRENT_DATE");
  // The recent rows differ in every disk and inode figure, so 1300 and 130 cannot be a sum, which
  // would give 3500 and 350. Bandwidth is 0 throughout, which keeps the month-to-date figure at 0
  // on whatever day of the month this runs.
  usage(41, 999999, 99999, 0);
  usage(3, 1000, 100, 0);
  usage(1, 1200, 120, 0);
  usage(0, 1300, 130, 0);
  site(account);
  site(account);
  exec("INSERT INTO mariadb_dbs (id, account_id, db_name) VALUES (gen_random_uuid(), '" + text(account) + "', 'd1')");
  // Overrides replace the package's disk and inode limits where set.
  exec("UPDATE hosting_accounts SET disk_bytes_override = 90000 WHERE id = '" + text(account) + "'");
  r = send(token(me, {"sites.read"}), GET, "/me/usage");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"bandwidth_mtd_bytes":0,"dbs_limit":3,"dbs_used":1,"disk_limit_bytes":90000,)"
                    R"("disk_used_bytes":1300,"inode_limit":600,"inode_used":130,"sites_limit":7,"sites_used":2})");
  // An override may also lower a limit, here to 5, below both the package's 600 and the 130 in
  // use.
  exec("UPDATE hosting_accounts SET inode_count_override = 5 WHERE id = '" + text(account) + "'");
  EXPECT_EQ(body_of(send(session, GET, "/me/usage")).at("inode_limit").as_int64(), 5);

  // Only rows older than the window: nothing used.
  exec("DELETE FROM account_usage WHERE day > CURRENT_DATE - 41");
  EXPECT_EQ(body_of(send(session, GET, "/me/usage")).at("disk_used_bytes").as_int64(), 0);

  EXPECT_EQ(send(token(me, {"files.read"}), GET, "/me/usage").status, 403);
  // A user without a hosting account gets 404, not a set of zeros.
  EXPECT_EQ(send(user_session(add_user()), GET, "/me/usage").status, 404);
}

// The month is taken from the service's clock and not from the database's date, so moving the
// clock alone changes the sum over the same two rows.
TEST_F(Usage, MonthToDateBandwidthStartsOnTheFirstOfTheClocksMonth) {
  const std::string first = "date_trunc('month', CURRENT_DATE)::date";
  // Subtracting two dates gives whole days in PostgreSQL: 0 on the first of the month, 14 on the
  // 15th.
  const int first_ago = std::stoi(value("SELECT CURRENT_DATE - " + first));
  usage(first_ago + 1, 0, 0, 1000);  // the last day of the month before
  usage(first_ago, 0, 0, 7);         // the first of this month
  struct Case {
    std::string clock;
    std::int64_t mtd;
  };
  // The sum has a lower bound only. With the clock on the last day of the month before, the row of
  // the following day counts too, hence 1000 + 7 = 1007.
  const std::vector<Case> cases{
      {first, 7},              // on the first only that day counts
      {"CURRENT_DATE", 7},     // later in the month
      {first + " - 1", 1007},  // in the month before, both rows are on or after its first
  };
  for (const auto& c : cases) {
    clock_at(c.clock);
    Reply r = send(session, GET, "/me/usage");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(body_of(r).at("bandwidth_mtd_bytes").as_int64(), c.mtd) << c.clock;
  }
}

// The path takes the owner's user id. The account's own id gets 404, as does a user who has no
// account, and a user-listener session gets 401 here.
TEST_F(Usage, TheAdministratorAsksByTheOwnersUserId) {
  usage(0, 10, 2, 0);
  const As admin = admin_session(add_user("admin"));
  Reply mine = send(session, GET, "/me/usage");
  Reply r = send_admin(admin, GET, "/accounts/" + text(me) + "/usage");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, mine.body);
  EXPECT_EQ(send_admin(admin, GET, "/accounts/" + text(account) + "/usage").status, 404);
  EXPECT_EQ(send_admin(admin, GET, "/accounts/" + text(add_user()) + "/usage").status, 404);
  EXPECT_EQ(send_admin(admin, GET, "/accounts/not-a-uuid/usage").status, 400);
  EXPECT_EQ(send_admin(session, GET, "/accounts/" + text(me) + "/usage").status, 401);
}

// The site in the path only selects the account: the figures come from account_usage rows, which
// carry no site.
TEST_F(Usage, SiteMetricsListTheAccountsLastThirtyDays) {
  const uuid s = site(account);
  Reply r = send(session, GET, "/metrics/site/" + text(s));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"current":{"bandwidth_mtd_bytes":0,"disk_used":0,"inode_used":0},"daily":[]})");

  clock_at("CURRENT_DATE");
  // Day 31 falls outside and day 30 inside. The row of day 30 has no bandwidth because on the 31st
  // of a month it lies in the current month, and a non-zero value would then change the
  // month-to-date figure.
  usage(31, 1, 1, 1);
  usage(30, 2, 2, 0);
  usage(0, 3, 4, 5);
  r = send(session, GET, "/metrics/site/" + text(s));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"current":{"bandwidth_mtd_bytes":5,"disk_used":3,"inode_used":4},"daily":[)"
                    R"({"bandwidth_bytes":0,"day":")" + day(30) + R"(","disk_bytes":2,"inode_count":2},)"
                    R"({"bandwidth_bytes":5,"day":")" + day(0) + R"(","disk_bytes":3,"inode_count":4}]})");

  // A site of another account and an unknown one get the same 404.
  const uuid other_site = site(make_account(add_user()));
  EXPECT_EQ(send(session, GET, "/metrics/site/" + text(other_site)).status, 404);
  EXPECT_EQ(send(session, GET, "/metrics/site/" + text(random_id())).status, 404);
}

TEST_F(Usage, AnalyticsWindowsAreHeldToOneTo365Days) {
  const uuid s = site(account);
  // The rows sit on both sides of the edges: 365 and 366 for the upper limit, 30 and 31 for the
  // default.
  for (const int ago : {366, 365, 31, 30, 2, 1}) traffic(s, ago, 1, 1, 0, 0);
  struct Case {
    std::string query;
    int rows;
  };
  // A window of n days reaches n days back. No parameter means 30 (rows 30, 2 and 1); 0 and -5 are
  // raised to 1; 1000 is cut to 365, which leaves out only row 366. %2B31 is an encoded +31 and is
  // accepted, and an unrelated parameter is ignored.
  const std::vector<Case> cases{{"", 3}, {"?days=0", 1}, {"?days=-5", 1}, {"?days=2", 2},
                                {"?days=1000", 5}, {"?days=365&x=1", 5}, {"?days=%2B31", 4}};
  for (const auto& c : cases) {
    Reply r = send(session, GET, "/sites/" + text(s) + "/analytics" + c.query);
    ASSERT_EQ(r.status, 200) << c.query << ": " << r.body;
    EXPECT_EQ(body_of(r).at("daily").as_array().size(), static_cast<std::size_t>(c.rows)) << c.query;
  }
  // Values out of range are clamped, but text, a repeated parameter and a number too large for 64
  // bits are refused.
  for (const std::string q : {"?days=x", "?days=1&days=2", "?days=99999999999999999999"}) {
    EXPECT_EQ(send(session, GET, "/sites/" + text(s) + "/analytics" + q).status, 400) << q;
    // The query is read before the scope is tested.
    EXPECT_EQ(send(token(me, {"mail.read"}), GET, "/sites/" + text(s) + "/analytics" + q).status, 400) << q;
  }
  // The same token with an acceptable query gets as far as the scope test.
  EXPECT_EQ(send(token(me, {"mail.read"}), GET, "/sites/" + text(s) + "/analytics").status, 403);
  EXPECT_EQ(send(session, GET, "/sites/" + text(site(make_account(add_user()))) + "/analytics").status, 404);
}

// Takes the summary from no rows, through days without hits, to a tie. Without rows the busiest
// day is null and the error rate is still the number 0.0.
TEST_F(Usage, AnalyticsSummaryTotalsErrorRateAndBusiestDay) {
  const uuid s = site(account);
  Reply r = send(session, GET, "/sites/" + text(s) + "/analytics");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"daily":[],"summary":{"busiest_day":null,"error_rate":0.0,"total_hits":0,)"
                    R"("total_unique_ips_approx":0}})");

  // Days without hits: the oldest is the busiest, and no division by zero.
  traffic(s, 5, 0, 0, 0, 0);
  traffic(s, 4, 0, 0, 0, 0);
  // This compares parsed values, for which the order of the members does not matter, unlike the
  // comparisons of the raw body.
  EXPECT_EQ(body_of(send(session, GET, "/sites/" + text(s) + "/analytics")).at("summary"),
            hv::json::parse(R"({"busiest_day":")" + day(5) + R"(","error_rate":0.0,"total_hits":0,)"
                            R"("total_unique_ips_approx":0})").value());

  // Two days tie on the most hits: the earlier one. 4xx and 5xx of 400 hits: 30 + 10 = 10%.
  traffic(s, 3, 150, 20, 30, 0, R"([{"path": "/a", "hits": 150}])");
  traffic(s, 2, 100, 20, 0, 0);
  traffic(s, 1, 150, 15, 0, 10);
  // Three days leave out the two empty rows of days 4 and 5. The totals are 150 + 100 + 150 = 400
  // hits and 20 + 20 + 15 = 55 addresses, the latter a plain sum over days, so an address seen on
  // two days counts twice.
  r = send(session, GET, "/sites/" + text(s) + "/analytics?days=3");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body,
            R"({"daily":[{"day":")" + day(3) + R"(","hits":150,"status_2xx":120,"status_3xx":1,"status_4xx":30,)"
            R"("status_5xx":0,"top_errors":[],"top_paths":[{"hits":150,"path":"/a"}],"unique_ips":20},)"
            R"({"day":")" + day(2) + R"(","hits":100,"status_2xx":100,"status_3xx":1,"status_4xx":0,"status_5xx":0,)"
            R"("top_errors":[],"top_paths":[],"unique_ips":20},)"
            R"({"day":")" + day(1) + R"(","hits":150,"status_2xx":140,"status_3xx":1,"status_4xx":0,"status_5xx":10,)"
            R"("top_errors":[],"top_paths":[],"unique_ips":15}],)"
            R"("summary":{"busiest_day":")" + day(3) + R"(","error_rate":10.0,"total_hits":400,)"
            R"("total_unique_ips_approx":55}})");
}

}  // namespace
}  // namespace usertest
