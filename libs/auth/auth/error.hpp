#pragma once
// The one error of the authentication library. Its display texts are part of the
// interface: the HTTP boundary classifies an authentication failure by them.
#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace auth {

// The kind of second factor whose challenge failed.
enum class MfaKind { Totp, Webauthn, RecoveryCode };

std::string_view to_string(MfaKind kind);

struct AuthError {
  enum class Kind {
    InvalidCredentials,
    AccountLocked,
    RateLimited,
    MustEnroll,
    TwoFactorFailed,
    SessionInvalid,
    ApiTokenInvalid,
    ApiTokenMissingScope,
    RecoveryCodeInvalid,
    EnrollmentTokenInvalid,
    InputValidation,
    PasswordPolicy,
    Db,
    Internal,
  };

  Kind kind = Kind::Internal;
  std::int64_t locked_until = 0;   // AccountLocked: the lock's end
  std::uint64_t retry_after = 0;   // RateLimited: seconds
  MfaKind mfa = MfaKind::Totp;     // TwoFactorFailed
  std::string text;                // scope, policy reason, db text, internal text, field
  std::string message;             // InputValidation: the message

  static AuthError of(Kind k) {
    AuthError e;
    e.kind = k;
    return e;
  }
  static AuthError invalid_credentials() { return of(Kind::InvalidCredentials); }
  static AuthError account_locked(std::int64_t until) {
    AuthError e = of(Kind::AccountLocked);
    e.locked_until = until;
    return e;
  }
  static AuthError rate_limited(std::uint64_t seconds) {
    AuthError e = of(Kind::RateLimited);
    e.retry_after = seconds;
    return e;
  }
  static AuthError must_enroll() { return of(Kind::MustEnroll); }
  static AuthError two_factor_failed(MfaKind k) {
    AuthError e = of(Kind::TwoFactorFailed);
    e.mfa = k;
    return e;
  }
  static AuthError session_invalid() { return of(Kind::SessionInvalid); }
  static AuthError api_token_invalid() { return of(Kind::ApiTokenInvalid); }
  static AuthError api_token_missing_scope(std::string scope) {
    AuthError e = of(Kind::ApiTokenMissingScope);
    e.text = std::move(scope);
    return e;
  }
  static AuthError recovery_code_invalid() { return of(Kind::RecoveryCodeInvalid); }
  static AuthError enrollment_token_invalid() { return of(Kind::EnrollmentTokenInvalid); }
  static AuthError input_validation(std::string field, std::string msg) {
    AuthError e = of(Kind::InputValidation);
    e.text = std::move(field);
    e.message = std::move(msg);
    return e;
  }
  static AuthError password_policy(std::string reason) {
    AuthError e = of(Kind::PasswordPolicy);
    e.text = std::move(reason);
    return e;
  }
  static AuthError db(std::string text) {
    AuthError e = of(Kind::Db);
    e.text = std::move(text);
    return e;
  }
  static AuthError internal(std::string text) {
    AuthError e = of(Kind::Internal);
    e.text = std::move(text);
    return e;
  }

  friend bool operator==(const AuthError&, const AuthError&) = default;
};

// The display text ("invalid credentials", "db error: {}", ...).
std::string to_string(const AuthError& e);

}  // namespace auth

template <>
struct fmt::formatter<auth::AuthError> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const auth::AuthError& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(auth::to_string(e), ctx);
  }
};
