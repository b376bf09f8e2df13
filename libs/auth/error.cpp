/*
 * Builds AuthError values and turns them into messages. The named factories start from of, which
 * sets the kind alone, and then fill the detail fields that this kind uses. AuthError::to_string
 * chooses a message by kind and reads the same fields back, so a factory and its case must agree
 * on which field holds what.
 */
#include "auth/error.hpp"

#include <fmt/format.h>

#include <utility>

namespace auth {

std::string_view to_string(MfaKind kind) noexcept {
  switch (kind) {
    case MfaKind::Totp: return "Totp";
    case MfaKind::Webauthn: return "Webauthn";
    case MfaKind::RecoveryCode: return "RecoveryCode";
  }
  // Reached only by a value that has no case above; the function is noexcept and must still return
  // a name.
  return "Totp";
}

namespace {
AuthError of(AuthError::Kind kind) {
  AuthError e;
  e.kind = kind;
  return e;
}
// The meaning of text depends on the kind: a scope name, a policy reason, or the message of a
// database or internal error.
AuthError with_text(AuthError::Kind kind, std::string text) {
  AuthError e = of(kind);
  e.text = std::move(text);
  return e;
}
}  // namespace

AuthError AuthError::invalid_credentials() { return of(Kind::InvalidCredentials); }
// The lockout code passes whole Unix seconds from lock_end, and the message prints that number as
// it stands, not as a date.
AuthError AuthError::account_locked(std::int64_t until) {
  AuthError e = of(Kind::AccountLocked);
  e.locked_until = until;
  return e;
}
AuthError AuthError::rate_limited(std::uint64_t seconds) {
  AuthError e = of(Kind::RateLimited);
  e.retry_after_secs = seconds;
  return e;
}
AuthError AuthError::must_enroll() { return of(Kind::MustEnroll); }
AuthError AuthError::two_factor_failed(MfaKind kind) {
  AuthError e = of(Kind::TwoFactorFailed);
  e.mfa = kind;
  return e;
}
AuthError AuthError::session_invalid() { return of(Kind::SessionInvalid); }
AuthError AuthError::api_token_invalid() { return of(Kind::ApiTokenInvalid); }
AuthError AuthError::api_token_missing_scope(std::string scope) {
  return with_text(Kind::ApiTokenMissingScope, std::move(scope));
}
AuthError AuthError::recovery_code_invalid() { return of(Kind::RecoveryCodeInvalid); }
AuthError AuthError::enrollment_token_invalid() { return of(Kind::EnrollmentTokenInvalid); }
// The one kind here with two strings: the message goes into text and the name of the input into
// field, printed as "input validation: field: message".
AuthError AuthError::input_validation(std::string field, std::string message) {
  AuthError e = with_text(Kind::InputValidation, std::move(message));
  e.field = std::move(field);
  return e;
}
AuthError AuthError::password_policy(std::string reason) { return with_text(Kind::PasswordPolicy, std::move(reason)); }
AuthError AuthError::db(std::string message) { return with_text(Kind::Db, std::move(message)); }
AuthError AuthError::internal(std::string message) { return with_text(Kind::Internal, std::move(message)); }

std::string AuthError::to_string() const {
  switch (kind) {
    case Kind::InvalidCredentials: return "invalid credentials";
    case Kind::AccountLocked: return fmt::format("account locked: {} (per-account brute-force lockout)", locked_until);
    case Kind::RateLimited: return fmt::format("rate-limited: try again in {}s", retry_after_secs);
    case Kind::MustEnroll: return "must enroll TOTP or WebAuthn before continuing (admin only)";
    // The auth:: prefix is needed, because inside this member the name to_string finds the member
    // function, which hides the free overloads.
    case Kind::TwoFactorFailed: return fmt::format("2FA challenge failed: {}", auth::to_string(mfa));
    case Kind::SessionInvalid: return "session expired or invalid";
    case Kind::ApiTokenInvalid: return "api token invalid";
    case Kind::ApiTokenMissingScope: return fmt::format("api token missing scope: {}", text);
    case Kind::RecoveryCodeInvalid: return "recovery code invalid or already used";
    case Kind::EnrollmentTokenInvalid: return "enrollment token invalid or expired";
    case Kind::InputValidation: return fmt::format("input validation: {}: {}", field, text);
    case Kind::PasswordPolicy: return fmt::format("password policy: {}", text);
    case Kind::Db: return fmt::format("db error: {}", text);
    case Kind::Internal: return fmt::format("internal: {}", text);
  }
  // Covers a kind outside the cases, so that a message comes back in any event.
  return "internal: unknown error";
}

std::string to_string(const AuthError& e) { return e.to_string(); }

}  // namespace auth
