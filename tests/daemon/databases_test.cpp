// The rules of database and user names and of passwords, the native hash and sealing.
#include "daemon/app_state.hpp"
#include "daemon/databases/names.hpp"
#include "daemon/databases/passwords.hpp"
#include "daemon/secretbox.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>

namespace {

namespace db = halvenord::databases;

// Flattens a result to text, so a failed expectation prints the refusal itself.
std::string refusal(const hv::Result<void, halvenord::ApiError>& r) {
  return r ? std::string("ok") : r.error().to_string();
}

// The table fixes which rule answers when a name breaks several: empty, then length, then first
// character, then the remaining characters, then the reserved names. For example, "-shop" breaks
// both character rules and gets the answer about the first character.
TEST(DatabaseNames, RuleStepsInOrder) {
  struct Case {
    std::string name;
    std::string answer;  // "ok" or the refusal's message
  };
  const std::string empty = "must not be empty", too_long = "must be at most 64 characters (MariaDB limit)",
                    first = "must start with a letter or underscore (not a digit)",
                    chars = "must contain only alphanumeric characters and underscores",
                    reserved = "is reserved for the database server";
  const std::string two_byte = "\xc3\xa9";  // é
  const Case cases[] = {
      {"", empty},
      {std::string(64, 'a'), "ok"},
      {std::string(65, 'a'), too_long},
      {[&] {  // 33 characters, 65 bytes: counted in bytes, before the characters are looked at
         std::string s = "a";
         for (int i = 0; i < 32; ++i) s += two_byte;
         return s;
       }(),
       too_long},
      {"1shop", first},
      {"-shop", first},
      {" shop", first},
      {[&] {
         // Twenty bytes, well under the limit, so the length rule passes and the first-character
         // rule answers: only an ASCII letter or an underscore may start a name.
         std::string s;
         for (int i = 0; i < 10; ++i) s += two_byte;
         return s;
       }(),
       first},
      {"_shop", "ok"},
      {"Shop_2", "ok"},
      {"shop-2", chars},
      {"shop 2", chars},
      {"sh" + two_byte + "p", chars},
      {"mysql", reserved},
      {"MySQL", reserved},
      {"Information_Schema", reserved},
      {"performance_schema", reserved},
      {"sys", reserved},
      {"PHPMYADMIN", reserved},
      {"pdns", reserved},
      {"root", reserved},
      {"mysqlx", "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The second argument is the field name, which comes back in the refusal's text.
    const auto r = db::validate_db_name(c.name, "db_username");
    if (c.answer == "ok") {
      EXPECT_TRUE(r.has_value()) << refusal(r);
    } else {
      EXPECT_EQ(refusal(r), "input validation: db_username: " + c.answer);
    }
  }
  // Names the character rule refuses anyway are still the server's own.
  EXPECT_TRUE(db::reserved_name("mariadb.sys"));
  // The dot and the hyphen in these two names would stop them at the character rule in
  // validate_db_name, so reserved_name is asked directly. The capitals here check that case is
  // ignored.
  EXPECT_TRUE(db::reserved_name("Debian-Sys-Maint"));
}

TEST(DatabasePasswords, LengthInBytes) {
  const std::string two_byte = "\xc3\xa9";
  struct Case {
    std::string password;
    std::string answer;
  };
  // Both limits are inclusive: 8 and 512 bytes pass, 7 and 513 do not. The last case shows that
  // quotes and backslashes are accepted.
  const Case cases[] = {
      {"", "must be at least 8 characters"},
      {std::string(7, 'x'), "must be at least 8 characters"},
      {std::string(8, 'x'), "ok"},
      {two_byte + two_byte + two_byte + two_byte, "ok"},  // 4 characters, 8 bytes
      {std::string(512, 'x'), "ok"},
      {std::string(513, 'x'), "must be at most 512 characters"},
      {"quote\" back\\slash", "ok"},
  };
  for (const auto& c : cases) {
    // Traces the length and not the text, since the long cases differ only in how many characters
    // they repeat.
    SCOPED_TRACE(c.password.size());
    const auto r = db::validate_password(c.password);
    if (c.answer == "ok") {
      EXPECT_TRUE(r.has_value()) << refusal(r);
    } else {
      EXPECT_EQ(refusal(r), "input validation: password: " + c.answer);
    }
  }
}

// Forty-three characters is the length of 32 bytes in Base64 without padding: 42 characters carry
// 252 bits and the last one the remaining 4.
TEST(DatabasePasswords, GeneratedPasswordsAre43StandardBase64Characters) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto p = db::random_password();
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->size(), 43u);
    // The padding sign and the URL-style characters "-" and "_" are absent from this set, so
    // either would fail here.
    EXPECT_EQ(p->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"), std::string::npos)
        << *p;
    EXPECT_TRUE(db::validate_password(*p).has_value());
    seen.insert(*p);
  }
  // A set keeps one copy of equal strings, so a single repeated password would bring the size
  // below 200.
  EXPECT_EQ(seen.size(), 200u);
}

// The native format is an asterisk and the SHA-1 of the password's SHA-1 in upper-case hex, 1 + 40
// = 41 characters. The first check compares a known value, while the input with accents and quotes
// is checked for shape only.
TEST(DatabasePasswords, NativeHashIsMariadbs) {
  EXPECT_EQ(db::native_password_hash("password"), "*2470C0C06DEE42FD1618BB99005ADCA2EC9D1E19");
  const auto h = db::native_password_hash("\xc3\xa9t\xc3\xa9 \"quoted\"");
  EXPECT_EQ(h.size(), 41u);
  EXPECT_EQ(h[0], '*');
  EXPECT_EQ(h.substr(1).find_first_not_of("0123456789ABCDEF"), std::string::npos) << h;
}

TEST(DatabasePasswords, SealedTwiceDiffersAndOpensToThePassword) {
  halvenord::AppState state;
  auto key = std::make_shared<halvenord::Key32>();
  for (std::size_t i = 0; i < key->size(); ++i) (*key)[i] = static_cast<std::uint8_t>(i * 7);
  // The state shares this key object, so seal_password and the direct open below work with the
  // same bytes.
  state.master_key = key;
  auto a = db::seal_password(state, "correct horse");
  auto b = db::seal_password(state, "correct horse");
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(b.has_value());
  // Same key and same password, yet different output: each sealing must mix in something fresh, so
  // sealed values cannot be compared to tell whether two passwords are equal.
  EXPECT_NE(*a, *b);
  for (const auto* sealed : {&*a, &*b}) {
    // Opened with secretbox itself, which ties the stored form to that format and not just to a
    // matching helper.
    auto opened = halvenord::secretbox::open(*key, *sealed);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(std::string(opened->begin(), opened->end()), "correct horse");
  }
}

}  // namespace
