#include "auth/encoding.hpp"
#include "auth/error.hpp"
#include "auth/recovery_codes.hpp"
#include "auth/token.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

using auth::AuthError;

TEST(Tokens, RandomTokenIs43UrlSafeCharacters) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto t = auth::random_token();
    ASSERT_TRUE(t);
    EXPECT_TRUE(std::regex_match(*t, std::regex("[A-Za-z0-9_-]{43}"))) << *t;
    auto raw = auth::base64url_decode(*t);
    ASSERT_TRUE(raw);
    EXPECT_EQ(raw->size(), 32u);
    seen.insert(*t);
  }
  EXPECT_EQ(seen.size(), 50u);
}

TEST(Tokens, PrefixedTokensAndTheirDigests) {
  auto e = auth::enrollment::new_token();
  auto p = auth::api_token::new_token();
  ASSERT_TRUE(e && p);
  EXPECT_EQ(e->size(), 53u);
  EXPECT_TRUE(e->starts_with("hv_enroll_"));
  EXPECT_EQ(p->size(), 50u);
  EXPECT_TRUE(p->starts_with("hv_pat_"));
  // The digest covers the whole text, prefix included.
  EXPECT_EQ(auth::enrollment::hash_token(*e), auth::sha256_hex(*e));
  EXPECT_NE(auth::enrollment::hash_token(*e), auth::sha256_hex(e->substr(10)));
}

TEST(Tokens, Sha256HexKnownAnswers) {
  EXPECT_EQ(auth::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(auth::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Tokens, ConstantTimeEqual) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  const Case cases[] = {{"", "", true},          {"abc", "abc", true},  {"abc", "abd", false}, {"abc", "ab", false},
                        {"", "a", false},        {"xbc", "abc", false}, {std::string("a\0b", 3), std::string("a\0c", 3), false},
                        {std::string(64, 'f'), std::string(64, 'f'), true}};
  for (const auto& c : cases) EXPECT_EQ(auth::constant_time_equal(c.a, c.b), c.equal) << c.a << " / " << c.b;
}

TEST(Base64Url, EncodesAndDecodesCanonically) {
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""}, {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9v"}, {"foob", "Zm9vYg"}, {"\xfb\xff", "-_8"}};
  for (const auto& [plain, enc] : vectors) {
    EXPECT_EQ(auth::base64url_encode(auth::as_bytes(plain)), enc);
    auto dec = auth::base64url_decode(enc);
    ASSERT_TRUE(dec) << enc;
    EXPECT_EQ(std::string(dec->begin(), dec->end()), plain);
  }
  EXPECT_TRUE(auth::base64url_decode("Zg=="));
  for (const char* bad : {"Zg+", "Z/8", "Z", "Zh", "Zg=", "Z===", "Zm9v!"}) EXPECT_FALSE(auth::base64url_decode(bad)) << bad;
}

TEST(PhcBase64, UsesStandardAlphabetWithoutPadding) {
  EXPECT_EQ(auth::phc_b64_encode(auth::as_bytes("somesalt")), "c29tZXNhbHQ");
  EXPECT_EQ(auth::phc_b64_encode(auth::as_bytes("\xfb\xff")), "+/8");
  EXPECT_FALSE(auth::phc_b64_decode("c29tZXNhbHQ="));
  EXPECT_FALSE(auth::phc_b64_decode("-_8"));
}

TEST(RecoveryCodes, GeneratedCodesHaveTheFixedShape) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    auto c = auth::recovery_codes::generate();
    ASSERT_TRUE(c);
    EXPECT_TRUE(std::regex_match(*c, std::regex("[0-9A-F]{4}(-[0-9A-F]{4}){4}"))) << *c;
    EXPECT_EQ(auth::recovery_codes::hash(*c), auth::sha256_hex(*c));
    seen.insert(*c);
  }
  EXPECT_EQ(seen.size(), 20u);
}

TEST(RecoveryCodes, CanonicalFormAcceptsCaseAndMissingDashes) {
  struct Case {
    const char* in;
    std::optional<std::string> out;
  };
  const Case cases[] = {{"0A1B-2C3D-4E5F-6A7B-8C9D", "0A1B-2C3D-4E5F-6A7B-8C9D"},
                        {"0a1b-2c3d-4e5f-6a7b-8c9d", "0A1B-2C3D-4E5F-6A7B-8C9D"},
                        {"0a1b2c3d4e5f6a7b8c9d", "0A1B-2C3D-4E5F-6A7B-8C9D"},
                        {" 0A1B-2C3D-4E5F-6A7B-8C9D", std::nullopt},
                        {"0A1B-2C3D-4E5F-6A7B-8C9G", std::nullopt},
                        {"0A1B2-C3D-4E5F-6A7B-8C9D", std::nullopt},
                        {"0A1B-2C3D-4E5F-6A7B-8C9", std::nullopt},
                        {"", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(auth::recovery_codes::canonical(c.in), c.out) << c.in;
}

TEST(RecoveryCodes, FindMatchComparesAgainstEveryStoredDigest) {
  std::vector<std::string> codes, hashes;
  for (int i = 0; i < 10; ++i) {
    codes.push_back(*auth::recovery_codes::generate());
    hashes.push_back(auth::recovery_codes::hash(codes.back()));
  }
  for (std::size_t i = 0; i < codes.size(); ++i) EXPECT_EQ(auth::recovery_codes::find_match(codes[i], hashes), i);
  std::string lower = codes[3];
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  EXPECT_EQ(auth::recovery_codes::find_match(lower, hashes), 3u);
  EXPECT_EQ(auth::recovery_codes::find_match("0000-0000-0000-0000-0000", hashes), std::nullopt);
  EXPECT_EQ(auth::recovery_codes::find_match("garbage", hashes), std::nullopt);
  EXPECT_EQ(auth::recovery_codes::find_match(codes[0], {}), std::nullopt);
}

TEST(AuthErrorText, EveryVariantDisplaysItsFixedText) {
  using auth::MfaKind;
  const std::pair<AuthError, std::string> cases[] = {
      {AuthError::invalid_credentials(), "invalid credentials"},
      {AuthError::account_locked(1700000000), "account locked: 1700000000 (per-account brute-force lockout)"},
      {AuthError::account_locked(-5), "account locked: -5 (per-account brute-force lockout)"},
      {AuthError::rate_limited(5), "rate-limited: try again in 5s"},
      {AuthError::must_enroll(), "must enroll TOTP or WebAuthn before continuing (admin only)"},
      {AuthError::two_factor_failed(MfaKind::Totp), "2FA challenge failed: Totp"},
      {AuthError::two_factor_failed(MfaKind::Webauthn), "2FA challenge failed: Webauthn"},
      {AuthError::two_factor_failed(MfaKind::RecoveryCode), "2FA challenge failed: RecoveryCode"},
      {AuthError::session_invalid(), "session expired or invalid"},
      {AuthError::api_token_invalid(), "api token invalid"},
      {AuthError::api_token_missing_scope("sites:write"), "api token missing scope: sites:write"},
      {AuthError::recovery_code_invalid(), "recovery code invalid or already used"},
      {AuthError::enrollment_token_invalid(), "enrollment token invalid or expired"},
      {AuthError::input_validation("email", "must not be empty"), "input validation: email: must not be empty"},
      {AuthError::password_policy("min length 12"), "password policy: min length 12"},
      {AuthError::db("connection refused"), "db error: connection refused"},
      {AuthError::internal("boom"), "internal: boom"},
  };
  for (const auto& [e, text] : cases) {
    EXPECT_EQ(auth::to_string(e), text);
    EXPECT_EQ(fmt::format("{}", e), text);
  }
}

}  // namespace
