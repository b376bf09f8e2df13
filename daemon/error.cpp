/*
 * Builds the daemon's two error values through named factories and turns errors of one layer into
 * those of the next. An authentication error first becomes a DaemonError, then
 * ApiError::from_error maps that to a kind a client can see; authentication failures cross this
 * step as plain text, which classify_auth_text searches for known phrases. An ApiError gets its
 * slug, title and status from one table indexed by its kind, and its detail from to_string. Both
 * feed problem_document, which writes the JSON body. The table, the enum and the switches have to
 * be changed together when a kind is added.
 */
#include "daemon/error.hpp"

#include "common/json.hpp"
#include "common/text.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include <array>
#include <charconv>
#include <utility>

namespace halvenord::error {

// Only the system and generic categories hold operating-system error numbers, so only they get the
// suffix: ENOENT on Linux reads "No such file or directory (os error 2)". In another category the
// value means something else, and the message stands alone.
std::string io_error_text(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return fmt::format("{} (os error {})", ec.message(), ec.value());
  }
  return ec.message();
}

// ---- DaemonError ------------------------------------------------------------

namespace {
DaemonError daemon_error(DaemonError::Kind kind, std::string message) {
  DaemonError e;
  e.kind = kind;
  e.message = std::move(message);
  return e;
}
}  // namespace

DaemonError DaemonError::config(std::string m) { return daemon_error(Kind::Config, std::move(m)); }
// The code is rendered to text at once and not stored, so a holder of the DaemonError can no
// longer ask for the error number.
DaemonError DaemonError::io(const std::error_code& ec) { return daemon_error(Kind::Io, io_error_text(ec)); }
DaemonError DaemonError::io(std::string text) { return daemon_error(Kind::Io, std::move(text)); }
DaemonError DaemonError::db(std::string m) { return daemon_error(Kind::Db, std::move(m)); }
DaemonError DaemonError::validation(std::string m) {
  return daemon_error(Kind::Validation, std::move(m));
}
DaemonError DaemonError::os(std::string m) { return daemon_error(Kind::Os, std::move(m)); }
DaemonError DaemonError::rpc(std::string m) { return daemon_error(Kind::Rpc, std::move(m)); }
DaemonError DaemonError::template_error(std::string m) {
  return daemon_error(Kind::Template, std::move(m));
}
DaemonError DaemonError::auth(std::string m) { return daemon_error(Kind::Auth, std::move(m)); }
DaemonError DaemonError::unsupported(std::string m) {
  return daemon_error(Kind::Unsupported, std::move(m));
}
DaemonError DaemonError::internal(std::string m) {
  return daemon_error(Kind::Internal, std::move(m));
}

// Password-policy failures count as validation, so through ApiError::from_auth_error they end as a
// 422 on field "request" and not as a 401.
DaemonError DaemonError::from_auth_error(::auth::AuthError e) {
  using A = ::auth::AuthError::Kind;
  switch (e.kind) {
    case A::InputValidation:
    case A::PasswordPolicy:
      return validation(::auth::to_string(e));
    case A::Db:
      return db(std::move(e.text));
    case A::Internal:
      return internal(std::move(e.text));
    // The kind is flattened to Auth here and survives only in the wording. classify_auth_text
    // later recovers lockouts, rate limits and missing scopes from that wording, so a changed
    // phrase in ::auth::to_string changes the status a client receives.
    default:
      return auth(::auth::to_string(e));
  }
}

std::string DaemonError::to_string() const {
  // Stays empty if the kind is none of the enumerators; the result is then the bare message. There
  // is no default label, which lets compilers warn when a new kind has no prefix.
  std::string_view prefix;
  switch (kind) {
    case Kind::Config: prefix = "config error: "; break;
    case Kind::Io: prefix = "io error: "; break;
    case Kind::Db: prefix = "db error: "; break;
    case Kind::Validation: prefix = "validation error: "; break;
    case Kind::Os: prefix = "os abstraction error: "; break;
    case Kind::Rpc: prefix = "rpc error: "; break;
    case Kind::Template: prefix = "template error: "; break;
    case Kind::Auth: prefix = "auth error: "; break;
    case Kind::Unsupported: prefix = "unsupported on this platform: "; break;
    case Kind::Internal: prefix = "internal error: "; break;
  }
  std::string out(prefix);
  out += message;
  return out;
}

// ---- ApiError -----------------------------------------------------------------

namespace {

struct KindInfo {
  std::string_view slug;
  std::string_view title;
  std::uint16_t status;
};

// Rows are matched to ApiError::Kind by position alone, so they must keep the order of the enum. A
// surplus row does not compile, but a lacking one does: the last entry would then be
// value-initialised, with an empty slug and status 0.
constexpr std::array<KindInfo, ApiError::kind_count> kind_info{{
    {"unauthenticated", "Unauthenticated", 401},
    {"scope-denied", "API token missing required scope", 403},
    {"invalid-credentials", "Invalid credentials", 401},
    {"account-locked", "Account locked", 423},
    {"rate-limited", "Rate limited", 429},
    {"must-enroll-mfa", "Must enroll MFA", 403},
    {"mfa-failed", "MFA challenge failed", 401},
    {"not-found", "Not found", 404},
    {"conflict", "Conflict", 409},
    {"forbidden", "Forbidden", 403},
    {"gone", "Gone", 410},
    {"body-too-large", "Request body too large", 413},
    {"unsupported-media-type", "Unsupported media type", 415},
    {"upgrade-required", "Upgrade Required", 426},
    {"csrf-invalid", "CSRF token missing or invalid", 403},
    {"not-implemented", "Not implemented", 501},
    {"input-validation", "Input validation failed", 422},
    {"internal", "Internal server error", 500},
    {"db-error", "Database error", 500},
    {"dns-verification-failed", "DNS verification failed", 400},
    {"service-unavailable", "Service unavailable", 503},
}};

// Unchecked index: the kind must be a declared enumerator. The reference is to a constant of
// static lifetime, which is why slug() and title() can return views.
const KindInfo& info(ApiError::Kind kind) noexcept {
  return kind_info[static_cast<std::size_t>(kind)];
}

ApiError api_error(ApiError::Kind kind) {
  ApiError e;
  e.kind = kind;
  return e;
}
ApiError api_error(ApiError::Kind kind, std::string text) {
  ApiError e = api_error(kind);
  e.text = std::move(text);
  return e;
}

// Keeps the order of the values and any duplicates; an empty vector gives "[]".
std::string quoted_list(const std::vector<std::string>& values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i != 0) out += ", ";
    out += hv::json::debug_quote(values[i]);
  }
  out += ']';
  return out;
}

// A signed decimal 64-bit integer: an optional "+" or "-", then digits only.
std::optional<std::int64_t> parse_i64(std::string_view w) {
  if (!w.empty() && w.front() == '+') w.remove_prefix(1);
  const bool negative = !w.empty() && w.front() == '-';
  const std::string_view digits = negative ? w.substr(1) : w;
  if (digits.empty() || digits.front() < '0' || digits.front() > '9') return std::nullopt;
  std::int64_t v = 0;
  // Parses the text with its minus sign, not just the digits, so that the lowest value,
  // -9223372036854775808, is still in range.
  auto [end, ec] = std::from_chars(w.data(), w.data() + w.size(), v);
  // Two failures meet here: a number too large for 64 bits sets ec, while trailing characters, as
  // in "12ab", leave end short of the end of the word.
  if (ec != std::errc() || end != w.data() + w.size()) return std::nullopt;
  return v;
}

// An unsigned decimal 64-bit integer: an optional "+", then digits only.
std::optional<std::uint64_t> parse_u64(std::string_view w) {
  // std::from_chars does not accept a leading plus, so it is dropped first. A lone "+" becomes
  // empty and is refused below.
  if (!w.empty() && w.front() == '+') w.remove_prefix(1);
  if (w.empty() || w.front() < '0' || w.front() > '9') return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(w.data(), w.data() + w.size(), v);
  if (ec != std::errc() || end != w.data() + w.size()) return std::nullopt;
  return v;
}

}  // namespace

ApiError ApiError::unauthenticated() { return api_error(Kind::Unauthenticated); }
ApiError ApiError::scope_denied(std::string scope) {
  return api_error(Kind::ScopeDenied, std::move(scope));
}
ApiError ApiError::invalid_credentials() { return api_error(Kind::InvalidCredentials); }
ApiError ApiError::account_locked(std::int64_t until) {
  ApiError e = api_error(Kind::AccountLocked);
  e.locked_until = until;
  return e;
}
ApiError ApiError::rate_limited(std::uint64_t retry_after_secs) {
  ApiError e = api_error(Kind::RateLimited);
  e.amount = retry_after_secs;
  return e;
}
ApiError ApiError::must_enroll_mfa() { return api_error(Kind::MustEnrollMfa); }
ApiError ApiError::mfa_failed() { return api_error(Kind::MfaFailed); }
ApiError ApiError::not_found() { return api_error(Kind::NotFound); }
ApiError ApiError::conflict(std::string m) { return api_error(Kind::Conflict, std::move(m)); }
ApiError ApiError::forbidden(std::string m) { return api_error(Kind::Forbidden, std::move(m)); }
ApiError ApiError::gone(std::string m) { return api_error(Kind::Gone, std::move(m)); }
ApiError ApiError::body_too_large(std::uint64_t bytes) {
  ApiError e = api_error(Kind::BodyTooLarge);
  e.amount = bytes;
  return e;
}
ApiError ApiError::unsupported_media_type() { return api_error(Kind::UnsupportedMediaType); }
ApiError ApiError::upgrade_required() { return api_error(Kind::UpgradeRequired); }
ApiError ApiError::csrf_invalid() { return api_error(Kind::CsrfInvalid); }
ApiError ApiError::not_implemented() { return api_error(Kind::NotImplemented); }
ApiError ApiError::input_validation(std::string field, std::string message) {
  ApiError e = api_error(Kind::InputValidation, std::move(message));
  e.field = std::move(field);
  return e;
}
ApiError ApiError::internal(std::string m) { return api_error(Kind::Internal, std::move(m)); }
ApiError ApiError::db(std::string m) { return api_error(Kind::Db, std::move(m)); }
// The expected value travels in `text`, the general payload member; to_string prints it together
// with the list of found values.
ApiError ApiError::dns_verification_failed(std::string expected, std::vector<std::string> found) {
  ApiError e = api_error(Kind::DnsVerificationFailed, std::move(expected));
  e.found = std::move(found);
  return e;
}

// The waiting time is kept only in `amount`. Unlike the rate-limit text, the display text leaves
// it out, so a layer that wants to send it must read the member.
ApiError ApiError::unavailable(std::string m, std::uint64_t retry_after_secs) {
  ApiError e = api_error(Kind::Unavailable, std::move(m));
  e.amount = retry_after_secs;
  return e;
}

std::string_view ApiError::slug() const noexcept { return info(kind).slug; }
std::string_view ApiError::title() const noexcept { return info(kind).title; }
std::uint16_t ApiError::status() const noexcept { return info(kind).status; }

std::string ApiError::to_string() const {
  switch (kind) {
    case Kind::Unauthenticated: return "unauthenticated";
    case Kind::ScopeDenied: return fmt::format("scope denied: {}", text);
    case Kind::InvalidCredentials: return "invalid credentials";
    case Kind::AccountLocked: return fmt::format("account locked: {}", locked_until);
    case Kind::RateLimited: return fmt::format("rate limited: retry after {}s", amount);
    case Kind::MustEnrollMfa: return "must enroll MFA";
    case Kind::MfaFailed: return "MFA challenge failed";
    case Kind::NotFound: return "not found";
    case Kind::Conflict: return fmt::format("conflict: {}", text);
    case Kind::Forbidden: return fmt::format("forbidden: {}", text);
    case Kind::Gone: return fmt::format("gone: {}", text);
    case Kind::BodyTooLarge: return fmt::format("body too large: {} bytes", amount);
    case Kind::UnsupportedMediaType: return "unsupported media type";
    case Kind::UpgradeRequired: return "upgrade required";
    case Kind::CsrfInvalid: return "CSRF token missing or invalid";
    case Kind::NotImplemented: return "not implemented (filled in by Plan 4b)";
    case Kind::InputValidation: return fmt::format("input validation: {}: {}", field, text);
    case Kind::Internal: return fmt::format("internal: {}", text);
    case Kind::Db: return fmt::format("db: {}", text);
    case Kind::DnsVerificationFailed:
      return fmt::format("DNS verification failed: expected {}, found {}", text, quoted_list(found));
    case Kind::Unavailable: return fmt::format("service unavailable: {}", text);
  }
  // Each enumerator returns inside the switch, so only a value outside the enum arrives here;
  // without this line the function would run off its end.
  return fmt::format("internal: {}", text);
}

std::string problem_document(std::string_view slug, std::string_view title, std::uint16_t status,
                             std::string_view detail, std::string_view correlation_id,
                             std::optional<std::string_view> instance) {
  boost::json::object doc;
  doc.reserve(6);
  doc.emplace("correlation_id", correlation_id);
  doc.emplace("detail", detail);
  // An absent instance is written as an explicit null, so the document has the same six members
  // either way.
  if (instance) {
    doc.emplace("instance", *instance);
  } else {
    doc.emplace("instance", nullptr);
  }
  doc.emplace("status", status);
  doc.emplace("title", title);
  // The slug completes the type URI: for not_found() it ends in "/errors/not-found". Renaming a
  // slug therefore changes what clients match on.
  doc.emplace("type", fmt::format("{}/errors/{}", problem_type_base, slug));
  return hv::json::to_string(doc);  // members in byte order of their keys
}

std::string ApiError::problem_json(std::string_view correlation_id,
                                   std::optional<std::string_view> instance) const {
  return problem_document(slug(), title(), status(), to_string(), correlation_id, instance);
}

// Consumes the error, hence the && qualifier: call it on a temporary or through std::move.
ProblemResponse ApiError::into_response() && {
  ProblemResponse r;
  r.status = status();
  // Must come before the move below, because the detail is built from text, field and found, which
  // the move may leave empty.
  r.body = problem_json();
  r.error = std::move(*this);
  return r;
}

// Plain case-sensitive substring tests, tried from top to bottom; the first phrase found decides,
// even if the text holds a later one too.
ApiError classify_auth_text(std::string_view t) {
  const auto contains = [t](std::string_view what) { return t.find(what) != std::string_view::npos; };
  if (contains("invalid credentials")) return ApiError::invalid_credentials();
  if (contains("account locked")) {
    // The first word that is an integer as a whole is the lock time: "account locked until
    // 1700000000" gives 1700000000. A word with punctuation attached, such as "1700000000.", does
    // not count, and without a number the time is 0.
    for (std::string_view word : hv::text::split_whitespace(t)) {
      if (auto n = parse_i64(word)) return ApiError::account_locked(*n);
    }
    return ApiError::account_locked(0);
  }
  if (contains("rate-limited")) {
    for (std::string_view word : hv::text::split_whitespace(t)) {
      // Lets a number with its unit parse: in "rate-limited: retry after 30s" the last word
      // becomes "30". Ordinary words that lose an "s" still fail to parse. Without a number the
      // wait falls back to one second.
      if (word.ends_with('s')) word.remove_suffix(1);
      if (auto n = parse_u64(word)) return ApiError::rate_limited(*n);
    }
    return ApiError::rate_limited(1);
  }
  if (contains("must enroll")) return ApiError::must_enroll_mfa();
  if (contains("2FA challenge failed")) return ApiError::mfa_failed();
  if (contains("api token missing scope")) {
    std::string_view scope;
    // The scope follows the first colon, so "api token missing scope: admin" gives "admin". With
    // no colon the scope stays empty and the kind is still ScopeDenied.
    if (const auto first = t.find(':'); first != std::string_view::npos) {
      scope = t.substr(first + 1);
      scope = scope.substr(0, scope.find(':'));
      scope = hv::text::trim(scope);
    }
    return ApiError::scope_denied(std::string(scope));
  }
  // Unrecognised wording ends as a plain 401, and the original text is dropped.
  return ApiError::unauthenticated();
}

ApiError ApiError::from_error(DaemonError e) {
  using D = DaemonError::Kind;
  switch (e.kind) {
    case D::Db: return db(std::move(e.message));
    case D::Validation: return input_validation("request", std::move(e.message));
    case D::Internal: return internal(std::move(e.message));
    case D::Auth: return classify_auth_text(e.message);
    // Config, Io, Os, Rpc, Template and Unsupported have no counterpart in ApiError. Keeping the
    // display text preserves their origin: an Rpc error "x" is shown as "internal: rpc error: x".
    default: return internal(e.to_string());
  }
}

ApiError ApiError::from_auth_error(::auth::AuthError e) {
  return from_error(DaemonError::from_auth_error(std::move(e)));
}

}  // namespace halvenord::error
