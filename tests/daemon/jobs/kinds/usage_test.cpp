// What the account and usage kinds compute without a database or a host: the access-log
// figures, the bandwidth log's lines, the trash's names, the end of a soft suspension, the
// suspended vhost and the services that may be restarted.
#include "daemon/jobs/kinds/analytics_rollup.hpp"
#include "daemon/jobs/kinds/bandwidth_rollup.hpp"
#include "daemon/jobs/kinds/disk_usage_rollup.hpp"
#include "daemon/jobs/kinds/service_restart.hpp"
#include "daemon/jobs/kinds/trash_prune.hpp"
#include "daemon/vhost/vhost.hpp"
#include "support/config_check.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace {

namespace analytics = halvenord::jobs::kinds::analytics_rollup;
namespace bandwidth = halvenord::jobs::kinds::bandwidth_rollup;
using analytics::AccessStats;
using analytics::TopError;
using analytics::TopPath;

// Builds one log line in the object form. The arguments go into the JSON text unescaped, so a
// request holding a double quote or a backslash would make the line unreadable. Callers that leave
// out the address share one visitor, which is why the class and path cases below expect unique_ips
// to be 1.
std::string line(int status, std::string_view request, std::string_view addr = "192.0.2.1") {
  return fmt::format(R"({{"status":{},"request":"{}","remote_addr":"{}"}})", status, request, addr);
}

// ---- access log figures ----

TEST(AccessLogFigures, ReadableLinesAndTheirCounts) {
  // A line counts whole or not at all: a missing or null member, a member given twice, a status
  // written as text or as a fraction, or text after the end of the JSON value drops it. A status
  // of 65536 is refused, while 600 and 0 still count as hits. In the case with seven lines the
  // classes add up to 1 + 2 + 1 = 4, because 101, 600 and 0 add to none of those three, yet 600 is
  // listed among the errors.
  const struct {
    const char* name;
    std::vector<std::string> lines;
    AccessStats stats;
  } cases[] = {
      {"no lines", {}, {}},
      {"only unreadable lines: nothing counts",
       {"", "   ", "not json", "[]", "5", R"("text")", R"({"status":"200","request":"GET / HTTP/1.1","remote_addr":"a"})",
        R"({"status":200,"request":"GET / HTTP/1.1"})",
        R"({"status":200,"status":201,"request":"GET / HTTP/1.1","remote_addr":"a"})",
        R"({"status":200.5,"request":"GET / HTTP/1.1","remote_addr":"a"})",
        R"({"status":-1,"request":"GET / HTTP/1.1","remote_addr":"a"})",
        R"({"status":65536,"request":"GET / HTTP/1.1","remote_addr":"a"})",
        R"({"status":200,"request":["GET"],"remote_addr":"a"})",
        R"({"status":200,"request":"GET / HTTP/1.1","remote_addr":null})",
        R"({"status":200,"request":"GET / HTTP/1.1","remote_addr":"a"} x)",
        R"({"status":200,"request":"GET / HTTP/1.1","remote_addr":"a"}{})",
        R"([200,"GET / HTTP/1.1"])", R"([200,"GET / HTTP/1.1","a","extra"])", R"(["200","GET / HTTP/1.1","a"])",
        R"({"status":200,"request":"GET / HTTP/1.1","remote_addr":"a",})"},
       {}},
      {"extra members, white space around, escapes, the array form",
       {" \t{\"time\":\"2026-03-10T12:00:00Z\",\"status\":200,\"agent\":{\"a\":[1,{\"status\":\"x\"}]},"
        "\"request\":\"GET /a HTTP/1.1\",\"remote_addr\":\"a\",\"ua\":null}\r\n",
        R"([301,"GET /a HTTP/1.1","b"])", R"({"st\u0061tus":200,"request":"GET \/a HTTP/1.1","remote_addr":"a"})"},
       {.hits = 3,
        .unique_ips = 2,
        .status_2xx = 2,
        .status_3xx = 1,
        .top_paths = {{"/a", 3}},
        .top_errors = {}}},
      {"status classes and error pairs",
       {line(404, "GET /x HTTP/1.1"), line(304, "GET /x HTTP/1.1"), line(101, "GET /ws HTTP/1.1"),
        line(600, "GET /x HTTP/1.1"), line(503, "GET /x HTTP/1.1"), line(404, "GET /x HTTP/1.1"),
        line(0, "GET /y HTTP/1.1")},
       {.hits = 7,
        .unique_ips = 1,
        .status_3xx = 1,
        .status_4xx = 2,
        .status_5xx = 1,
        .top_paths = {{"/x", 5}, {"/ws", 1}, {"/y", 1}},
        .top_errors = {{"/x", 404, 2}, {"/x", 503, 1}, {"/x", 600, 1}}}},
      {"paths: the query cut, no space, an empty request, two spaces after the method",
       {line(200, "GET /a?x=1 HTTP/1.1"), line(200, "GET /a?y=2 HTTP/1.1"), line(200, "GARBAGE"), line(200, ""),
        line(200, "GET  /a HTTP/1.1"), line(200, "GET /%41?q HTTP/1.1")},
       {.hits = 6,
        .unique_ips = 1,
        .status_2xx = 6,
        .top_paths = {{"/", 2}, {"/a", 2}, {"", 1}, {"/%41", 1}},
        .top_errors = {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Whole structs are compared, so a counter that a case leaves out is part of the expectation
    // too, at its default value.
    EXPECT_EQ(analytics::aggregate(c.lines), c.stats);
  }
}

// Covers the cut at ten entries together with the tie rule. Path /pN gets N + 1 lines from as many
// addresses, so /p9 has ten lines and /p0 has one. Nearly the same figures are expected in
// top_errors, because the status used for a path does not change from line to line.
TEST(AccessLogFigures, TopTenByHitsThenByteOrder) {
  std::vector<std::string> lines;
  // Eleven paths: /p0 once ... /p9 ten times, and /B and /a eleven times each.
  for (int i = 0; i < 10; ++i)
    for (int n = 0; n <= i; ++n) lines.push_back(line(404, fmt::format("GET /p{} HTTP/1.1", i), fmt::format("10.0.0.{}", n)));
  for (int n = 0; n < 11; ++n) {
    lines.push_back(line(500, "GET /a HTTP/1.1"));
    lines.push_back(line(500, "GET /B HTTP/1.1"));
  }
  const auto stats = analytics::aggregate(lines);
  EXPECT_EQ(stats.unique_ips, 11);  // ten 10.0.0.x and the default address
  ASSERT_EQ(stats.top_paths.size(), 10u);
  // Both leaders have 11 hits, so the path decides. Upper case B is byte 0x42 and lower case a is
  // 0x61, which puts /B first; an order that ignores case would turn the two round.
  EXPECT_EQ(stats.top_paths.front(), (TopPath{"/B", 11}));
  EXPECT_EQ(stats.top_paths[1], (TopPath{"/a", 11}));
  EXPECT_EQ(stats.top_paths.back(), (TopPath{"/p2", 3}));  // /p1 and /p0 are left out
  ASSERT_EQ(stats.top_errors.size(), 10u);
  EXPECT_EQ(stats.top_errors.front(), (TopError{"/B", 500, 11}));
  EXPECT_EQ(stats.top_errors.back(), (TopError{"/p2", 404, 3}));

  // The order of the lines plays no part.
  std::reverse(lines.begin(), lines.end());
  // A tie settled by which path was seen first would pass the checks above for one input order and
  // fail here.
  EXPECT_EQ(analytics::aggregate(lines), stats);
}

TEST(AccessLogFigures, ErrorPairsTieOnPathThenStatus) {
  // The four pairs have one hit each and arrive unsorted, so the expected order can come from the
  // tie rule alone: /a before /b, then 418, 500 and 503 by number.
  const auto stats = analytics::aggregate({line(503, "GET /b HTTP/1.1"), line(500, "GET /b HTTP/1.1"),
                                           line(404, "GET /a HTTP/1.1"), line(418, "GET /b HTTP/1.1")});
  EXPECT_EQ(stats.top_errors, (std::vector<TopError>{{"/a", 404, 1}, {"/b", 418, 1}, {"/b", 500, 1}, {"/b", 503, 1}}));
}

// ---- bandwidth log lines ----

TEST(BandwidthLog, LinesGiveAHostNameAndItsBytes) {
  // The second word must be a number from its first character to its last, so 12kB is refused
  // rather than read as 12. One leading plus is accepted, a second is not. The largest count is
  // the largest unsigned 64-bit value, and one more gives no line instead of wrapping to 0. In the
  // Unicode case the literal is split before the 9, since the hex escape would otherwise take that
  // digit in.
  const struct {
    std::string line;
    std::optional<bandwidth::BandwidthLine> parsed;
  } cases[] = {
      {"shop.example 100", bandwidth::BandwidthLine{"shop.example", 100}},
      {"Shop.Example 250 extra words", bandwidth::BandwidthLine{"Shop.Example", 250}},  // case kept
      {"  \tshop.example\t+7 \r\n", bandwidth::BandwidthLine{"shop.example", 7}},
      // Unicode white space separates too: NO-BREAK SPACE, EM SPACE, IDEOGRAPHIC SPACE.
      {"\xC2\xA0shop.example\xE2\x80\x83" "9\xE3\x80\x80x", bandwidth::BandwidthLine{"shop.example", 9}},
      {"shop.example 18446744073709551615", bandwidth::BandwidthLine{"shop.example", 18446744073709551615u}},
      {"shop.example 18446744073709551616", std::nullopt},
      {"shop.example -5", std::nullopt},
      {"shop.example 12kB", std::nullopt},
      {"shop.example +", std::nullopt},
      {"shop.example ++1", std::nullopt},
      {"shop.example", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(bandwidth::parse_line(c.line), c.parsed);
  }
}

// ---- trash names ----

TEST(TrashNames, OnlyTheFileManagersNamesCarryATime) {
  namespace trash = halvenord::jobs::kinds::trash_prune;
  // A name has three parts joined by two underscores: a decimal time, eight lower-case hex digits
  // and a name that is not empty. The refused cases change one part at a time. A sign or a leading
  // space is refused even though many number parsers accept them, and a time one above the signed
  // 64-bit maximum gives no value rather than a wrapped one.
  const struct {
    std::string name;
    std::optional<std::int64_t> at;
  } cases[] = {
      {"1700000000__0a1b2c3d__report.pdf", 1700000000},
      {"1700000000__0a1b2c3d__a__b", 1700000000},  // the first "__" ends the time
      {"0__ffffffff__x", 0},
      {"9223372036854775807__00000000__x", 9223372036854775807},
      {"9223372036854775808__00000000__x", std::nullopt},  // beyond 64 bits
      {"1700000000__0a1b2c3d__", std::nullopt},             // no name
      {"1700000000__0A1B2C3D__x", std::nullopt},            // hex digits are lower case
      {"1700000000__0a1b2c3__x", std::nullopt},             // seven of them
      {"1700000000__0a1b2c3g__x", std::nullopt},
      {"1700000000__0a1b2c3d_x", std::nullopt},
      {"+1700000000__0a1b2c3d__x", std::nullopt},
      {"-1__0a1b2c3d__x", std::nullopt},
      {" 1700000000__0a1b2c3d__x", std::nullopt},
      {"17000a0000__0a1b2c3d__x", std::nullopt},
      {"__0a1b2c3d__x", std::nullopt},
      {"report.pdf", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(trash::trashed_at(c.name), c.at);
  }
}

// ---- the end of a soft suspension ----

TEST(SoftSuspension, EndsAtTheNextMidnightUtc) {
  using namespace std::chrono;
  // Adds the parts of the day to sys_days, which counts from the system clock's epoch in UTC, so
  // the machine's time zone cannot shift the cases.
  const auto at = [](year_month_day d, hours h, minutes m = minutes(0), seconds s = seconds(0),
                     microseconds us = microseconds(0)) { return hv::TimePoint(sys_days(d) + h + m + s + us); };
  // The end lies strictly after the given time: midnight itself yields the midnight 24 hours
  // later, not the same instant. The other cases carry the date over a year's end and into 29
  // February.
  const struct {
    const char* name;
    hv::TimePoint now;
    hv::TimePoint end;
  } cases[] = {
      {"10 March", at(2026y / March / 10, hours(15), minutes(42)), at(2026y / March / 11, hours(0))},
      {"the last microsecond of 31 December", at(2026y / December / 31, hours(23), minutes(59), seconds(59), microseconds(999999)),
       at(2027y / January / 1, hours(0))},
      {"midnight itself", at(2026y / March / 10, hours(0)), at(2026y / March / 11, hours(0))},
      {"28 February of a leap year", at(2028y / February / 28, hours(12)), at(2028y / February / 29, hours(0))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(halvenord::jobs::kinds::disk_usage_rollup::next_utc_midnight(c.now), c.end);
  }
}

// ---- the suspended vhost ----

TEST(SuspendedVhost, AnswersEveryNameWith503AndPassesNginx) {
  // Two names are passed to show that they share one server block, separated by a space. In the
  // expected text, location / answers 503 and error_page hands that to the named location, which
  // supplies the page. The word always matters: nginx otherwise leaves added headers off a 503
  // response.
  const auto text = halvenord::vhost::suspended_vhost({"a.example", "b.example"});
  EXPECT_EQ(text,
            "# Halvenore: account suspended \xE2\x80\x94 generated by account_suspend job.\n"
            "server {\n"
            "    listen 80;\n"
            "    listen [::]:80;\n"
            "    server_name a.example b.example;\n"
            "\n"
            "    location / {\n"
            "        return 503;\n"
            "    }\n"
            "\n"
            "    error_page 503 @suspended;\n"
            "    location @suspended {\n"
            "        internal;\n"
            "        default_type text/html;\n"
            "        add_header Retry-After 3600 always;\n"
            "        return 503 \"<!doctype html><html><head><meta charset=\\\"utf-8\\\"><title>Account "
            "Suspended</title></head><body><h1>Account Suspended</h1><p>This account has been suspended. Please "
            "contact your hosting provider.</p></body></html>\";\n"
            "    }\n"
            "}\n");
  // The comparison above fixes the text byte for byte but cannot tell whether nginx would take it;
  // this check puts the same text to nginx and expects no complaint.
  const hv::test::NginxCheck nginx;
  EXPECT_EQ(nginx.check(text), "");
}

// ---- services ----

TEST(RestartableServices, OnlyTheFourNamesPass) {
  namespace restart = halvenord::jobs::kinds::service_restart;
  for (const char* name : {"nginx", "php-fpm", "mariadb", "powerdns"}) EXPECT_TRUE(restart::check_service(name)) << name;
  // Near misses of the permitted names: other case, a trailing space, a command appended, a
  // version suffix. They fail a match on the whole name but would pass one that ignored case or
  // looked at the beginning.
  for (const char* name : {"sshd", "NGINX", "nginx ", "", "nginx;reboot", "php-fpm8.3"}) {
    SCOPED_TRACE(name);
    const auto refused = restart::check_service(name);
    // Stops this test before error() is read from a result that holds no error.
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "service not restartable; allowed: nginx, php-fpm, mariadb, powerdns");
  }
}

}  // namespace
