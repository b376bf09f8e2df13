/*
 * Checks three parts of logging: the filter that decides which levels a target may log, the
 * renderer that turns a record into one line of JSON, and the throttle that thins out repeated
 * records. Filters are parsed from directive strings and then queried. Rendered lines are parsed
 * back with Boost.JSON, so the checks hold for the data a reader gets, not for its exact layout.
 * The throttle is handed explicit instants, so no test sleeps.
 */
#include "common/log.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

using hv::log::Level;

TEST(LogFilter, DirectivesSelectLevelsPerTarget) {
  struct Case {
    const char* directives;
    const char* target;
    Level level;
    bool enabled;
  };
  // The directive that names the target more closely beats the general one: under
  // "warn,halvenord::jobs=debug", halvenord::jobs::queue logs debug, while halvenord::jobsx stays
  // at warn because a match must end at a "::" boundary.
  const Case cases[] = {
      {"info", "halvenord::jobs", Level::info, true},
      {"info", "halvenord::jobs", Level::debug, false},
      {"warn", "halvenord", Level::info, false},
      {"warn,halvenord::jobs=debug", "halvenord::jobs", Level::debug, true},
      {"warn,halvenord::jobs=debug", "halvenord::jobs::queue", Level::debug, true},
      {"warn,halvenord::jobs=debug", "halvenord::jobsx", Level::debug, false},
      {"warn,halvenord::jobs=debug", "halvenord::platform", Level::info, false},
      {"halvenord=error,halvenord::jobs=trace", "halvenord::jobs", Level::trace, true},
      {"halvenord=error,halvenord::jobs=trace", "halvenord::http", Level::warn, false},
      {"off", "halvenord", Level::error, false},
      {"DEBUG", "x", Level::debug, true},
  };
  for (const auto& c : cases) {
    auto f = hv::log::parse_filter(c.directives);
    ASSERT_TRUE(f) << c.directives;
    EXPECT_EQ(f->enabled(c.target, c.level), c.enabled) << c.directives << " " << c.target;
  }
}

TEST(LogFilter, UnparsableFilterIsRefused) {
  for (const char* bad : {"", " , ", "x=loud", "=info", "two words"}) {
    // Blank entries alone make no filter: " , " is refused just as the empty string is.
    EXPECT_FALSE(hv::log::parse_filter(bad)) << '"' << bad << '"';
  }
}

TEST(LogRender, OneJsonObjectWithMessageAmongFields) {
  std::string line = hv::log::render(Level::warn, "halvenord::platform",
                                     "PowerDNS API key unreadable; ACME DNS-01 disabled until configured",
                                     {{"path", "/x"}, {"attempt", 3}});
  EXPECT_EQ(line.find('\n'), std::string::npos);
  EXPECT_EQ(line.find('\x1b'), std::string::npos);
  auto v = boost::json::parse(line).as_object();
  EXPECT_EQ(v.at("level").as_string(), "WARN");
  EXPECT_EQ(v.at("target").as_string(), "halvenord::platform");
  const auto& fields = v.at("fields").as_object();
  EXPECT_EQ(fields.at("message").as_string(), "PowerDNS API key unreadable; ACME DNS-01 disabled until configured");
  EXPECT_EQ(fields.at("path").as_string(), "/x");
  // as_int64 throws on a JSON string, so the 3 must have been written as a number.
  EXPECT_EQ(fields.at("attempt").as_int64(), 3);
  EXPECT_TRUE(v.at("timestamp").as_string().ends_with("Z"));
}

namespace {

TEST(LogRender, LinesStayValidJsonWhateverBytesTheFieldsHold) {
  // Bytes that are no UTF-8 (a request's path, a header) come out as U+FFFD.
  std::string line = hv::log::render(Level::info, "halvenord::http", "bad \xff message",
                                     {{"path", "/setup/\xc3\x28\xff"}, {"raw", "\x80ok"}});
  boost::system::error_code ec;
  auto v = boost::json::parse(line, ec);  // a strict parser: refuses invalid UTF-8
  ASSERT_FALSE(ec) << line;
  const auto& fields = v.as_object().at("fields").as_object();
  // Each stray byte here becomes one U+FFFD, which is EF BF BD in UTF-8; the text around it is
  // kept.
  EXPECT_EQ(fields.at("message").as_string(), "bad \xEF\xBF\xBD message");
  EXPECT_EQ(fields.at("raw").as_string(), "\xEF\xBF\xBDok");
  EXPECT_TRUE(line.starts_with("{\"timestamp\":\"")) << line;
}

TEST(LogThrottle, OneRecordPerPeriodAndTheCountOfTheOthers) {
  hv::log::Throttle throttle(std::chrono::seconds(10));
  const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  // Starts at 99 so that the check for 0 shows that allow() wrote the count.
  std::uint64_t unlogged = 99;
  EXPECT_TRUE(throttle.allow(t0, unlogged));
  EXPECT_EQ(unlogged, 0u);
  // A flood within the period: held back, counted.
  int let_through = 0;
  // The last call comes at 1354 * 7 = 9478 ms, still inside the 10 s period.
  for (int i = 1; i <= 1354; ++i) {
    std::uint64_t n = 0;
    if (throttle.allow(t0 + std::chrono::milliseconds(i * 7), n)) ++let_through;
  }
  EXPECT_EQ(let_through, 0);
  EXPECT_TRUE(throttle.allow(t0 + std::chrono::seconds(10), unlogged));
  EXPECT_EQ(unlogged, 1354u);
  EXPECT_FALSE(throttle.allow(t0 + std::chrono::seconds(19), unlogged));
  EXPECT_TRUE(throttle.allow(t0 + std::chrono::seconds(20), unlogged));
  // The count started afresh at 10 s, so only the refusal at 19 s is in it.
  EXPECT_EQ(unlogged, 1u);
}

}  // namespace
