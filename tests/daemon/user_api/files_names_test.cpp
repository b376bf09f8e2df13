// The texts the file manager reads and makes on its own: mode texts, the path rule, archive
// formats and destinations, temporary tokens and trash names.
#include "daemon/routes/user/me/files/names.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace halvenord::routes::user::files;

// Each case pairs a text with the number its octal digits give: "0644" is 6*64 + 4*8 + 4 = 420.
// One leading plus is allowed, and leading zeros don't count against the range, so "0000177777"
// still gives 65535, the most sixteen bits hold. "200000" is 65536 and is refused as too large.
// Zero is refused in each spelling, though it is valid octal.
TEST(FileModeText, ReadsOctalTextsAndRefusesTheRest) {
  const struct {
    std::string text;
    std::optional<std::uint16_t> mode;
  } cases[] = {
      {"644", 420},   {"0644", 420},       {"+755", 493},        {"0+755", 493},       {"1777", 1023},
      {"0755", 493},  {"17777", 8191},     {"177777", 65535},    {"0000177777", 65535}, {"7", 7},
      {"200000", {}}, {"0", {}},           {"000", {}},          {"0000", {}},         {"", {}},
      {"+", {}},      {"-", {}},           {"0o755", {}},        {"-755", {}},         {"8", {}},
      {" 644", {}},   {"644 ", {}},        {"++755", {}},        {"0+", {}},           {"+-5", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(mode_from_text(c.text), c.mode);
  }
  auto refused = parse_mode("0o755");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(), "input validation: mode: invalid octal mode: 0o755");
}

TEST(FilePathRule, RefusesWhatLeavesTheHome) {
  // The explicit length of 3 keeps the NUL and the "b" after it; built from the bare literal, the
  // string would end at "a". "a/../b" is refused although it resolves inside the home: a ".."
  // component is enough, wherever it leads.
  for (std::string bad : std::vector<std::string>{"/", "/etc/passwd", "..", "../x", "a/..", "a/../../b", "a/../b", std::string("a\0b", 3),
                          "a\rb", "a\nb", "a\tb", "a\x7f"}) {
    SCOPED_TRACE(bad);
    auto e = check_rel_path("src", bad);
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->to_string(), "input validation: src: must be a relative path inside the home directory");
  }
  // Dots count only as a whole component, so "...", "..a" and "a.." pass. The empty text and "."
  // pass too, so a route that must not act on the home itself needs a check of its own.
  for (std::string good : {"", ".", "a", "a/b/", "...", "a/.../b", "..a", "a..", "a/./b", "my file.txt", "ünï"}) {
    SCOPED_TRACE(good);
    EXPECT_FALSE(check_rel_path("path", good).has_value());
  }
}

// The suffix needs its dot, so ".zip" has a format and "zip" has none, and case is ignored. The
// parent is the text before the last slash, not tidied: "a//x.zip" gives "a/", and "/x.zip" gives
// the empty text.
TEST(ArchiveFormat, IsInferredFromTheWholePathAndGivesItsDirectory) {
  const struct {
    std::string archive;
    std::optional<std::string> format;
    std::string parent;
  } cases[] = {
      {"backups/Site.TAR.GZ", "tar.gz", "backups"},
      {"site.tgz", "tar.gz", ""},
      {"a/b/c.Zip", "zip", "a/b"},
      {".zip", "zip", ""},
      {"zip", {}, ""},
      {"/x.zip", "zip", ""},
      {"a//x.zip", "zip", "a/"},
      {"x.tar", "tar", ""},
      {".tgz", "tar.gz", ""},
      {"a.tar.gz", "tar.gz", ""},
      {"x.tar.bz2", {}, ""},
      {"x.gz", {}, ""},
      {"x.rar", {}, ""},
      {"dir.zip/file", {}, "dir.zip"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.archive);
    EXPECT_EQ(infer_archive_format(c.archive), c.format);
    EXPECT_EQ(parent_rel_path(c.archive), c.parent);
  }
}

TEST(TempToken, IsSixteenFreshHexCharactersOfAVersionFourUuid) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const std::string t = new_temp_token();
    ASSERT_EQ(t.size(), 16u);
    EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos) << t;
    // The thirteenth hexadecimal digit of a UUID holds its version, so a 4 here shows that the
    // token is the first sixteen digits of a version 4 UUID with the dashes taken out.
    EXPECT_EQ(t[12], '4') << t;
    seen.insert(t);
  }
  EXPECT_EQ(seen.size(), 50u);
}

// The time and the entry form are judged apart. Twenty nines overflow 64 bits, so there is no
// time, yet the name has the entry form; "-5" gives a time but not the form. The original name is
// what follows the second separator, so it may hold "__" itself.
TEST(TrashNames, SplitAtTheFirstTwoSeparators) {
  const struct {
    std::string name;
    std::optional<std::int64_t> deleted_at;
    std::string original;
    bool entry_form;
  } cases[] = {
      {"1000__x", 1000, "x", false},
      {"1000__3f9a0c1e__my__file.txt", 1000, "my__file.txt", true},
      {"1000__3f9a0c1e__report.pdf", 1000, "report.pdf", true},
      {"abc__3f9a0c1e__a.txt", {}, "a.txt", false},
      {"notes.txt", {}, "notes.txt", false},
      {"-5__3f9a0c1e__a", -5, "a", false},
      {"+7__3f9a0c1e__a", 7, "a", false},
      {"+-7__3f9a0c1e__a", {}, "a", false},
      {"-__3f9a0c1e__a", {}, "a", false},
      {"__3f9a0c1e__a", {}, "a", false},
      {"99999999999999999999__3f9a0c1e__a", {}, "a", true},
      {"1000__3F9A0C1E__a", 1000, "a", false},
      {"1000__3f9a0c1e__", 1000, "", false},
      {"1000__3f9a0c1e__a\nb", 1000, "a\nb", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto item = split_trash_name(c.name);
    EXPECT_EQ(item.deleted_at, c.deleted_at);
    EXPECT_EQ(item.original_name, c.original);
    EXPECT_EQ(is_trash_entry_name(c.name), c.entry_form);
  }
}

TEST(TrashNames, BaseNamesOfTrashedPaths) {
  const struct {
    std::string path;
    std::optional<std::string> base;
  } cases[] = {
      {"docs/report.pdf", "report.pdf"}, {"docs/old/", "old"}, {"a", "a"},   {"a/...", "..."},
      {"", {}},                          {"///", {}},          {"a/.", {}}, {"a/../", {}}, {"..", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(base_name(c.path), c.base);
  }
  // Equal arguments must still give different paths, so that two files of one name trashed in the
  // same second don't collide. The substr(7) below drops ".trash/", which leaves the bare name the
  // other two functions take.
  const std::string a = trash_entry_path(1700000000, "report.pdf");
  const std::string b = trash_entry_path(1700000000, "report.pdf");
  EXPECT_NE(a, b);
  ASSERT_TRUE(a.starts_with(".trash/1700000000__")) << a;
  EXPECT_TRUE(is_trash_entry_name(a.substr(7))) << a;
  EXPECT_EQ(split_trash_name(a.substr(7)).original_name, "report.pdf");
}

}  // namespace
