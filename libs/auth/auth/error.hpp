#pragma once
// The one error of the authentication library. Its display texts are part of the
// interface: the HTTP boundary classifies an authentication failure by them.
#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace auth {

// The kind of second factor whose challenge failed; prints as its name.
enum class MfaKind : std::uint8_t { Totp, Webauthn, RecoveryCode };
std::string_view to_string(MfaKind kind) noexcept;

struct AuthError {
  enum class Kind : std::uint8_t {
    InvalidCredentials,      // "invalid credentials"
    AccountLocked,           // "account locked: {} (per-account brute-force lockout)"
    RateLimited,             // "rate-limited: try again in {}s"
    MustEnroll,              // "must enroll TOTP or WebAuthn before continuing (admin only)"
    TwoFactorFailed,         // "2FA challenge failed: {}"
    SessionInvalid,          // "session expired or invalid"
    ApiTokenInvalid,         // "api token invalid"
    ApiTokenMissingScope,    // "api token missing scope: {}"
    RecoveryCodeInvalid,     // "recovery code invalid or already used"
    EnrollmentTokenInvalid,  // "enrollment token invalid or expired"
    InputValidation,         // "input validation: {}: {}"
    PasswordPolicy,          // "password policy: {}"
    Db,                      // "db error: {}"
    Internal,                // "internal: {}"
  };

  Kind kind = Kind::Internal;
  std::int64_t locked_until = 0;       // AccountLocked: end of the lock, Unix seconds
  std::uint64_t retry_after_secs = 0;  // RateLimited
  MfaKind mfa = MfaKind::Totp;         // TwoFactorFailed
  std::string field;                   // InputValidation: the field
  // ApiTokenMissingScope: the scope; InputValidation: the message;
  // PasswordPolicy: the reason; Db: the database error's text; Internal: the message.
  std::string text;

  static AuthError invalid_credentials();
  static AuthError account_locked(std::int64_t until);
  static AuthError rate_limited(std::uint64_t seconds);
  static AuthError must_enroll();
  static AuthError two_factor_failed(MfaKind kind);
  static AuthError session_invalid();
  static AuthError api_token_invalid();
  static AuthError api_token_missing_scope(std::string scope);
  static AuthError recovery_code_invalid();
  static AuthError enrollment_token_invalid();
  static AuthError input_validation(std::string field, std::string message);
  static AuthError password_policy(std::string reason);
  static AuthError db(std::string message);
  static AuthError internal(std::string message);

  // The display text.
  std::string to_string() const;

  friend bool operator==(const AuthError&, const AuthError&) = default;
};

// The display text (also AuthError::to_string).
std::string to_string(const AuthError& e);

}  // namespace auth

template <>
struct fmt::formatter<auth::AuthError> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const auth::AuthError& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
  }
};
