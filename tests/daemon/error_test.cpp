/*
 * Checks how the daemon's errors become display texts, HTTP statuses and JSON problem bodies. An
 * AuthError turns into a DaemonError, whose auth kind is built from a text alone;
 * ApiError::from_error has that text read by classify_auth_text to find the API error again, and
 * into_response or problem_json renders the result. The wording of an auth message is therefore
 * part of the contract, and the tables pin each text together with the error read back from it.
 * The tests share no mutable state, so they can run in any order.
 */
#include "daemon/error.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <limits>
#include <string>
#include <system_error>
#include <vector>

namespace halvenord::error {
namespace {

using ::auth::AuthError;
using ::auth::MfaKind;

// ---- ApiError: the three constant tables and the display texts ----

struct VariantCase {
  ApiError error;
  ApiError::Kind kind;
  // The last part of the problem document's type. It is not derived from the kind's name: Db has
  // "db-error" and Unavailable has "service-unavailable", so both are spelled out in the table.
  std::string slug;
  std::string title;
  std::uint16_t status;
  // What to_string() gives, and also the detail member of the JSON body. An argument of the
  // factory shows here only if the kind prints it: Unavailable prints its message but not the 5
  // passed beside it.
  std::string detail;
};

// The rows stand in the order of ApiError::Kind, because the first test compares a row's index
// with the numeric value of its kind. A new kind needs its row at the same position as in the
// enum, not simply at the end. The vector is built anew for each caller, so a test may move errors
// out of it.
std::vector<VariantCase> variant_cases() {
  using K = ApiError::Kind;
  return {
      {ApiError::unauthenticated(), K::Unauthenticated, "unauthenticated", "Unauthenticated", 401, "unauthenticated"},
      {ApiError::scope_denied("sites:write"), K::ScopeDenied, "scope-denied", "API token missing required scope", 403,
       "scope denied: sites:write"},
      {ApiError::invalid_credentials(), K::InvalidCredentials, "invalid-credentials", "Invalid credentials", 401,
       "invalid credentials"},
      {ApiError::account_locked(-12), K::AccountLocked, "account-locked", "Account locked", 423, "account locked: -12"},
      {ApiError::rate_limited(30), K::RateLimited, "rate-limited", "Rate limited", 429, "rate limited: retry after 30s"},
      {ApiError::must_enroll_mfa(), K::MustEnrollMfa, "must-enroll-mfa", "Must enroll MFA", 403, "must enroll MFA"},
      {ApiError::mfa_failed(), K::MfaFailed, "mfa-failed", "MFA challenge failed", 401, "MFA challenge failed"},
      {ApiError::not_found(), K::NotFound, "not-found", "Not found", 404, "not found"},
      {ApiError::conflict("name taken"), K::Conflict, "conflict", "Conflict", 409, "conflict: name taken"},
      {ApiError::forbidden("admins only"), K::Forbidden, "forbidden", "Forbidden", 403, "forbidden: admins only"},
      {ApiError::gone("token used"), K::Gone, "gone", "Gone", 410, "gone: token used"},
      {ApiError::body_too_large(10485761), K::BodyTooLarge, "body-too-large", "Request body too large", 413,
       "body too large: 10485761 bytes"},
      {ApiError::unsupported_media_type(), K::UnsupportedMediaType, "unsupported-media-type", "Unsupported media type",
       415, "unsupported media type"},
      {ApiError::upgrade_required(), K::UpgradeRequired, "upgrade-required", "Upgrade Required", 426,
       "upgrade required"},
      {ApiError::csrf_invalid(), K::CsrfInvalid, "csrf-invalid", "CSRF token missing or invalid", 403,
       "CSRF token missing or invalid"},
      {ApiError::not_implemented(), K::NotImplemented, "not-implemented", "Not implemented", 501,
       "not implemented (filled in by Plan 4b)"},
      {ApiError::input_validation("name", "must not be empty"), K::InputValidation, "input-validation",
       "Input validation failed", 422, "input validation: name: must not be empty"},
      {ApiError::internal("boom"), K::Internal, "internal", "Internal server error", 500, "internal: boom"},
      {ApiError::db("relation missing"), K::Db, "db-error", "Database error", 500, "db: relation missing"},
      {ApiError::dns_verification_failed("tok", {"a", "b"}), K::DnsVerificationFailed, "dns-verification-failed",
       "DNS verification failed", 400, "DNS verification failed: expected tok, found [\"a\", \"b\"]"},
      {ApiError::unavailable("database down", 5), K::Unavailable, "service-unavailable", "Service unavailable", 503,
       "service unavailable: database down"},
  };
}

TEST(ApiError, EveryVariantHasItsSlugTitleStatusAndDetail) {
  const auto cases = variant_cases();
  // Fails as soon as a kind is added without a row, and stops there: with a row missing in the
  // middle, the index comparison below would fail for each later row and hide the cause.
  ASSERT_EQ(cases.size(), ApiError::kind_count);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.slug);
    // The first row must be kind 0, the second kind 1 and so on, so reordering the enum is caught
    // here even where the texts still agree.
    EXPECT_EQ(static_cast<std::size_t>(c.kind), i) << "variants keep their order";
    EXPECT_EQ(c.error.kind, c.kind);
    EXPECT_EQ(c.error.slug(), c.slug);
    EXPECT_EQ(c.error.title(), c.title);
    EXPECT_EQ(c.error.status(), c.status);
    EXPECT_EQ(c.error.to_string(), c.detail);
    // The fmt formatter must give the same text as to_string(), since a log line may use either.
    EXPECT_EQ(fmt::format("{}", c.error), c.detail);
  }
}

TEST(ApiError, EveryVariantRendersItsProblemDocument) {
  // Taken by value, since into_response() is called on an rvalue and may empty the error. After
  // the move only the other fields of the case are read.
  for (auto c : variant_cases()) {
    SCOPED_TRACE(c.slug);
    const ProblemResponse r = std::move(c.error).into_response();
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.content_type, "application/problem+json");
    const auto doc = boost::json::parse(r.body).as_object();
    // Six members and no more: the lookups below would not notice an extra one.
    ASSERT_EQ(doc.size(), 6u);
    EXPECT_EQ(doc.at("type").as_string(), "https://halvenore.dev/errors/" + c.slug);
    EXPECT_EQ(doc.at("title").as_string(), c.title);
    EXPECT_EQ(doc.at("status").to_number<std::int64_t>(), c.status);
    EXPECT_EQ(doc.at("detail").as_string(), c.detail);
    // into_response() is given no request, so the path is null and the id is the word "unknown".
    // The overload of problem_json() that takes an id and a path fills both in.
    EXPECT_TRUE(doc.at("instance").is_null());
    EXPECT_EQ(doc.at("correlation_id").as_string(), "unknown");
    EXPECT_EQ(r.error.kind, c.kind) << "a copy of the error travels with the response";
  }
}

TEST(ApiError, NotFoundBodyIsCompactWithMembersInByteOrder) {
  const ProblemResponse r = ApiError::not_found().into_response();
  EXPECT_EQ(r.status, 404);
  // Compared as a whole string, because parsing would hide the order of the members and the
  // absence of spaces. Byte order puts correlation_id first and type last, with title before type
  // since "i" sorts before "y".
  EXPECT_EQ(r.body,
            R"({"correlation_id":"unknown","detail":"not found","instance":null,"status":404,)"
            R"("title":"Not found","type":"https://halvenore.dev/errors/not-found"})");
}

TEST(ApiError, RenderedAgainWithRequestIdAndPath) {
  // The error is const here: problem_json() reads it without consuming it, so one error can be
  // rendered again once the request id and the path are known. The quotes in the message also show
  // that the detail is escaped.
  const ApiError e = ApiError::conflict("site \"blog\" exists");
  EXPECT_EQ(e.problem_json("0b9e2a4c-2f1e-4a55-9d3f-8e5c1b7a6d20", "/api/user/v1/sites"),
            R"({"correlation_id":"0b9e2a4c-2f1e-4a55-9d3f-8e5c1b7a6d20",)"
            R"("detail":"conflict: site \"blog\" exists","instance":"/api/user/v1/sites","status":409,)"
            R"("title":"Conflict","type":"https://halvenore.dev/errors/conflict"})");
}

TEST(ApiError, DetailWithControlAndInvalidBytesStaysValidJson) {
  const std::string body = ApiError::internal("line\nbreak \x01 and \xff").problem_json();
  // The expected text joins two literals. The raw one keeps the backslashes as they appear in the
  // JSON; the ordinary one supplies the bytes EF BF BD, the UTF-8 form of the replacement
  // character U+FFFD, which stands in for 0xff, and then the closing quote.
  EXPECT_NE(body.find(R"("detail":"internal: line\nbreak \u0001 and )" "\xEF\xBF\xBD\""), std::string::npos)
      << body;
  EXPECT_NO_THROW(boost::json::parse(body));
}

TEST(ApiError, RateLimitedAddsNoHeaderOnlyTheDetail) {
  // The wait reaches the client inside the sentence of the detail, with its unit: 7 becomes "retry
  // after 7s".
  const ProblemResponse r = ApiError::rate_limited(7).into_response();
  EXPECT_EQ(r.status, 429);
  EXPECT_NE(r.body.find("\"detail\":\"rate limited: retry after 7s\""), std::string::npos);
}

TEST(ApiError, DnsFoundListQuotesAndEscapes) {
  EXPECT_EQ(ApiError::dns_verification_failed("abc", {}).to_string(),
            "DNS verification failed: expected abc, found []");
  EXPECT_EQ(ApiError::dns_verification_failed("a\"b", {"x\"y", "back\\slash", "tab\there", "nl\n", "\x01"})
                .to_string(),
            "DNS verification failed: expected a\"b, found "
            "[\"x\\\"y\", \"back\\\\slash\", \"tab\\there\", \"nl\\n\", \"\\u{1}\"]");
}

// ---- DaemonError ----

TEST(DaemonError, DisplayTexts) {
  struct Case {
    DaemonError error;
    std::string text;
  };
  // The rows follow the order of DaemonError's kinds, as the loop compares the index with the
  // kind. The prefixes matter beyond display: a config error that becomes an internal ApiError
  // carries its whole text, prefix included.
  const std::vector<Case> cases{
      {DaemonError::config("x"), "config error: x"},
      {DaemonError::io(std::error_code(ENOENT, std::system_category())),
       "io error: No such file or directory (os error 2)"},
      {DaemonError::db("x"), "db error: x"},
      {DaemonError::validation("x"), "validation error: x"},
      {DaemonError::os("x"), "os abstraction error: x"},
      {DaemonError::rpc("x"), "rpc error: x"},
      {DaemonError::template_error("x"), "template error: x"},
      {DaemonError::auth("x"), "auth error: x"},
      {DaemonError::unsupported("x"), "unsupported on this platform: x"},
      {DaemonError::internal("x"), "internal error: x"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(static_cast<std::size_t>(cases[i].error.kind), i);
    EXPECT_EQ(cases[i].error.to_string(), cases[i].text);
    EXPECT_EQ(fmt::format("{}", cases[i].error), cases[i].text);
  }
}

TEST(DaemonError, IoErrorTextCarriesTheErrorNumber) {
  // The message comes from the error code's category and the number is appended, so generic and
  // system codes read alike. The numbers and the wording are those of the Linux C library: EACCES
  // is 13 and EISDIR is 21.
  EXPECT_EQ(io_error_text(std::error_code(EACCES, std::generic_category())), "Permission denied (os error 13)");
  EXPECT_EQ(io_error_text(std::error_code(EISDIR, std::system_category())), "Is a directory (os error 21)");
}

// ---- DaemonError to ApiError ----

TEST(ApiErrorFromError, ByVariant) {
  struct Case {
    DaemonError from;
    ApiError to;
  };
  // Db, validation and internal errors have a counterpart and pass on their bare message. Config,
  // io, os, rpc, template and unsupported errors become internal ones holding the full display
  // text, so the source stays readable. An auth error is classified by its text.
  const std::vector<Case> cases{
      {DaemonError::db("timeout"), ApiError::db("timeout")},
      {DaemonError::validation("bad body"), ApiError::input_validation("request", "bad body")},
      {DaemonError::internal("oops"), ApiError::internal("oops")},
      {DaemonError::config("missing"), ApiError::internal("config error: missing")},
      {DaemonError::io(std::error_code(ENOENT, std::system_category())),
       ApiError::internal("io error: No such file or directory (os error 2)")},
      {DaemonError::os("x"), ApiError::internal("os abstraction error: x")},
      {DaemonError::rpc("x"), ApiError::internal("rpc error: x")},
      {DaemonError::template_error("x"), ApiError::internal("template error: x")},
      {DaemonError::unsupported("x"), ApiError::internal("unsupported on this platform: x")},
      {DaemonError::auth("invalid credentials"), ApiError::invalid_credentials()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from.to_string());
    EXPECT_EQ(ApiError::from_error(c.from), c.to);
  }
}

TEST(ApiErrorFromError, IoAndValidationDetails) {
  const auto io = ApiError::from_error(DaemonError::io(std::error_code(ENOENT, std::system_category())));
  EXPECT_EQ(io.status(), 500);
  // The prefixes stack from the outside in: "internal: " from the ApiError, "io error: " from the
  // DaemonError, then the system's message with its number.
  EXPECT_EQ(io.to_string(), "internal: io error: No such file or directory (os error 2)");
  const auto v = ApiError::from_error(DaemonError::validation("name too long"));
  EXPECT_EQ(v.status(), 422);
  // A DaemonError's validation holds no field name, so "request" is put in as the field.
  EXPECT_EQ(v.to_string(), "input validation: request: name too long");
}

// ---- classification of authentication texts ----

TEST(ClassifyAuthText, ByWordsOfTheText) {
  struct Case {
    std::string text;
    ApiError want;
  };
  // A lockout takes the first word that reads as a signed 64-bit number, so "5x" and a lone sign
  // are passed over, and 0 stands for none found. A rate limit does the same with unsigned
  // numbers, an optional "s" and a fallback of 1: in "-3s 4s" the first word is negative, which
  // leaves 4. A scope is trimmed and ends at the next colon. Text that matches no phrase gives
  // Unauthenticated.
  const std::vector<Case> cases{
      {"invalid credentials", ApiError::invalid_credentials()},
      {"account locked: 1700000000 (per-account brute-force lockout)", ApiError::account_locked(1700000000)},
      {"account locked", ApiError::account_locked(0)},
      {"account locked: -42 (x)", ApiError::account_locked(-42)},
      {"account locked: +42", ApiError::account_locked(42)},
      // Too large for 64 bits: not a number; the search goes on.
      {"account locked: 99999999999999999999 then 7", ApiError::account_locked(7)},
      {"account locked: 5x 6", ApiError::account_locked(6)},
      {"account locked: - + 8", ApiError::account_locked(8)},
      {"rate-limited: try again in 5s", ApiError::rate_limited(5)},
      {"rate-limited", ApiError::rate_limited(1)},
      {"rate-limited: 12", ApiError::rate_limited(12)},
      {"rate-limited: -3s 4s", ApiError::rate_limited(4)},
      {"rate-limited: 5ss 6s", ApiError::rate_limited(6)},  // only one "s" is dropped
      {"must enroll TOTP or WebAuthn before continuing (admin only)", ApiError::must_enroll_mfa()},
      {"2FA challenge failed: RecoveryCode", ApiError::mfa_failed()},
      {"api token missing scope: sites:write", ApiError::scope_denied("sites")},
      {"api token missing scope:  admin  ", ApiError::scope_denied("admin")},
      {"api token missing scope", ApiError::scope_denied("")},
      {"invalid credentials; account locked: 5", ApiError::invalid_credentials()},  // first test wins
      {"session expired or invalid", ApiError::unauthenticated()},
      {"api token invalid", ApiError::unauthenticated()},
      {"recovery code invalid or already used", ApiError::unauthenticated()},
      {"enrollment token invalid or expired", ApiError::unauthenticated()},
      {"Invalid Credentials", ApiError::unauthenticated()},  // case-sensitive
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(classify_auth_text(c.text), c.want);
    // The same text wrapped in a DaemonError must end in the same ApiError, so that callers may
    // classify directly or go through from_error().
    EXPECT_EQ(ApiError::from_error(DaemonError::auth(c.text)), c.want);
  }
}

TEST(ClassifyAuthText, RateLimitedFiveSecondsDetail) {
  const auto e = ApiError::from_auth_error(AuthError::rate_limited(5));
  EXPECT_EQ(e.status(), 429);
  // The 5 makes a round trip: it is written as "try again in 5s", read back from the word "5s",
  // and printed in the API's own sentence.
  EXPECT_EQ(e.to_string(), "rate limited: retry after 5s");
}

TEST(ClassifyAuthText, LockedWithoutNumberDetail) {
  // The fallback value is visible to the client: with no number to read, the detail shows 0.
  EXPECT_EQ(classify_auth_text("account locked").to_string(), "account locked: 0");
}

// ---- AuthError to DaemonError and on to ApiError ----

TEST(FromAuthError, EveryAuthVariant) {
  struct Case {
    AuthError from;
    DaemonError daemon;
    ApiError api;
  };
  // Each row gives both steps, so a failure shows whether the text or its classification changed.
  // The largest unsigned 64-bit value must survive being printed and read back, as must a negative
  // lock time. The kind of a failed second factor stays in the daemon's text but is dropped from
  // the API error. For a validation error the field "email" moves into the message, and the field
  // becomes "request".
  const std::vector<Case> cases{
      {AuthError::invalid_credentials(), DaemonError::auth("invalid credentials"), ApiError::invalid_credentials()},
      {AuthError::account_locked(1700000123),
       DaemonError::auth("account locked: 1700000123 (per-account brute-force lockout)"),
       ApiError::account_locked(1700000123)},
      {AuthError::account_locked(-9), DaemonError::auth("account locked: -9 (per-account brute-force lockout)"),
       ApiError::account_locked(-9)},
      {AuthError::rate_limited(5), DaemonError::auth("rate-limited: try again in 5s"), ApiError::rate_limited(5)},
      {AuthError::rate_limited(std::numeric_limits<std::uint64_t>::max()),
       DaemonError::auth("rate-limited: try again in 18446744073709551615s"),
       ApiError::rate_limited(std::numeric_limits<std::uint64_t>::max())},
      {AuthError::must_enroll(), DaemonError::auth("must enroll TOTP or WebAuthn before continuing (admin only)"),
       ApiError::must_enroll_mfa()},
      {AuthError::two_factor_failed(MfaKind::Webauthn), DaemonError::auth("2FA challenge failed: Webauthn"),
       ApiError::mfa_failed()},
      {AuthError::session_invalid(), DaemonError::auth("session expired or invalid"), ApiError::unauthenticated()},
      {AuthError::api_token_invalid(), DaemonError::auth("api token invalid"), ApiError::unauthenticated()},
      {AuthError::api_token_missing_scope("dns"), DaemonError::auth("api token missing scope: dns"),
       ApiError::scope_denied("dns")},
      // A scope that holds a colon is cut there.
      {AuthError::api_token_missing_scope("sites:write"), DaemonError::auth("api token missing scope: sites:write"),
       ApiError::scope_denied("sites")},
      {AuthError::recovery_code_invalid(), DaemonError::auth("recovery code invalid or already used"),
       ApiError::unauthenticated()},
      {AuthError::enrollment_token_invalid(), DaemonError::auth("enrollment token invalid or expired"),
       ApiError::unauthenticated()},
      {AuthError::input_validation("email", "too long"), DaemonError::validation("input validation: email: too long"),
       ApiError::input_validation("request", "input validation: email: too long")},
      {AuthError::password_policy("too short"), DaemonError::validation("password policy: too short"),
       ApiError::input_validation("request", "password policy: too short")},
      {AuthError::db("connection refused"), DaemonError::db("connection refused"), ApiError::db("connection refused")},
      {AuthError::internal("rng"), DaemonError::internal("rng"), ApiError::internal("rng")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::auth::to_string(c.from));
    EXPECT_EQ(DaemonError::from_auth_error(c.from), c.daemon);
    EXPECT_EQ(ApiError::from_auth_error(c.from), c.api);
  }
}

TEST(FromAuthError, PasswordPolicyReachesTheClientAsRequestValidation) {
  // A policy failure is the client's to correct, hence 422 and not 500. The policy text arrives
  // whole, behind the prefix and the field name that the conversion adds.
  const ProblemResponse r = ApiError::from_auth_error(AuthError::password_policy("too short")).into_response();
  EXPECT_EQ(r.status, 422);
  const auto doc = boost::json::parse(r.body).as_object();
  EXPECT_EQ(doc.at("detail").as_string(), "input validation: request: password policy: too short");
}

}  // namespace
}  // namespace halvenord::error
