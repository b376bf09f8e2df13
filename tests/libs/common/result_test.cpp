/*
 * Drives the error-propagating macros through small parsing functions: HV_TRY in plain functions
 * and HV_CO_TRY in a coroutine yield the value, or end the enclosing function with the error.
 */
#include "common/result.hpp"

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include <string>

#include "support/run_co.hpp"

namespace {
hv::Result<int, std::string> parse_digit(char c) {
  if (c < '0' || c > '9') return std::unexpected(std::string("not a digit: ") + c);
  return c - '0';
}
// The first failure returns at once, so for an empty string s[1] is never read.
hv::Result<int, std::string> sum2(const char* s) {
  int a = HV_TRY(parse_digit(s[0]));
  int b = HV_TRY(parse_digit(s[1]));
  return a + b;
}
// The sum is dropped; only an error passes on, from an int result into a void one.
hv::Result<void, std::string> check(const char* s) {
  HV_TRY(sum2(s));
  return {};
}
// Taken by value, so the coroutine owns the text while it runs.
boost::asio::awaitable<hv::Result<int, std::string>> co_sum(std::string s) {
  int a = HV_CO_TRY(sum2(s.c_str()));
  co_return a * 10;
}
}  // namespace

TEST(Result, TryReturnsFirstError) {
  EXPECT_EQ(sum2("34").value(), 7);
  EXPECT_EQ(sum2("3x").error(), "not a digit: x");
  EXPECT_EQ(sum2("y4").error(), "not a digit: y");
  EXPECT_TRUE(check("11"));
  EXPECT_EQ(check("1z").error(), "not a digit: z");
}

TEST(Result, CoTryInsideCoroutine) {
  EXPECT_EQ(hv::test::run_co(co_sum("12")).value(), 30);
  EXPECT_EQ(hv::test::run_co(co_sum("1q")).error(), "not a digit: q");
}

TEST(Result, MapErrorAddsContext) {
  auto r = hv::map_error(sum2("a1"), [](std::string e) { return "ctx: " + e; });
  EXPECT_EQ(r.error(), "ctx: not a digit: a");
}
