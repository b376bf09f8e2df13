#pragma once
// The daemon's two error types.
//
// DaemonError is the internal error of the daemon's own modules (configuration,
// I/O, database, validation, helper calls, templates, authentication).
// ApiError is what every HTTP handler and refusing layer returns; it knows its
// status and renders itself once as an application/problem+json document.
#include "auth/error.hpp"

#include <fmt/core.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace halvenord::error {

// The text of an operating-system I/O error: the system's message followed by
// " (os error N)" for errors that carry an error number.
std::string io_error_text(const std::error_code& ec);

struct DaemonError {
  enum class Kind : std::uint8_t {
    Config,       // "config error: {}"
    Io,           // "io error: {}"
    Db,           // "db error: {}"
    Validation,   // "validation error: {}"
    Os,           // "os abstraction error: {}"
    Rpc,          // "rpc error: {}"
    Template,     // "template error: {}"
    Auth,         // "auth error: {}"
    Unsupported,  // "unsupported on this platform: {}"
    Internal,     // "internal error: {}"
  };

  Kind kind = Kind::Internal;
  std::string message;  // the payload; for Io the I/O error's text

  static DaemonError config(std::string message);
  static DaemonError io(const std::error_code& ec);
  static DaemonError io(std::string io_error_text);
  static DaemonError db(std::string message);
  static DaemonError validation(std::string message);
  static DaemonError os(std::string message);
  static DaemonError rpc(std::string message);
  static DaemonError template_error(std::string message);
  static DaemonError auth(std::string message);
  static DaemonError unsupported(std::string message);
  static DaemonError internal(std::string message);

  // AuthError to DaemonError: input-validation and password-policy failures
  // become Validation with the whole auth text, Db and Internal keep their
  // message, every other kind becomes Auth with the whole auth text.
  static DaemonError from_auth_error(::auth::AuthError e);

  // The display text.
  std::string to_string() const;

  friend bool operator==(const DaemonError&, const DaemonError&) = default;
};

// The base of every problem "type" URI: base + "/errors/" + slug.
inline constexpr std::string_view problem_type_base = "https://halvenore.dev";
inline constexpr std::string_view problem_content_type = "application/problem+json";

// A problem document with the members in byte order of their names: correlation_id, detail,
// instance (null when absent), status, title, type ("{problem_type_base}/errors/{slug}").
std::string problem_document(std::string_view slug, std::string_view title, std::uint16_t status,
                             std::string_view detail, std::string_view correlation_id,
                             std::optional<std::string_view> instance);

struct ProblemResponse;

struct ApiError {
  enum class Kind : std::uint8_t {
    Unauthenticated,
    ScopeDenied,
    InvalidCredentials,
    AccountLocked,
    RateLimited,
    MustEnrollMfa,
    MfaFailed,
    NotFound,
    Conflict,
    Forbidden,
    Gone,
    BodyTooLarge,
    UnsupportedMediaType,
    UpgradeRequired,
    CsrfInvalid,
    NotImplemented,
    InputValidation,
    Internal,
    Db,
    DnsVerificationFailed,
    // The database could not be asked (authentication during an outage): answered 503 with
    // "retry-after" (amount: seconds), so that clients try again instead of signing out.
    Unavailable,
  };
  static constexpr std::size_t kind_count = 21;

  Kind kind = Kind::Internal;
  // ScopeDenied: the scope; Conflict, Forbidden, Gone, Internal, Db: the message;
  // InputValidation: the message; DnsVerificationFailed: the expected value.
  std::string text;
  std::string field;                // InputValidation: the field
  std::int64_t locked_until = 0;    // AccountLocked
  std::uint64_t amount = 0;         // RateLimited, Unavailable: seconds to wait; BodyTooLarge: bytes
  std::vector<std::string> found;   // DnsVerificationFailed: the values found

  static ApiError unauthenticated();
  static ApiError scope_denied(std::string scope);
  static ApiError invalid_credentials();
  static ApiError account_locked(std::int64_t until);
  static ApiError rate_limited(std::uint64_t retry_after_secs);
  static ApiError must_enroll_mfa();
  static ApiError mfa_failed();
  static ApiError not_found();
  static ApiError conflict(std::string message);
  static ApiError forbidden(std::string message);
  static ApiError gone(std::string message);
  static ApiError body_too_large(std::uint64_t bytes);
  static ApiError unsupported_media_type();
  static ApiError upgrade_required();
  static ApiError csrf_invalid();
  static ApiError not_implemented();
  static ApiError input_validation(std::string field, std::string message);
  static ApiError internal(std::string message);
  static ApiError db(std::string message);
  static ApiError dns_verification_failed(std::string expected, std::vector<std::string> found);
  static ApiError unavailable(std::string message, std::uint64_t retry_after_secs);

  // DaemonError to ApiError (Db and Internal keep their message alone,
  // Validation becomes InputValidation on field "request", Auth is classified by
  // its text, every other kind becomes Internal with the whole display text).
  static ApiError from_error(DaemonError e);
  // AuthError to ApiError: from_auth_error of DaemonError, then from_error.
  static ApiError from_auth_error(::auth::AuthError e);

  std::string_view slug() const noexcept;
  std::string_view title() const noexcept;
  std::uint16_t status() const noexcept;
  // The display text, which is the problem document's "detail".
  std::string to_string() const;

  // The problem document, compact, members in byte order of their names:
  // correlation_id, detail, instance (the path, or null), status, title, type.
  std::string problem_json(std::string_view correlation_id = "unknown",
                           std::optional<std::string_view> instance = std::nullopt) const;

  // The response: the status, content type application/problem+json, the
  // document with correlation id "unknown" and a null instance, and a copy of
  // the error for the layers that render it again with the request's id.
  ProblemResponse into_response() &&;

  friend bool operator==(const ApiError&, const ApiError&) = default;
};

struct ProblemResponse {
  std::uint16_t status = 500;
  std::string_view content_type = problem_content_type;
  std::string body;
  ApiError error;
};

// Classifies the display text of an authentication failure (as carried by
// DaemonError::Auth) into the ApiError the client sees.
ApiError classify_auth_text(std::string_view text);

}  // namespace halvenord::error

namespace halvenord {
using error::ApiError;
using error::DaemonError;
}  // namespace halvenord

template <>
struct fmt::formatter<halvenord::error::DaemonError> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const halvenord::error::DaemonError& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
  }
};

template <>
struct fmt::formatter<halvenord::error::ApiError> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const halvenord::error::ApiError& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
  }
};
