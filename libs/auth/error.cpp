#include "auth/error.hpp"

namespace auth {

std::string_view to_string(MfaKind kind) {
  switch (kind) {
    case MfaKind::Totp: return "Totp";
    case MfaKind::Webauthn: return "Webauthn";
    case MfaKind::RecoveryCode: return "RecoveryCode";
  }
  return "Totp";
}

std::string to_string(const AuthError& e) {
  using K = AuthError::Kind;
  switch (e.kind) {
    case K::InvalidCredentials: return "invalid credentials";
    case K::AccountLocked: return fmt::format("account locked: {} (per-account brute-force lockout)", e.locked_until);
    case K::RateLimited: return fmt::format("rate-limited: try again in {}s", e.retry_after);
    case K::MustEnroll: return "must enroll TOTP or WebAuthn before continuing (admin only)";
    case K::TwoFactorFailed: return fmt::format("2FA challenge failed: {}", to_string(e.mfa));
    case K::SessionInvalid: return "session expired or invalid";
    case K::ApiTokenInvalid: return "api token invalid";
    case K::ApiTokenMissingScope: return fmt::format("api token missing scope: {}", e.text);
    case K::RecoveryCodeInvalid: return "recovery code invalid or already used";
    case K::EnrollmentTokenInvalid: return "enrollment token invalid or expired";
    case K::InputValidation: return fmt::format("input validation: {}: {}", e.text, e.message);
    case K::PasswordPolicy: return fmt::format("password policy: {}", e.text);
    case K::Db: return fmt::format("db error: {}", e.text);
    case K::Internal: return fmt::format("internal: {}", e.text);
  }
  return "internal: unknown error";
}

}  // namespace auth
