/*
 * Checks the password policy, Argon2id hashing of new passwords and verification against stored
 * PHC strings. A new password passes the policy before it is hashed, whereas verification applies
 * no policy and takes its variant, version and costs from the stored string. Verification has
 * three outcomes, each with tables of its own: a match or mismatch as a bool, false for a string
 * that can be read but not used, and an internal error for one that cannot be parsed. The tables
 * are parameterized suites whose case names become test names.
 */
#include "auth/password.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace {

using auth::AuthError;
namespace password = auth::password;

// Declared ahead of the struct so that GoogleTest finds this printer wherever it shows a case;
// without one it would dump the object's raw bytes.
struct PolicyCase;
void PrintTo(const PolicyCase& c, std::ostream* os);
struct PolicyCase {
  // Becomes part of the test's name, so it must be unique in its table and hold only letters,
  // digits and underscores.
  const char* name;
  std::string password;
  std::string_view refusal;  // empty: passes
};

class PolicyTable : public ::testing::TestWithParam<PolicyCase> {};

// Comparing the whole error pins which rule answered, which is how the order of the rules is
// tested: length, then classes, then the common list.
TEST_P(PolicyTable, AppliesLengthClassesAndCommonListInOrder) {
  const auto& c = GetParam();
  auto r = password::check_policy(c.password);
  if (c.refusal.empty()) {
    EXPECT_TRUE(r.has_value()) << auth::to_string(r.error());
  } else {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), AuthError::password_policy(std::string(c.refusal)));
  }
}

// Three of the four classes (lower case, upper case, digits, symbols) are enough. "abcdef123456"
// has the 12 bytes but two classes; two accented letters with "abcd1234" also make 12 bytes (4 +
// 8) and reach three, since the letters count as symbols. White space adds to the length but to no
// class. The common list is matched exactly, including case, so "PassWord123!" passes.
INSTANTIATE_TEST_SUITE_P(
    Cases, PolicyTable,
    ::testing::Values(
        PolicyCase{"eleven_chars_four_classes", "Aa1!Aa1!Aa1", password::kTooShort},
        PolicyCase{"twelve_chars_four_classes", "Aa1!Aa1!Aa1!", ""},
        PolicyCase{"empty", "", password::kTooShort},
        PolicyCase{"lower_and_digits_only", "abcdef123456", password::kTooFewClasses},
        PolicyCase{"spaces_and_tabs_only", "      \t\t\t\t\t\t", password::kTooFewClasses},
        // Length counts bytes: 4 two-byte letters + 4 ASCII = 8 characters, 12 bytes.
        PolicyCase{"eight_chars_twelve_bytes", "\u00e9\u00e9\u00e9\u00e9Ab1c", ""},
        PolicyCase{"accented_letters_count_as_symbols", "\u00e9\u00e8abcd1234", ""},
        PolicyCase{"white_space_is_no_class", "Abc Def Ghij", password::kTooFewClasses},
        PolicyCase{"no_break_space_is_no_class", "Abcdef\u00a0Ghijk", password::kTooFewClasses},
        PolicyCase{"ideographic_space_is_no_class", "Abcdef\u3000Ghijk", password::kTooFewClasses},
        PolicyCase{"euro_sign_is_a_symbol", "Abcdefghijk\u20ac", ""},
        PolicyCase{"non_ascii_digit_is_a_symbol", "abcdefghijk\u0663", password::kTooFewClasses},
        PolicyCase{"common_password123", "Password123!", password::kCommon},
        PolicyCase{"common_password1234", "Password1234!", password::kCommon},
        PolicyCase{"short_common_entry_refused_for_length", "P@ssw0rd", password::kTooShort},
        PolicyCase{"simple_common_entry_refused_for_classes", "qwertyuiop12", password::kTooFewClasses},
        PolicyCase{"case_changed_entry_not_matched", "PassWord123!", ""},
        PolicyCase{"longer_than_entry_not_matched", "Password123!x", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Fixed positions catch an entry inserted, dropped or moved, which the size alone might miss.
TEST(CommonPasswords, HasTheFixedEntriesInOrder) {
  ASSERT_EQ(password::common_passwords.size(), 128u);
  EXPECT_EQ(password::common_passwords.front(), "123456");
  EXPECT_EQ(password::common_passwords[47], "2000");
  EXPECT_EQ(password::common_passwords[104], "Password1234!");
  EXPECT_EQ(password::common_passwords.back(), "Demo1234!");
  // Only the two entries of 12+ bytes with three classes can ever be the refusal.
  int reachable = 0;
  // Runs each entry through the full policy and counts those refused for being common. The others
  // fall to an earlier rule: "Demo1234!" has 9 bytes and is refused for its length.
  for (auto e : password::common_passwords) {
    auto r = password::check_policy(e);
    if (!r && r.error().text == password::kCommon) ++reachable;
  }
  EXPECT_EQ(reachable, 2);
}

TEST(HashNew, WritesArgon2idPhcStringWithFixedParameters) {
  auto h = password::hash_new("correct Horse 9 battery");
  ASSERT_TRUE(h.has_value()) << auth::to_string(h.error());
  // 30 characters up to the parameters ("$argon2id" 9, "$v=19" 5, "$m=19456,t=2,p=1" 16), then "$"
  // with 22 of salt and "$" with 43 of hash: 30 + 23 + 44 = 97. Without padding, 22 characters
  // hold 16 bytes and 43 hold 32.
  EXPECT_EQ(h->size(), 97u);
  EXPECT_TRUE(std::regex_match(*h, std::regex(R"(\$argon2id\$v=19\$m=19456,t=2,p=1\$[A-Za-z0-9+/]{22}\$[A-Za-z0-9+/]{43})")))
      << *h;
  auto parsed = password::parse_phc(*h);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->algorithm, "argon2id");
  EXPECT_EQ(parsed->version, 19u);
  // m, t and p; the version is a field of its own and not counted among them.
  ASSERT_EQ(parsed->params.size(), 3u);
  // The parser gives the hash as decoded bytes, hence 32 and not 43.
  EXPECT_EQ(parsed->hash->size(), 32u);
}

TEST(HashNew, FreshSaltEachTimeAndBothVerify) {
  const std::string pw = "Tr0ub4dor&3xyz";
  auto a = password::hash_new(pw);
  auto b = password::hash_new(pw);
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  // The result holds a bool, so comparing it with true fails for an error as well as for a
  // mismatch.
  EXPECT_EQ(password::verify(pw, *a), true);
  EXPECT_EQ(password::verify(pw, *b), true);
  // Differs only in the case of the last letter.
  EXPECT_EQ(password::verify("Tr0ub4dor&3xyZ", *a), false);
  // An empty password is a plain mismatch here, not a policy error.
  EXPECT_EQ(password::verify("", *a), false);
}

TEST(HashNew, RefusesBeforeHashing) {
  // 8 bytes with all four classes, so length is the one rule it breaks.
  auto r = password::hash_new("short1A!");
  ASSERT_FALSE(r);
  EXPECT_EQ(auth::to_string(r.error()), "password policy: min length 12");
}

// Reference answers of the Argon2 reference implementation (password "password",
// salt "somesalt").
struct KnownAnswer;
void PrintTo(const KnownAnswer& c, std::ostream* os);
// One password tried against one stored string; expected is the answer of a verification that
// itself succeeded.
struct KnownAnswer {
  const char* name;
  const char* password;
  const char* phc;
  bool expected;
};

class VerifyKnownAnswers : public ::testing::TestWithParam<KnownAnswer> {};

// A mismatch is a successful result holding false, so the result is checked first and its value
// after that.
TEST_P(VerifyKnownAnswers, MatchesReferenceImplementation) {
  const auto& c = GetParam();
  auto r = password::verify(c.password, c.phc);
  ASSERT_TRUE(r.has_value()) << auth::to_string(r.error());
  EXPECT_EQ(*r, c.expected);
}

// The strings use other variants and costs than hash_new writes, such as m=256 against 19456, so
// they pass only if verify follows the stored string. This keeps older hashes usable when the
// costs for new ones change.
INSTANTIATE_TEST_SUITE_P(
    Cases, VerifyKnownAnswers,
    ::testing::Values(
        KnownAnswer{"argon2i_v19_m256", "password",
                    "$argon2i$v=19$m=256,t=2,p=1$c29tZXNhbHQ$iekCn0Y3spW+sCcFanM2xBT63UP2sghkUoHLIUpWRS8", true},
        KnownAnswer{"argon2i_v19_m256_p2", "password",
                    "$argon2i$v=19$m=256,t=2,p=2$c29tZXNhbHQ$T/XOJ2mh1/TIpJHfCdQan76Q5esCFVoT5MAeIM1Oq2E", true},
        KnownAnswer{"argon2i_v19_m65536", "password",
                    "$argon2i$v=19$m=65536,t=2,p=1$c29tZXNhbHQ$wWKIMhR9lyDFvRz9YTZweHKfbftvj+qf+YFY4NeBbtA", true},
        KnownAnswer{"argon2i_v19_other_password", "differentpassword",
                    "$argon2i$v=19$m=65536,t=2,p=1$c29tZXNhbHQ$FK6NoBr+qHAMI1jc73xTWNkCEoK9iGY6RWL1n7dNIu4", true},
        KnownAnswer{"argon2i_v19_hash_of_passwore", "password",
                    "$argon2i$v=19$m=65536,t=2,p=1$c29tZXNhbHQ$8iIuixkI73Js3G1uMbezQXD0b8LG4SXGsOwoQkdAQIM", false},
        // Version 16 with its version field written out.
        KnownAnswer{"argon2i_v16_m256", "password",
                    "$argon2i$v=16$m=256,t=2,p=1$c29tZXNhbHQ$/U3YPXYsSb3q9XxHvc0MLxur+GP960kN9j7emXX8zwY", true},
        // Without a version field the version is 19, so the version-16 hash no longer matches.
        KnownAnswer{"argon2i_v16_hash_read_as_v19", "password",
                    "$argon2i$m=256,t=2,p=1$c29tZXNhbHQ$/U3YPXYsSb3q9XxHvc0MLxur+GP960kN9j7emXX8zwY", false},
        KnownAnswer{"argon2id_v19_m256", "password",
                    "$argon2id$v=19$m=256,t=2,p=1$c29tZXNhbHQ$nf65EOgLrQMR/uIPnA4rEsF5h7TKyQwu9U1bMCHGi/4", true},
        KnownAnswer{"argon2id_v19_m65536", "password",
                    "$argon2id$v=19$m=65536,t=2,p=1$c29tZXNhbHQ$CTFhFdXPJO1aFaMaO6Mm5c8y7cJHAph8ArZWb2GRPPc", true},
        KnownAnswer{"argon2id_wrong_password", "Password",
                    "$argon2id$v=19$m=256,t=2,p=1$c29tZXNhbHQ$nf65EOgLrQMR/uIPnA4rEsF5h7TKyQwu9U1bMCHGi/4", false},
        // The same hash bytes under another variant do not match.
        KnownAnswer{"argon2d_with_argon2id_hash", "password",
                    "$argon2d$v=19$m=256,t=2,p=1$c29tZXNhbHQ$nf65EOgLrQMR/uIPnA4rEsF5h7TKyQwu9U1bMCHGi/4", false}),
    [](const auto& info) { return std::string(info.param.name); });

struct Unusable;
void PrintTo(const Unusable& c, std::ostream* os);
// Shared by the two suites below, which differ in what they expect: false from one, an internal
// error from the other.
struct Unusable {
  const char* name;
  const char* phc;
};

class VerifyUnusable : public ::testing::TestWithParam<Unusable> {};

// To the caller such a string looks like a wrong password, so a login against it is refused
// without an error.
TEST_P(VerifyUnusable, CountsAsWrongPassword) {
  auto r = password::verify("password", GetParam().phc);
  ASSERT_TRUE(r.has_value()) << auth::to_string(r.error());
  EXPECT_FALSE(*r);
}

// These have the shape of a PHC string but cannot be computed or compared: a foreign algorithm, a
// missing hash, an unsupported version, costs out of range, or a bad salt. The salt "c29tZQ"
// decodes to 4 bytes, while the "c29tZXNhbHQ" of the others gives exactly the 8 required.
INSTANTIATE_TEST_SUITE_P(
    Cases, VerifyUnusable,
    ::testing::Values(
        Unusable{"other_algorithm", "$scrypt$ln=15,r=8,p=1$c29tZXNhbHQ$iekCn0Y3spW+sCcFanM2xBT63UP2sghkUoHLIUpWRS8"},
        Unusable{"no_hash_field", "$argon2id$v=19$m=256,t=2,p=1$c29tZXNhbHQ"},
        Unusable{"no_salt_no_hash", "$argon2id$v=19$m=256,t=2,p=1"},
        Unusable{"bare_identifier", "$argon2id"},
        Unusable{"version_18", "$argon2id$v=18$m=256,t=2,p=1$c29tZXNhbHQ$nf65EOgLrQMR/uIPnA4rEsF5h7TKyQwu9U1bMCHGi/4"},
        Unusable{"unknown_parameter", "$argon2id$v=19$m=256,t=2,p=1,x=1$c29tZXNhbHQ$nf65EOgLrQMR/uIPnA4rEsF5h7TKyQwu9U1bMCHGi/4"},
        Unusable{"memory_too_small", "$argon2id$v=19$m=1,t=2,p=1$c29tZXNhbHQ$nf65EOgLrQMR/uIPnA4rEsF5h7TKyQwu9U1bMCHGi/4"},
        Unusable{"zero_passes", "$argon2id$v=19$m=256,t=0,p=1$c29tZXNhbHQ$nf65EOgLrQMR/uIPnA4rEsF5h7TKyQwu9U1bMCHGi/4"},
        Unusable{"non_numeric_cost", "$argon2id$v=19$m=lots,t=2,p=1$c29tZXNhbHQ$nf65EOgLrQMR/uIPnA4rEsF5h7TKyQwu9U1bMCHGi/4"},
        Unusable{"salt_under_8_bytes", "$argon2id$v=19$m=256,t=2,p=1$c29tZQ$nf65EOgLrQMR/uIPnA4rEsF5h7TKyQwu9U1bMCHGi/4"},
        Unusable{"salt_not_base64", "$argon2id$v=19$m=256,t=2,p=1$c29t.XNhbHQ$nf65EOgLrQMR/uIPnA4rEsF5h7TKyQwu9U1bMCHGi/4"}),
    [](const auto& info) { return std::string(info.param.name); });

// The counterpart of VerifyUnusable for strings the parser rejects. A damaged record thus shows up
// as an error instead of passing for a wrong password.
class VerifyUnparseable : public ::testing::TestWithParam<Unusable> {};

TEST_P(VerifyUnparseable, IsInternalParseError) {
  auto r = password::verify("password", GetParam().phc);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, AuthError::Kind::Internal);
  // Only the prefix is fixed; the rest of the text may say what was wrong with the string.
  EXPECT_TRUE(auth::to_string(r.error()).starts_with("internal: password hash parse: ")) << auth::to_string(r.error());
}

// The line between the two tables is fine: "v=18" is a readable number and counts as a mismatch,
// "v=x" is none and fails here. Likewise a salt that is not base64 gives false, but such a hash is
// a parse error. The hash length is bounded both ways, with 9 bytes too few and 65 too many.
INSTANTIATE_TEST_SUITE_P(
    Cases, VerifyUnparseable,
    ::testing::Values(
        Unusable{"empty", ""},
        Unusable{"no_leading_dollar", "argon2id$v=19$m=256,t=2,p=1$c29tZXNhbHQ$nf65EOgLrQMR/uIPnA4rEsF5h7TKyQwu9U1bMCHGi/4"},
        Unusable{"lone_dollar", "$"},
        // 12 characters of base64 are 9 bytes: one short of the minimum.
        Unusable{"hash_of_9_bytes", "$argon2id$v=19$m=256,t=2,p=1$c29tZXNhbHQ$AAAAAAAAAAAA"},
        Unusable{"hash_of_65_bytes",
                 "$argon2id$v=19$m=256,t=2,p=1$c29tZXNhbHQ$"
                 "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"},
        Unusable{"hash_not_base64", "$argon2id$v=19$m=256,t=2,p=1$c29tZXNhbHQ$!!!!!!!!!!!!!!!!"},
        Unusable{"upper_case_identifier", "$Argon2id$v=19$m=256,t=2,p=1$c29tZXNhbHQ$nf65EOgLrQMR/uIPnA4rEsF5h7TKyQwu9U1bMCHGi/4"},
        Unusable{"bad_version_number", "$argon2id$v=x$m=256,t=2,p=1$c29tZXNhbHQ$nf65EOgLrQMR/uIPnA4rEsF5h7TKyQwu9U1bMCHGi/4"},
        Unusable{"duplicate_parameter", "$argon2id$v=19$m=256,m=256,p=1$c29tZXNhbHQ$nf65EOgLrQMR/uIPnA4rEsF5h7TKyQwu9U1bMCHGi/4"},
        Unusable{"extra_field", "$argon2id$v=19$m=256,t=2,p=1$c29tZXNhbHQ$nf65EOgLrQMR/uIPnA4rEsF5h7TKyQwu9U1bMCHGi/4$x"},
        Unusable{"bcrypt_hash", "$2b$04$abcdefghijklmnopqrstuuQdI7tfM1bImPHZM0y4qPeyvw0XuRK3K"}),
    [](const auto& info) { return std::string(info.param.name); });

// Prints the case name alone, which keeps failure messages short and free of long hash strings.
void PrintTo(const PolicyCase& c, std::ostream* os) { *os << c.name; }
void PrintTo(const KnownAnswer& c, std::ostream* os) { *os << c.name; }
void PrintTo(const Unusable& c, std::ostream* os) { *os << c.name; }

}  // namespace
