/*
 * Checks bcrypt hashing and verification against fixed answers, fresh hashes and input that must
 * be refused. Fresh hashes use cost 4, the lowest accepted, which keeps the tests quick. Hashing
 * reports bad input through an empty result, while verify answers plain false for a wrong secret
 * and an unreadable stored value alike.
 */
#include "auth/bcrypt.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

namespace bcrypt = auth::bcrypt;

struct KnownHash {
  const char* secret;
  const char* hash;
};

// Published answers of the OpenBSD/Openwall bcrypt implementations.
class BcryptKnownAnswers : public ::testing::TestWithParam<KnownHash> {};

// The appended "x" shows that the whole secret counts, including for the empty secret, where "x"
// is all there is.
TEST_P(BcryptKnownAnswers, VerifiesAndRejectsNeighbour) {
  const auto& c = GetParam();
  EXPECT_TRUE(bcrypt::verify(c.secret, c.hash)) << c.hash;
  EXPECT_FALSE(bcrypt::verify(std::string(c.secret) + "x", c.hash));
}

INSTANTIATE_TEST_SUITE_P(Cases, BcryptKnownAnswers,
                         ::testing::Values(KnownHash{"U*U", "$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW"},
                                           KnownHash{"U*U*", "$2a$05$CCCCCCCCCCCCCCCCCCCCC.VGOzA784oUp/Z0DY336zx7pLYAy0lwK"},
                                           KnownHash{"U*U*U", "$2a$05$XXXXXXXXXXXXXXXXXXXXXOAcXxm9kjPGEMsLznoKqmqw7tc8WCx4a"},
                                           KnownHash{"", "$2a$05$CCCCCCCCCCCCCCCCCCCCC.7uG0VCzI2bS7j6ymqJi9CdcdxiRTWNy"},
                                           // $2b$ and $2y$ hash the same for short secrets.
                                           KnownHash{"U*U", "$2b$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW"},
                                           KnownHash{"U*U", "$2y$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW"}));

TEST(Bcrypt, HashRoundTripWith2bPrefixAndFreshSalt) {
  auto a = bcrypt::hash("setup-token-abc", 4);
  auto b = bcrypt::hash("setup-token-abc", 4);
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(a->starts_with("$2b$04$")) << *a;
  // 7 characters of prefix and cost, 22 of salt and 31 of digest.
  EXPECT_EQ(a->size(), 60u);
  // Same secret and cost, so only the salt can make the two differ.
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(bcrypt::verify("setup-token-abc", *a));
  EXPECT_TRUE(bcrypt::verify("setup-token-abc", *b));
  EXPECT_FALSE(bcrypt::verify("setup-token-abd", *a));
}

TEST(Bcrypt, RefusesSecretWithNulByte) {
  // The explicit length keeps the part after the NUL; built from the literal alone, the string
  // would end at "abc".
  const std::string with_nul("abc\0def", 7);
  EXPECT_FALSE(bcrypt::hash(with_nul, 4).has_value());
  auto h = bcrypt::hash("abc", 4);
  ASSERT_TRUE(h);
  // Without the check, bcrypt would see "abc" and accept.
  EXPECT_FALSE(bcrypt::verify(with_nul, *h));
}

TEST(Bcrypt, RefusesCostOutOfRange) {
  // 3 and 32 lie just outside the accepted costs, 4 to 31.
  EXPECT_FALSE(bcrypt::hash("x", 3).has_value());
  EXPECT_FALSE(bcrypt::hash("x", 32).has_value());
}

TEST(Bcrypt, UnreadableStoredValuesNeverMatch) {
  auto h = bcrypt::hash("token", 4);
  ASSERT_TRUE(h);
  // The first 29 characters of a hash are its prefix and salt without a digest; the entry after it
  // is one character too long.
  for (std::string stored : {std::string(), std::string("token"), h->substr(0, 29), *h + "A", std::string("*0"),
                             std::string("$1$abcdefgh$") /* md5-crypt: not bcrypt */,
                             std::string("$argon2id$v=19$m=256,t=2,p=1$c29tZXNhbHQ$nf65EOgLrQMR/uIPnA4rEsF5h7TKyQwu9U1bMCHGi/4")}) {
    EXPECT_FALSE(bcrypt::verify("token", stored)) << stored;
  }
}

}  // namespace
