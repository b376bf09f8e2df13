#include "auth/totp.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

namespace totp = auth::totp;
using auth::AuthError;

hv::TimePoint at(std::int64_t unix_seconds) { return hv::TimePoint(std::chrono::seconds(unix_seconds)); }

const std::string kRfcSecretText = "12345678901234567890";
const auth::Bytes kRfcSecret(kRfcSecretText.begin(), kRfcSecretText.end());

struct RfcVector {
  std::int64_t time;
  const char* code;  // the last six digits of the published eight-digit value
};

class Rfc6238Sha1 : public ::testing::TestWithParam<RfcVector> {};

TEST_P(Rfc6238Sha1, CodeAndAcceptance) {
  const auto& v = GetParam();
  auto code = totp::code_at_step(kRfcSecret, totp::time_step(at(v.time)));
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, v.code);
  hv::FakeClock clock(at(v.time));
  auto ok = totp::check_code(kRfcSecret, v.code, clock.now(), std::nullopt);
  ASSERT_TRUE(ok) << auth::to_string(ok.error());
  EXPECT_EQ(ok->step, static_cast<std::uint64_t>(v.time) / 30);
  EXPECT_EQ(ok->matched_step, ok->step);
}

INSTANTIATE_TEST_SUITE_P(Vectors, Rfc6238Sha1,
                         ::testing::Values(RfcVector{59, "287082"}, RfcVector{1111111109, "081804"},
                                           RfcVector{1111111111, "050471"}, RfcVector{1234567890, "005924"},
                                           RfcVector{2000000000, "279037"}, RfcVector{20000000000, "353130"}));

class TotpWindow : public ::testing::Test {
 protected:
  static constexpr std::uint64_t T = 1234567890 / 30;  // 41152263
  std::string code(std::uint64_t step) { return *totp::code_at_step(kRfcSecret, step); }
  hv::FakeClock clock{at(static_cast<std::int64_t>(T * 30))};  // first second of step T
};

TEST_F(TotpWindow, PreviousStepAtFirstSecondIsAcceptedAsItsOwnStep) {
  auto r = totp::check_code(kRfcSecret, code(T - 1), clock.now(), std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->step, T);
  EXPECT_EQ(r->matched_step, T - 1);
}

TEST_F(TotpWindow, NextStepAcceptedTwoStepsAwayRefused) {
  EXPECT_TRUE(totp::check_code(kRfcSecret, code(T + 1), clock.now(), std::nullopt));
  EXPECT_FALSE(totp::check_code(kRfcSecret, code(T + 2), clock.now(), std::nullopt));
  EXPECT_FALSE(totp::check_code(kRfcSecret, code(T - 2), clock.now(), std::nullopt));
  clock.advance(std::chrono::seconds(29));  // last second of step T
  EXPECT_TRUE(totp::check_code(kRfcSecret, code(T - 1), clock.now(), std::nullopt));
  clock.advance(std::chrono::seconds(1));  // step T + 1
  EXPECT_FALSE(totp::check_code(kRfcSecret, code(T - 1), clock.now(), std::nullopt));
}

TEST_F(TotpWindow, ACodeIsNeverAcceptedTwice) {
  // After code(T) was accepted (the last used step is then T), at the step of `now`:
  struct Case {
    const char* name;
    std::uint64_t code_step;
    std::int64_t seconds_later;
    bool accepted;
  };
  const std::vector<Case> cases{
      {"the same code, same step", T, 0, false},
      {"an earlier code of the window", T - 1, 0, false},
      {"the next step's code, early", T + 1, 0, true},
      {"the same code a step later, still in the window", T, 30, false},
      {"the same code at the window's last second", T, 59, false},
      {"the next step's code in its own step", T + 1, 30, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hv::FakeClock at_time{clock.now() + std::chrono::seconds(c.seconds_later)};
    auto r = totp::check_code(kRfcSecret, code(c.code_step), at_time.now(), T);
    EXPECT_EQ(r.has_value(), c.accepted);
    if (r) EXPECT_EQ(r->matched_step, c.code_step);
    else EXPECT_EQ(r.error(), AuthError::two_factor_failed(auth::MfaKind::Totp));
  }
  // A recorded step from the future blocks as well (nothing is accepted at or before it).
  EXPECT_FALSE(totp::check_code(kRfcSecret, code(T + 1), clock.now(), T + 5));
  EXPECT_TRUE(totp::check_code(kRfcSecret, code(T + 1), clock.now(), T - 1));
}

TEST_F(TotpWindow, CodeIsComparedExactlyAsGiven) {
  const std::string c = code(T);
  for (std::string bad : {" " + c, c + " ", c.substr(0, 5), c + "0", std::string(), std::string("abcdef")}) {
    auto r = totp::check_code(kRfcSecret, bad, clock.now(), std::nullopt);
    ASSERT_FALSE(r) << '"' << bad << '"';
    EXPECT_EQ(auth::to_string(r.error()), "2FA challenge failed: Totp");
  }
}

TEST(Totp, ShortSecretIsRefusedAsConstructionError) {
  const auth::Bytes short_secret(15, 0x42);
  auto r = totp::check_code(short_secret, "000000", at(59), std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, AuthError::Kind::Internal);
  EXPECT_TRUE(r.error().text.starts_with("totp ctor: ")) << r.error().text;
  EXPECT_TRUE(totp::code_at_step(auth::Bytes(16, 0x42), 1).has_value());
}

TEST(Totp, TimeBeforeEpochIsStepZero) {
  EXPECT_EQ(totp::time_step(at(-1000)), 0u);
  EXPECT_EQ(totp::time_step(at(29)), 0u);
  EXPECT_EQ(totp::time_step(at(30)), 1u);
  const std::string c0 = *totp::code_at_step(kRfcSecret, 0);
  auto r = totp::check_code(kRfcSecret, c0, at(-1000), std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->step, 0u);
  // A recorded step 0 blocks step 0 for good: only a later step accepts again.
  EXPECT_FALSE(totp::check_code(kRfcSecret, c0, at(5), 0));
}

TEST(Totp, Base32FollowsRfc4648WithoutPadding) {
  const std::pair<std::string, std::string> vectors[] = {{"", ""},           {"f", "MY"},
                                                         {"fo", "MZXQ"},     {"foo", "MZXW6"},
                                                         {"foob", "MZXW6YQ"}, {"fooba", "MZXW6YTB"},
                                                         {"foobar", "MZXW6YTBOI"}};
  for (const auto& [plain, enc] : vectors) {
    const auth::Bytes bytes(plain.begin(), plain.end());
    EXPECT_EQ(totp::base32_encode(bytes), enc);
    auto dec = totp::base32_decode(enc);
    ASSERT_TRUE(dec) << enc;
    EXPECT_EQ(*dec, bytes);
  }
  EXPECT_EQ(totp::base32_encode(kRfcSecret), "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ");
  auto bad = totp::base32_decode("not base32!");
  ASSERT_FALSE(bad);
  EXPECT_EQ(auth::to_string(bad.error()), "internal: totp secret decode: Could not decode base32 secret.");
}

TEST(Totp, ProvisioningUriIsExact) {
  auto uri = totp::provisioning_uri("GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ", totp::kIssuer, "alice@example.com");
  ASSERT_TRUE(uri);
  EXPECT_EQ(*uri,
            "otpauth://totp/Halvenore:alice%40example.com?secret=GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ&issuer=Halvenore");
  auto enc = totp::provisioning_uri("AAAA", "Acme Co", "j\u00f6rg+x~y_z.w-v@ex/ample");
  ASSERT_TRUE(enc);
  EXPECT_EQ(*enc, "otpauth://totp/Acme%20Co:j%C3%B6rg%2Bx~y_z.w-v%40ex%2Fample?secret=AAAA&issuer=Acme%20Co");
}

TEST(Totp, ColonInIssuerOrAccountIsRefused) {
  for (auto [issuer, account] : {std::pair{"Halvenore", "a:b@example.com"}, std::pair{"Hal:venore", "a@example.com"}}) {
    auto r = totp::new_secret(account, issuer);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, AuthError::Kind::Internal);
    EXPECT_TRUE(r.error().text.starts_with("totp ctor: ")) << r.error().text;
  }
}

TEST(Totp, NewSecretIsTwentyRandomBytesWithMatchingUri) {
  auto a = totp::new_secret("bob@example.com");
  auto b = totp::new_secret("bob@example.com");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->secret.size(), 20u);
  EXPECT_EQ(a->secret_base32.size(), 32u);
  EXPECT_EQ(a->secret_base32, totp::base32_encode(a->secret));
  EXPECT_EQ(a->otpauth_url,
            "otpauth://totp/Halvenore:bob%40example.com?secret=" + a->secret_base32 + "&issuer=Halvenore");
  EXPECT_NE(a->secret, b->secret);
  // The secret works with the checker.
  hv::FakeClock clock(at(1'700'000'000));
  auto code = totp::code_at_step(a->secret, totp::time_step(clock.now()));
  ASSERT_TRUE(code);
  EXPECT_TRUE(totp::check_code(a->secret, *code, clock.now(), std::nullopt));
  EXPECT_FALSE(totp::check_code(b->secret, *code, clock.now(), std::nullopt));
}

TEST(Totp, LastUsedStepCountsOnlyNonNegativeIntegers) {
  const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
      {R"({"last_used_step":41152263})", 41152263},
      {R"({"last_used_step":0})", 0},
      {R"({"last_used_step":18446744073709551615})", 18446744073709551615ull},
      {R"({"last_used_step":null})", std::nullopt},
      {R"({})", std::nullopt},
      {R"({"last_used_step":"41152263"})", std::nullopt},
      {R"({"last_used_step":-1})", std::nullopt},
      {R"({"last_used_step":1.5})", std::nullopt},
      {R"([1])", std::nullopt}};
  for (const auto& [json, expected] : cases) EXPECT_EQ(totp::last_used_step(boost::json::parse(json)), expected) << json;
}

}  // namespace
