/*
 * Fixes the exact wording of the authentication errors, so that a changed text shows up as a
 * failing test. One table pairs errors built by the AuthError factories with the text expected of
 * them. A loop then compares that text with three ways of getting it: the member to_string, the
 * free to_string and fmt formatting.
 */
#include "daemon/auth/error.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace halvenord::auth {
namespace {

TEST(AuthError, DisplayTexts) {
  struct Case {
    AuthError error;
    std::string text;
  };
  // Arguments go into the text as given, with no check of their range: a lock time of -5 is
  // printed as "-5". Only the seconds of the rate limit get a unit.
  const std::vector<Case> cases{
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
      {AuthError::input_validation("email", "too long"), "input validation: email: too long"},
      {AuthError::password_policy("too short"), "password policy: too short"},
      {AuthError::db("connection reset"), "db error: connection reset"},
      {AuthError::internal("argon2 failed"), "internal: argon2 failed"},
  };
  for (const auto& c : cases) {
    // No two texts in the table are alike, so the text in a failure message is enough to find its
    // case.
    EXPECT_EQ(c.error.to_string(), c.text);
    EXPECT_EQ(to_string(c.error), c.text);
    EXPECT_EQ(fmt::format("{}", c.error), c.text);
  }
}

}  // namespace
}  // namespace halvenord::auth
