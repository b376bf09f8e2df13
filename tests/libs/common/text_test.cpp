/*
 * Checks the text helpers on UTF-8 input, where characters and bytes differ: white space is
 * matched by code point, malformed sequences are rejected and cutting counts whole characters.
 */
#include "common/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace hv::text {
namespace {

TEST(Text, TrimRemovesUnicodeWhiteSpaceAtBothEnds) {
  EXPECT_EQ(trim("  abc \t\n"), "abc");
  EXPECT_EQ(trim("\u00A0abc\u3000"), "abc");          // no-break space, ideographic space
  EXPECT_EQ(trim("\u2003a b\u2029"), "a b");          // em space, paragraph separator
  EXPECT_EQ(trim(" \u00A0 "), "");
  EXPECT_EQ(trim(""), "");
  EXPECT_EQ(trim("\u00E9"), "\u00E9");                // é is not white space
  EXPECT_EQ(trim("x\xA0"), "x\xA0");                  // a lone byte A0 is not U+00A0
}

TEST(Text, SplitWhitespaceDropsEmptyPieces) {
  const std::vector<std::string_view> want{"account", "locked:", "17", "(x)"};
  // The no-break space, bytes C2 A0, separates "locked:" from "17" just as a blank does.
  EXPECT_EQ(split_whitespace("  account locked:\u00A017 \t (x) "), want);
  EXPECT_TRUE(split_whitespace(" \n ").empty());
}

TEST(Text, Utf8Validation) {
  EXPECT_TRUE(is_valid_utf8("plain ascii"));
  EXPECT_TRUE(is_valid_utf8("\u00E9\u4E2D\U0001F600"));
  EXPECT_FALSE(is_valid_utf8("\xC3"));          // truncated
  EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));      // overlong "/"
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));  // surrogate
  EXPECT_FALSE(is_valid_utf8("\xFF"));
}

TEST(Text, FirstCharsCountsCharactersAndNeverCutsOne) {
  // 500 characters but 501 bytes before the tail, since é takes two: a cut at byte 500 would leave
  // half of it.
  const std::string text = std::string(499, 'a') + "\u00E9" + "tail";
  EXPECT_EQ(first_chars(text, 500), std::string(499, 'a') + "\u00E9");
  EXPECT_EQ(first_chars("short", 500), "short");
  // The two characters kept take 3 + 4 = 7 bytes; x is dropped.
  EXPECT_EQ(first_chars("\u4E2D\U0001F600x", 2), "\u4E2D\U0001F600");
}

}  // namespace
}  // namespace hv::text
